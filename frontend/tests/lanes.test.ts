import { describe, expect, it } from "vitest";
import { easeTowards, laneFills, laneLayout } from "../src/logic/lanes";
import type { Lanes } from "../src/native/types";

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
