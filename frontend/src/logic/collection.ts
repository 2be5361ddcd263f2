// A shoot's collection as the page shows it where no Lightroom does: its edited photos, and each
// new sky beside the photo it was made from.
import type { Job } from "../native/types";

export type PictureKind = "fused" | "straightened" | "photo" | "sky" | "original";

export interface CollectionPicture {
  index: number;
  name: string;
  kind: PictureKind;
  // A new sky: the index of the picture it was made from, or null when none was found.
  madeFrom: number | null;
}

export interface CollectionListing {
  collection: string;
  pictures: CollectionPicture[];
}

export interface SkyPair {
  sky: CollectionPicture;
  original: CollectionPicture | null;
}

export interface CollectionSections {
  // The collection's own photos, in its order.
  photos: CollectionPicture[];
  skies: SkyPair[];
}

const KINDS = new Set<PictureKind>(["fused", "straightened", "photo", "sky", "original"]);

// The answer of `collection_pictures`, keeping only what reads as a picture.
export function readListing(answer: unknown): CollectionListing {
  const value = (answer && typeof answer === "object" ? answer : {}) as { collection?: unknown; pictures?: unknown };
  const pictures = Array.isArray(value.pictures) ? value.pictures : [];
  return {
    collection: typeof value.collection === "string" ? value.collection : "",
    pictures: pictures.flatMap((p): CollectionPicture[] => {
      if (!p || typeof p !== "object") return [];
      const { index, name, kind, madeFrom } = p as Record<string, unknown>;
      if (typeof index !== "number" || typeof name !== "string" || !KINDS.has(kind as PictureKind)) return [];
      return [{ index, name, kind: kind as PictureKind, madeFrom: typeof madeFrom === "number" ? madeFrom : null }];
    }),
  };
}

export function sections(listing: CollectionListing): CollectionSections {
  const byIndex = new Map(listing.pictures.map((p) => [p.index, p]));
  return {
    photos: listing.pictures.filter((p) => p.kind !== "sky" && p.kind !== "original"),
    skies: listing.pictures.filter((p) => p.kind === "sky").map((sky) => ({ sky, original: sky.madeFrom === null ? null : (byIndex.get(sky.madeFrom) ?? null) })),
  };
}

// The word under a picture of the collection.
export function pictureLabel(kind: PictureKind): string {
  switch (kind) {
    case "fused":
      return "Fused from a bracket";
    case "straightened":
      return "Straightened";
    case "photo":
      return "As shot";
    case "sky":
      return "New sky";
    case "original":
      return "Before";
  }
}

// What the header says the collection holds.
export function collectionSummary(s: CollectionSections): string {
  const parts: string[] = [];
  parts.push(s.photos.length === 1 ? "1 photo" : `${s.photos.length} photos`);
  if (s.skies.length > 0) parts.push(s.skies.length === 1 ? "1 new sky" : `${s.skies.length} new skies`);
  return parts.join(" · ");
}

// The picture a shoot's row shows once there is an edited one: a new sky, else the collection's
// first photo.
export function coverPicture(listing: CollectionListing): CollectionPicture | null {
  return listing.pictures.find((p) => p.kind === "sky") ?? listing.pictures.find((p) => p.kind !== "original") ?? null;
}

// What the pictures of a shoot's collection depend on: the finished work of its group. A new sky
// or a new editing run gives a new key, so the pictures are listed again.
export function collectionVersion(jobs: Job[]): string {
  return jobs
    .filter((j) => j.status === "done")
    .map((j) => `${j.id}@${j.finishedAt ?? ""}`)
    .sort()
    .join("|");
}
