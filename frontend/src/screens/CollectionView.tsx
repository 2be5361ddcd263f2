// A shoot's collection in the page, over the whole panel, where no Lightroom shows it: each new
// sky beside the photo it was made from, then the collection's photos.
import { useEffect } from "preact/hooks";
import { useApi } from "../app/context";
import { useCollectionPicture, useListing } from "../app/collectionPictures";
import { collectionSummary, pictureLabel, sections, type CollectionPicture } from "../logic/collection";
import { shortShootName } from "../logic/format";
import "../styles/collection.css";

function Picture({ collection, version, picture, label }: { collection: string; version: string; picture: CollectionPicture; label?: string }) {
  const api = useApi();
  const { ref, url } = useCollectionPicture(api, collection, version, picture.index);
  return (
    <figure class="collection-picture" data-kind={picture.kind} data-name={picture.name}>
      <div class="collection-frame" ref={ref}>
        {url ? <img src={url} alt={picture.name} /> : <span class="muted small">{url === null ? "No picture of this one" : "Loading…"}</span>}
      </div>
      <figcaption>
        <span>{label ?? pictureLabel(picture.kind)}</span>
        <span class="muted">{picture.name}</span>
      </figcaption>
    </figure>
  );
}

export function CollectionView(props: { collection: string; version: string; onClose: () => void }) {
  const api = useApi();
  const state = useListing(api, props.collection, props.version);
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => event.key === "Escape" && props.onClose();
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [props.onClose]);
  const parts = state.kind === "ready" ? sections(state.listing) : null;
  return (
    <div class="collection-view" role="dialog" aria-modal="true" aria-label={`${shortShootName(props.collection)}: edited photos`}>
      <div class="view-header">
        <button class="back-button" onClick={props.onClose} title="Back" aria-label="Back">
          ‹
        </button>
        <div class="view-title">
          <h1>{shortShootName(props.collection)}</h1>
          {parts && <span class="muted small">{collectionSummary(parts)}</span>}
        </div>
      </div>
      <div class="collection-body">
        {state.kind === "loading" && <p class="muted">Finding the edited photos…</p>}
        {state.kind === "failed" && (
          <p class="form-error" role="alert">
            {state.message}
          </p>
        )}
        {parts && parts.photos.length === 0 && parts.skies.length === 0 && <p class="muted">None of this shoot's edited photos are on this computer.</p>}
        {parts && parts.skies.length > 0 && (
          <section class="collection-section" aria-label="New skies">
            <h2 class="pref-heading">New skies</h2>
            {parts.skies.map(({ sky, original }) => (
              <div class="sky-pair" key={sky.index}>
                {original ? <Picture collection={props.collection} version={props.version} picture={original} label="Before" /> : <div class="collection-picture missing muted small">The photo it was made from isn't here</div>}
                <Picture collection={props.collection} version={props.version} picture={sky} />
              </div>
            ))}
          </section>
        )}
        {parts && parts.photos.length > 0 && (
          <section class="collection-section" aria-label="Photos">
            <h2 class="pref-heading">Photos</h2>
            <div class="collection-grid">
              {parts.photos.map((photo) => (
                <Picture key={photo.index} collection={props.collection} version={props.version} picture={photo} />
              ))}
            </div>
          </section>
        )}
      </div>
    </div>
  );
}
