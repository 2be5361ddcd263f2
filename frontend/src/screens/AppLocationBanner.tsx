// The offer to move the app out of the installer's folder into its place.
import { useEffect, useState } from "preact/hooks";
import { useApi } from "../app/context";

const FALLBACK = "That did not work. Drag Palomex into Applications instead.";

export function AppLocationBanner() {
  const api = useApi();
  const [shown, setShown] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    api
      .appLocation()
      .then((reply) => setShown(reply?.shouldMove === true))
      .catch(() => undefined);
  }, [api]);
  if (!shown) return null;

  const move = () => {
    setError(null);
    setBusy(true);
    api
      .appMoveToApplications()
      .catch((failure) => {
        const text = failure instanceof Error ? failure.message : typeof failure === "string" ? failure : "";
        setError(text !== "" ? text : FALLBACK);
      })
      .finally(() => setBusy(false));
  };
  return (
    <div class="app-location-banner" role="region" aria-label="Move Palomex to Applications">
      <div class="app-location-text">
        <strong>Move Palomex to Applications</strong>
        <span class="muted">It is running from the installer. One click moves it and tidies up.</span>
        {error && <span class="form-error">{error}</span>}
      </div>
      <button class="button small primary" type="button" onClick={move} disabled={busy}>
        {busy ? "Moving…" : "Move"}
      </button>
    </div>
  );
}
