// Two sides of a change side by side, read only; the merge view is loaded
// on first use so the first view's bundle does not carry it.
import { useEffect, useRef } from 'react';

export function MergeBox({ before, after }: { before: string; after: string }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    let undo: (() => void) | null = null;
    let gone = false;
    void import('./merge_view').then(({ mountMerge }) => {
      if (!gone && box.current) undo = mountMerge(box.current, before, after);
    });
    return () => {
      gone = true;
      undo?.();
    };
  }, [before, after]);
  return <div ref={box} className="diff-body" />;
}
