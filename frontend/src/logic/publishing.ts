// Exporting a shoot's Lightroom collection (photos of 2 stars and up) and delivering it to the
// client through the service, which may wait for Dropbox before it can.
import { failureText } from "../native/transport";

export const MIN_STARS = 2;
export const DELIVER_POLL_MS = 20_000;
export const DELIVER_GIVE_UP_MS = 45 * 60_000;

export interface ExportResult {
  eligible?: number | null;
  exported?: number | null;
  total?: number | null;
  destination?: string | null;
  message?: string | null;
}

export interface DeliverResult {
  waiting?: string | null;
  photos?: number | null;
  delivered?: boolean;
  aryeo?: boolean;
}

export type PublishState =
  | { kind: "idle"; deliver: boolean }
  // The count could not even start: what the export needs first, in one line.
  | { kind: "unavailable"; deliver: boolean; needs: string }
  | { kind: "checking"; deliver: boolean }
  | { kind: "ready"; deliver: boolean; preview: ExportResult }
  | { kind: "publishing"; deliver: boolean; preview: ExportResult | null }
  | { kind: "delivering"; deliver: boolean; result: ExportResult; waiting: string | null }
  | { kind: "done"; deliver: boolean; result: ExportResult; delivery: DeliverResult | null }
  // What the job list keeps of the collection's last export (of this page, an earlier one or
  // the publish queue's): its summary, and whether it reached the client.
  | { kind: "recorded"; deliver: boolean; summary: string; delivered: boolean }
  | { kind: "error"; deliver: boolean; message: string };

export interface PublishCommands {
  exportShoot(minStars: number, dryRun: boolean, collection: string | null, bookingId: string | null): Promise<unknown>;
  deliverShoot(bookingId: string, expected: number | null, folder: string | null, requirePayment: boolean): Promise<unknown>;
}

export interface Clock {
  now(): number;
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export const realClock: Clock = {
  now: () => Date.now(),
  setTimeout: (run, ms) => setTimeout(run, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

// The last dry run of each collection, for the whole page.
const previews = new Map<string, ExportResult>();

export function cachedPreview(collection: string): ExportResult | undefined {
  return previews.get(collection);
}

export function forgetPreviews(): void {
  previews.clear();
}

function asObject<T>(value: unknown): T {
  return (value && typeof value === "object" ? value : {}) as T;
}

// The sentences with which an export refuses to start (the editing tools, the QC scripts and
// Lightroom are checked before the script runs), and what each one means the export needs.
// Any other failure came from an export that ran.
const CANNOT_START: [RegExp, string][] = [
  [/^Palomex's editing tools aren't set up yet/, "To export, turn on editing on this computer in Preferences"],
  [/^Couldn't find the photo QC scripts/, "To export, this computer needs the photo QC scripts"],
  [/^This version of the QC scripts has no export-shoot\.py/, "To export, this computer needs newer photo QC scripts"],
  [/^Open Lightroom with Levelora enabled/, "To export, open Lightroom with Levelora enabled"],
  [/^Couldn't start Python/, "To export, this computer needs a Python that starts"],
  // Where the shipped scripts are the editor: what this machine lacks, and a shoot whose
  // collection the editing has not made yet.
  [/^The editing tools need /, "To export, install what the editing tools need (see Preferences)"],
  [/^This machine's Python 3 /, "To export, this machine needs a Python the editing tools can use"],
  [/^(There is no collection called |The catalog has no collections yet)/, "Nothing to export until the shoot is edited"],
];

export function exportNeeds(message: string): string | null {
  return CANNOT_START.find(([sentence]) => sentence.test(message))?.[1] ?? null;
}

// One set of publishing controls: its state, and the runs that move it. A state change made by
// a run that has since been replaced (the controls closed, or tried again) is dropped.
export class Publisher {
  private current: PublishState;
  private run = 0;
  private timer: unknown = null;

  constructor(
    private readonly commands: PublishCommands,
    private readonly collection: string,
    private readonly bookingId: string | null,
    private readonly onChange: (state: PublishState) => void,
    private readonly clock: Clock = realClock,
  ) {
    const preview = previews.get(collection);
    this.current = preview ? { kind: "ready", deliver: false, preview } : { kind: "idle", deliver: false };
  }

  // The collection's last export as the job list records it. It replaces a count or an offer,
  // never work under way or an outcome this page has just seen.
  record(summary: string, delivered: boolean): void {
    const kind = this.current.kind;
    if (kind === "checking" || kind === "publishing" || kind === "delivering" || kind === "done") return;
    this.next();
    this.set({ kind: "recorded", deliver: delivered, summary, delivered });
  }

  get state(): PublishState {
    return this.current;
  }

  private set(state: PublishState) {
    this.current = state;
    this.onChange(state);
  }

  private next(): number {
    this.stopTimer();
    return ++this.run;
  }

  private stopTimer() {
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = null;
  }

  dispose() {
    this.next();
  }

  // Counts what an export would take, without exporting.
  async preview(deliver: boolean): Promise<void> {
    const run = this.next();
    this.set({ kind: "checking", deliver });
    try {
      const preview = asObject<ExportResult>(await this.commands.exportShoot(MIN_STARS, true, this.collection, this.bookingId));
      if (run !== this.run) return;
      previews.set(this.collection, preview);
      this.set({ kind: "ready", deliver, preview });
    } catch (error) {
      if (run !== this.run) return;
      const message = failureText(error);
      const needs = exportNeeds(message);
      this.set(needs ? { kind: "unavailable", deliver, needs } : { kind: "error", deliver, message });
    }
  }

  // Exports, then delivers when asked and the shoot has a booking. The outcome stays until the
  // controls are used again: an export or a delivery that went through is not taken back.
  async publish(deliver: boolean, requirePayment: boolean): Promise<void> {
    const preview = this.current.kind === "ready" ? this.current.preview : null;
    const run = this.next();
    this.set({ kind: "publishing", deliver, preview });
    let result: ExportResult;
    try {
      result = asObject<ExportResult>(await this.commands.exportShoot(MIN_STARS, false, this.collection, this.bookingId));
    } catch (error) {
      if (run === this.run) this.set({ kind: "error", deliver, message: failureText(error) });
      return;
    }
    if (run !== this.run) return;
    if (!deliver || !this.bookingId) {
      this.set({ kind: "done", deliver, result, delivery: null });
      return;
    }
    const began = this.clock.now();
    this.set({ kind: "delivering", deliver, result, waiting: null });
    await this.deliverOnce(run, this.bookingId, result, requirePayment, began);
  }

  private async deliverOnce(run: number, bookingId: string, result: ExportResult, requirePayment: boolean, began: number) {
    let answer: DeliverResult;
    try {
      answer = asObject<DeliverResult>(
        await this.commands.deliverShoot(bookingId, result.exported ?? null, result.destination ?? null, requirePayment),
      );
    } catch (error) {
      if (run === this.run) this.set({ kind: "error", deliver: true, message: `Exported, but not delivered: ${failureText(error)}` });
      return;
    }
    if (run !== this.run) return;
    // A wait the service gives no reason for ("") is still a wait.
    if (answer.waiting == null) {
      this.set({ kind: "done", deliver: true, result, delivery: answer });
      return;
    }
    if (this.clock.now() - began > DELIVER_GIVE_UP_MS) {
      const reason = answer.waiting.trim() || "the service was still waiting after 45 minutes";
      this.set({ kind: "error", deliver: true, message: `Exported, but not delivered: ${reason}` });
      return;
    }
    this.set({ kind: "delivering", deliver: true, result, waiting: answer.waiting });
    this.timer = this.clock.setTimeout(() => {
      this.timer = null;
      void this.deliverOnce(run, bookingId, result, requirePayment, began);
    }, DELIVER_POLL_MS);
  }

  // Trying again repeats the preview with the same delivery choice.
  retry(): Promise<void> {
    return this.preview(this.current.deliver);
  }
}

export interface PublishTexts {
  // The line that says where things stand, if any.
  status: string | null;
  // The buttons offered, in order.
  actions: ("export" | "export-deliver" | "retry" | "check" | "again")[];
  exportLabel?: string;
  deliverLabel?: string;
  // The "Require payment" switch beside "Export and deliver".
  paymentSwitch: boolean;
}

function photos(n: number): string {
  return `${n} ${n === 1 ? "photo" : "photos"}`;
}

// What the controls say and offer in a state. `canDeliver`: the shoot has a booking and has
// not been delivered yet. `lightroom`: Lightroom is on this computer, so the count is made there;
// without it the editing tools count the collection here.
export function publishTexts(state: PublishState, canDeliver: boolean, delivered: boolean, compact: boolean, lightroom = true): PublishTexts {
  switch (state.kind) {
    case "idle":
      return {
        status: delivered ? "Delivered" : null,
        actions: canDeliver ? ["export", "export-deliver"] : ["export"],
        exportLabel: "Export",
        deliverLabel: "Export and deliver",
        paymentSwitch: canDeliver,
      };
    case "unavailable":
      return { status: state.needs, actions: ["check"], paymentSwitch: false };
    case "checking":
      return { status: lightroom ? "Counting photos in Lightroom" : "Counting the photos to export", actions: [], paymentSwitch: false };
    case "ready": {
      const eligible = state.preview.eligible ?? 0;
      if (eligible === 0) return { status: "Nothing rated 2 stars or higher", actions: [], paymentSwitch: false };
      return {
        status: delivered ? "Delivered" : null,
        actions: canDeliver ? ["export", "export-deliver"] : ["export"],
        exportLabel: `Export ${eligible}`,
        deliverLabel: `Export and deliver ${eligible}`,
        paymentSwitch: canDeliver,
      };
    }
    case "publishing": {
      const count = state.preview?.eligible;
      const what = count != null ? ` ${photos(count)}` : "";
      return { status: `Exporting${what} and their low res`, actions: [], paymentSwitch: false };
    }
    case "delivering":
      return { status: state.waiting ? `Delivering when Dropbox is done. ${state.waiting}` : "Delivering", actions: [], paymentSwitch: false };
    case "done": {
      const d = state.delivery;
      const count = state.result.exported;
      let status = "Exported";
      if (d?.aryeo) status = "Exported. Opened Aryeo and the photos";
      else if (d?.delivered) status = `${d.photos ?? count ?? 0} photos delivered to the client`;
      else if (count != null) status = `${count} photos exported`;
      return { status, actions: ["again"], paymentSwitch: false };
    }
    case "recorded":
      return { status: state.summary, actions: ["again"], paymentSwitch: false };
    case "error":
      return {
        status: compact ? (state.deliver ? "Not delivered" : "Export failed") : state.message,
        actions: ["retry"],
        paymentSwitch: false,
      };
  }
}

export function paymentTooltip(requirePayment: boolean): string {
  return requirePayment ? "The client pays to unlock full-res" : "Full-res now, with an invoice";
}
