// A new version waits to be installed: offered with one restart, never while a job runs.
import { useEffect, useState } from "preact/hooks";
import type { Job } from "../native/types";
import { failureText } from "../native/transport";
import { useApi } from "../app/context";

interface UpdateStatus {
  current?: string;
  ready?: string | null;
  waiting?: string | null;
}

export function useUpdateReady(): boolean {
  const api = useApi();
  const [ready, setReady] = useState(false);
  useEffect(() => {
    let live = true;
    const take = (status: unknown) => live && setReady(!!(status as UpdateStatus | null)?.ready);
    api.updateStatus().then(take).catch(() => undefined);
    const stop = api.on("update:status", take);
    return () => {
      live = false;
      stop();
    };
  }, [api]);
  return ready;
}

export function UpdateBanner({ jobs }: { jobs: Job[] }) {
  const api = useApi();
  const ready = useUpdateReady();
  const [restarting, setRestarting] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  if (!ready || jobs.some((j) => j.status === "running")) return null;
  const restart = () => {
    setRestarting(true);
    setFailure(null);
    api.updateRestart().catch((error) => {
      setFailure(failureText(error));
      setRestarting(false);
    });
  };
  return (
    <div class="update-banner" role="status">
      <div class="update-text">
        <span>A new version of Palomex is ready.</span>
        {failure && <span class="action-failure">{failure}</span>}
      </div>
      <button class="button small primary" disabled={restarting} onClick={restart}>
        {restarting ? "Restarting…" : "Restart to update"}
      </button>
    </div>
  );
}
