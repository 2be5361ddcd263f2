// The shoots of the home and copy screens: the rows the screen hands in, the booked shoots of
// the service with their lanes and pictures, and the jobs of shoots that are not booked.
import type { ComponentChildren } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { Job, Lanes, ShootListItem } from "../native/types";
import { useApi, useEditingSwitches, useLightroomInstalled } from "../app/context";
import { readImportedLanes } from "../logic/importedLanes";
import { bookedLabel, buildShootList, missingIds, type BookedRow, type JobRow } from "../logic/shootList";
import { jobRowDetail, jobRowLabel, lastExport, standingFailures } from "../logic/jobs";
import { useDropboxRoot } from "../app/dropboxRoot";
import { ShootCard } from "./ShootCard";
import { CollectionActions, JobActions } from "./JobActions";
import { CollectionVersionContext, useCollectionVersion, useEditedThumb } from "../app/collectionPictures";
import { collectionVersion } from "../logic/collection";

export interface HandedIn {
  id: string;
  time: string | null | undefined;
  node: ComponentChildren;
}

function BookedCard({ row }: { row: BookedRow }) {
  const { item } = row;
  const lead = row.group?.lead ?? null;
  const collectionShown = !!row.collection;
  // Once the shoot has an edited picture, the row shows it.
  const edited = useEditedThumb(useApi(), row.collection?.collection, useCollectionVersion());
  return (
    <ShootCard
      id={row.id}
      state={row.failed ? "failed" : row.cancelled && row.state === "future" ? "skip" : row.state}
      label={row.failed ?? bookedLabel(row, Date.now())}
      startTime={item.startTime}
      thumb={edited ?? row.thumb}
      address={<span title={item.address}>{item.address}</span>}
      clientName={item.clientName}
      lanes={row.lanes}
      fileCount={row.fileCount}
      videoCount={row.lanes?.clip ?? 0}
      appointments={row.appointments.map((startTime) => ({ startTime }))}
      activity={
        row.note !== null || row.fraction !== null || row.queuePlace !== null
          ? { running: lead?.status === "running", fraction: row.fraction, note: row.note, queuePlace: row.queuePlace }
          : null
      }
      tracks={row.tracks}
      actions={
        row.collection?.collection ? (
          <CollectionActions
            collection={row.collection.collection}
            bookingId={item.id}
            delivered={row.delivered}
            recorded={lastExport(row.group)}
          />
        ) : undefined
      }
      footer={
        lead ? (
          <JobActions
            lead={lead}
            collection={row.collection?.collection ?? null}
            others={standingFailures(row.group)}
            delivered={row.delivered}
            collectionShown={collectionShown}
            recorded={lastExport(row.group)}
            shootPhotos={row.lanes ? row.fileCount - row.lanes.clip : undefined}
          />
        ) : undefined
      }
    />
  );
}

function JobCard({ row }: { row: JobRow }) {
  const lead = row.group.lead;
  const dropboxRoot = useDropboxRoot(useApi());
  return (
    <ShootCard
      id={row.id}
      state={row.failed ? "failed" : "editing"}
      label={row.failed ?? jobRowLabel(lead)}
      startTime={new Date(row.time).toISOString()}
      address={<span title={row.group.shoot}>{row.shoot || "Unnamed shoot"}</span>}
      clientName={jobRowDetail(lead, dropboxRoot)}
      activity={
        lead.status === "failed"
          ? null
          : { running: lead.status === "running", fraction: row.fraction, note: row.note, queuePlace: row.queuePlace }
      }
      footer={
        <JobActions
          lead={lead}
          collection={row.collection?.collection ?? null}
          others={standingFailures(row.group)}
          delivered={false}
          collectionShown={false}
          recorded={lastExport(row.group)}
        />
      }
    />
  );
}

export function ShootList(props: { handed?: HandedIn[]; shoots: ShootListItem[]; jobs: Job[] }) {
  const api = useApi();
  const lightroom = useLightroomInstalled();
  const switches = useEditingSwitches();
  const handed = props.handed ?? [];
  const [fetchedLanes, setFetchedLanes] = useState<Record<string, Lanes>>({});
  const [fetchedThumbs, setFetchedThumbs] = useState<Record<string, string>>({});
  const asked = useRef({ lanes: new Set<string>(), thumbs: new Set<string>() });
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  const cache = readImportedLanes(typeof localStorage === "undefined" ? undefined : localStorage);
  const handedIds = useMemo(() => new Set(handed.map((h) => h.id)), [handed.map((h) => h.id).join("\n")]);
  const missing = missingIds(props.shoots, handedIds, cache, asked.current);
  const lanesKey = missing.lanes.join("\n");
  const thumbsKey = missing.thumbs.join("\n");

  // One request per change of the set that lacks them; each id is asked for once.
  useEffect(() => {
    if (missing.lanes.length === 0) return;
    missing.lanes.forEach((id) => asked.current.lanes.add(id));
    api
      .shootLanes(missing.lanes)
      .then((found) => mounted.current && found && setFetchedLanes((known) => ({ ...known, ...found })))
      .catch(() => undefined);
  }, [api, lanesKey]);
  useEffect(() => {
    if (missing.thumbs.length === 0) return;
    missing.thumbs.forEach((id) => asked.current.thumbs.add(id));
    api
      .shootThumbs(missing.thumbs)
      .then((found) => mounted.current && found && setFetchedThumbs((known) => ({ ...known, ...found })))
      .catch(() => undefined);
  }, [api, thumbsKey]);

  const rows = buildShootList({
    handed: handed.map((h) => ({ id: h.id, time: h.time, row: h.node })),
    shoots: props.shoots,
    jobs: props.jobs,
    cache,
    fetchedLanes,
    fetchedThumbs,
    now: Date.now(),
    lightroom,
    switches,
  });
  return (
    <div class="shoot-list">
      {rows.map((row) =>
        row.kind === "handed" ? (
          <div key={`handed:${row.id}`} class="handed-row">
            {row.row}
          </div>
        ) : (
          // What a row shows of its collection follows its shoot's finished work.
          <CollectionVersionContext.Provider key={row.id} value={collectionVersion(row.group?.jobs ?? [])}>
            {row.kind === "booked" ? <BookedCard row={row} /> : <JobCard row={row} />}
          </CollectionVersionContext.Provider>
        ),
      )}
    </div>
  );
}
