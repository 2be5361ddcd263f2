// The one-time setup in the resting view: the Dropbox folder first, then the Lightroom tools.
import { useEffect, useState } from "preact/hooks";
import { useApi } from "../app/context";
import { Mark } from "../app/Frame";
import type { LightroomActions, PluginStatusHandle } from "../app/pluginStatus";
import type { AppConfig } from "../native/types";
import type { LrPluginStatus } from "../native/toolTypes";
import { failureText } from "../native/transport";
import { copyFolder, lightroomScreen, oneFullStop, restartWaits, type LrScreen } from "../logic/lightroom";
import { dropboxSuggestion, tildePath } from "../logic/paths";
import { FolderChoiceNotes, useFolderChoice } from "./FolderChoice";
import { PathText } from "./PathText";
import "../styles/setup.css";

export function CheckMark({ title }: { title: string }) {
  return (
    <span class="check-mark" title={title} aria-label={title} role="img">
      <svg width="14" height="14" viewBox="0 0 16 16" aria-hidden="true">
        <path d="M3 8.5 L6.5 12 L13 4.5" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" />
      </svg>
    </span>
  );
}

function DropboxBadge() {
  return (
    <div class="setup-badge dropbox-badge" aria-hidden="true">
      <svg width="30" height="30" viewBox="0 0 24 24">
        <path d="M6 3 L12 7 L6 11 L0 7 Z M18 3 L24 7 L18 11 L12 7 Z M0 15 L6 11 L12 15 L6 19 Z M24 15 L18 11 L12 15 L18 19 Z M6 20.5 L12 16.5 L18 20.5 L12 24 Z" fill="#0061FE" />
      </svg>
    </div>
  );
}

// The suggested Dropbox folder with "Use this folder", or the dialog to choose one.
export function DropboxSuggestion({ config, onStored }: { config: AppConfig; onStored: () => void }) {
  const api = useApi();
  const suggestion = dropboxSuggestion(config);
  const [error, setError] = useState<string | null>(null);
  const store = async (path: string) => {
    await api.setConfig("dropboxRoot", path);
    onStored();
  };
  const choice = useFolderChoice(store);
  const useSuggestion = () => {
    if (!suggestion) return;
    setError(null);
    store(suggestion.path).catch((failure) => setError(failureText(failure)));
  };
  return (
    <div class="dropbox-suggestion">
      {suggestion ? (
        <>
          <div class="suggested-folder">
            <PathText path={tildePath(suggestion.path)} title={suggestion.path} />
            {suggestion.fromApp && <CheckMark title="Your Dropbox app syncs this folder" />}
          </div>
          {suggestion.fromApp && <p class="muted small">Your Dropbox app syncs this folder.</p>}
          <div class="setup-actions">
            <button class="button primary" type="button" onClick={useSuggestion}>
              Use this folder
            </button>
            <button class="link" type="button" onClick={choice.choose} disabled={choice.busy}>
              Choose another
            </button>
          </div>
        </>
      ) : (
        <div class="setup-actions">
          <button class="button primary" type="button" onClick={choice.choose} disabled={choice.busy}>
            Choose Dropbox folder
          </button>
        </div>
      )}
      <FolderChoiceNotes choice={choice} label="Dropbox folder" />
      {error && (
        <p class="form-error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}

export function DropboxSetupView({ onDone }: { onDone: () => void }) {
  const api = useApi();
  const [config, setConfig] = useState<AppConfig | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    api
      .getConfig()
      .then(setConfig)
      .catch((failure) => setError(failureText(failure)));
  }, [api]);
  return (
    <div class="setup" data-setup="dropbox">
      <DropboxBadge />
      <div class="setup-step">One-time setup</div>
      <h1>Confirm your Dropbox folder</h1>
      <p class="muted">Imports land here, so they sync.</p>
      {config && <DropboxSuggestion config={config} onStored={onDone} />}
      {error && (
        <p class="form-error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}

function LightroomBadge() {
  return (
    <div class="setup-badge lightroom-badge" aria-hidden="true">
      <span>Lr</span>
    </div>
  );
}

// Without Lightroom the step is about Palomex's own editing tools: its own mark, not Lightroom's.
function EditingToolsBadge() {
  return (
    <div class="setup-badge tools-badge" aria-hidden="true">
      <Mark size={30} />
    </div>
  );
}

// A picture of Lightroom's File menu with the plug-in's submenu open.
function LightroomMenuPicture() {
  return (
    <div class="lr-menu" aria-hidden="true">
      <div class="lr-menu-bar">
        <span>Lightroom Classic</span>
        <span class="lr-menu-open">File</span>
        <span>Edit</span>
        <span>Library</span>
      </div>
      <div class="lr-menu-body">
        <div class="lr-menu-list">
          <div>Import Photos and Video...</div>
          <div>Export...</div>
          <div class="lr-menu-rule" />
          <div>Plug-in Manager...</div>
          <div class="lr-menu-hot">Plug-in Extras ›</div>
        </div>
        <div class="lr-menu-list lr-submenu">
          <div class="lr-menu-head">Palomex</div>
          <div>Replace Sky</div>
          <div>Make it Twilight</div>
        </div>
      </div>
    </div>
  );
}

interface ScreenText {
  title: string;
  text: string;
  sub?: string;
}

function screenText(screen: LrScreen, status: LrPluginStatus): ScreenText {
  switch (screen) {
    case "offer":
    case "installing":
      return { title: "Add Palomex to Lightroom", text: "Palomex's editing tools, right in Lightroom's menu.", sub: "One click. Nothing to set up inside Lightroom." };
    case "noLightroom":
      // The editing tools do the editing here: this computer needs nothing more.
      return {
        title: "No Lightroom needed here",
        text: "Palomex edits with its own editing tools on this computer, so you can skip this step.",
      };
    case "conflict":
      return {
        title: "Remove the old copy first",
        text: `Lightroom is loading an older copy of Palomex from ${copyFolder(status.path)}.`,
        sub:
          status.conflictKind === "folder"
            ? "Move it to the Trash, then check again."
            : "In Lightroom, choose File > Plug-in Manager, select Palomex, and click Remove.",
      };
    case "failed":
      return { title: "Couldn't add Palomex to Lightroom", text: status.error ? oneFullStop(status.error) : "Something went wrong copying the tools." };
    case "restart":
      return { title: "Added to Lightroom", text: "Lightroom picks up new tools when it reopens." };
    case "done":
      return {
        title: "Palomex is in Lightroom",
        text: "In Lightroom: File > Plug-in Extras > Palomex",
        sub: status.state === "elsewhere" ? `Using your own copy in ${copyFolder(status.path)}` : undefined,
      };
  }
}

export function LightroomSetupView({
  plugin,
  actions,
  onFinish,
}: {
  plugin: PluginStatusHandle;
  actions: LightroomActions;
  onFinish: () => void;
}) {
  const status = plugin.status;
  if (!status) return null;
  const screen = lightroomScreen(status, actions.installing);
  const words = screenText(screen, status);
  const later = (
    <button class="link" type="button" onClick={onFinish}>
      Later
    </button>
  );

  let buttons;
  switch (screen) {
    case "offer":
    case "installing":
      buttons = (
        <button class="button primary" type="button" onClick={actions.install} disabled={actions.installing}>
          {actions.installing ? "Adding..." : "Add to Lightroom"}
        </button>
      );
      break;
    case "noLightroom":
      buttons = (
        <button class="button primary" type="button" onClick={onFinish}>
          Continue
        </button>
      );
      break;
    case "conflict":
      buttons = (
        <>
          {status.conflictKind === "folder" && (
            <button class="button" type="button" onClick={actions.reveal}>
              Show in file manager
            </button>
          )}
          <button class="button primary" type="button" onClick={actions.install} disabled={actions.installing}>
            {actions.installing ? "Checking..." : "Check Again"}
          </button>
        </>
      );
      break;
    case "failed":
      buttons = (
        <button class="button primary" type="button" onClick={actions.install} disabled={actions.installing}>
          Try Again
        </button>
      );
      break;
    case "restart": {
      const failedRestart = actions.failedAction === "restart" ? actions.failure : null;
      const waitNote = failedRestart ?? (restartWaits(status) ? status.restartError ?? "" : null);
      buttons =
        waitNote != null ? (
          <p class="setup-wait" role="status">
            {waitNote || "Lightroom hasn't closed yet"}
          </p>
        ) : (
          <button class="button primary" type="button" onClick={actions.restart} disabled={actions.restarting || status.restart != null}>
            {actions.restarting || status.restart != null ? "Restarting Lightroom..." : "Restart Lightroom"}
          </button>
        );
      break;
    }
    case "done":
      buttons = (
        <button class="button primary" type="button" onClick={onFinish}>
          Go to My Shoots
        </button>
      );
      break;
  }

  // A copy that will not go can be put off, so the shoots are still reached. The last state and
  // the one without Lightroom have nothing left to do: their one button goes on.
  const canPutOff = screen !== "done" && screen !== "noLightroom";
  const shownFailure = actions.failure && !(screen === "restart" && actions.failedAction === "restart") ? actions.failure : null;
  return (
    <div class="setup" data-setup="lightroom" data-screen={screen}>
      {screen === "noLightroom" ? <EditingToolsBadge /> : <LightroomBadge />}
      <div class="setup-step">One-time setup</div>
      <h1>{words.title}</h1>
      <p class="muted">{words.text}</p>
      {words.sub && <p class="muted small">{words.sub}</p>}
      {screen === "done" && <LightroomMenuPicture />}
      <div class="setup-actions">
        {buttons}
        {canPutOff && later}
      </div>
      {shownFailure && (
        <p class="form-error" role="alert">
          {shownFailure}
        </p>
      )}
    </div>
  );
}
