import type { Lanes } from "../native/types";

export type LaneKey = keyof Lanes;

export interface Lane {
  key: LaneKey;
  count: number;
  // Share of the chart's width, 0 to 1.
  width: number;
}

const COUNT_ORDER: LaneKey[] = ["aerial", "interior", "exterior", "clip"];
const LAYOUT_ORDER: LaneKey[] = ["exterior", "interior", "aerial", "clip"];
export const MIN_LANE_SHARE = 0.09;

// The lanes of a chart, left to right, with their widths. Empty lanes are dropped unless all
// are empty; no lane is drawn narrower than 9 % so a handful of aerials stays visible.
export function laneLayout(counts: Lanes): Lane[] {
  let keys = COUNT_ORDER.filter((k) => counts[k] > 0);
  if (keys.length === 0) keys = [...COUNT_ORDER];
  const total = keys.reduce((sum, k) => sum + counts[k], 0);
  const shares = new Map<LaneKey, number>(
    keys.map((k) => [k, total > 0 ? counts[k] / total : 1 / keys.length]),
  );
  const small = keys.filter((k) => (shares.get(k) ?? 0) < MIN_LANE_SHARE);
  if (small.length > 0 && small.length < keys.length) {
    const rest = 1 - small.length * MIN_LANE_SHARE;
    const largeTotal = keys.filter((k) => !small.includes(k)).reduce((s, k) => s + (shares.get(k) ?? 0), 0);
    for (const k of keys) {
      shares.set(k, small.includes(k) ? MIN_LANE_SHARE : ((shares.get(k) ?? 0) / largeTotal) * rest);
    }
  }
  return LAYOUT_ORDER.filter((k) => keys.includes(k)).map((k) => ({ key: k, count: counts[k], width: shares.get(k) ?? 0 }));
}

// How full each lane is when the whole copy is `fraction` done: the fraction is a point over
// the lanes taken part (the photo lanes, and the clip lane while copying), and each lane fills
// by how far that point has passed into it.
export function laneFills(lanes: Lane[], fraction: number, includeClips: boolean): Map<LaneKey, number> {
  const taking = lanes.filter((l) => includeClips || l.key !== "clip");
  const span = taking.reduce((s, l) => s + l.width, 0);
  const point = Math.max(0, Math.min(1, fraction)) * span;
  const fills = new Map<LaneKey, number>();
  let start = 0;
  for (const lane of lanes) {
    if (!taking.includes(lane)) {
      fills.set(lane.key, 0);
      continue;
    }
    fills.set(lane.key, lane.width > 0 ? Math.max(0, Math.min(1, (point - start) / lane.width)) : 0);
    start += lane.width;
  }
  return fills;
}

export const EASE_TIME_CONSTANT_MS = 170;
export const EASE_MAX_FRAME_MS = 100;
export const EASE_SNAP = 0.0004;

// One frame of the drawn fill easing towards its target.
export function easeTowards(drawn: number, target: number, elapsedMs: number): number {
  const dt = Math.min(Math.max(elapsedMs, 0), EASE_MAX_FRAME_MS);
  const next = drawn + (target - drawn) * (1 - Math.exp(-dt / EASE_TIME_CONSTANT_MS));
  return Math.abs(target - next) < EASE_SNAP ? target : next;
}
