import { describe, expect, it } from "vitest";
import { idleScreen, type IdleInputs } from "../src/logic/idle";

const base: IdleInputs = {
  dropboxConfirmed: true,
  lightroomSetup: false,
  pluginStatusKnown: false,
  pluginHasState: false,
  msSinceLoad: 0,
};

describe("idle precedence", () => {
  it.each<[string, Partial<IdleInputs>, string]>([
    ["settings not read yet", { dropboxConfirmed: undefined, msSinceLoad: 5000 }, "nothing"],
    ["Dropbox not confirmed comes before everything", { dropboxConfirmed: false, lightroomSetup: true, pluginStatusKnown: true }, "dropbox-setup"],
    ["Lightroom setup with a known status", { lightroomSetup: true, pluginStatusKnown: true }, "lightroom-setup"],
    ["Lightroom setup flag without a status waits", { lightroomSetup: true, pluginStatusKnown: false, msSinceLoad: 100 }, "nothing"],
    ["home once 1500 ms have passed", { msSinceLoad: 1500 }, "home"],
    ["home at once when the plug-in has a state", { pluginHasState: true, msSinceLoad: 10 }, "home"],
    ["nothing before 1500 ms", { msSinceLoad: 1499 }, "nothing"],
  ])("%s", (_name, change, screen) => {
    expect(idleScreen({ ...base, ...change })).toBe(screen);
  });
});
