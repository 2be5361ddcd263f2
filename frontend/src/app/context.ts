import { createContext } from "preact";
import { useContext } from "preact/hooks";
import type { NativeApi } from "../native/api";

export const ApiContext = createContext<NativeApi | null>(null);

export function useApi(): NativeApi {
  const api = useContext(ApiContext);
  if (!api) throw new Error("NativeApi is missing");
  return api;
}

// Whether Lightroom is on this computer, as the plug-in's status last said; until it is read,
// not: the editing tools do the work wherever Lightroom isn't found.
export const LightroomContext = createContext<boolean>(false);

export function useLightroomInstalled(): boolean {
  return useContext(LightroomContext);
}
