// The pictures of shoots' collections, made by the native side from the editing tools' catalog:
// each listing and each picture asked for once per version of the shoot's finished work, and
// kept as object URLs for the page's life.
import { createContext } from "preact";
import { useContext, useEffect, useState } from "preact/hooks";
import type { NativeApi } from "../native/api";
import { coverPicture, readListing, type CollectionListing } from "../logic/collection";
import { failureText } from "../native/transport";
import { useUrlOnceVisible } from "./visible";

export type ListingState = { kind: "loading" } | { kind: "ready"; listing: CollectionListing } | { kind: "failed"; message: string };

// The version of the shoot's finished work (collectionVersion) for what a row shows of its
// collection, set by the row.
export const CollectionVersionContext = createContext("");

export function useCollectionVersion(): string {
  return useContext(CollectionVersionContext);
}

const listings = new Map<string, Promise<ListingState>>();
const pictures = new Map<string, Promise<string | null>>();

function key(...parts: (string | number)[]): string {
  return parts.join("\n");
}

export function listingOf(api: NativeApi, collection: string, version: string): Promise<ListingState> {
  const k = key(collection, version);
  let known = listings.get(k);
  if (!known) {
    known = api
      .collectionPictures(collection)
      .then((answer): ListingState => ({ kind: "ready", listing: readListing(answer) }))
      .catch((error): ListingState => ({ kind: "failed", message: failureText(error) }));
    listings.set(k, known);
  }
  return known;
}

// A picture of the listing made for that version: the native side keeps the list it made last.
export function pictureUrl(api: NativeApi, collection: string, version: string, index: number): Promise<string | null> {
  const k = key(collection, version, index);
  let known = pictures.get(k);
  if (!known) {
    known = api
      .collectionPicture(collection, index)
      .then((bytes) => (bytes && bytes.length > 0 ? URL.createObjectURL(new Blob([bytes as BlobPart], { type: "image/jpeg" })) : null))
      .catch(() => null);
    pictures.set(k, known);
  }
  return known;
}

export function useListing(api: NativeApi, collection: string, version: string): ListingState {
  const [state, setState] = useState<ListingState>({ kind: "loading" });
  useEffect(() => {
    let live = true;
    setState({ kind: "loading" });
    void listingOf(api, collection, version).then((s) => live && setState(s));
    return () => {
      live = false;
    };
  }, [api, collection, version]);
  return state;
}

// One picture, asked for once a tenth of its frame is in view; undefined while it comes, null
// when there is none.
export function useCollectionPicture(api: NativeApi, collection: string, version: string, index: number) {
  return useUrlOnceVisible(() => pictureUrl(api, collection, version, index), [api, collection, version, index]);
}

// The row's picture once the shoot has an edited one (null until then, or where the editing
// tools keep no collection of it, as where Lightroom does the editing).
export function useEditedThumb(api: NativeApi, collection: string | null | undefined, version: string): string | null {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    if (!collection) {
      setUrl(null);
      return;
    }
    let live = true;
    void listingOf(api, collection, version).then((state) => {
      if (!live || state.kind !== "ready") return;
      const cover = coverPicture(state.listing);
      if (!cover) return;
      void pictureUrl(api, collection, version, cover.index).then((u) => live && u && setUrl(u));
    });
    return () => {
      live = false;
    };
  }, [api, collection, version]);
  return url;
}
