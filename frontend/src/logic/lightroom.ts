// What the Lightroom plug-in's status means on the screen: the setup screen's state, whether
// the one-time setup is due, and the tools card's line and button in preferences.
import type { LrPluginStatus } from "../native/toolTypes";
import { tildePath } from "./paths";

export type LrScreen = "offer" | "installing" | "noLightroom" | "conflict" | "failed" | "restart" | "done";

// An install asked for from a conflict is its "Check Again": the conflict stays in view.
export function lightroomScreen(status: LrPluginStatus, installing: boolean): LrScreen {
  if (installing && status.state !== "conflict") return "installing";
  if (status.state === "conflict") return "conflict";
  if (status.state === "failed") return "failed";
  if (status.state === "missing") return status.lightroomInstalled ? "offer" : "noLightroom";
  if ((status.restartNeeded && status.lightroomRunning) || status.restart != null) return "restart";
  // A copy in place is no ready tool once Lightroom itself is gone.
  if (status.state !== "" && !status.lightroomInstalled && !status.lightroomRunning) return "noLightroom";
  return "done";
}

export interface SetupFlagInputs {
  // The flag as it stood: once the setup has begun it stays until it is finished.
  wasSet: boolean;
  idle: boolean;
  dropboxConfirmed: boolean | undefined;
  stepSkipped: boolean;
  finished: boolean;
  status: LrPluginStatus | null;
}

const SETUP_STATES = new Set(["missing", "conflict", "failed"]);

export function lightroomSetupDue(inputs: SetupFlagInputs): boolean {
  if (inputs.finished) return false;
  if (inputs.wasSet) return true;
  return (
    inputs.idle &&
    inputs.dropboxConfirmed === true &&
    !inputs.stepSkipped &&
    inputs.status != null &&
    SETUP_STATES.has(inputs.status.state)
  );
}

// A failed action's sentence, without the "Error: " a failure may carry in front.
export function actionFailure(text: string): string {
  return text.replace(/^Error: /, "");
}

// The folder that holds a plug-in copy.
export function copyFolder(path: string | null | undefined): string {
  if (!path) return "";
  const trimmed = path.replace(/\/+$/, "");
  const cut = trimmed.lastIndexOf("/");
  return tildePath(cut > 0 ? trimmed.slice(0, cut) : trimmed);
}

// A sentence with exactly one full stop at its end.
export function oneFullStop(text: string): string {
  return `${text.trim().replace(/\.+$/, "")}.`;
}

const DAY_MS = 24 * 60 * 60 * 1000;

export function updatedRecently(status: LrPluginStatus, nowMs: number): boolean {
  if (!status.updatedAt) return false;
  const at = new Date(status.updatedAt).getTime();
  return !Number.isNaN(at) && nowMs - at < DAY_MS;
}

export function restartWaits(status: LrPluginStatus): boolean {
  return status.restart === "waiting";
}

// The one line of the tools card in preferences.
export function toolsCardLine(status: LrPluginStatus, screen: LrScreen, failure: string | null, nowMs: number, timeOfDay: (iso: string) => string): string {
  if (failure) return failure;
  if (status.disabled) return "Turned off in Lightroom. Turn it on in File > Plug-in Manager.";
  switch (screen) {
    case "offer":
      return "Not in Lightroom yet";
    case "installing":
      return "Adding...";
    case "noLightroom":
      // Nothing to get: the editing tools do the work without Lightroom.
      return "Not needed here: Palomex's editing tools do the editing on this computer";
    case "conflict":
      return `An older copy is loaded from ${copyFolder(status.path)}. ${
        status.conflictKind === "folder" ? "Move it to the Trash." : "Remove it in File > Plug-in Manager."
      }`;
    case "failed":
      return status.error ? `Couldn't add it: ${status.error}` : "Couldn't add it";
    case "restart":
      if (restartWaits(status)) return status.restartError || "Lightroom hasn't closed yet";
      return "Restart Lightroom to finish";
    case "done":
      if (status.updatePending) return "Update ready. It goes in when Lightroom quits.";
      if (updatedRecently(status, nowMs) && status.updatedAt) return `Updated at ${timeOfDay(status.updatedAt)}`;
      if (status.state === "elsewhere") return `Your own copy, in ${copyFolder(status.path)}`;
      return "File > Plug-in Extras > Palomex";
  }
}

export type ToolsAction = "install" | "reveal" | "restart";

export interface ToolsButton {
  action: ToolsAction;
  label: string;
  busy: boolean;
}

// The one button of the tools card, or none.
export function toolsCardButton(status: LrPluginStatus, screen: LrScreen, restarting: boolean, installing = false): ToolsButton | null {
  switch (screen) {
    case "offer":
      return { action: "install", label: "Add to Lightroom", busy: false };
    case "installing":
      return { action: "install", label: "Adding...", busy: true };
    case "conflict":
      return status.conflictKind === "folder"
        ? { action: "reveal", label: "Show in file manager", busy: false }
        : installing
          ? { action: "install", label: "Checking...", busy: true }
          : { action: "install", label: "Check Again", busy: false };
    case "failed":
      return { action: "install", label: "Try Again", busy: false };
    case "restart":
      if (restartWaits(status)) return null;
      return restarting || status.restart != null
        ? { action: "restart", label: "Restarting...", busy: true }
        : { action: "restart", label: "Restart Lightroom", busy: false };
    case "noLightroom":
    case "done":
      return null;
  }
}
