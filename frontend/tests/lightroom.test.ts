import { describe, expect, it } from "vitest";
import type { LrPluginStatus } from "../src/native/toolTypes";
import {
  actionFailure,
  lightroomScreen,
  lightroomSetupDue,
  toolsCardButton,
  toolsCardLine,
  type LrScreen,
  type SetupFlagInputs,
} from "../src/logic/lightroom";

function status(more: Partial<LrPluginStatus> = {}): LrPluginStatus {
  return {
    state: "installed",
    path: "/Users/ann/Library/Application Support/Adobe/Lightroom/Modules/Levelora.lrplugin",
    conflictKind: null,
    version: "2.1.0",
    error: null,
    disabled: false,
    lightroomInstalled: true,
    lightroomRunning: false,
    alive: false,
    restartNeeded: false,
    updatePending: false,
    updatedAt: null,
    restart: null,
    restartError: null,
    presetsMissing: [],
    ...more,
  };
}

const NOW = Date.parse("2026-12-16T15:00:00Z");
const clock = (iso: string) => `[${iso}]`;

describe("the Lightroom setup screen's state", () => {
  it.each<[string, Partial<LrPluginStatus>, boolean, LrScreen]>([
    ["an install started here runs", { state: "failed" }, true, "installing"],
    ["checking a conflict again keeps the conflict in view", { state: "conflict" }, true, "conflict"],
    ["missing with Lightroom on the Mac", { state: "missing", lightroomInstalled: true }, false, "offer"],
    ["missing without Lightroom", { state: "missing", lightroomInstalled: false }, false, "noLightroom"],
    ["a conflict", { state: "conflict", conflictKind: "folder", restartNeeded: true, lightroomRunning: true }, false, "conflict"],
    ["a failed run", { state: "failed", error: "disk full" }, false, "failed"],
    ["installed while Lightroom runs", { restartNeeded: true, lightroomRunning: true }, false, "restart"],
    ["a restart is needed but Lightroom has quit", { restartNeeded: true, lightroomRunning: false }, false, "done"],
    ["a restart phase is set", { restart: "opening" }, false, "restart"],
    ["installed", {}, false, "done"],
    ["another copy in use", { state: "elsewhere" }, false, "done"],
    ["installed, then Lightroom removed", { lightroomInstalled: false }, false, "noLightroom"],
    ["another copy in use, then Lightroom removed", { state: "elsewhere", lightroomInstalled: false }, false, "noLightroom"],
    ["a Lightroom running that no folder shows", { lightroomInstalled: false, lightroomRunning: true }, false, "done"],
  ])("%s", (_name, more, installing, screen) => {
    expect(lightroomScreen(status(more), installing)).toBe(screen);
  });
});

describe("when the one-time Lightroom setup is due", () => {
  const base: SetupFlagInputs = {
    wasSet: false,
    idle: true,
    dropboxConfirmed: true,
    stepSkipped: false,
    finished: false,
    status: status({ state: "missing" }),
  };
  it.each<[string, Partial<SetupFlagInputs>, boolean]>([
    ["a missing plug-in while idle", {}, true],
    ["a conflict", { status: status({ state: "conflict" }) }, true],
    ["a failed run", { status: status({ state: "failed" }) }, true],
    ["installed already", { status: status({ state: "installed" }) }, false],
    ["no state yet", { status: status({ state: "" }) }, false],
    ["no status read yet", { status: null }, false],
    ["the Dropbox folder not confirmed", { dropboxConfirmed: false }, false],
    ["the Dropbox folder not known yet", { dropboxConfirmed: undefined }, false],
    ["the step skipped in the settings", { stepSkipped: true }, false],
    ["not idle", { idle: false }, false],
    ["once begun it stays through the install", { wasSet: true, status: status({ state: "installed" }) }, true],
    ["finished for the page's life", { wasSet: true, finished: true }, false],
  ])("%s", (_name, more, due) => {
    expect(lightroomSetupDue({ ...base, ...more })).toBe(due);
  });
});

describe("a failed action's text", () => {
  it.each([
    ["Error: Lightroom is working on a shoot.", "Lightroom is working on a shoot."],
    ["Lightroom is working on a shoot.", "Lightroom is working on a shoot."],
    ["Error: Error: twice", "Error: twice"],
    ["An Error: inside stays", "An Error: inside stays"],
  ])("%s", (text, shown) => {
    expect(actionFailure(text)).toBe(shown);
  });
});

describe("the tools card's line", () => {
  const updated = new Date(NOW - 2 * 3600_000).toISOString();
  const dayOld = new Date(NOW - 25 * 3600_000).toISOString();
  it.each<[string, Partial<LrPluginStatus>, boolean, string | null, string]>([
    ["a failed action comes first", { disabled: true }, false, "Lightroom is working on a shoot.", "Lightroom is working on a shoot."],
    ["turned off in Lightroom overrides the state", { disabled: true, state: "missing" }, false, null, "Turned off in Lightroom. Turn it on in File > Plug-in Manager."],
    ["turned off overrides a restart too", { disabled: true, restartNeeded: true, lightroomRunning: true }, false, null, "Turned off in Lightroom. Turn it on in File > Plug-in Manager."],
    ["missing", { state: "missing" }, false, null, "Not in Lightroom yet"],
    ["installing", { state: "missing" }, true, null, "Adding..."],
    ["no Lightroom", { state: "missing", lightroomInstalled: false }, false, null, "Not needed here: Palomex's editing tools do the editing on this computer"],
    ["installed, then Lightroom removed", { lightroomInstalled: false }, false, null, "Not needed here: Palomex's editing tools do the editing on this computer"],
    [
      "a copy in another folder",
      { state: "conflict", conflictKind: "folder", path: "/Users/ann/Desktop/old/Levelora.lrplugin" },
      false,
      null,
      "An older copy is loaded from ~/Desktop/old. Move it to the Trash.",
    ],
    [
      "a copy registered elsewhere",
      { state: "conflict", conflictKind: "registered", path: "/Volumes/Work/Levelora.lrplugin" },
      false,
      null,
      "An older copy is loaded from /Volumes/Work. Remove it in File > Plug-in Manager.",
    ],
    ["failed with its reason", { state: "failed", error: "disk full" }, false, null, "Couldn't add it: disk full"],
    ["failed without one", { state: "failed" }, false, null, "Couldn't add it"],
    ["restart to finish", { restartNeeded: true, lightroomRunning: true }, false, null, "Restart Lightroom to finish"],
    ["the restart waits with a message", { restart: "waiting", restartError: "Lightroom hasn't closed. It may be asking you something." }, false, null, "Lightroom hasn't closed. It may be asking you something."],
    ["the restart waits without one", { restart: "waiting" }, false, null, "Lightroom hasn't closed yet"],
    ["an update held back", { updatePending: true, updatedAt: updated }, false, null, "Update ready. It goes in when Lightroom quits."],
    ["updated today", { updatedAt: updated }, false, null, `Updated at [${updated}]`],
    ["updated over a day ago", { updatedAt: dayOld }, false, null, "File > Plug-in Extras > Palomex"],
    ["another copy in use", { state: "elsewhere", path: "/home/lee/tools/Levelora.lrplugin" }, false, null, "Your own copy, in ~/tools"],
    ["installed", {}, false, null, "File > Plug-in Extras > Palomex"],
  ])("%s", (_name, more, installing, failure, line) => {
    const s = status(more);
    expect(toolsCardLine(s, lightroomScreen(s, installing), failure, NOW, clock)).toBe(line);
  });
});

describe("the tools card's button", () => {
  it.each<[string, Partial<LrPluginStatus>, { restarting?: boolean; installing?: boolean }, string | null]>([
    ["missing", { state: "missing" }, {}, "install:Add to Lightroom"],
    ["installing", { state: "missing" }, { installing: true }, "install:Adding..."],
    // Nothing to download: the editing tools edit without Lightroom.
    ["no Lightroom", { state: "missing", lightroomInstalled: false }, {}, null],
    ["installed, then Lightroom removed", { lightroomInstalled: false }, {}, null],
    ["a copy in another folder", { state: "conflict", conflictKind: "folder" }, {}, "reveal:Show in file manager"],
    ["a registered copy", { state: "conflict", conflictKind: "registered" }, {}, "install:Check Again"],
    ["a registered copy being checked", { state: "conflict", conflictKind: "registered" }, { installing: true }, "install:Checking..."],
    ["failed", { state: "failed" }, {}, "install:Try Again"],
    ["restart", { restartNeeded: true, lightroomRunning: true }, {}, "restart:Restart Lightroom"],
    ["restart asked", { restartNeeded: true, lightroomRunning: true }, { restarting: true }, "restart:Restarting..."],
    ["restart quitting", { restart: "quitting" }, {}, "restart:Restarting..."],
    ["restart waiting", { restart: "waiting" }, {}, null],
    ["done", {}, {}, null],
  ])("%s", (_name, more, flags, expected) => {
    const s = status(more);
    const button = toolsCardButton(s, lightroomScreen(s, flags.installing ?? false), flags.restarting ?? false, flags.installing ?? false);
    expect(button ? `${button.action}:${button.label}` : null).toBe(expected);
  });
});
