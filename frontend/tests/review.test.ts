import { describe, expect, it } from "vitest";
import type { AppConfig, Editor, Job } from "../src/native/types";
import { photoBlocks } from "../src/logic/blocks";
import {
  applyDefaultRoutes,
  assignCluster,
  cardSummary,
  clusterToMisc,
  displayList,
  footer,
  importPlan,
  importedFileCount,
  initialReview,
  moveBooking,
  moveFiles,
  routesOf,
  selectAll,
  selectNewOnly,
  setCategory,
  setRoute,
  shootCreated,
  toggleSelected,
  toggleSkipped,
  visitsWithCounts,
} from "../src/logic/review";
import { booking, cluster, file, scan } from "./fixtures";

const confirmed: AppConfig = { serviceId: "palomex", dropboxRootConfirmed: true, importRoot: "" };
const editors: Editor[] = [{ id: "e1", name: "Dana" }, { id: "e2", name: "Lee" }];

// b1 is newest, b2 older, b3 already imported in full.
function card() {
  const b1 = booking("b1", [file(0, 600, "interior"), file(1, 601, "interior"), file(2, 602, "exterior")]);
  const b2 = booking("b2", [file(3, 0, "exterior"), file(4, 1, "aerial")]);
  const b3 = booking("b3", [file(5, 300, "interior")], { alreadyIngested: true, existingFileCount: 1 });
  const c = cluster("unmatched-0", [file(6, 900), file(7, 901)]);
  const elsewhere = booking("b9", []);
  return scan([b1, b2, b3], [c], [elsewhere]);
}

describe("selection", () => {
  it("starts with every booking not imported yet, in scan order", () => {
    const result = card();
    expect(initialReview(result).selected).toEqual(["b1", "b2"]);
  });

  it("lists not-yet-imported rows first, newest first; a fully imported row cannot be picked", () => {
    const result = card();
    const state = initialReview(result);
    const rows = displayList(state, result);
    expect(rows.map((r) => r.booking.id)).toEqual(["b1", "b2", "b3"]);
    expect(toggleSelected(state, rows[2]).selected).toEqual(["b1", "b2"]);
  });

  it("All and New only select in display order; later picks go to the end", () => {
    const b1 = booking("b1", [file(0, 0)]);
    const b2 = booking("b2", [file(1, 100)]);
    const b3 = booking("b3", [file(2, 50)], { alreadyIngested: true, existingFileCount: 0 });
    const result = scan([b1, b2, b3]);
    let state = initialReview(result);
    const rows = displayList(state, result);
    expect(selectAll(state, rows).selected).toEqual(["b2", "b1", "b3"]);
    state = selectNewOnly(state, rows);
    expect(state.selected).toEqual(["b2", "b1"]);
    state = toggleSelected(state, rows.find((r) => r.booking.id === "b2")!);
    state = toggleSelected(state, rows.find((r) => r.booking.id === "b2")!);
    expect(state.selected).toEqual(["b1", "b2"]);
  });

  it("a card whose every booking is imported opens with nothing selected and Start import disabled", () => {
    const result = scan([booking("b1", [file(0, 0)], { alreadyIngested: true, existingFileCount: 1 })]);
    const state = initialReview(result);
    const f = footer(state, displayList(state, result), confirmed, [], []);
    expect(state.selected).toEqual([]);
    expect(f.button).toEqual({ text: "Start import", disabled: true, opensPreferences: false });
  });
});

describe("corrections", () => {
  it("moving a group to a booking that was not on the card adds it as a selected row", () => {
    const result = card();
    let state = initialReview(result);
    state = assignCluster(state, result, result.unmatchedClusters[0], result.allBookings.find((b) => b.id === "b9")!);
    const rows = displayList(state, result);
    const b9 = rows.find((r) => r.booking.id === "b9")!;
    expect(b9.fileCount).toBe(2);
    expect(b9.files.map((f) => f.index)).toEqual([6, 7]);
    expect(b9.booking.firstTime).toBe(result.unmatchedClusters[0].firstTime);
    expect(state.selected).toEqual(["b1", "b2", "b9"]);
    expect(state.clusters).toEqual([]);
    expect(state.clusterOutcomes[0].text).toBe("2 files moved to b9 Main St, Springfield");
  });

  it("a group moved into a shoot widens its time axis, and a new shoot counts the group's sorted photos", () => {
    const b1 = booking("b1", [file(0, 600, "interior"), file(1, 601, "interior")]);
    const early = cluster("unmatched-0", [file(6, 540, "exterior"), file(7, 541, "aerial")]);
    const late = cluster("unmatched-1", [file(8, 700, "exterior"), file(9, 701, "exterior"), file(10, 702, undefined, "C0001.MP4")]);
    const result = scan([b1], [early, late]);
    let state = assignCluster(initialReview(result), result, early, result.allBookings[0]);
    const row = displayList(state, result).find((r) => r.booking.id === "b1")!;
    expect([row.firstTime, row.lastTime]).toEqual([early.firstTime, b1.lastTime]);
    const shoot = { id: "created-1", address: "9 Elm Rd", clientName: "Unassigned", startTime: late.firstTime! };
    state = shootCreated(state, result, late, shoot);
    const made = displayList(state, result).find((r) => r.booking.id === "created-1")!;
    expect(made.categoryCounts).toEqual({ aerial: 0, interior: 0, exterior: 2 });
    expect(made.videoCount).toBe(1);
    expect([made.firstTime, made.lastTime]).toEqual([late.firstTime, late.lastTime]);
    expect(importPlan(state, displayList(state, result), editors, true).lanes.find((l) => l.id === "created-1")!.lanes).toEqual({ aerial: 0, interior: 0, exterior: 2, clip: 1 });
  });

  it.each<[string, number[], [number, number]]>([
    ["the last photo moved out ends the axis at the one before", [2], [600, 601]],
    ["the first photo moved out starts it at the next", [0], [601, 602]],
    ["both ends moved out", [0, 2], [601, 601]],
  ])("a row's time axis shrinks when files move out: %s", (_, moving, [from, to]) => {
    const b1 = booking("b1", [file(0, 600, "interior"), file(1, 601, "interior"), file(2, 602, "exterior")]);
    const b2 = booking("b2", [file(3, 0, "exterior")]);
    const result = scan([b1, b2]);
    const moved = b1.files.filter((f) => moving.includes(f.index));
    const state = moveFiles(initialReview(result), result, { kind: "booking", id: "b1" }, moved, result.allBookings.find((b) => b.id === "b2")!);
    const rows = displayList(state, result);
    const row = rows.find((r) => r.booking.id === "b1")!;
    expect([row.firstTime, row.lastTime]).toEqual([file(0, from).timestamp, file(0, to).timestamp]);
    // Where they went, the axis takes them in.
    const target = rows.find((r) => r.booking.id === "b2")!;
    expect(target.lastTime).toBe(moved[moved.length - 1].timestamp);
  });

  it("a row whose files have no readable time keeps the scan's span", () => {
    const b1 = booking("b1", [{ ...file(0, 600), timestamp: "" }], { firstTime: file(0, 600).timestamp, lastTime: file(0, 605).timestamp });
    const row = displayList(initialReview(scan([b1])), scan([b1]))[0];
    expect([row.firstTime, row.lastTime]).toEqual([b1.firstTime, b1.lastTime]);
  });

  it("a new shoot from a group holds its files and joins the choices", () => {
    const result = card();
    const shoot = { id: "new1", address: "9 Elm Rd", clientName: "Unassigned", startTime: result.unmatchedClusters[0].firstTime! };
    const state = shootCreated(initialReview(result), result, result.unmatchedClusters[0], shoot);
    expect(state.createdShoots).toEqual([shoot]);
    expect(displayList(state, result).find((r) => r.booking.id === "new1")?.fileCount).toBe(2);
    expect(state.clusterOutcomes[0].text).toBe("New shoot at 9 Elm Rd · 2 files");
  });

  it("moving a block between bookings and back leaves both as they were", () => {
    const result = card();
    let state = initialReview(result);
    const b2 = result.allBookings.find((b) => b.id === "b2")!;
    const b1 = result.allBookings.find((b) => b.id === "b1")!;
    const moving = result.bookings[0].files.slice(0, 2);
    state = moveFiles(state, result, { kind: "booking", id: "b1" }, moving, b2);
    let rows = displayList(state, result);
    expect(rows.find((r) => r.booking.id === "b1")!.fileCount).toBe(1);
    expect(rows.find((r) => r.booking.id === "b2")!.fileCount).toBe(4);
    expect(rows.find((r) => r.booking.id === "b2")!.categoryCounts).toEqual({ aerial: 1, interior: 2, exterior: 1 });
    state = moveFiles(state, result, { kind: "booking", id: "b2" }, moving, b1);
    rows = displayList(state, result);
    expect(rows.find((r) => r.booking.id === "b1")!.fileCount).toBe(3);
    expect(rows.find((r) => r.booking.id === "b2")!.fileCount).toBe(2);
  });

  it("moving files to the same booking or moving none changes nothing", () => {
    const result = card();
    const state = initialReview(result);
    const b1 = result.allBookings.find((b) => b.id === "b1")!;
    expect(moveFiles(state, result, { kind: "booking", id: "b1" }, result.bookings[0].files, b1)).toBe(state);
    expect(moveFiles(state, result, { kind: "booking", id: "b2" }, [], b1)).toBe(state);
  });

  it("moving a whole booking takes its files and routes and drops it from the list", () => {
    const result = card();
    let state = initialReview(result);
    state = setRoute(state, "b2", "exterior", { kind: "editor", editor_id: "e1" });
    const rows = displayList(state, result);
    state = moveBooking(state, result, rows.find((r) => r.booking.id === "b2")!, result.allBookings.find((b) => b.id === "b9")!);
    const after = displayList(state, result);
    expect(after.map((r) => r.booking.id)).not.toContain("b2");
    expect(after.find((r) => r.booking.id === "b9")!.fileCount).toBe(2);
    expect(state.routes["b9"].exterior).toEqual({ kind: "editor", editor_id: "e1" });
    expect(state.selected).toEqual(["b1", "b9"]);
  });

  it("a category change is mirrored in the counts", () => {
    const result = card();
    const state = setCategory(initialReview(result), [2], "interior");
    expect(displayList(state, result)[0].categoryCounts).toEqual({ aerial: 0, interior: 3, exterior: 0 });
  });
});

describe("import", () => {
  it("Not now for interiors skips those files and records 0 interiors, routes still carry one", () => {
    const result = card();
    let state = toggleSkipped(initialReview(result), "b1", "interior");
    state = clusterToMisc(state, result.unmatchedClusters[0]);
    const plan = importPlan(state, displayList(state, result), editors, true);
    expect(plan.skipIndices).toEqual([0, 1]);
    expect(plan.lanes.find((l) => l.id === "b1")!.lanes).toEqual({ aerial: 0, interior: 0, exterior: 1, clip: 0 });
    expect(plan.routes["b1"].interior.kind).toBe("here");
    expect(plan.miscClusterIds).toEqual(["unmatched-0"]);
    expect(plan.selectedIds).toEqual(["b1", "b2"]);
  });

  it("a shoot made from a group takes the group's files, though they carry no category", () => {
    const result = card();
    const shoot = { id: "created-1", address: "9 Elm Rd", clientName: "Unassigned", startTime: "2024-05-06T14:00:00Z" };
    let state = shootCreated(initialReview(result), result, result.unmatchedClusters[0], shoot);
    state = toggleSkipped(state, "b1", "interior");
    const rows = displayList(state, result);
    const count = (id: string) => importedFileCount(state, rows.find((r) => r.booking.id === id)!);
    expect([count("created-1"), count("b1"), count("b2")]).toEqual([2, 1, 2]);
  });

  it("an editor no longer on the team goes as here, but only when the team loaded", () => {
    const result = card();
    const state = setRoute(initialReview(result), "b1", "exterior", { kind: "editor", editor_id: "gone" });
    const rows = displayList(state, result);
    expect(importPlan(state, rows, editors, true).routes["b1"].exterior).toEqual({ kind: "here" });
    expect(importPlan(state, rows, [], false).routes["b1"].exterior).toEqual({ kind: "editor", editor_id: "gone" });
  });
});

describe("the team's default routes", () => {
  const team = { aerial: { kind: "here" }, interior: { kind: "editor", editor_id: "e1" }, exterior: { kind: "autoenhance" } } as const;
  const here = { kind: "here" } as const;

  it("go to the bookings without routes of their own and to those that join the review later", () => {
    const own = { aerial: here, interior: here, exterior: { kind: "editor", editor_id: "e2" } } as const;
    const b1 = booking("b1", [file(0, 0, "interior")], { routes: own });
    const b2 = booking("b2", [file(1, 5, "exterior")]);
    const result = scan([b1, b2], [cluster("unmatched-0", [file(2, 60)])], [booking("b9", [])]);
    let state = applyDefaultRoutes(initialReview(result), team);
    expect(routesOf(state, "b1").exterior).toEqual({ kind: "editor", editor_id: "e2" });
    expect(routesOf(state, "b2").interior).toEqual({ kind: "editor", editor_id: "e1" });
    state = assignCluster(state, result, result.unmatchedClusters[0], result.allBookings.find((b) => b.id === "b9")!);
    expect(routesOf(state, "b9").exterior).toEqual({ kind: "autoenhance" });
  });

  it("without auto-enhancement on the account, routes to it are edited here and the import asks for none", () => {
    const remembered = { aerial: { kind: "editor", editor_id: "e1", also: { kind: "autoenhance" } }, interior: here, exterior: { kind: "autoenhance" } } as const;
    const b1 = booking("b1", [file(0, 0, "exterior"), file(1, 1, "exterior"), file(2, 2, "aerial")], { routes: remembered });
    const b2 = booking("b2", [file(3, 5, "exterior")]);
    const result = scan([b1, b2], [cluster("unmatched-0", [file(4, 60, "exterior")])], [booking("b9", [])]);
    for (const hasKey of [false, true]) {
      let state = applyDefaultRoutes(initialReview(result, hasKey), team);
      state = assignCluster(state, result, result.unmatchedClusters[0], result.allBookings.find((b) => b.id === "b9")!);
      const rows = displayList(state, result);
      const plan = importPlan(state, rows, editors, true);
      const kinds = Object.values(plan.routes).flatMap((r) => Object.values(r).flatMap((route) => [route.kind, ...("also" in route && route.also ? [route.also.kind] : [])]));
      const destination = footer(state, rows, confirmed, editors, []).destination;
      if (hasKey) {
        expect(kinds).toContain("autoenhance");
        expect(destination).toContain("exteriors to AutoEnhance");
      } else {
        expect(kinds).not.toContain("autoenhance");
        expect(destination).toBe("Going to Dropbox · 1 aerial to Dana");
        expect(routesOf(state, "b1").exterior).toEqual({ kind: "here", steps: ["straighten", "tone", "sky", "grass_bare", "grass_colour", "grass_leaves"] });
        expect(routesOf(state, "b1").aerial).toEqual({ kind: "editor", editor_id: "e1" });
      }
    }
  });

  it("without them a booking that joins later has every category here", () => {
    const result = scan([booking("b1", [file(0, 0, "interior")])], [cluster("unmatched-0", [file(2, 60)])], [booking("b9", [])]);
    const state = assignCluster(applyDefaultRoutes(initialReview(result), null), result, result.unmatchedClusters[0], result.allBookings[1]);
    expect(routesOf(state, "b9").interior.kind).toBe("here");
    expect(routesOf(state, "b9").exterior.kind).toBe("here");
  });
});

describe("footer", () => {
  const waitingJob: Job = { id: "j1", shoot: "x", bookingId: null, kind: "editing", status: "waiting" };
  it.each<[string, (s: ReturnType<typeof initialReview>, r: ReturnType<typeof card>) => ReturnType<typeof initialReview>, AppConfig, Job[], Partial<ReturnType<typeof footer>>]>([
    ["counts photos and shoots", (s) => s, confirmed, [], { countText: "5 photos from 2 shoots", destination: "Going to Dropbox" }],
    ["skipped categories leave the count", (s) => toggleSkipped(s, "b1", "interior"), confirmed, [], { countText: "3 photos from 2 shoots" }],
    ["misc files are added", (s, r) => clusterToMisc(s, r.unmatchedClusters[0]), confirmed, [], { countText: "7 photos from 2 shoots · 2 misc" }],
    ["one shoot", (s) => ({ ...s, selected: ["b2"] }), confirmed, [], { countText: "2 photos from 1 shoot" }],
    ["one photo", (s) => toggleSkipped({ ...s, selected: ["b2"] }, "b2", "aerial"), confirmed, [], { countText: "1 photo from 1 shoot" }],
    ["an import folder", (s) => s, { ...confirmed, importRoot: "/home/me/Work/Imports" }, [], { destination: "Going to Work/Imports" }],
    ["AutoEnhance needs Dropbox", (s) => setRoute(s, "b1", "interior", { kind: "autoenhance" }), { ...confirmed, importRoot: "/home/me/Work/Imports" }, [],
      { destination: "Going to Dropbox, AutoEnhance needs it there · 2 interiors to AutoEnhance" }],
    ["photos sent to an editor", (s) => setRoute(s, "b2", "exterior", { kind: "editor", editor_id: "e1" }), confirmed, [], { destination: "Going to Dropbox · 1 exterior to Dana" }],
    ["two editors", (s) => setRoute(setRoute(s, "b2", "exterior", { kind: "editor", editor_id: "e1" }), "b1", "exterior", { kind: "editor", editor_id: "e2" }), confirmed, [],
      { destination: "Going to Dropbox · 2 exteriors to 2 editors" }],
    ["an editor not in the list", (s) => setRoute(s, "b2", "aerial", { kind: "editor", editor_id: "gone" }), confirmed, [], { destination: "Going to Dropbox · 1 aerial to an editor" }],
    ["Dropbox to confirm", (s) => s, { serviceId: "palomex", dropboxRootConfirmed: false }, [waitingJob],
      { destination: "Confirm your Dropbox folder before importing", showChange: false, editFirst: null,
        button: { text: "Confirm Dropbox folder", disabled: false, opensPreferences: true } }],
    ["another service without an output folder", (s) => s, { serviceId: "other", dropboxRootConfirmed: false }, [],
      { button: { text: "Set output folder", disabled: true, opensPreferences: false } }],
    ["waiting edits offer to go first", (s) => s, confirmed, [waitingJob], { editFirst: { label: "Edit these shoots first", note: "1 shoot already waiting goes after it" } }],
    ["two waiting", (s) => ({ ...s, selected: ["b1"] }), confirmed, [waitingJob, { ...waitingJob, id: "j2" }],
      { editFirst: { label: "Edit this shoot first", note: "2 shoots already waiting go after it" } }],
    ["nothing selected", (s) => ({ ...s, selected: [] }), confirmed, [], { countText: "0 photos from 0 shoots", button: { text: "Start import", disabled: true, opensPreferences: false } }],
  ])("%s", (_name, change, config, jobs, expected) => {
    const result = card();
    const state = change(initialReview(result), result);
    expect(footer(state, displayList(state, result), config, editors, jobs)).toMatchObject(expected);
  });

  it("clips make the count read files", () => {
    const result = scan([booking("b1", [file(0, 0, "interior"), file(1, 1, undefined, "C0001.MP4")])]);
    const state = initialReview(result);
    expect(footer(state, displayList(state, result), confirmed, [], []).countText).toBe("2 files from 1 shoot");
    const one = scan([booking("b1", [file(1, 1, undefined, "C0001.MP4")])]);
    expect(footer(initialReview(one), displayList(initialReview(one), one), confirmed, [], []).countText).toBe("1 file from 1 shoot");
    expect(cardSummary(result)).toBe("1 photos · 1 clips on card");
  });
});

describe("photo blocks", () => {
  it.each<[number[], number[]]>([
    [[0, 4, 8], [3]],
    [[0, 5], [1, 1]],
    [[10, 0, 4, 20], [2, 1, 1]],
  ])("minutes %j make blocks %j", (minutes, sizes) => {
    const blocks = photoBlocks(minutes.map((m, i) => file(i, m)));
    expect(blocks.map((b) => b.length)).toEqual(sizes);
  });
});

describe("the files of each visit of a shoot", () => {
  // Visits at 14:00–15:00 and 16:00–17:00 (minutes from 14:00 in the fixtures).
  const at = (minutes: number) => new Date(Date.UTC(2024, 4, 6, 14, 0, 0) + minutes * 60_000).toISOString();
  const visits = [
    { startTime: at(0), endTime: at(60), fileCount: 0 },
    { startTime: at(120), endTime: at(180), fileCount: 0 },
  ];
  it.each([
    ["files during each visit", [5, 10, 130, 150, 170], [2, 3]],
    ["a file between visits goes to the nearer", [70, 115], [1, 1]],
    ["a file as far from both goes to the earlier", [90], [1, 0]],
    ["before the first and after the last", [-30, 200], [1, 1]],
    ["no files", [], [0, 0]],
  ])("%s", (_what, minutes, counts) => {
    const files = minutes.map((m, i) => file(i, m));
    const counted = visitsWithCounts(visits, files)!;
    expect(counted.map((v) => v.fileCount)).toEqual(counts);
    expect(counted.map((v) => v.startTime)).toEqual(visits.map((v) => v.startTime));
  });
  it("a file without a readable time counts for the first visit, and one visit or none is left as it is", () => {
    expect(visitsWithCounts(visits, [{ ...file(0, 150), timestamp: "" }])!.map((v) => v.fileCount)).toEqual([1, 0]);
    expect(visitsWithCounts(null, [file(0, 5)])).toBeNull();
  });
});
