// The one reader of unified diffs for every view that shows a change: the
// conversation's file changes (hunks alone) and the git pane's diffs (one
// file's or a whole commit's, with their headers).
//
// A hunk's header says how many lines each side holds, and exactly that
// many lines are read as the hunk's body; only outside a hunk does a line
// start a file ("diff --git", "--- a/x", "+++ b/x"). So a removed line
// "-- x" or an added "++x", which are written "--- x" and "+++x", is always
// read as the change it is.

export interface FileDiff {
  path: string;
  before: string;
  after: string;
  additions: number;
  deletions: number;
}

const FILE_HEAD = /^diff --git a\/(.*) b\/(.*)$/;
// A missing count means one line.
const HUNK_HEAD = /^@@ -\d+(?:,(\d+))? \+\d+(?:,(\d+))? @@/;

// The files of a unified diff, each with the lines its hunks show on either
// side. Hunks apart are joined with an empty line between them. A hunk
// whose header gives no counts runs to the next hunk or file header.
export function splitDiff(lines: readonly string[]): FileDiff[] {
  const out: FileDiff[] = [];
  let cur: { path: string; before: string[]; after: string[]; add: number; del: number; hunks: number } | null = null;
  // Lines the open hunk still holds on each side; both 0 outside a hunk.
  let oldLeft = 0;
  let newLeft = 0;
  // The open hunk's header gave no counts.
  let unbounded = false;
  const close = () => {
    if (cur) out.push({ path: cur.path, before: cur.before.join('\n'), after: cur.after.join('\n'), additions: cur.add, deletions: cur.del });
  };
  for (const line of lines) {
    const inHunk = oldLeft > 0 || newLeft > 0 || unbounded;
    if (inHunk && !(unbounded && (line.startsWith('@@') || FILE_HEAD.test(line)))) {
      // "\ No newline at end of file" belongs to the line before it.
      if (line.startsWith('\\') || !cur) continue;
      if (line.startsWith('+')) {
        cur.after.push(line.slice(1));
        cur.add += 1;
        newLeft = Math.max(0, newLeft - 1);
      } else if (line.startsWith('-')) {
        cur.before.push(line.slice(1));
        cur.del += 1;
        oldLeft = Math.max(0, oldLeft - 1);
      } else {
        // A context line; some tools write an empty one without its space.
        const l = line.startsWith(' ') ? line.slice(1) : line;
        cur.before.push(l);
        cur.after.push(l);
        oldLeft = Math.max(0, oldLeft - 1);
        newLeft = Math.max(0, newLeft - 1);
      }
      continue;
    }
    unbounded = false;
    const head = FILE_HEAD.exec(line);
    if (head) {
      close();
      cur = { path: head[2]!, before: [], after: [], add: 0, del: 0, hunks: 0 };
      continue;
    }
    // A diff without the git header starts each file at its "--- a/x"; hunks
    // alone make one file without a name.
    if (!cur || (cur.hunks > 0 && line.startsWith('--- '))) {
      if (!line.startsWith('--- ') && !line.startsWith('@@')) continue;
      close();
      cur = { path: '', before: [], after: [], add: 0, del: 0, hunks: 0 };
      if (line.startsWith('--- ')) continue;
    }
    if (line.startsWith('@@')) {
      if (cur.hunks > 0) {
        cur.before.push('');
        cur.after.push('');
      }
      cur.hunks += 1;
      const counts = HUNK_HEAD.exec(line);
      if (counts) {
        oldLeft = counts[1] === undefined ? 1 : Number(counts[1]);
        newLeft = counts[2] === undefined ? 1 : Number(counts[2]);
      } else {
        unbounded = true;
      }
      continue;
    }
    const named = /^\+\+\+ b\/(.*)$/.exec(line);
    if (named && !cur.path) cur.path = named[1]!;
  }
  close();
  return out;
}

// The two sides of one file's diff, for a side-by-side view.
export function diffSides(diff: string): { before: string; after: string } {
  const file = splitDiff(diff.split('\n'))[0];
  return { before: file?.before ?? '', after: file?.after ?? '' };
}
