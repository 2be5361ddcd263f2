// NativeApi: the page's one way to the native side. Each method runs one named command with
// one object of camelCase arguments, or subscribes to one event; it keeps no state of its own
// beyond the subscriptions.
import type {
  AppConfig,
  BookingSummary,
  EditingOptions,
  EventName,
  EventPayloads,
  Job,
  Lanes,
  LoginResult,
  Routes,
  Session,
  ShootListItem,
} from "./types";
import type { AppLocationReply, AutomationResult, LrPluginStatus, QcStatusReport, UpdateStatus } from "./toolTypes";
import { CommandFailure, type Transport } from "./transport";

type Handler<E extends EventName> = (payload: EventPayloads[E]) => void;

export interface StartImportArgs {
  selectedIds: string[];
  routes?: Record<string, Routes>;
  miscClusterIds?: string[] | null;
  sourceVolumes?: string[] | null;
  editFirst?: boolean;
}

export interface CreateShootArgs {
  clusterId: string;
  address: string;
  city?: string | null;
  region?: string | null;
  postalCode?: string | null;
  clientName: string;
  startTime: string | null;
}

export class NativeApi {
  private readonly handlers = new Map<string, Set<(payload: unknown) => void>>();

  constructor(private readonly transport: Transport) {
    transport.connect((event, payload) => {
      for (const handler of [...(this.handlers.get(event) ?? [])]) handler(payload);
    });
  }

  call<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
    return this.transport.invoke(name, args) as Promise<T>;
  }

  on<E extends EventName>(event: E, handler: Handler<E>): () => void {
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    const entry = handler as (payload: unknown) => void;
    set.add(entry);
    return () => {
      set.delete(entry);
    };
  }

  // Settings and account.
  setService(value: string) {
    return this.call<null>("config_set", { key: "serviceId", value });
  }
  getConfig() {
    return this.call<AppConfig>("config_get");
  }
  setConfig(key: string, value: unknown) {
    return this.call<null>("config_set", { key, value });
  }
  login(email: string, password: string) {
    return this.call<LoginResult>("auth_login", { email, password });
  }
  getSession() {
    return this.call<Session>("auth_session");
  }
  logout() {
    return this.call<null>("auth_logout");
  }
  // Answers null when the browser opened, or the failure text as its value.
  signInWithBrowser() {
    return this.call<string | null>("auth_browser_start");
  }

  // Scan and review.
  startScan(volumes: string[], fullScan = false) {
    return this.call<null>("scan_start", { volumes, fullScan });
  }
  assignCluster(clusterId: string, bookingId: string) {
    return this.call<boolean>("cluster_assign", { clusterId, bookingId });
  }
  createShoot(args: CreateShootArgs) {
    return this.call<BookingSummary>("shoot_create", {
      clusterId: args.clusterId,
      address: args.address,
      city: args.city ?? null,
      region: args.region ?? null,
      postalCode: args.postalCode ?? null,
      clientName: args.clientName,
      startTime: args.startTime,
    });
  }
  reassignBooking(fromBookingId: string, toBookingId: string) {
    return this.call<boolean>("booking_reassign", { fromBookingId, toBookingId });
  }
  reassignFiles(fileIndices: number[], toBookingId: string) {
    return this.call<boolean>("files_reassign", { fileIndices, toBookingId });
  }
  skipFiles(fileIndices: number[]) {
    return this.call<boolean>("files_skip", { fileIndices });
  }
  setFileCategory(fileIndices: number[], category: string) {
    return this.call<boolean>("files_set_category", { fileIndices, category });
  }
  startImport(args: StartImportArgs) {
    return this.call<null>("import_start", {
      selectedIds: args.selectedIds,
      routes: args.routes ?? {},
      miscClusterIds: args.miscClusterIds ?? null,
      sourceVolumes: args.sourceVolumes ?? null,
      editFirst: args.editFirst ?? false,
    });
  }

  // Pictures.
  async getThumbnail(index: number): Promise<Uint8Array | null> {
    const bytes = await this.call<number[] | null>("thumb_get", { index });
    return bytes == null ? null : Uint8Array.from(bytes);
  }
  prefetchThumbnails(indices: number[]) {
    return this.call<null>("thumb_prefetch", { indices });
  }
  shootThumbs(bookingIds: string[]) {
    return this.call<Record<string, string>>("shoot_thumbs", { bookingIds });
  }
  shootLanes(bookingIds: string[]) {
    return this.call<Record<string, Lanes>>("shoot_lanes", { bookingIds });
  }

  // Cards.
  listVolumes() {
    return this.call<string[]>("list_volumes");
  }
  // Answers null when ejected, or the failure text as its value.
  ejectVolume(path: string) {
    return this.call<string | null>("eject_volume", { path });
  }

  // The panel. The dialog flag keeps the panel in place while the dialog holds the focus, and
  // is cleared whatever the dialog's outcome.
  async selectFolder(): Promise<string | null> {
    await this.call("set_dialog_open", { open: true });
    try {
      return await this.call<string | null>("select_folder");
    } finally {
      await this.call("set_dialog_open", { open: false }).catch(() => undefined);
      await this.call("show_window").catch(() => undefined);
    }
  }
  hideWindow() {
    return this.call<null>("hide_window");
  }
  quitApp() {
    return this.call<null>("quit_app");
  }

  // Team, shoots and jobs.
  getEditingOptions() {
    return this.call<EditingOptions>("editing_options");
  }
  listShoots() {
    return this.call<ShootListItem[]>("shoots_list");
  }
  jobsList() {
    return this.call<Job[]>("jobs_list");
  }
  jobsRetry(id: string) {
    return this.call<null>("jobs_retry", { id });
  }
  jobsShowInFinder(id: string) {
    return this.call<null>("jobs_show_in_finder", { id });
  }
  jobsOpenLog(id: string) {
    return this.call<null>("jobs_open_log", { id });
  }
  jobsViewCollection(collection: string) {
    return this.call<null>("jobs_view_collection", { collection });
  }
  // Where no Lightroom shows a collection: its pictures, then each picture by its index there.
  collectionPictures(collection: string) {
    return this.call<unknown>("collection_pictures", { collection });
  }
  async collectionPicture(collection: string, index: number): Promise<Uint8Array | null> {
    const bytes = await this.call<number[] | Uint8Array | null>("collection_picture", { collection, index });
    return bytes == null ? null : Uint8Array.from(bytes);
  }

  // Editing tools, automation and the application itself.
  qcStatus() {
    return this.call<QcStatusReport>("qc_status");
  }
  lrPluginStatus() {
    return this.call<LrPluginStatus>("lr_plugin_status");
  }
  lrPluginInstall() {
    return this.call<LrPluginStatus>("lr_plugin_install");
  }
  lrRestart() {
    return this.call<LrPluginStatus>("lr_restart");
  }
  lrOpenDownload() {
    return this.call("lr_open_download");
  }
  lrRevealCopy() {
    return this.call("lr_reveal_copy");
  }
  // A real export names its shoot's booking, so that the job list keeps it with the shoot.
  qcExportShoot(minStars: number, dryRun: boolean, collection: string | null = null, bookingId: string | null = null) {
    return this.call("qc_export_shoot", dryRun ? { minStars, dryRun, collection } : { minStars, dryRun, collection, bookingId });
  }
  qcDeliverShoot(bookingId: string, expected: number | null = null, folder: string | null = null, requirePayment = true) {
    return this.call("qc_deliver_shoot", { bookingId, expected, folder, requirePayment });
  }
  automationEnable(takeover: boolean) {
    return this.call<AutomationResult>("automation_enable", { takeover });
  }
  // Answers the shoot of the run it stopped, or null.
  automationDisable() {
    return this.call<string | null>("automation_disable");
  }
  automationHolder() {
    return this.call("automation_holder");
  }
  autostartEnabled() {
    return this.call<boolean>("autostart_enabled");
  }
  setAutostart(enabled: boolean) {
    return this.call<boolean>("set_autostart", { enabled });
  }
  updateStatus() {
    return this.call<UpdateStatus>("update_status");
  }
  updateRestart() {
    return this.call("update_restart");
  }
  appLocation() {
    return this.call<AppLocationReply>("app_location");
  }
  appMoveToApplications() {
    return this.call("app_move_to_applications");
  }
  appUninstall() {
    return this.call("app_uninstall");
  }
}

export { CommandFailure };
