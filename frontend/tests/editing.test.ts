import { describe, expect, it } from "vitest";
import type { LrPluginStatus, QcRun, QcStatusReport } from "../src/native/toolTypes";
import { installCommand, jobStatusText, pluginLine, problemLine, queueCheckLine, readyLine, recentRuns, recentWork, retryWording, runStatusText, setupProgress } from "../src/logic/editing";
import type { Job } from "../src/native/types";
import { dropboxSuggestion, tildePath } from "../src/logic/paths";
import { shortShootName } from "../src/logic/format";

function report(python: Partial<QcStatusReport["python"]> = {}, more: Partial<QcStatusReport> = {}): QcStatusReport {
  return {
    enabled: true,
    python: { path: "/usr/bin/python3", ok: true, missing: [], setup: null, setupMb: 420, ...python },
    scriptsFound: true,
    lightroomReady: true,
    queueAvailable: true,
    recent: [],
    ...more,
  };
}

function setup(more: Partial<NonNullable<QcStatusReport["python"]["setup"]>>) {
  return { running: true, step: "Downloading Python", doneMb: 0, totalMb: 420, error: null, retryInSecs: null, ...more };
}

function run(id: string, more: Partial<QcRun> = {}): QcRun {
  return {
    id,
    shoot: `${id} Oak St, Portland - Harbor Realty`,
    folder: `/Dropbox/${id}/RAW`,
    dryRun: false,
    status: "done",
    startedAt: "2026-12-16T14:00:00Z",
    finishedAt: "2026-12-16T14:10:00Z",
    ...more,
  };
}

describe("the short name of a shoot", () => {
  it.each([
    ["12 Oak St, Portland, ME - Harbor Realty", "12 Oak St"],
    ["12 Oak St - Harbor Realty, Inc", "12 Oak St"],
    ["  Lakeside Listing  ", "Lakeside Listing"],
    ["A, B - C", "A"],
  ])("%s", (name, short) => {
    expect(shortShootName(name)).toBe(short);
  });
});

describe("paths under a home folder", () => {
  it.each([
    ["/Users/ann/Dropbox", "~/Dropbox"],
    ["/Users/ann", "~"],
    ["/home/lee/Dropbox (Team)/Shoots", "~/Dropbox (Team)/Shoots"],
    ["/root/Dropbox", "~/Dropbox"],
    ["/Volumes/Work/Dropbox", "/Volumes/Work/Dropbox"],
    ["/Users/ann2x", "~"],
    ["/homework/lee/Dropbox", "/homework/lee/Dropbox"],
    ["/srv/home/lee", "/srv/home/lee"],
  ])("%s", (path, shown) => {
    expect(tildePath(path)).toBe(shown);
  });
});

describe("the Dropbox folder offered", () => {
  it.each<[string, Parameters<typeof dropboxSuggestion>[0], ReturnType<typeof dropboxSuggestion>]>([
    ["the Dropbox app's folder first", { dropboxRoot: "/Users/ann/Old", dropboxAppPaths: ["/Users/ann/Dropbox", "/Users/ann/Dropbox (Team)"] }, { path: "/Users/ann/Dropbox", fromApp: true }],
    ["else the folder the settings hold", { dropboxRoot: "/Users/ann/Dropbox", dropboxAppPaths: [] }, { path: "/Users/ann/Dropbox", fromApp: false }],
    ["nothing to offer", { dropboxRoot: "", dropboxAppPaths: [] }, null],
  ])("%s", (_name, config, offered) => {
    expect(dropboxSuggestion(config)).toEqual(offered);
  });
});

describe("the setup's retry wording", () => {
  it.each<[number | null, string]>([
    [null, ""],
    [0, "Trying again in a minute."],
    [89, "Trying again in a minute."],
    [90, "Trying again in 2 minutes."],
    [149, "Trying again in 2 minutes."],
    [150, "Trying again in 3 minutes."],
    [900, "Trying again in 15 minutes."],
  ])("%s s", (secs, wording) => {
    expect(retryWording(secs)).toBe(wording);
  });
});

describe("the one problem line", () => {
  it.each<[string, QcStatusReport, string | null]>([
    ["all well", report(), null],
    ["scripts missing with a working Python", report({}, { scriptsFound: false }), "Palomex's editing scripts are missing. Reinstall the app."],
    ["a Python that lacks modules", report({ ok: false, path: "/Users/ann/py/bin/python3", missing: ["numpy", "cv2"] }), "The editing tools' Python can't load NumPy and OpenCV."],
    [
      "modules before the scripts when Python is not ready",
      report({ ok: false, missing: ["numpy"] }, { scriptsFound: false }),
      "The editing tools' Python can't load NumPy.",
    ],
    [
      "a setup error retried soon",
      report({ ok: false, path: null, setup: setup({ running: false, error: "The download stopped.", retryInSecs: 45 }) }),
      "Couldn't finish setting up the editing tools. The download stopped. Trying again in a minute.",
    ],
    [
      "a setup error retried later",
      report({ ok: false, path: null, setup: setup({ running: false, error: "No space left", retryInSecs: 600 }) }),
      "Couldn't finish setting up the editing tools. No space left. Trying again in 10 minutes.",
    ],
    [
      "a setup error with no retry",
      report({ ok: false, path: null, setup: setup({ running: false, error: "Checksum mismatch.", retryInSecs: null }) }),
      "Couldn't finish setting up the editing tools. Checksum mismatch.",
    ],
  ])("%s", (_name, r, line) => {
    expect(problemLine(r)).toBe(line);
  });
});

describe("the setup's progress", () => {
  it.each<[string, QcStatusReport, string | null]>([
    ["tools ready", report(), null],
    ["a Python found", report({ ok: false, path: "/usr/bin/python3" }), null],
    ["not started: the whole download", report({ ok: false, path: null }), "420 MB, one time|0"],
    ["started, nothing yet", report({ ok: false, path: null, setup: setup({}) }), "420 MB, one time|0"],
    ["part-way", report({ ok: false, path: null, setup: setup({ doneMb: 105 }) }), "105 of 420 MB|0.25"],
    ["downloaded, finishing a step", report({ ok: false, path: null, setup: setup({ doneMb: 420, step: "Installing packages" }) }), "Installing packages|1"],
    ["downloaded, no step", report({ ok: false, path: null, setup: setup({ doneMb: 420, step: "" }) }), "Finishing|1"],
    ["a setup that stopped shows its error instead", report({ ok: false, path: null, setup: setup({ running: false, error: "x" }) }), null],
    ["no download for the system's Python that lacks itself", report({ ok: false, path: null, missing: ["python3"], install: "sudo apt-get install python3", problem: "x" }), null],
    ["no download for a system's Python that can't be used", report({ ok: false, path: null, problem: "x" }), null],
  ])("%s", (_name, r, expected) => {
    const p = setupProgress(r);
    expect(p ? `${p.detail}|${p.fraction}` : null).toBe(expected);
  });
});

describe("the system's own Python", () => {
  const lacking = report({
    ok: false,
    missing: ["python3-opencv"],
    install: "sudo apt-get install python3-opencv",
    problem: "The editing tools need python3-opencv, which isn't installed on this computer.",
  });
  const ready = report({ tools: [{ name: "Python", version: "3.11.2" }, { name: "OpenCV", version: "4.6.0" }, { name: "dcraw_emu", version: "" }] });
  it.each<[string, QcStatusReport, string | null, string | null, string | null]>([
    ["a package missing: the sentence, never the path, and the command", lacking, "The editing tools need python3-opencv, which isn't installed on this computer.", "sudo apt-get install python3-opencv", null],
    ["ready, with what it is", ready, null, null, "Python 3.11.2 · OpenCV 4.6.0 · dcraw_emu"],
    ["ready but the scripts are missing", report({ tools: ready.python.tools }, { scriptsFound: false }), "Palomex's editing scripts are missing. Reinstall the app.", null, null],
    ["a private Python says nothing of versions", report(), null, null, null],
  ])("%s", (_name, r, problem, install, tools) => {
    expect(problemLine(r)).toBe(problem);
    expect(installCommand(r)).toBe(install);
    expect(readyLine(r)).toBe(tools);
  });
});

describe("the plug-in line", () => {
  const lr = (more: Partial<LrPluginStatus>): LrPluginStatus => ({
    state: "installed",
    path: null,
    conflictKind: null,
    version: null,
    error: null,
    disabled: false,
    lightroomInstalled: true,
    lightroomRunning: true,
    alive: false,
    restartNeeded: false,
    updatePending: false,
    updatedAt: null,
    restart: null,
    restartError: null,
    presetsMissing: [],
    ...more,
  });
  const silent = "Lightroom is open but the Palomex plug-in isn't answering. Quit and reopen Lightroom.";
  it.each<[string, LrPluginStatus | null, string | null]>([
    ["no status", null, null],
    ["presets missing", lr({ presetsMissing: ["Sky Pop", "Twilight"], alive: true }), "Lightroom is missing presets Palomex needs: Sky Pop, Twilight. Reinstall the app."],
    ["presets not counted while the plug-in is missing", lr({ state: "missing", presetsMissing: ["Sky Pop"] }), null],
    ["open and silent", lr({}), silent],
    ["open and silent, another copy", lr({ state: "elsewhere" }), silent],
    ["answering", lr({ alive: true }), null],
    ["closed", lr({ lightroomRunning: false }), null],
    ["waiting for a restart", lr({ restartNeeded: true }), null],
    ["restarting", lr({ restart: "opening" }), null],
    ["turned off", lr({ disabled: true }), null],
    ["a conflict", lr({ state: "conflict" }), null],
  ])("%s", (_name, s, line) => {
    expect(pluginLine(s)).toBe(line);
  });
});

describe("Recent", () => {
  it("drops a failure that a newer success of the same folder or shoot made good, then keeps three", () => {
    const runs = [
      run("a"),
      run("b", { status: "running", finishedAt: null }),
      run("a-old", { status: "failed", folder: "/Dropbox/a/RAW", shoot: "other name" }),
      run("b-old", { status: "failed", folder: "/elsewhere", shoot: "b Oak St, Portland - Harbor Realty" }),
      run("c", { status: "failed" }),
      run("d"),
      run("e"),
    ];
    expect(recentRuns(runs).map((r) => r.id)).toEqual(["a", "b", "b-old"]);
    expect(recentRuns(runs.filter((r) => r.id !== "b")).map((r) => r.id)).toEqual(["a", "b-old", "c"]);
  });

  it("keeps a failure newer than the success", () => {
    const runs = [run("a", { status: "failed" }), run("a-done", { folder: "/Dropbox/a/RAW" })];
    expect(recentRuns(runs).map((r) => r.id)).toEqual(["a", "a-done"]);
  });

  it.each<[string, QcRun, string | undefined, string]>([
    ["running, with a progress line", run("r", { status: "running", lastLine: "old" }), "[14:02:11] Straightening 3 of 20", "Straightening 3 of 20"],
    ["running, a line without a stamp", run("r", { status: "running" }), "Opening the collection", "Opening the collection"],
    ["running, only its last line", run("r", { status: "running", lastLine: "Exporting" }), undefined, "Exporting"],
    ["running, nothing yet", run("r", { status: "running" }), undefined, "Starting"],
    ["failed with its error", run("f", { status: "failed", error: "Lightroom didn't answer" }), undefined, "Lightroom didn't answer"],
    ["failed without one", run("f", { status: "failed" }), undefined, "Failed"],
    ["running, a script's tagged line", run("r", { status: "running" }), "[brackets] fusing 4 brackets, 2 at a time", "fusing 4 brackets, 2 at a time"],
    ["running, a stamped and tagged line", run("r", { status: "running" }), "[14:02:11] [run-qc] straightening 3 of 20", "straightening 3 of 20"],
    ["running, only its tagged last line", run("r", { status: "running", lastLine: "[qc-worker] warming up" }), undefined, "warming up"],
    ["a straightening script that crashed", run("f", { status: "failed", error: "ValueError: could not broadcast input array from shape (3,) into shape (4,)" }), undefined, "The straightening script failed"],
    ["an editing script that crashed", run("f", { kind: "in_house", status: "failed", error: "Traceback (most recent call last):" }), undefined, "The editing script failed"],
    ["a failure naming a file in Dropbox", run("f", { status: "failed", error: "[run-qc] couldn't read /home/ann/Dropbox/Shoots/12 Oak St/RAW/IMG_0004.CR3: no such file" }), undefined, "couldn't read Shoots/12 Oak St/RAW/IMG_0004.CR3 in the Dropbox folder: no such file"],
    ["in-house with photos", run("h", { kind: "in_house", photos: 24 }), undefined, "24 ready to review"],
    ["in-house without", run("h", { kind: "in_house" }), undefined, "Ready in Lightroom"],
    ["a test run", run("t", { dryRun: true, photos: 20, needCorrection: 6 }), undefined, "6 of 20 need it"],
    ["a test run with no photos", run("t", { dryRun: true, photos: 0 }), undefined, "Test finished"],
    ["straightened", run("s", { photos: 20, corrected: 5 }), undefined, "5 of 20 straightened"],
    ["nothing to do", run("s", { photos: null }), undefined, "Nothing to straighten"],
  ])("%s", (_name, r, line, text) => {
    expect(runStatusText(r, line, "/home/ann/Dropbox")).toBe(text);
  });
});

describe("Recent with the sky and export jobs", () => {
  function job(id: string, kind: string, more: Partial<Job> = {}): Job {
    return { id, shoot: "21 Bay Rd", bookingId: null, kind, status: "done", startedAt: "2026-12-16T14:00:00Z", finishedAt: "2026-12-16T14:05:00Z", ...more };
  }

  it("lists them among the runs by when they finished, what runs first, three in all", () => {
    const runs = [run("edit", { kind: "in_house", finishedAt: "2026-12-16T14:10:00Z" }), run("older", { finishedAt: "2026-12-16T13:00:00Z" })];
    const jobs = [
      job("sky-render-1", "skies", { finishedAt: "2026-12-16T14:20:00Z" }),
      job("publish-1", "publishing", { status: "running", finishedAt: null }),
      // Neither waiting work nor other kinds are recent work.
      job("publish-2", "publishing", { status: "waiting", finishedAt: null }),
      job("import-b5", "import", { finishedAt: "2026-12-16T15:00:00Z" }),
      job("in-house-ih", "editing", { finishedAt: "2026-12-16T15:00:00Z" }),
    ];
    expect(recentWork(runs, jobs).map((item) => item.id)).toEqual(["publish-1", "sky-render-1", "edit"]);
    expect(recentWork(runs, []).map((item) => item.id)).toEqual(["edit", "older"]);
  });

  it("leaves out a failed job that a later one of its kind and shoot made good", () => {
    const failed = job("sky-render-1", "skies", { status: "failed", finishedAt: "2026-12-16T14:00:00Z" });
    const later = job("sky-render-2", "skies", { finishedAt: "2026-12-16T14:30:00Z" });
    expect(recentWork([], [failed, later]).map((item) => item.id)).toEqual(["sky-render-2"]);
    // A failure after the success, or of another shoot, stands.
    const earlier = { ...later, finishedAt: "2026-12-16T13:30:00Z" };
    expect(recentWork([], [failed, earlier]).map((item) => item.id)).toEqual(["sky-render-1", "sky-render-2"]);
    expect(recentWork([], [failed, { ...later, shoot: "7 Birch Ct" }]).map((item) => item.id)).toEqual(["sky-render-2", "sky-render-1"]);
  });

  it.each<[string, Job, string]>([
    ["a new sky", job("s", "skies", { summary: "new sky on IMG_0101" }), "New sky on IMG_0101"],
    ["a sky being made", job("s", "skies", { status: "running", caption: "replacing the sky on IMG_0101" }), "Replacing the sky on IMG_0101"],
    ["a sky not begun", job("s", "skies", { status: "running" }), "Replacing skies"],
    ["a sky that failed", job("s", "skies", { status: "failed", error: "The photo \"x.jpg\" isn't a file inside the Dropbox folder" }), "The photo \"x.jpg\" isn't a file inside the Dropbox folder"],
    ["a sky script that crashed", job("s", "skies", { status: "failed", error: "Traceback (most recent call last):" }), "The sky script failed"],
    ["an export", job("p", "publishing", { summary: "2 photos exported" }), "2 photos exported"],
    ["an export going on", job("p", "publishing", { status: "running", caption: "exporting the picks" }), "Exporting the picks"],
    ["an export without a summary", job("p", "publishing"), "Exported"],
    ["an export that failed without a word", job("p", "publishing", { status: "failed" }), "Failed"],
  ])("%s", (_name, j, text) => expect(jobStatusText(j, "/home/ann/Dropbox")).toBe(text));

  it("says a finished in-house run is ready in Lightroom only where Lightroom is", () => {
    const done = run("h", { kind: "in_house" });
    expect(runStatusText(done, undefined, null, true)).toBe("Ready in Lightroom");
    expect(runStatusText(done, undefined, null, false)).toBe("Ready to review");
  });
});

describe("the service's work that can't be checked", () => {
  const now = Date.parse("2026-12-16T14:00:00Z");
  it.each([
    ["the queue answers", undefined, null],
    ["the queue answered and no retry is set", null, null],
    [
      "the queue read failed, tried again in ten minutes",
      "2026-12-16T14:10:00Z",
      `Palomex can't check the service for shoots to work on right now. It tries again at ${new Date("2026-12-16T14:10:00Z").toLocaleTimeString("en-US", { hour: "numeric", minute: "2-digit" })}.`,
    ],
    ["the next try is due", "2026-12-16T14:00:30Z", "Palomex can't check the service for shoots to work on right now. It tries again in a minute."],
    ["an unreadable time", "soon", null],
  ])("%s", (_what, queueRetryAt, line) => {
    expect(queueCheckLine(report({}, { queueRetryAt }), now)).toBe(line);
  });
});
