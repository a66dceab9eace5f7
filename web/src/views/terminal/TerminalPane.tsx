// A project's Terminal pane: terminals in the project's folder as tabs,
// each a shell session of the caller's on the program's machine, shown
// with xterm.js. A terminal follows the pane's size (the fit add-on, then
// the session's resize), keeps the session's scroll-back (its kept output
// is fetched when the tab is shown afresh), and survives a reload of the
// page: the sessions' ids are kept in this browser and attached to again.
// Output is read from the session's ring whenever an event of the shell
// service says there is more (model.ts).
import '@xterm/xterm/css/xterm.css';
import './terminal.css';
import { useCallback, useEffect, useRef, useState } from 'react';
import { FitAddon } from '@xterm/addon-fit';
import { Terminal } from '@xterm/xterm';
import { SHELL_OUTPUT, type Gateway } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import { useT } from '../../i18n';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import {
  InputQueue,
  SessionFeed,
  afterClosing,
  answerOf,
  chunkOf,
  loadTabs,
  saveTabs,
  type FeedStep,
  type OutputChunk,
  type SavedTabs,
} from './model';

const WRITE_SLICE = 16 * 1024;
const DEFAULT_COLS = 80;
const DEFAULT_ROWS = 24;
// Lines a terminal keeps above its screen. Dropping the oldest line is
// paid on every new line once the scroll-back is full: fed 10 MB of short
// lines, a terminal keeping ten thousand had frames of 280 to 580 ms, one
// keeping a thousand none over 70 ms. The session's ring keeps more, for
// a reload.
const SCROLLBACK = 1000;
// A session the program no longer has (it ended, or the program started
// again): its tab goes.
const NOT_FOUND = /session "[^"]*" not found/;
// The event stream and the first fetch start together, so an event sent
// between the fetch's read and the subscription's start would be seen by
// neither; one more fetch a moment later closes that window.
const SETTLE_MS = 1000;

// What the pane needs of a mounted tab.
interface TabHandle {
  event(c: OutputChunk): void;
  refetch(): void;
  size(): { cols: number; rows: number };
}

function TerminalTab({
  gw,
  sessionId,
  active,
  register,
  onExit,
  onGone,
  onError,
}: {
  gw: Gateway;
  sessionId: string;
  active: boolean;
  register: (id: string, h: TabHandle | null) => void;
  onExit: (id: string, c: OutputChunk) => void;
  onGone: (id: string) => void;
  onError: (e: unknown) => void;
}) {
  const box = useRef<HTMLDivElement>(null);
  const fitRef = useRef<FitAddon | null>(null);
  const termRef = useRef<Terminal | null>(null);
  const activeRef = useRef(active);
  activeRef.current = active;
  const cb = useRef({ onExit, onGone, onError });
  cb.current = { onExit, onGone, onError };

  useEffect(() => {
    const el = box.current!;
    const term = new Terminal({ scrollback: SCROLLBACK, convertEol: false, fontSize: 13 });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(el);
    termRef.current = term;
    fitRef.current = fit;
    const feed = new SessionFeed(sessionId);
    let parsed = 0;
    let lost = 0;
    let live = true;

    const apply = (step: FeedStep) => {
      // The terminal parses what it is given in slices of time between
      // frames, but each piece whole: a fetch's megabyte in one piece would
      // hold the page for as long as it takes.
      for (let at = 0; at < step.text.length; at += WRITE_SLICE) {
        const slice = step.text.slice(at, at + WRITE_SLICE);
        term.write(slice, () => {
          parsed += slice.length;
          el.dataset['parsed'] = String(parsed);
        });
      }
      el.dataset['nextIdx'] = String(feed.next);
      if (step.lost) el.dataset['lost'] = String(++lost);
      if (step.exit) {
        term.write(`\r\n[${step.exit.Data}]\r\n`);
        cb.current.onExit(sessionId, step.exit);
      }
      if (step.fetchFrom !== null) fetchFrom(step.fetchFrom);
    };
    const fetchFrom = (from: number) => {
      gw.fetchTerminal(sessionId, from).then(
        (v) => {
          if (live) apply(feed.fetched(answerOf(v)));
        },
        (e: unknown) => {
          if (!live) return;
          if (NOT_FOUND.test(e instanceof Error ? e.message : String(e))) {
            // Ended and forgotten: its exit is shown when an event told it,
            // else the tab goes.
            const step = feed.gone();
            if (step) apply(step);
            else cb.current.onGone(sessionId);
            return;
          }
          feed.fetchFailed();
          cb.current.onError(e);
        },
      );
    };
    const refetch = () => {
      const from = feed.refetch();
      if (from !== null) fetchFrom(from);
    };

    const input = new InputQueue(
      (data) => gw.writeTerminal(sessionId, data),
      (e) => cb.current.onError(e),
    );
    const onData = term.onData((d) => {
      if (!feed.exited) input.push(d);
    });
    const onResize = term.onResize(({ cols, rows }) => {
      el.dataset['cols'] = String(cols);
      el.dataset['rows'] = String(rows);
      if (!feed.exited) gw.resizeTerminal(sessionId, cols, rows).catch((e: unknown) => cb.current.onError(e));
    });
    const fitNow = () => {
      // A hidden tab has no size to fit to; it fits when shown.
      if (activeRef.current && el.clientWidth > 0 && el.clientHeight > 0) fit.fit();
    };
    const observer = new ResizeObserver(fitNow);
    observer.observe(el);
    fitNow();
    el.dataset['cols'] = String(term.cols);
    el.dataset['rows'] = String(term.rows);

    register(sessionId, {
      event: (c) => apply(feed.event(c)),
      refetch,
      size: () => ({ cols: term.cols, rows: term.rows }),
    });
    apply(feed.start());
    const settle = setTimeout(refetch, SETTLE_MS);
    return () => {
      live = false;
      clearTimeout(settle);
      register(sessionId, null);
      observer.disconnect();
      onData.dispose();
      onResize.dispose();
      term.dispose();
      termRef.current = null;
      fitRef.current = null;
    };
  }, [gw, sessionId, register]);

  useEffect(() => {
    if (!active) return;
    const el = box.current;
    if (el && el.clientWidth > 0 && el.clientHeight > 0) fitRef.current?.fit();
    termRef.current?.focus();
  }, [active]);

  return <div className="terminal-box" ref={box} data-terminal={sessionId} hidden={!active} />;
}

export function TerminalPane({ projectId }: { projectId: string }) {
  const gw = useGateway();
  const t = useT();
  const [dir, setDir] = useState<string | null>(null);
  const [tabs, setTabs] = useState<SavedTabs>(() => loadTabs(localStorage, projectId));
  const [ended, setEnded] = useState<Record<string, string>>({});
  const [error, setError] = useState<unknown>(null);
  const [opening, setOpening] = useState(false);
  const handles = useRef(new Map<string, TabHandle>());

  const update = useCallback(
    (f: (prev: SavedTabs) => SavedTabs) =>
      setTabs((prev) => {
        const next = f(prev);
        saveTabs(localStorage, projectId, next);
        return next;
      }),
    [projectId],
  );

  useEffect(() => {
    const ctl = new AbortController();
    gw.projects(ctl.signal).then(
      (ps) => setDir(ps.find((p) => p.ActorId === projectId)?.Path ?? ''),
      (e: unknown) => {
        if (!ctl.signal.aborted) setError(e);
      },
    );
    return () => ctl.abort();
  }, [gw, projectId]);

  // One stream of every session's output, handed to the tab it belongs to;
  // after a reconnect each tab fetches what it missed.
  useEffect(() => {
    const sub = gw.onEvent(
      SHELL_OUTPUT,
      (v) => {
        const c = chunkOf(v);
        if (c) handles.current.get(c.SessionId)?.event(c);
      },
      () => {
        for (const h of handles.current.values()) h.refetch();
      },
    );
    return () => sub.close();
  }, [gw]);

  const register = useCallback((id: string, h: TabHandle | null) => {
    if (h) handles.current.set(id, h);
    else handles.current.delete(id);
  }, []);

  const open = async () => {
    if (dir === null) return;
    setOpening(true);
    setError(null);
    const size = handles.current.get(tabs.active)?.size() ?? { cols: DEFAULT_COLS, rows: DEFAULT_ROWS };
    try {
      const r = await gw.openTerminal(dir, size.cols, size.rows);
      update((prev) => ({ sessions: [...prev.sessions, r.SessionId], active: r.SessionId }));
    } catch (e) {
      setError(e);
    } finally {
      setOpening(false);
    }
  };

  const forget = useCallback(
    (id: string) => update((prev) => ({ sessions: prev.sessions.filter((s) => s !== id), active: afterClosing(prev.sessions, prev.active, id) })),
    [update],
  );

  const close = async (id: string) => {
    setError(null);
    try {
      if (!ended[id]) await gw.closeTerminal(id);
    } catch (e) {
      if (!NOT_FOUND.test(e instanceof Error ? e.message : String(e))) {
        setError(e);
        return;
      }
    }
    forget(id);
  };

  const onExit = useCallback((id: string, c: OutputChunk) => setEnded((prev) => ({ ...prev, [id]: c.Data })), []);

  return (
    <div className="terminal-pane" data-view="terminal" data-project-id={projectId} data-loaded={dir !== null}>
      <div className="terminal-tabs row" role="tablist">
        {tabs.sessions.map((id, i) => (
          <span key={id} className={id === tabs.active ? 'terminal-tab active' : 'terminal-tab'}>
            <button
              role="tab"
              aria-selected={id === tabs.active}
              data-terminal-tab={id}
              data-ended={ended[id] !== undefined}
              onClick={() => update((prev) => ({ ...prev, active: id }))}
            >
              {ended[id] !== undefined ? t('terminal.tabEnded', { n: i + 1 }) : t('terminal.tab', { n: i + 1 })}
            </button>
            <button className="terminal-close" data-action="close-terminal" data-session={id} title={t('terminal.close')} aria-label={t('terminal.close')} onClick={() => void close(id)}>
              ×
            </button>
          </span>
        ))}
        <button data-action="new-terminal" disabled={dir === null || dir === '' || opening} onClick={() => void open()}>
          {t('terminal.new')}
        </button>
      </div>
      {error !== null && <Notice error={presentError(error, t)} />}
      {dir === '' && <p className="empty">{t('terminal.noFolder')}</p>}
      {tabs.sessions.length === 0 && dir !== '' && <p className="empty">{t('terminal.none')}</p>}
      <div className="terminal-stack">
        {tabs.sessions.map((id) => (
          <TerminalTab
            key={id}
            gw={gw}
            sessionId={id}
            active={id === tabs.active}
            register={register}
            onExit={onExit}
            onGone={forget}
            onError={setError}
          />
        ))}
      </div>
    </div>
  );
}
