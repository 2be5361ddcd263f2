// Browser sign-in when no browser opened: the native side's sentence ends with the service's
// sign-in page, for the user to open by hand.
const SIGN_IN_PAGE = /(https?:\/\/[^\s]+\/desktop\/signin\?state=[A-Za-z0-9_-]+)\s*$/;

export function addressToOpenByHand(failure: string): string | null {
  return SIGN_IN_PAGE.exec(failure)?.[1] ?? null;
}
