// The review of a scanned card, as the page holds it: the user's corrections over the scan
// result. Every function here is pure; the screen sends a correction to the native side and
// applies the matching change only once the native side has made it.
import type {
  AppConfig,
  Appointment,
  BookingSummary,
  CategoryCounts,
  CategoryName,
  Editor,
  Job,
  Lanes,
  Route,
  Routes,
  ScanBooking,
  ScanFile,
  ScanResult,
  UnmatchedCluster,
} from "../native/types";
import { CATEGORIES } from "../native/types";
import { isClip } from "./blocks";
import { lastTwoFolders, parseTime, plural, timeMs } from "./format";
import { normaliseRoutes, routesForImport } from "./routes";

export interface Extra {
  count: number;
  files: ScanFile[];
}

export interface ReviewState {
  // In the order ids joined the selection.
  selected: string[];
  clusters: UnmatchedCluster[];
  // What became of clusters taken off the list, shown on their cards.
  clusterOutcomes: { cluster: UnmatchedCluster; text: string }[];
  extra: Record<string, Extra>;
  movedAway: Record<string, number[]>;
  skipped: Record<string, CategoryName[]>;
  added: ScanBooking[];
  createdShoots: BookingSummary[];
  removed: string[];
  overrides: Record<number, CategoryName>;
  miscClusterIds: string[];
  miscCount: number;
  routes: Record<string, Routes>;
  // Bookings whose routes came with the scan; the team's defaults do not replace them.
  ownRoutes: string[];
  // The team's default routes, once loaded: a booking that joins the review later starts with them.
  teamRoutes: Routes | null;
  editFirst: boolean;
  // The account has auto-enhancement: routes to it are kept only then.
  autoEnhance: boolean;
}

export function initialReview(result: ScanResult, autoEnhance = true): ReviewState {
  const routes: Record<string, Routes> = {};
  const ownRoutes: string[] = [];
  for (const b of result.bookings) {
    routes[b.id] = normaliseRoutes(b.routes ?? undefined, autoEnhance);
    if (b.routes) ownRoutes.push(b.id);
  }
  return {
    selected: result.bookings.filter((b) => !b.alreadyIngested).map((b) => b.id),
    clusters: [...result.unmatchedClusters],
    clusterOutcomes: [],
    extra: {},
    movedAway: {},
    skipped: {},
    added: [],
    createdShoots: [],
    removed: [],
    overrides: {},
    miscClusterIds: [],
    miscCount: 0,
    routes,
    ownRoutes,
    teamRoutes: null,
    editFirst: false,
    autoEnhance,
  };
}

// The team's default routes go to every booking that came without routes of its own.
export function applyDefaultRoutes(state: ReviewState, defaults: Routes | null | undefined): ReviewState {
  if (!defaults) return state;
  const teamRoutes = normaliseRoutes(defaults, state.autoEnhance);
  const routes = { ...state.routes };
  for (const id of Object.keys(routes)) {
    if (!state.ownRoutes.includes(id)) routes[id] = teamRoutes;
  }
  return { ...state, routes, teamRoutes };
}

// The routes of a booking that has none of its own: the team's, else every category here.
function startingRoutes(state: ReviewState): Routes {
  return state.teamRoutes ?? normaliseRoutes(undefined, state.autoEnhance);
}

// One row of the review as it stands after the corrections.
export interface ReviewBooking {
  booking: ScanBooking;
  files: ScanFile[];
  fileCount: number;
  videoCount: number;
  categoryCounts: CategoryCounts;
  fullyImported: boolean;
  // The span of the capture times of the files the row holds now.
  firstTime: string | null;
  lastTime: string | null;
}

// The earliest and latest capture time of the row's files as they stand, files moved in
// included and files moved out left out; the booking's own span when none has a readable time.
function timeSpan(booking: ScanBooking, files: ScanFile[]): { firstTime: string | null; lastTime: string | null } {
  let first: string | null = null;
  let last: string | null = null;
  for (const f of files) {
    if (parseTime(f.timestamp) === null) continue;
    if (first === null || timeMs(f.timestamp) < timeMs(first)) first = f.timestamp;
    if (last === null || timeMs(f.timestamp) > timeMs(last)) last = f.timestamp;
  }
  if (first === null) return { firstTime: booking.firstTime, lastTime: booking.lastTime };
  return { firstTime: first, lastTime: last };
}

export function isFullyImported(b: ScanBooking): boolean {
  return b.alreadyIngested && b.existingFileCount >= b.fileCount;
}

export function reviewBooking(state: ReviewState, booking: ScanBooking): ReviewBooking {
  const moved = new Set(state.movedAway[booking.id] ?? []);
  const extra = state.extra[booking.id] ?? { count: 0, files: [] };
  const seen = new Set<number>();
  const files: ScanFile[] = [];
  for (const f of [...booking.files, ...extra.files]) {
    if (seen.has(f.index) || moved.has(f.index)) continue;
    seen.add(f.index);
    const override = state.overrides[f.index];
    files.push(override ? { ...f, category: override } : f);
  }
  const fileCount = Math.max(0, booking.fileCount + extra.count - moved.size);
  const hasCategories = files.some((f) => f.category !== undefined);
  const categoryCounts = hasCategories ? countCategories(files) : { ...booking.categoryCounts };
  const ownVideos = booking.videoCount;
  const extraVideos = extra.files.filter((f) => isClip(f) && !moved.has(f.index)).length;
  const movedVideos = booking.files.filter((f) => moved.has(f.index) && isClip(f)).length;
  return {
    booking,
    files,
    fileCount,
    videoCount: Math.max(0, ownVideos + extraVideos - movedVideos),
    categoryCounts,
    fullyImported: isFullyImported(booking),
    ...timeSpan(booking, files),
  };
}

function countCategories(files: ScanFile[]): CategoryCounts {
  const counts: CategoryCounts = { aerial: 0, interior: 0, exterior: 0 };
  for (const f of files) if (f.category) counts[f.category] += 1;
  return counts;
}

// The rows shown: scanned and added bookings without removed ones; not-yet-imported first,
// then newest first; rows left with no files are hidden unless already imported.
export function displayList(state: ReviewState, result: ScanResult): ReviewBooking[] {
  const removed = new Set(state.removed);
  const rows = [...result.bookings, ...state.added]
    .filter((b) => !removed.has(b.id))
    .map((b) => reviewBooking(state, b))
    .filter((r) => r.fileCount > 0 || r.files.length > 0 || r.booking.alreadyIngested);
  const when = (b: ScanBooking) => timeMs(b.firstTime ?? b.startTime);
  return rows.sort((a, b) => {
    if (a.booking.alreadyIngested !== b.booking.alreadyIngested) return a.booking.alreadyIngested ? 1 : -1;
    return when(b.booking) - when(a.booking);
  });
}

export function findBooking(state: ReviewState, result: ScanResult, id: string): ScanBooking | undefined {
  return [...result.bookings, ...state.added].find((b) => b.id === id && !state.removed.includes(id));
}

// Every booking a file or group may move to: the scan's list and the shoots made here.
export function bookingChoices(state: ReviewState, result: ScanResult): BookingSummary[] {
  const out = [...result.allBookings];
  for (const s of state.createdShoots) if (!out.some((b) => b.id === s.id)) out.push(s);
  for (const b of result.bookings) if (!out.some((o) => o.id === b.id)) out.push(summaryOf(b));
  return out;
}

function summaryOf(b: ScanBooking): BookingSummary {
  return { id: b.id, address: b.address, clientName: b.clientName, startTime: b.startTime };
}

// Selection.
export function toggleSelected(state: ReviewState, row: ReviewBooking): ReviewState {
  if (row.fullyImported) return state;
  const id = row.booking.id;
  const selected = state.selected.includes(id) ? state.selected.filter((s) => s !== id) : [...state.selected, id];
  return { ...state, selected };
}

export function selectAll(state: ReviewState, rows: ReviewBooking[]): ReviewState {
  return { ...state, selected: rows.filter((r) => !r.fullyImported).map((r) => r.booking.id) };
}

export function selectNewOnly(state: ReviewState, rows: ReviewBooking[]): ReviewState {
  return { ...state, selected: rows.filter((r) => !r.booking.alreadyIngested).map((r) => r.booking.id) };
}

export function selectNone(state: ReviewState): ReviewState {
  return { ...state, selected: [] };
}

function withSelected(selected: string[], id: string): string[] {
  return selected.includes(id) ? selected : [...selected, id];
}

function newBooking(summary: BookingSummary, files: ScanFile[], times?: { first: string | null; last: string | null }): ScanBooking {
  const sorted = [...files].sort((a, b) => timeMs(a.timestamp) - timeMs(b.timestamp));
  return {
    id: summary.id,
    address: summary.address,
    clientName: summary.clientName,
    startTime: summary.startTime,
    fileCount: 0,
    videoCount: 0,
    firstTime: times?.first ?? sorted[0]?.timestamp ?? null,
    lastTime: times?.last ?? sorted[sorted.length - 1]?.timestamp ?? null,
    files: [],
    alreadyIngested: false,
    existingFileCount: 0,
    visionMatched: false,
    appointments: null,
    categoryCounts: { aerial: 0, interior: 0, exterior: 0 },
  };
}

// Files arriving at a booking: one that had been moved away from it comes back; any other
// joins its extra files.
function receiveFiles(state: ReviewState, bookingId: string, files: ScanFile[], count: number): ReviewState {
  const moved = new Set(state.movedAway[bookingId] ?? []);
  const extra = state.extra[bookingId] ?? { count: 0, files: [] };
  const extraFiles = [...extra.files];
  let extraCount = extra.count;
  let returned = 0;
  for (const f of files) {
    if (moved.has(f.index)) {
      moved.delete(f.index);
      returned += 1;
    } else if (!extraFiles.some((e) => e.index === f.index)) {
      extraFiles.push(f);
    }
  }
  extraCount += Math.max(0, count - returned);
  return {
    ...state,
    extra: { ...state.extra, [bookingId]: { count: extraCount, files: extraFiles } },
    movedAway: { ...state.movedAway, [bookingId]: [...moved] },
  };
}

function ensureListed(
  state: ReviewState,
  result: ScanResult,
  target: BookingSummary,
  files: ScanFile[],
  times?: { first: string | null; last: string | null },
): ReviewState {
  const listed = [...result.bookings, ...state.added].some((b) => b.id === target.id);
  const removed = state.removed.filter((r) => r !== target.id);
  const routes = state.routes[target.id] ? state.routes : { ...state.routes, [target.id]: startingRoutes(state) };
  if (listed) return { ...state, removed, routes };
  return { ...state, removed, routes, added: [...state.added, newBooking(target, files, times)] };
}

// "Move": the whole group goes to the booking.
export function assignCluster(state: ReviewState, result: ScanResult, cluster: UnmatchedCluster, target: BookingSummary): ReviewState {
  let next = ensureListed(state, result, target, cluster.files, { first: cluster.firstTime, last: cluster.lastTime });
  next = receiveFiles(next, target.id, cluster.files, cluster.fileCount);
  return {
    ...next,
    clusters: next.clusters.filter((c) => c.id !== cluster.id),
    clusterOutcomes: [...next.clusterOutcomes, { cluster, text: `${cluster.fileCount} files moved to ${target.address || "booking"}` }],
    selected: withSelected(next.selected, target.id),
  };
}

// "Book it": the new shoot holds the group's files.
export function shootCreated(state: ReviewState, result: ScanResult, cluster: UnmatchedCluster, shoot: BookingSummary): ReviewState {
  const withShoot = { ...state, createdShoots: [...state.createdShoots, shoot] };
  const next = assignCluster(withShoot, result, cluster, shoot);
  const place = (cluster.place ?? "").split(",")[0].trim();
  const outcomes = next.clusterOutcomes.map((o) =>
    o.cluster.id === cluster.id ? { ...o, text: `New shoot at ${place} · ${cluster.fileCount} files` } : o,
  );
  return { ...next, clusterOutcomes: outcomes };
}

// "Misc": nothing is sent until the import.
export function clusterToMisc(state: ReviewState, cluster: UnmatchedCluster): ReviewState {
  return {
    ...state,
    clusters: state.clusters.filter((c) => c.id !== cluster.id),
    clusterOutcomes: [...state.clusterOutcomes, { cluster, text: `${cluster.fileCount} files saved to the Misc folder` }],
    miscClusterIds: [...state.miscClusterIds, cluster.id],
    miscCount: state.miscCount + cluster.fileCount,
  };
}

// Where moved files come from: a booking's row or a group's card.
export type FileSource = { kind: "booking"; id: string } | { kind: "cluster"; id: string };

export function moveFiles(
  state: ReviewState,
  result: ScanResult,
  from: FileSource,
  files: ScanFile[],
  target: BookingSummary,
): ReviewState {
  if (files.length === 0 || (from.kind === "booking" && from.id === target.id)) return state;
  const indices = files.map((f) => f.index);
  let next: ReviewState = state;
  if (from.kind === "booking") {
    const moved = new Set([...(state.movedAway[from.id] ?? []), ...indices]);
    next = { ...next, movedAway: { ...next.movedAway, [from.id]: [...moved] } };
  } else {
    const leaving = new Set(indices);
    next = {
      ...next,
      clusters: next.clusters
        .map((c) =>
          c.id === from.id
            ? { ...c, files: c.files.filter((f) => !leaving.has(f.index)), fileCount: Math.max(0, c.fileCount - files.length) }
            : c,
        )
        .filter((c) => c.fileCount > 0),
    };
  }
  next = ensureListed(next, result, target, files);
  next = receiveFiles(next, target.id, files, files.length);
  return { ...next, selected: withSelected(next.selected, target.id) };
}

// The row's address select: every file of one booking goes to another, routes included.
export function moveBooking(state: ReviewState, result: ScanResult, source: ReviewBooking, target: BookingSummary): ReviewState {
  const fromId = source.booking.id;
  if (fromId === target.id) return state;
  let next = ensureListed(state, result, target, source.files, {
    first: source.booking.firstTime,
    last: source.booking.lastTime,
  });
  next = receiveFiles(next, target.id, source.files, source.fileCount);
  const routes = { ...next.routes, [target.id]: next.routes[fromId] ?? startingRoutes(next) };
  return {
    ...next,
    routes,
    removed: [...next.removed, fromId],
    selected: withSelected(
      next.selected.filter((s) => s !== fromId),
      target.id,
    ),
  };
}

export function setCategory(state: ReviewState, indices: number[], category: CategoryName): ReviewState {
  const overrides = { ...state.overrides };
  for (const i of indices) overrides[i] = category;
  return { ...state, overrides };
}

export function isSkipped(state: ReviewState, bookingId: string, category: CategoryName): boolean {
  return (state.skipped[bookingId] ?? []).includes(category);
}

export function toggleSkipped(state: ReviewState, bookingId: string, category: CategoryName): ReviewState {
  const now = state.skipped[bookingId] ?? [];
  const skipped = now.includes(category) ? now.filter((c) => c !== category) : [...now, category];
  return { ...state, skipped: { ...state.skipped, [bookingId]: skipped } };
}

// Choosing a route also brings a skipped category back; changing its steps does not.
export function setRoute(state: ReviewState, bookingId: string, category: CategoryName, route: Route, chosen = true): ReviewState {
  const current = state.routes[bookingId] ?? startingRoutes(state);
  const skipped = (state.skipped[bookingId] ?? []).filter((c) => !chosen || c !== category);
  return {
    ...state,
    routes: { ...state.routes, [bookingId]: { ...current, [category]: route } },
    skipped: { ...state.skipped, [bookingId]: skipped },
  };
}

export function routesOf(state: ReviewState, bookingId: string): Routes {
  return state.routes[bookingId] ?? startingRoutes(state);
}

function fileCategory(f: ScanFile): CategoryName | undefined {
  return f.category;
}

function skippedFileCount(state: ReviewState, row: ReviewBooking): number {
  const skipped = state.skipped[row.booking.id] ?? [];
  return skipped.reduce((sum, c) => sum + row.categoryCounts[c], 0);
}

// How many of a row's files the import copies: all but the skipped categories. Files that came
// from a group carry no category, so the category counts alone would leave them out.
export function importedFileCount(state: ReviewState, row: ReviewBooking): number {
  return Math.max(0, row.fileCount - skippedFileCount(state, row));
}

// The import.
export interface ImportPlan {
  skipIndices: number[];
  lanes: { id: string; lanes: Lanes; firstFile: ScanFile | undefined }[];
  selectedIds: string[];
  routes: Record<string, Routes>;
  miscClusterIds: string[] | null;
  editFirst: boolean;
}

export function importPlan(
  state: ReviewState,
  rows: ReviewBooking[],
  editors: Editor[],
  editorsLoaded: boolean,
): ImportPlan {
  const byId = new Map(rows.map((r) => [r.booking.id, r]));
  const selectedRows = state.selected.map((id) => byId.get(id)).filter((r): r is ReviewBooking => r !== undefined);
  const skipIndices: number[] = [];
  const lanes: ImportPlan["lanes"] = [];
  const routes: Record<string, Routes> = {};
  for (const row of selectedRows) {
    const skipped = new Set(state.skipped[row.booking.id] ?? []);
    for (const f of row.files) {
      const c = fileCategory(f);
      if (c && skipped.has(c)) skipIndices.push(f.index);
    }
    const counts = row.categoryCounts;
    lanes.push({
      id: row.booking.id,
      lanes: {
        aerial: skipped.has("aerial") ? 0 : counts.aerial,
        interior: skipped.has("interior") ? 0 : counts.interior,
        exterior: skipped.has("exterior") ? 0 : counts.exterior,
        clip: row.videoCount,
      },
      firstFile: row.files[0],
    });
    routes[row.booking.id] = routesForImport(routesOf(state, row.booking.id), editors, editorsLoaded);
  }
  return {
    skipIndices,
    lanes,
    selectedIds: selectedRows.map((r) => r.booking.id),
    routes,
    miscClusterIds: state.miscClusterIds.length > 0 ? [...state.miscClusterIds] : null,
    editFirst: state.editFirst,
  };
}

// The footer.
export interface Footer {
  count: number;
  countText: string;
  destination: string;
  mustConfirmDropbox: boolean;
  showChange: boolean;
  editFirst: { label: string; note: string } | null;
  button: { text: "Confirm Dropbox folder" | "Set output folder" | "Start import"; disabled: boolean; opensPreferences: boolean };
}

export function footer(
  state: ReviewState,
  rows: ReviewBooking[],
  config: AppConfig | null,
  editors: Editor[],
  jobs: Job[],
): Footer {
  const selected = rows.filter((r) => state.selected.includes(r.booking.id));
  const count =
    selected.reduce((sum, r) => sum + importedFileCount(state, r), 0) + state.miscCount;
  const hasClips = selected.some((r) => r.videoCount > 0);
  let countText = `${hasClips ? plural(count, "file", "files") : plural(count, "photo", "photos")} from ${plural(selected.length, "shoot", "shoots")}`;
  if (state.miscCount > 0) countText += ` · ${state.miscCount} misc`;

  const serviceId = config?.serviceId ?? "";
  const ownService = serviceId === "palomex" || serviceId === "";
  const mustConfirmDropbox = ownService && config?.dropboxRootConfirmed === false;
  const importRoot = config?.importRoot ?? "";
  const autoEnhance = selected.some((r) =>
    Object.values(routesOf(state, r.booking.id)).some((route) => route.kind === "autoenhance"),
  );
  let destination: string;
  if (mustConfirmDropbox) destination = "Confirm your Dropbox folder before importing";
  else if (autoEnhance && importRoot !== "") destination = "Going to Dropbox, AutoEnhance needs it there";
  else destination = `Going to ${importRoot !== "" ? lastTwoFolders(importRoot) : "Dropbox"}`;
  const away = awayPhrases(state, selected, editors);
  if (!mustConfirmDropbox && away.length > 0) destination += ` · ${away.join(", ")}`;

  const waiting = jobs.filter((j) => j.kind === "editing" && j.status === "waiting").length;
  const editFirst =
    waiting > 0 && !mustConfirmDropbox
      ? {
          label: selected.length === 1 ? "Edit this shoot first" : "Edit these shoots first",
          note: `${waiting === 1 ? "1 shoot already waiting goes" : `${waiting} shoots already waiting go`} after it`,
        }
      : null;

  let button: Footer["button"];
  if (mustConfirmDropbox) button = { text: "Confirm Dropbox folder", disabled: false, opensPreferences: true };
  else if (serviceId !== "palomex" && serviceId !== "" && !config?.outputFolder)
    button = { text: "Set output folder", disabled: true, opensPreferences: false };
  else button = { text: "Start import", disabled: count === 0, opensPreferences: false };

  return { count, countText, destination, mustConfirmDropbox, showChange: !mustConfirmDropbox, editFirst, button };
}

// "12 exteriors to Dana", one per category that leaves this computer.
function awayPhrases(state: ReviewState, selected: ReviewBooking[], editors: Editor[]): string[] {
  const phrases: string[] = [];
  for (const category of CATEGORIES) {
    let photos = 0;
    const targets = new Set<string>();
    let editorTargets = 0;
    for (const row of selected) {
      if (isSkipped(state, row.booking.id, category)) continue;
      const route = routesOf(state, row.booking.id)[category];
      if (route.kind === "here" || row.categoryCounts[category] === 0) continue;
      photos += row.categoryCounts[category];
      const key = route.kind === "editor" ? `editor:${route.editor_id}` : "autoenhance";
      if (!targets.has(key) && route.kind === "editor") editorTargets += 1;
      targets.add(key);
    }
    if (targets.size === 0) continue;
    let target: string;
    if (targets.size === 1) {
      const only = [...targets][0];
      target =
        only === "autoenhance"
          ? "AutoEnhance"
          : (editors.find((e) => `editor:${e.id}` === only)?.name ?? "an editor");
    } else if (editorTargets === targets.size) {
      target = `${editorTargets} editors`;
    } else {
      target = `AutoEnhance and ${editorTargets === 1 ? "an editor" : `${editorTargets} editors`}`;
    }
    phrases.push(`${plural(photos, category, `${category}s`)} to ${target}`);
  }
  return phrases;
}

// The header's count of what is on the card.
export function cardSummary(result: ScanResult): string {
  const clips = result.totalVideoCount ?? 0;
  if (clips > 0) return `${result.totalFilesOnCard - clips} photos · ${clips} clips on card`;
  return `${result.totalFilesOnCard} photos on card`;
}

// The visits of a shoot, each with the number of the row's files taken during it: the scan
// gives every file to the first visit, so a file counts for the visit whose time it falls in,
// else the nearest one (the earlier on a tie), and one without a readable time for the first.
// The counts add up to the row's files.
export function visitsWithCounts(appointments: Appointment[] | null, files: ScanFile[]): Appointment[] | null {
  if (!appointments || appointments.length === 0) return appointments;
  const spans = appointments.map((a) => ({ start: timeMs(a.startTime), end: timeMs(a.endTime) || timeMs(a.startTime) }));
  const counts = appointments.map(() => 0);
  for (const f of files) {
    const taken = parseTime(f.timestamp)?.getTime();
    let best = 0;
    if (taken !== undefined) {
      let bestGap = Infinity;
      spans.forEach((span, i) => {
        const gap = taken < span.start ? span.start - taken : taken > span.end ? taken - span.end : 0;
        if (gap < bestGap) {
          bestGap = gap;
          best = i;
        }
      });
    }
    counts[best] += 1;
  }
  return appointments.map((a, i) => ({ ...a, fileCount: counts[i] }));
}
