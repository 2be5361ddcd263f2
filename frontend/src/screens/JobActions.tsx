// What can be done about a shoot's work, from the job that leads its group: try a failed run
// again, read its log, open the Lightroom collection (or say which Mac has it), show the folder.
import { useState } from "preact/hooks";
import type { Job } from "../native/types";
import { failureText } from "../native/transport";
import { useApi, useLightroomInstalled } from "../app/context";
import { useAutomationHolder } from "../app/automationHolder";
import { useDropboxRoot } from "../app/dropboxRoot";
import { isActive, jobOutcome } from "../logic/jobs";
import { PublishControls } from "./Publishing";
import { CollectionView } from "./CollectionView";
import { useCollectionVersion } from "../app/collectionPictures";

// With Lightroom, its collection opens there; without, the page shows the collection's pictures.
export function ViewCollection({ collection }: { collection: string }) {
  const api = useApi();
  const lightroom = useLightroomInstalled();
  const version = useCollectionVersion();
  const [opening, setOpening] = useState(false);
  const [shown, setShown] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const open = async () => {
    if (!lightroom) {
      setShown(true);
      return;
    }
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
      {shown && <CollectionView collection={collection} version={version} onClose={() => setShown(false)} />}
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

// `collection` is the collection of the group's done editing job: a shoot still queued or being
// edited has none to open or publish yet, whatever its queue entry names.
export function JobActions(props: {
  lead: Job;
  collection: string | null;
  others?: Job[];
  delivered: boolean;
  collectionShown: boolean;
  // The photos the row's shoot holds, when its counts are known.
  shootPhotos?: number;
}) {
  const api = useApi();
  const holder = useAutomationHolder(api);
  const { lead } = props;
  const collection = props.collection?.trim() ? props.collection : null;
  const dropboxRoot = useDropboxRoot(api);
  const lightroom = useLightroomInstalled();
  const finder = lead.folder ? (
    <button class="button small ghost" onClick={() => api.jobsShowInFinder(lead.id).catch(() => undefined)}>
      Show in file manager
    </button>
  ) : null;
  // A failure's details are in the job's log, one click away.
  const log =
    lead.status === "failed" && lead.logPath ? (
      <button class="button small ghost" onClick={() => api.jobsOpenLog(lead.id).catch(() => undefined)}>
        Show the log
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
  const outcome = isActive(lead) ? null : jobOutcome(lead, lightroom, dropboxRoot, props.shootPhotos);
  const others = props.others ?? [];
  if (!outcome && !actions && !lead.retryable && others.length === 0) return null;
  return (
    <div class="job-actions">
      {others.map((failed) => (
        <span key={failed.id} class="job-outcome failed other" title={jobOutcome(failed, lightroom, dropboxRoot)}>
          {jobOutcome(failed, lightroom, dropboxRoot)}
        </span>
      ))}
      {outcome && <span class={`job-outcome${lead.status === "failed" ? " failed" : ""}`}>{outcome}</span>}
      <span class="job-buttons">
        {lead.retryable && (
          <button class="button small" onClick={() => api.jobsRetry(lead.id).catch(() => undefined)}>
            Try again
          </button>
        )}
        {log}
        {actions}
      </span>
    </div>
  );
}
