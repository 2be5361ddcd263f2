// The Dropbox folder from the settings, asked once for the whole page, so that the rows can say
// where under it a failure happened. A failure reads as none.
import { useEffect, useState } from "preact/hooks";
import type { NativeApi } from "../native/api";

let request: Promise<string | null> | null = null;
let requestApi: unknown = null;

export function sharedDropboxRoot(api: Pick<NativeApi, "getConfig">): Promise<string | null> {
  if (requestApi !== api || !request) {
    requestApi = api;
    const asked = api
      .getConfig()
      .then((config) => config?.dropboxRoot || null)
      .catch(() => null);
    request = asked;
    // None yet (setup not done, or the question failed): the next row asks again.
    asked.then((root) => {
      if (root === null && request === asked) request = null;
    });
  }
  return request;
}

export function useDropboxRoot(api: NativeApi): string | null {
  const [root, setRoot] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    sharedDropboxRoot(api).then((found) => live && setRoot(found));
    return () => {
      live = false;
    };
  }, [api]);
  return root;
}
