import type { ScanFile } from "../native/types";
import { timeMs } from "./format";

// Files this far apart or more start a new block of photos.
export const BLOCK_GAP_MS = 300_000;

// The files in capture order, cut wherever two neighbours are 300 s or more apart.
export function photoBlocks(files: ScanFile[]): ScanFile[][] {
  const sorted = [...files].sort((a, b) => timeMs(a.timestamp) - timeMs(b.timestamp));
  const blocks: ScanFile[][] = [];
  for (const file of sorted) {
    const block = blocks[blocks.length - 1];
    const last = block?.[block.length - 1];
    if (!block || !last || timeMs(file.timestamp) - timeMs(last.timestamp) >= BLOCK_GAP_MS) {
      blocks.push([file]);
    } else {
      block.push(file);
    }
  }
  return blocks;
}

const CLIP_EXTENSIONS = [".mov", ".mp4", ".avi", ".mts", ".m2ts", ".mxf", ".mkv"];

export function isClip(file: Pick<ScanFile, "fileName" | "isVideo">): boolean {
  const name = file.fileName.toLowerCase();
  return file.isVideo || CLIP_EXTENSIONS.some((ext) => name.endsWith(ext));
}
