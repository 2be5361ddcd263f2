// The home screen when no shoots are booked: the cards and iPhones attached, chosen for a scan,
// each card with its eject button.
import { useEffect, useRef, useState } from "preact/hooks";
import { failureText } from "../native/transport";
import { useApi } from "../app/context";
import { afterListing, initialSelection, isIphone, pickerHeading, scanOrder, sourceName, toggled } from "../logic/cardPicker";

export function CardPickerView({ onScan }: { onScan: (sources: string[]) => void }) {
  const api = useApi();
  const [sources, setSources] = useState<string[] | null>(null);
  const [selected, setSelected] = useState<string[]>([]);
  const [ejecting, setEjecting] = useState<string[]>([]);
  const [failures, setFailures] = useState<Record<string, string>>({});
  const iphoneOn = useRef(true);
  const known = useRef<string[]>([]);
  const selectedRef = useRef<string[]>([]);
  selectedRef.current = selected;

  const list = (detected: boolean) =>
    api
      .listVolumes()
      .then((now) => {
        setSelected(afterListing(known.current, now, selectedRef.current, iphoneOn.current, detected));
        known.current = now;
        setSources(now);
      })
      .catch(() => undefined);

  useEffect(() => {
    let live = true;
    Promise.all([api.getConfig().catch(() => null), api.listVolumes().catch(() => [] as string[])]).then(([config, now]) => {
      if (!live) return;
      iphoneOn.current = config?.iphoneEnabled !== false;
      known.current = now;
      setSelected(initialSelection(now, iphoneOn.current));
      setSources(now);
    });
    const stops = [api.on("volume:detected", () => void list(true)), api.on("volume:removed", () => void list(false))];
    return () => {
      live = false;
      stops.forEach((stop) => stop());
    };
  }, [api]);

  const eject = async (path: string) => {
    setEjecting((e) => [...e, path]);
    setFailures((f) => {
      const rest = { ...f };
      delete rest[path];
      return rest;
    });
    try {
      // The answer is null once ejected, else the reason as text.
      const answer = await api.ejectVolume(path);
      if (typeof answer === "string" && answer !== "") setFailures((f) => ({ ...f, [path]: answer }));
      else await list(false);
    } catch (error) {
      setFailures((f) => ({ ...f, [path]: failureText(error) }));
    } finally {
      setEjecting((e) => e.filter((p) => p !== path));
    }
  };

  const choose = (source: string) => {
    if (!sources) return;
    if (sources.length === 1) {
      onScan([source]);
      return;
    }
    const next = toggled(selected, source);
    setSelected(next);
    if (isIphone(source)) {
      const on = next.includes(source);
      iphoneOn.current = on;
      api.setConfig("iphoneEnabled", on).catch(() => undefined);
    }
  };

  if (sources === null) {
    return (
      <div class="card-picker">
        <p class="muted">Checking for SD cards...</p>
      </div>
    );
  }
  if (sources.length === 0) {
    return (
      <div class="card-picker">
        <div class="card-slot" aria-hidden="true">
          <div class="card-shape" />
        </div>
        <h1>Waiting for media</h1>
        <p class="muted">Insert an SD card or connect your iPhone</p>
      </div>
    );
  }
  const chosen = scanOrder(sources, selected);
  const several = sources.length > 1;
  return (
    <div class="card-picker">
      <h1>{pickerHeading(sources)}</h1>
      <p class="muted">{several ? "Pick what to scan for shoots." : "Click the card to find its shoots."}</p>
      <div class="sources">
        {sources.map((source) => {
          const phone = isIphone(source);
          const name = sourceName(source);
          const failure = failures[source];
          const busy = ejecting.includes(source);
          const on = selected.includes(source);
          return (
            <div class={`source${several && on ? " selected" : ""}`} key={source} data-source={source}>
              <button class="source-choose" onClick={() => choose(source)} aria-pressed={several ? on : undefined}>
                {several && <span class={`check${on ? " on" : ""}`} aria-hidden="true" />}
                <span class="source-text">
                  <span class="source-name">{name}</span>
                  {failure ? (
                    <span class="source-failure" role="alert">
                      {failure}
                    </span>
                  ) : busy ? (
                    <span class="muted source-path">Ejecting...</span>
                  ) : (
                    <span class="muted source-path">{phone ? "Videos only" : source}</span>
                  )}
                </span>
                {!several && <span class="source-go">Scan</span>}
              </button>
              {!phone && (
                <button class="icon-button eject" title={`Eject ${name}`} aria-label={`Eject ${name}`} disabled={busy} onClick={() => void eject(source)}>
                  <svg width="14" height="14" viewBox="0 0 14 14" aria-hidden="true">
                    <path d="M7 2 L12 8 H2 Z" fill="currentColor" />
                    <rect x="2" y="10" width="10" height="2" rx="1" fill="currentColor" />
                  </svg>
                </button>
              )}
            </div>
          );
        })}
      </div>
      {several && (
        <button class="button primary wide" disabled={chosen.length === 0} onClick={() => onScan(chosen)}>
          {chosen.length === 0 ? "Select sources to scan" : "Scan selected"}
        </button>
      )}
    </div>
  );
}
