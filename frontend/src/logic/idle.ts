// Which screen the resting view shows, in order of precedence.
export type IdleScreen = "dropbox-setup" | "lightroom-setup" | "home" | "nothing";

export interface IdleInputs {
  // Not yet known while the settings are being read.
  dropboxConfirmed: boolean | undefined;
  lightroomSetup: boolean;
  pluginStatusKnown: boolean;
  pluginHasState: boolean;
  msSinceLoad: number;
}

export const HOME_FALLBACK_MS = 1500;

export function idleScreen(inputs: IdleInputs): IdleScreen {
  if (inputs.dropboxConfirmed === undefined) return "nothing";
  if (!inputs.dropboxConfirmed) return "dropbox-setup";
  if (inputs.lightroomSetup && inputs.pluginStatusKnown) return "lightroom-setup";
  if (inputs.msSinceLoad >= HOME_FALLBACK_MS || inputs.pluginHasState) return "home";
  return "nothing";
}
