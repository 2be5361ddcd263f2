// The advice under a failure in the error view, by what failed and why. Failures are plain
// sentences; the ones that come from the network begin with the words the native side gives
// every transport failure, or carry its plain words inside a sentence of their own
// ("Couldn't load your editors from Palomex: couldn't connect to the server").
import networkFailures from "./network-failures.json";
import { isExpiredSignIn } from "./volumes";

// The import part-way, or stopped before it handled a single file.
export type FailedWork = "scan" | "import" | "import-unstarted";

// Shared with the native tests, which fail when the HTTP client has words this list lacks.
export const NETWORK_SENTENCE_STARTS: readonly string[] = networkFailures.sentenceStarts;
export const NETWORK_PHRASES: readonly string[] = networkFailures.phrases;

const escape = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

// A start counts at the beginning or after a caller's own "…: "; a phrase anywhere, in either case.
const NETWORK_START = new RegExp(`(^|: )(${NETWORK_SENTENCE_STARTS.map(escape).join("|")})`);
const NETWORK_WORDS = new RegExp(["Couldn't reach ", ...NETWORK_PHRASES].map(escape).join("|"), "i");

export function isNetworkFailure(message: string): boolean {
  return NETWORK_START.test(message) || NETWORK_WORDS.test(message);
}

// What a "scan:error" stopped, from the view it found: an import counts as started once a file
// of it was handled.
export function failedWork(view: { kind: string; progress?: { current: number } }): FailedWork {
  if (view.kind !== "copying") return "scan";
  return (view.progress?.current ?? 0) > 0 ? "import" : "import-unstarted";
}

export function errorHint(work: FailedWork, message: string): string {
  const network = isNetworkFailure(message);
  if (work === "import-unstarted") {
    return network
      ? "Palomex couldn't reach its service, so nothing was copied and the card is as it was. Check the internet connection, then import the card again."
      : "Nothing was copied: the card is as it was. Import the card again once this is sorted out.";
  }
  if (work === "import") {
    return network
      ? "Palomex couldn't reach its service. Check the internet connection, then import the card again: files already copied are not copied twice."
      : "Files copied before this are in their shoot folders, and the card is as it was. Import the card again once this is sorted out.";
  }
  return network
    ? "Palomex couldn't reach its service. Check the internet connection, then scan the card again."
    : "Try inserting a different card or running a full scan";
}

// Why the shoot list could not be had: no way to the service, a sign-in the service no longer
// takes, or a service that answered with a fault (an error status, a reply it could not read).
export type ShootsFailure = "network" | "sign-in" | "fault";

export function shootsFailure(message: string): ShootsFailure {
  if (isNetworkFailure(message)) return "network";
  if (isExpiredSignIn(message) || message === "Not logged in") return "sign-in";
  return "fault";
}

// What home says of a shoot list it could not have: over the list shown before, that it is what
// it was; with nothing to show, why, and whether to say when it asks again (asking again mends
// no expired sign-in).
export function shootsNotice(failure: ShootsFailure, listShown: boolean): { text: string; saysRetry: boolean } {
  if (listShown) {
    const why = {
      network: "Couldn't reach your shoots just now.",
      fault: "The Palomex service had a problem just now.",
      "sign-in": "Your sign-in has expired: sign out from the menu and sign in again.",
    }[failure];
    return { text: `${why} This list is what it was.`, saysRetry: false };
  }
  const text = {
    network: "Can't reach the Palomex service, so your shoots can't be shown.",
    fault: "The Palomex service had a problem, so your shoots can't be shown.",
    "sign-in": "Your sign-in has expired, so your shoots can't be shown. Sign out from the menu and sign in again.",
  }[failure];
  return { text, saysRetry: failure !== "sign-in" };
}
