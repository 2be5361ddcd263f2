// One row per shoot: date, picture, address and client, what is known of its photos, and a
// timeline that opens to its lanes.
import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import type { Job, Lanes } from "../native/types";
import { isActive, jobNote, switchedOffNote, type EditingSwitches } from "../logic/jobs";
import { useEditingSwitches, useLightroomInstalled } from "../app/context";
import { monthDay, plural, shortDate, timeOfDay } from "../logic/format";
import { LaneMiniBars } from "./LaneChart";

export type ShootState = "future" | "skip" | "ready" | "importing" | "editing" | "failed" | "delivered" | "paid";

// What the shoot's job is doing, while it runs or waits.
export interface RowActivity {
  running: boolean;
  fraction: number | null;
  note: string | null;
  queuePlace: number | null;
}

export interface RowAppointment {
  startTime: string;
  fileCount?: number;
}

export interface ShootCardProps {
  id: string;
  state: ShootState;
  // The pill's text, when the state's own word would not say it.
  label?: string;
  startTime: string;
  thumb?: string | null;
  // Drawn in place of the thumbnail (the copy screen's newest picture).
  picture?: ComponentChildren;
  address: ComponentChildren;
  clientName: string;
  lanes?: Lanes | null;
  fileCount?: number;
  videoCount?: number;
  imported?: { existing: number; found: number } | null;
  visionMatched?: boolean;
  appointments?: RowAppointment[] | null;
  // The row's job: either the job itself (the review) or what the list worked out.
  job?: Job | null;
  activity?: RowActivity | null;
  // The lanes of a closed row: full for finished work, dimmed while nothing goes on.
  tracks?: "done" | "dimmed" | "working";
  selected?: boolean;
  onToggle?: () => void;
  timelineOpen?: boolean;
  timeline?: ComponentChildren;
  fraction?: number;
  actions?: ComponentChildren;
  footer?: ComponentChildren;
}

const STATE_LABELS: Record<ShootState, string> = {
  future: "Booked",
  skip: "Left on card",
  ready: "Ready",
  importing: "Copying",
  editing: "Editing",
  failed: "Failed",
  delivered: "Delivered",
  paid: "Paid",
};

function activityOf(job: Job | null | undefined, lightroom: boolean, switches: EditingSwitches | null): RowActivity | null {
  if (!job || !isActive(job)) return null;
  // Held back by a switch, the work has no turn coming: the note says which switch.
  const held = switchedOffNote(job, switches, lightroom);
  if (held) return { running: false, fraction: null, note: held, queuePlace: null };
  return {
    running: job.status === "running",
    fraction: job.status === "running" ? (job.progress ?? null) : null,
    note: job.caption?.trim() || jobNote(job, lightroom) || null,
    queuePlace: job.queuePlace ?? null,
  };
}

function ordinal(n: number): string {
  const tens = n % 100;
  if (tens >= 11 && tens <= 13) return `${n}th`;
  return `${n}${["th", "st", "nd", "rd"][n % 10] ?? "th"}`;
}

// A shoot with no picture yet: a faint camera, so the frame reads as waiting for photos.
function NoPicture() {
  return (
    <svg class="no-picture" width="22" height="22" viewBox="0 0 24 24" aria-hidden="true">
      <path d="M4 8h3l2-3h6l2 3h3v11H4z" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linejoin="round" />
      <circle cx="12" cy="13" r="3.5" fill="none" stroke="currentColor" stroke-width="1.5" />
    </svg>
  );
}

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
  const lightroom = useLightroomInstalled();
  const switches = useEditingSwitches();
  const activity = props.activity ?? activityOf(props.job, lightroom, switches);
  const running = !!activity?.running;
  const next = !!activity && !activity.running && activity.queuePlace === 1;
  const tracks = props.tracks ?? (running ? "working" : undefined);
  const barFraction =
    props.fraction ??
    (tracks === "working" ? (activity?.fraction ?? 0) : props.state === "importing" ? 0 : 1);
  // The note under the client: what a waiting job waits for and where it stands in the queue.
  const waitingNote =
    activity && !activity.running
      ? [activity.note, activity.queuePlace && activity.queuePlace > 1 ? `${ordinal(activity.queuePlace)} in the queue` : null]
          .filter(Boolean)
          .join(" · ")
      : "";
  return (
    <article class={`shoot-card state-${props.state}${props.selected ? " selected" : ""}`} data-booking={props.id}>
      {(running || next) && (
        <div class="processing">
          {running ? (
            <>
              <span class="pulse" /> Processing now
              {activity?.fraction != null && <strong> {Math.round(activity.fraction * 100)}%</strong>}
              {activity?.note && <span class="muted processing-note"> · {activity.note}</span>}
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
        <div class={`shoot-thumb${props.state === "skip" ? " grey" : ""}`}>
          {props.picture ?? (props.thumb ? <img src={props.thumb} alt="" /> : <NoPicture />)}
        </div>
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
              <span class={`tracks tracks-${tracks ?? "done"}`}>
                <LaneMiniBars lanes={lanes} fraction={barFraction} />
                <span class="counts">
                  {plural(photos, "photo", "photos")}
                  {clips > 0 && ` · ${plural(clips, "clip", "clips")}`}
                </span>
              </span>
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
          {waitingNote && <div class="row-note">{waitingNote}</div>}
        </div>
        <div class="shoot-end">
          <span class={`state-pill state-${props.state}`}>{props.label ?? STATE_LABELS[props.state]}</span>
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
              {a.fileCount !== undefined && <span class="muted"> {plural(a.fileCount, "file", "files")}</span>}
            </li>
          ))}
        </ul>
      )}
      {props.actions && <div class="row-actions">{props.actions}</div>}
      {open && props.timeline && <div class="timeline">{props.timeline}</div>}
      {props.footer && <div class="row-footer">{props.footer}</div>}
    </article>
  );
}
