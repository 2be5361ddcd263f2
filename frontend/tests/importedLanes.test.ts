import { describe, expect, it } from "vitest";
import { coverCrop, IMPORTED_LANES_KEY, readImportedLanes, withImportedLanes, withThumb } from "../src/logic/importedLanes";

describe("palomex.importedLanes", () => {
  it.each([
    [null, {}],
    ["not json", {}],
    ["[1,2]", {}],
    ['{"b1":{"aerial":1,"interior":0,"exterior":0,"clip":0}}', { b1: { aerial: 1, interior: 0, exterior: 0, clip: 0 } }],
  ])("reads %s", (stored, expected) => {
    expect(readImportedLanes({ getItem: (k: string) => (k === IMPORTED_LANES_KEY ? stored : null) })).toEqual(expected);
  });

  it("writes counts, keeps a stored picture, skips all-zero records", () => {
    let cache = withImportedLanes({}, "b1", { aerial: 1, interior: 2, exterior: 3, clip: 0 });
    cache = withThumb(cache, "b1", "data:image/jpeg;base64,AAA");
    cache = withImportedLanes(cache, "b1", { aerial: 0, interior: 5, exterior: 0, clip: 1 });
    cache = withImportedLanes(cache, "b2", { aerial: 0, interior: 0, exterior: 0, clip: 0 });
    expect(cache).toEqual({ b1: { aerial: 0, interior: 5, exterior: 0, clip: 1, thumb: "data:image/jpeg;base64,AAA" } });
  });

  it("covers the 88 × 60 picture from the centre", () => {
    const crop = coverCrop(160, 120, 88, 60);
    expect(crop.sx).toBe(0);
    expect(crop.sw).toBe(160);
    expect(crop.sh).toBeCloseTo(160 * 60 / 88, 9);
    expect(crop.sy).toBeCloseTo((120 - 160 * 60 / 88) / 2, 9);
    const tall = coverCrop(100, 300, 88, 60);
    expect(tall.sw).toBe(100);
    expect(tall.sy).toBeCloseTo((300 - 100 * 60 / 88) / 2, 9);
  });
});
