// The lines of "Edit on this computer" in preferences: the editing tools' setup, what stops them,
// the plug-in's health and the recent runs.
import type { LrPluginStatus, QcRun, QcStatusReport } from "../native/toolTypes";
import type { Job } from "../native/types";
import { isPythonFailure, packageList, plainLine, withoutLogTags } from "./plain";
import { timeMs, timeOfDay } from "./format";


export function retryWording(retryInSecs: number | null | undefined): string {
  if (retryInSecs == null) return "";
  if (retryInSecs < 90) return "Trying again in a minute.";
  return `Trying again in ${Math.round(retryInSecs / 60)} minutes.`;
}

// While the service's work queue can't be read, so nothing shown here is known to be current:
// that, and when it is asked again.
export function queueCheckLine(report: QcStatusReport, now: number): string | null {
  const at = report.queueRetryAt ? Date.parse(report.queueRetryAt) : NaN;
  if (Number.isNaN(at)) return null;
  const when = at - now > 60_000 ? `It tries again at ${timeOfDay(report.queueRetryAt)}.` : "It tries again in a minute.";
  return `Palomex can't check the service for shoots to work on right now. ${when}`;
}

export interface SetupProgress {
  detail: string;
  fraction: number;
}

// The one-time download of the editing tools, while it is still to come or going on.
export function setupProgress(report: QcStatusReport): SetupProgress | null {
  const { python } = report;
  const setup = python.setup;
  if (python.ok || (python.path ?? "") !== "" || (setup != null && !setup.running)) return null;
  // The system's own Python is installed, not downloaded.
  if (python.problem || python.install) return null;
  if (setup == null || setup.doneMb <= 0) {
    const total = setup && setup.totalMb > 0 ? setup.totalMb : python.setupMb;
    return { detail: `${total} MB, one time`, fraction: 0 };
  }
  if (setup.totalMb > 0 && setup.doneMb >= setup.totalMb) return { detail: setup.step || "Finishing", fraction: 1 };
  return { detail: `${setup.doneMb} of ${setup.totalMb} MB`, fraction: setup.totalMb > 0 ? setup.doneMb / setup.totalMb : 0 };
}

export function problemLine(report: QcStatusReport): string | null {
  const { python } = report;
  const path = python.path ?? "";
  if (!report.scriptsFound && python.ok) return "Palomex's editing scripts are missing. Reinstall the app.";
  if (python.problem) return python.problem;
  if (path !== "" && python.missing.length > 0) return `The editing tools' Python can't load ${packageList(python.missing)}.`;
  const error = python.setup?.error;
  if (error) {
    const retry = retryWording(python.setup?.retryInSecs);
    return `Couldn't finish setting up the editing tools. ${error.trim().replace(/\.$/, "")}. ${retry}`.trim();
  }
  return null;
}

// The one command that installs what the editing tools lack here, when a package would do.
export function installCommand(report: QcStatusReport): string | null {
  return report.python.ok ? null : report.python.install || null;
}

// What the ready tools are: "Python 3.11.2 · OpenCV 4.6.0 · ...".
export function readyLine(report: QcStatusReport): string | null {
  const { python } = report;
  if (!python.ok || !report.scriptsFound || !python.tools || python.tools.length === 0) return null;
  return python.tools.map((tool) => (tool.version ? `${tool.name} ${tool.version}` : tool.name)).join(" · ");
}

export function pluginLine(status: LrPluginStatus | null): string | null {
  if (!status) return null;
  if (status.presetsMissing.length > 0 && status.state !== "missing") {
    return `Lightroom is missing presets Palomex needs: ${status.presetsMissing.join(", ")}. Reinstall the app.`;
  }
  if (
    status.lightroomRunning &&
    !status.alive &&
    !status.restartNeeded &&
    status.restart == null &&
    !status.disabled &&
    (status.state === "installed" || status.state === "elsewhere")
  ) {
    return "Lightroom is open but the Palomex plug-in isn't answering. Quit and reopen Lightroom.";
  }
  return null;
}

export const RECENT_SHOWN = 3;

// The runs that may stand under "Recent": a failure that a later success of the same folder or
// shoot made good is left out.
function standingRuns(runs: QcRun[]): QcRun[] {
  return runs.filter(
    (run, i) =>
      run.status !== "failed" ||
      !runs.slice(0, i).some((earlier) => earlier.status === "done" && (earlier.folder === run.folder || earlier.shoot === run.shoot)),
  );
}

// The runs under "Recent": the standing ones, the newest three.
export function recentRuns(runs: QcRun[]): QcRun[] {
  return standingRuns(runs).slice(0, RECENT_SHOWN);
}

// The work of this computer that is no QC run but shows under "Recent" too: new skies and
// exports of the picks.
const RECENT_JOB_KINDS = new Set<Job["kind"]>(["skies", "publishing"]);

export type RecentItem = { kind: "run"; id: string; run: QcRun } | { kind: "job"; id: string; job: Job };

function recentTime(status: string, finishedAt: string | null | undefined, startedAt: string | null | undefined): number {
  return status === "running" ? Number.POSITIVE_INFINITY : timeMs(finishedAt ?? startedAt);
}

// "Recent": the standing runs and this computer's sky and export jobs (not those still waiting),
// what is running first, then the newest, three in all. A failed job that a later success of
// the same kind and shoot made good is left out, as a run is.
export function recentWork(runs: QcRun[], jobs: Job[]): RecentItem[] {
  const shown = jobs.filter((job) => RECENT_JOB_KINDS.has(job.kind) && job.status !== "waiting");
  const standingJobs = shown.filter(
    (job) =>
      job.status !== "failed" ||
      !shown.some((other) => other.status === "done" && other.kind === job.kind && other.shoot === job.shoot && recentTime(other.status, other.finishedAt, other.startedAt) > recentTime(job.status, job.finishedAt, job.startedAt)),
  );
  const items: (RecentItem & { at: number })[] = [
    ...standingRuns(runs).map((run) => ({ kind: "run" as const, id: run.id, run, at: recentTime(run.status, run.finishedAt, run.startedAt) })),
    ...standingJobs.map((job) => ({ kind: "job" as const, id: job.id, job, at: recentTime(job.status, job.finishedAt, job.startedAt) })),
  ];
  // Array.prototype.sort is stable: runs of the same time keep the order they came in.
  items.sort((a, b) => (a.at === b.at ? 0 : b.at > a.at ? 1 : -1));
  return items.slice(0, RECENT_SHOWN).map(({ at: _at, ...item }) => item);
}

// A sentence's first letter as a capital: the jobs' captions and summaries begin in lower case.
function capitalised(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

// The status text of a sky or export job under "Recent".
export function jobStatusText(job: Job, dropboxRoot?: string | null): string {
  if (job.status === "failed") {
    const error = job.error?.trim() ?? "";
    if (isPythonFailure(error)) return job.kind === "skies" ? "The sky script failed" : "The export script failed";
    return plainLine(error, dropboxRoot) || "Failed";
  }
  if (job.status === "running") {
    const caption = withoutLogTags(job.caption ?? "");
    return caption ? capitalised(plainLine(caption, dropboxRoot)) : job.kind === "skies" ? "Replacing skies" : "Exporting";
  }
  const summary = withoutLogTags(job.summary ?? "");
  if (summary) return capitalised(plainLine(summary, dropboxRoot));
  return job.kind === "skies" ? "Skies replaced" : "Exported";
}

const TIME_STAMP = /^\[[0-9][^\]]*\]\s*/;

// `lightroom`: Lightroom is on this computer, where a finished in-house run is to be reviewed.
export function runStatusText(run: QcRun, lastProgressLine: string | undefined, dropboxRoot?: string | null, lightroom = true): string {
  if (run.status === "running") {
    const line = withoutLogTags(lastProgressLine?.replace(TIME_STAMP, "") ?? "");
    return line || withoutLogTags(run.lastLine ?? "") || "Starting";
  }
  if (run.status === "failed") {
    const error = run.error?.trim() ?? "";
    if (isPythonFailure(error)) return run.kind === "in_house" ? "The editing script failed" : "The straightening script failed";
    return plainLine(error, dropboxRoot) || "Failed";
  }
  const photos = run.photos ?? 0;
  if (run.kind === "in_house") return photos > 0 ? `${photos} ready to review` : lightroom ? "Ready in Lightroom" : "Ready to review";
  if (run.dryRun) return photos > 0 ? `${run.needCorrection ?? 0} of ${photos} need it` : "Test finished";
  return photos > 0 ? `${run.corrected ?? 0} of ${photos} straightened` : "Nothing to straighten";
}
