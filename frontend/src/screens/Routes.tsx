// Per category of a shoot: where its photos go next and which edits run there.
import type { BookingSummary, CategoryName, Editor, EditStep, Route } from "../native/types";
import { BETA_STEPS, activeSteps, catalogueFor, CATEGORY_LABELS, routeLabel, routeValue, STEP_NAMES } from "../logic/routes";
import { CategoryDot } from "./LaneChart";

export function RouteRow(props: {
  category: CategoryName;
  count: number;
  route: Route;
  skipped: boolean;
  editors: Editor[];
  hasAutoEnhanceKey: boolean;
  otherBookings: BookingSummary[];
  locked?: boolean;
  onChoose: (value: string) => void;
  onToggleStep: (step: EditStep) => void;
}) {
  const name = CATEGORY_LABELS[props.category];
  const label = routeLabel(props.route, props.skipped, props.editors);
  const steps = props.skipped ? [] : catalogueFor(props.route, props.category);
  const active = new Set(activeSteps(props.route, props.category));
  const missingEditor = props.route.kind === "editor" && !props.editors.some((e) => props.route.kind === "editor" && e.id === props.route.editor_id);
  const routeEditorId = props.route.kind === "editor" ? props.route.editor_id : "";
  return (
    <div class={`route-row${props.skipped ? " skipped" : ""}`} data-category={props.category}>
      <div class="route-head">
        <CategoryDot category={props.category} />
        <span class="route-name">{name}</span>
        <span class="route-count">{props.count}</span>
        <span class="route-arrow" aria-hidden="true">
          →
        </span>
        <label class={`route-select kind-${props.skipped ? "skip" : props.route.kind}`}>
          <span class="route-label">{label}</span>
          {!props.locked && (
            <select
              title={`What happens to this shoot's ${name.toLowerCase()}`}
              aria-label={`What happens to this shoot's ${name.toLowerCase()}`}
              value={routeValue(props.route, props.skipped)}
              onChange={(e) => props.onChoose(e.currentTarget.value)}
            >
              <optgroup label="Edit">
                <option value="here">Palomex on this computer</option>
                {props.hasAutoEnhanceKey && <option value="autoenhance">AutoEnhance</option>}
                {props.editors.map((e) => (
                  <option key={e.id} value={`editor:${e.id}`}>
                    {e.name}
                  </option>
                ))}
                {missingEditor && <option value={`editor:${routeEditorId}`}>Editor</option>}
              </optgroup>
              {props.otherBookings.length > 0 && (
                <optgroup label="They belong to another shoot">
                  {props.otherBookings.map((b) => (
                    <option key={b.id} value={`shoot:${b.id}`}>
                      {b.address} · {b.clientName}
                    </option>
                  ))}
                </optgroup>
              )}
              <optgroup label="Leave them">
                <option value="skip">Not now</option>
              </optgroup>
            </select>
          )}
        </label>
      </div>
      {props.route.kind === "autoenhance" && !props.skipped && <div class="route-note">AutoEnhance edits these in the cloud</div>}
      {props.skipped && <div class="route-note">Left on the card this time</div>}
      {steps.length > 0 && (
        <div class="steps">
          {steps.map((step) => (
            <button
              key={step}
              type="button"
              class={`step-chip${active.has(step) ? " on" : ""}`}
              aria-pressed={active.has(step)}
              disabled={props.locked}
              onClick={() => props.onToggleStep(step)}
            >
              {STEP_NAMES[props.category][step] ?? step}
              {BETA_STEPS.has(step) && <span class="beta">Beta</span>}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
