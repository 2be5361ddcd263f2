// A picture's URL fetched once a tenth of its element has come into view (at once where the
// browser can't tell): undefined while it comes, null when there is none.
import { useEffect, useRef, useState } from "preact/hooks";

// `load` is null while there is nothing to fetch; `deps` name what it fetches.
export function useUrlOnceVisible(load: (() => Promise<string | null>) | null, deps: unknown[]) {
  const ref = useRef<HTMLDivElement>(null);
  const [url, setUrl] = useState<string | null | undefined>(undefined);
  useEffect(() => {
    if (!load || !ref.current) return;
    let live = true;
    const fetchNow = () => void load().then((u) => live && setUrl(u));
    if (typeof IntersectionObserver === "undefined") {
      fetchNow();
      return () => {
        live = false;
      };
    }
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) {
          observer.disconnect();
          fetchNow();
        }
      },
      { threshold: 0.1 },
    );
    observer.observe(ref.current);
    return () => {
      live = false;
      observer.disconnect();
    };
  }, deps);
  return { ref, url };
}
