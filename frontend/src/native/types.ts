// The records the native side sends and takes, as the page reads them.

export type CategoryName = "aerial" | "interior" | "exterior";
export const CATEGORIES: readonly CategoryName[] = ["aerial", "interior", "exterior"];

export type EditStep =
  | "straighten"
  | "tone"
  | "windows"
  | "sky"
  | "grass_bare"
  | "grass_colour"
  | "grass_leaves"
  | "cars"
  | "pavement";

export type Route =
  | { kind: "here"; steps?: EditStep[] }
  | { kind: "autoenhance"; also?: Route | null }
  | { kind: "editor"; editor_id: string; steps?: EditStep[]; checklist?: number; also?: Route | null };

export type Routes = Record<CategoryName, Route>;

export interface CategoryCounts {
  aerial: number;
  interior: number;
  exterior: number;
}

export interface Lanes extends CategoryCounts {
  clip: number;
}

export interface ScanFile {
  fileName: string;
  // RFC 3339 capture time.
  timestamp: string;
  index: number;
  isVideo: boolean;
  category?: CategoryName;
}

export interface Appointment {
  startTime: string;
  endTime: string;
  fileCount: number;
}

export interface ScanBooking {
  id: string;
  address: string;
  clientName: string;
  startTime: string;
  fileCount: number;
  videoCount: number;
  firstTime: string | null;
  lastTime: string | null;
  files: ScanFile[];
  alreadyIngested: boolean;
  existingFileCount: number;
  visionMatched: boolean;
  appointments: Appointment[] | null;
  categoryCounts: CategoryCounts;
  routes?: Routes | null;
}

export interface BookingSummary {
  id: string;
  address: string;
  clientName: string;
  startTime: string;
}

export interface UnmatchedCluster {
  id: string;
  fileCount: number;
  firstTime: string | null;
  lastTime: string | null;
  files: ScanFile[];
  lat?: number | null;
  lng?: number | null;
  place?: string | null;
  city?: string | null;
  state?: string | null;
  postalCode?: string | null;
}

export interface ScanResult {
  bookings: ScanBooking[];
  allBookings: BookingSummary[];
  unmatchedClusters: UnmatchedCluster[];
  totalFilesOnCard: number;
  totalVideoCount: number | null;
  categoriesFromExposureOnly: boolean;
}

export interface ScanProgress {
  phase: string;
  current: number;
  total: number;
  message: string;
}

export interface ImportProgress {
  current: number;
  total: number;
  shootDone: number;
  shootTotal: number;
  currentFile: string;
  booking: string;
}

export interface ImportSummary {
  totalCopied: number;
  totalSkipped: number;
  totalEditorCopied: number;
  totalMiscCopied: number;
  clipsDirs: string[];
  photosDirs: string[];
  ejectedCount: number;
  uploadConfirmed: boolean | null;
  // One sentence per card that could not be ejected after the import.
  ejectFailures?: string[];
  // The import is still to wait for Dropbox to upload the copies (from "import:complete" of an
  // import into the Dropbox folder until "dropbox:waited").
  uploadWait?: boolean;
  // Why the wait found none of the copies synced: no Dropbox client runs on this computer, or
  // one runs and syncs none of them; null otherwise.
  dropboxState?: "not-running" | "not-syncing" | null;
}

export interface AppConfig {
  serviceId?: string;
  dropboxRoot?: string;
  dropboxRootConfirmed?: boolean;
  dropboxRootMatchesApp?: boolean;
  dropboxAppPaths?: string[];
  importRoot?: string;
  outputFolder?: string;
  iphoneEnabled?: boolean;
  ejectAfterImport?: boolean;
  qcEnabled?: boolean;
  lrEditorEnabled?: boolean;
  lrQcEnabled?: boolean;
  skyReplacementEnabled?: boolean;
  lightroomStepSkipped?: boolean;
}

export interface Editor {
  id: string;
  name: string;
  send_path?: string;
  incoming_path?: string;
}

export interface EditingOptions {
  available?: boolean;
  editors: Editor[];
  defaultRoutes?: Routes | null;
}

export interface ShootListItem {
  id: string;
  status: string;
  address: string;
  clientName: string;
  startTime: string;
  returnVisits: string[];
  lanes: Lanes | null;
  paid: boolean;
}

export interface Job {
  id: string;
  shoot: string;
  bookingId: string | null;
  collection?: string | null;
  kind: string;
  status: "waiting" | "running" | "done" | "failed";
  startedAt?: string | null;
  finishedAt?: string | null;
  progress?: number | null;
  caption?: string | null;
  summary?: string | null;
  error?: string | null;
  folder?: string | null;
  logPath?: string | null;
  queuePlace?: number | null;
  retryable?: boolean;
}

export interface LoginResult {
  success: boolean;
  error: string | null;
  hasAutoEnhanceKey: boolean;
}

export interface Session {
  loggedIn: boolean;
  serviceId: string | null;
  hasAutoEnhanceKey: boolean;
  // False when no keyring keeps the sign-in, so it is gone at the next start.
  keepsSignIn?: boolean;
  // The program runs as the demo: against a stand-in service with no browser sign-in, and
  // with the keyring left out on purpose.
  demo?: boolean;
}

export interface ImportThumb {
  fileName: string;
  isVideo: boolean;
  // A JPEG data URL.
  src: string;
}

// Every event the page listens to, with its payload.
export interface EventPayloads {
  "scan:progress": ScanProgress;
  "scan:complete": ScanResult;
  "scan:error": { message: string };
  "import:progress": ImportProgress;
  "import:complete": ImportSummary;
  "import:settled": ImportSummary;
  // The summary once the upload wait is over, before the eject and the hand-offs.
  "dropbox:waited": ImportSummary;
  "import:thumb": ImportThumb;
  "volume:detected": { name: string; path: string };
  "volume:removed": { name: string };
  "jobs:update": Job[];
  "qc:update": unknown;
  "qc:progress": { runId: string; line: string };
  "lr-plugin:update": unknown;
  "update:status": unknown;
  "automation:moved": unknown;
  "auth:signed-in": { email: string | null; hasAutoEnhanceKey: boolean };
  "auth:signin-error": string;
  navigate: string;
}

export type EventName = keyof EventPayloads;
