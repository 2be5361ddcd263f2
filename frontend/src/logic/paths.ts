import type { AppConfig } from "../native/types";

// Paths as the user reads them: their own home folder written "~".
//
// The page has no way to ask for the home folder, so it recognises the places home folders
// live: "/Users/<name>" on a Mac, "/home/<name>" and "/root" here.
const HOME = /^(\/Users\/[^/]+|\/home\/[^/]+|\/root)(?=\/|$)/;

export function tildePath(path: string): string {
  return path.replace(HOME, "~");
}

// The Dropbox folder to offer: the one the Dropbox app syncs, else the one the settings hold.
export function dropboxSuggestion(config: AppConfig): { path: string; fromApp: boolean } | null {
  const appPaths = config.dropboxAppPaths ?? [];
  if (appPaths[0]) return { path: appPaths[0], fromApp: true };
  if (config.dropboxRoot) return { path: config.dropboxRoot, fromApp: false };
  return null;
}
