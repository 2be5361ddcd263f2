import { describe, expect, it } from "vitest";
import { easeBar, monotonePercent, phaseTitle, scanPercent, shownScanPercent } from "../src/logic/progress";

describe("scan progress bands", () => {
  it.each([
    ["scanning", 0, 0, 0],
    ["scanning", 5, 10, 7],
    ["scanning", 20, 10, 14],
    ["reading-exif", 0, 200, 14],
    ["reading-exif", 100, 200, 28],
    ["reading-exif", 200, 200, 42],
    ["fetching-bookings", 1, 2, 47],
    ["matching", 1, 1, 68],
    ["sorting", 500, 1000, 84],
    ["sorting", 1000, 1000, 100],
    ["uploading", 5, 10, 0],
  ])("%s %i/%i is %f %%", (phase, current, total, percent) => {
    expect(scanPercent({ phase, current, total })).toBeCloseTo(percent, 6);
  });

  it.each([
    ["scanning", "Scanning card"],
    ["reading-exif", "Reading photos"],
    ["fetching-bookings", "Fetching shoots"],
    ["matching", "Matching photos to shoots"],
    ["sorting", "Sorting aerials, interiors and exteriors"],
    ["thinking", "thinking"],
  ])("phase %s is titled %s", (phase, title) => {
    expect(phaseTitle(phase)).toBe(title);
  });

  it("copy percentage never goes down", () => {
    let shown = 0;
    const seen: number[] = [];
    for (const [current, total] of [[1, 10], [5, 10], [5, 20], [0, 0], [20, 20]]) {
      shown = monotonePercent(shown, current, total);
      seen.push(shown);
    }
    expect(seen).toEqual([10, 50, 50, 50, 100]);
  });

  it("a scan's shown progress never goes down, whatever order its counts come in", () => {
    let shown = 0;
    const seen: number[] = [];
    for (const [phase, current, total] of [
      ["reading-exif", 400, 800],
      ["reading-exif", 200, 800],
      ["sorting", 687, 1000],
      ["sorting", 437, 1000],
      ["sorting", 1000, 1000],
    ] as const) {
      shown = shownScanPercent(shown, { phase, current, total });
      seen.push(Math.round(shown));
    }
    expect(seen).toEqual([28, 28, 90, 90, 100]);
  });

  it("the full-screen bar moves 15 % of the way left per frame and snaps within 0.3 points", () => {
    expect(easeBar(0, 100)).toBeCloseTo(15, 9);
    expect(easeBar(15, 100)).toBeCloseTo(27.75, 9);
    expect(easeBar(99, 100)).toBeCloseTo(99.15, 9);
    expect(easeBar(99.7, 100)).toBe(100);
    expect(easeBar(50, 10)).toBeCloseTo(44, 9);
    let shown = 0;
    let frames = 0;
    while (shown !== 42 && frames < 100) {
      shown = easeBar(shown, 42);
      frames += 1;
    }
    expect(shown).toBe(42);
    expect(frames).toBe(31);
  });
});
