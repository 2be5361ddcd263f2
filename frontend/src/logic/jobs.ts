// The background jobs as the shoot list shows them: grouped per shoot, each group led by the
// job that matters most now, with one line on what it is doing.
import type { AppConfig, Job } from "../native/types";
import { shortShootName, timeMs } from "./format";
import { isPythonFailure, plainLine, withPlainPaths } from "./plain";


const STATUS_ORDER: Record<Job["status"], number> = { running: 0, waiting: 1, failed: 2, done: 3 };

export function statusOrder(job: Job): number {
  return STATUS_ORDER[job.status] ?? 4;
}

export function isActive(job: Job): boolean {
  return job.status === "running" || job.status === "waiting";
}

// When a job last moved: its finish, else its start.
export function jobTime(job: Job): number {
  return timeMs(job.finishedAt ?? job.startedAt);
}

export interface JobGroup {
  // The booking id of the shoot, else its short name.
  key: string;
  shoot: string;
  lead: Job;
  jobs: Job[];
}

// Whether `a` leads before `b`: the lower status order, then the later time.
function leadsBefore(a: Job, b: Job): boolean {
  const order = statusOrder(a) - statusOrder(b);
  if (order !== 0) return order < 0;
  return jobTime(a) > jobTime(b);
}

export function groupJobs(jobs: Job[]): JobGroup[] {
  const groups: JobGroup[] = [];
  for (const job of jobs) {
    const name = shortShootName(job.shoot);
    const group =
      (job.bookingId ? groups.find((g) => g.jobs.some((j) => j.bookingId === job.bookingId)) : undefined) ??
      groups.find((g) => g.jobs.some((j) => shortShootName(j.shoot) === name));
    if (group) {
      group.jobs.push(job);
      if (leadsBefore(job, group.lead)) group.lead = job;
    } else {
      groups.push({ key: job.bookingId || name, shoot: job.shoot, lead: job, jobs: [job] });
    }
  }
  // Array.prototype.sort is stable: groups that tie keep the order of the list.
  return groups.sort((a, b) => {
    const order = statusOrder(a.lead) - statusOrder(b.lead);
    return order !== 0 ? order : jobTime(b.lead) - jobTime(a.lead);
  });
}

// Whether a waiting job waits for this computer's own editing: queued here, or in the service's
// queue with no other computer named as taking it. Work with an editor or AutoEnhance, and
// work another computer takes, carries a caption of its own.
export function waitsForThisComputer(job: Job): boolean {
  if (job.status !== "waiting" || (job.caption ?? "").trim() !== "") return false;
  return job.kind === "editing" || job.kind === "straightening" || job.kind === "skies" || job.kind === "publishing";
}

// The Preferences switches that let this computer's work run, as the settings last said.
export interface EditingSwitches {
  here: boolean;
  editing: boolean;
  qc: boolean;
  sky: boolean;
}

export function editingSwitches(config: AppConfig): EditingSwitches {
  return {
    here: config.qcEnabled === true,
    editing: config.lrEditorEnabled !== false,
    qc: config.lrQcEnabled !== false,
    sky: config.skyReplacementEnabled !== false,
  };
}

// The names of the tools' switches under "Edit on this computer".
export function switchLabel(tool: "editing" | "qc" | "sky", lightroom: boolean): string {
  if (tool === "editing") return lightroom ? "Lightroom Editing" : "Editing";
  if (tool === "qc") return lightroom ? "Lightroom Post-Editor QC" : "Post-editor QC";
  return lightroom ? "Photoshop Sky Replacement" : "Sky replacement";
}

// What work waiting for this computer waits for while a switch holds it back: the switch to
// turn on. Null when nothing holds it, or while the settings are not known.
export function switchedOffNote(job: Job, switches: EditingSwitches | null, lightroom: boolean): string | null {
  if (!switches || !waitsForThisComputer(job)) return null;
  let off: string | null = null;
  if (!switches.here) off = "Edit on this computer";
  else if (job.kind === "editing" && !switches.editing) off = switchLabel("editing", lightroom);
  else if (job.kind === "straightening" && !switches.qc) off = switchLabel("qc", lightroom);
  else if (job.kind === "skies" && !switches.sky) off = switchLabel("sky", lightroom);
  return off ? `Nothing runs until ${off} is switched on in Preferences` : null;
}

// One line on a job that has no caption of its own. `lightroom` says whether Lightroom is on
// this computer: without it the editing tools do the editing and straightening here.
export function jobNote(job: Job, lightroom: boolean): string {
  const where = lightroom ? "in Lightroom" : "on this computer";
  if (job.status === "waiting") {
    // Work waiting in the sky and publish queues is not waiting to be straightened.
    if (job.kind === "skies") return "Waiting for new skies";
    if (job.kind === "publishing") return "Waiting to be exported";
    return job.kind === "editing" ? `Queued for editing ${where}` : "Waiting to be straightened";
  }
  const finished = job.status === "done" || job.status === "failed";
  switch (job.kind) {
    case "import":
      return finished ? "Copied from the card" : "Copying from the card";
    case "editing":
      if (job.status === "done") return "Ready for your review";
      return job.status === "failed" ? `Edited ${where}` : `Editing ${where}`;
    case "straightening":
      if (finished) return lightroom ? "Straightened in Lightroom" : "Straightened";
      return `Straightening ${where}`;
    case "skies":
      // The editing tools replace the skies: there is no Photoshop on this system.
      return finished ? "Skies replaced" : "Replacing skies";
    case "publishing":
      return finished ? "Exported" : "Exporting";
    default:
      return "";
  }
}

const FAILED_LABEL: Record<Job["kind"], string> = {
  import: "Copy failed",
  editing: "Editing failed",
  straightening: "Straightening failed",
  skies: "Sky replacement failed",
  publishing: "Export failed",
};

// The pill of a row whose lead job failed: the work that failed.
export function failedLabel(job: Job): string {
  return FAILED_LABEL[job.kind] ?? "Failed";
}

const SCRIPT_OF: Record<Job["kind"], string> = {
  import: "The copy",
  editing: "The editing script",
  straightening: "The straightening script",
  skies: "The sky script",
  publishing: "The export script",
};

// What a finished job came to, for the row's footer: a failure says why, a success what it made.
// A script that crashed says so, its exception being for its log.
// `shootPhotos` is how many photos the row says its shoot holds: an import that brought only
// some of them (a return visit, a second card) says so beside its own count.
export function jobOutcome(job: Job, lightroom: boolean, dropboxRoot?: string | null, shootPhotos?: number): string {
  if (job.status === "failed") {
    const error = job.error?.trim() ?? "";
    if (isPythonFailure(error)) return `${SCRIPT_OF[job.kind] ?? "The script"} failed`;
    return plainLine(error, dropboxRoot) || "Didn't finish";
  }
  const note = jobNote(job, lightroom);
  let summary = job.summary ? plainLine(job.summary, dropboxRoot) : "";
  if (job.kind === "import" && summary) summary = withShootTotal(summary, shootPhotos);
  // An export's summary says itself what was exported, or delivered.
  if (job.kind === "publishing" && summary) return summary;
  return summary ? (note ? `${note} · ${summary}` : summary) : note;
}

// "8 photos" of a shoot that holds 23 reads "8 photos (23 in the shoot)".
function withShootTotal(summary: string, shootPhotos: number | undefined): string {
  const copied = /^(\d+) photos?\b/.exec(summary);
  if (!copied || shootPhotos === undefined || shootPhotos <= Number(copied[1])) return summary;
  return `${summary} (${shootPhotos} in the shoot)`;
}

// The done editing job of a group that has a Lightroom collection, if any.
export function collectionJob(group: JobGroup | null | undefined): Job | null {
  return group?.jobs.find((j) => j.kind === "editing" && j.status === "done" && !!j.collection) ?? null;
}

// The failures of a group that its lead does not show and that no later work of the same kind
// has made good, so that a row led by other work still says what failed and why. A failure
// that can be tried again is over once its work waits or runs again: that attempt says how it
// goes, and a second "Try again" would only queue the shoot twice.
export function standingFailures(group: JobGroup | null | undefined): Job[] {
  if (!group) return [];
  const madeGood = (failed: Job, j: Job) =>
    j !== failed && j.kind === failed.kind && j.status !== "failed" && (jobTime(j) > jobTime(failed) || (failed.retryable && isActive(j)));
  return group.jobs.filter(
    (failed) => failed !== group.lead && failed.status === "failed" && !group.jobs.some((j) => madeGood(failed, j)),
  );
}

// The job list the page keeps: the answer of `jobs_list` asked at load, then every "jobs:update".
// An update carries the whole list and is newer than an answer still on its way, so an answer
// is kept only when no update came between its question and its arrival.
export class JobListFeed {
  private updates = 0;

  constructor(private readonly keep: (jobs: Job[]) => void) {}

  // Called as `jobs_list` is asked: what to do with its answer.
  asked(): (answer: Job[]) => void {
    const updatesBefore = this.updates;
    return (answer) => {
      if (this.updates === updatesBefore) this.keep(answer);
    };
  }

  updated(jobs: Job[]): void {
    this.updates += 1;
    this.keep(jobs);
  }
}

const WORK_OF: Record<Job["kind"], string> = {
  import: "Copy from a card",
  editing: "Editing",
  straightening: "Straightening",
  skies: "Sky replacement",
  publishing: "Export of the picks",
};

// The line under the name of a row that has no booking behind it (so no client and no counts):
// which work it is and what is known of it so far. An export says how many photos went where
// once it knows; until then, that it doesn't yet.
export function jobRowDetail(job: Job, dropboxRoot?: string | null): string {
  const work = WORK_OF[job.kind] ?? "Background work";
  if (job.kind !== "publishing") return work;
  const count = job.summary ? /^(\d+) photos?\b/.exec(job.summary.trim())?.[0] : undefined;
  const where = job.folder ? withPlainPaths(job.folder, dropboxRoot) : null;
  if (job.status === "done") {
    if (deliveredBy(job)) return count ? `${count} delivered to the client` : "Delivered to the client";
    if (count && where) return `${count} exported to ${where}`;
    if (count) return `${count} exported`;
    return where ? `Exported to ${where}` : "Exported";
  }
  if (job.status === "failed") return work;
  if (job.status === "waiting") return `${work}, not counted yet`;
  return where ? `${work}, into ${where}` : `${work}: the count and the folder come when it's done`;
}

const RUNNING_LABEL: Record<Job["kind"], string> = {
  import: "Copying",
  editing: "Editing",
  straightening: "Straightening",
  skies: "New skies",
  publishing: "Exporting",
};

const DONE_LABEL: Record<Job["kind"], string> = {
  import: "Imported",
  editing: "Edited",
  straightening: "Straightened",
  skies: "Skies done",
  publishing: "Exported",
};

// The words the native side ends a delivery's summary with, once the service took it.
const DELIVERED = /\bdelivered to the client\b/i;

// Whether an export's record says its photos reached the client.
export function deliveredBy(job: Job): boolean {
  return job.kind === "publishing" && job.status === "done" && DELIVERED.test(job.summary ?? "");
}

// The pill of a row from the job that leads it: each state its own word, never one for all.
export function jobRowLabel(job: Job): string | undefined {
  if (job.status === "waiting") return "Queued";
  if (job.status === "running") return RUNNING_LABEL[job.kind];
  if (job.status === "done") return deliveredBy(job) ? "Delivered" : DONE_LABEL[job.kind];
  return undefined;
}

// The last export of a shoot's collection, when it came after the editing that made the
// collection: what was exported (and delivered) stays said until newer work replaces it.
export function lastExport(group: JobGroup | null | undefined): Job | null {
  if (!group) return null;
  const edited = collectionJob(group);
  const exports = group.jobs.filter((j) => j.kind === "publishing" && j.status === "done");
  const newest = exports.reduce<Job | null>((best, j) => (!best || jobTime(j) > jobTime(best) ? j : best), null);
  if (!newest || (edited && jobTime(edited) > jobTime(newest))) return null;
  return newest;
}
