import { describe, expect, it } from "vitest";
import type { Job } from "../src/native/types";
import { groupJobs, jobNote, jobOutcome } from "../src/logic/jobs";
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
  it.each<[string, Job["status"], string]>([
    ["editing", "waiting", "Queued for editing in Lightroom"],
    ["straightening", "waiting", "Waiting to be straightened"],
    ["import", "waiting", "Waiting to be straightened"],
    ["import", "running", "Copying from the card"],
    ["import", "done", "Copied from the card"],
    ["import", "failed", "Copied from the card"],
    ["editing", "running", "Editing in Lightroom"],
    ["editing", "done", "Ready for your review"],
    ["editing", "failed", "Edited in Lightroom"],
    ["straightening", "running", "Straightening in Lightroom"],
    ["straightening", "done", "Straightened in Lightroom"],
    ["skies", "running", "Replacing skies in Photoshop"],
    ["skies", "failed", "Skies replaced in Photoshop"],
    ["publishing", "running", "Exporting"],
    ["publishing", "done", "Exported"],
  ])("%s %s: %s", (kind, status, note) => expect(jobNote(job("j", { kind, status }))).toBe(note));

  it("a finished job's outcome says why it failed or what it made", () => {
    expect(jobOutcome(job("j", { summary: "13 photos, 2 clips" }))).toBe("Copied from the card · 13 photos, 2 clips");
    expect(jobOutcome(job("j", { status: "failed", error: "The app quit before this finished" }))).toBe(
      "Didn't finish: The app quit before this finished",
    );
    expect(jobOutcome(job("j", { kind: "editing", status: "failed" }))).toBe("Didn't finish");
  });
});
