// Review thumbnails: fetched once per file when first seen, kept as object URLs until the next
// scan replaces the files.
import { useUrlOnceVisible } from "./visible";
import type { NativeApi } from "../native/api";
import { coverCrop, THUMB_HEIGHT, THUMB_QUALITY, THUMB_WIDTH } from "../logic/importedLanes";

type Entry = { url: string | null } | Promise<string | null>;

const cache = new Map<number, Entry>();

export function forgetThumbnails(): void {
  for (const entry of cache.values()) {
    if (!(entry instanceof Promise) && entry.url) URL.revokeObjectURL(entry.url);
  }
  cache.clear();
}

export function thumbnailUrl(api: NativeApi, index: number): Promise<string | null> {
  const known = cache.get(index);
  if (known instanceof Promise) return known;
  if (known) return Promise.resolve(known.url);
  const loading = api
    .getThumbnail(index)
    .then((bytes) => (bytes ? URL.createObjectURL(new Blob([bytes as BlobPart], { type: "image/jpeg" })) : null))
    .catch(() => null)
    .then((url) => {
      cache.set(index, { url });
      return url;
    });
  cache.set(index, loading);
  return loading;
}

// The thumbnail of one file, fetched when a tenth of its element has come into view.
export function useVisibleThumbnail(api: NativeApi, index: number | undefined) {
  return useUrlOnceVisible(index === undefined ? null : () => thumbnailUrl(api, index), [api, index]);
}

// The 88 × 60 picture kept with a shoot's lane counts, drawn to cover and centred.
export async function smallThumbDataUrl(api: NativeApi, index: number): Promise<string | null> {
  const url = await thumbnailUrl(api, index);
  if (!url) return null;
  const image = new Image();
  image.src = url;
  await image.decode();
  const canvas = document.createElement("canvas");
  canvas.width = THUMB_WIDTH;
  canvas.height = THUMB_HEIGHT;
  const context = canvas.getContext("2d");
  if (!context) return null;
  const { sx, sy, sw, sh } = coverCrop(image.naturalWidth, image.naturalHeight, THUMB_WIDTH, THUMB_HEIGHT);
  context.drawImage(image, sx, sy, sw, sh, 0, 0, THUMB_WIDTH, THUMB_HEIGHT);
  return canvas.toDataURL("image/jpeg", THUMB_QUALITY);
}
