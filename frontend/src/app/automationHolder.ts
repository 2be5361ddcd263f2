// The other Mac that holds the automation role, asked once for the whole page and asked again
// when the role moves. A failure reads as no other holder.
import { useEffect, useState } from "preact/hooks";
import type { NativeApi } from "../native/api";

let request: Promise<string | null> | null = null;
let requestApi: unknown = null;
let stopMoved: (() => void) | null = null;
const listeners = new Set<(holder: string | null) => void>();

function holderName(answer: unknown): string | null {
  if (typeof answer === "string") return answer.trim() === "" ? null : answer;
  // The role's full reply: {owner: {name} | null, is_this_device}.
  if (answer && typeof answer === "object") {
    const reply = answer as { owner?: { name?: unknown } | null; is_this_device?: unknown };
    const name = reply.owner?.name;
    if (reply.is_this_device !== true && typeof name === "string" && name.trim() !== "") return name;
  }
  return null;
}

function ask(api: Pick<NativeApi, "automationHolder">): Promise<string | null> {
  const asked = api
    .automationHolder()
    .then(holderName)
    .catch(() => null);
  request = asked;
  asked.then((holder) => {
    if (request === asked) listeners.forEach((l) => l(holder));
  });
  return asked;
}

// The page's one request, made again after "automation:moved".
export function sharedHolder(api: Pick<NativeApi, "automationHolder" | "on">): Promise<string | null> {
  if (requestApi !== api) {
    stopMoved?.();
    requestApi = api;
    request = null;
    stopMoved = api.on("automation:moved", () => void ask(api));
  }
  return request ?? ask(api);
}

export function useAutomationHolder(api: NativeApi): string | null {
  const [holder, setHolder] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    const listener = (h: string | null) => live && setHolder(h);
    listeners.add(listener);
    sharedHolder(api).then(listener);
    return () => {
      live = false;
      listeners.delete(listener);
    };
  }, [api]);
  return holder;
}
