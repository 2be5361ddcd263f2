// The resting screen: the booked shoots, the cards attached, and a scan's progress.
import type { Job, ScanProgress, ShootListItem } from "../native/types";
import { phaseTitle, scanPercent } from "../logic/progress";
import { readImportedLanes } from "../logic/importedLanes";
import { Mark } from "../app/Frame";
import { ShootCard, type ShootState } from "./ShootCard";
import { timeMs } from "../logic/format";

function sourceName(source: string): string {
  if (source.startsWith("iphone:")) return "iPhone";
  return source.split("/").filter((p) => p !== "").pop() ?? source;
}

export function ScanProgressView({ progress, compact = false }: { progress: ScanProgress; compact?: boolean }) {
  const percent = scanPercent(progress);
  return (
    <div class={compact ? "scan-progress compact" : "scan-progress"} role="status" aria-live="polite">
      {!compact && <Mark size={44} spinning />}
      <div class="scan-title">{phaseTitle(progress.phase)}</div>
      {progress.message !== "" && <div class="muted scan-message">{progress.message}</div>}
      <div class="progress-track">
        <div class="progress-fill" style={{ width: `${percent}%` }} />
      </div>
      <div class="scan-percent">{Math.round(percent)}%</div>
    </div>
  );
}

function shootState(item: ShootListItem, imported: boolean): ShootState {
  if (item.paid) return "paid";
  if (item.status === "delivered" || item.status === "proofs-sent") return "delivered";
  if (imported) return "editing";
  return timeMs(item.startTime) > Date.now() ? "future" : "ready";
}

export function HomeView(props: {
  shoots: ShootListItem[];
  loading: boolean;
  failed: boolean;
  sources: string[];
  jobs: Job[];
  progress?: ScanProgress;
  onScan: (sources: string[]) => void;
}) {
  const cache = readImportedLanes(typeof localStorage === "undefined" ? undefined : localStorage);
  if (props.loading && props.shoots.length === 0 && !props.progress) {
    return (
      <div class="center-view">
        <Mark size={40} spinning />
      </div>
    );
  }
  if (props.shoots.length === 0) {
    if (props.progress) return <ScanProgressView progress={props.progress} />;
    return <CardPicker sources={props.sources} onScan={props.onScan} />;
  }
  return (
    <div class="home">
      {props.failed && <div class="notice">Couldn't reach your shoots just now. This list is what it was.</div>}
      <div class="shoot-list">
        {props.shoots.map((item) => {
          const stored = cache[item.id];
          const lanes = stored ?? item.lanes;
          const fileCount = lanes ? lanes.aerial + lanes.interior + lanes.exterior + lanes.clip : 0;
          return (
            <ShootCard
              key={item.id}
              id={item.id}
              state={shootState(item, !!lanes)}
              startTime={item.startTime}
              thumb={stored?.thumb}
              address={<span>{item.address}</span>}
              clientName={item.clientName}
              lanes={lanes}
              fileCount={fileCount}
              videoCount={lanes?.clip ?? 0}
              job={props.jobs.find((j) => j.bookingId === item.id) ?? null}
            />
          );
        })}
      </div>
      <div class="home-bottom">
        {props.progress ? (
          <ScanProgressView progress={props.progress} compact />
        ) : (
          props.sources.length > 0 && (
            <button class="button primary wide" onClick={() => props.onScan(props.sources)}>
              {props.sources.length === 1 ? "Scan card" : `Scan ${props.sources.length} cards`}
            </button>
          )
        )}
      </div>
    </div>
  );
}

function CardPicker({ sources, onScan }: { sources: string[]; onScan: (sources: string[]) => void }) {
  return (
    <div class="card-picker">
      <div class="card-slot" aria-hidden="true">
        <div class="card-shape" />
      </div>
      <h1>{sources.length > 0 ? "Cards ready to scan" : "Put a card in the reader"}</h1>
      <p class="muted">
        {sources.length > 0 ? "Choose a card to find its shoots." : "Palomex finds the shoots on it as soon as it mounts."}
      </p>
      <div class="sources">
        {sources.map((s) => (
          <div class="source" key={s}>
            <span class="source-name">{sourceName(s)}</span>
            <span class="muted source-path">{s.startsWith("iphone:") ? "" : s}</span>
            <button class="button small primary" onClick={() => onScan([s])}>
              Scan
            </button>
          </div>
        ))}
      </div>
    </div>
  );
}
