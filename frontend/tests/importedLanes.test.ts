import { describe, expect, it } from "vitest";
import { coverCrop, importedEntry, IMPORTED_LANES_KEY, pendingIds, readImportedLanes, withCountedLanes, withImportedLanes, withThumb } from "../src/logic/importedLanes";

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

describe("the counts read again from the shoots' folders after an import", () => {
  const lanes = (interior: number, clip = 0) => ({ aerial: 0, interior, exterior: 0, clip });
  it.each([
    ["a return visit's 8 photos become the folder's 23", { b1: { ...lanes(8), thumb: "data:x" } }, { b1: lanes(23) }, { b1: { ...lanes(23), thumb: "data:x" } }],
    ["a shoot not recorded yet is added", {}, { b2: lanes(5, 1) }, { b2: lanes(5, 1) }],
    ["a folder that counts nothing leaves the record", { b1: lanes(8) }, { b1: lanes(0) }, { b1: lanes(8) }],
    ["other shoots stay as they were", { b1: lanes(8), b3: lanes(2) }, { b1: lanes(9) }, { b1: lanes(9), b3: lanes(2) }],
  ])("%s", (_what, cache, counted, expected) => {
    expect(withCountedLanes(cache, counted)).toEqual(expected);
  });
});

describe("a shoot counts as imported only once its folder holds its files", () => {
  const lanes = (interior: number) => ({ aerial: 0, interior, exterior: 0, clip: 0 });
  const started = () => {
    let cache = withImportedLanes({}, "b1", lanes(3), true);
    cache = withImportedLanes(cache, "b2", lanes(3), true);
    return withThumb(cache, "b2", "data:b2");
  };

  it("the counts written as an import starts are pending, not imported", () => {
    const cache = started();
    expect(pendingIds(cache)).toEqual(["b1", "b2"]);
    expect(importedEntry(cache, "b1")).toBeUndefined();
  });

  it.each<[string, Record<string, ReturnType<typeof lanes>>, string[], Record<string, unknown>]>([
    ["an import stopped before either shoot: both are still to import", {}, ["b1", "b2"], {}],
    ["stopped after the first shoot: that one is in", { b1: lanes(3) }, ["b1", "b2"], { b1: lanes(3) }],
    ["counted while the import still runs: the other stays pending", { b1: lanes(3) }, [], { b1: lanes(3), b2: { ...lanes(3), thumb: "data:b2", pending: true } }],
    ["done: both in, the picture kept", { b1: lanes(3), b2: lanes(4) }, ["b1", "b2"], { b1: lanes(3), b2: { ...lanes(4), thumb: "data:b2" } }],
  ])("%s", (_what, counted, ended, expected) => {
    expect(withCountedLanes(started(), counted, ended)).toEqual(expected);
  });

  it("a shoot already in its folder stays imported while a second card's import of it runs", () => {
    const cache = withImportedLanes({ b1: lanes(3) }, "b1", lanes(5), true);
    expect(importedEntry(cache, "b1")).toEqual(lanes(5));
    expect(withCountedLanes(cache, {}, ["b1"])).toEqual({ b1: lanes(5) });
  });
});
