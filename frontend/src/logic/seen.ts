// What the page has said once and need not say again: kept in the page's storage, so that a
// reload (or signing in again) does not bring it back.

// The notice that no keyring keeps the sign-in, once "Got it" was pressed: in local storage, as
// what it says holds for this computer until a keyring runs here.
export const KEYRING_NOTICE_KEY = "palomex.keyringNoticeSeen";
// The one-time Lightroom step, once gone through: for the page's life, which reloads do not end
// (session storage; a new page, as at the next start, asks again).
export const LIGHTROOM_STEP_KEY = "palomex.lightroomStepFinished";

type Read = Pick<Storage, "getItem"> | undefined;
type Write = Pick<Storage, "setItem"> | undefined;

export function wasSeen(storage: Read, key: string): boolean {
  try {
    return storage?.getItem(key) === "1";
  } catch {
    return false;
  }
}

export function markSeen(storage: Write, key: string): void {
  try {
    storage?.setItem(key, "1");
  } catch {
    // An unavailable storage only means the page says it again after a reload.
  }
}

export function localStore(): Storage | undefined {
  try {
    return typeof localStorage === "undefined" ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

export function sessionStore(): Storage | undefined {
  try {
    return typeof sessionStorage === "undefined" ? undefined : sessionStorage;
  } catch {
    return undefined;
  }
}
