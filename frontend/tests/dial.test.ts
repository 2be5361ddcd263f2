import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SetupDial, dialLabel, dialStep, type DialState } from "../src/logic/dial";

describe("the setup dial", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function dial() {
    const seen: DialState[] = [];
    const machine = new SetupDial((state) => seen.push(state));
    return { machine, seen };
  }

  it("after the Lightroom step turns to Automation at 500 ms and hides at 1500 ms", () => {
    const { machine, seen } = dial();
    machine.update(2);
    expect(machine.current).toEqual({ step: 2, visible: true });
    machine.update(null);
    vi.advanceTimersByTime(499);
    expect(machine.current).toEqual({ step: 2, visible: true });
    vi.advanceTimersByTime(1);
    expect(machine.current).toEqual({ step: 3, visible: true });
    vi.advanceTimersByTime(999);
    expect(machine.current.visible).toBe(true);
    vi.advanceTimersByTime(1);
    expect(machine.current).toEqual({ step: 3, visible: false });
    expect(seen).toEqual([
      { step: 2, visible: true },
      { step: 3, visible: true },
      { step: 3, visible: false },
    ]);
  });

  it("leaving at the Dropbox step hides without turning on", () => {
    const { machine, seen } = dial();
    machine.update(0);
    machine.update(1);
    machine.update(null);
    vi.advanceTimersByTime(1500);
    expect(seen).toEqual([
      { step: 0, visible: true },
      { step: 1, visible: true },
      { step: 1, visible: false },
    ]);
  });

  it("a step that comes back before the timers cancels the farewell", () => {
    const { machine } = dial();
    machine.update(1);
    machine.update(null);
    vi.advanceTimersByTime(1000);
    machine.update(2);
    vi.advanceTimersByTime(5000);
    expect(machine.current).toEqual({ step: 2, visible: true });
  });

  it("never shown, it stays hidden and sets no timer", () => {
    const { machine, seen } = dial();
    machine.update(null);
    machine.update(null);
    expect(vi.getTimerCount()).toBe(0);
    expect(seen).toEqual([]);
  });

  it("repeated updates while nothing holds keep the first timers", () => {
    const { machine } = dial();
    machine.update(2);
    machine.update(null);
    vi.advanceTimersByTime(1000);
    machine.update(null);
    vi.advanceTimersByTime(500);
    expect(machine.current.visible).toBe(false);
  });

  it.each<[string, boolean | undefined, boolean, number | null]>([
    ["login", undefined, false, 0],
    ["idle", false, false, 1],
    ["idle", true, true, 2],
    ["idle", true, false, null],
    ["idle", undefined, false, null],
    ["review", false, false, null],
  ])("view %s, Dropbox confirmed %s, Lightroom setup %s: step %s", (view, confirmed, lightroom, step) => {
    expect(dialStep(view, confirmed, lightroom)).toBe(step);
  });

  it("labels its step for assistive technology", () => {
    expect(dialLabel(0)).toBe("Setup, step 1 of 4: Sign in");
    expect(dialLabel(3)).toBe("Setup, step 4 of 4: Automation");
  });
});
