import { describe, expect, it } from "vitest";
import { axisEnds, retryText } from "../src/logic/format";

// Times built in the zone the page runs in, as the page shows them.
const at = (day: number, hour: number, minute: number) => new Date(2024, 4, day, hour, minute).toISOString();

describe("a time axis", () => {
  it.each<[string, string | null, string | null, [string, string]]>([
    ["within a day: times of day", at(6, 14, 5), at(6, 15, 40), ["2:05 PM", "3:40 PM"]],
    ["across days: the dates too", at(6, 14, 5), at(7, 10, 15), ["Mon, May 6, 2:05 PM", "Tue, May 7, 10:15 AM"]],
    ["one end unknown", at(6, 14, 5), null, ["2:05 PM", ""]],
  ])("%s", (_, first, last, ends) => expect(axisEnds(first, last)).toEqual(ends));
});

describe("when a request is made again", () => {
  it.each<[number, string]>([
    [30_000, "Trying again in 30 seconds."],
    [24_100, "Trying again in 25 seconds."],
    [900, "Trying again in 1 second."],
    [-50, "Trying again in 1 second."],
  ])("%d ms left", (ms, text) => expect(retryText(ms)).toBe(text));
});
