import { describe, expect, it } from "vitest";
import { isExpiredSignIn, removedCardWasScanned } from "../src/logic/volumes";

describe("card removal", () => {
  it.each<[string[], string, boolean]>([
    [["/media/u/CARDA"], "CARDA", true],
    [["/media/u/CARDA"], "A", false],
    [["/media/u/CARDA"], "CARD", false],
    [["/media/u/EOS_DIGITAL", "/media/u/CARDA"], "EOS_DIGITAL", true],
    [["/media/u/CARDA/"], "CARDA", true],
    [["iphone:CARDA"], "CARDA", false],
    [["/media/u/CARDA"], "", false],
  ])("sources %j, removed %s: reset %s", (sources, name, reset) => {
    expect(removedCardWasScanned(sources, name)).toBe(reset);
  });
});

describe("expired sign-in", () => {
  it.each([
    ["Authentication expired, sign in again", true],
    ["AUTHENTICATION EXPIRED", true],
    ["Your authentication Expired.", true],
    ["Network error: timed out", false],
  ])("%s → sign-in screen: %s", (message, expired) => {
    expect(isExpiredSignIn(message)).toBe(expired);
  });
});
