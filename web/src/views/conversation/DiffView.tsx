// A file change: its path, counts and the two sides of its hunks.
import { MergeBox } from '../../ui/merge_box';
import { DragOutHandle } from './DesktopTools';
import { diffSides, type FileChange } from './model';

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
