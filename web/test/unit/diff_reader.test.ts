/// <reference types="node" />
// The page's one diff reader against diffs the program's own writers made:
// testdata/diffs.json holds, for each case, a diff as the program writes it
// (a file change's hunks, or the git pane's diff of uncommitted files) and
// the files, sides and counts the program knows it stands for. The file is
// made, and kept current, by the program's file-change tests.
import fs from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { diffSides } from '../../src/views/conversation/model';
import { splitDiff, type FileDiff } from '../../src/views/git/model';

interface Case {
  name: string;
  diff: string;
  files: FileDiff[];
}

const testdata = path.join(import.meta.dirname, 'testdata');
const cases = JSON.parse(fs.readFileSync(path.join(testdata, 'diffs.json'), 'utf8')) as Case[];

describe("the program's diffs", () => {
  it.each(cases.map((c) => [c.name, c] as const))('%s: every file, side and count is read', (_, c) => {
    expect(splitDiff(c.diff.split('\n'))).toEqual(c.files);
  });

  it.each(cases.filter((c) => c.files.length === 1).map((c) => [c.name, c] as const))(
    '%s: the conversation shows the same two sides',
    (_, c) => {
      const [file] = c.files;
      expect(diffSides(c.diff)).toEqual({ before: file!.before, after: file!.after });
    },
  );

  it('keeps a removed "-- note" and an added "++i;" in the side-by-side view', () => {
    const diff = fs.readFileSync(path.join(testdata, 'conversation_diff_dash_lines.txt'), 'utf8');
    expect(diffSides(diff)).toEqual({ before: '-- note', after: '++i;' });
  });
});

describe('diffs of other tools', () => {
  it('reads a hunk whose header gives no counts up to the next header', () => {
    expect(splitDiff(['--- a/x', '+++ b/x', '@@ -1 +1 @@', '--- c', '+++d', '@@ @@', '-e', 'diff --git a/y b/y'])).toEqual([
      { path: 'x', before: '-- c\n\ne', after: '++d\n', additions: 1, deletions: 2 },
      { path: 'y', before: '', after: '', additions: 0, deletions: 0 },
    ]);
  });

  it('ends a hunk at its counts, so the next file header after it is read as one', () => {
    expect(splitDiff(['--- a/x', '+++ b/x', '@@ -1 +1 @@', '-1', '+2', '--- a/y', '+++ b/y', '@@ -0,0 +1 @@', '+y'])).toEqual([
      { path: 'x', before: '1', after: '2', additions: 1, deletions: 1 },
      { path: 'y', before: '', after: 'y', additions: 1, deletions: 0 },
    ]);
  });
});
