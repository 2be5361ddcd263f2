// Times of day in 12-hour form ("2:05 PM"), dates as "Mon, May 6".
export function timeOfDay(iso: string | null | undefined): string {
  const d = parseTime(iso);
  return d ? d.toLocaleTimeString("en-US", { hour: "numeric", minute: "2-digit" }) : "";
}

export function shortDate(iso: string | null | undefined): string {
  const d = parseTime(iso);
  return d ? d.toLocaleDateString("en-US", { weekday: "short", month: "short", day: "numeric" }) : "";
}

export function monthDay(iso: string | null | undefined): { month: string; day: string } {
  const d = parseTime(iso);
  if (!d) return { month: "", day: "" };
  return { month: d.toLocaleDateString("en-US", { month: "short" }), day: String(d.getDate()) };
}

export function parseTime(iso: string | null | undefined): Date | null {
  if (!iso) return null;
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? null : d;
}

export function timeMs(iso: string | null | undefined): number {
  return parseTime(iso)?.getTime() ?? 0;
}

export function plural(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}

// The part of a place before its first comma.
export function firstPart(text: string): string {
  return text.split(",")[0].trim();
}

// The last two folders of a path: "Work/Imports".
export function lastTwoFolders(path: string): string {
  return path.split("/").filter((p) => p !== "").slice(-2).join("/");
}

// A shoot's short name: the text before " - ", then before the first comma ("12 Oak St").
export function shortShootName(text: string): string {
  return text.split(" - ")[0].split(",")[0].trim();
}

// When a request is made again: "Trying again in 25 seconds." (whole seconds, rounded up).
export function retryText(msLeft: number): string {
  const seconds = Math.max(1, Math.ceil(msLeft / 1000));
  return `Trying again in ${plural(seconds, "second", "seconds")}.`;
}

// The two ends of a time axis: times of day, with the date at both ends when the span crosses
// a day ("Mon, May 6, 2:05 PM").
export function axisEnds(first: string | null | undefined, last: string | null | undefined): [string, string] {
  const a = parseTime(first);
  const b = parseTime(last);
  const sameDay = !a || !b || a.toDateString() === b.toDateString();
  const end = (iso: string | null | undefined) => (sameDay ? timeOfDay(iso) : `${shortDate(iso)}, ${timeOfDay(iso)}`);
  return [end(first), end(last)];
}
