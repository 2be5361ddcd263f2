// The page's one root component: the view the user is in, the state beside it, and every
// event of the native side that changes them.
import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { NativeApi } from "../native/api";
import type { ImportProgress, ImportSummary, Job, Routes, ScanProgress, ScanResult, ShootListItem } from "../native/types";
import { failureText } from "../native/transport";
import { AutoScan, autoScanSources } from "../logic/autoscan";
import { HOME_FALLBACK_MS, idleScreen } from "../logic/idle";
import { isExpiredSignIn, removedCardText, removedCardWasScanned } from "../logic/volumes";
import { timeMs } from "../logic/format";
import { shownScanPercent } from "../logic/progress";
import { filesLeftOnCard } from "../logic/summary";
import { JobListFeed, editingSwitches, type EditingSwitches } from "../logic/jobs";
import { pendingIds, readImportedLanes, withCountedLanes, writeImportedLanes } from "../logic/importedLanes";
import { KEYRING_NOTICE_KEY, LIGHTROOM_STEP_KEY, localStore, markSeen, sessionStore, wasSeen } from "../logic/seen";
import { errorHint, failedWork, shootsFailure, type ShootsFailure } from "../logic/errors";
import { ApiContext, EditingSwitchesContext, LightroomContext } from "./context";
import { forgetThumbnails } from "./thumbs";
import { AccountMenu, ErrorView, LoadingView, NoiseLayer, QuitConfirm, TitleBar } from "./Frame";
import { SignInView } from "../screens/SignInView";
import { DropboxSetupView, LightroomSetupView } from "../screens/Setup";
import { PreferencesView } from "../screens/PreferencesView";
import { SetupDial } from "../screens/SetupDial";
import { AppLocationBanner } from "../screens/AppLocationBanner";
import { useLightroomActions, usePluginStatus } from "./pluginStatus";
import { lightroomSetupDue } from "../logic/lightroom";
import { dialStep } from "../logic/dial";
import { HomeView, KeyringNotice } from "../screens/HomeView";
import { ReviewView, type ImportRequest } from "../screens/ReviewView";
import type { ImportSelection } from "../screens/CopyViews";
import { CopyingView, ImportDoneView } from "../screens/CopyViews";

export type View =
  | { kind: "loading" }
  | { kind: "login" }
  | { kind: "idle" }
  // `percent`: how far the scan is shown to be, which never goes down.
  | { kind: "scanning"; progress: ScanProgress; percent: number }
  | { kind: "review"; result: ScanResult }
  | { kind: "copying"; progress: ImportProgress }
  | { kind: "done"; summary: ImportSummary; settled: boolean }
  | { kind: "error"; message: string; title?: string; hint?: string };

const STARTING_SCAN: ScanProgress = { phase: "scanning", current: 0, total: 0, message: "Starting scan..." };
const STARTING_COPY: ImportProgress = { current: 0, total: 0, shootDone: 0, shootTotal: 0, currentFile: "", booking: "" };
const REFRESH_MS = 30_000;

export function App({ api }: { api: NativeApi }) {
  const [view, setViewState] = useState<View>({ kind: "loading" });
  const viewRef = useRef<View>(view);
  const setView = useCallback((next: View) => {
    viewRef.current = next;
    setViewState(next);
  }, []);

  const [signedIn, setSignedIn] = useState(false);
  const [accountLabel, setAccountLabel] = useState<string | null>(null);
  const [hasAutoEnhanceKey, setHasAutoEnhanceKey] = useState(false);
  // The shoots of the import going on, and a count of the times their lane counts were read
  // again from their folders once it finished (the list shows them from local storage).
  const importedIds = useRef<string[]>([]);
  const [, setLanesRecounted] = useState(0);
  // `ended`: the import is over (done or stopped), so a shoot its folder does not count was
  // not copied.
  const recountImportedLanes = useCallback(
    (ids: string[], ended: boolean) => {
      if (ids.length === 0) return;
      api
        .shootLanes(ids)
        .then((counted) => {
          if (!counted) return;
          const storage = typeof localStorage === "undefined" ? undefined : localStorage;
          writeImportedLanes(storage, withCountedLanes(readImportedLanes(storage), counted, ended ? ids : []));
          setLanesRecounted((n) => n + 1);
        })
        .catch(() => undefined);
    },
    [api],
  );
  // Shoots left pending by an import this page did not see end are confirmed once their folders
  // count them.
  useEffect(() => {
    const storage = typeof localStorage === "undefined" ? undefined : localStorage;
    recountImportedLanes(pendingIds(readImportedLanes(storage)), false);
  }, [recountImportedLanes]);
  // Whether the sign-in outlives this run (a keyring keeps it); null until known.
  const [keepsSignIn, setKeepsSignIn] = useState<boolean | null>(null);
  const [keyringNoticeSeen, setKeyringNoticeSeen] = useState(() => wasSeen(localStore(), KEYRING_NOTICE_KEY));
  const seeKeyringNotice = useCallback(() => {
    markSeen(localStore(), KEYRING_NOTICE_KEY);
    setKeyringNoticeSeen(true);
  }, []);
  // Started as the demo (the session says so).
  const [demo, setDemo] = useState(false);
  const [prefsOpen, setPrefsOpen] = useState(() => new URLSearchParams(window.location.search).has("settings"));
  const [configCounter, setConfigCounter] = useState(0);
  const [importsFinished, setImportsFinished] = useState(0);
  const [refreshCounter, setRefreshCounter] = useState(0);
  const lastSources = useRef<string[]>([]);
  const [importSelection, setImportSelection] = useState<ImportSelection | null>(null);
  const scanResult = useRef<ScanResult | null>(null);
  const [dropboxConfirmed, setDropboxConfirmed] = useState<boolean | undefined>(undefined);
  const [lightroomStepSkipped, setLightroomStepSkipped] = useState(false);
  const [lightroomFinished, setLightroomFinished] = useState(() => wasSeen(sessionStore(), LIGHTROOM_STEP_KEY));
  const finishLightroomStep = useCallback(() => {
    markSeen(sessionStore(), LIGHTROOM_STEP_KEY);
    setLightroomFinished(true);
  }, []);
  const [lightroomSetup, setLightroomSetup] = useState(false);
  const [homeReady, setHomeReady] = useState(false);
  const [jobs, setJobs] = useState<Job[]>([]);
  const jobFeed = useMemo(() => new JobListFeed(setJobs), []);
  const [sources, setSources] = useState<string[]>([]);
  const [shoots, setShoots] = useState<ShootListItem[]>([]);
  const [shootsLoading, setShootsLoading] = useState(false);
  const [shootListFailure, setShootListFailure] = useState<ShootsFailure | null>(null);
  const [askQuit, setAskQuit] = useState(false);
  // Said on home after the scanned card was taken out; the scan it cut short is not listened to.
  const [removedNotice, setRemovedNotice] = useState<string | null>(null);
  const scanAbandoned = useRef(false);

  // Quitting part-way through a copy is asked first.
  const requestQuit = useCallback(() => {
    if (viewRef.current.kind === "copying") setAskQuit(true);
    else api.quitApp().catch(() => undefined);
  }, [api]);

  const bumpConfig = useCallback(() => setConfigCounter((n) => n + 1), []);

  // Scans.
  const startScan = useCallback(
    (volumes: string[], full = false) => {
      lastSources.current = volumes;
      scanAbandoned.current = false;
      setRemovedNotice(null);
      setView({ kind: "scanning", progress: STARTING_SCAN, percent: 0 });
      api.startScan(volumes, full).catch((error) => {
        // The scan reports by events; a call the native side refused sends none, so the
        // sentence is shown rather than a scan that never moves.
        if (viewRef.current.kind === "scanning") {
          setView({ kind: "error", title: "The scan didn't start", message: failureText(error) });
        }
      });
    },
    [api, setView],
  );

  const autoScan = useMemo(
    () =>
      new AutoScan(() => {
        Promise.all([api.listVolumes(), api.getConfig()])
          .then(([volumes, config]) => {
            const take = autoScanSources(volumes, config.iphoneEnabled === true);
            if (take.length > 0 && viewRef.current.kind === "idle") startScan(take);
          })
          .catch(() => undefined);
      }),
    [api, startScan],
  );

  const reset = useCallback(() => {
    scanResult.current = null;
    forgetThumbnails();
    setView({ kind: "idle" });
  }, [setView]);

  const signOut = useCallback(() => {
    setPrefsOpen(false);
    api
      .logout()
      .catch(() => undefined)
      .finally(() => {
        setSignedIn(false);
        setAccountLabel(null);
        setView({ kind: "login" });
      });
  }, [api, setView]);

  const signedInAs = useCallback(
    (label: string | null, autoEnhance: boolean) => {
      setSignedIn(true);
      setAccountLabel(label);
      setHasAutoEnhanceKey(autoEnhance);
      setView({ kind: "idle" });
    },
    [setView],
  );

  // Once signed in the secret store has been tried, so the session says whether it keeps the key.
  useEffect(() => {
    if (!signedIn) return;
    api
      .getSession()
      .then((session) => setKeepsSignIn(session.keepsSignIn !== false))
      .catch(() => undefined);
  }, [api, signedIn]);

  // Start.
  useEffect(() => {
    api
      .setService("palomex")
      .catch(() => undefined)
      .then(() => api.getSession())
      .then((session) => {
        setDemo(session.demo === true);
        if (session.loggedIn) signedInAs(null, session.hasAutoEnhanceKey);
        else setView({ kind: "login" });
      })
      .catch(() => setView({ kind: "login" }));
    api
      .jobsList()
      .then(jobFeed.asked())
      .catch(() => undefined);
    const timer = setTimeout(() => setHomeReady(true), HOME_FALLBACK_MS);
    return () => clearTimeout(timer);
  }, [api, setView, signedInAs, jobFeed]);

  // Scan events, made again at each change of view so that they see the view shown.
  useEffect(() => {
    const stops = [
      api.on("scan:progress", (progress) => {
        if (scanAbandoned.current) return;
        const shown = viewRef.current;
        setView({ kind: "scanning", progress, percent: shownScanPercent(shown.kind === "scanning" ? shown.percent : 0, progress) });
      }),
      api.on("scan:complete", (result) => {
        if (scanAbandoned.current) return;
        scanResult.current = result;
        forgetThumbnails();
        setView({ kind: "review", result });
      }),
      api.on("scan:error", ({ message }) => {
        if (scanAbandoned.current && viewRef.current.kind !== "copying") return;
        if (isExpiredSignIn(message)) {
          setSignedIn(false);
          setView({ kind: "login" });
        } else {
          // Import failures come by the same event; the advice follows what failed and why.
          const work = failedWork(viewRef.current);
          if (viewRef.current.kind === "copying") recountImportedLanes(importedIds.current, true);
          setView({
            kind: "error",
            title: work === "scan" ? undefined : "The import stopped",
            message,
            hint: errorHint(work, message),
          });
        }
      }),
      api.on("volume:removed", ({ name }) => {
        const kind = viewRef.current.kind;
        if ((kind === "scanning" || kind === "review") && removedCardWasScanned(lastSources.current, name)) {
          scanAbandoned.current = kind === "scanning";
          setRemovedNotice(removedCardText(kind, name));
          reset();
        }
      }),
    ];
    return () => stops.forEach((stop) => stop());
  }, [api, view.kind, setView, reset, recountImportedLanes]);

  // Events that do not depend on the view.
  useEffect(() => {
    const stops = [
      api.on("import:progress", (progress) => setView({ kind: "copying", progress })),
      api.on("import:complete", (summary) => {
        setView({ kind: "done", summary, settled: false });
        setImportsFinished((n) => n + 1);
        recountImportedLanes(importedIds.current, true);
      }),
      // The upload wait's outcome comes before the eject and the hand-offs, and is replaced in turn
      // by the settled summary.
      api.on("dropbox:waited", (summary) => {
        const shown = viewRef.current;
        if (shown.kind === "done" && !shown.settled) setView({ kind: "done", summary, settled: false });
      }),
      api.on("import:settled", (summary) => {
        if (viewRef.current.kind === "done") setView({ kind: "done", summary, settled: true });
      }),
      api.on("volume:detected", () => autoScan.detected(viewRef.current.kind === "idle")),
      api.on("jobs:update", (list) => jobFeed.updated(list)),
      api.on("automation:moved", () => bumpConfig()),
      api.on("auth:signed-in", ({ email, hasAutoEnhanceKey: key }) => signedInAs(email, key)),
      api.on("navigate", (target) => {
        if (target === "sign-out") signOut();
      }),
    ];
    return () => stops.forEach((stop) => stop());
  }, [api, autoScan, bumpConfig, setView, signedInAs, signOut, jobFeed, recountImportedLanes]);

  // Leaving the idle view cancels a pending automatic scan.
  useEffect(() => {
    if (view.kind !== "idle") autoScan.cancel();
  }, [view.kind, autoScan]);

  // The idle view's settings and attached sources; whether this computer edits, for the rows
  // of work queued for it.
  const [switches, setSwitches] = useState<EditingSwitches | null>(null);
  useEffect(() => {
    if (view.kind !== "idle") return;
    api
      .getConfig()
      .then((config) => {
        setDropboxConfirmed(config.dropboxRootConfirmed !== false);
        setLightroomStepSkipped(config.lightroomStepSkipped === true);
        setSwitches(editingSwitches(config));
      })
      .catch(() => undefined);
  }, [api, view.kind, configCounter]);

  useEffect(() => {
    if (view.kind !== "idle") return;
    const refresh = () => api.listVolumes().then(setSources).catch(() => undefined);
    refresh();
    const stops = [api.on("volume:detected", refresh), api.on("volume:removed", refresh)];
    return () => stops.forEach((stop) => stop());
  }, [api, view.kind]);

  // The shoot list; a reply to an older request is dropped. While the service keeps a request
  // waiting, a reload asked for meanwhile follows it rather than piling up beside it: the page's
  // other commands share its few connections.
  const shootRequest = useRef(0);
  const listing = useRef<{ busy: boolean; again: boolean }>({ busy: false, again: false });
  const [listAgain, setListAgain] = useState(0);
  useEffect(() => {
    if (!signedIn) {
      setShootsLoading(false);
      return;
    }
    if (listing.current.busy) {
      listing.current.again = true;
      return;
    }
    listing.current.busy = true;
    const request = ++shootRequest.current;
    setShootsLoading(true);
    api
      .listShoots()
      .then((list) => {
        if (request !== shootRequest.current) return;
        setShoots([...list].sort((a, b) => timeMs(b.startTime) - timeMs(a.startTime)));
        setShootListFailure(null);
      })
      .catch((error) => {
        if (request === shootRequest.current) setShootListFailure(shootsFailure(failureText(error)));
      })
      .finally(() => {
        if (request === shootRequest.current) setShootsLoading(false);
        listing.current.busy = false;
        if (listing.current.again) {
          listing.current.again = false;
          setListAgain((n) => n + 1);
        }
      });
  }, [api, signedIn, configCounter, importsFinished, refreshCounter, listAgain]);

  // Refresh on focus, on becoming visible and every 30 seconds.
  const [nextRefresh, setNextRefresh] = useState(() => Date.now() + REFRESH_MS);
  useEffect(() => {
    const bump = () => setRefreshCounter((n) => n + 1);
    const onVisible = () => document.visibilityState === "visible" && bump();
    window.addEventListener("focus", bump);
    document.addEventListener("visibilitychange", onVisible);
    setNextRefresh(Date.now() + REFRESH_MS);
    const timer = setInterval(() => {
      setNextRefresh(Date.now() + REFRESH_MS);
      bump();
    }, REFRESH_MS);
    return () => {
      window.removeEventListener("focus", bump);
      document.removeEventListener("visibilitychange", onVisible);
      clearInterval(timer);
    };
  }, []);

  // The platform key (and Ctrl) with "," opens preferences, with "q" quits.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!(event.metaKey || event.ctrlKey)) return;
      const key = event.key.toLowerCase();
      if (key === ",") {
        event.preventDefault();
        if (view.kind !== "login" && view.kind !== "loading") setPrefsOpen(true);
      } else if (key === "q") {
        event.preventDefault();
        requestQuit();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [view.kind, requestQuit]);

  const startImport = useCallback(
    (request: ImportRequest) => {
      setImportSelection({ ids: request.selectedIds, routes: request.routes, rows: request.rows, miscFiles: request.miscFiles });
      importedIds.current = request.selectedIds;
      setView({ kind: "copying", progress: STARTING_COPY });
      api
        .startImport({
          selectedIds: request.selectedIds,
          routes: request.routes,
          miscClusterIds: request.miscClusterIds,
          sourceVolumes: lastSources.current.length > 0 ? lastSources.current : null,
          editFirst: request.editFirst,
        })
        .catch((error) => {
          // The import reports by events; a call the native side refused sends none.
          if (viewRef.current.kind === "copying") {
            setView({
              kind: "error",
              title: "The import didn't start",
              message: failureText(error),
              hint: "Nothing was copied: the card is as it was.",
            });
          }
        });
    },
    [api, setView],
  );

  const login = useCallback(
    async (email: string, password: string) => {
      const result = await api.login(email, password);
      if (result.success) {
        signedInAs(email, result.hasAutoEnhanceKey);
        return null;
      }
      return result.error ?? "Login failed";
    },
    [api, signedInAs],
  );

  // The Lightroom plug-in's status, for the idle view's choice, its setup screen and the
  // tools card; the one-time setup once begun stays until it is finished.
  const plugin = usePluginStatus(api, view.kind === "idle" || prefsOpen);
  const lightroomActions = useLightroomActions(api, plugin);
  useEffect(() => {
    setLightroomSetup((wasSet) =>
      lightroomSetupDue({
        wasSet,
        idle: view.kind === "idle",
        dropboxConfirmed,
        stepSkipped: lightroomStepSkipped,
        finished: lightroomFinished,
        status: plugin.status,
      }),
    );
  }, [view.kind, dropboxConfirmed, lightroomStepSkipped, lightroomFinished, plugin.status]);

  const closePrefs = useCallback(() => {
    setPrefsOpen(false);
    bumpConfig();
  }, [bumpConfig]);

  const idleChoice = idleScreen({
    dropboxConfirmed,
    lightroomSetup,
    pluginStatusKnown: plugin.status != null,
    pluginHasState: (plugin.status?.state ?? "") !== "",
    msSinceLoad: homeReady ? HOME_FALLBACK_MS : 0,
  });

  // Home while idle and while a scan runs: the scan only adds its progress.
  const home = (loading: boolean, progress?: ScanProgress, percent?: number) => (
    <HomeView
      shoots={shoots}
      loading={loading}
      failure={shootListFailure}
      nextTry={nextRefresh}
      sources={sources}
      jobs={jobs}
      lightroomUpdatedAt={plugin.status?.updatedAt}
      onScan={startScan}
      progress={progress}
      percent={percent}
      notice={keepsSignIn === false && !keyringNoticeSeen ? <KeyringNotice demo={demo} onSeen={seeKeyringNotice} /> : null}
    />
  );
  let body;
  switch (view.kind) {
    case "loading":
      body = <LoadingView />;
      break;
    case "login":
      body = <SignInView onLogin={login} demo={demo} />;
      break;
    case "idle":
      if (idleChoice === "dropbox-setup") body = <DropboxSetupView onDone={bumpConfig} />;
      else if (idleChoice === "lightroom-setup")
        body = <LightroomSetupView plugin={plugin} actions={lightroomActions} onFinish={finishLightroomStep} />;
      else if (idleChoice === "home") body = home(shootsLoading);
      else body = null;
      break;
    case "scanning":
      body = home(false, view.progress, view.percent);
      break;
    case "review":
      body = (
        <ReviewView
          result={view.result}
          shoots={shoots}
          jobs={jobs}
          hasAutoEnhanceKey={hasAutoEnhanceKey}
          configCounter={configCounter}
          onBack={reset}
          onFullScan={() => startScan(lastSources.current, true)}
          onPreferences={() => setPrefsOpen(true)}
          onImport={startImport}
        />
      );
      break;
    case "copying":
      body = <CopyingView progress={view.progress} selection={importSelection} shoots={shoots} jobs={jobs} />;
      break;
    case "done":
      body = (
        <ImportDoneView
          summary={view.summary}
          leftOnCard={filesLeftOnCard(view.summary, scanResult.current?.totalFilesOnCard, importSelection?.miscFiles ?? 0)}
          onDone={reset}
        />
      );
      break;
    case "error":
      body = <ErrorView title={view.title} message={view.message} hint={view.hint} onBack={reset} />;
      break;
  }

  const framed = view.kind !== "login" && view.kind !== "loading";
  return (
    <ApiContext.Provider value={api}>
      <LightroomContext.Provider value={plugin.status?.lightroomInstalled === true}>
        <EditingSwitchesContext.Provider value={switches}>
        <div class="panel" data-view={view.kind}>
          <NoiseLayer />
          <TitleBar onHide={() => api.hideWindow().catch(() => undefined)}>
            {framed && (
              <AccountMenu
                label={accountLabel}
                onPreferences={() => setPrefsOpen(true)}
                onSignOut={signOut}
                onQuit={requestQuit}
              />
            )}
          </TitleBar>
          <AppLocationBanner />
          <SetupDial step={prefsOpen && framed ? null : dialStep(view.kind, dropboxConfirmed, view.kind === "idle" && idleChoice === "lightroom-setup")} />
          <main class="content">
            {prefsOpen && framed ? (
              <PreferencesView onBack={closePrefs} plugin={plugin} actions={lightroomActions} jobs={jobs} />
            ) : (
              <>
                {removedNotice && view.kind === "idle" && (
                  <div class="notice warn removed-card" role="status">
                    <span>{removedNotice}</span>
                    <button class="link" onClick={() => setRemovedNotice(null)}>
                      OK
                    </button>
                  </div>
                )}
                {body}
              </>
            )}
          </main>
          {askQuit && (
            <QuitConfirm
              onStay={() => setAskQuit(false)}
              onQuit={() => {
                setAskQuit(false);
                api.quitApp().catch(() => undefined);
              }}
            />
          )}
        </div>
        </EditingSwitchesContext.Provider>
      </LightroomContext.Provider>
    </ApiContext.Provider>
  );
}
