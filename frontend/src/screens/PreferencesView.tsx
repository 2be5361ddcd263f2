// Preferences, over the whole panel: the folders, the Lightroom tools, the optional switches,
// editing on this Mac, and removing the app.
import type { ComponentChildren } from "preact";
import { useCallback, useEffect, useState } from "preact/hooks";
import { useApi } from "../app/context";
import type { LightroomActions, PluginStatusHandle } from "../app/pluginStatus";
import type { AppConfig, Job } from "../native/types";
import type { AutomationResult, QcRun, QcStatusReport, UpdateStatus } from "../native/toolTypes";
import { failureText } from "../native/transport";
import { lastTwoFolders, shortShootName, timeOfDay } from "../logic/format";
import { lightroomScreen, toolsCardButton, toolsCardLine } from "../logic/lightroom";
import { useDropboxRoot } from "../app/dropboxRoot";
import { installCommand, jobStatusText, pluginLine, problemLine, queueCheckLine, readyLine, recentWork, runStatusText, setupProgress, type RecentItem } from "../logic/editing";
import { tildePath } from "../logic/paths";
import { switchLabel } from "../logic/jobs";
import { CheckMark, DropboxSuggestion } from "./Setup";
import { FolderChoiceNotes, useFolderChoice } from "./FolderChoice";
import { PathText } from "./PathText";
import "../styles/setup.css";

export const QC_POLL_MS = 10_000;

function Switch(props: { label: string; checked: boolean; disabled?: boolean; title?: string; tag?: string; onChange: (next: boolean) => void; children?: ComponentChildren }) {
  return (
    <div class="pref-row" title={props.title}>
      {props.tag && <span class="pref-tag">{props.tag}</span>}
      <div class="pref-row-text">
        <span>{props.label}</span>
        {props.title && <span class="muted small">{props.title}</span>}
        {props.children}
      </div>
      <button
        class={props.checked ? "switch on" : "switch"}
        role="switch"
        aria-checked={props.checked}
        aria-label={props.label}
        disabled={props.disabled}
        onClick={() => props.onChange(!props.checked)}
      />
    </div>
  );
}

function isReport(value: unknown): value is QcStatusReport {
  return typeof value === "object" && value !== null && typeof (value as QcStatusReport).python === "object" && Array.isArray((value as QcStatusReport).recent);
}

export function PreferencesView({ onBack, plugin, actions, jobs = [] }: { onBack: () => void; plugin: PluginStatusHandle; actions: LightroomActions; jobs?: Job[] }) {
  const api = useApi();
  const [config, setConfig] = useState<AppConfig | null>(null);
  // Null until the login item has said; a switch is never shown in a state it isn't in.
  const [autostart, setAutostart] = useState<boolean | null>(null);
  const [autostartUnknown, setAutostartUnknown] = useState(false);
  const [configFailure, setConfigFailure] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  const reload = useCallback(
    () =>
      api
        .getConfig()
        .then((next) => {
          setConfig(next);
          setConfigFailure(null);
        })
        .catch((failure) => setConfigFailure(failureText(failure))),
    [api],
  );
  useEffect(() => {
    reload();
    api
      .autostartEnabled()
      .then((on) => setAutostart(on === true))
      .catch(() => setAutostartUnknown(true));
  }, [api, reload]);

  const store = useCallback(
    async (key: string, value: unknown) => {
      setError(null);
      try {
        await api.setConfig(key, value);
      } catch (failure) {
        setError(failureText(failure));
      }
      await reload();
    },
    [api, reload],
  );

  const switchAutostart = (next: boolean) => {
    const before = autostart;
    setAutostart(next);
    api
      .setAutostart(next)
      .then((on) => setAutostart(on === true))
      .catch(() => setAutostart(before));
  };

  return (
    <div class="preferences">
      <div class="view-header">
        <button class="back-button" onClick={onBack} title="Back" aria-label="Back">
          ‹
        </button>
        <h1 class="view-title">Preferences</h1>
      </div>
      {!config && (
        <p class={configFailure ? "pref-problem" : "pref-note muted"} role="status">
          {configFailure ? `Palomex didn't give its settings: ${configFailure}` : "Reading the settings…"}
        </p>
      )}
      {config && <DropboxSection config={config} reload={reload} store={store} plugin={plugin} actions={actions} />}
      <section class="pref-section" aria-label="Optional">
        <h2 class="pref-heading">Optional</h2>
        {autostart !== null ? (
          <Switch label="Start at login" checked={autostart} onChange={switchAutostart} />
        ) : autostartUnknown ? (
          <p class="pref-note muted">Start at login: Palomex couldn't tell whether it starts at login just now.</p>
        ) : null}
        {config && <Switch label="Eject card when done" checked={config.ejectAfterImport !== false} onChange={() => store("ejectAfterImport", !(config.ejectAfterImport !== false))} />}
        {config && <EditOnThisMacSection config={config} reload={reload} store={store} plugin={plugin} jobs={jobs} />}
      </section>
      {error && (
        <p class="form-error" role="alert">
          {error}
        </p>
      )}
      <RemoveAppSection plugin={plugin} />
    </div>
  );
}

function DropboxSection({
  config,
  reload,
  store,
  plugin,
  actions,
}: {
  config: AppConfig;
  reload: () => Promise<void>;
  store: (key: string, value: unknown) => Promise<void>;
  plugin: PluginStatusHandle;
  actions: LightroomActions;
}) {
  const confirmed = config.dropboxRootConfirmed === true;
  // Without the Dropbox app's own record there is nothing to match against.
  const matches = config.dropboxRootMatchesApp !== false;
  const appPaths = config.dropboxAppPaths ?? [];
  const api = useApi();
  // A folder that is refused is said under the field it was typed into, which stays open.
  const storeFolder = (key: string) => async (path: string) => {
    try {
      await api.setConfig(key, path);
    } finally {
      await reload();
    }
  };
  const dropbox = useFolderChoice(storeFolder("dropboxRoot"));
  const imports = useFolderChoice(storeFolder("importRoot"));
  const importRoot = config.importRoot ?? "";
  return (
    <section class={confirmed && matches ? "pref-section" : "pref-section highlighted"} aria-label="Dropbox folder">
      <div class="pref-heading-row">
        <h2 class="pref-heading">Dropbox folder</h2>
        {confirmed && matches && <CheckMark title="Set" />}
        {!confirmed && <span class="pref-required">Required</span>}
      </div>
      {confirmed ? (
        <>
          <div class="pref-folder">
            <PathText path={tildePath(config.dropboxRoot ?? "")} title={config.dropboxRoot} />
            <button class="button small" type="button" onClick={dropbox.choose} disabled={dropbox.busy}>
              Change
            </button>
          </div>
          <FolderChoiceNotes choice={dropbox} label="Dropbox folder" />
          {config.dropboxRootMatchesApp === false && appPaths.length > 0 && (
            <div class="pref-folder pref-note">
              <span>
                Dropbox syncs <PathText path={tildePath(appPaths[0])} />
              </span>
              <button class="button small" type="button" onClick={() => store("dropboxRoot", appPaths[0])}>
                Use it
              </button>
            </div>
          )}
          <div class="pref-folder">
            {importRoot !== "" ? (
              <>
                <span title={importRoot}>
                  Save RAW photos and videos to <PathText path={lastTwoFolders(importRoot)} />
                </span>
                <span class="pref-buttons">
                  <button class="button small" type="button" onClick={imports.choose} disabled={imports.busy}>
                    Change
                  </button>
                  <button class="button small" type="button" onClick={() => store("importRoot", "")}>
                    Use Dropbox
                  </button>
                </span>
              </>
            ) : (
              <>
                <span>Save RAW photos and videos here</span>
                <button class="button small" type="button" onClick={imports.choose} disabled={imports.busy}>
                  Save elsewhere
                </button>
              </>
            )}
          </div>
          <FolderChoiceNotes choice={imports} label="Import folder" />
          <LightroomToolsCard plugin={plugin} actions={actions} />
        </>
      ) : (
        <DropboxSuggestion config={config} onStored={() => void reload()} />
      )}
    </section>
  );
}

export function LightroomToolsCard({ plugin, actions }: { plugin: PluginStatusHandle; actions: LightroomActions }) {
  const status = plugin.status;
  if (!status || status.state === "") return null;
  const screen = lightroomScreen(status, actions.installing);
  const line = toolsCardLine(status, screen, actions.failure, Date.now(), timeOfDay);
  const button = toolsCardButton(status, screen, actions.restarting, actions.installing);
  const run = button && { install: actions.install, reveal: actions.reveal, restart: actions.restart }[button.action];
  return (
    <div class="tools-card" data-screen={screen}>
      <div class="tools-card-text">
        <div class="pref-heading-row">
          {/* Without Lightroom there are no Lightroom tools, only the word that none are needed. */}
          <span class="tools-card-title">{screen === "noLightroom" ? "Lightroom" : "Lightroom tools"}</span>
          {screen === "done" && !status.disabled && <CheckMark title="In Lightroom" />}
        </div>
        <span class={actions.failure ? "tools-card-line failed" : "tools-card-line"}>{line}</span>
      </div>
      {button && run && (
        <button class="button small" type="button" onClick={run} disabled={button.busy}>
          {button.label}
        </button>
      )}
    </div>
  );
}

function EditOnThisMacSection({
  config,
  reload,
  store,
  plugin,
  jobs,
}: {
  config: AppConfig;
  reload: () => Promise<void>;
  store: (key: string, value: unknown) => Promise<void>;
  plugin: PluginStatusHandle;
  jobs: Job[];
}) {
  const api = useApi();
  const on = config.qcEnabled === true;
  const [heldBy, setHeldBy] = useState<string | null>(null);
  const [partWay, setPartWay] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [report, setReport] = useState<QcStatusReport | null>(null);
  const [lastLines, setLastLines] = useState<Record<string, string>>({});

  const enable = (takeover: boolean) => {
    setError(null);
    setBusy(true);
    api
      .automationEnable(takeover)
      .then((answer: AutomationResult) => {
        setHeldBy(answer.on ? null : answer.heldBy);
        setPartWay(null);
      })
      .catch((failure) => setError(failureText(failure)))
      .finally(() => {
        setBusy(false);
        reload();
      });
  };
  const disable = () => {
    setError(null);
    setBusy(true);
    api
      .automationDisable()
      .then((shoot) => {
        setPartWay(typeof shoot === "string" && shoot !== "" ? shoot : null);
        setHeldBy(null);
      })
      .catch((failure) => setError(failureText(failure)))
      .finally(() => {
        setBusy(false);
        reload();
      });
  };

  useEffect(
    () =>
      api.on("automation:moved", (payload) => {
        const name = (payload as { deviceName?: unknown } | null)?.deviceName;
        setHeldBy(typeof name === "string" ? name : "another computer");
        reload();
      }),
    [api, reload],
  );
  useEffect(
    () =>
      api.on("qc:progress", (payload) => {
        if (payload && typeof payload.runId === "string") setLastLines((lines) => ({ ...lines, [payload.runId]: String(payload.line ?? "") }));
      }),
    [api],
  );

  // While editing is on here: the tools' state at once, every 10 seconds and whenever a run
  // changes. A build without the command shows the section without these lines.
  const readPlugin = plugin.read;
  useEffect(() => {
    if (!on) return;
    const read = () => {
      api
        .qcStatus()
        .then((answer) => isReport(answer) && setReport(answer))
        .catch(() => undefined);
      readPlugin();
    };
    read();
    const timer = setInterval(read, QC_POLL_MS);
    const stop = api.on("qc:update", read);
    return () => {
      clearInterval(timer);
      stop();
    };
  }, [api, on, readPlugin]);

  const progress = on && report ? setupProgress(report) : null;
  const problem = on && report ? problemLine(report) : null;
  const install = on && report ? installCommand(report) : null;
  const ready = on && report ? readyLine(report) : null;
  const pluginProblem = on ? pluginLine(plugin.status) : null;
  const queueCheck = on && report ? queueCheckLine(report, Date.now()) : null;
  const recent = on && report ? recentWork(report.recent, jobs) : [];
  const [versionsShown, setVersionsShown] = useState(false);
  // Without Lightroom the editing tools do all three here: the switches say what they do.
  const lightroom = plugin.status?.lightroomInstalled === true;

  return (
    <div class="edit-here" aria-label="Edit on this computer">
      <Switch label="Edit on this computer" checked={on} disabled={busy} onChange={(next) => (next ? enable(false) : disable())} />
      {!on && heldBy && (
        <div class="pref-folder pref-note">
          <span>On for {heldBy}</span>
          <button class="button small" type="button" title={`Turns it off on ${heldBy}`} disabled={busy} onClick={() => enable(true)}>
            Move here
          </button>
        </div>
      )}
      {!on && partWay && <p class="pref-note muted">Stopped part way through {shortShootName(partWay)}. Turning this back on picks it up where it left off.</p>}
      {error && (
        <p class="form-error" role="alert">
          {error}
        </p>
      )}
      {on && (
        <div class="edit-here-body">
          {progress && (
            <div class="tools-setup" role="status">
              <div class="tools-setup-text">
                <span>Setting up editing tools</span>
                <span class="muted">{progress.detail}</span>
              </div>
              <div class="tools-setup-bar">
                <div style={{ width: `${Math.round(progress.fraction * 100)}%` }} />
              </div>
            </div>
          )}
          {problem && <p class="pref-problem">{problem}</p>}
          {install && (
            <p class="pref-note">
              To install, run in a terminal: <code class="pref-command">{install}</code>
            </p>
          )}
          {ready && (
            <div class="pref-note muted tools-ready" role="status">
              <span>Editing tools ready</span>
              <button class="link small" type="button" aria-expanded={versionsShown} onClick={() => setVersionsShown((shown) => !shown)}>
                {versionsShown ? "Hide versions" : "Versions"}
              </button>
              {versionsShown && <span class="tools-versions">{ready}</span>}
            </div>
          )}
          {pluginProblem && <p class="pref-problem">{pluginProblem}</p>}
          {queueCheck && (
            <p class="pref-problem" role="status">
              {queueCheck}
            </p>
          )}
          <Switch
            tag={lightroom ? "Lr" : undefined}
            label={switchLabel("editing", lightroom)}
            title="Edits the shoots you send to Palomex, right after import"
            checked={config.lrEditorEnabled !== false}
            onChange={() => store("lrEditorEnabled", !(config.lrEditorEnabled !== false))}
          />
          <Switch
            tag={lightroom ? "Lr" : undefined}
            label={switchLabel("qc", lightroom)}
            title="Straightens your editor's photos as they arrive"
            checked={config.lrQcEnabled !== false}
            onChange={() => store("lrQcEnabled", !(config.lrQcEnabled !== false))}
          >
            {report?.queueAvailable === false && <span class="muted small">Can't check for your editor's photos right now.</span>}
          </Switch>
          <Switch
            tag={lightroom ? "Ps" : undefined}
            label={switchLabel("sky", lightroom)}
            title="Renders the skies picked in the photo editor"
            checked={config.skyReplacementEnabled !== false}
            onChange={() => store("skyReplacementEnabled", !(config.skyReplacementEnabled !== false))}
          />
          {recent.length > 0 && <RecentWork items={recent} lastLines={lastLines} lightroom={lightroom} />}
        </div>
      )}
    </div>
  );
}

function RecentWork({ items, lastLines, lightroom }: { items: RecentItem[]; lastLines: Record<string, string>; lightroom: boolean }) {
  const dropboxRoot = useDropboxRoot(useApi());
  return (
    <div class="recent-runs">
      <h3 class="pref-subheading">Recent</h3>
      {items.map((item) => {
        const [shoot, status, finishedAt, startedAt] =
          item.kind === "run"
            ? [item.run.shoot, item.run.status, item.run.finishedAt, item.run.startedAt]
            : [item.job.shoot, item.job.status, item.job.finishedAt, item.job.startedAt];
        return (
          <div class="recent-run" key={item.id} data-status={status} data-kind={item.kind === "run" ? item.run.kind ?? "qc" : item.job.kind}>
            <div class="recent-run-name">
              <span>{shortShootName(shoot)}</span>
              {item.kind === "run" && item.run.dryRun && <span class="tag">test</span>}
              {item.kind === "run" && item.run.kind === "in_house" && <span class="tag">Palomex</span>}
              {item.kind === "job" && <span class="tag">{item.job.kind === "skies" ? "Sky" : "Export"}</span>}
            </div>
            <span class="recent-run-status">
              {item.kind === "run" ? runStatusText(item.run, lastLines[item.run.id], dropboxRoot, lightroom) : jobStatusText(item.job, dropboxRoot)}
            </span>
            <span class="recent-run-when muted">{status === "running" ? "Running" : timeOfDay(finishedAt ?? startedAt)}</span>
          </div>
        );
      })}
    </div>
  );
}

function RemoveAppSection({ plugin }: { plugin: PluginStatusHandle }) {
  const api = useApi();
  // The removal takes the plug-in only where it put one into Lightroom.
  const removesPlugin = plugin.status?.state === "installed";
  const [version, setVersion] = useState<string | null>(null);
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    api
      .updateStatus()
      .then((status: UpdateStatus) => setVersion(typeof status?.current === "string" ? status.current : null))
      .catch(() => undefined);
  }, [api]);
  const remove = () => {
    setError(null);
    setBusy(true);
    api
      .appUninstall()
      .catch((failure) => {
        const text = failure instanceof Error ? failure.message : typeof failure === "string" ? failure : "";
        setError(text !== "" ? text : "Palomex could not remove itself.");
      })
      .finally(() => setBusy(false));
  };
  return (
    <section class="pref-section remove-app" aria-label="Remove Palomex">
      <div class="pref-folder">
        <span class="muted">{version ? `Palomex ${version}` : "Palomex"}</span>
        <button class="button small ghost" type="button" onClick={() => setAsking(true)}>
          Remove Palomex…
        </button>
      </div>
      {asking && (
        <div class="overlay" role="dialog" aria-modal="true" aria-label="Remove Palomex from this computer?">
          <div class="dialog">
            <h2>Remove Palomex from this computer?</h2>
            <p class="muted">
              {removesPlugin ? "This removes the app, its login item and its Lightroom plugin." : "This removes the app and its login item."} Your photos and
              shoots stay exactly where they are.
            </p>
            {error && (
              <p class="form-error" role="alert">
                {error}
              </p>
            )}
            <div class="dialog-actions">
              <button
                class="button"
                type="button"
                onClick={() => {
                  setAsking(false);
                  setError(null);
                }}
              >
                Keep Palomex
              </button>
              <button class="button danger" type="button" onClick={remove} disabled={busy}>
                Remove
              </button>
            </div>
          </div>
        </div>
      )}
    </section>
  );
}
