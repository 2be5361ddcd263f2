import { describe, expect, it } from "vitest";
import type { Job } from "../src/native/types";
import { JobListFeed, failedLabel, groupJobs, jobNote, jobOutcome, jobRowDetail, jobRowLabel, standingFailures } from "../src/logic/jobs";
import { shortShootName } from "../src/logic/format";

function job(id: string, more: Partial<Job> = {}): Job {
  return { id, shoot: "12 Oak St, Portland", bookingId: "b1", kind: "import", status: "done", retryable: false, ...more };
}

describe("short names of shoots", () => {
  it.each([
    ["12 Oak St, Portland, ME", "12 Oak St"],
    ["12 Oak St - Harbor Realty, Portland", "12 Oak St"],
    ["  7 Birch Ct  ", "7 Birch Ct"],
    ["Lot 4 - North, Falmouth", "Lot 4"],
  ])("%s → %s", (shoot, expected) => expect(shortShootName(shoot)).toBe(expected));
});

describe("job groups and their lead", () => {
  it("a running job leads a failed one of the same booking", () => {
    const groups = groupJobs([
      job("qc-1", { kind: "straightening", status: "failed", finishedAt: "2024-05-06T16:00:00Z" }),
      job("import-b1", { status: "running", startedAt: "2024-05-06T14:00:00Z" }),
    ]);
    expect(groups).toHaveLength(1);
    expect(groups[0].key).toBe("b1");
    expect(groups[0].lead.id).toBe("import-b1");
    expect(groups[0].jobs.map((j) => j.id)).toEqual(["qc-1", "import-b1"]);
  });

  it.each<[string, Partial<Job>, Partial<Job>, string]>([
    ["waiting before failed", { status: "failed" }, { status: "waiting" }, "b"],
    ["failed before done", { status: "done" }, { status: "failed" }, "b"],
    ["the later finish among done", { finishedAt: "2024-05-06T15:00:00Z" }, { finishedAt: "2024-05-06T14:00:00Z" }, "a"],
    ["a start stands in for a missing finish", { startedAt: "2024-05-06T16:00:00Z" }, { finishedAt: "2024-05-06T15:00:00Z" }, "a"],
    ["times in other offsets are compared as times", { finishedAt: "2024-05-06T15:00:00+02:00" }, { finishedAt: "2024-05-06T14:00:00Z" }, "b"],
  ])("%s", (_, a, b, lead) => {
    expect(groupJobs([job("a", a), job("b", b)])[0].lead.id).toBe(lead);
  });

  it("joins by booking id, else by the shoot's short name, else starts a group", () => {
    const groups = groupJobs([
      job("import-b1", { bookingId: "b1", shoot: "12 Oak St, Portland" }),
      job("waiting-12 Oak St", { bookingId: null, kind: "straightening", status: "waiting", shoot: "12 Oak St - Harbor Realty" }),
      job("import-b2", { bookingId: "b2", shoot: "48 Pine Ave, Portland" }),
      job("in-house-9", { bookingId: "b2", kind: "editing", status: "running", shoot: "renamed in the web app" }),
      job("sky-1", { bookingId: null, kind: "skies", shoot: "3 Elm Rd" }),
    ]);
    expect(groups.map((g) => [g.key, g.jobs.map((j) => j.id)])).toEqual([
      ["b2", ["import-b2", "in-house-9"]],
      ["b1", ["import-b1", "waiting-12 Oak St"]],
      ["3 Elm Rd", ["sky-1"]],
    ]);
  });

  it("orders groups by their lead's status, then latest first", () => {
    const groups = groupJobs([
      job("old", { bookingId: "a", shoot: "A", finishedAt: "2024-05-01T10:00:00Z" }),
      job("new", { bookingId: "b", shoot: "B", finishedAt: "2024-05-03T10:00:00Z" }),
      job("failed", { bookingId: "c", shoot: "C", status: "failed", finishedAt: "2024-04-01T10:00:00Z" }),
      job("queued", { bookingId: "d", shoot: "D", status: "waiting" }),
    ]);
    expect(groups.map((g) => g.lead.id)).toEqual(["queued", "failed", "new", "old"]);
  });
});

describe("job notes", () => {
  // Where Lightroom is found the notes name it; elsewhere the editing tools do the work here.
  it.each<[string, Job["status"], string, string]>([
    ["editing", "waiting", "Queued for editing in Lightroom", "Queued for editing on this computer"],
    ["straightening", "waiting", "Waiting to be straightened", "Waiting to be straightened"],
    ["import", "waiting", "Waiting to be straightened", "Waiting to be straightened"],
    ["skies", "waiting", "Waiting for new skies", "Waiting for new skies"],
    ["publishing", "waiting", "Waiting to be exported", "Waiting to be exported"],
    ["import", "running", "Copying from the card", "Copying from the card"],
    ["import", "done", "Copied from the card", "Copied from the card"],
    ["import", "failed", "Copied from the card", "Copied from the card"],
    ["editing", "running", "Editing in Lightroom", "Editing on this computer"],
    ["editing", "done", "Ready for your review", "Ready for your review"],
    ["editing", "failed", "Edited in Lightroom", "Edited on this computer"],
    ["straightening", "running", "Straightening in Lightroom", "Straightening on this computer"],
    ["straightening", "done", "Straightened in Lightroom", "Straightened"],
    ["skies", "running", "Replacing skies", "Replacing skies"],
    ["skies", "failed", "Skies replaced", "Skies replaced"],
    ["publishing", "running", "Exporting", "Exporting"],
    ["publishing", "done", "Exported", "Exported"],
  ])("%s %s: %s / %s", (kind, status, withLightroom, without) => {
    expect(jobNote(job("j", { kind, status }), true)).toBe(withLightroom);
    expect(jobNote(job("j", { kind, status }), false)).toBe(without);
  });

  it("a finished job's outcome says why it failed or what it made", () => {
    expect(jobOutcome(job("j", { summary: "13 photos, 2 clips" }), false)).toBe("Copied from the card · 13 photos, 2 clips");
    expect(jobOutcome(job("j", { status: "failed", error: "The app quit before this finished" }), false)).toBe("The app quit before this finished");
    expect(jobOutcome(job("j", { kind: "editing", status: "failed" }), false)).toBe("Didn't finish");
    expect(jobOutcome(job("j", { kind: "straightening", summary: "12 photos" }), true)).toBe("Straightened in Lightroom · 12 photos");
    expect(jobOutcome(job("j", { kind: "straightening", summary: "12 photos" }), false)).toBe("Straightened · 12 photos");
  });

  it.each<[string, string]>([
    ["import", "Copy failed"],
    ["editing", "Editing failed"],
    ["straightening", "Straightening failed"],
    ["skies", "Sky replacement failed"],
    ["publishing", "Export failed"],
    ["an unknown kind", "Failed"],
  ])("a failed %s job's pill: %s", (kind, label) => expect(failedLabel(job("j", { kind, status: "failed" }))).toBe(label));
});

describe("failures a row shows besides its lead", () => {
  const enhance = job("autoenhance-b1", { kind: "editing", status: "failed", error: "AutoEnhance didn't start: AutoEnhance returned 404 Not Found", finishedAt: "2024-05-06T15:00:00Z" });
  it.each<[string, Job[], string[]]>([
    ["behind work still waiting", [job("import-b1", { finishedAt: "2024-05-06T14:50:00Z" }), job("in-house-0", { kind: "editing", status: "waiting" }), enhance], ["autoenhance-b1"]],
    ["when it leads, its own footer says it", [job("import-b1", { finishedAt: "2024-05-06T14:50:00Z" }), enhance], []],
    ["made good by later work of its kind", [job("in-house-0", { kind: "editing", status: "waiting" }), enhance, job("in-house-1", { kind: "editing", status: "done", finishedAt: "2024-05-07T10:00:00Z" })], []],
    ["not made good by other kinds of work", [job("qc-2", { kind: "straightening", status: "running", startedAt: "2024-05-07T10:00:00Z" }), enhance], ["autoenhance-b1"]],
    // Tried again, a run that failed is over: the queued attempt leads, and no second Try again.
    ["a retryable run queued again", [job("in-house-0", { kind: "editing", status: "waiting" }), job("run-1", { kind: "editing", status: "failed", retryable: true, finishedAt: "2024-05-06T16:00:00Z" })], []],
    ["a retryable run whose work of another kind waits", [job("waiting-b1", { kind: "straightening", status: "waiting" }), job("run-1", { kind: "editing", status: "failed", retryable: true, finishedAt: "2024-05-06T16:00:00Z" })], ["run-1"]],
  ])("%s", (_, jobs, ids) => {
    expect(standingFailures(groupJobs(jobs)[0]).map((j) => j.id)).toEqual(ids);
  });
});

// `jobs_list` is asked once at load; "jobs:update" events keep coming meanwhile, in order.
describe("the job list the page keeps", () => {
  const imported = [job("import-b1", { status: "done" })];
  const editing = [job("import-b1", { status: "done" }), job("in-house-1", { kind: "editing", status: "waiting" })];
  const later = [job("in-house-1", { kind: "editing", status: "running" })];
  it.each<[string, (feed: JobListFeed, answer: (jobs: Job[]) => void) => void, Job[]]>([
    ["the answer alone", (_, answer) => answer(imported), imported],
    ["an update after the answer", (feed, answer) => { answer(imported); feed.updated(editing); }, editing],
    ["an update before a slower answer", (feed, answer) => { feed.updated(editing); answer(imported); }, editing],
    ["updates on both sides of the answer", (feed, answer) => { feed.updated(editing); answer(imported); feed.updated(later); }, later],
  ])("%s", (_, happen, shown) => {
    let kept: Job[] = [];
    const feed = new JobListFeed((jobs) => (kept = jobs));
    happen(feed, feed.asked());
    expect(kept).toEqual(shown);
  });

  it("a question asked after an update keeps its answer", () => {
    let kept: Job[] = [];
    const feed = new JobListFeed((jobs) => (kept = jobs));
    feed.updated(editing);
    feed.asked()(later);
    expect(kept).toEqual(later);
  });
});

describe("an import's count beside what its shoot holds", () => {
  const copied = job("import-b1", { summary: "8 photos" });
  it.each([
    ["the shoot's counts not known", copied, undefined, "Copied from the card · 8 photos"],
    ["the card brought the whole shoot", copied, 8, "Copied from the card · 8 photos"],
    ["a return visit added to 15 photos", copied, 23, "Copied from the card · 8 photos (23 in the shoot)"],
    ["with a clip", job("import-b1", { summary: "8 photos, 1 clip" }), 23, "Copied from the card · 8 photos, 1 clip (23 in the shoot)"],
    ["one photo", job("import-b1", { summary: "1 photo" }), 4, "Copied from the card · 1 photo (4 in the shoot)"],
    ["not an import", job("qc-1", { kind: "straightening", summary: "8 photos" }), 23, "Straightened · 8 photos"],
  ])("%s", (_what, lead, shootPhotos, outcome) => {
    expect(jobOutcome(lead, false, null, shootPhotos)).toBe(outcome);
  });
});

describe("a row with no booking says what its work is and what is known of it", () => {
  const exporting = (more: Partial<Job>) => job("publish-r1", { shoot: "3 Elm Rd", bookingId: null, kind: "publishing", ...more });
  it.each([
    ["an export just begun", exporting({ status: "running", caption: "exporting the picks" }), "Export of the picks: the count and the folder come when it's done", "Exporting"],
    ["an export waiting", exporting({ status: "waiting" }), "Export of the picks, not counted yet", "Queued"],
    [
      "an export done",
      exporting({ status: "done", summary: "12 photos exported", folder: "/home/ann/Dropbox/Shoots/3 Elm Rd/Edited" }),
      "12 photos exported to Shoots/3 Elm Rd/Edited in the Dropbox folder",
      "Exported",
    ],
    ["an export done without a count", exporting({ status: "done", summary: "Exported the picks", folder: "/home/ann/Dropbox/Shoots/3 Elm Rd/Edited" }), "Exported to Shoots/3 Elm Rd/Edited in the Dropbox folder", "Exported"],
    ["an export delivered", exporting({ status: "done", summary: "12 photos delivered to the client", folder: "/home/ann/Dropbox/Shoots/3 Elm Rd/Edited" }), "12 photos delivered to the client", "Delivered"],
    ["an export that failed", exporting({ status: "failed", error: "Lightroom didn't answer" }), "Export of the picks", undefined],
    ["a sky render", job("sky-1", { bookingId: null, kind: "skies", status: "running" }), "Sky replacement", "New skies"],
  ])("%s", (_what, lead, detail, label) => {
    expect(jobRowDetail(lead, "/home/ann/Dropbox")).toBe(detail);
    expect(jobRowLabel(lead)).toBe(label);
  });
});
