// A file change: its path, counts and the two sides of its hunks; and the
// two sides of a change a request asks to make, before it is made.
import { useEffect, useRef, useState } from 'react';
import { useGateway } from '../../gateway/context';
import { PROJECT_CALLS } from '../../gateway/api';
import { DragOutHandle } from './DesktopTools';
import { diffSides, type FileChange, type ProposedChange } from './model';

// The merge view, loaded on first use so the first view's bundle does not
// carry it.
function MergeBox({ before, after }: { before: string; after: string }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    let undo: (() => void) | null = null;
    let gone = false;
    void import('./diff_editor').then(({ mountMerge }) => {
      if (!gone && box.current) undo = mountMerge(box.current, before, after);
    });
    return () => {
      gone = true;
      undo?.();
    };
  }, [before, after]);
  return <div ref={box} className="diff-body" />;
}

export function DiffView({ change }: { change: FileChange }) {
  const { before, after } = diffSides(change.DiffContent ?? '');
  return (
    <div className="diff" data-file={change.Path}>
      <div className="diff-head">
        <code>{change.Path}</code> <span className="add">+{change.Additions ?? 0}</span>{' '}
        <span className="del">-{change.Deletions ?? 0}</span> <DragOutHandle path={change.Path} />
      </div>
      <MergeBox before={before} after={after} />
    </div>
  );
}

// A write's side before is the file as it is now, read from the project; a
// file that cannot be read (it does not exist yet) is shown as empty.
export function ProposedDiff({ change, projectId }: { change: ProposedChange; projectId: string }) {
  const gw = useGateway();
  const [before, setBefore] = useState<string | null>(change.before);
  useEffect(() => {
    if (change.before !== null) return;
    const ctl = new AbortController();
    gw.call<{ Content?: string } | null>(PROJECT_CALLS.read, { Path: change.path }, { target: projectId, signal: ctl.signal }).then(
      (r) => setBefore(r?.Content ?? ''),
      () => {
        if (!ctl.signal.aborted) setBefore('');
      },
    );
    return () => ctl.abort();
  }, [gw, change.before, change.path, projectId]);
  return (
    <div className="diff proposed" data-file={change.path} data-proposed="true">
      <div className="diff-head">
        <code>{change.path}</code>
      </div>
      {before !== null && <MergeBox before={before} after={change.after} />}
    </div>
  );
}
