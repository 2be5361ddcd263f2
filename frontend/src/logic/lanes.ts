import type { Lanes, ScanFile } from "../native/types";

export type LaneKey = keyof Lanes;

export interface Lane {
  key: LaneKey;
  count: number;
  // Share of the chart's width, 0 to 1.
  width: number;
  // When the lane's first photo was taken (milliseconds), where the chart is laid out in time.
  from?: number;
}

// When each lane's first photo or clip was taken, in milliseconds.
export type LaneTimes = Partial<Record<LaneKey, number>>;

// The first capture time of each lane among the files of a shoot: a clip's in the clip lane, a
// photo's in its category's; photos of no known category place no lane.
export function laneTimes(files: readonly ScanFile[], isClip: (f: ScanFile) => boolean): LaneTimes {
  const times: LaneTimes = {};
  for (const f of files) {
    const at = Date.parse(f.timestamp);
    if (Number.isNaN(at)) continue;
    const key = isClip(f) ? "clip" : f.category;
    if (key !== "aerial" && key !== "interior" && key !== "exterior" && key !== "clip") continue;
    const known = times[key];
    if (known === undefined || at < known) times[key] = at;
  }
  return times;
}

const COUNT_ORDER: LaneKey[] = ["aerial", "interior", "exterior", "clip"];
const LAYOUT_ORDER: LaneKey[] = ["exterior", "interior", "aerial", "clip"];
export const MIN_LANE_SHARE = 0.09;

// The lanes of a chart, left to right, with their widths. Empty lanes are dropped unless all
// are empty; no lane is drawn narrower than 9 % so a handful of aerials stays visible. Over a
// time axis (every lane shown has the time of its first photo) the lanes stand in the order
// they were shot, so that none sits at a time it wasn't taken; else exterior, interior,
// aerial, clip.
export function laneLayout(counts: Lanes, times?: LaneTimes): Lane[] {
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
  const laid = LAYOUT_ORDER.filter((k) => keys.includes(k)).map((k) => ({ key: k, count: counts[k], width: shares.get(k) ?? 0 }));
  const timed = !!times && laid.every((l) => l.count > 0 && times[l.key] !== undefined);
  if (!timed) return laid;
  // Array.prototype.sort is stable: lanes begun at one moment keep the layout order.
  return laid.map((l) => ({ ...l, from: times[l.key] })).sort((a, b) => (a.from ?? 0) - (b.from ?? 0));
}

// The times written under a chart laid out in time: each lane's first photo at the lane's left
// edge, and the last photo at the right end, leaving out a label that would run into the one
// before it (`minGap` of the width). `at` is the label's place, 0 to 1.
export function axisLabels(lanes: Lane[], last: number | null, minGap = 0.18): { at: number; time: number; end: boolean }[] {
  const labels: { at: number; time: number; end: boolean }[] = [];
  let start = 0;
  for (const lane of lanes) {
    if (lane.from !== undefined && (labels.length === 0 || start - labels[labels.length - 1].at >= minGap)) {
      labels.push({ at: start, time: lane.from, end: false });
    }
    start += lane.width;
  }
  // The last photo at the right end, unless the last lane began with it (one photo, or all
  // at one moment): its own label says that time already.
  if (last !== null && labels[labels.length - 1]?.time !== last) {
    while (labels.length > 1 && 1 - labels[labels.length - 1].at < minGap) labels.pop();
    labels.push({ at: 1, time: last, end: true });
  }
  return labels;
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
