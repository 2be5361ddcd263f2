// The one list of shoots: rows a screen hands in (the card under review or being copied), the
// booked shoots of the service, and the background jobs that belong to them or to none.
import type { Job, Lanes, ShootListItem } from "../native/types";
import { importedEntry, type ImportedLanesCache } from "./importedLanes";
import {
  collectionJob,
  deliveredBy,
  failedLabel,
  groupJobs,
  isActive,
  jobNote,
  jobRowLabel,
  jobTime,
  switchedOffNote,
  type EditingSwitches,
  type JobGroup,
} from "./jobs";
import { shortShootName, timeMs } from "./format";
import { withoutLogTags } from "./plain";

export type BookedState = "future" | "editing" | "delivered" | "paid";

export interface BookedRow {
  kind: "booked";
  id: string;
  item: ShootListItem;
  time: number;
  lanes: Lanes | null;
  thumb: string | null;
  fileCount: number;
  imported: boolean;
  appointments: string[];
  state: BookedState;
  // The lanes drawn full (finished work), dimmed (nothing going on), or filling with the lead job.
  tracks: "done" | "dimmed" | "working";
  fraction: number | null;
  note: string | null;
  queuePlace: number | null;
  group: JobGroup | null;
  // The done editing job whose collection the row offers to open and publish.
  collection: Job | null;
  delivered: boolean;
  // The pill's words while the shoot's lead job has failed and nothing is delivered yet.
  failed: string | null;
  // The service called the shoot off: nothing is waiting for its card.
  cancelled: boolean;
}

export function isCancelled(status: string | null | undefined): boolean {
  const s = (status ?? "").toLowerCase();
  return s === "cancelled" || s === "canceled";
}

export interface JobRow {
  kind: "job";
  id: string;
  time: number;
  shoot: string;
  state: "editing";
  fraction: number | null;
  note: string | null;
  queuePlace: number | null;
  group: JobGroup;
  // As for a booked row: only a done editing job's collection is there to open and publish.
  collection: Job | null;
  failed: string | null;
}

export interface HandedRow<T> {
  kind: "handed";
  id: string;
  time: number;
  row: T;
}

export type ListRow<T> = HandedRow<T> | BookedRow | JobRow;

function lanesTotal(l: Lanes): number {
  return l.aerial + l.interior + l.exterior + l.clip;
}

function belongsTo(group: JobGroup, item: Pick<ShootListItem, "id" | "address">): boolean {
  if (group.jobs.some((j) => j.bookingId === item.id)) return true;
  return group.jobs.every((j) => !j.bookingId) && shortShootName(group.shoot) === shortShootName(item.address);
}

// The job group of a shoot, if any.
export function groupOf(groups: JobGroup[], shoot: Pick<ShootListItem, "id" | "address">): JobGroup | null {
  return groups.find((g) => belongsTo(g, shoot)) ?? null;
}

// The lead job's progress, note and queue place, while it runs or waits. Work queued for this
// computer while a switch holds it back has no turn coming: the note says which switch.
function activity(group: JobGroup | null, lightroom: boolean, switches: EditingSwitches | null) {
  const lead = group?.lead;
  if (!lead || !isActive(lead)) return { fraction: null, note: null, queuePlace: null };
  const held = switchedOffNote(lead, switches, lightroom);
  if (held) return { fraction: null, note: held, queuePlace: null };
  const caption = lead.caption ? withoutLogTags(lead.caption) : "";
  return {
    fraction: lead.status === "running" && lead.progress != null ? lead.progress : null,
    note: caption ? caption : jobNote(lead, lightroom) || null,
    queuePlace: lead.queuePlace ?? null,
  };
}

// A group of no booked shoot is listed while its lead runs or waits, and after its lead failed
// until the failure is retried or a later job of the group finishes: a failure shown nowhere
// could never be tried again.
export function staysOnHome(group: JobGroup): boolean {
  const lead = group.lead;
  if (isActive(lead)) return true;
  if (lead.status !== "failed") return false;
  return !group.jobs.some((j) => j !== lead && j.status === "done" && jobTime(j) > jobTime(lead));
}

// Whether any job group of no booked shoot is to be listed: with nothing booked, home shows
// them above the card picker, so that a failure is not lost for want of a booking.
export function hasStandingJobs(jobs: Job[]): boolean {
  return groupJobs(jobs).some(staysOnHome);
}

export interface ShootListInput<T> {
  handed: { id: string; time: string | null | undefined; row: T }[];
  shoots: ShootListItem[];
  jobs: Job[];
  cache: ImportedLanesCache;
  fetchedLanes: Record<string, Lanes>;
  fetchedThumbs: Record<string, string>;
  now: number;
  // Whether Lightroom is on this computer, for the words of the jobs' notes.
  lightroom: boolean;
  // The switches that let this computer's work run; null while not known.
  switches?: EditingSwitches | null;
}

export function buildShootList<T>(input: ShootListInput<T>): ListRow<T>[] {
  const rows: ListRow<T>[] = input.handed.map((h) => ({ kind: "handed", id: h.id, time: timeMs(h.time), row: h.row }));
  const handedIds = new Set(input.handed.map((h) => h.id));
  const groups = groupJobs(input.jobs);
  const claimed = new Set<JobGroup>();
  for (const item of input.shoots) {
    const group = groupOf(groups, item);
    if (group) claimed.add(group);
    if (handedIds.has(item.id)) continue;
    const stored = importedEntry(input.cache, item.id);
    const lanes = stored ?? item.lanes ?? input.fetchedLanes[item.id] ?? null;
    const thumb = stored?.thumb ?? input.fetchedThumbs[item.id] ?? null;
    const imported = lanes !== null || group !== null;
    const standing = shootStanding(item, group, imported);
    const collection = collectionJob(group);
    const anyActive = !!group && group.jobs.some(isActive);
    const finished = !!collection || standing.delivered;
    rows.push({
      kind: "booked",
      id: item.id,
      item,
      time: timeMs(item.startTime),
      lanes,
      thumb,
      fileCount: lanes ? lanesTotal(lanes) : 0,
      imported,
      appointments: item.returnVisits && item.returnVisits.length > 0 ? [item.startTime, ...item.returnVisits] : [],
      state: standing.state,
      tracks: anyActive ? "working" : finished ? "done" : "dimmed",
      ...activity(group, input.lightroom, input.switches ?? null),
      group,
      collection,
      delivered: standing.delivered,
      failed: standing.failed,
      cancelled: isCancelled(item.status),
    });
  }
  for (const group of groups) {
    if (claimed.has(group) || !staysOnHome(group)) continue;
    if (group.jobs.some((j) => j.bookingId && handedIds.has(j.bookingId))) continue;
    const lead = group.lead;
    rows.push({
      kind: "job",
      id: `job:${group.key}`,
      time: timeMs(lead.startedAt ?? lead.finishedAt) || input.now,
      shoot: shortShootName(group.shoot),
      state: "editing",
      ...activity(group, input.lightroom, input.switches ?? null),
      group,
      collection: collectionJob(group),
      failed: lead.status === "failed" ? failedLabel(lead) : null,
    });
  }
  return rows.sort((a, b) => b.time - a.time);
}

// Where a shoot stands, for its row's colour and pill, by one rule wherever the shoot is shown
// (home and the review of a card that holds it again): its work while some runs or waits;
// paid or delivered when the service says so or an export of it from this computer reached
// the client; else imported with what its latest work came to, or still booked. `item` is the
// service's booking when it is known.
export interface Standing {
  state: BookedState;
  delivered: boolean;
  // The pill's words while the shoot's lead job has failed and nothing is delivered yet.
  failed: string | null;
  // The pill's words when the state's own word would not say it.
  label?: string;
}

export function shootStanding(item: ShootListItem | null, group: JobGroup | null, imported: boolean): Standing {
  const lead = group?.lead ?? null;
  // A delivery stays one when the shoot is edited again after it: the client has its photos.
  const delivered =
    item?.status === "delivered" || item?.status === "proofs-sent" || item?.paid === true || !!group?.jobs.some(deliveredBy);
  if (lead && isActive(lead)) return { state: "editing", delivered, failed: null, label: jobRowLabel(lead) };
  if (item?.paid) return { state: "paid", delivered, failed: null };
  if (delivered) return { state: "delivered", delivered, failed: null };
  if (!imported) return { state: "future", delivered, failed: null };
  if (lead?.status === "failed") return { state: "editing", delivered, failed: failedLabel(lead), label: failedLabel(lead) };
  // A lead done (or none, with counts from the folders): what its latest work came to.
  return { state: "editing", delivered, failed: null, label: (lead && jobRowLabel(lead)) ?? "Imported" };
}

// The pill of a booked shoot says what it waits for: a past shoot not imported yet waits for
// its card, unless it was called off. Other rows say where their work stands.
export function bookedLabel(row: BookedRow, now: number): string | undefined {
  if (row.cancelled && row.state === "future") return "Cancelled";
  if (row.state === "future" && row.time < now) return "To import";
  return shootStanding(row.item, row.group, row.imported).label;
}

// The booked shoots that still lack lane counts or a picture, as sorted id lists, so that a
// change of either set makes exactly one request.
export function missingIds(shoots: ShootListItem[], handedIds: Set<string>, cache: ImportedLanesCache, asked: { lanes: Set<string>; thumbs: Set<string> }) {
  const lanes: string[] = [];
  const thumbs: string[] = [];
  for (const item of shoots) {
    if (handedIds.has(item.id)) continue;
    const stored = importedEntry(cache, item.id);
    if (!stored && !item.lanes && !asked.lanes.has(item.id)) lanes.push(item.id);
    if (!stored?.thumb && !asked.thumbs.has(item.id)) thumbs.push(item.id);
  }
  return { lanes: lanes.sort(), thumbs: thumbs.sort() };
}
