// Export a shoot's collection and deliver it to the client, from its row.
import { useEffect, useMemo, useState } from "preact/hooks";
import { useApi, useLightroomInstalled } from "../app/context";
import type { Job } from "../native/types";
import { deliveredBy } from "../logic/jobs";
import { plainLine } from "../logic/plain";
import { Publisher, paymentTooltip, publishTexts, type PublishState } from "../logic/publishing";

// `recorded` is the collection's last export as the job list holds it, if it came after the
// editing that made the collection.
export function PublishControls(props: {
  collection: string;
  bookingId: string | null;
  delivered: boolean;
  compact?: boolean;
  recorded?: Job | null;
}) {
  const api = useApi();
  const lightroom = useLightroomInstalled();
  const [state, setState] = useState<PublishState>({ kind: "idle", deliver: false });
  const [requirePayment, setRequirePayment] = useState(true);
  const publisher = useMemo(
    () =>
      new Publisher(
        {
          exportShoot: (minStars, dryRun, collection, bookingId) => api.qcExportShoot(minStars, dryRun, collection, bookingId),
          deliverShoot: (bookingId, expected, folder, pay) => api.qcDeliverShoot(bookingId, expected, folder, pay),
        },
        props.collection,
        props.bookingId,
        setState,
      ),
    [api, props.collection, props.bookingId],
  );
  const recorded = props.recorded ?? null;
  const recordKey = recorded ? `${recorded.id}\n${recorded.finishedAt ?? ""}\n${recorded.summary ?? ""}` : "";
  useEffect(() => {
    if (recorded) publisher.record(plainLine(recorded.summary ?? "", null) || "Exported", deliveredBy(recorded));
    setState(publisher.state);
    // Without a cached count or a record the controls count the photos by themselves.
    if (publisher.state.kind === "idle") void publisher.preview(false);
  }, [publisher, recordKey]);
  useEffect(() => () => publisher.dispose(), [publisher]);

  const canDeliver = !!props.bookingId && !props.delivered;
  const texts = publishTexts(state, canDeliver, props.delivered, props.compact ?? false, lightroom);
  const message = state.kind === "error" ? state.message : undefined;
  return (
    <div class={`publish${props.compact ? " compact" : ""} publish-${state.kind}`} data-collection={props.collection}>
      {texts.status && (
        <span class={`publish-status${state.kind === "error" ? " failed" : state.kind === "unavailable" ? " quiet" : ""}`} title={message}>
          {texts.status}
        </span>
      )}
      {texts.actions.map((action) =>
        action === "check" ? (
          <button key={action} class="link small" onClick={() => void publisher.retry()}>
            Check again
          </button>
        ) : action === "again" ? (
          <button key={action} class="link small" onClick={() => void publisher.preview(false)}>
            Export again
          </button>
        ) : action === "retry" ? (
          <button key={action} class="button small" onClick={() => void publisher.retry()}>
            Try again
          </button>
        ) : action === "export" ? (
          <button key={action} class="button small" onClick={() => void (state.kind === "ready" ? publisher.publish(false, requirePayment) : publisher.preview(false))}>
            {texts.exportLabel}
          </button>
        ) : (
          <button key={action} class="button small primary" onClick={() => void (state.kind === "ready" ? publisher.publish(true, requirePayment) : publisher.preview(true))}>
            {texts.deliverLabel}
          </button>
        ),
      )}
      {texts.paymentSwitch && (
        <label class="switch-line" title={paymentTooltip(requirePayment)}>
          <input type="checkbox" checked={requirePayment} onChange={(e) => setRequirePayment(e.currentTarget.checked)} />
          <span>Require payment</span>
        </label>
      )}
    </div>
  );
}
