// Which of the attached sources (cards under their mount folder, "iphone:" devices) a scan takes.
export function isIphone(source: string): boolean {
  return source.startsWith("iphone:");
}

export function sourceName(source: string): string {
  if (isIphone(source)) return "iPhone";
  return source.split("/").filter((p) => p !== "").pop() ?? source;
}

// At first every card, and every iPhone when iPhone import is on.
export function initialSelection(sources: string[], iphoneOn: boolean): string[] {
  return sources.filter((s) => !isIphone(s) || iphoneOn);
}

// A new listing after a detection: new cards join, new iPhones only when iPhone import is on;
// after a removal (or any listing) only the selected sources still present stay.
export function afterListing(before: string[], now: string[], selected: string[], iphoneOn: boolean, detected: boolean): string[] {
  const kept = selected.filter((s) => now.includes(s));
  if (!detected) return kept;
  const joining = now.filter((s) => !before.includes(s) && !kept.includes(s) && (!isIphone(s) || iphoneOn));
  return [...kept, ...joining];
}

export function toggled(selected: string[], source: string): string[] {
  return selected.includes(source) ? selected.filter((s) => s !== source) : [...selected, source];
}

// The selected sources in the order of the list.
export function scanOrder(sources: string[], selected: string[]): string[] {
  return sources.filter((s) => selected.includes(s));
}

// "1 card + iPhone detected".
export function pickerHeading(sources: string[]): string {
  const cards = sources.filter((s) => !isIphone(s)).length;
  const parts: string[] = [];
  if (cards > 0) parts.push(cards === 1 ? "1 card" : `${cards} cards`);
  if (sources.some(isIphone)) parts.push("iPhone");
  return `${parts.join(" + ")} detected`;
}

// The home screen's button for the attached sources.
export function scanButtonText(count: number): string {
  return count === 1 ? "Scan card" : `Scan ${count} cards`;
}
