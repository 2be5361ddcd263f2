// A shoot's lanes: one band per category (and clips), as wide as its share, over the time the
// photos were taken. While a copy runs the lanes fill left to right.
import { useEffect, useRef, useState } from "preact/hooks";
import type { Lanes } from "../native/types";
import { easeTowards, laneFills, laneLayout, type LaneKey } from "../logic/lanes";
import { CATEGORY_LABELS } from "../logic/routes";
import { axisEnds } from "../logic/format";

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

export function LaneChart(props: { lanes: Lanes; firstTime?: string | null; lastTime?: string | null; fraction?: number; copying?: boolean }) {
  const layout = laneLayout(props.lanes);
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
      {(props.firstTime || props.lastTime) && (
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
