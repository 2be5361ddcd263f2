import { describe, expect, it } from "vitest";
import type { Job, ShootListItem } from "../src/native/types";
import { bookedLabel, buildShootList, hasStandingJobs, missingIds, type BookedRow, type JobRow, type ShootListInput } from "../src/logic/shootList";
import type { EditingSwitches } from "../src/logic/jobs";

function item(id: string, startTime: string, more: Partial<ShootListItem> = {}): ShootListItem {
  return { id, status: "scheduled", address: `${id} Oak St, Portland`, clientName: "Harbor Realty", startTime, returnVisits: [], lanes: null, paid: false, ...more };
}

function job(id: string, more: Partial<Job> = {}): Job {
  return { id, shoot: "b1 Oak St, Portland", bookingId: "b1", kind: "import", status: "done", retryable: false, ...more };
}

function list(more: Partial<ShootListInput<string>>) {
  return buildShootList<string>({ handed: [], shoots: [], jobs: [], cache: {}, fetchedLanes: {}, fetchedThumbs: {}, now: Date.parse("2024-05-10T12:00:00Z"), lightroom: false, ...more });
}

const LANES = { aerial: 1, interior: 8, exterior: 4, clip: 2 };

describe("the shoot list", () => {
  it("takes lanes and picture from this Mac's record, then the service's lanes, then what was fetched", () => {
    const rows = list({
      shoots: [item("b1", "2024-05-06T14:00:00Z", { lanes: { aerial: 9, interior: 9, exterior: 9, clip: 9 } }), item("b2", "2024-05-07T14:00:00Z", { lanes: LANES }), item("b3", "2024-05-05T14:00:00Z")],
      cache: { b1: { ...LANES, thumb: "data:image/jpeg;base64,AA" } },
      fetchedLanes: { b3: { aerial: 0, interior: 3, exterior: 0, clip: 0 } },
      fetchedThumbs: { b2: "data:image/jpeg;base64,BB", b1: "data:image/jpeg;base64,CC" },
    }) as BookedRow[];
    expect(rows.map((r) => [r.id, r.fileCount, r.thumb])).toEqual([
      ["b2", 15, "data:image/jpeg;base64,BB"],
      ["b1", 15, "data:image/jpeg;base64,AA"],
      ["b3", 3, null],
    ]);
  });

  it("asks only for what this Mac's record and the service do not give, each id once", () => {
    const shoots = [item("b1", "2024-05-06T14:00:00Z"), item("b2", "2024-05-07T14:00:00Z", { lanes: LANES }), item("b3", "2024-05-08T14:00:00Z"), item("b4", "2024-05-09T14:00:00Z")];
    const asked = { lanes: new Set(["b4"]), thumbs: new Set<string>() };
    const cache = { b1: { ...LANES, thumb: "data:image/jpeg;base64,AA" } };
    expect(missingIds(shoots, new Set(["b3"]), cache, asked)).toEqual({ lanes: [], thumbs: ["b2", "b4"] });
  });

  it.each<[string, Partial<ShootListItem>, Job[], Partial<BookedRow>]>([
    ["booked, nothing known", {}, [], { state: "future", imported: false, tracks: "dimmed" }],
    ["imported, nothing going on", { lanes: LANES }, [], { state: "editing", imported: true, tracks: "dimmed" }],
    ["a job but no counts", {}, [job("import-b1")], { state: "editing", imported: true, fileCount: 0, tracks: "dimmed" }],
    ["paid", { paid: true, lanes: LANES }, [], { state: "paid", tracks: "done" }],
    ["proofs sent", { status: "proofs-sent", lanes: LANES }, [], { state: "delivered", tracks: "done" }],
    ["delivered", { status: "delivered" }, [], { state: "delivered", tracks: "done" }],
    ["paid, its editing job running", { paid: true }, [job("in-house-1", { kind: "editing", status: "running", progress: 0.4, caption: "Editing 12 of 30" })], { state: "editing", tracks: "working", fraction: 0.4, note: "Editing 12 of 30" }],
    ["edited, with a collection", { lanes: LANES }, [job("in-house-1", { kind: "editing", collection: "b1 Oak St" })], { state: "editing", tracks: "done" }],
    ["waiting second in the queue", {}, [job("in-house-2", { kind: "editing", status: "waiting", queuePlace: 2 })], { state: "editing", fraction: null, note: "Queued for editing on this computer", queuePlace: 2 }],
    ["its editing failed", { lanes: LANES }, [job("in-house-1", { kind: "editing", status: "failed" })], { state: "editing", failed: "Editing failed" }],
    ["its export failed after the editing", {}, [job("in-house-1", { kind: "editing", collection: "b1 Oak St" }), job("pub-1", { kind: "publishing", status: "failed" })], { failed: "Export failed" }],
    ["a failure retried and waiting", {}, [job("qc-1", { kind: "straightening", status: "failed" }), job("qc-2", { kind: "straightening", status: "waiting" })], { failed: null }],
    ["delivered, a later export failed", { status: "delivered" }, [job("pub-1", { kind: "publishing", status: "failed" })], { state: "delivered", failed: null }],
    ["nothing failed", { lanes: LANES }, [job("import-b1")], { failed: null }],
    // Edited again after its delivery, the shoot still reads delivered and no delivery is offered.
    ["delivered, then edited again", { lanes: LANES }, [
      job("publish-1", { kind: "publishing", summary: "2 photos delivered to the client", finishedAt: "2024-05-09T08:00:00Z" }),
      job("in-house-2", { kind: "editing", collection: "b1 Oak St", finishedAt: "2024-05-09T09:00:00Z" }),
    ], { state: "delivered", delivered: true, failed: null }],
  ])("%s", (_, more, jobs, expected) => {
    const [row] = list({ shoots: [item("b1", "2024-05-06T14:00:00Z", more)], jobs }) as BookedRow[];
    expect(row).toMatchObject(expected);
  });

  it.each<[string, string, Partial<ShootListItem>, Job[], string | undefined]>([
    ["a past shoot waits for its card", "2024-05-06T14:00:00Z", {}, [], "To import"],
    ["a cancelled past shoot waits for nothing", "2024-05-06T14:00:00Z", { status: "cancelled" }, [], "Cancelled"],
    ["a cancelled coming shoot", "2024-05-20T14:00:00Z", { status: "Canceled" }, [], "Cancelled"],
    ["a coming shoot is booked", "2024-05-20T14:00:00Z", {}, [], undefined],
    ["an imported shoot with nothing going on", "2024-05-06T14:00:00Z", { lanes: LANES }, [], "Imported"],
    ["an imported shoot later cancelled keeps what it has", "2024-05-06T14:00:00Z", { status: "cancelled", lanes: LANES }, [], "Imported"],
    // Each state of a shoot's work its own word.
    ["a shoot being edited", "2024-05-06T14:00:00Z", {}, [job("in-house-1", { kind: "editing", status: "running" })], "Editing"],
    ["a shoot queued for editing", "2024-05-06T14:00:00Z", {}, [job("in-house-1", { kind: "editing", status: "waiting" })], "Queued"],
    ["a shoot being copied", "2024-05-06T14:00:00Z", {}, [job("import-b1", { status: "running" })], "Copying"],
    ["a shoot being straightened", "2024-05-06T14:00:00Z", {}, [job("qc-1", { kind: "straightening", status: "running" })], "Straightening"],
    ["its skies being replaced", "2024-05-06T14:00:00Z", {}, [job("sky-1", { kind: "skies", status: "running" })], "New skies"],
    ["its picks being exported", "2024-05-06T14:00:00Z", {}, [job("publish-1", { kind: "publishing", status: "running" })], "Exporting"],
    ["its editing done", "2024-05-06T14:00:00Z", { lanes: LANES }, [job("in-house-1", { kind: "editing", collection: "b1 Oak St" })], "Edited"],
    ["its skies done", "2024-05-06T14:00:00Z", { lanes: LANES }, [job("sky-1", { kind: "skies" })], "Skies done"],
    ["exported after the editing", "2024-05-06T14:00:00Z", { lanes: LANES }, [
      job("in-house-1", { kind: "editing", collection: "b1 Oak St", finishedAt: "2024-05-09T07:00:00Z" }),
      job("publish-1", { kind: "publishing", summary: "2 photos exported", finishedAt: "2024-05-09T08:00:00Z" }),
    ], "Exported"],
    ["delivered from this computer", "2024-05-06T14:00:00Z", { lanes: LANES }, [
      job("in-house-1", { kind: "editing", collection: "b1 Oak St", finishedAt: "2024-05-09T07:00:00Z" }),
      job("publish-1", { kind: "publishing", summary: "2 photos delivered to the client", finishedAt: "2024-05-09T08:00:00Z" }),
    ], undefined],
    ["its copy failed", "2024-05-06T14:00:00Z", {}, [job("import-b1", { status: "failed", error: "no room" })], "Copy failed"],
  ])("the pill: %s", (_, start, more, jobs, label) => {
    const [row] = list({ shoots: [item("b1", start, more)], jobs }) as BookedRow[];
    expect(bookedLabel(row, Date.parse("2024-05-10T12:00:00Z"))).toBe(label);
  });

  it("an import's counts written as it started make no shoot imported until its folder counts it", () => {
    const pending = { b1: { ...LANES, thumb: "data:image/jpeg;base64,AA", pending: true } };
    const [row] = list({ shoots: [item("b1", "2024-05-06T14:00:00Z")], cache: pending }) as BookedRow[];
    expect(row).toMatchObject({ state: "future", imported: false, lanes: null, thumb: null, fileCount: 0 });
    expect(bookedLabel(row, Date.parse("2024-05-10T12:00:00Z"))).toBe("To import");
    expect(missingIds([item("b1", "2024-05-06T14:00:00Z")], new Set(), pending, { lanes: new Set(), thumbs: new Set() })).toEqual({ lanes: ["b1"], thumbs: ["b1"] });
  });

  const on = { here: true, editing: true, qc: true, sky: true };
  it.each<[string, EditingSwitches | null, Partial<Job>, string, number | null]>([
    ["queued here while editing is off", { ...on, here: false }, { queuePlace: 1 }, "Nothing runs until Edit on this computer is switched on in Preferences", null],
    ["queued here while editing is on", on, { queuePlace: 3 }, "Queued for editing on this computer", 3],
    ["queued here while its tool's switch is off", { ...on, editing: false }, { queuePlace: 1 }, "Nothing runs until Editing is switched on in Preferences", null],
    ["queued here while another tool's switch is off", { ...on, sky: false, qc: false }, { queuePlace: 2 }, "Queued for editing on this computer", 2],
    ["before the setting is known", null, { queuePlace: 1 }, "Queued for editing on this computer", 1],
    ["taken by another computer while editing here is off", { ...on, here: false }, { queuePlace: 2, caption: "Waiting for Studio Mac" }, "Waiting for Studio Mac", 2],
  ])("the note of queued editing %s", (_what, switches, more, note, place) => {
    const [row] = list({ shoots: [item("b1", "2024-05-06T14:00:00Z")], jobs: [job("in-house-2", { kind: "editing", status: "waiting", ...more })], switches }) as BookedRow[];
    expect([row.note, row.queuePlace]).toEqual([note, place]);
  });

  it.each<[string, Job["kind"], boolean, string]>([
    ["skies, their switch off", "skies", false, "Nothing runs until Sky replacement is switched on in Preferences"],
    ["skies with Lightroom, their switch off", "skies", true, "Nothing runs until Photoshop Sky Replacement is switched on in Preferences"],
    ["an export, editing here off", "publishing", false, "Nothing runs until Edit on this computer is switched on in Preferences"],
  ])("the note of %s", (_what, kind, lightroom, note) => {
    const switches = kind === "publishing" ? { ...on, here: false } : { ...on, sky: false };
    const [row] = list({ shoots: [item("b1", "2024-05-06T14:00:00Z")], jobs: [job("j", { kind, status: "waiting" })], switches, lightroom }) as BookedRow[];
    expect(row.note).toBe(note);
  });

  it.each<[boolean, string]>([
    [true, "Queued for editing in Lightroom"],
    [false, "Queued for editing on this computer"],
  ])("the note of queued editing with Lightroom %s: %s", (lightroom, note) => {
    const [row] = list({ shoots: [item("b1", "2024-05-06T14:00:00Z")], jobs: [job("in-house-2", { kind: "editing", status: "waiting" })], lightroom }) as BookedRow[];
    expect(row.note).toBe(note);
  });

  it("offers the collection of a done editing job and lists return visits", () => {
    const [row] = list({
      shoots: [item("b1", "2024-05-06T14:00:00Z", { returnVisits: ["2024-05-08T09:00:00Z"] })],
      jobs: [job("qc-1", { kind: "straightening", status: "failed" }), job("in-house-1", { kind: "editing", collection: "b1 Oak St" })],
    }) as BookedRow[];
    expect(row.collection?.id).toBe("in-house-1");
    expect(row.group?.lead.id).toBe("qc-1");
    expect(row.appointments).toEqual(["2024-05-06T14:00:00Z", "2024-05-08T09:00:00Z"]);
  });

  it("lists a job of no booked shoot only while it runs or waits, at its start time or now", () => {
    const jobs = [
      job("sky-1", { bookingId: null, shoot: "3 Elm Rd - Seaside, Falmouth", kind: "skies", status: "running", startedAt: "2024-05-09T08:00:00Z" }),
      job("waiting-9", { bookingId: "b9", shoot: "9 Bay Rd, Falmouth", kind: "straightening", status: "waiting" }),
      job("import-b7", { bookingId: "b7", shoot: "7 Birch Ct", status: "done" }),
      job("import-b1", { status: "running" }),
    ];
    const rows = list({ shoots: [item("b1", "2024-05-06T14:00:00Z")], jobs });
    expect(rows.map((r) => [r.kind, r.id])).toEqual([
      ["job", "job:b9"],
      ["job", "job:3 Elm Rd"],
      ["booked", "b1"],
    ]);
    const sky = rows[1] as JobRow;
    expect(sky).toMatchObject({ shoot: "3 Elm Rd", state: "editing", note: "Replacing skies", failed: null, time: Date.parse("2024-05-09T08:00:00Z") });
    expect(rows[0].time).toBe(Date.parse("2024-05-10T12:00:00Z"));
  });

  // A group of no booked shoot whose lead failed stays until it is retried or later work of the
  // group finishes; a done group still drops.
  it.each<[string, Job[], [string, string | null] | null]>([
    ["a failed straightening", [job("qc-1", { kind: "straightening", status: "failed", retryable: true, finishedAt: "2024-05-09T08:00:00Z" })], ["qc-1", "Straightening failed"]],
    ["a failed publishing job after its editing was done", [
      job("in-house-1", { kind: "editing", status: "done", collection: "b9 Oak St", finishedAt: "2024-05-09T07:00:00Z" }),
      job("publish-1", { kind: "publishing", status: "failed", finishedAt: "2024-05-09T08:00:00Z" }),
    ], ["publish-1", "Export failed"]],
    ["a failure made good by a later sky render", [
      job("sky-1", { kind: "skies", status: "failed", finishedAt: "2024-05-09T08:00:00Z" }),
      job("sky-2", { kind: "skies", status: "done", finishedAt: "2024-05-09T09:00:00Z" }),
    ], null],
    ["a failure retried, waiting again", [job("sky-1", { kind: "skies", status: "waiting" })], ["sky-1", null]],
    ["a done group", [job("sky-1", { kind: "skies", status: "done", finishedAt: "2024-05-09T08:00:00Z" })], null],
    ["a failure after the copy was done", [
      job("import-1", { status: "done", finishedAt: "2024-05-09T07:00:00Z" }),
      job("qc-1", { kind: "straightening", status: "failed", finishedAt: "2024-05-09T08:00:00Z" }),
    ], ["qc-1", "Straightening failed"]],
  ])("a job of no booked shoot: %s", (_, jobs, lead) => {
    const rows = list({ jobs: jobs.map((j) => ({ ...j, bookingId: "b9", shoot: "9 Bay Rd, Falmouth" })) }) as JobRow[];
    expect(rows.map((r) => [r.group.lead.id, r.failed])).toEqual(lead ? [lead] : []);
  });

  it.each<[string, Job[], boolean]>([
    ["no jobs", [], false],
    ["a done render", [job("sky-1", { bookingId: null, shoot: "3 Elm Rd", kind: "skies", status: "done" })], false],
    ["a failed render", [job("sky-1", { bookingId: null, shoot: "3 Elm Rd", kind: "skies", status: "failed" })], true],
    ["an export under way", [job("publish-1", { bookingId: null, shoot: "3 Elm Rd", kind: "publishing", status: "running" })], true],
  ])("with nothing booked, home lists the jobs of no booked shoot: %s", (_, jobs, listed) => {
    expect(hasStandingJobs(jobs)).toBe(listed);
  });

  it.each<[string, Job[], string | null]>([
    ["queued for in-house editing with the collection it will make", [job("in-house-1", { kind: "editing", status: "waiting", collection: "9 Bay Rd" })], null],
    ["being edited", [job("in-house-1", { kind: "editing", status: "running", collection: "9 Bay Rd" })], null],
    ["its editing failed", [job("in-house-1", { kind: "editing", status: "failed", collection: "9 Bay Rd" })], null],
    ["a failed export of an edited shoot", [
      job("in-house-1", { kind: "editing", status: "done", collection: "9 Bay Rd", finishedAt: "2024-05-09T07:00:00Z" }),
      job("publish-1", { kind: "publishing", status: "failed", collection: "9 Bay Rd", finishedAt: "2024-05-09T08:00:00Z" }),
    ], "in-house-1"],
  ])("only a done editing job's collection is offered: %s", (_, jobs, collection) => {
    const booked = list({ shoots: [item("b1", "2024-05-06T14:00:00Z")], jobs }) as BookedRow[];
    expect(booked[0].collection?.id ?? null).toBe(collection);
    const unbooked = list({ jobs: jobs.map((j) => ({ ...j, bookingId: "b9", shoot: "9 Bay Rd" })) }) as JobRow[];
    expect(unbooked.map((r) => r.collection?.id ?? null)).toEqual([collection]);
  });

  it("rows handed in take the place of their booked shoot and of its jobs, newest first", () => {
    const rows = list({
      handed: [
        { id: "b1", time: "2024-05-06T14:05:00Z", row: "copying b1" },
        { id: "new-1", time: null, row: "created" },
      ],
      shoots: [item("b1", "2024-05-06T14:00:00Z"), item("b2", "2024-05-07T10:00:00Z")],
      jobs: [job("import-b1", { status: "running" })],
    });
    expect(rows.map((r) => [r.kind, r.id])).toEqual([
      ["booked", "b2"],
      ["handed", "b1"],
      ["handed", "new-1"],
    ]);
  });
});
