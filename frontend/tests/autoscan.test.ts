import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AutoScan, autoScanSources } from "../src/logic/autoscan";

describe("automatic scan debounce", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("three detections within a second start one scan 1.5 s after the last", () => {
    const fire = vi.fn();
    const auto = new AutoScan(fire);
    auto.detected(true);
    vi.advanceTimersByTime(400);
    auto.detected(true);
    vi.advanceTimersByTime(400);
    auto.detected(true);
    vi.advanceTimersByTime(1499);
    expect(fire).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(fire).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(5000);
    expect(fire).toHaveBeenCalledTimes(1);
  });

  it("a detection outside the idle view starts nothing", () => {
    const fire = vi.fn();
    const auto = new AutoScan(fire);
    auto.detected(false);
    vi.advanceTimersByTime(3000);
    expect(fire).not.toHaveBeenCalled();
  });

  it("leaving the idle view cancels the pending scan", () => {
    const fire = vi.fn();
    const auto = new AutoScan(fire);
    auto.detected(true);
    vi.advanceTimersByTime(1000);
    auto.cancel();
    vi.advanceTimersByTime(3000);
    expect(fire).not.toHaveBeenCalled();
    expect(auto.isPending).toBe(false);
  });

  it.each<[string[], boolean, string[]]>([
    [["iphone:0001"], false, []],
    [["/media/u/CARD", "iphone:0001"], false, ["/media/u/CARD"]],
    [["/media/u/CARD", "iphone:0001"], true, ["/media/u/CARD", "iphone:0001"]],
  ])("sources %j with iPhone import %s scan %j", (volumes, iphoneEnabled, scanned) => {
    expect(autoScanSources(volumes, iphoneEnabled)).toEqual(scanned);
  });
});
