// The automatic scan after a card is inserted: every detection while idle restarts one
// 1500 ms timer, so a burst of detections starts one scan after the last of them.
export const AUTO_SCAN_DELAY_MS = 1500;

export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const realTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export class AutoScan {
  private pending: unknown = null;

  constructor(
    private readonly fire: () => void,
    private readonly timers: Timers = realTimers,
  ) {}

  detected(idle: boolean): void {
    if (!idle) return;
    this.cancel();
    this.pending = this.timers.set(() => {
      this.pending = null;
      this.fire();
    }, AUTO_SCAN_DELAY_MS);
  }

  cancel(): void {
    if (this.pending !== null) {
      this.timers.clear(this.pending);
      this.pending = null;
    }
  }

  get isPending(): boolean {
    return this.pending !== null;
  }
}

// The sources an automatic scan takes: iPhones only when iPhone import is on.
export function autoScanSources(volumes: string[], iphoneEnabled: boolean): string[] {
  return volumes.filter((v) => iphoneEnabled || !v.startsWith("iphone:"));
}
