import { createContext } from "preact";
import { useContext } from "preact/hooks";
import type { NativeApi } from "../native/api";

export const ApiContext = createContext<NativeApi | null>(null);

export function useApi(): NativeApi {
  const api = useContext(ApiContext);
  if (!api) throw new Error("NativeApi is missing");
  return api;
}
