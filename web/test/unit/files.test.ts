// The Files pane's state logic: a listing text read into entries, the tree's
// rows over the folders read and open, forgetting folders a listing no
// longer has, the agents' changes as tree paths, change bursts gathered into
// one refresh per folder, the name search's pattern and the language a file
// is coloured as.
import { describe, expect, it } from 'vitest';
import {
  RefreshBatch,
  changesOfStep,
  changesOfTurns,
  changeTouches,
  folderOfChange,
  globOf,
  goneFolders,
  languageOf,
  parseListing,
  treePath,
  visibleRows,
  type Folder,
} from '../../src/views/files/model';

const ready = (text: string): Folder => ({ state: 'ready', entries: parseListing(text) });

describe('parseListing', () => {
  it.each([
    ['b.txt\nsrc/\na.txt\nlib/', [{ name: 'src', dir: true }, { name: 'lib', dir: true }, { name: 'b.txt', dir: false }, { name: 'a.txt', dir: false }]],
    ['(empty directory)', []],
    ['', []],
    ['a.txt\n\n[worktree note] /x is outside your bound worktree', [{ name: 'a.txt', dir: false }]],
    ['name with spaces.md', [{ name: 'name with spaces.md', dir: false }]],
  ])('%j', (text, want) => {
    expect(parseListing(text)).toEqual(want);
  });
});

describe('visibleRows', () => {
  const folders = new Map<string, Folder>([
    ['', ready('src/\ndocs/\nREADME.md')],
    ['src', ready('util/\nmain.ts')],
    ['src/util', { state: 'loading' }],
    ['docs', { state: 'failed', error: new Error('gone') }],
  ]);
  const shape = (open: string[], changed: string[] = []) =>
    visibleRows(folders, new Set(open), new Set(changed)).map((r) =>
      r.kind === 'entry' ? `${'  '.repeat(r.depth)}${r.name}${r.dir ? '/' : ''}${r.changed ? ' *' : ''}` : `${'  '.repeat(r.depth)}(${r.kind})`,
    );

  it('shows the root, then each open folder under its entry', () => {
    expect(shape([])).toEqual(['src/', 'docs/', 'README.md']);
    expect(shape(['src', 'src/util', 'docs'])).toEqual(['src/', '  util/', '    (loading)', '  main.ts', 'docs/', '  (failed)', 'README.md']);
  });

  it('marks a changed file and every folder above it', () => {
    expect(shape(['src'], ['src/util/x.ts', 'README.md'])).toEqual(['src/ *', '  util/ *', '  main.ts', 'docs/', 'README.md *']);
  });

  it('shows the root loading before it is read', () => {
    expect(visibleRows(new Map(), new Set(), new Set()).map((r) => r.kind)).toEqual(['loading']);
  });

  it('lists a large folder whole', () => {
    const names = Array.from({ length: 10000 }, (_, i) => `f${i}.txt`).join('\n');
    expect(visibleRows(new Map([['', ready(names)]]), new Set(), new Set())).toHaveLength(10000);
  });
});

describe('goneFolders', () => {
  it('forgets the folders below that the new listing no longer has', () => {
    const folders = new Map<string, Folder>([
      ['', ready('a/\nb/')],
      ['a', ready('x/')],
      ['a/x', ready('f')],
      ['b', ready('')],
      ['ab', ready('')],
    ]);
    expect(goneFolders(folders, '', parseListing('b/\nab/')).sort()).toEqual(['a', 'a/x']);
    expect(goneFolders(folders, 'a', parseListing('y/'))).toEqual(['a/x']);
    expect(goneFolders(folders, 'a', parseListing('x/'))).toEqual([]);
  });
});

describe('paths', () => {
  it.each([
    ['/work/p/src/a.ts', '/work/p', 'src/a.ts'],
    ['/work/p/src/a.ts', '/work/p/', 'src/a.ts'],
    ['./src/a.ts', '/work/p', 'src/a.ts'],
    ['src/a.ts', '/work/p', 'src/a.ts'],
    ['/work/pq/a.ts', '/work/p', '/work/pq/a.ts'],
    ['src/', '', 'src'],
  ])('%s under %s is %s', (p, root, want) => {
    expect(treePath(p, root)).toBe(want);
  });

  it.each([
    ['a.txt', 'create', ''],
    ['src/util/a.ts', 'write', 'src/util'],
    // A burst told as its folder.
    ['src/util', 'folder', 'src/util'],
    ['', 'folder', ''],
  ])('reads the event %j (%s) as the folder %j it alters', (Path, Kind, folder) => {
    expect(folderOfChange({ Path, Kind }, '/p')).toBe(folder);
  });

  it.each([
    ['src/a.ts', 'write', 'src/a.ts', true],
    ['src/b.ts', 'write', 'src/a.ts', false],
    ['src', 'folder', 'src/a.ts', true],
    ['', 'folder', 'README.md', true],
    ['', 'folder', 'src/a.ts', false],
  ])('tells whether the event %j (%s) may have changed %j', (Path, Kind, file, touches) => {
    expect(changeTouches({ Path, Kind }, '/p', file)).toBe(touches);
  });
});

describe('what the agents changed', () => {
  it('reads the turns and the live steps', () => {
    const turns = { Turns: [{ FileChanges: [{ Path: '/p/a.txt' }] }, { FileChanges: null }, { FileChanges: [{ Path: 'src/b.ts' }] }] };
    expect(changesOfTurns(turns, '/p')).toEqual(['a.txt', 'src/b.ts']);
    expect(changesOfTurns(null, '/p')).toEqual([]);
    expect(changesOfStep({ Kind: 'step.file_changes', FileChanges: [{ Path: '/p/c.md' }] }, '/p')).toEqual(['c.md']);
    expect(changesOfStep({ Kind: 'block.delta', FileChanges: [{ Path: 'c.md' }] }, '/p')).toEqual([]);
  });
});

describe('RefreshBatch', () => {
  it('reads each folder of a burst once, after the delay', () => {
    const timers: (() => void)[] = [];
    const flushed: string[][] = [];
    const b = new RefreshBatch((due) => flushed.push([...due].sort()), 100, {
      set: (f) => timers.push(f),
      clear: () => undefined,
    });
    for (let i = 0; i < 1000; i++) b.add(i % 2 ? 'src' : '');
    expect(timers).toHaveLength(1);
    expect(flushed).toEqual([]);
    timers[0]!();
    expect(flushed).toEqual([['', 'src']]);
    b.add('docs');
    expect(timers).toHaveLength(2);
    timers[1]!();
    expect(flushed[1]).toEqual(['docs']);
  });

  it('reads nothing once closed', () => {
    const flushed: Set<string>[] = [];
    let cleared = 0;
    const b = new RefreshBatch((due) => flushed.push(due), 100, { set: () => 1, clear: () => void cleared++ });
    b.add('x');
    b.close();
    expect(cleared).toBe(1);
    expect(flushed).toEqual([]);
  });
});

describe('search and languages', () => {
  it.each([
    ['hello', '*hello*'],
    [' *.ts ', '*.ts'],
    ['src/**/*.py', 'src/**/*.py'],
    ['', ''],
  ])('the name search %j asks for %j', (text, want) => {
    expect(globOf(text)).toBe(want);
  });

  it.each([
    ['a/b.ts', 'typescript'],
    ['x.TSX', 'tsx'],
    ['m.mjs', 'javascript'],
    ['s.py', 'python'],
    ['k.hpp', 'cpp'],
    ['README.md', 'markdown'],
    ['package.json', 'json'],
    ['Makefile', null],
    ['.bashrc', null],
    ['notes.txt', null],
  ])('%s is coloured as %s', (p, want) => {
    expect(languageOf(p)).toBe(want);
  });
});
