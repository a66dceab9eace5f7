// The Remote hosts view: the saved SSH hosts, a terminal tab for each open
// session on them, and a file browser on the active session. A terminal is
// xterm.js fed by the session's output stream: the recent output is
// replayed first, so a reload shows what was there, then live output, and
// the tab turns "disconnected" when the remote shell ends. Keystrokes go to
// the session in order, and the terminal's size follows the panel. Saved
// snippets and the command history type into the active terminal. Sessions
// belong to the program, not to the page: after a reload they are listed
// again. Below them, the port forwards through the saved hosts.
import '@xterm/xterm/css/xterm.css';
import './remotehosts.css';
import { useCallback, useEffect, useRef, useState } from 'react';
import { FitAddon } from '@xterm/addon-fit';
import { Terminal } from '@xterm/xterm';
import { SSH_CALLS, SSH_EVENTS, type Gateway } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import type { Value } from '../../gateway/tbc';
import { useT } from '../../i18n';
import { presentError, type Presented } from '../../ui/errors';
import { Confirm } from '../../ui/confirm';
import { Notice } from '../../ui/notice';
import { FileBrowser } from './FileBrowser';
import { Exec } from './Exec';
import { StatusCard } from './StatusCard';
import { Folders } from './Folders';
import { Forwards } from './Forwards';
import { History } from './History';
import { HostDialog } from './HostDialog';
import { HostKeyCheck } from './HostKeyCheck';
import { chunkOf, foldersOf, hostGroups, hostKeyOf, hostsOf, sessionsOf, type HostKey, type SshHost, type SshSession } from './model';
import { Snippets } from './Snippets';

const ACTIVE_KEY = 'qn.ssh.active';
const SCROLLBACK = 1000;

// Sends typed input one call at a time, so keystrokes arrive in the order
// they were typed; what is typed while a call is out goes in the next one.
class InputSender {
  private queued = '';
  private busy = false;
  constructor(
    private readonly send: (data: string) => Promise<unknown>,
    private readonly failed: (e: unknown) => void,
  ) {}
  push(data: string) {
    this.queued += data;
    if (!this.busy) void this.flush();
  }
  private async flush() {
    this.busy = true;
    while (this.queued !== '') {
      const data = this.queued;
      this.queued = '';
      try {
        await this.send(data);
      } catch (e) {
        this.failed(e);
      }
    }
    this.busy = false;
  }
}

export interface TerminalHandle {
  type(text: string): void;
}

function SshTerminal({
  gw,
  sessionId,
  active,
  register,
  onExit,
  onError,
}: {
  gw: Gateway;
  sessionId: string;
  active: boolean;
  register: (id: string, h: TerminalHandle | null) => void;
  onExit: (id: string) => void;
  onError: (e: unknown) => void;
}) {
  const t = useT();
  const box = useRef<HTMLDivElement>(null);
  const fitRef = useRef<FitAddon | null>(null);
  const termRef = useRef<Terminal | null>(null);
  const activeRef = useRef(active);
  activeRef.current = active;
  const cb = useRef({ onExit, onError, t });
  cb.current = { onExit, onError, t };

  useEffect(() => {
    const el = box.current!;
    const term = new Terminal({ scrollback: SCROLLBACK, fontSize: 13 });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(el);
    termRef.current = term;
    fitRef.current = fit;
    let ended = false;
    let shown = 0;
    el.dataset['state'] = 'connected';
    const input = new InputSender(
      (data) => gw.call(SSH_CALLS.shellInput, { SessionId: sessionId, Data: data }),
      (e) => cb.current.onError(e),
    );
    // The stream starts with the replay. After a reconnect it is made again
    // and starts again with the replay, so the screen is cleared for it.
    const sub = gw.session.subscribe(
      SSH_CALLS.shellStream,
      { SessionId: sessionId },
      {
        survivesEnd: true,
        onResubscribed: () => {
          if (ended) return;
          term.reset();
          shown = 0;
        },
        onItem: (v) => {
          const c = chunkOf(v);
          if (c.exited) {
            if (ended) return;
            ended = true;
            sub.close();
            el.dataset['state'] = 'disconnected';
            term.write(`\r\n[${cb.current.t('ssh.disconnected')}]\r\n`);
            cb.current.onExit(sessionId);
            return;
          }
          term.write(c.data, () => {
            shown += c.data.length;
            el.dataset['shown'] = String(shown);
          });
        },
        onError: (e) => cb.current.onError(e),
      },
    );
    const onData = term.onData((d) => {
      if (!ended) input.push(d);
    });
    const onResize = term.onResize(({ cols, rows }) => {
      el.dataset['cols'] = String(cols);
      el.dataset['rows'] = String(rows);
      if (!ended) gw.call(SSH_CALLS.shellResize, { SessionId: sessionId, Cols: cols, Rows: rows }).catch((e: unknown) => cb.current.onError(e));
    });
    const fitNow = () => {
      if (activeRef.current && el.clientWidth > 0 && el.clientHeight > 0) fit.fit();
    };
    const observer = new ResizeObserver(fitNow);
    observer.observe(el);
    fitNow();
    el.dataset['cols'] = String(term.cols);
    el.dataset['rows'] = String(term.rows);
    register(sessionId, {
      type: (text) => {
        if (!ended) input.push(text);
        term.focus();
      },
    });
    return () => {
      register(sessionId, null);
      sub.close();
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

  return <div className="ssh-terminal" ref={box} data-ssh-terminal={sessionId} hidden={!active} />;
}

export function RemoteHosts() {
  const gw = useGateway();
  const t = useT();
  const [hosts, setHosts] = useState<SshHost[] | null>(null);
  const [sessions, setSessions] = useState<SshSession[]>([]);
  const [folders, setFolders] = useState<string[]>([]);
  const [active, setActive] = useState<string>(() => localStorage.getItem(ACTIVE_KEY) ?? '');
  const [error, setError] = useState<unknown>(null);
  const [openError, setOpenError] = useState<Presented | null>(null);
  // A host whose key the program does not know yet, with the key its
  // server presents, shown for the user to check and trust.
  const [keyCheck, setKeyCheck] = useState<{ host: SshHost; key: HostKey } | null>(null);
  const [opening, setOpening] = useState('');
  const handles = useRef(new Map<string, TerminalHandle>());
  // The host the dialog edits: null for none open, 'new' for a new host.
  const [editing, setEditing] = useState<SshHost | 'new' | null>(null);
  const [removing, setRemoving] = useState<SshHost | null>(null);

  const choose = useCallback((id: string) => {
    setActive(id);
    localStorage.setItem(ACTIVE_KEY, id);
  }, []);

  const reload = useCallback(
    async (signal?: AbortSignal) => {
      try {
        const [h, s] = await Promise.all([
          gw.call(SSH_CALLS.hostList, {}, signal ? { signal } : {}),
          gw.call(SSH_CALLS.sessionList, {}, signal ? { signal } : {}),
        ]);
        if (signal?.aborted) return;
        setHosts(hostsOf(h));
        setFolders(foldersOf(h));
        setSessions(sessionsOf(s));
      } catch (e) {
        if (!signal?.aborted) setError(e);
      }
    },
    [gw],
  );

  useEffect(() => {
    const ctl = new AbortController();
    void reload(ctl.signal);
    // Sessions opened or closed elsewhere (an agent, another window).
    const sub = gw.onEvent(SSH_EVENTS.session, () => void reload(), () => void reload());
    return () => {
      ctl.abort();
      sub.close();
    };
  }, [gw, reload]);

  useEffect(() => {
    if (sessions.length > 0 && !sessions.some((s) => s.SessionId === active)) choose(sessions[0]!.SessionId);
  }, [sessions, active, choose]);

  const register = useCallback((id: string, h: TerminalHandle | null) => {
    if (h) handles.current.set(id, h);
    else handles.current.delete(id);
  }, []);

  // A session that did not open: an unknown host key turns into the key
  // for the user to check; any other cause is said with the host's name.
  const openFailed = async (host: SshHost, failure: unknown) => {
    const presented = presentError(failure, t);
    if (presented.kind === 'hostKeyUnknown') {
      try {
        const key = hostKeyOf(await gw.call(SSH_CALLS.hostKeyGet, { HostId: host.Id }));
        if (key) {
          setKeyCheck({ host, key });
          return;
        }
      } catch (e) {
        setError(e);
        return;
      }
    }
    const lead = t('ssh.openFailed', { host: host.Name });
    setOpenError({ ...presented, sentence: presented.kind === 'other' ? lead : `${lead} ${presented.sentence}` });
  };

  const open = async (host: SshHost) => {
    setOpening(host.Id);
    setError(null);
    setOpenError(null);
    setKeyCheck(null);
    try {
      const r = (await gw.call(SSH_CALLS.shellOpen, { HostId: host.Id })) as Record<string, Value>;
      if (r['Connected'] !== true) {
        await openFailed(host, new Error(String(r['Error'] ?? '')));
        return;
      }
      const id = String(r['SessionId']);
      setSessions((prev) => (prev.some((s) => s.SessionId === id) ? prev : [...prev, { SessionId: id, HostId: host.Id, HostName: host.Name, Connected: true }]));
      choose(id);
    } catch (e) {
      setError(e);
    } finally {
      setOpening('');
    }
  };

  const close = async (id: string) => {
    setError(null);
    try {
      await gw.call(SSH_CALLS.shellClose, { SessionId: id });
    } catch (e) {
      if (!/session "[^"]*" not found/.test(e instanceof Error ? e.message : String(e))) {
        setError(e);
        return;
      }
    }
    setSessions((prev) => prev.filter((s) => s.SessionId !== id));
  };

  // Removing a host ends its sessions (they stay listed, disconnected, until
  // closed) and closes its forwards, as the confirmation says.
  const remove = async (host: SshHost) => {
    setError(null);
    try {
      await gw.call(SSH_CALLS.hostRemove, { Id: host.Id });
      await reload();
    } catch (e) {
      setError(e);
    }
  };

  const typeIntoActive = useCallback((text: string) => handles.current.get(active)?.type(text), [active]);

  const onExit = useCallback(
    (id: string) => setSessions((prev) => prev.map((s) => (s.SessionId === id ? { ...s, Connected: false } : s))),
    [],
  );

  const current = sessions.find((s) => s.SessionId === active);

  return (
    <div className="remote-hosts" data-view="ssh" data-loaded={hosts !== null}>
      <h2>{t('ssh.title')}</h2>
      {error !== null && <Notice error={presentError(error, t)} />}
      {openError !== null && (
        <div data-open-error>
          <Notice error={openError} />
        </div>
      )}
      {keyCheck !== null && (
        <HostKeyCheck
          gw={gw}
          host={keyCheck.host}
          hostKey={keyCheck.key}
          onTrusted={() => {
            const host = keyCheck.host;
            setKeyCheck(null);
            void open(host);
          }}
          onCancel={() => setKeyCheck(null)}
        />
      )}
      {editing !== null && (
        <HostDialog
          gw={gw}
          host={editing === 'new' ? null : editing}
          groups={folders}
          onDone={(saved) => {
            setEditing(null);
            if (saved) void reload();
          }}
        />
      )}
      <div className="ssh-layout">
        <section className="ssh-hosts">
          <h3>{t('ssh.hosts')}</h3>
          {hosts !== null && hosts.length === 0 && <p className="empty">{t('ssh.noHosts')}</p>}
          {hostGroups(hosts ?? [], folders).map((g) => (
            <div key={g.folder} className="ssh-host-group" data-host-folder={g.folder}>
              {(g.folder !== '' || folders.length > 0) && <h4>{g.folder === '' ? t('ssh.noFolder') : g.folder}</h4>}
              <ul>
                {g.hosts.map((h) => (
                  <li key={h.Id} data-host={h.Id}>
                    <span className="ssh-host-name">{h.Name}</span>
                    <span className="ssh-host-addr">{h.User ? `${h.User}@${h.Host}:${h.Port}` : ''}</span>
                    <button data-action="open-terminal" data-host={h.Id} disabled={opening !== ''} onClick={() => void open(h)}>
                      {t('ssh.open')}
                    </button>
                    <button data-action="edit-host" data-host={h.Id} onClick={() => setEditing(h)}>
                      {t('ssh.host.edit')}
                    </button>
                    <button data-action="remove-host" data-host={h.Id} onClick={() => setRemoving(h)}>
                      {t('ssh.host.remove')}
                    </button>
                  </li>
                ))}
              </ul>
            </div>
          ))}
          {removing !== null && (
            <Confirm
              text={t('ssh.host.removeConfirm', { name: removing.Name })}
              onYes={() => {
                const h = removing;
                setRemoving(null);
                void remove(h);
              }}
              onNo={() => setRemoving(null)}
            />
          )}
          <button data-action="add-host" onClick={() => setEditing('new')}>
            {t('ssh.host.add')}
          </button>
          <Folders gw={gw} folders={folders} onChange={() => void reload()} />
          <Snippets gw={gw} canType={current?.Connected === true} onType={typeIntoActive} />
          <History gw={gw} canType={current?.Connected === true} onType={typeIntoActive} />
        </section>
        <section className="ssh-work">
          <div className="ssh-tabs" role="tablist">
            {sessions.map((s, i) => (
              <span key={s.SessionId} className={s.SessionId === active ? 'ssh-tab active' : 'ssh-tab'}>
                <button
                  role="tab"
                  aria-selected={s.SessionId === active}
                  data-ssh-tab={s.SessionId}
                  data-connected={s.Connected}
                  onClick={() => choose(s.SessionId)}
                >
                  {s.Connected ? t('ssh.tab', { host: s.HostName, n: i + 1 }) : t('ssh.tabDisconnected', { host: s.HostName, n: i + 1 })}
                </button>
                <button className="ssh-close" data-action="close-terminal" data-session={s.SessionId} title={t('ssh.close')} aria-label={t('ssh.close')} onClick={() => void close(s.SessionId)}>
                  ×
                </button>
              </span>
            ))}
          </div>
          {sessions.length === 0 && <p className="empty">{t('ssh.noSessions')}</p>}
          <div className="ssh-stack">
            {sessions.map((s) => (
              <SshTerminal key={s.SessionId} gw={gw} sessionId={s.SessionId} active={s.SessionId === active} register={register} onExit={onExit} onError={setError} />
            ))}
          </div>
          {current?.Connected && <FileBrowser key={current.SessionId} gw={gw} sessionId={current.SessionId} />}
          {hosts !== null && hosts.length > 0 && (
            <section className="ssh-statuses">
              <h3>{t('ssh.status.title')}</h3>
              {hosts.map((h) => (
                <StatusCard key={h.Id} gw={gw} host={h} />
              ))}
            </section>
          )}
          {hosts !== null && hosts.length > 0 && <Exec gw={gw} hosts={hosts} />}
          {hosts !== null && hosts.length > 0 && <Forwards gw={gw} hosts={hosts} />}
        </section>
      </div>
    </div>
  );
}
