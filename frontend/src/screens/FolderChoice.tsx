// Choosing a folder: the native folder dialog, and where the shell has none (a browser), a
// field to type the folder's path into, under the shell's own sentence.
import { useState } from "preact/hooks";
import { useApi } from "../app/context";
import { failureText } from "../native/transport";

export interface FolderChoice {
  // Opens the dialog; a folder chosen (or typed) goes to `use`, a cancelled dialog does nothing.
  choose: () => void;
  typing: { reason: string } | null;
  busy: boolean;
  error: string | null;
  useTyped: (path: string) => void;
  closeTyping: () => void;
}

export function useFolderChoice(use: (path: string) => Promise<void>): FolderChoice {
  const api = useApi();
  const [typing, setTyping] = useState<{ reason: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const store = async (path: string) => {
    setError(null);
    try {
      await use(path);
      setTyping(null);
    } catch (failure) {
      setError(failureText(failure));
    }
  };

  const choose = () => {
    setError(null);
    setBusy(true);
    api
      .selectFolder()
      .then((picked) => (picked ? store(picked) : undefined))
      .catch((failure) => setTyping({ reason: failureText(failure) }))
      .finally(() => setBusy(false));
  };

  return {
    choose,
    typing,
    busy,
    error,
    useTyped: (path) => {
      const trimmed = path.trim();
      if (trimmed !== "") store(trimmed);
    },
    closeTyping: () => setTyping(null),
  };
}

// The typed-path field and the failure of storing a folder, shown under the button that chose.
export function FolderChoiceNotes({ choice, label }: { choice: FolderChoice; label: string }) {
  const [text, setText] = useState("");
  return (
    <>
      {choice.typing && (
        <form
          class="folder-typed"
          onSubmit={(event) => {
            event.preventDefault();
            choice.useTyped(text);
          }}
        >
          <p class="muted small">{choice.typing.reason}</p>
          <div class="folder-row">
            <input
              aria-label={label}
              placeholder="/home/you/Dropbox"
              value={text}
              spellcheck={false}
              onInput={(event) => setText(event.currentTarget.value)}
            />
            <button class="button primary" type="submit" disabled={text.trim() === ""}>
              Save
            </button>
            <button class="link" type="button" onClick={choice.closeTyping}>
              Cancel
            </button>
          </div>
        </form>
      )}
      {choice.error && (
        <p class="form-error" role="alert">
          {choice.error}
        </p>
      )}
    </>
  );
}
