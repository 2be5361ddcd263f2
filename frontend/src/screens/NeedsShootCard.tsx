// A group of photos that belongs to no booked shoot: book one at its place, move it to a
// shoot, or keep it in Misc.
import { useState } from "preact/hooks";
import type { BookingSummary, CategoryName, ScanFile, UnmatchedCluster } from "../native/types";
import { firstPart, plural, shortDate, timeOfDay } from "../logic/format";
import { useApi } from "../app/context";
import { useVisibleThumbnail } from "../app/thumbs";
import { PhotoBlocks } from "./PhotoBlocks";

export function NeedsShootCard(props: {
  cluster: UnmatchedCluster;
  choices: BookingSummary[];
  onBook: (clientName: string) => Promise<boolean>;
  onMove: (target: BookingSummary) => Promise<void>;
  onMisc: () => void;
  onMoveFiles: (files: ScanFile[], target: BookingSummary) => void;
  onCategory: (files: ScanFile[], category: CategoryName) => Promise<boolean>;
}) {
  const api = useApi();
  const { cluster } = props;
  const [photosOpen, setPhotosOpen] = useState(false);
  const [booking, setBooking] = useState(false);
  const [client, setClient] = useState("");
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  const [target, setTarget] = useState("");
  const place = cluster.place ?? "";
  const { ref, url } = useVisibleThumbnail(api, cluster.files[0]?.index);

  const book = async () => {
    setBusy(true);
    setFailed(false);
    const ok = await props.onBook(client.trim());
    setBusy(false);
    if (!ok) setFailed(true);
  };

  return (
    <article class="needs-card" data-cluster={cluster.id}>
      <div class="needs-row">
        <div class="shoot-thumb" ref={ref}>
          {url ? <img src={url} alt="" /> : null}
        </div>
        <div class="needs-text">
          <div class="needs-count">
            {plural(cluster.fileCount, "file", "files")} with no shoot
          </div>
          {place !== "" && (
            <div class="needs-place" title={place}>
              {firstPart(place)}
            </div>
          )}
          <div class="muted">
            {shortDate(cluster.firstTime)} · {timeOfDay(cluster.firstTime)} to {timeOfDay(cluster.lastTime)}
          </div>
        </div>
        <button class="button small ghost" onClick={() => setPhotosOpen(!photosOpen)}>
          {photosOpen ? "Hide" : "Photos"}
        </button>
      </div>

      {booking ? (
        <div class="book-form">
          <div class="book-place">{place}</div>
          <p class="muted">Books a shoot at this address, starting when the first photo was taken.</p>
          <input placeholder="Client, if you know it" value={client} onInput={(e) => setClient(e.currentTarget.value)} />
          <div class="book-actions">
            <button class="button primary small" disabled={busy} onClick={book}>
              {busy ? "Adding..." : "Book it"}
            </button>
            <button class="button small ghost" disabled={busy} onClick={() => setBooking(false)}>
              Cancel
            </button>
          </div>
          {failed && <p class="form-error">Could not add the shoot. It is still here to move by hand.</p>}
        </div>
      ) : (
        <div class="needs-actions">
          {place !== "" && (
            <button class="button small" onClick={() => setBooking(true)}>
              Add a shoot here
            </button>
          )}
          <select class="move-select" value={target} onChange={(e) => setTarget(e.currentTarget.value)} aria-label="Or move these to a shoot...">
            <option value="">Or move these to a shoot...</option>
            {props.choices.map((b) => (
              <option key={b.id} value={b.id}>
                {b.address} · {b.clientName}
              </option>
            ))}
          </select>
          <button
            class="button small"
            disabled={target === ""}
            onClick={() => {
              const chosen = props.choices.find((b) => b.id === target);
              if (chosen) props.onMove(chosen);
            }}
          >
            Move
          </button>
          <button class="button small ghost" onClick={props.onMisc}>
            Misc
          </button>
        </div>
      )}
      {photosOpen && (
        <PhotoBlocks files={cluster.files} canChangeCategory={false} targets={props.choices} onCategory={props.onCategory} onMove={props.onMoveFiles} />
      )}
    </article>
  );
}
