import { describe, expect, it } from "vitest";
import { NETWORK_PHRASES, errorHint, failedWork, isNetworkFailure, shootsFailure, shootsNotice } from "../src/logic/errors";

describe("the advice under a failure", () => {
  const CARD = "Try inserting a different card or running a full scan";
  it.each<[string, "scan" | "import" | "import-unstarted", string, RegExp]>([
    ["a card that can't be read", "scan", "EXIF read failed: exiftool ended with status 1", new RegExp(`^${CARD}$`)],
    ["a scan without the service", "scan", "Failed to fetch shoots: Network error: couldn't connect to the server", /Check the internet connection, then scan the card again/],
    ["a scan whose match timed out", "scan", "Network error: the server took too long to answer", /Check the internet connection/],
    ["an import cut off part-way", "import", "Couldn't tell the service about 12 Oak St: Network error: the connection to the server broke off", /import the card again: files already copied are not copied twice/],
    ["an import that failed on the disk", "import", "Couldn't copy IMG_0001.CR3: No space left on device", /Files copied before this are in their shoot folders/],
    ["an import refused before copying, without the service", "import-unstarted", "Couldn't load your editors from Palomex: Network error: couldn't connect to the server", /^Palomex couldn't reach its service, so nothing was copied and the card is as it was\. Check the internet connection/],
    ["an import refused before copying, for a setting", "import-unstarted", "Ana has no send folder set. Open Palomex's settings and choose where their work goes.", /^Nothing was copied: the card is as it was\./],
  ])("%s", (_, work, message, hint) => {
    const advice = errorHint(work, message);
    expect(advice).toMatch(hint);
    if (work !== "scan") expect(advice).not.toMatch(/different card|full scan/);
    if (work === "import-unstarted") expect(advice).not.toMatch(/already copied|copied before/);
  });

  it.each<[string, { kind: string; progress?: { current: number } }, string]>([
    ["a scan", { kind: "scanning", progress: { current: 40 } }, "scan"],
    ["the review", { kind: "review" }, "scan"],
    ["an import before its first file", { kind: "copying", progress: { current: 0 } }, "import-unstarted"],
    ["an import part-way", { kind: "copying", progress: { current: 3 } }, "import"],
  ])("a failure during %s", (_, view, work) => expect(failedWork(view)).toBe(work));
});

// The list is the HTTP client's own (a native test holds the two to each other): whichever of
// its words reach the page, alone, after the native wording or inside a caller's sentence, the
// page knows a network failure.
describe("network failures", () => {
  it.each(NETWORK_PHRASES.map((p) => [p]))("%s", (phrase) => {
    for (const message of [
      phrase,
      `Network error: ${phrase}`,
      `Read error: ${phrase}`,
      `Couldn't load your editors from Palomex: ${phrase}`,
      `Sky queue failed: ${phrase[0].toUpperCase()}${phrase.slice(1)}`,
    ]) {
      expect(isNetworkFailure(message), message).toBe(true);
    }
  });

  it.each([
    "Failed to fetch bookings (500)",
    "Parse error: expected an object at line 1",
    "Authentication expired. Please log out and log back in.",
    "Couldn't copy IMG_0001.CR3: No space left on device",
    "settings returned 503 Service Unavailable",
  ])("not %s", (message) => expect(isNetworkFailure(message)).toBe(false));
});

describe("what home says of a shoot list it could not load", () => {
  it.each<[string, string, "network" | "sign-in" | "fault", RegExp, RegExp, boolean]>([
    ["the service down", "Network error: couldn't connect to the server", "network", /^Can't reach the Palomex service/, /^Couldn't reach your shoots just now\./, true],
    ["a reply cut off", "Read error: the connection to the server broke off", "network", /^Can't reach/, /^Couldn't reach/, true],
    ["a fault of the service", "Failed to fetch bookings (500)", "fault", /^The Palomex service had a problem, so your shoots can't be shown\.$/, /had a problem just now\. This list is what it was\.$/, true],
    ["a reply it can't read", "Parse error: expected `bookings`", "fault", /had a problem/, /had a problem/, true],
    ["an expired sign-in", "Authentication expired. Please log out and log back in.", "sign-in", /sign in again/, /sign in again/, false],
    ["no key", "Not logged in", "sign-in", /sign in again/, /sign in again/, false],
  ])("%s", (_, message, kind, alone, overList, saysRetry) => {
    expect(shootsFailure(message)).toBe(kind);
    const empty = shootsNotice(kind, false);
    expect(empty.text).toMatch(alone);
    expect(empty.saysRetry).toBe(saysRetry);
    expect(shootsNotice(kind, true).text).toMatch(overList);
    if (kind !== "network") expect(empty.text + shootsNotice(kind, true).text).not.toMatch(/reach/i);
  });
});
