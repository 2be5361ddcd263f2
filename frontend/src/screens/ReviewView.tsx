// "Card in the reader": the shoots found on the card, the groups that belong to none, and per
// shoot and category where the photos go next. Each correction goes to the native side first;
// the page changes its own copy only when the native side answers that it made the change.
import { useEffect, useMemo, useState } from "preact/hooks";
import type { AppConfig, BookingSummary, CategoryName, Editor, EditStep, Job, Lanes, Routes, ScanFile, ScanResult, ShootListItem, UnmatchedCluster } from "../native/types";
import { CATEGORIES } from "../native/types";
import { failureText } from "../native/transport";
import { useApi } from "../app/context";
import { smallThumbDataUrl, thumbnailUrl } from "../app/thumbs";
import {
  applyDefaultRoutes,
  assignCluster,
  bookingChoices,
  cardSummary,
  clusterToMisc,
  displayList,
  footer,
  importPlan,
  importedFileCount,
  initialReview,
  isSkipped,
  moveBooking,
  moveFiles,
  routesOf,
  selectAll,
  selectNewOnly,
  selectNone,
  setCategory,
  setRoute,
  shootCreated,
  toggleSelected,
  toggleSkipped,
  type FileSource,
  type ReviewBooking,
  type ReviewState,
  visitsWithCounts,
} from "../logic/review";
import { chooseRoute, toggleStep } from "../logic/routes";
import { readImportedLanes, withImportedLanes, withThumb, writeImportedLanes } from "../logic/importedLanes";
import { groupJobs } from "../logic/jobs";
import { groupOf, shootStanding } from "../logic/shootList";
import { LaneChart } from "./LaneChart";
import { laneTimes, type LaneTimes } from "../logic/lanes";
import { isClip } from "../logic/blocks";
import { NeedsShootCard } from "./NeedsShootCard";
import { PhotoBlocks } from "./PhotoBlocks";
import { RouteRow } from "./Routes";
import { ShootCard } from "./ShootCard";

export interface ImportRequest {
  selectedIds: string[];
  routes: Record<string, Routes>;
  miscClusterIds: string[] | null;
  editFirst: boolean;
  // The selected shoots as the review left them, for the copy screen.
  rows: CopyRow[];
  // Files of the groups sent to Misc.
  miscFiles: number;
}

export interface CopyRow {
  id: string;
  address: string;
  clientName: string;
  startTime: string;
  firstTime: string | null;
  lastTime: string | null;
  lanes: Lanes;
  // When each lane's first photo was taken.
  times: LaneTimes;
  fileCount: number;
  videoCount: number;
  firstIndex?: number;
}

interface Props {
  result: ScanResult;
  shoots: ShootListItem[];
  jobs: Job[];
  hasAutoEnhanceKey: boolean;
  configCounter: number;
  onBack: () => void;
  onFullScan: () => void;
  onPreferences: () => void;
  onImport: (request: ImportRequest) => void;
}

function RowThumb({ index, stored, children }: { index?: number; stored?: string; children: (src: string | null) => preact.JSX.Element }) {
  const api = useApi();
  const [src, setSrc] = useState<string | null>(stored ?? null);
  useEffect(() => {
    if (stored || index === undefined) return;
    let live = true;
    thumbnailUrl(api, index).then((u) => live && setSrc(u));
    return () => {
      live = false;
    };
  }, [api, index, stored]);
  return children(src);
}

export function ReviewView(props: Props) {
  const api = useApi();
  const { result } = props;
  const [state, setState] = useState<ReviewState>(() => initialReview(result, props.hasAutoEnhanceKey));
  const [config, setConfig] = useState<AppConfig | null>(null);
  const [editors, setEditors] = useState<Editor[]>([]);
  const [editorsLoaded, setEditorsLoaded] = useState(false);
  const [photosOpen, setPhotosOpen] = useState<string[]>([]);
  const [problem, setProblem] = useState<string | null>(null);
  const [starting, setStarting] = useState(false);

  useEffect(() => setState(initialReview(result, props.hasAutoEnhanceKey)), [result, props.hasAutoEnhanceKey]);

  useEffect(() => {
    let live = true;
    api
      .getConfig()
      .then((c) => live && setConfig(c))
      .catch(() => undefined)
      .then(() => api.getEditingOptions())
      .then((options) => {
        if (!live) return;
        setEditors(options.editors ?? []);
        setEditorsLoaded(true);
        setState((s) => applyDefaultRoutes(s, options.defaultRoutes));
      })
      .catch(() => {
        if (!live) return;
        setEditors([]);
        setEditorsLoaded(false);
      });
    return () => {
      live = false;
    };
  }, [api, props.configCounter]);

  const rows = useMemo(() => displayList(state, result), [state, result]);
  const choices = useMemo(() => bookingChoices(state, result), [state, result]);
  const foot = footer(state, rows, config, editors, props.jobs);
  const cache = readImportedLanes(typeof localStorage === "undefined" ? undefined : localStorage);
  const groups = useMemo(() => groupJobs(props.jobs), [props.jobs]);

  // Runs one correction: the native side first, the page's copy only on true.
  const correct = async (call: () => Promise<boolean>, apply: (s: ReviewState) => ReviewState): Promise<boolean> => {
    setProblem(null);
    try {
      if (await call()) {
        setState(apply);
        return true;
      }
      setProblem("That change didn't take. The card may have changed; try a full scan.");
    } catch (error) {
      setProblem(failureText(error));
    }
    return false;
  };

  const moveFilesTo = (from: FileSource, files: ScanFile[], target: BookingSummary) => {
    if (files.length === 0 || (from.kind === "booking" && from.id === target.id)) return;
    void correct(
      () => api.reassignFiles(files.map((f) => f.index), target.id),
      (s) => moveFiles(s, result, from, files, target),
    );
  };

  const setFilesCategory = (files: ScanFile[], category: CategoryName) =>
    correct(
      () => api.setFileCategory(files.map((f) => f.index), category),
      (s) => setCategory(s, files.map((f) => f.index), category),
    );

  const chooseFor = (row: ReviewBooking, category: CategoryName, value: string) => {
    const id = row.booking.id;
    if (value === "skip") {
      setState((s) => toggleSkipped(s, id, category));
    } else if (value.startsWith("shoot:")) {
      const target = choices.find((b) => b.id === value.slice("shoot:".length));
      if (target) moveFilesTo({ kind: "booking", id }, row.files.filter((f) => f.category === category), target);
    } else {
      setState((s) => setRoute(s, id, category, chooseRoute(routesOf(s, id)[category], value as "here")));
    }
  };

  const toggleStepFor = (id: string, category: CategoryName, step: EditStep) =>
    setState((s) => setRoute(s, id, category, toggleStep(routesOf(s, id)[category], category, step), false));

  const openPhotos = (row: ReviewBooking) => {
    const id = row.booking.id;
    if (photosOpen.includes(id)) {
      setPhotosOpen(photosOpen.filter((p) => p !== id));
      return;
    }
    api.prefetchThumbnails(row.files.map((f) => f.index)).catch(() => undefined);
    setPhotosOpen([...photosOpen, id]);
  };

  const bookCluster = async (cluster: UnmatchedCluster, clientName: string) => {
    try {
      const shoot = await api.createShoot({
        clusterId: cluster.id,
        address: cluster.place ?? "",
        city: cluster.city,
        region: cluster.state,
        postalCode: cluster.postalCode,
        clientName: clientName === "" ? "Unassigned" : clientName,
        startTime: cluster.firstTime,
      });
      setState((s) => shootCreated(s, result, cluster, shoot));
      return true;
    } catch {
      return false;
    }
  };

  const start = async () => {
    if (foot.button.opensPreferences) {
      props.onPreferences();
      return;
    }
    const plan = importPlan(state, rows, editors, editorsLoaded);
    setStarting(true);
    setProblem(null);
    try {
      if (plan.skipIndices.length > 0) await api.skipFiles(plan.skipIndices);
    } catch (error) {
      setStarting(false);
      setProblem(`The photos left on the card couldn't be set aside, so nothing was imported: ${failureText(error)}`);
      return;
    }
    const storage = typeof localStorage === "undefined" ? undefined : localStorage;
    let lanesCache = readImportedLanes(storage);
    // Pending until each shoot's folder holds its files: an import that stops first leaves
    // the shoots it did not copy still to import.
    for (const entry of plan.lanes) lanesCache = withImportedLanes(lanesCache, entry.id, entry.lanes, true);
    writeImportedLanes(storage, lanesCache);
    // The small pictures are drawn while the copy starts; a failure only leaves one out.
    for (const entry of plan.lanes) {
      if (!entry.firstFile || !lanesCache[entry.id]) continue;
      smallThumbDataUrl(api, entry.firstFile.index)
        .then((thumb) => {
          if (thumb) writeImportedLanes(storage, withThumb(readImportedLanes(storage), entry.id, thumb));
        })
        .catch(() => undefined);
    }
    const byId = new Map(rows.map((r) => [r.booking.id, r]));
    const copyRows: CopyRow[] = plan.lanes.map((entry) => {
      const row = byId.get(entry.id)!;
      const b = row.booking;
      return {
        id: b.id,
        address: b.address,
        clientName: b.clientName,
        startTime: b.startTime,
        firstTime: row.firstTime,
        lastTime: row.lastTime,
        lanes: entry.lanes,
        times: laneTimes(row.files, isClip),
        // What this import takes: the skipped categories stay on the card.
        fileCount: importedFileCount(state, row),
        videoCount: row.videoCount,
        firstIndex: entry.firstFile?.index,
      };
    });
    props.onImport({
      selectedIds: plan.selectedIds,
      routes: plan.routes,
      miscClusterIds: plan.miscClusterIds,
      editFirst: plan.editFirst,
      rows: copyRows,
      miscFiles: state.miscCount,
    });
  };

  const selectedCount = state.selected.length;
  return (
    <div class="review">
      <div class="view-header">
        <button class="back-button" onClick={props.onBack} title="Back" aria-label="Back">
          ‹
        </button>
        <div class="view-title">
          <h1>Card in the reader</h1>
          <div class="muted">{cardSummary(result)}</div>
        </div>
        <button class="button small ghost" title="Rescan without the 14-day filter" onClick={props.onFullScan}>
          Full scan
        </button>
      </div>
      {result.categoriesFromExposureOnly && (
        <div class="notice">
          Sorted by exposure alone this time, so a shaded exterior may be sitting with the interiors. Worth a look before you send anything to an editor.
        </div>
      )}
      {problem && (
        <div class="notice warn" role="alert">
          {problem}
        </div>
      )}

      <div class="review-scroll">
        <div class="selection-bar">
          <span class="selection-count">{selectedCount} selected</span>
          <span class="selection-actions">
            <button class="link" onClick={() => setState((s) => selectAll(s, rows))}>
              All
            </button>
            <button class="link" onClick={() => setState((s) => selectNewOnly(s, rows))}>
              New only
            </button>
            <button class="link" onClick={() => setState(selectNone)}>
              None
            </button>
          </span>
        </div>

        <div class="shoot-list">
          {rows.map((row) => {
            const id = row.booking.id;
            const selected = state.selected.includes(id);
            const routes = routesOf(state, id);
            const others = choices.filter((b) => b.id !== id);
            const lanes = { ...row.categoryCounts, clip: row.videoCount };
            const shown = CATEGORIES.filter((c) => row.categoryCounts[c] > 0);
            const categories = shown.length > 0 ? shown : CATEGORIES;
            const job = props.jobs.find((j) => j.bookingId === id && (j.status === "running" || j.status === "waiting")) ?? null;
            // A shoot already in its folders reads as it does on home.
            const standing = row.fullyImported
              ? shootStanding(props.shoots.find((s) => s.id === id) ?? null, groupOf(groups, row.booking), true)
              : null;
            return (
              <RowThumb key={id} index={row.files[0]?.index} stored={cache[id]?.thumb}>
                {(thumb) => (
                  <ShootCard
                    id={id}
                    state={standing ? (standing.failed ? "failed" : standing.state) : selected ? "ready" : "skip"}
                    label={standing?.label}
                    startTime={row.booking.firstTime ?? row.booking.startTime}
                    thumb={thumb}
                    address={
                      <label class="address-select">
                        <span>{row.booking.address}</span>
                        <select
                          aria-label={`Move every photo of ${row.booking.address} to another shoot`}
                          value={id}
                          onChange={(e) => {
                            const target = choices.find((b) => b.id === e.currentTarget.value);
                            e.currentTarget.value = id;
                            if (target)
                              void correct(
                                () => api.reassignBooking(id, target.id),
                                (s) => moveBooking(s, result, row, target),
                              );
                          }}
                        >
                          <option value={id}>{row.booking.address}</option>
                          <optgroup label="These photos belong to">
                            {others.map((b) => (
                              <option key={b.id} value={b.id}>
                                {b.address} · {b.clientName}
                              </option>
                            ))}
                          </optgroup>
                        </select>
                      </label>
                    }
                    clientName={row.booking.clientName}
                    lanes={lanes}
                    fileCount={row.fileCount}
                    videoCount={row.videoCount}
                    imported={row.booking.alreadyIngested ? { existing: row.booking.existingFileCount, found: row.booking.fileCount } : null}
                    visionMatched={row.booking.visionMatched}
                    appointments={visitsWithCounts(row.booking.appointments, row.files)}
                    job={job}
                    selected={selected}
                    onToggle={row.fullyImported ? undefined : () => setState((s) => toggleSelected(s, row))}
                    timelineOpen={selected && row.files.length > 0}
                    timeline={
                      <>
                        <LaneChart lanes={lanes} firstTime={row.firstTime} lastTime={row.lastTime} times={laneTimes(row.files, isClip)} />
                        <div class="routes">
                          {categories.map((c) => (
                            <RouteRow
                              key={c}
                              category={c}
                              count={row.categoryCounts[c]}
                              route={routes[c]}
                              skipped={isSkipped(state, id, c)}
                              editors={editors}
                              hasAutoEnhanceKey={props.hasAutoEnhanceKey}
                              otherBookings={others}
                              onChoose={(value) => chooseFor(row, c, value)}
                              onToggleStep={(step) => toggleStepFor(id, c, step)}
                            />
                          ))}
                        </div>
                        {row.files.length > 0 && (
                          <button class="button small ghost photos-toggle" onClick={() => openPhotos(row)}>
                            {photosOpen.includes(id) ? "Hide" : "Photos"}
                          </button>
                        )}
                        {photosOpen.includes(id) && (
                          <PhotoBlocks
                            files={row.files}
                            canChangeCategory={true}
                            targets={others}
                            onCategory={setFilesCategory}
                            onMove={(files, target) => moveFilesTo({ kind: "booking", id }, files, target)}
                          />
                        )}
                      </>
                    }
                  />
                )}
              </RowThumb>
            );
          })}
        </div>

        {(state.clusters.length > 0 || state.clusterOutcomes.length > 0) && (
          <section class="needs">
            <h2>Needs a shoot</h2>
            {state.clusterOutcomes.map((o) => (
              <div key={o.cluster.id} class="needs-done">
                <span class="done-tick">✓</span> {o.text}
              </div>
            ))}
            {state.clusters.map((cluster) => (
              <NeedsShootCard
                key={cluster.id}
                cluster={cluster}
                choices={choices}
                onBook={(client) => bookCluster(cluster, client)}
                onMove={async (target) => {
                  await correct(
                    () => api.assignCluster(cluster.id, target.id),
                    (s) => assignCluster(s, result, cluster, target),
                  );
                }}
                onMisc={() => setState((s) => clusterToMisc(s, cluster))}
                onMoveFiles={(files, target) => moveFilesTo({ kind: "cluster", id: cluster.id }, files, target)}
                onCategory={setFilesCategory}
              />
            ))}
          </section>
        )}
      </div>

      <footer class="review-footer">
        <div class="footer-text">
          <div class="footer-count">{foot.countText}</div>
          <div class="footer-destination">
            {foot.destination}
            {foot.showChange && (
              <button class="link" onClick={props.onPreferences}>
                Change
              </button>
            )}
          </div>
          {foot.editFirst && (
            <label class="edit-first">
              <input type="checkbox" checked={state.editFirst} onChange={(e) => setState((s) => ({ ...s, editFirst: e.currentTarget.checked }))} />
              <span>{foot.editFirst.label}</span>
              <span class="muted"> {foot.editFirst.note}</span>
            </label>
          )}
        </div>
        <button class="button primary import-button" disabled={foot.button.disabled || starting} onClick={start}>
          {foot.button.text}
        </button>
      </footer>
    </div>
  );
}
