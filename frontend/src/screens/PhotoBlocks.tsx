// A shoot's or group's photos, in blocks cut at every gap of five minutes, with the
// corrections that apply to a block or to the photos picked in it.
import { useState } from "preact/hooks";
import type { BookingSummary, CategoryName, ScanFile } from "../native/types";
import { CATEGORIES } from "../native/types";
import { isClip, photoBlocks } from "../logic/blocks";
import { timeOfDay, plural } from "../logic/format";
import { useApi } from "../app/context";
import { useVisibleThumbnail } from "../app/thumbs";

const CATEGORY_NAMES: Record<CategoryName, string> = { aerial: "Aerial", interior: "Interior", exterior: "Exterior" };

function Tile({ file, picked, canPick, onPick }: { file: ScanFile; picked: boolean; canPick: boolean; onPick: () => void }) {
  const api = useApi();
  const { ref, url } = useVisibleThumbnail(api, file.index);
  const clip = isClip(file);
  return (
    <div
      ref={ref}
      class={`tile${picked ? " picked" : ""}${canPick ? " pickable" : ""}`}
      onClick={canPick ? onPick : undefined}
      title={file.fileName}
      data-index={file.index}
    >
      {url ? <img src={url} alt={file.fileName} loading="lazy" /> : url === null && clip ? <span class="clip-sign">▶</span> : <span class="tile-empty" />}
      {file.category && <span class={`tile-category lane-${file.category}`}>{CATEGORY_NAMES[file.category]}</span>}
      {clip && url && <span class="tile-clip">▶</span>}
      {picked && <span class="tile-check">✓</span>}
    </div>
  );
}

function Block(props: {
  files: ScanFile[];
  canChangeCategory: boolean;
  targets: BookingSummary[];
  onCategory: (files: ScanFile[], category: CategoryName) => Promise<boolean>;
  onMove: (files: ScanFile[], target: BookingSummary) => void;
}) {
  const [picked, setPicked] = useState<number[]>([]);
  const first = props.files[0];
  const last = props.files[props.files.length - 1];
  const chosen = picked.length > 0 ? props.files.filter((f) => picked.includes(f.index)) : props.files;
  const act = async (value: string) => {
    if (value.startsWith("category:")) {
      const done = await props.onCategory(chosen, value.slice("category:".length) as CategoryName);
      if (done) setPicked([]);
    } else if (value.startsWith("shoot:")) {
      const target = props.targets.find((t) => t.id === value.slice("shoot:".length));
      if (target) props.onMove(chosen, target);
      setPicked([]);
    }
  };
  return (
    <section class="block">
      <div class="block-head">
        <span class="block-times">
          {timeOfDay(first?.timestamp)}–{timeOfDay(last?.timestamp)}
        </span>
        <span class="muted">· {plural(props.files.length, "photo", "photos")}</span>
        {picked.length > 0 && <span class="block-picked">· {picked.length} selected</span>}
        <select
          class="block-action"
          value=""
          onChange={(e) => {
            const v = e.currentTarget.value;
            e.currentTarget.value = "";
            act(v);
          }}
        >
          <option value="">{picked.length > 0 ? `These ${picked.length}...` : "These photos..."}</option>
          {props.canChangeCategory && (
            <optgroup label="Are really">
              {CATEGORIES.map((c) => (
                <option key={c} value={`category:${c}`}>
                  {CATEGORY_NAMES[c]}
                </option>
              ))}
            </optgroup>
          )}
          {props.targets.length > 0 && (
            <optgroup label="Belong to another shoot">
              {props.targets.map((t) => (
                <option key={t.id} value={`shoot:${t.id}`}>
                  {t.address} · {t.clientName}
                </option>
              ))}
            </optgroup>
          )}
        </select>
      </div>
      <div class="tiles">
        {props.files.map((f) => (
          <Tile
            key={f.index}
            file={f}
            picked={picked.includes(f.index)}
            canPick={props.canChangeCategory}
            onPick={() => setPicked((p) => (p.includes(f.index) ? p.filter((i) => i !== f.index) : [...p, f.index]))}
          />
        ))}
      </div>
    </section>
  );
}

export function PhotoBlocks(props: {
  files: ScanFile[];
  canChangeCategory: boolean;
  targets: BookingSummary[];
  onCategory: (files: ScanFile[], category: CategoryName) => Promise<boolean>;
  onMove: (files: ScanFile[], target: BookingSummary) => void;
}) {
  const blocks = photoBlocks(props.files);
  return (
    <div class="photo-blocks">
      {blocks.map((block) => (
        <Block key={block[0].index} {...props} files={block} />
      ))}
    </div>
  );
}
