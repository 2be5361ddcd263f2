import type { Lanes } from "../native/types";

// The lane counts (and a small picture) of every shoot imported on this computer, kept in the
// page's local storage so the shoot list can show them before the service knows.
export const IMPORTED_LANES_KEY = "palomex.importedLanes";

export interface ImportedLanes extends Lanes {
  thumb?: string;
}

export type ImportedLanesCache = Record<string, ImportedLanes>;

export function readImportedLanes(storage: Pick<Storage, "getItem"> | undefined): ImportedLanesCache {
  try {
    const parsed: unknown = JSON.parse(storage?.getItem(IMPORTED_LANES_KEY) ?? "{}");
    return parsed && typeof parsed === "object" && !Array.isArray(parsed) ? (parsed as ImportedLanesCache) : {};
  } catch {
    return {};
  }
}

export function writeImportedLanes(storage: Pick<Storage, "setItem"> | undefined, cache: ImportedLanesCache): void {
  try {
    storage?.setItem(IMPORTED_LANES_KEY, JSON.stringify(cache));
  } catch {
    // A full or unavailable storage only costs the list its early counts.
  }
}

// The record of one shoot: nothing when all four counts are 0; a picture already stored stays.
export function withImportedLanes(cache: ImportedLanesCache, id: string, lanes: Lanes): ImportedLanesCache {
  if (lanes.aerial + lanes.interior + lanes.exterior + lanes.clip === 0) return cache;
  const thumb = cache[id]?.thumb;
  return { ...cache, [id]: { ...lanes, ...(thumb ? { thumb } : {}) } };
}

// After an import, the counts of what the shoots' folders hold now: a return visit or a second
// card adds to a shoot, so the counts written as the import started were only that import's.
export function withCountedLanes(cache: ImportedLanesCache, counted: Record<string, Lanes>): ImportedLanesCache {
  let next = cache;
  for (const [id, lanes] of Object.entries(counted)) next = withImportedLanes(next, id, lanes);
  return next;
}

export function withThumb(cache: ImportedLanesCache, id: string, thumb: string): ImportedLanesCache {
  const entry = cache[id];
  if (!entry) return cache;
  return { ...cache, [id]: { ...entry, thumb } };
}

export const THUMB_WIDTH = 88;
export const THUMB_HEIGHT = 60;
export const THUMB_QUALITY = 0.72;

// The source rectangle that covers a w×h target from an image, centred.
export function coverCrop(imageW: number, imageH: number, targetW: number, targetH: number) {
  const scale = Math.max(targetW / imageW, targetH / imageH);
  const sw = targetW / scale;
  const sh = targetH / scale;
  return { sx: (imageW - sw) / 2, sy: (imageH - sh) / 2, sw, sh };
}
