import type { Lanes } from "../native/types";

// The lane counts (and a small picture) of every shoot imported on this computer, kept in the
// page's local storage so the shoot list can show them before the service knows.
export const IMPORTED_LANES_KEY = "palomex.importedLanes";

export interface ImportedLanes extends Lanes {
  thumb?: string;
  // Written as the import started, before the shoot's folder held its files: the shoot is not
  // imported on the strength of it until the folder's record counts it.
  pending?: boolean;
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
// A record written as an import starts is pending until the shoot's folder is counted.
export function withImportedLanes(cache: ImportedLanesCache, id: string, lanes: Lanes, pending = false): ImportedLanesCache {
  if (lanes.aerial + lanes.interior + lanes.exterior + lanes.clip === 0) return cache;
  const thumb = cache[id]?.thumb;
  // A shoot already in its folder stays so while a second card's import of it is under way.
  const stillPending = pending && (cache[id] === undefined || cache[id].pending === true);
  return { ...cache, [id]: { ...lanes, ...(thumb ? { thumb } : {}), ...(stillPending ? { pending: true } : {}) } };
}

// The record of a shoot whose files are in its folder; a pending one is none.
export function importedEntry(cache: ImportedLanesCache, id: string): ImportedLanes | undefined {
  const entry = cache[id];
  return entry && entry.pending !== true ? entry : undefined;
}

export function pendingIds(cache: ImportedLanesCache): string[] {
  return Object.keys(cache).filter((id) => cache[id]?.pending === true);
}

// After an import, the counts of what the shoots' folders hold now: a return visit or a second
// card adds to a shoot, so the counts written as the import started were only that import's.
// A shoot counted is in its folder. `ended` are the shoots of an import that is over: one of
// them still pending that its folder does not count was never copied, so its record goes and
// the shoot is still to import.
export function withCountedLanes(cache: ImportedLanesCache, counted: Record<string, Lanes>, ended: readonly string[] = []): ImportedLanesCache {
  let next = cache;
  for (const [id, lanes] of Object.entries(counted)) {
    next = withImportedLanes(next, id, lanes);
    const entry = next[id];
    if (entry?.pending) {
      const { pending: _pending, ...kept } = entry;
      next = { ...next, [id]: kept };
    }
  }
  if (ended.length > 0) {
    const left = pendingIds(next).filter((id) => ended.includes(id) && !(id in counted));
    if (left.length > 0) next = Object.fromEntries(Object.entries(next).filter(([id]) => !left.includes(id)));
  }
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
