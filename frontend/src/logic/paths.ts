// Paths as the user reads them: their own home folder written "~".
//
// The page has no way to ask for the home folder, so it recognises the places home folders
// live: "/Users/<name>" on a Mac, "/home/<name>" and "/root" here.
const HOME = /^(\/Users\/[^/]+|\/home\/[^/]+|\/root)(?=\/|$)/;

export function tildePath(path: string): string {
  return path.replace(HOME, "~");
}
