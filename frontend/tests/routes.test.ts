import { describe, expect, it } from "vitest";
import type { CategoryName, EditStep, Editor, Route } from "../src/native/types";
import {
  activeSteps,
  chooseRoute,
  normaliseRoute,
  routeForImport,
  routeLabel,
  toggleStep,
} from "../src/logic/routes";

describe("route normalisation", () => {
  it.each<[CategoryName, Route, Route]>([
    ["aerial", { kind: "here" }, { kind: "here", steps: ["straighten", "tone", "sky", "grass_colour", "cars"] }],
    ["exterior", { kind: "here" }, { kind: "here", steps: ["straighten", "tone", "sky", "grass_bare", "grass_colour", "grass_leaves"] }],
    ["interior", { kind: "here" }, { kind: "here", steps: ["straighten", "tone", "windows"] }],
    ["interior", { kind: "here", steps: [] }, { kind: "here", steps: [] }],
    ["aerial", { kind: "editor", editor_id: "e1" }, { kind: "editor", editor_id: "e1" }],
    ["aerial", { kind: "autoenhance", also: { kind: "here" } }, { kind: "autoenhance", also: { kind: "here" } }],
  ])("%s %j becomes %j", (category, route, expected) => {
    expect(normaliseRoute(route, category)).toEqual(expected);
  });
});

describe("active steps", () => {
  it.each<[string, CategoryName, Route, EditStep[]]>([
    ["auto-enhancement runs none", "interior", { kind: "autoenhance" }, []],
    ["here without steps: the category's default", "aerial", { kind: "here" }, ["straighten", "tone"]],
    ["editor without steps: straighten", "exterior", { kind: "editor", editor_id: "e" }, ["straighten"]],
    ["steps in catalogue order", "exterior", { kind: "here", steps: ["sky", "straighten", "windows"] }, ["straighten", "sky"]],
    ["old checklist: only straighten", "exterior", { kind: "editor", editor_id: "e", steps: ["sky", "straighten"] }, ["straighten"]],
    ["old checklist without straighten", "exterior", { kind: "editor", editor_id: "e", steps: ["sky"] }, []],
    ["checklist 2 follows the steps", "exterior", { kind: "editor", editor_id: "e", checklist: 2, steps: ["sky", "straighten", "tone"] }, ["straighten", "sky"]],
  ])("%s", (_name, category, route, steps) => {
    expect(activeSteps(route, category)).toEqual(steps);
  });
});

describe("step toggling", () => {
  it.each<[string, CategoryName, Route, EditStep, Route]>([
    ["off", "interior", { kind: "here", steps: ["straighten", "tone", "windows"] }, "tone", { kind: "here", steps: ["straighten", "windows"] }],
    ["on, in catalogue order", "interior", { kind: "here", steps: ["windows"] }, "straighten", { kind: "here", steps: ["straighten", "windows"] }],
    ["from the default of a here route", "aerial", { kind: "here" }, "sky", { kind: "here", steps: ["straighten", "tone", "sky"] }],
    ["an editor route gets checklist 2", "exterior", { kind: "editor", editor_id: "e", steps: ["straighten", "sky"] }, "sky",
      { kind: "editor", editor_id: "e", steps: ["straighten", "sky"], checklist: 2 }],
    ["an also route survives", "interior", { kind: "editor", editor_id: "e", checklist: 2, steps: ["straighten"], also: { kind: "autoenhance" } }, "straighten",
      { kind: "editor", editor_id: "e", checklist: 2, steps: [], also: { kind: "autoenhance" } }],
  ])("%s", (_name, category, route, step, expected) => {
    expect(toggleStep(route, category, step)).toEqual(expected);
  });
});

describe("choosing a route", () => {
  it.each<[string, Route, Parameters<typeof chooseRoute>[1], Route]>([
    ["here keeps steps into an editor", { kind: "here", steps: ["straighten", "tone"] }, "editor:e1", { kind: "editor", editor_id: "e1", steps: ["straighten", "tone"] }],
    ["editor to editor keeps the checklist", { kind: "editor", editor_id: "e1", steps: ["sky"], checklist: 2, also: { kind: "here" } }, "editor:e2",
      { kind: "editor", editor_id: "e2", steps: ["sky"], checklist: 2 }],
    ["editor to here drops the checklist", { kind: "editor", editor_id: "e1", steps: ["sky"], checklist: 2 }, "here", { kind: "here", steps: ["sky"] }],
    ["no steps carried from auto-enhancement", { kind: "autoenhance" }, "here", { kind: "here" }],
    ["no steps carried into auto-enhancement", { kind: "here", steps: ["tone"] }, "autoenhance", { kind: "autoenhance" }],
    ["an old route without steps gives none", { kind: "editor", editor_id: "e1" }, "editor:e2", { kind: "editor", editor_id: "e2" }],
  ])("%s", (_name, old, value, expected) => {
    expect(chooseRoute(old, value)).toEqual(expected);
  });

  const editors: Editor[] = [{ id: "e1", name: "Dana" }];
  it.each<[Route, boolean, string]>([
    [{ kind: "here" }, true, "Not now"],
    [{ kind: "autoenhance" }, false, "AutoEnhance"],
    [{ kind: "editor", editor_id: "e1" }, false, "Dana"],
    [{ kind: "editor", editor_id: "gone" }, false, "Editor"],
    [{ kind: "here" }, false, "Palomex"],
  ])("%j skipped %s reads %s", (route, skipped, label) => {
    expect(routeLabel(route, skipped, editors)).toBe(label);
  });
});

describe("an editor no longer on the team", () => {
  const editors: Editor[] = [{ id: "e1", name: "Dana" }];
  it.each<[string, Route, Editor[], boolean, Route]>([
    ["is edited here when the list loaded without them", { kind: "editor", editor_id: "gone", steps: ["sky"] }, editors, true, { kind: "here" }],
    ["stays when the list did not load", { kind: "editor", editor_id: "gone", steps: ["sky"] }, [], false, { kind: "editor", editor_id: "gone", steps: ["sky"] }],
    ["an editor on the team stays", { kind: "editor", editor_id: "e1" }, editors, true, { kind: "editor", editor_id: "e1" }],
    ["an empty team that loaded has nobody", { kind: "editor", editor_id: "e1" }, [], true, { kind: "here" }],
    ["other routes are untouched", { kind: "autoenhance" }, [], true, { kind: "autoenhance" }],
  ])("%s", (_name, route, list, loaded, expected) => {
    expect(routeForImport(route, list, loaded)).toEqual(expected);
  });
});
