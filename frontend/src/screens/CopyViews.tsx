// The copy under way, and its summary.
import { useEffect, useRef, useState } from "preact/hooks";
import type { Editor, ImportProgress, ImportSummary, ImportThumb, Job, Routes, ShootListItem } from "../native/types";
import { CATEGORIES } from "../native/types";
import { monotonePercent } from "../logic/progress";
import { readImportedLanes } from "../logic/importedLanes";
import { CATEGORY_LABELS, routeLabel } from "../logic/routes";
import { plural } from "../logic/format";
import { EJECT_BY_HAND, doneTexts } from "../logic/summary";
import { useApi } from "../app/context";
import { thumbnailUrl } from "../app/thumbs";
import { CategoryDot, LaneChart } from "./LaneChart";
import { ShootCard } from "./ShootCard";
import { ShootList } from "./ShootList";
import type { CopyRow } from "./ReviewView";
import "../styles/home.css";

export interface ImportSelection {
  ids: string[];
  routes: Record<string, Routes>;
  rows: CopyRow[];
  // Files of the groups sent to Misc.
  miscFiles: number;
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

// The newest picture of the copy fades in over the one before; a clip carries its sign.
function CopyPicture({ thumb, fallback }: { thumb: ImportThumb | null; fallback: string | null }) {
  const [layers, setLayers] = useState<{ srcs: [string | null, string | null]; front: 0 | 1 }>({ srcs: [fallback, null], front: 0 });
  useEffect(() => {
    if (!thumb?.src) return;
    setLayers((l) => {
      if (l.srcs[l.front] === thumb.src) return l;
      const back = l.front === 0 ? 1 : 0;
      const srcs: [string | null, string | null] = [...l.srcs];
      srcs[back] = thumb.src ?? null;
      return { srcs, front: back };
    });
  }, [thumb?.src]);
  return (
    <div class="copy-picture" data-file={thumb?.fileName ?? ""}>
      {layers.srcs.map((src, i) => (src ? <img key={i} src={src} alt="" class={i === layers.front ? "front" : ""} /> : null))}
      {thumb?.isVideo && <span class="clip-sign">CLIP</span>}
    </div>
  );
}

function CopyShoot(props: {
  row: CopyRow;
  state: "current" | "passed" | "waiting";
  progress: ImportProgress;
  routes?: Routes;
  editors: Editor[];
  thumb: ImportThumb | null;
}) {
  const { row, progress } = props;
  const thumb = useRowThumb(row);
  const current = props.state === "current";
  const useShoot = progress.shootTotal > 0;
  const shootFraction = useShoot ? progress.shootDone / progress.shootTotal : progress.total > 0 ? progress.current / progress.total : 0;
  const fraction = current ? Math.min(shootFraction, 1) : props.state === "passed" ? 1 : 0;
  const shown = CATEGORIES.filter((c) => row.lanes[c] > 0);
  return (
    <ShootCard
      id={row.id}
      state={current ? "importing" : props.state === "passed" ? "editing" : "ready"}
      label={current ? "Copying" : props.state === "passed" ? "Copied" : "Waiting"}
      startTime={row.firstTime ?? row.startTime}
      thumb={thumb}
      picture={current ? <CopyPicture thumb={props.thumb} fallback={thumb} /> : undefined}
      address={<span title={row.address}>{row.address}</span>}
      clientName={row.clientName}
      lanes={row.lanes}
      fileCount={row.fileCount}
      videoCount={row.videoCount}
      fraction={fraction}
      tracks={props.state === "waiting" ? "dimmed" : "working"}
      timelineOpen={current}
      timeline={
        <>
          <LaneChart lanes={row.lanes} firstTime={row.firstTime} lastTime={row.lastTime} times={row.times} fraction={fraction} copying />
          {current && (
            <div class="copy-current">
              <strong>{Math.round(fraction * 100)}%</strong>
              <span>{useShoot ? `${progress.shootDone} of ${progress.shootTotal}` : `${progress.current} of ${progress.total}`}</span>
              <span class="copy-file">{progress.currentFile}</span>
            </div>
          )}
          {props.routes && (
            <ul class="locked-routes" aria-label="Where these photos go">
              {(shown.length > 0 ? shown : CATEGORIES).map((c) => (
                <li key={c} data-category={c}>
                  <CategoryDot category={c} />
                  <span>{plural(row.lanes[c], c, CATEGORY_LABELS[c].toLowerCase())}</span>
                  <span class="route-arrow" aria-hidden="true">
                    →
                  </span>
                  <span class="locked-route" title="Chosen before the copy started">
                    {routeLabel(props.routes![c], false, props.editors)}
                  </span>
                </li>
              ))}
            </ul>
          )}
        </>
      }
    />
  );
}

export function CopyingView(props: { progress: ImportProgress; selection: ImportSelection | null; shoots: ShootListItem[]; jobs: Job[] }) {
  const api = useApi();
  const { progress } = props;
  const shownRef = useRef(0);
  const [shown, setShown] = useState(0);
  const [editors, setEditors] = useState<Editor[]>([]);
  const [thumb, setThumb] = useState<ImportThumb | null>(null);
  const passed = useRef(new Set<string>());
  const currentRef = useRef<string | null>(null);

  useEffect(() => {
    shownRef.current = monotonePercent(shownRef.current, progress.current, progress.total);
    setShown(shownRef.current);
  }, [progress.current, progress.total]);
  useEffect(() => {
    let live = true;
    api
      .getEditingOptions()
      .then((options) => live && setEditors(options.editors ?? []))
      .catch(() => undefined);
    const stop = api.on("import:thumb", (payload) => live && setThumb(payload));
    return () => {
      live = false;
      stop();
    };
  }, [api]);

  const selected = props.selection?.rows ?? [];
  // The shoot being copied is the one whose address begins the progress's shoot text; the
  // copy takes the shoots one after another, so one that was current and is no longer is done.
  const current = progress.booking !== "" ? (selected.find((r) => progress.booking.startsWith(r.address)) ?? null) : null;
  if (currentRef.current && currentRef.current !== current?.id) passed.current.add(currentRef.current);
  if (current) currentRef.current = current.id;
  if (progress.booking === "Misc") selected.forEach((r) => passed.current.add(r.id));
  const files = selected.reduce((sum, r) => sum + r.fileCount, 0) + (props.selection?.miscFiles ?? 0);
  return (
    <div class="copying">
      <div class="copy-head">
        <div>
          <h1>Copying files</h1>
          <div class="muted">
            {progress.total > 0
              ? `${progress.current} of ${progress.total} files`
              : `Getting ready to copy ${files} ${files === 1 ? "file" : "files"} from ${selected.length} ${selected.length === 1 ? "shoot" : "shoots"}`}
          </div>
        </div>
        <div class="copy-percent">{Math.round(shown)}%</div>
      </div>
      <div class={`progress-track big${progress.total === 0 ? " waiting" : ""}`}>
        <div class="progress-fill" style={{ width: `${shown}%` }} />
      </div>
      <div class="copy-scroll">
        <ShootList
          shoots={props.shoots}
          jobs={props.jobs}
          handed={selected.map((row) => ({
            id: row.id,
            time: row.firstTime ?? row.startTime,
            node: (
              <CopyShoot
                row={row}
                state={current?.id === row.id ? "current" : passed.current.has(row.id) ? "passed" : "waiting"}
                progress={progress}
                routes={props.selection?.routes[row.id]}
                editors={editors}
                thumb={current?.id === row.id ? thumb : null}
              />
            ),
          }))}
        />
      </div>
    </div>
  );
}

export function ImportDoneView({
  summary,
  leftOnCard,
  onDone,
}: {
  summary: ImportSummary;
  leftOnCard: number | null;
  onDone: () => void;
}) {
  const texts = doneTexts(summary, leftOnCard);
  return (
    <div class="center-view done-view">
      <div class="done-mark" aria-hidden="true">
        ✓
      </div>
      <h1>Transfer complete</h1>
      <p class="done-count">{texts.copied}</p>
      {texts.details.length > 0 && <p class="done-details">{texts.details.join(" · ")}</p>}
      {texts.ejected && <p>{texts.ejected}</p>}
      {texts.ejectFailures.length > 0 && (
        <div class="done-eject-failed" role="alert">
          {texts.ejectFailures.map((failure) => (
            <p key={failure}>{failure}</p>
          ))}
          <p class="muted">{EJECT_BY_HAND}</p>
        </div>
      )}
      <p class={`done-upload${summary.uploadConfirmed === true ? " confirmed" : ""}${texts.uploadWaiting ? " waiting" : ""}`} role="status">
        {texts.uploadWaiting && <span class="spinner" aria-hidden="true" />}
        {texts.upload}
      </p>
      {texts.leftOnCard && (
        <p class="done-left" role="note">
          {texts.leftOnCard}
        </p>
      )}
      <button class="button primary" onClick={onDone}>
        Done
      </button>
    </div>
  );
}
