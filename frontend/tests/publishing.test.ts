import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CommandFailure } from "../src/native/transport";
import { cachedPreview, forgetPreviews, publishTexts, Publisher, type PublishState } from "../src/logic/publishing";

// A fake of the two commands: each call is recorded and answered from the list given.
function commands(exports: unknown[], deliveries: unknown[] = []) {
  const calls: { name: string; args: unknown[] }[] = [];
  const answer = (list: unknown[]) => {
    const next = list.length > 1 ? list.shift() : list[0];
    return next instanceof Error ? Promise.reject(next) : Promise.resolve(next);
  };
  return {
    calls,
    exportShoot: (...args: unknown[]) => {
      calls.push({ name: "export", args });
      return answer(exports);
    },
    deliverShoot: (...args: unknown[]) => {
      calls.push({ name: "deliver", args });
      return answer(deliveries);
    },
  };
}

function publisher(fake: ReturnType<typeof commands>, bookingId: string | null = "b1", collection = "12 Oak St") {
  const states: PublishState[] = [];
  const p = new Publisher(fake, collection, bookingId, (s) => states.push(s));
  return { p, states, kinds: () => states.map((s) => s.kind) };
}

const PREVIEW = { eligible: 24, exported: 0, total: 30, destination: null };
const EXPORTED = { eligible: 24, exported: 24, total: 30, destination: "/Dropbox/Shoots/12 Oak St/Export" };

describe("publishing a collection", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    forgetPreviews();
  });
  afterEach(() => vi.useRealTimers());

  it("a preview counts at 2 stars and is kept for the whole page", async () => {
    const fake = commands([PREVIEW]);
    const { p, kinds } = publisher(fake);
    await p.preview(true);
    expect(fake.calls).toEqual([{ name: "export", args: [2, true, "12 Oak St", "b1"] }]);
    expect(kinds()).toEqual(["checking", "ready"]);
    expect(p.state).toMatchObject({ kind: "ready", deliver: true, preview: PREVIEW });
    expect(cachedPreview("12 Oak St")).toEqual(PREVIEW);
    // Another row's controls of the same collection start from the cached count.
    expect(publisher(commands([])).p.state).toMatchObject({ kind: "ready", preview: PREVIEW });
  });

  it("an export without delivery is done, and stays done", async () => {
    const fake = commands([PREVIEW, EXPORTED]);
    const { p, kinds } = publisher(fake);
    await p.preview(false);
    await p.publish(false, true);
    expect(fake.calls.map((c) => c.name)).toEqual(["export", "export"]);
    expect(fake.calls[1].args).toEqual([2, false, "12 Oak St", "b1"]);
    expect(p.state).toMatchObject({ kind: "done", result: EXPORTED, delivery: null });
    // Long past any refresh of the page's lists, the row still says what was exported.
    vi.advanceTimersByTime(60_000);
    expect(p.state).toMatchObject({ kind: "done", result: EXPORTED });
    expect(kinds()).toEqual(["checking", "ready", "publishing", "done"]);
    expect(publishTexts(p.state, true, false, true)).toMatchObject({ status: "24 photos exported", actions: ["again"] });
  });

  it("a delivery that went through stays on the row, and a record of it does not replace it", async () => {
    const { p } = publisher(commands([EXPORTED], [{ delivered: true, photos: 24 }]));
    await p.publish(true, true);
    vi.advanceTimersByTime(60_000);
    expect(p.state).toMatchObject({ kind: "done", delivery: { delivered: true } });
    p.record("24 photos exported", false);
    expect(p.state.kind).toBe("done");
    expect(publishTexts(p.state, false, true, true).status).toBe("24 photos delivered to the client");
  });

  it.each<[string, unknown, boolean, PublishState["kind"]]>([
    ["an offer to export", PREVIEW, true, "recorded"],
    ["a count under way", new Promise(() => undefined), false, "checking"],
  ])("the job list's record of the last export replaces %s only", async (_what, answer, settles, expected) => {
    const { p } = publisher(commands([answer]));
    const counting = p.preview(true);
    if (settles) await counting;
    p.record("2 photos delivered to the client", true);
    expect(p.state.kind).toBe(expected);
  });

  it("a recorded export says what it came to and offers to export again", async () => {
    const fake = commands([PREVIEW]);
    const { p } = publisher(fake);
    p.record("2 photos delivered to the client", true);
    expect(publishTexts(p.state, false, true, true)).toEqual({ status: "2 photos delivered to the client", actions: ["again"], paymentSwitch: false });
    await p.preview(false);
    expect(p.state).toMatchObject({ kind: "ready", preview: PREVIEW });
  });

  it("delivery asks every 20 s while the service waits, then is done", async () => {
    const fake = commands([EXPORTED], [{ waiting: "Waiting for Dropbox (3 of 24)" }, { waiting: "Waiting for Dropbox (20 of 24)" }, { delivered: true, photos: 24 }]);
    const { p } = publisher(fake);
    await p.publish(true, false);
    expect(fake.calls[1]).toEqual({ name: "deliver", args: ["b1", 24, "/Dropbox/Shoots/12 Oak St/Export", false] });
    expect(p.state).toMatchObject({ kind: "delivering", waiting: "Waiting for Dropbox (3 of 24)" });
    await vi.advanceTimersByTimeAsync(19_999);
    expect(fake.calls).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.calls).toHaveLength(3);
    expect(p.state).toMatchObject({ kind: "delivering", waiting: "Waiting for Dropbox (20 of 24)" });
    await vi.advanceTimersByTimeAsync(20_000);
    expect(p.state).toMatchObject({ kind: "done", delivery: { delivered: true, photos: 24 } });
    expect(publishTexts(p.state, true, false, false).status).toBe("24 photos delivered to the client");
  });

  it("a wait without a reason is still a wait, and giving up on it says why", async () => {
    const fake = commands([EXPORTED], [{ waiting: "" }]);
    const { p } = publisher(fake);
    await p.publish(true, true);
    expect(p.state).toMatchObject({ kind: "delivering", waiting: "" });
    expect(publishTexts(p.state, true, false, false).status).toBe("Delivering");
    await vi.advanceTimersByTimeAsync(46 * 60_000);
    expect(p.state).toEqual({
      kind: "error",
      deliver: true,
      message: "Exported, but not delivered: the service was still waiting after 45 minutes",
    });
  });

  it("gives up once 45 minutes of waiting have passed", async () => {
    const fake = commands([EXPORTED], [{ waiting: "Dropbox is still uploading" }]);
    const { p } = publisher(fake);
    await p.publish(true, true);
    // Answers at 0, 20 s, …, 2700 s are within the 45 minutes; the one at 2720 s is not.
    await vi.advanceTimersByTimeAsync(45 * 60_000);
    expect(p.state.kind).toBe("delivering");
    expect(fake.calls.filter((c) => c.name === "deliver")).toHaveLength(136);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(p.state).toEqual({ kind: "error", deliver: true, message: "Exported, but not delivered: Dropbox is still uploading" });
    await vi.advanceTimersByTimeAsync(60 * 60_000);
    expect(fake.calls.filter((c) => c.name === "deliver")).toHaveLength(137);
  });

  it.each([
    ["the dry run", [new CommandFailure("Command qc_export_shoot not found")], [], false, "Command qc_export_shoot not found", "Export failed"],
    ["the export", [PREVIEW, new CommandFailure("Lightroom didn't answer")], [], false, "Lightroom didn't answer", "Export failed"],
    ["the delivery", [PREVIEW, EXPORTED], [new CommandFailure("Booking b1 has no client")], true, "Exported, but not delivered: Booking b1 has no client", "Not delivered"],
  ])("a failure of %s is an error with its text, and trying again repeats the preview", async (_, exports, deliveries, deliver, message, compact) => {
    const fake = commands([...exports], [...deliveries]);
    const { p } = publisher(fake);
    await p.preview(deliver);
    if (p.state.kind === "ready") await p.publish(deliver, true);
    expect(p.state).toEqual({ kind: "error", deliver, message });
    expect(publishTexts(p.state, true, false, true)).toMatchObject({ status: compact, actions: ["retry"] });
    expect(publishTexts(p.state, true, false, false)).toMatchObject({ status: message, actions: ["retry"] });
    const before = fake.calls.length;
    await p.retry();
    expect(fake.calls[before]).toEqual({ name: "export", args: [2, true, "12 Oak St", "b1"] });
    expect(p.state.deliver).toBe(deliver);
  });

  it.each([
    ["no editing tools", "Palomex's editing tools aren't set up yet. Turn on editing on this computer in Preferences to set them up.", "To export, turn on editing on this computer in Preferences"],
    ["no scripts", "Couldn't find the photo QC scripts", "To export, this computer needs the photo QC scripts"],
    ["an old bundle", "This version of the QC scripts has no export-shoot.py", "To export, this computer needs newer photo QC scripts"],
    ["Lightroom closed", "Open Lightroom with Levelora enabled, then try again", "To export, open Lightroom with Levelora enabled"],
    ["no Python", "Couldn't start Python: No such file or directory", "To export, this computer needs a Python that starts"],
    ["a Debian package missing", "The editing tools need python3-opencv, which isn't installed on this computer. To install it: sudo apt-get install python3-opencv", "To export, install what the editing tools need (see Preferences)"],
    ["a Python others can change", "This machine's Python 3 can be changed by other users, so Palomex won't run the editing tools with it.", "To export, this machine needs a Python the editing tools can use"],
    ["not edited yet", 'There is no collection called "12 Oak St" in the catalog', "Nothing to export until the shoot is edited"],
    ["nothing edited yet", "The catalog has no collections yet", "Nothing to export until the shoot is edited"],
  ])("a count that cannot start (%s) says what it needs, quietly, and is no failure", async (_, refusal, needs) => {
    const fake = commands([new CommandFailure(refusal), PREVIEW]);
    const { p } = publisher(fake);
    await p.preview(false);
    expect(p.state).toEqual({ kind: "unavailable", deliver: false, needs });
    const texts = publishTexts(p.state, true, false, true);
    expect(texts).toMatchObject({ status: needs, actions: ["check"] });
    expect(JSON.stringify(texts)).not.toMatch(/failed/i);
    // Checking again counts again, and counts once it can.
    await p.retry();
    expect(p.state).toMatchObject({ kind: "ready", preview: PREVIEW });
  });

  it("without a booking id an export asked to deliver stops at done", async () => {
    const fake = commands([EXPORTED]);
    const { p } = publisher(fake, null);
    await p.publish(true, true);
    expect(fake.calls.map((c) => c.name)).toEqual(["export"]);
    expect(p.state).toMatchObject({ kind: "done", delivery: null });
  });

  it("controls closed part-way change nothing more", async () => {
    const fake = commands([EXPORTED], [{ waiting: "later" }]);
    const { p, states } = publisher(fake);
    await p.publish(true, true);
    const seen = states.length;
    p.dispose();
    await vi.advanceTimersByTimeAsync(60 * 60_000);
    expect(states).toHaveLength(seen);
    expect(fake.calls.filter((c) => c.name === "deliver")).toHaveLength(1);
  });
});

describe("publishing texts", () => {
  const ready = (eligible: number): PublishState => ({ kind: "ready", deliver: false, preview: { eligible } });
  it.each<[string, PublishState, boolean, boolean, Partial<ReturnType<typeof publishTexts>>]>([
    ["idle, deliverable", { kind: "idle", deliver: false }, true, false, { status: null, actions: ["export", "export-deliver"], exportLabel: "Export", deliverLabel: "Export and deliver", paymentSwitch: true }],
    ["idle, delivered", { kind: "idle", deliver: false }, false, true, { status: "Delivered", actions: ["export"], paymentSwitch: false }],
    ["checking", { kind: "checking", deliver: false }, true, false, { status: "Counting photos in Lightroom", actions: [] }],
    ["ready, nothing rated", ready(0), true, false, { status: "Nothing rated 2 stars or higher", actions: [] }],
    ["ready", ready(24), true, false, { exportLabel: "Export 24", deliverLabel: "Export and deliver 24", paymentSwitch: true }],
    ["publishing with a count", { kind: "publishing", deliver: false, preview: { eligible: 24 } }, true, false, { status: "Exporting 24 photos and their low res" }],
    ["publishing without one", { kind: "publishing", deliver: false, preview: null }, true, false, { status: "Exporting and their low res" }],
    ["delivering, waiting", { kind: "delivering", deliver: true, result: {}, waiting: "3 of 24 uploaded" }, true, false, { status: "Delivering when Dropbox is done. 3 of 24 uploaded" }],
    ["delivering", { kind: "delivering", deliver: true, result: {}, waiting: null }, true, false, { status: "Delivering" }],
    ["done through Aryeo", { kind: "done", deliver: true, result: { exported: 24 }, delivery: { aryeo: true, delivered: true } }, true, false, { status: "Exported. Opened Aryeo and the photos" }],
    ["done, exported only", { kind: "done", deliver: false, result: { exported: 24 }, delivery: null }, true, false, { status: "24 photos exported" }],
    ["done, no count", { kind: "done", deliver: false, result: {}, delivery: null }, true, false, { status: "Exported" }],
  ])("%s", (_, state, canDeliver, delivered, expected) => {
    expect(publishTexts(state, canDeliver, delivered, false)).toMatchObject(expected);
  });

  it("counts without naming Lightroom where there is none", () => {
    const checking: PublishState = { kind: "checking", deliver: false };
    expect(publishTexts(checking, true, false, true, false).status).toBe("Counting the photos to export");
    expect(publishTexts(checking, true, false, true, true).status).toBe("Counting photos in Lightroom");
  });
});
