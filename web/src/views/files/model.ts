// The Files pane's state logic, apart from its components so that unit
// tests read it: a project's listing text as entries, the folders read so
// far and the rows the tree shows of them, the paths the project's agents
// changed in their sessions, change events gathered into one refresh per
// folder, what a search box asks for, and the language a file is coloured
// as. Paths are relative to the project's root, "/" between folders, ""
// for the root itself.
import { FOLDER_CHANGED, type FileChanged } from '../../gateway/api';

export interface Entry {
  name: string;
  dir: boolean;
}

// What the listing call answers for a folder with nothing left to show.
const EMPTY_LISTING = '(empty directory)';

// The entries of one folder's listing (depth 0: one name a line, "/" after
// a folder). Notes the call adds after a blank line ("[truncated ...]", a
// worktree note) are not entries. Folders come first, each part in the
// listing's order.
export function parseListing(text: string): Entry[] {
  const body = text.split('\n\n')[0] ?? '';
  if (body === EMPTY_LISTING) return [];
  const dirs: Entry[] = [];
  const files: Entry[] = [];
  for (const line of body.split('\n')) {
    if (!line) continue;
    if (line.endsWith('/')) dirs.push({ name: line.slice(0, -1), dir: true });
    else files.push({ name: line, dir: false });
  }
  return [...dirs, ...files];
}

export function joinPath(folder: string, name: string): string {
  return folder ? `${folder}/${name}` : name;
}

export function parentOf(path: string): string {
  const at = path.lastIndexOf('/');
  return at < 0 ? '' : path.slice(0, at);
}

export function baseName(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1);
}

// A path an agent or a search names, as the tree names it: relative to
// the project's root, without "./" or a trailing "/". A path outside the
// root stays absolute (the tree never shows it).
export function treePath(path: string, root: string): string {
  let p = path.replace(/\/+$/, '');
  const r = root.replace(/\/+$/, '');
  if (r && p.startsWith(r + '/')) p = p.slice(r.length + 1);
  while (p.startsWith('./')) p = p.slice(2);
  return p;
}

export type Folder = { state: 'loading' } | { state: 'ready'; entries: Entry[] } | { state: 'failed'; error: unknown };

// One line of the tree: an entry, or what a folder that is not read yet
// (or could not be read) shows under it.
export type Row =
  | { kind: 'entry'; path: string; name: string; dir: boolean; depth: number; open: boolean; changed: boolean }
  | { kind: 'loading'; path: string; depth: number }
  | { kind: 'failed'; path: string; depth: number; error: unknown };

// The folders that hold a changed path, up to the root's children.
export function changedFolders(changed: ReadonlySet<string>): Set<string> {
  const out = new Set<string>();
  for (const p of changed) {
    for (let f = parentOf(p); f; f = parentOf(f)) {
      if (out.has(f)) break;
      out.add(f);
    }
  }
  return out;
}

// The rows of the tree: the root's entries and, under every open folder
// that was read, its own, depth first.
export function visibleRows(
  folders: ReadonlyMap<string, Folder>,
  open: ReadonlySet<string>,
  changed: ReadonlySet<string>,
): Row[] {
  const holding = changedFolders(changed);
  const rows: Row[] = [];
  const walk = (folder: string, depth: number) => {
    const f = folders.get(folder);
    if (!f || f.state === 'loading') {
      rows.push({ kind: 'loading', path: folder, depth });
      return;
    }
    if (f.state === 'failed') {
      rows.push({ kind: 'failed', path: folder, depth, error: f.error });
      return;
    }
    for (const e of f.entries) {
      const path = joinPath(folder, e.name);
      const isOpen = e.dir && open.has(path);
      rows.push({
        kind: 'entry',
        path,
        name: e.name,
        dir: e.dir,
        depth,
        open: isOpen,
        changed: e.dir ? holding.has(path) : changed.has(path),
      });
      if (isOpen) walk(path, depth + 1);
    }
  };
  walk('', 0);
  return rows;
}

// The folders read below `folder` whose entry its new listing no longer
// has, with everything read under them: they are forgotten, so that a
// folder made again under the same name is read afresh.
export function goneFolders(folders: ReadonlyMap<string, Folder>, folder: string, entries: readonly Entry[]): string[] {
  const kept = new Set(entries.filter((e) => e.dir).map((e) => joinPath(folder, e.name)));
  const prefix = folder ? folder + '/' : '';
  const gone: string[] = [];
  for (const p of folders.keys()) {
    if (p === folder || !p.startsWith(prefix)) continue;
    const child = prefix + p.slice(prefix.length).split('/')[0];
    if (!kept.has(child)) gone.push(p);
  }
  return gone;
}

// The folder whose listing a change event alters: the changed path's own,
// or the path itself when the project tells a burst in a folder as the
// folder.
export function folderOfChange(e: FileChanged, root: string): string {
  const p = treePath(e.Path, root);
  return e.Kind === FOLDER_CHANGED ? p : parentOf(p);
}

// Whether a change event may have changed the file at `path`: its own, or
// a burst in its folder.
export function changeTouches(e: FileChanged, root: string, path: string): boolean {
  const p = treePath(e.Path, root);
  return e.Kind === FOLDER_CHANGED ? parentOf(path) === p : p === path;
}

// Folders to read again, gathered for `delayMs` after the first one so
// that a burst of changes (a checkout, a build writing a thousand files)
// costs one read of each folder it touched, not one per change. The timer
// functions are the page's unless a test hands its own.
export class RefreshBatch {
  private pending = new Set<string>();
  private timer: unknown = null;

  constructor(
    private readonly flush: (folders: Set<string>) => void,
    private readonly delayMs = 100,
    private readonly timers: { set: (f: () => void, ms: number) => unknown; clear: (t: unknown) => void } = {
      set: (f, ms) => setTimeout(f, ms),
      clear: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
    },
  ) {}

  add(folder: string): void {
    this.pending.add(folder);
    if (this.timer !== null) return;
    this.timer = this.timers.set(() => {
      this.timer = null;
      const due = this.pending;
      this.pending = new Set();
      this.flush(due);
    }, this.delayMs);
  }

  close(): void {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
    this.pending.clear();
  }
}

// What an agent's stored turns and live steps tell of the files it wrote.
export interface FileChangeRecord {
  Path: string;
}
export interface TurnsWithChanges {
  Turns?: { FileChanges?: FileChangeRecord[] | null }[] | null;
}
export interface StepWithChanges {
  Kind?: string;
  FileChanges?: FileChangeRecord[] | null;
}
export const STEP_FILE_CHANGES = 'step.file_changes';

export function changesOfTurns(h: TurnsWithChanges | null | undefined, root: string): string[] {
  return (h?.Turns ?? []).flatMap((t) => (t.FileChanges ?? []).map((c) => treePath(c.Path, root)));
}

export function changesOfStep(e: StepWithChanges | null | undefined, root: string): string[] {
  if (e?.Kind !== STEP_FILE_CHANGES) return [];
  return (e.FileChanges ?? []).map((c) => treePath(c.Path, root));
}

// A search box's text as the call it makes: a name (glob) search takes a
// plain word as part of a name anywhere, and a pattern as it is.
export type SearchMode = 'name' | 'content';
export function globOf(text: string): string {
  const q = text.trim();
  if (!q) return '';
  return /[*?[\]{}/]/.test(q) ? q : `*${q}*`;
}

// The language a file is coloured as, by its name; null for plain text.
export type Language = 'javascript' | 'jsx' | 'typescript' | 'tsx' | 'python' | 'cpp' | 'markdown' | 'json';
const BY_EXTENSION: Record<string, Language> = {
  js: 'javascript',
  mjs: 'javascript',
  cjs: 'javascript',
  jsx: 'jsx',
  ts: 'typescript',
  mts: 'typescript',
  cts: 'typescript',
  tsx: 'tsx',
  py: 'python',
  pyi: 'python',
  c: 'cpp',
  h: 'cpp',
  cc: 'cpp',
  cpp: 'cpp',
  cxx: 'cpp',
  hh: 'cpp',
  hpp: 'cpp',
  hxx: 'cpp',
  md: 'markdown',
  markdown: 'markdown',
  json: 'json',
};
export function languageOf(path: string): Language | null {
  const name = baseName(path).toLowerCase();
  const dot = name.lastIndexOf('.');
  if (dot <= 0) return null;
  return BY_EXTENSION[name.slice(dot + 1)] ?? null;
}
