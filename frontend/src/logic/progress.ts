import type { ScanProgress } from "../native/types";

// Each phase of a scan covers one band of the progress bar.
const BANDS: Record<string, [number, number]> = {
  scanning: [0, 0.14],
  "reading-exif": [0.14, 0.42],
  "fetching-bookings": [0.42, 0.52],
  matching: [0.52, 0.68],
  sorting: [0.68, 1],
};

const TITLES: Record<string, string> = {
  scanning: "Scanning card",
  "reading-exif": "Reading photos",
  "fetching-bookings": "Fetching shoots",
  matching: "Matching photos to shoots",
  sorting: "Sorting aerials, interiors and exteriors",
};

// How far the whole scan is, 0 to 100.
export function scanPercent(progress: Pick<ScanProgress, "phase" | "current" | "total">): number {
  const band = BANDS[progress.phase];
  if (!band) return 0;
  const [start, end] = band;
  const f = progress.total > 0 ? Math.min(progress.current / progress.total, 1) : 0;
  return (start + f * (end - start)) * 100;
}

// How far a scan is shown to be: never less than it has been shown already. A scan reports
// its phases from several threads, and a count read a moment late must not pull the bar back.
export function shownScanPercent(shownBefore: number, progress: Pick<ScanProgress, "phase" | "current" | "total">): number {
  return Math.max(shownBefore, scanPercent(progress));
}

export function phaseTitle(phase: string): string {
  return TITLES[phase] ?? phase;
}

// The copy's percentage never goes down: the largest seen so far of current / total.
export function monotonePercent(previous: number, current: number, total: number): number {
  const now = total > 0 ? Math.min(current / total, 1) * 100 : 0;
  return Math.max(previous, now);
}

// One animation frame of the full-screen bar: 15 % of the way left, snapped within 0.3 points.
export function easeBar(shown: number, target: number): number {
  const next = shown + (target - shown) * 0.15;
  return Math.abs(target - next) < 0.3 ? target : next;
}
