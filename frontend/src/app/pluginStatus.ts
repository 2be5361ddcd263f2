// The Lightroom plug-in's status, shared by the idle view, the setup screen and preferences:
// read while a screen that needs it is shown (at once, every 5 seconds and when the window
// gains focus), and replaced by every "lr-plugin:update".
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import type { NativeApi } from "../native/api";
import type { LrPluginStatus } from "../native/toolTypes";
import { failureText } from "../native/transport";
import { actionFailure } from "../logic/lightroom";

export const PLUGIN_POLL_MS = 5000;

function isStatus(value: unknown): value is LrPluginStatus {
  return typeof value === "object" && value !== null && typeof (value as { state?: unknown }).state === "string";
}

export interface PluginStatusHandle {
  status: LrPluginStatus | null;
  set: (status: unknown) => void;
  // Reads the status now; a failed read (a build without the command, too) leaves it as it was.
  read: () => void;
}

export function usePluginStatus(api: NativeApi, active: boolean): PluginStatusHandle {
  const [status, setStatus] = useState<LrPluginStatus | null>(null);
  const set = useCallback((value: unknown) => {
    if (isStatus(value)) setStatus(value);
  }, []);
  const read = useCallback(() => {
    api.lrPluginStatus().then(set).catch(() => undefined);
  }, [api, set]);

  useEffect(() => api.on("lr-plugin:update", set), [api, set]);
  useEffect(() => {
    if (!active) return;
    read();
    const timer = setInterval(read, PLUGIN_POLL_MS);
    window.addEventListener("focus", read);
    return () => {
      clearInterval(timer);
      window.removeEventListener("focus", read);
    };
  }, [active, read]);
  return { status, set, read };
}

export interface LightroomActions {
  installing: boolean;
  // A restart was asked for and has not run its course yet.
  restarting: boolean;
  failure: string | null;
  failedAction: "install" | "restart" | null;
  install: () => void;
  restart: () => void;
  reveal: () => void;
}

export function useLightroomActions(api: NativeApi, plugin: PluginStatusHandle): LightroomActions {
  const [installing, setInstalling] = useState(false);
  const [restarting, setRestarting] = useState(false);
  const [failure, setFailure] = useState<{ text: string; action: "install" | "restart" } | null>(null);

  // A restart has run its course once its phase, having been set, is cleared again.
  const phaseSeen = useRef(false);
  const phase = plugin.status?.restart ?? null;
  useEffect(() => {
    if (phase != null) phaseSeen.current = true;
    else if (phaseSeen.current) {
      phaseSeen.current = false;
      setRestarting(false);
    }
  }, [phase]);

  const install = useCallback(() => {
    setFailure(null);
    setInstalling(true);
    api
      .lrPluginInstall()
      .then(plugin.set)
      .catch((error) => setFailure({ text: actionFailure(failureText(error)), action: "install" }))
      .finally(() => setInstalling(false));
  }, [api, plugin.set]);

  const restart = useCallback(() => {
    setFailure(null);
    setRestarting(true);
    api
      .lrRestart()
      .then(plugin.set)
      .catch((error) => {
        setRestarting(false);
        setFailure({ text: actionFailure(failureText(error)), action: "restart" });
      });
  }, [api, plugin.set]);

  const reveal = useCallback(() => {
    api.lrRevealCopy().catch(() => undefined);
  }, [api]);

  return {
    installing,
    restarting,
    failure: failure?.text ?? null,
    failedAction: failure?.action ?? null,
    install,
    restart,
    reveal,
  };
}
