// The copy under way, and its summary.
import { useEffect, useRef, useState } from "preact/hooks";
import type { ImportProgress, ImportSummary, Routes } from "../native/types";
import { CATEGORIES } from "../native/types";
import { monotonePercent } from "../logic/progress";
import { timeMs } from "../logic/format";
import { CATEGORY_LABELS, routeLabel } from "../logic/routes";
import { readImportedLanes } from "../logic/importedLanes";
import { useApi } from "../app/context";
import { thumbnailUrl } from "../app/thumbs";
import { LaneChart } from "./LaneChart";
import { ShootCard } from "./ShootCard";
import type { CopyRow } from "./ReviewView";

export interface ImportSelection {
  ids: string[];
  routes: Record<string, Routes>;
  rows: CopyRow[];
}

function useRowThumb(row: CopyRow): string | null {
  const api = useApi();
  const stored = readImportedLanes(typeof localStorage === "undefined" ? undefined : localStorage)[row.id]?.thumb;
  const [src, setSrc] = useState<string | null>(stored ?? null);
  useEffect(() => {
    if (stored || row.firstIndex === undefined) return;
    let live = true;
    thumbnailUrl(api, row.firstIndex).then((u) => live && setSrc(u));
    return () => {
      live = false;
    };
  }, [api, row.firstIndex, stored]);
  return src;
}

function CopyShoot(props: { row: CopyRow; state: "current" | "passed" | "waiting"; progress: ImportProgress; routes?: Routes }) {
  const { row, progress } = props;
  const thumb = useRowThumb(row);
  const current = props.state === "current";
  const shootFraction =
    progress.shootTotal > 0 ? progress.shootDone / progress.shootTotal : progress.total > 0 ? progress.current / progress.total : 0;
  const fraction = current ? shootFraction : props.state === "passed" ? 1 : 0;
  return (
    <ShootCard
      id={row.id}
      state={current ? "importing" : props.state === "passed" ? "editing" : "ready"}
      startTime={row.firstTime ?? row.startTime}
      thumb={thumb}
      address={<span>{row.address}</span>}
      clientName={row.clientName}
      lanes={row.lanes}
      fileCount={row.fileCount}
      videoCount={row.videoCount}
      fraction={fraction}
      timelineOpen={current}
      timeline={
        <>
          <LaneChart lanes={row.lanes} firstTime={row.firstTime} lastTime={row.lastTime} fraction={fraction} copying />
          {current && (
            <div class="copy-current">
              <strong>{Math.round(fraction * 100)}%</strong>
              <span>{progress.shootTotal > 0 ? `${progress.shootDone} of ${progress.shootTotal}` : `${progress.current} of ${progress.total}`}</span>
              <span class="muted">{progress.currentFile}</span>
            </div>
          )}
          {props.routes && (
            <ul class="locked-routes">
              {CATEGORIES.filter((c) => row.lanes[c] > 0).map((c) => (
                <li key={c}>
                  <span class={`category-dot lane-${c}`} /> {CATEGORY_LABELS[c]} → {routeLabel(props.routes![c], false, [])}
                </li>
              ))}
            </ul>
          )}
        </>
      }
    />
  );
}

export function CopyingView(props: { progress: ImportProgress; selection: ImportSelection | null }) {
  const { progress } = props;
  const shownRef = useRef(0);
  const [shown, setShown] = useState(0);
  useEffect(() => {
    shownRef.current = monotonePercent(shownRef.current, progress.current, progress.total);
    setShown(shownRef.current);
  }, [progress.current, progress.total]);
  const rows = [...(props.selection?.rows ?? [])].sort(
    (a, b) => timeMs(b.firstTime ?? b.startTime) - timeMs(a.firstTime ?? a.startTime),
  );
  // The shoot being copied is the one whose address begins the progress's shoot text.
  const currentIndex = rows.findIndex((r) => progress.booking !== "" && progress.booking.startsWith(r.address));
  const files = rows.reduce((sum, r) => sum + r.fileCount, 0);
  return (
    <div class="copying">
      <div class="copy-head">
        <div>
          <h1>Copying files</h1>
          <div class="muted">
            {progress.total > 0
              ? `${progress.current} of ${progress.total} files`
              : `Getting ready to copy ${files} ${files === 1 ? "file" : "files"} from ${rows.length} ${rows.length === 1 ? "shoot" : "shoots"}`}
          </div>
        </div>
        <div class="copy-percent">{Math.round(shown)}%</div>
      </div>
      <div class={`progress-track big${progress.total === 0 ? " waiting" : ""}`}>
        <div class="progress-fill" style={{ width: `${shown}%` }} />
      </div>
      <div class="shoot-list">
        {rows.map((row, i) => (
          <CopyShoot
            key={row.id}
            row={row}
            state={i === currentIndex ? "current" : currentIndex >= 0 && i < currentIndex ? "passed" : "waiting"}
            progress={progress}
            routes={props.selection?.routes[row.id]}
          />
        ))}
      </div>
    </div>
  );
}

export function ImportDoneView({ summary, onDone }: { summary: ImportSummary; onDone: () => void }) {
  const lines: string[] = [];
  if (summary.totalSkipped > 0) lines.push(`${summary.totalSkipped} already existed`);
  if (summary.totalEditorCopied > 0) lines.push(`${summary.totalEditorCopied} sent to editor`);
  if (summary.totalMiscCopied > 0) lines.push(`${summary.totalMiscCopied} saved to Misc`);
  let ejected = "";
  if (summary.ejectedCount > 0) {
    ejected = summary.ejectedCount === 1 ? "Card ejected" : `${summary.ejectedCount} cards ejected`;
    if (summary.uploadConfirmed !== false) ejected += ", safe to remove";
  }
  const upload =
    summary.uploadConfirmed === true
      ? "Uploaded to Dropbox, the card can be formatted"
      : summary.uploadConfirmed === false
        ? "Dropbox hasn't finished uploading. Keep the card until it does."
        : "Dropbox will sync automatically";
  return (
    <div class="center-view done-view">
      <div class="done-mark" aria-hidden="true">
        ✓
      </div>
      <h1>Transfer complete</h1>
      <p class="done-count">{summary.totalCopied} files copied</p>
      {lines.length > 0 && <p class="muted">{lines.join(" · ")}</p>}
      {ejected && <p>{ejected}</p>}
      <p class="muted">{upload}</p>
      <button class="button primary" onClick={onDone}>
        Done
      </button>
    </div>
  );
}
