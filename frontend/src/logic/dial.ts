// The setup dial: which step of the first-run setup is in force, and the short farewell once
// none is: at the Lightroom step it turns on to "Automation" for a moment, then it goes.
export const DIAL_STEPS = ["Sign in", "Dropbox", "Lightroom", "Automation"] as const;

export const DIAL_ADVANCE_MS = 500;
export const DIAL_HIDE_MS = 1500;

export interface DialState {
  step: number;
  visible: boolean;
}

export function dialLabel(step: number): string {
  return `Setup, step ${step + 1} of ${DIAL_STEPS.length}: ${DIAL_STEPS[step]}`;
}

// The step a screen asks for, or null when the setup is not in view.
export function dialStep(view: string, dropboxConfirmed: boolean | undefined, lightroomSetupShown: boolean): number | null {
  if (view === "login") return 0;
  if (view === "idle" && dropboxConfirmed === false) return 1;
  if (lightroomSetupShown) return 2;
  return null;
}

export class SetupDial {
  private state: DialState = { step: 0, visible: false };
  private timers: ReturnType<typeof setTimeout>[] = [];

  constructor(private readonly changed: (state: DialState) => void) {}

  get current(): DialState {
    return this.state;
  }

  // Called whenever the step the screens ask for may have changed.
  update(step: number | null): void {
    if (step != null) {
      this.clearTimers();
      this.set({ step, visible: true });
      return;
    }
    if (!this.state.visible || this.timers.length > 0) return;
    const from = this.state.step;
    this.timers.push(
      setTimeout(() => {
        if (from === 2) this.set({ step: 3, visible: true });
      }, DIAL_ADVANCE_MS),
      setTimeout(() => {
        this.timers = [];
        this.set({ ...this.state, visible: false });
      }, DIAL_HIDE_MS),
    );
  }

  dispose(): void {
    this.clearTimers();
  }

  private clearTimers(): void {
    this.timers.forEach(clearTimeout);
    this.timers = [];
  }

  private set(next: DialState): void {
    if (next.step === this.state.step && next.visible === this.state.visible) return;
    this.state = next;
    this.changed(next);
  }
}
