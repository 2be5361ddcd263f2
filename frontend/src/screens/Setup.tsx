// Where imports go: the Dropbox folder check before the first import, and the folders in
// preferences.
import { useEffect, useState } from "preact/hooks";
import { useApi } from "../app/context";
import type { AppConfig } from "../native/types";
import { failureText } from "../native/transport";

function FolderField(props: { label: string; hint: string; value: string; placeholder?: string; onSave: (path: string) => Promise<void> }) {
  const api = useApi();
  const [text, setText] = useState(props.value);
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  useEffect(() => setText(props.value), [props.value]);

  const save = async (path: string) => {
    setError(null);
    setSaved(false);
    try {
      await props.onSave(path);
      setSaved(true);
    } catch (failure) {
      setError(failureText(failure));
    }
  };
  const choose = async () => {
    setError(null);
    try {
      const picked = await api.selectFolder();
      if (picked) {
        setText(picked);
        await save(picked);
      }
    } catch (failure) {
      setError(failureText(failure));
    }
  };
  return (
    <div class="folder-field">
      <div class="field-label">{props.label}</div>
      <div class="field-hint">{props.hint}</div>
      <div class="folder-row">
        <input value={text} placeholder={props.placeholder} onInput={(e) => setText(e.currentTarget.value)} spellcheck={false} />
        <button class="button" type="button" onClick={choose}>
          Choose...
        </button>
        <button class="button primary" type="button" disabled={text.trim() === "" && props.value === ""} onClick={() => save(text.trim())}>
          Save
        </button>
      </div>
      {error && (
        <p class="form-error" role="alert">
          {error}
        </p>
      )}
      {saved && !error && <p class="form-ok">Saved</p>}
    </div>
  );
}

export function DropboxSetupView({ onDone }: { onDone: () => void }) {
  const api = useApi();
  const [config, setConfig] = useState<AppConfig | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    api.getConfig().then(setConfig).catch((e) => setError(failureText(e)));
  }, [api]);
  const use = async (path: string) => {
    await api.setConfig("dropboxRoot", path);
    onDone();
  };
  const found = config?.dropboxRoot ?? "";
  return (
    <div class="setup">
      <div class="setup-step">Before the first import</div>
      <h1>Where is your Dropbox folder?</h1>
      <p class="muted">Each shoot is copied into its own folder inside Dropbox, so your editors and the web app see it as soon as it uploads.</p>
      {found !== "" && (
        <div class="found-folder">
          <div>
            <div class="field-label">Found on this computer</div>
            <div class="path">{found}</div>
          </div>
          <button class="button primary" onClick={() => use(found).catch((e) => setError(failureText(e)))}>
            Use this folder
          </button>
        </div>
      )}
      <FolderField label={found !== "" ? "Or another folder" : "Dropbox folder"} hint="The folder the Dropbox app keeps in sync." value="" placeholder="/home/you/Dropbox" onSave={use} />
      {error && <p class="form-error">{error}</p>}
    </div>
  );
}

export function PreferencesView({ onBack }: { onBack: () => void }) {
  const api = useApi();
  const [config, setConfig] = useState<AppConfig | null>(null);
  const [counter, setCounter] = useState(0);
  useEffect(() => {
    api.getConfig().then(setConfig).catch(() => undefined);
  }, [api, counter]);
  const saver = (key: string) => async (path: string) => {
    await api.setConfig(key, path);
    setCounter((n) => n + 1);
  };
  return (
    <div class="preferences">
      <div class="view-header">
        <button class="back-button" onClick={onBack} title="Back" aria-label="Back">
          ‹
        </button>
        <div>
          <h1>Preferences</h1>
        </div>
      </div>
      <section class="card-section">
        <FolderField label="Dropbox folder" hint="Shoots go into their folders inside Dropbox." value={config?.dropboxRoot ?? ""} onSave={saver("dropboxRoot")} />
        <FolderField
          label="Import folder"
          hint="Leave empty to import into Dropbox. AutoEnhance always needs Dropbox."
          value={config?.importRoot ?? ""}
          placeholder="Dropbox"
          onSave={saver("importRoot")}
        />
      </section>
    </div>
  );
}
