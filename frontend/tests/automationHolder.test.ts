import { describe, expect, it } from "vitest";
import { sharedHolder } from "../src/app/automationHolder";
import { CommandFailure } from "../src/native/transport";

// A facade with only what the holder uses: its command, answered in turn, and the one event.
function fakeApi(answers: unknown[]) {
  let moved: (() => void) | null = null;
  const api = {
    asked: 0,
    automationHolder: () => {
      const answer = answers[Math.min(api.asked++, answers.length - 1)];
      return answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer);
    },
    on: (event: string, handler: () => void) => {
      if (event === "automation:moved") moved = handler;
      return () => undefined;
    },
    move: () => moved?.(),
  };
  return api;
}

describe("the automation holder", () => {
  it("is asked once for the whole page, and again when the role moves", async () => {
    const api = fakeApi(["Studio iMac", null]);
    const rows = await Promise.all([sharedHolder(api as never), sharedHolder(api as never), sharedHolder(api as never)]);
    expect(rows).toEqual(["Studio iMac", "Studio iMac", "Studio iMac"]);
    expect(api.asked).toBe(1);
    api.move();
    expect(await sharedHolder(api as never)).toBeNull();
    expect(api.asked).toBe(2);
  });

  it.each([
    ["a failure", new CommandFailure("Couldn't reach Palomex"), null],
    ["an empty name", "  ", null],
    ["this Mac in the full reply", { owner: { name: "This Mac" }, is_this_device: true }, null],
    ["another Mac in the full reply", { owner: { name: "Office Mac" }, is_this_device: false }, "Office Mac"],
  ])("%s reads as %s", async (_, answer, holder) => {
    expect(await sharedHolder(fakeApi([answer]) as never)).toBe(holder);
  });
});
