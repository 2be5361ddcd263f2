// The copy under way, and its summary.
import { useEffect, useRef, useState } from "preact/hooks";
import type { ImportProgress, ImportSummary, Routes, ScanResult } from "../native/types";
import { monotonePercent } from "../logic/progress";
import { timeMs } from "../logic/format";
import { CATEGORY_LABELS, routeLabel } from "../logic/routes";
import { CATEGORIES } from "../native/types";
import { LaneChart } from "./LaneChart";
import { ShootCard } from "./ShootCard";
import { readImportedLanes } from "../logic/importedLanes";

export function CopyingView(props: { progress: ImportProgress; result: ScanResult | null; selection: { ids: string[]; routes: Record<string, Routes> } | null }) {
  const { progress } = props;
  const shownRef = useRef(0);
  const [shown, setShown] = useState(0);
  useEffect(() => {
    shownRef.current = monotonePercent(shownRef.current, progress.current, progress.total);
    setShown(shownRef.current);
  }, [progress.current, progress.total]);
  const cache = readImportedLanes(typeof localStorage === "undefined" ? undefined : localStorage);
  const ids = props.selection?.ids ?? [];
  const bookings = (props.result?.bookings ?? [])
    .filter((b) => ids.includes(b.id))
    .sort((a, b) => timeMs(b.firstTime ?? b.startTime) - timeMs(a.firstTime ?? a.startTime));
  const currentIndex = bookings.findIndex((b) => progress.booking !== "" && progress.booking.startsWith(b.address));
  return (
    <div class="copying">
      <div class="copy-head">
        <div>
          <h1>Copying files</h1>
          <div class="muted">
            {progress.current} of {progress.total} files
          </div>
        </div>
        <div class="copy-percent">{Math.round(shown)}%</div>
      </div>
      <div class="progress-track big">
        <div class="progress-fill" style={{ width: `${shown}%` }} />
      </div>
      <div class="shoot-list">
        {bookings.map((b, i) => {
          const lanes = cache[b.id] ?? { ...b.categoryCounts, clip: b.videoCount };
          const current = i === currentIndex;
          const passed = currentIndex >= 0 && i < currentIndex;
          const shootFraction = progress.shootTotal > 0 ? progress.shootDone / progress.shootTotal : progress.total > 0 ? progress.current / progress.total : 0;
          const fraction = current ? shootFraction : passed ? 1 : 0;
          const routes = props.selection?.routes[b.id];
          return (
            <ShootCard
              key={b.id}
              id={b.id}
              state={current ? "importing" : passed ? "editing" : "ready"}
              startTime={b.firstTime ?? b.startTime}
              thumb={cache[b.id]?.thumb}
              address={<span>{b.address}</span>}
              clientName={b.clientName}
              lanes={lanes}
              fileCount={b.fileCount}
              videoCount={b.videoCount}
              fraction={fraction}
              timelineOpen={current}
              timeline={
                <>
                  <LaneChart lanes={lanes} firstTime={b.firstTime} lastTime={b.lastTime} fraction={fraction} copying />
                  {current && (
                    <div class="copy-current">
                      <strong>{Math.round(fraction * 100)}%</strong>
                      <span>
                        {progress.shootTotal > 0 ? `${progress.shootDone} of ${progress.shootTotal}` : `${progress.current} of ${progress.total}`}
                      </span>
                      <span class="muted">{progress.currentFile}</span>
                    </div>
                  )}
                  {routes && (
                    <ul class="locked-routes">
                      {CATEGORIES.filter((c) => lanes[c] > 0).map((c) => (
                        <li key={c}>
                          <span class={`category-dot lane-${c}`} /> {CATEGORY_LABELS[c]} → {routeLabel(routes[c], false, [])}
                        </li>
                      ))}
                    </ul>
                  )}
                </>
              }
            />
          );
        })}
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
