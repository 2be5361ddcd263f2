// A shoot's lanes: one band per category (and clips), as wide as its share, over the time the
// photos were taken. While a copy runs the lanes fill left to right.
import { useEffect, useRef, useState } from "preact/hooks";
import type { Lanes } from "../native/types";
import { axisLabels, easeTowards, laneFills, laneLayout, type LaneKey, type LaneTimes } from "../logic/lanes";
import { CATEGORY_LABELS } from "../logic/routes";
import { axisEnds, parseTime, timeOfDay } from "../logic/format";

// The drawn fill follows its target smoothly, one frame at a time.
function useEased(target: number): number {
  const [drawn, setDrawn] = useState(target);
  const drawnRef = useRef(target);
  useEffect(() => {
    let frame = 0;
    let last = performance.now();
    const step = (now: number) => {
      const next = easeTowards(drawnRef.current, target, now - last);
      last = now;
      drawnRef.current = next;
      setDrawn(next);
      if (next !== target) frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, [target]);
  return drawn;
}

// `times` holds when each lane's first photo was taken: with all of them the lanes stand in the
// order they were shot, each with its own time under it.
export function LaneChart(props: {
  lanes: Lanes;
  firstTime?: string | null;
  lastTime?: string | null;
  times?: LaneTimes;
  fraction?: number;
  copying?: boolean;
}) {
  const layout = laneLayout(props.lanes, props.times);
  // Times of day under the lanes, when the photos were all taken on one day; else the two ends.
  const timed = layout.some((l) => l.from !== undefined) && axisEnds(props.firstTime, props.lastTime).every((e) => !e.includes(","));
  const eased = useEased(props.fraction ?? 0);
  const fills = props.fraction === undefined ? null : laneFills(layout, eased, props.copying ?? false);
  return (
    <div class="lane-chart">
      <div class="lane-bar">
        {layout.map((lane) => (
          <div key={lane.key} class={`lane lane-${lane.key}`} style={{ width: `${lane.width * 100}%` }} title={`${lane.count} ${CATEGORY_LABELS[lane.key].toLowerCase()}`}>
            <div class="lane-fill" style={{ width: fills ? `${(fills.get(lane.key) ?? 0) * 100}%` : "100%" }} />
            <span class="lane-count">{lane.count}</span>
          </div>
        ))}
      </div>
      {timed ? (
        <div class="lane-axis timed">
          {axisLabels(layout, parseTime(props.lastTime)?.getTime() ?? null).map((label) => (
            <span
              key={`${label.at}-${label.end}`}
              class={label.end ? "axis-end" : "axis-start"}
              style={label.end ? undefined : { left: `${label.at * 100}%` }}
            >
              {timeOfDay(new Date(label.time).toISOString())}
            </span>
          ))}
        </div>
      ) : (props.firstTime || props.lastTime) && (
        <div class="lane-axis">
          {axisEnds(props.firstTime, props.lastTime).map((end, i) => (
            <span key={i}>{end}</span>
          ))}
        </div>
      )}
    </div>
  );
}

export function LaneMiniBars({ lanes, fraction }: { lanes: Lanes; fraction: number }) {
  const layout = laneLayout(lanes);
  const fills = laneFills(layout, fraction, true);
  return (
    <div class="lane-mini">
      {layout.map((lane) => (
        <div key={lane.key} class={`lane-mini-bar lane-${lane.key}`} style={{ flexGrow: lane.width }}>
          <div class="lane-fill" style={{ width: `${(fills.get(lane.key) ?? 0) * 100}%` }} />
        </div>
      ))}
    </div>
  );
}

export function CategoryDot({ category }: { category: LaneKey }) {
  return <span class={`category-dot lane-${category}`} aria-hidden="true" />;
}
