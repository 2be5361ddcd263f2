// What the scripts and the native side write for developers, as a photographer reads it: no
// log tags, no Python exceptions, no machine paths, no package names.

// "[brackets] fused 3 frames", "[2026-03-01 14:05:09] [run-qc] ..." and the like.
const LOG_TAGS = /^(\s*\[[^\]\n]*\])+\s*/;

// The last line of a Python traceback, or its first.
const PYTHON_FAILURE = /^(Traceback \(most recent call last\)|[A-Za-z_][\w.]*(Error|Exception|Interrupt|Exit)\b(:|$))/;

// An absolute path: folders may hold spaces, the last name may not; it ends before a comma,
// colon, bracket or quote, and a sentence's full stop is not part of it.
const ABSOLUTE_PATH = /(?<![\w.~])(\/[^/\n:;,()"'\u201c\u201d]+)*\/[^\s/:;,()"'\u201c\u201d]+/g;

export function withoutLogTags(line: string): string {
  return line.replace(LOG_TAGS, "").trim();
}

export function isPythonFailure(text: string): boolean {
  return PYTHON_FAILURE.test(withoutLogTags(text));
}

function under(root: string, path: string): string | null {
  const base = root.replace(/\/+$/, "");
  if (base === "" || !path.startsWith(`${base}/`)) return null;
  return path.slice(base.length + 1);
}

// A path under the Dropbox folder is said as where it lies in it; any other path by its last
// name alone.
export function withPlainPaths(text: string, dropboxRoot: string | null | undefined): string {
  return text.replace(ABSOLUTE_PATH, (match) => {
    const stop = match.endsWith(".") ? "." : "";
    const path = stop ? match.slice(0, -1) : match;
    const inside = dropboxRoot ? under(dropboxRoot, path) : null;
    if (inside) return `${inside} in the Dropbox folder${stop}`;
    if (dropboxRoot && path === dropboxRoot.replace(/\/+$/, "")) return `the Dropbox folder${stop}`;
    const name = path.split("/").filter(Boolean).pop() ?? path;
    return `${name}${stop}`;
  });
}

// One line for a row: tags off and paths plain.
export function plainLine(text: string, dropboxRoot: string | null | undefined): string {
  return withPlainPaths(withoutLogTags(text), dropboxRoot);
}

// The readable names of the Python packages the editing tools use.
const PACKAGE_NAMES: [RegExp, string][] = [
  [/^(opencv|cv2$)/i, "OpenCV"],
  [/^numpy$/i, "NumPy"],
  [/^(torch|pytorch)$/i, "PyTorch"],
  [/^torchvision$/i, "TorchVision"],
  [/^transformers$/i, "Transformers"],
  [/^(pillow|pil)$/i, "Pillow"],
  [/^scipy$/i, "SciPy"],
  [/^scikit-image$/i, "scikit-image"],
];

// "opencv-python-headless", "python3-numpy" → "OpenCV", "NumPy"; names no one would know are
// counted instead of listed.
export function packageList(names: string[]): string {
  const known: string[] = [];
  let others = 0;
  for (const name of names) {
    const bare = name.replace(/^python3-/i, "").replace(/[<>=!~].*$/, "").trim();
    const found = PACKAGE_NAMES.find(([pattern]) => pattern.test(bare));
    if (found) {
      if (!known.includes(found[1])) known.push(found[1]);
    } else {
      others += 1;
    }
  }
  if (others > 0) known.push(others === 1 ? "one more package" : `${others} more packages`);
  if (known.length <= 1) return known[0] ?? "";
  return `${known.slice(0, -1).join(", ")} and ${known[known.length - 1]}`;
}
