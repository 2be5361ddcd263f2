// The setup dial above the first-run screens: a large wheel whose face turns one notch per
// step, the step in force at the top.
import { useEffect, useMemo, useState } from "preact/hooks";
import { DIAL_STEPS, SetupDial as DialMachine, dialLabel, type DialState } from "../logic/dial";

const NOTCH_DEGREES = 24;

export function SetupDial({ step }: { step: number | null }) {
  const [state, setState] = useState<DialState>({ step: 0, visible: false });
  const machine = useMemo(() => new DialMachine(setState), []);
  useEffect(() => () => machine.dispose(), [machine]);
  useEffect(() => machine.update(step), [machine, step]);

  return (
    <div
      class={state.visible ? "setup-dial visible" : "setup-dial"}
      role="progressbar"
      aria-hidden={!state.visible}
      aria-label={dialLabel(state.step)}
      aria-valuemin={1}
      aria-valuemax={DIAL_STEPS.length}
      aria-valuenow={state.step + 1}
    >
      <div class="setup-dial-face" style={{ transform: `translateX(-50%) rotate(${-state.step * NOTCH_DEGREES}deg)` }}>
        {DIAL_STEPS.map((label, i) => (
          <div
            key={label}
            class={i < state.step ? "setup-dial-label past" : i === state.step ? "setup-dial-label now" : "setup-dial-label"}
            style={{ transform: `rotate(${i * NOTCH_DEGREES}deg)` }}
          >
            <span>{label}</span>
          </div>
        ))}
        {Array.from({ length: 15 }, (_, i) => (
          <div key={`tick-${i}`} class="setup-dial-tick" style={{ transform: `rotate(${i * NOTCH_DEGREES - 2 * NOTCH_DEGREES}deg)` }} />
        ))}
      </div>
    </div>
  );
}
