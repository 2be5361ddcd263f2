// A folder's path that wraps only after a "/", never inside a folder's name.
import { Fragment } from "preact";

export function PathText({ path, title }: { path: string; title?: string }) {
  return (
    <span class="path" title={title}>
      {path.split("/").map((part, i) => (
        <Fragment key={i}>
          {i > 0 && "/"}
          {i > 0 && <wbr />}
          {part}
        </Fragment>
      ))}
    </span>
  );
}
