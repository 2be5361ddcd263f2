import { createContext } from "preact";
import { useContext } from "preact/hooks";
import type { EditingSwitches } from "../logic/jobs";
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

// The switches that let this computer's work run, as the settings last said; null until they
// are read. While one is off, the work it holds back waits, and rows say so.
export const EditingSwitchesContext = createContext<EditingSwitches | null>(null);

export function useEditingSwitches(): EditingSwitches | null {
  return useContext(EditingSwitchesContext);
}
