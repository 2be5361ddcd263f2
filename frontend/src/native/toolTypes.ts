// The records of the editing tools, the Lightroom plug-in, the automation role and the
// application itself, as the page reads them.

export type LrPluginState = "" | "installed" | "missing" | "conflict" | "elsewhere" | "failed";
export type LrRestartPhase = "quitting" | "waiting" | "opening";

export interface LrPluginStatus {
  state: LrPluginState;
  path: string | null;
  conflictKind: "registered" | "folder" | null;
  version: string | null;
  error: string | null;
  disabled: boolean;
  lightroomInstalled: boolean;
  lightroomRunning: boolean;
  alive: boolean;
  restartNeeded: boolean;
  updatePending: boolean;
  updatedAt: string | null;
  restart: LrRestartPhase | null;
  restartError: string | null;
  presetsMissing: string[];
}

export interface QcRun {
  id: string;
  shoot: string;
  folder: string;
  bookingId?: string | null;
  jobId?: string | null;
  dryRun: boolean;
  status: "running" | "done" | "failed";
  startedAt: string;
  finishedAt?: string | null;
  photos?: number | null;
  needCorrection?: number | null;
  corrected?: number | null;
  reverted?: number | null;
  collection?: string | null;
  error?: string | null;
  logPath?: string;
  lastLine?: string | null;
  progress?: number | null;
  caption?: string | null;
  kind?: string | null;
}

export interface EditingToolsSetup {
  running: boolean;
  step: string;
  doneMb: number;
  totalMb: number;
  error: string | null;
  retryInSecs: number | null;
}

export interface ToolVersion {
  name: string;
  version: string;
}

export interface QcStatusReport {
  enabled: boolean;
  python: {
    path: string | null;
    ok: boolean;
    missing: string[];
    setup: EditingToolsSetup | null;
    setupMb: number;
    // The system's own Python: the one command that installs what is missing, why it can't be
    // used, and what the tools are once ready.
    install?: string | null;
    problem?: string | null;
    tools?: ToolVersion[] | null;
  };
  scriptsFound: boolean;
  lightroomReady: boolean;
  queueAvailable: boolean | null;
  // While the service's queue can't be read: when it is asked again.
  queueRetryAt?: string | null;
  recent: QcRun[];
}

export interface AutomationResult {
  on: boolean;
  heldBy: string | null;
}

export interface UpdateStatus {
  current: string;
  ready: string | null;
  waiting: string | null;
}

export interface AppLocationReply {
  shouldMove: boolean;
  replaces: boolean;
}
