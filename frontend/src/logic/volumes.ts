// Whether a removed volume is one of the scanned sources. A card is named by the last
// component of its path; a name that is only part of it ("A" for "CARDA") is another card.
export function removedCardWasScanned(sources: string[], removedName: string): boolean {
  if (removedName === "") return false;
  return sources.some((source) => {
    if (source.startsWith("iphone:")) return false;
    const parts = source.split("/").filter((p) => p !== "");
    return parts.length > 0 && parts[parts.length - 1] === removedName;
  });
}

// The sentence for a scan failure: an expired sign-in goes back to the sign-in screen.
export function isExpiredSignIn(message: string): boolean {
  return message.toLowerCase().includes("authentication expired");
}

// What home says after the scanned card was taken out part-way.
export function removedCardText(view: "scanning" | "review", name: string): string {
  return view === "scanning"
    ? `${name} was taken out before its scan finished. Put it back in to scan it again.`
    : `${name} was taken out, so its review was closed. Nothing was imported from it.`;
}
