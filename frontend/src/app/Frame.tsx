// The frame around every view: the grain, the title bar, the account menu, and the views that
// stand alone (loading, error).
import type { ComponentChildren } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { useApi } from "./context";
import { useDropboxRoot } from "./dropboxRoot";
import { withPlainPaths } from "../logic/plain";

const isMac = typeof navigator !== "undefined" && /Mac/.test(navigator.platform);
const MOD = isMac ? "⌘" : "Ctrl+";

// A 256 × 256 tile of random grey drawn once, repeated faintly under a vignette.
export function NoiseLayer() {
  const tile = useMemo(() => {
    if (typeof document === "undefined") return "";
    const canvas = document.createElement("canvas");
    canvas.width = 256;
    canvas.height = 256;
    const context = canvas.getContext("2d");
    if (!context) return "";
    const image = context.createImageData(256, 256);
    for (let i = 0; i < image.data.length; i += 4) {
      const v = Math.floor(Math.random() * 256);
      image.data[i] = v;
      image.data[i + 1] = v;
      image.data[i + 2] = v;
      image.data[i + 3] = 255;
    }
    context.putImageData(image, 0, 0);
    return canvas.toDataURL("image/png");
  }, []);
  return (
    <div class="noise" aria-hidden="true">
      <div class="noise-grain" style={tile ? { backgroundImage: `url(${tile})` } : undefined} />
      <div class="noise-vignette" />
    </div>
  );
}

export function TitleBar({ onHide, children }: { onHide: () => void; children?: ComponentChildren }) {
  return (
    <header class="titlebar" data-drag-region>
      <div class="traffic">
        <button class="traffic-light close" title="Close" aria-label="Close" onClick={onHide} />
        <button class="traffic-light minimize" title="Minimize" aria-label="Minimize" onClick={onHide} />
      </div>
      <div class="titlebar-mark">
        <Mark size={14} />
        <span>Palomex</span>
      </div>
      <div class="titlebar-end">{children}</div>
    </header>
  );
}

// The product's mark: three rounded bars at 45 degrees, in the aerial, interior and exterior
// colours.
export function Mark({ size = 18, spinning = false }: { size?: number; spinning?: boolean }) {
  return (
    <svg class={spinning ? "mark spinning" : "mark"} width={size} height={size} viewBox="0 0 24 24" aria-hidden="true">
      <defs>
        <linearGradient id="markAerial" x1="0" y1="0" x2="1" y2="0">
          <stop offset="0" stop-color="#2979FF" />
          <stop offset="1" stop-color="#00E5FF" />
        </linearGradient>
        <linearGradient id="markInterior" x1="0" y1="0" x2="1" y2="0">
          <stop offset="0" stop-color="#F50057" />
          <stop offset="1" stop-color="#D500F9" />
        </linearGradient>
        <linearGradient id="markExterior" x1="0" y1="0" x2="1" y2="0">
          <stop offset="0" stop-color="#FF6D00" />
          <stop offset="1" stop-color="#FF9100" />
        </linearGradient>
      </defs>
      <g transform="rotate(-45 12 12)">
        <rect x="3" y="4.6" width="18" height="3.8" rx="1.9" fill="url(#markAerial)" />
        <rect x="3" y="10.1" width="18" height="3.8" rx="1.9" fill="url(#markInterior)" />
        <rect x="3" y="15.6" width="18" height="3.8" rx="1.9" fill="url(#markExterior)" />
      </g>
    </svg>
  );
}

export function AccountMenu(props: { label: string | null; onPreferences: () => void; onSignOut: () => void; onQuit: () => void }) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onDown = (event: MouseEvent) => {
      if (box.current && !box.current.contains(event.target as Node)) setOpen(false);
    };
    const onKey = (event: KeyboardEvent) => event.key === "Escape" && setOpen(false);
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);
  const choose = (action: () => void) => () => {
    setOpen(false);
    action();
  };
  return (
    <div class="account" ref={box}>
      <button class="icon-button" title="Menu" aria-label="Menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
          <circle cx="3" cy="8" r="1.5" fill="currentColor" />
          <circle cx="8" cy="8" r="1.5" fill="currentColor" />
          <circle cx="13" cy="8" r="1.5" fill="currentColor" />
        </svg>
      </button>
      {open && (
        <div class="menu" role="menu">
          {props.label && <div class="menu-label">{props.label}</div>}
          <button role="menuitem" onClick={choose(props.onPreferences)}>
            Preferences <kbd>{MOD},</kbd>
          </button>
          <button role="menuitem" onClick={choose(props.onSignOut)}>
            Sign out
          </button>
          <div class="menu-rule" />
          <button role="menuitem" onClick={choose(props.onQuit)}>
            Quit Palomex <kbd>{MOD}Q</kbd>
          </button>
        </div>
      )}
    </div>
  );
}

export function LoadingView() {
  return (
    <div class="center-view">
      <Mark size={40} spinning />
      <p class="muted">Loading...</p>
    </div>
  );
}

// The hint under the message speaks of the card, which fits a failed scan; a refused import
// says instead what became of the card's files.
const SCAN_HINT = "Try inserting a different card or running a full scan";

export function ErrorView({
  title,
  message,
  hint = SCAN_HINT,
  onBack,
}: {
  title?: string;
  message: string;
  hint?: string;
  onBack: () => void;
}) {
  // A folder is said as where it lies in the Dropbox folder, a card's file by its name.
  const dropboxRoot = useDropboxRoot(useApi());
  return (
    <div class="center-view error-view" role="alert">
      <div class="warning-sign" aria-hidden="true">
        <svg width="44" height="44" viewBox="0 0 24 24">
          <path d="M12 3 L22 20 H2 Z" fill="none" stroke="#FF9100" stroke-width="1.8" stroke-linejoin="round" />
          <rect x="11.1" y="9" width="1.8" height="6" rx="0.9" fill="#FF9100" />
          <circle cx="12" cy="17.4" r="1.1" fill="#FF9100" />
        </svg>
      </div>
      {title && <h2>{title}</h2>}
      <p class="error-message">{withPlainPaths(message, dropboxRoot)}</p>
      <p class="muted">{hint}</p>
      <button class="button primary" onClick={onBack}>
        Back
      </button>
    </div>
  );
}

// Asked before quitting while files are being copied.
export function QuitConfirm({ onStay, onQuit }: { onStay: () => void; onQuit: () => void }) {
  return (
    <div class="overlay" role="dialog" aria-modal="true" aria-label="Quit while copying">
      <div class="dialog">
        <h2>Quit while copying?</h2>
        <p class="muted">The import stops part-way. Files not copied yet stay on the card, and Dropbox is started again.</p>
        <div class="dialog-actions">
          <button class="button" onClick={onStay}>
            Keep copying
          </button>
          <button class="button danger" onClick={onQuit}>
            Quit Palomex
          </button>
        </div>
      </div>
    </div>
  );
}
