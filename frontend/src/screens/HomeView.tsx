// The resting screen: every shoot with what it waits for, the cards attached, and a scan's
// progress. With no shoots booked it is the card picker.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import type { Job, ScanProgress, ShootListItem } from "../native/types";
import { easeBar, phaseTitle, scanPercent } from "../logic/progress";
import { retryText } from "../logic/format";
import { shootsNotice, type ShootsFailure } from "../logic/errors";
import { scanButtonText } from "../logic/cardPicker";
import { parseTime } from "../logic/format";
import { Mark } from "../app/Frame";
import { ShootList } from "./ShootList";
import { hasStandingJobs } from "../logic/shootList";
import { CardPickerView } from "./CardPickerView";
import { UpdateBanner } from "./UpdateBanner";
import "../styles/home.css";

const DAY_MS = 24 * 3600_000;

// The shown value follows the target one animation frame at a time.
function useEasedBar(target: number): number {
  const [shown, setShown] = useState(target);
  const shownRef = useRef(target);
  useEffect(() => {
    let frame = 0;
    const step = () => {
      const next = easeBar(shownRef.current, target);
      shownRef.current = next;
      setShown(next);
      if (next !== target) frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, [target]);
  return shown;
}

// `percent` is how far the scan is shown to be (it never goes down); the progress's own else.
export function ScanProgressView({ progress, percent }: { progress: ScanProgress; percent?: number }) {
  const shown = useEasedBar(percent ?? scanPercent(progress));
  return (
    <div class="scan-progress" role="status" aria-live="polite">
      <Mark size={44} spinning />
      <div class="scan-title">{phaseTitle(progress.phase)}</div>
      {progress.message !== "" && <div class="muted scan-message">{progress.message}</div>}
      <div class="progress-track">
        <div class="progress-fill eased" style={{ width: `${shown}%` }} />
      </div>
    </div>
  );
}

function InlineScanProgress({ progress, shown }: { progress: ScanProgress; shown?: number }) {
  const percent = shown ?? scanPercent(progress);
  return (
    <div class="scan-progress compact" role="status" aria-live="polite">
      <div class="scan-line">
        <span class="scan-title">{phaseTitle(progress.phase)}</span>
        <span class="scan-percent">{Math.round(percent)}%</span>
      </div>
      {progress.message !== "" && <div class="muted scan-message">{progress.message}</div>}
      <div class="progress-track">
        <div class="progress-fill" style={{ width: `${percent}%` }} />
      </div>
    </div>
  );
}

// With nothing to show from the service, home says why and when it asks again.
function Unreachable({ failure, loading, nextTry }: { failure: ShootsFailure; loading: boolean; nextTry: number }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  const notice = shootsNotice(failure, false);
  return (
    <div class="notice warn unreachable" role="status" data-failure={failure}>
      <strong>{notice.text}</strong>
      {notice.saysRetry && <> {loading ? "Trying again now…" : retryText(nextTry - now)}</>}
    </div>
  );
}

// Without a keyring the API key lives in memory only: said once, with what makes it last. The
// demo leaves the keyring out on purpose, so its user is told that, not how to install one.
export function KeyringNotice(props: { demo: boolean; onSeen: () => void }) {
  return (
    <div class="notice keyring-notice" role="status">
      {props.demo ? (
        <p>The demo keeps your sign-in for this run only: it never uses this computer's keyring. You'll sign in again the next time you start the demo.</p>
      ) : (
        <>
          <p>
            Palomex can't keep you signed in on this computer, because no keyring is running here. You'll sign in again
            each time Palomex starts.
          </p>
          <p>
            To stay signed in, install GNOME Keyring (<code>sudo apt install gnome-keyring</code>), log out of the desktop and
            back in, then sign in to Palomex once more.
          </p>
        </>
      )}
      <button class="button small" onClick={props.onSeen}>
        Got it
      </button>
    </div>
  );
}

export function HomeView(props: {
  shoots: ShootListItem[];
  loading: boolean;
  // Why the last reload of the shoot list failed; null when it did not.
  failure: ShootsFailure | null;
  // When the shoot list is next asked for (milliseconds since the epoch).
  nextTry: number;
  sources: string[];
  jobs: Job[];
  progress?: ScanProgress;
  // How far the scan is shown to be.
  percent?: number;
  // When the Lightroom tools were last updated on this Mac.
  lightroomUpdatedAt?: string | null;
  onScan: (sources: string[]) => void;
  // A word the page says once, above everything else.
  notice?: ComponentChildren;
}) {
  if (props.loading && props.shoots.length === 0 && !props.progress && !props.failure) {
    return (
      <div class="center-view">
        <Mark size={40} spinning />
      </div>
    );
  }
  if (props.shoots.length === 0) {
    return (
      <div class="home empty">
        {props.notice}
        {props.failure && <Unreachable failure={props.failure} loading={props.loading} nextTry={props.nextTry} />}
        <UpdateBanner jobs={props.jobs} />
        {hasStandingJobs(props.jobs) && (
          <div class="standing-jobs">
            <ShootList shoots={[]} jobs={props.jobs} />
          </div>
        )}
        {props.progress ? <ScanProgressView progress={props.progress} percent={props.percent} /> : <CardPickerView onScan={props.onScan} />}
      </div>
    );
  }
  const updated = parseTime(props.lightroomUpdatedAt);
  const recentlyUpdated = !!updated && Date.now() - updated.getTime() < DAY_MS;
  return (
    <div class="home">
      <div class="home-scroll">
        {props.notice}
        {props.failure && (
          <div class="notice" data-failure={props.failure}>
            {shootsNotice(props.failure, true).text}
          </div>
        )}
        <UpdateBanner jobs={props.jobs} />
        {recentlyUpdated && <div class="notice ok">Lightroom tools updated</div>}
        <ShootList shoots={props.shoots} jobs={props.jobs} />
      </div>
      <div class="home-bottom">
        {props.progress ? (
          <InlineScanProgress progress={props.progress} shown={props.percent} />
        ) : props.sources.length > 0 ? (
          <button class="button primary wide" onClick={() => props.onScan(props.sources)}>
            {scanButtonText(props.sources.length)}
          </button>
        ) : (
          <p class="home-hint muted">Insert a card to import a shoot</p>
        )}
      </div>
    </div>
  );
}
