// What can be done about a shoot's work, from the job that leads its group: try a failed run
// again, open the Lightroom collection (or say which Mac has it), show the folder.
import { useState } from "preact/hooks";
import type { Job } from "../native/types";
import { failureText } from "../native/transport";
import { useApi } from "../app/context";
import { useAutomationHolder } from "../app/automationHolder";
import { isActive, jobOutcome } from "../logic/jobs";
import { PublishControls } from "./Publishing";

export function ViewCollection({ collection }: { collection: string }) {
  const api = useApi();
  const [opening, setOpening] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const open = async () => {
    setOpening(true);
    setFailure(null);
    try {
      await api.jobsViewCollection(collection);
    } catch (error) {
      setFailure(failureText(error));
    } finally {
      setOpening(false);
    }
  };
  return (
    <span class="view-collection">
      <button class="button small" disabled={opening} onClick={open}>
        View collection
      </button>
      {failure && (
        <span class="action-failure" role="alert">
          {failure}
        </span>
      )}
    </span>
  );
}

export function CollectionActions(props: { collection: string; bookingId: string | null; delivered: boolean }) {
  return (
    <div class="collection-actions">
      <ViewCollection collection={props.collection} />
      <PublishControls collection={props.collection} bookingId={props.bookingId} delivered={props.delivered} compact />
    </div>
  );
}

export function JobActions(props: { lead: Job; others?: Job[]; delivered: boolean; collectionShown: boolean }) {
  const api = useApi();
  const holder = useAutomationHolder(api);
  const { lead } = props;
  const collection = lead.collection?.trim() ? lead.collection : null;
  const finder = lead.folder ? (
    <button class="button small ghost" onClick={() => api.jobsShowInFinder(lead.id).catch(() => undefined)}>
      Show in Finder
    </button>
  ) : null;
  let actions;
  if (collection && holder) {
    actions = (
      <>
        <span class="muted">Open it on {holder}</span>
        {finder}
      </>
    );
  } else if (collection && !props.collectionShown) {
    actions = <CollectionActions collection={collection} bookingId={lead.bookingId} delivered={props.delivered} />;
  } else {
    actions = finder;
  }
  const outcome = isActive(lead) ? null : jobOutcome(lead);
  const others = props.others ?? [];
  if (!outcome && !actions && !lead.retryable && others.length === 0) return null;
  return (
    <div class="job-actions">
      {others.map((failed) => (
        <span key={failed.id} class="job-outcome failed other" title={jobOutcome(failed)}>
          {jobOutcome(failed)}
        </span>
      ))}
      {outcome && <span class={`job-outcome${lead.status === "failed" ? " failed" : ""}`}>{outcome}</span>}
      <span class="job-buttons">
        {lead.retryable && (
          <button class="button small" onClick={() => api.jobsRetry(lead.id).catch(() => undefined)}>
            Try again
          </button>
        )}
        {actions}
      </span>
    </div>
  );
}
