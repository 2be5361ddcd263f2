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

export function CollectionActions(props: { collection: string; bookingId: string | null; delivered: boolean; recorded?: Job | null }) {
  return (
    <div class="collection-actions">
      <ViewCollection collection={props.collection} />
      <PublishControls collection={props.collection} bookingId={props.bookingId} delivered={props.delivered} recorded={props.recorded} compact />
    </div>
  );
}

// What can be done about one finished job that failed: try it again when it can be, and read
// its log when it kept one. A retry that is refused says why in place.
function FailureButtons({ job }: { job: Job }) {
  const api = useApi();
  const [busy, setBusy] = useState(false);
  const [refusal, setRefusal] = useState<string | null>(null);
  const retry = () => {
    setBusy(true);
    setRefusal(null);
    api
      .jobsRetry(job.id)
      .catch((error) => setRefusal(failureText(error)))
      .finally(() => setBusy(false));
  };
  return (
    <>
      {job.retryable && (
        <button class="button small" disabled={busy} onClick={retry}>
          Try again
        </button>
      )}
      {job.logPath && (
        <button class="button small ghost" onClick={() => api.jobsOpenLog(job.id).catch(() => undefined)}>
          Show the log
        </button>
      )}
      {refusal && (
        <span class="action-failure" role="alert">
          {refusal}
        </span>
      )}
    </>
  );
}

// `collection` is the collection of the group's done editing job: a shoot still queued or being
// edited has none to open or publish yet, whatever its queue entry names. `others` are the
// group's failures that its lead does not show: each keeps its own way to try again and its log.
export function JobActions(props: {
  lead: Job;
  collection: string | null;
  others?: Job[];
  delivered: boolean;
  collectionShown: boolean;
  // The photos the row's shoot holds, when its counts are known.
  shootPhotos?: number;
  // The collection's last export, when it came after the editing.
  recorded?: Job | null;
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
  let actions;
  if (collection && holder) {
    actions = (
      <>
        <span class="muted">Open it on {holder}</span>
        {finder}
      </>
    );
  } else if (collection && !props.collectionShown) {
    actions = <CollectionActions collection={collection} bookingId={lead.bookingId} delivered={props.delivered} recorded={props.recorded} />;
  } else {
    actions = finder;
  }
  // The publishing controls say what the collection's last export came to; the footer doesn't
  // say it twice.
  const exportShown = !!collection && !holder && props.recorded?.id === lead.id;
  const outcome = isActive(lead) || exportShown ? null : jobOutcome(lead, lightroom, dropboxRoot, props.shootPhotos);
  const others = props.others ?? [];
  const leadFailed = lead.status === "failed";
  if (!outcome && !actions && !(leadFailed && (lead.retryable || lead.logPath)) && others.length === 0) return null;
  return (
    <div class="job-actions">
      {others.map((failed) => (
        <div key={failed.id} class="job-failure other" data-job={failed.id}>
          <span class="job-outcome failed" title={jobOutcome(failed, lightroom, dropboxRoot)}>
            {jobOutcome(failed, lightroom, dropboxRoot)}
          </span>
          <span class="job-buttons">
            <FailureButtons job={failed} />
          </span>
        </div>
      ))}
      {outcome && <span class={`job-outcome${leadFailed ? " failed" : ""}`}>{outcome}</span>}
      <span class="job-buttons" data-job={lead.id}>
        {leadFailed && <FailureButtons job={lead} />}
        {actions}
      </span>
    </div>
  );
}
