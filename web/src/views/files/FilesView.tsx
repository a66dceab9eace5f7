// A project's files: a tree read one folder at a time as the user opens
// it (the project's listing call, so its ignore rules apply), kept current
// from the project's change events, a search by name or by content whose
// results open the file at their line, and a read-only viewer. Files the
// project's agents changed in their sessions are marked, and so are the
// folders that hold them. The tree is virtualised, and change events are
// gathered into one read of each folder they touched, so a large folder
// or a burst of changes costs what is on screen.
import { useVirtualizer } from '@tanstack/react-virtual';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { AGENT_CALLS, AGENT_EVENTS, EVENTS, PROJECT_EVENTS, type FileChanged, type FileRead, type GrepMatch } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import type { Value } from '../../gateway/tbc';
import { useT } from '../../i18n';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import {
  RefreshBatch,
  baseName,
  changesOfStep,
  changesOfTurns,
  changeTouches,
  folderOfChange,
  globOf,
  goneFolders,
  languageOf,
  parentOf,
  parseListing,
  treePath,
  visibleRows,
  type Folder,
  type Row,
  type SearchMode,
  type TurnsWithChanges,
} from './model';
import { CodeTools, useCodeSession } from './CodeTools';
import type { Position } from './lsp_model';
import type { Viewer } from './viewer_editor';

const ROW_HEIGHT = 24;
// Turns of each agent's session read for the files it changed.
const SESSION_TURNS = 200;
// Lines per read of a file, the read call's most, and the most shown.
const READ_PAGE = 10000;
const MAX_LINES = 100000;
const GREP_LIMIT = 200;
const GLOB_SHOWN = 500;

type Opened = { path: string; line: number; seq: number };
type Results =
  | { mode: 'name'; files: string[]; truncated: boolean }
  | { mode: 'content'; matches: GrepMatch[]; truncated: boolean };

export function FilesView({ projectId }: { projectId: string }) {
  const gw = useGateway();
  const t = useT();
  // The project's folder on disk, to read agents' absolute paths by.
  const [root, setRoot] = useState<string | null>(null);
  const [folders, setFolders] = useState<Map<string, Folder>>(() => new Map());
  const [open, setOpen] = useState<Set<string>>(() => new Set());
  const [changed, setChanged] = useState<Set<string>>(() => new Set());
  const [opened, setOpened] = useState<Opened | null>(null);
  // Bumped when the open file changed on disk, to read it again.
  const [fileVersion, setFileVersion] = useState(0);
  const foldersRef = useRef(folders);
  foldersRef.current = folders;
  const openedRef = useRef(opened);
  openedRef.current = opened;
  const rootRef = useRef(root);
  rootRef.current = root;

  const load = useCallback(
    async (folder: string) => {
      // A folder read before keeps its entries on screen while read again.
      setFolders((m) => (m.has(folder) ? m : new Map(m).set(folder, { state: 'loading' })));
      let next: Folder;
      try {
        next = { state: 'ready', entries: parseListing(await gw.listFolder(projectId, folder)) };
      } catch (error) {
        next = { state: 'failed', error };
      }
      setFolders((m) => {
        const out = new Map(m);
        if (next.state === 'ready') for (const p of goneFolders(m, folder, next.entries)) out.delete(p);
        return out.set(folder, next);
      });
    },
    [gw, projectId],
  );

  useEffect(() => {
    const ctl = new AbortController();
    void load('');
    gw.projects(ctl.signal).then(
      (ps) => setRoot(ps.find((p) => p.ActorId === projectId)?.Path ?? ''),
      () => setRoot(''),
    );
    return () => ctl.abort();
  }, [gw, projectId, load]);

  // Change events: the folders they touch are read again together, and
  // the open file too when it is among the changed paths.
  useEffect(() => {
    let fileDirty = false;
    const batch = new RefreshBatch((due) => {
      for (const f of due) if (foldersRef.current.has(f)) void load(f);
      if (fileDirty) {
        fileDirty = false;
        setFileVersion((n) => n + 1);
      }
    });
    const sub = gw.onProjectEvent(projectId, PROJECT_EVENTS.fileChanged.kind, {
      item: (v: Value) => {
        const e = v as unknown as FileChanged;
        if (!e?.Path) return;
        const r = rootRef.current ?? '';
        if (openedRef.current && changeTouches(e, r, openedRef.current.path)) fileDirty = true;
        batch.add(folderOfChange(e, r));
      },
      // What changed while the connection was down is not known: every
      // folder read so far is read again.
      resubscribed: () => {
        for (const f of foldersRef.current.keys()) batch.add(f);
        fileDirty = !!openedRef.current;
      },
    });
    return () => {
      sub.close();
      batch.close();
    };
  }, [gw, projectId, load]);

  // The project reports changes only in folders someone watches: its root,
  // and here each open folder and the open file's.
  const watched = useMemo(() => {
    const s = new Set([...open].filter((f) => f));
    if (opened && parentOf(opened.path)) s.add(parentOf(opened.path));
    return s;
  }, [open, opened]);
  const held = useRef(new Set<string>());
  useEffect(() => {
    for (const f of watched) if (!held.current.has(f)) void gw.watchFile(projectId, f).catch(() => undefined);
    for (const f of held.current) if (!watched.has(f)) void gw.watchFile(projectId, f, true).catch(() => undefined);
    held.current = new Set(watched);
  }, [gw, projectId, watched]);
  useEffect(
    () => () => {
      for (const f of held.current) void gw.watchFile(projectId, f, true).catch(() => undefined);
      held.current = new Set();
    },
    [gw, projectId],
  );

  // The files the project's agents changed in their sessions: what their
  // stored turns hold, then each change as their steps report it. The
  // agents are listed again when the workspace's agents change.
  const [agentsSeen, setAgentsSeen] = useState(0);
  useEffect(() => {
    const sub = gw.onEvent(EVENTS.agentsChanged, () => setAgentsSeen((n) => n + 1));
    return () => sub.close();
  }, [gw]);
  useEffect(() => {
    if (root === null) return;
    const ctl = new AbortController();
    const subs: { close(): void }[] = [];
    const add = (paths: string[]) => {
      if (paths.length) setChanged((s) => (paths.every((p) => s.has(p)) ? s : new Set([...s, ...paths])));
    };
    gw.agents(projectId, ctl.signal).then(
      (agents) => {
        if (ctl.signal.aborted) return;
        for (const a of agents) {
          const id = a.ActorId || a.Id;
          subs.push(
            gw.onAgentEvent(id, AGENT_EVENTS.step.kind, {
              item: (v: Value) => add(changesOfStep(v as never, root)),
              // An agent not running has no events; what it changed is in
              // its turns, read below.
              error: () => undefined,
            }),
          );
          gw.agentCall<TurnsWithChanges>(id, AGENT_CALLS.turnsList, { Limit: SESSION_TURNS }, ctl.signal).then(
            (h) => add(changesOfTurns(h, root)),
            () => undefined,
          );
        }
      },
      () => undefined,
    );
    return () => {
      ctl.abort();
      subs.forEach((s) => s.close());
    };
  }, [gw, projectId, root, agentsSeen]);

  const openRef = useRef(open);
  openRef.current = open;
  const toggle = (path: string) => {
    const opening = !openRef.current.has(path);
    setOpen((s) => {
      const out = new Set(s);
      if (opening) out.add(path);
      else out.delete(path);
      return out;
    });
    if (opening && !foldersRef.current.has(path)) void load(path);
  };

  // Opens a file at a line, with the folders above it, so the tree shows
  // where it is.
  const openFile = (path: string, line = 0) => {
    setOpened((o) => ({ path, line, seq: (o?.seq ?? 0) + 1 }));
    const above: string[] = [];
    for (let f = parentOf(path); f; f = parentOf(f)) above.push(f);
    if (!above.length) return;
    setOpen((s) => new Set([...s, ...above]));
    for (const f of above) if (!foldersRef.current.has(f)) void load(f);
  };

  const rows = useMemo(() => visibleRows(folders, open, changed), [folders, open, changed]);
  const rootFolder = folders.get('');

  return (
    <div className="files" data-view="files" data-project-id={projectId} data-loaded={rootFolder?.state === 'ready' || rootFolder?.state === 'failed'}>
      <Search projectId={projectId} onOpen={openFile} />
      <div className="files-split">
        <Tree rows={rows} opened={opened?.path ?? ''} onToggle={toggle} onOpen={(p) => openFile(p)} />
        <FileViewer
          projectId={projectId}
          root={root}
          opened={opened}
          version={fileVersion}
          changed={!!opened && changed.has(opened.path)}
          onOpen={openFile}
        />
      </div>
      {rows.length === 0 && rootFolder?.state === 'ready' && <p className="empty">{t('files.emptyProject')}</p>}
    </div>
  );
}

function Tree({
  rows,
  opened,
  onToggle,
  onOpen,
}: {
  rows: Row[];
  opened: string;
  onToggle: (path: string) => void;
  onOpen: (path: string) => void;
}) {
  const t = useT();
  const scroller = useRef<HTMLDivElement>(null);
  const v = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: 12,
    getItemKey: (i) => `${rows[i]!.kind}:${rows[i]!.path}`,
  });
  return (
    <div className="files-tree" ref={scroller} data-rows={rows.length} role="tree" aria-label={t('files.tree')}>
      <div style={{ height: v.getTotalSize(), position: 'relative' }}>
        {v.getVirtualItems().map((item) => {
          const r = rows[item.index]!;
          const style = { top: item.start, height: ROW_HEIGHT, paddingLeft: 6 + r.depth * 14 } as const;
          if (r.kind === 'loading') {
            return (
              <div key={item.key} className="files-row files-note" style={style} data-loading={r.path}>
                {t('common.loading')}
              </div>
            );
          }
          if (r.kind === 'failed') {
            return (
              <div key={item.key} className="files-row files-note files-failed" style={style} data-failed={r.path}>
                {presentError(r.error, t).sentence}
              </div>
            );
          }
          return (
            <div
              key={item.key}
              role="treeitem"
              aria-expanded={r.dir ? r.open : undefined}
              aria-selected={r.path === opened}
              className={`files-row${r.path === opened ? ' selected' : ''}${r.changed ? ' changed' : ''}`}
              style={style}
              data-path={r.path}
              data-dir={r.dir}
              data-open={r.dir ? r.open : undefined}
              data-changed={r.changed}
              title={r.changed ? t(r.dir ? 'files.holdsChanges' : 'files.changedByAgent') : undefined}
              onClick={() => (r.dir ? onToggle(r.path) : onOpen(r.path))}
            >
              <span className="files-twist">{r.dir ? (r.open ? '▾' : '▸') : ''}</span>
              <span className="files-name">{r.dir ? `${r.name}/` : r.name}</span>
              {r.changed && <span className="files-mark" aria-label={t('files.changedByAgent')}>●</span>}
            </div>
          );
        })}
      </div>
    </div>
  );
}

function Search({ projectId, onOpen }: { projectId: string; onOpen: (path: string, line?: number) => void }) {
  const gw = useGateway();
  const t = useT();
  const [mode, setMode] = useState<SearchMode>('name');
  const [query, setQuery] = useState('');
  const [results, setResults] = useState<Results | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);

  const run = async () => {
    const q = query.trim();
    if (!q) {
      setResults(null);
      setError(null);
      return;
    }
    setBusy(true);
    try {
      if (mode === 'name') {
        const r = await gw.globFiles(projectId, globOf(q));
        setResults({ mode, files: r.files, truncated: r.truncated || r.files.length > GLOB_SHOWN });
      } else {
        const r = await gw.grepFiles(projectId, q, { limit: GREP_LIMIT });
        setResults({ mode, matches: r.matches, truncated: r.truncated });
      }
      setError(null);
    } catch (e) {
      setResults(null);
      setError(e);
    } finally {
      setBusy(false);
    }
  };

  const count = results ? (results.mode === 'name' ? results.files.length : results.matches.length) : 0;
  return (
    <div className="files-search-box">
      <form
        className="row files-search"
        data-form="files-search"
        onSubmit={(e) => {
          e.preventDefault();
          void run();
        }}
      >
        <select name="mode" value={mode} onChange={(e) => setMode(e.target.value as SearchMode)} aria-label={t('files.searchMode')}>
          <option value="name">{t('files.byName')}</option>
          <option value="content">{t('files.byContent')}</option>
        </select>
        <input
          name="query"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          placeholder={t(mode === 'name' ? 'files.namePlaceholder' : 'files.contentPlaceholder')}
        />
        <button type="submit" disabled={busy}>
          {t('files.search')}
        </button>
        {results && (
          <button type="button" data-action="clear-search" onClick={() => setResults(null)}>
            {t('files.clearSearch')}
          </button>
        )}
      </form>
      {error !== null && <Notice error={presentError(error, t)} />}
      {results && (
        <div className="files-results" data-results={count} data-mode={results.mode}>
          <p className="hint">
            {count ? t('files.found', { n: count }) : t('files.noneFound')}
            {results.truncated ? ` ${t('files.moreNotShown')}` : ''}
          </p>
          <ul>
            {results.mode === 'name'
              ? results.files.slice(0, GLOB_SHOWN).map((f) => (
                  <li key={f}>
                    <button type="button" className="link" data-result-path={f} onClick={() => onOpen(f)}>
                      <code>{f}</code>
                    </button>
                  </li>
                ))
              : results.matches.map((m) => (
                  <li key={`${m.File}:${m.Line}`}>
                    <button type="button" className="link" data-result-path={m.File} data-result-line={m.Line} onClick={() => onOpen(m.File, m.Line)}>
                      <code>
                        {m.File}:{m.Line}
                      </code>{' '}
                      <span className="files-hit">{m.Content}</span>
                    </button>
                  </li>
                ))}
          </ul>
        </div>
      )}
    </div>
  );
}

type Shown = { path: string; text: string; totalLines: number; cut: boolean } | { path: string; error: unknown };

// The whole file, a page of lines at a time, up to MAX_LINES.
async function readWhole(read: (offset: number) => Promise<FileRead>): Promise<{ text: string; totalLines: number; cut: boolean }> {
  const parts: string[] = [];
  let next = 1;
  let total = 0;
  for (;;) {
    const r = await read(next);
    total = r.TotalLines;
    if (r.NumLines > 0) parts.push(r.Content.endsWith('\n') ? r.Content.slice(0, -1) : r.Content);
    next = r.StartLine + r.NumLines;
    if (r.NumLines <= 0 || next > total) break;
    if (next > MAX_LINES) return { text: parts.join('\n'), totalLines: total, cut: true };
  }
  return { text: parts.join('\n'), totalLines: total, cut: false };
}

function FileViewer({
  projectId,
  root,
  opened,
  version,
  changed,
  onOpen,
}: {
  projectId: string;
  root: string | null;
  opened: Opened | null;
  version: number;
  changed: boolean;
  onOpen: (path: string, line: number) => void;
}) {
  const gw = useGateway();
  const t = useT();
  const [shown, setShown] = useState<Shown | null>(null);
  const host = useRef<HTMLDivElement>(null);
  const viewer = useRef<{ path: string; viewer: Promise<Viewer> } | null>(null);
  // The open request the viewer last scrolled for: a refresh of the same
  // file keeps the user's place.
  const scrolledFor = useRef(0);
  const [ready, setReady] = useState('');

  const path = opened?.path ?? '';
  useEffect(() => {
    if (!path) return;
    let gone = false;
    const ctl = new AbortController();
    readWhole((offset) => gw.readFile(projectId, path, { offset, limit: READ_PAGE }, ctl.signal)).then(
      (r) => !gone && setShown({ path, ...r }),
      (error) => !gone && setShown({ path, error }),
    );
    return () => {
      gone = true;
      ctl.abort();
    };
  }, [gw, projectId, path, version]);

  const text = shown && 'text' in shown && shown.path === path ? shown.text : null;
  const currentViewer = useCallback(() => (viewer.current?.path === path ? viewer.current.viewer : null), [path]);
  const code = useCodeSession(gw, root, path, text, currentViewer, onOpen);
  const features = useRef(code.features);
  features.current = code.features;
  useEffect(() => {
    if (text === null || !host.current || !opened) return;
    if (viewer.current?.path !== path) {
      void viewer.current?.viewer.then((v) => v.destroy());
      host.current.replaceChildren();
      const parent = host.current;
      // The code features go through a ref, so that the viewer mounted
      // once always reaches the current session.
      const withFeatures = code.doc
        ? {
            hover: (at: Position) => features.current.hover(at),
            definition: (at: Position) => features.current.definition(at),
          }
        : undefined;
      viewer.current = { path, viewer: import('./viewer_editor').then((m) => m.mountViewer(parent, languageOf(path), withFeatures)) };
    }
    const mine = viewer.current;
    const scroll = scrolledFor.current !== opened.seq;
    scrolledFor.current = opened.seq;
    void mine.viewer.then((v) => {
      if (viewer.current !== mine) return;
      v.show(text, opened.line, scroll);
      setReady(`${path}:${opened.seq}:${text.length}`);
    });
  }, [text, path, opened]);
  useEffect(
    () => () => {
      void viewer.current?.viewer.then((v) => v.destroy());
      viewer.current = null;
    },
    [],
  );

  if (!opened) {
    return (
      <div className="files-viewer" data-file="">
        <p className="empty">{t('files.pickFile')}</p>
      </div>
    );
  }
  const failed = shown && 'error' in shown && shown.path === path ? shown.error : null;
  const info = shown && 'text' in shown && shown.path === path ? shown : null;
  return (
    <div
      className="files-viewer"
      data-file={path}
      data-line={opened.line || undefined}
      data-loaded={ready.startsWith(`${path}:${opened.seq}:`) || failed !== null}
      data-changed={changed}
    >
      <div className="row files-viewer-head">
        <code className="files-viewer-path">{path}</code>
        {changed && <span className="tag files-changed-tag">{t('files.changedByAgent')}</span>}
        {info?.cut && <span className="hint">{t('files.cut', { n: MAX_LINES, total: info.totalLines })}</span>}
      </div>
      {failed !== null && <Notice error={presentError(failed, t)} />}
      <div className="files-editor" ref={host} hidden={failed !== null} aria-label={baseName(path)} />
      {failed === null && <CodeTools session={code} viewer={currentViewer} text={text} />}
    </div>
  );
}
