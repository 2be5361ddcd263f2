// Where each category of a shoot goes next, and which editing steps run there.
import type { CategoryName, EditStep, Editor, Route, Routes } from "../native/types";
import { CATEGORIES } from "../native/types";

type Catalogue = Record<CategoryName, EditStep[]>;

export const HERE_STEPS: Catalogue = {
  aerial: ["straighten", "tone", "sky", "grass_colour", "cars", "pavement"],
  exterior: ["straighten", "tone", "sky", "grass_bare", "grass_colour", "grass_leaves", "pavement"],
  interior: ["straighten", "tone", "windows"],
};

export const EDITOR_STEPS: Catalogue = {
  aerial: ["straighten", "sky", "grass_colour", "cars", "pavement"],
  exterior: ["straighten", "sky", "grass_bare", "grass_colour", "grass_leaves", "pavement"],
  interior: ["straighten"],
};

// What a "here" route without steps runs.
export const HERE_DEFAULT_STEPS: Catalogue = {
  aerial: ["straighten", "tone"],
  exterior: ["straighten", "tone", "sky", "grass_bare", "grass_colour", "grass_leaves"],
  interior: ["straighten", "tone", "windows"],
};

export const STEP_NAMES: Record<CategoryName, Partial<Record<EditStep, string>>> = {
  aerial: {
    straighten: "Level horizon",
    tone: "Tone",
    sky: "Replace sky",
    grass_colour: "Green up grass",
    cars: "Remove cars",
    pavement: "Clean pavement",
  },
  exterior: {
    straighten: "Straighten verticals",
    tone: "Tone",
    sky: "Replace sky",
    grass_bare: "Fill bare patches",
    grass_colour: "Correct colour",
    grass_leaves: "Sweep leaves",
    pavement: "Clean pavement",
  },
  interior: { straighten: "Straighten verticals", tone: "Tone", windows: "Pull windows" },
};

export const BETA_STEPS: ReadonlySet<EditStep> = new Set(["grass_bare", "grass_colour", "grass_leaves", "cars", "pavement"]);

export const CATEGORY_LABELS: Record<CategoryName | "clip", string> = {
  aerial: "Aerials",
  interior: "Interiors",
  exterior: "Exteriors",
  clip: "Clips",
};

// The editor checklist version whose steps an editor follows; older checklists only straighten.
export const CHECKLIST_VERSION = 2;

export function catalogueFor(route: Route, category: CategoryName): EditStep[] {
  if (route.kind === "editor") return EDITOR_STEPS[category];
  if (route.kind === "here") return HERE_STEPS[category];
  return [];
}

export const ALL_HERE: () => Routes = () => ({
  aerial: { kind: "here" },
  interior: { kind: "here" },
  exterior: { kind: "here" },
});

// A "here" route without steps is given its category's catalogue, all but pavement cleaning.
export function normaliseRoute(route: Route, category: CategoryName): Route {
  if (route.kind === "here" && route.steps === undefined) {
    return { ...route, steps: HERE_STEPS[category].filter((s) => s !== "pavement") };
  }
  return route;
}

// Without auto-enhancement on the account, a route to it (remembered, or the team's default)
// becomes this Mac's, and a second route to it is dropped: the import must not ask for it.
function withoutAutoEnhance(route: Route): Route {
  if (route.kind === "autoenhance") return { kind: "here" };
  if (route.kind === "editor" && route.also?.kind === "autoenhance") {
    const { also: _dropped, ...rest } = route;
    return rest;
  }
  return route;
}

export function normaliseRoutes(routes: Partial<Routes> | undefined | null, autoEnhance = true): Routes {
  const out = ALL_HERE();
  for (const category of CATEGORIES) {
    const given = routes?.[category] ?? { kind: "here" };
    out[category] = normaliseRoute(autoEnhance ? given : withoutAutoEnhance(given), category);
  }
  return out;
}

// The steps that will run, in catalogue order.
export function activeSteps(route: Route, category: CategoryName): EditStep[] {
  if (route.kind === "autoenhance") return [];
  if (route.steps === undefined) {
    return route.kind === "editor" ? ["straighten"] : [...HERE_DEFAULT_STEPS[category]];
  }
  const chosen = new Set(route.steps);
  if (route.kind === "editor" && route.checklist !== CHECKLIST_VERSION) {
    return chosen.has("straighten") ? ["straighten"] : [];
  }
  return catalogueFor(route, category).filter((s) => chosen.has(s));
}

export function toggleStep(route: Route, category: CategoryName, step: EditStep): Route {
  if (route.kind === "autoenhance") return route;
  const active = new Set(activeSteps(route, category));
  if (active.has(step)) active.delete(step);
  else active.add(step);
  const steps = catalogueFor(route, category).filter((s) => active.has(s));
  if (route.kind === "editor") return { ...route, steps, checklist: CHECKLIST_VERSION };
  return { ...route, steps };
}

// The value of a route select: "here", "autoenhance", "editor:{id}", or "skip".
export function routeValue(route: Route, skipped: boolean): string {
  if (skipped) return "skip";
  if (route.kind === "editor") return `editor:${route.editor_id}`;
  return route.kind;
}

// The route a choice in the select makes. Steps carry over between routes that have them;
// a second route that came with the scan or the defaults is dropped once the user chooses.
export function chooseRoute(old: Route, value: "here" | "autoenhance" | `editor:${string}`): Route {
  const oldSteps = old.kind === "autoenhance" ? undefined : old.steps;
  const keepSteps = value !== "autoenhance" && oldSteps !== undefined;
  const steps = keepSteps && oldSteps ? { steps: [...oldSteps] } : {};
  if (value === "here") return { kind: "here", ...steps };
  if (value === "autoenhance") return { kind: "autoenhance" };
  const editorId = value.slice("editor:".length);
  const checklist =
    keepSteps && old.kind === "editor" && old.checklist !== undefined ? { checklist: old.checklist } : {};
  return { kind: "editor", editor_id: editorId, ...steps, ...checklist };
}

// What the closed select shows.
export function routeLabel(route: Route, skipped: boolean, editors: Editor[]): string {
  if (skipped) return "Not now";
  if (route.kind === "autoenhance") return "AutoEnhance";
  if (route.kind === "editor") return editors.find((e) => e.id === route.editor_id)?.name ?? "Editor";
  return "Palomex";
}

// The route sent to the import. An editor who is no longer on the team can only be told from
// a list that loaded; when it did not, the route goes as chosen and the import's own check
// of the editors reports it, rather than quietly editing those photos on this computer.
export function routeForImport(route: Route, editors: Editor[], editorsLoaded: boolean): Route {
  if (route.kind === "editor" && editorsLoaded && !editors.some((e) => e.id === route.editor_id)) {
    return { kind: "here" };
  }
  return route;
}

export function routesForImport(routes: Routes, editors: Editor[], editorsLoaded: boolean): Routes {
  return {
    aerial: routeForImport(routes.aerial, editors, editorsLoaded),
    interior: routeForImport(routes.interior, editors, editorsLoaded),
    exterior: routeForImport(routes.exterior, editors, editorsLoaded),
  };
}
