// One row per shoot: date, picture, address and client, what is known of its photos, and a
// timeline that opens to its lanes.
import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import type { Appointment, Job, Lanes } from "../native/types";
import { monthDay, plural, shortDate, timeOfDay } from "../logic/format";
import { LaneMiniBars } from "./LaneChart";

export type ShootState = "future" | "skip" | "ready" | "importing" | "editing" | "delivered" | "paid";

export interface ShootCardProps {
  id: string;
  state: ShootState;
  startTime: string;
  thumb?: string | null;
  address: ComponentChildren;
  clientName: string;
  lanes?: Lanes | null;
  fileCount?: number;
  videoCount?: number;
  imported?: { existing: number; found: number } | null;
  visionMatched?: boolean;
  appointments?: Appointment[] | null;
  job?: Job | null;
  selected?: boolean;
  onToggle?: () => void;
  timelineOpen?: boolean;
  timeline?: ComponentChildren;
  fraction?: number;
}

const STATE_LABELS: Record<ShootState, string> = {
  future: "Booked",
  skip: "Left on card",
  ready: "Ready",
  importing: "Copying",
  editing: "Editing",
  delivered: "Delivered",
  paid: "Paid",
};

export function ShootCard(props: ShootCardProps) {
  const [open, setOpen] = useState(props.timelineOpen ?? false);
  useEffect(() => {
    if (props.timelineOpen) setOpen(true);
  }, [props.timelineOpen]);
  const { month, day } = monthDay(props.startTime);
  const lanes = props.lanes;
  const hasCounts = !!lanes && lanes.aerial + lanes.interior + lanes.exterior + lanes.clip > 0;
  const photos = (props.fileCount ?? 0) - (props.videoCount ?? 0);
  const clips = props.videoCount ?? 0;
  const running = props.job && props.job.status === "running";
  const next = props.job && props.job.status === "waiting" && props.job.queuePlace === 1;
  return (
    <article class={`shoot-card state-${props.state}${props.selected ? " selected" : ""}`} data-booking={props.id}>
      {(running || next) && (
        <div class="processing">
          {running ? (
            <>
              <span class="pulse" /> Processing now
              {props.job?.progress != null && <strong> {Math.round(props.job.progress * 100)}%</strong>}
              {props.job?.caption && <span class="muted"> · {props.job.caption}</span>}
            </>
          ) : (
            "Processing next"
          )}
        </div>
      )}
      <div class="shoot-row" onClick={props.onToggle} role={props.onToggle ? "button" : undefined} aria-pressed={props.onToggle ? !!props.selected : undefined}>
        {props.onToggle && <span class={`check${props.selected ? " on" : ""}`} aria-hidden="true" />}
        <div class="date-badge">
          <span class="date-month">{month}</span>
          <span class="date-day">{day}</span>
        </div>
        <div class={`shoot-thumb${props.state === "skip" ? " grey" : ""}`}>{props.thumb ? <img src={props.thumb} alt="" /> : null}</div>
        <div class="shoot-text">
          <div class="shoot-address" onClick={(e) => e.stopPropagation()}>
            {props.address}
          </div>
          <div class="shoot-client">
            {props.clientName}
            {props.state === "future" && <span class="muted"> · {timeOfDay(props.startTime)}</span>}
          </div>
          <div class="shoot-meta">
            {props.imported && props.imported.existing < props.imported.found && (
              <span class="tag">
                {props.imported.existing} of {props.imported.found} imported
              </span>
            )}
            {props.visionMatched && <span class="tag ai">Matched by AI</span>}
            {!open && hasCounts && props.state !== "ready" && props.state !== "skip" && lanes ? (
              <LaneMiniBars lanes={lanes} fraction={props.fraction ?? (props.state === "importing" ? 0 : 1)} />
            ) : (
              !open &&
              (props.fileCount ?? 0) > 0 && (
                <span class="counts">
                  {plural(photos, "photo", "photos")}
                  {clips > 0 && ` · ${plural(clips, "clip", "clips")}`}
                </span>
              )
            )}
          </div>
        </div>
        <div class="shoot-end">
          <span class={`state-pill state-${props.state}`}>{STATE_LABELS[props.state]}</span>
          {props.timeline && (
            <button
              class={`timeline-toggle${open ? " open" : ""}`}
              title={open ? "Hide the timeline" : "Show the timeline"}
              aria-label={open ? "Hide the timeline" : "Show the timeline"}
              onClick={(e) => {
                e.stopPropagation();
                setOpen(!open);
              }}
            >
              <svg width="12" height="12" viewBox="0 0 12 12" aria-hidden="true">
                <path d="M3 4.5 L6 7.5 L9 4.5" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" />
              </svg>
            </button>
          )}
        </div>
      </div>
      {props.appointments && props.appointments.length > 1 && (
        <ul class="appointments">
          {props.appointments.map((a, i) => (
            <li key={a.startTime}>
              {shortDate(a.startTime)} · {timeOfDay(a.startTime)}
              {i > 0 && <span class="tag">Return visit</span>}
              <span class="muted"> {plural(a.fileCount, "file", "files")}</span>
            </li>
          ))}
        </ul>
      )}
      {open && props.timeline && <div class="timeline">{props.timeline}</div>}
    </article>
  );
}
