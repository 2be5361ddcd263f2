import { describe, expect, it } from "vitest";
import { axisLabels, easeTowards, laneFills, laneLayout, laneTimes } from "../src/logic/lanes";
import type { Lanes, ScanFile } from "../src/native/types";

const lanes = (aerial: number, interior: number, exterior: number, clip: number): Lanes => ({ aerial, interior, exterior, clip });

describe("lane widths", () => {
  it.each<[string, Lanes, [string, number][]]>([
    ["shares of the total, laid out exterior, interior, aerial, clip", lanes(10, 40, 50, 0), [["exterior", 0.5], ["interior", 0.4], ["aerial", 0.1]]],
    ["a lane at 2 % is drawn 9 % wide and the others shrink in proportion", lanes(2, 49, 49, 0), [["exterior", 0.455], ["interior", 0.455], ["aerial", 0.09]]],
    ["two small lanes", lanes(1, 1, 48, 50), [["exterior", 0.82 * 48 / 98], ["interior", 0.09], ["aerial", 0.09], ["clip", 0.82 * 50 / 98]]],
    ["empty lanes are dropped", lanes(0, 3, 0, 1), [["interior", 0.75], ["clip", 0.25]]],
    ["all empty: four equal lanes", lanes(0, 0, 0, 0), [["exterior", 0.25], ["interior", 0.25], ["aerial", 0.25], ["clip", 0.25]]],
  ])("%s", (_name, counts, expected) => {
    const got = laneLayout(counts).map((l) => [l.key, l.width] as const);
    expect(got.map(([k]) => k)).toEqual(expected.map(([k]) => k));
    got.forEach(([, w], i) => expect(w).toBeCloseTo(expected[i][1], 6));
    expect(got.reduce((s, [, w]) => s + w, 0)).toBeCloseTo(1, 9);
  });
});

describe("lane fill while copying", () => {
  const layout = laneLayout(lanes(0, 50, 30, 20)); // exterior .3, interior .5, clip .2
  it.each<[number, boolean, Record<string, number>]>([
    [0, true, { exterior: 0, interior: 0, clip: 0 }],
    [0.15, true, { exterior: 0.5, interior: 0, clip: 0 }],
    [0.55, true, { exterior: 1, interior: 0.5, clip: 0 }],
    [0.9, true, { exterior: 1, interior: 1, clip: 0.5 }],
    [1, true, { exterior: 1, interior: 1, clip: 1 }],
    // Without clips the point runs over the photo lanes only.
    [0.5, false, { exterior: 1, interior: 0.2, clip: 0 }],
  ])("at %f (clips %s)", (fraction, clips, expected) => {
    const fills = laneFills(layout, fraction, clips);
    for (const [k, v] of Object.entries(expected)) expect(fills.get(k as keyof Lanes)).toBeCloseTo(v, 6);
  });

  it("the drawn fill eases towards its target and snaps when close", () => {
    expect(easeTowards(0, 1, 85)).toBeCloseTo(1 - Math.exp(-0.5), 6);
    // Frames further apart than 100 ms count as 100 ms.
    expect(easeTowards(0, 1, 5000)).toBeCloseTo(1 - Math.exp(-100 / 170), 6);
    expect(easeTowards(0.9997, 1, 1)).toBe(1);
    expect(easeTowards(0.5, 0.5, 16)).toBe(0.5);
  });
});

describe("lanes over a time axis", () => {
  const at = (hhmm: string) => Date.parse(`2024-05-06T${hhmm}:00Z`);
  const file = (index: number, time: string, category?: ScanFile["category"], isVideo = false): ScanFile => ({
    fileName: `IMG_${index}`,
    timestamp: `2024-05-06T${time}:00Z`,
    index,
    isVideo,
    category,
  });

  it("each lane starts at its first photo; a clip goes in the clip lane whatever its category", () => {
    const files = [
      file(1, "14:20", "exterior"),
      file(2, "14:05", "interior"),
      file(3, "14:07", "interior"),
      file(4, "14:30", "exterior", true),
      file(5, "14:01"),
      file(6, "not a time", "aerial"),
    ];
    expect(laneTimes(files, (f) => f.isVideo)).toEqual({ interior: at("14:05"), exterior: at("14:20"), clip: at("14:30") });
  });

  it.each<[string, Lanes, Partial<Record<keyof Lanes, number>> | undefined, string[], boolean]>([
    // Interiors shot at 2:05 and exteriors at 2:20 stand in that order, not exterior first.
    ["in the order they were shot", lanes(0, 3, 2, 0), { interior: at("14:05"), exterior: at("14:20") }, ["interior", "exterior"], true],
    ["lanes begun at one moment keep the layout order", lanes(1, 1, 1, 0), { aerial: at("10:00"), interior: at("10:00"), exterior: at("10:00") }, ["exterior", "interior", "aerial"], true],
    ["a lane without a time: no time axis, the layout order", lanes(0, 3, 2, 0), { interior: at("14:05") }, ["exterior", "interior"], false],
    ["no times at all", lanes(0, 3, 2, 0), undefined, ["exterior", "interior"], false],
  ])("%s", (_name, counts, times, order, timed) => {
    const laid = laneLayout(counts, times);
    expect(laid.map((l) => l.key)).toEqual(order);
    expect(laid.map((l) => l.from !== undefined)).toEqual(order.map(() => timed));
  });

  it("labels sit at each lane's start and the last photo at the end, none running into another", () => {
    // Interior .6 wide from 2:05, exterior .3 from 2:20, aerial .1 from 2:25: the aerial's
    // label would run into the end's and is left out.
    const laid = laneLayout(lanes(1, 6, 3, 0), { aerial: at("14:25"), interior: at("14:05"), exterior: at("14:20") });
    const labels = axisLabels(laid, at("14:40"));
    expect(labels.map((l) => [Number(l.at.toFixed(3)), l.time, l.end])).toEqual([
      [0, at("14:05"), false],
      [Number(laid[0].width.toFixed(3)), at("14:20"), false],
      [1, at("14:40"), true],
    ]);
  });

  it("a last lane that began with the last photo gets no second label for it", () => {
    const laid = laneLayout(lanes(0, 2, 1, 0), { interior: at("14:05"), exterior: at("14:20") });
    expect(axisLabels(laid, at("14:20")).map((l) => l.time)).toEqual([at("14:05"), at("14:20")]);
  });
});
