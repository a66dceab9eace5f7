// A file change: its path, counts and the two sides of its hunks.
import { useEffect, useRef } from 'react';
import { diffSides, type FileChange } from './model';

export function DiffView({ change }: { change: FileChange }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    let undo: (() => void) | null = null;
    let gone = false;
    const { before, after } = diffSides(change.DiffContent ?? '');
    void import('./diff_editor').then(({ mountMerge }) => {
      if (!gone && box.current) undo = mountMerge(box.current, before, after);
    });
    return () => {
      gone = true;
      undo?.();
    };
  }, [change.DiffContent]);
  return (
    <div className="diff" data-file={change.Path}>
      <div className="diff-head">
        <code>{change.Path}</code> <span className="add">+{change.Additions ?? 0}</span>{' '}
        <span className="del">-{change.Deletions ?? 0}</span>
      </div>
      <div ref={box} className="diff-body" />
    </div>
  );
}
