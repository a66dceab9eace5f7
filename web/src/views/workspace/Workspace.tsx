// The workspace: the mounted projects (mount a folder by path, unmount)
// and per project its agents with their live status (create, rename,
// delete, open the conversation). A project whose folder is gone says so
// on its card, from what its git status answers.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useGateway } from '../../gateway/context';
import { EVENTS, type AgentListItem, type AgentListState, type AgentRef, type ProjectRef } from '../../gateway/api';
import type { Value } from '../../gateway/tbc';
import { useT } from '../../i18n';
import { Confirm } from '../../ui/confirm';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { navigate } from '../../ui/router';
import { errorText, useToast } from '../../ui/toasts';

const DEFAULT_KIND = 'coder';

interface RuntimeState {
  State?: string;
  ApprovalPending?: boolean;
  AskUserPending?: boolean;
}

function statusOf(a: AgentRef, live: Map<string, AgentListItem>): string {
  const item = live.get(a.ActorId) ?? live.get(a.Id);
  const rt = item?.['Runtime'] as RuntimeState | undefined;
  if (rt?.ApprovalPending || rt?.AskUserPending) return 'waiting';
  return rt?.State || (item?.['LoadState'] as string | undefined) || a.Status || a.LoadState || '';
}

export function Workspace() {
  const gw = useGateway();
  const t = useT();
  const toast = useToast();
  const [projects, setProjects] = useState<ProjectRef[] | null>(null);
  const [agents, setAgents] = useState<AgentRef[]>([]);
  const [live, setLive] = useState<Map<string, AgentListItem>>(new Map());
  const [path, setPath] = useState('');
  const [name, setName] = useState('');
  const [confirm, setConfirm] = useState<{ text: string; run: () => Promise<unknown> } | null>(null);
  // Counts the project lists read, so that each card reads its state again.
  const [reads, setReads] = useState(0);
  // The version of the live list last applied: a state read by a call can
  // arrive after a newer one came as an event, and must not replace it.
  const liveVersion = useRef(-1);

  const applyState = useCallback((state: AgentListState) => {
    const version = state.Version ?? 0;
    if (version < liveVersion.current || (!state.Full && version === liveVersion.current)) return;
    liveVersion.current = version;
    setLive((old) => {
      const next = state.Full ? new Map<string, AgentListItem>() : new Map(old);
      for (const it of state.Items ?? []) {
        const id = (it.ActorId as string | undefined) || (it['Id'] as string | undefined);
        if (id) next.set(id, it);
      }
      return next;
    });
  }, []);

  const reload = useCallback(
    async (signal?: AbortSignal) => {
      try {
        const [ps, as] = await Promise.all([gw.projects(signal), gw.agents(undefined, signal)]);
        setProjects(ps.filter((p) => !p.System));
        setAgents(as);
        setReads((n) => n + 1);
      } catch (e) {
        if (!signal?.aborted) toast(errorText(e));
      }
    },
    [gw, toast],
  );

  // The live list whole: at the start, and after a reconnect, when the
  // program may have restarted (its versions then start again) and may
  // still be starting its services, so the read is tried again a few times.
  const reloadLive = useCallback(
    async (signal?: AbortSignal, attempts = 1) => {
      for (let i = 1; ; i++) {
        try {
          applyState({ ...(await gw.agentListState(signal)), Full: true });
          return;
        } catch (e) {
          if (signal?.aborted) return;
          if (i >= attempts) {
            toast(errorText(e));
            return;
          }
          await new Promise((r) => setTimeout(r, 1000));
        }
      }
    },
    [gw, toast, applyState],
  );

  useEffect(() => {
    const ctl = new AbortController();
    void reload(ctl.signal);
    void reloadLive(ctl.signal);
    const onState = (v: Value) => {
      const state = (v as { State?: AgentListState } | null)?.State;
      if (state) applyState(state);
    };
    const again = () => void reload();
    const resubscribed = () => {
      liveVersion.current = -1;
      void reload();
      void reloadLive(ctl.signal, 10);
    };
    const subs = [
      gw.onEvent(EVENTS.agentListState, onState, resubscribed),
      gw.onEvent(EVENTS.agentsChanged, again),
      gw.onEvent(EVENTS.mounts, again),
    ];
    return () => {
      ctl.abort();
      subs.forEach((s) => s.close());
    };
  }, [gw, reload, reloadLive, applyState]);

  const act = async (run: () => Promise<unknown>) => {
    try {
      await run();
    } catch (e) {
      toast(errorText(e));
    }
    await reload();
  };

  const mount = (e: React.FormEvent) => {
    e.preventDefault();
    const p = path.trim();
    if (!p) return;
    const n = name.trim() || p.replace(/\/+$/, '').split('/').pop() || p;
    void act(async () => {
      await gw.mount(p, n);
      setPath('');
      setName('');
    });
  };

  return (
    <div className="workspace" data-view="workspace">
      <h2>{t('ws.projects')}</h2>
      <form className="row" onSubmit={mount} data-form="mount">
        <input name="path" placeholder={t('ws.mountPath')} value={path} onChange={(e) => setPath(e.target.value)} />
        <input name="name" placeholder={t('ws.mountName')} value={name} onChange={(e) => setName(e.target.value)} />
        <button type="submit">{t('ws.mount')}</button>
      </form>
      {confirm && (
        <Confirm
          text={confirm.text}
          onNo={() => setConfirm(null)}
          onYes={() => {
            const run = confirm.run;
            setConfirm(null);
            void act(run);
          }}
        />
      )}
      {projects === null && <p>{t('common.loading')}</p>}
      {projects?.length === 0 && <p className="empty">{t('ws.noProjects')}</p>}
      {projects?.map((p) => (
        <ProjectCard
          key={p.ActorId ?? p.Path}
          project={p}
          agents={agents.filter((a) => a.ProjectId === p.ActorId)}
          live={live}
          reads={reads}
          act={act}
          ask={(text, run) => setConfirm({ text, run })}
        />
      ))}
    </div>
  );
}

function ProjectCard({
  project,
  agents,
  live,
  reads,
  act,
  ask,
}: {
  project: ProjectRef;
  agents: AgentRef[];
  live: Map<string, AgentListItem>;
  reads: number;
  act: (run: () => Promise<unknown>) => Promise<void>;
  ask: (text: string, run: () => Promise<unknown>) => void;
}) {
  const gw = useGateway();
  const t = useT();
  const [agentName, setAgentName] = useState('');
  const [renaming, setRenaming] = useState<{ id: string; name: string } | null>(null);
  // Why the project cannot be worked on, as its git status answered: only
  // a gone folder is shown here (the git view says the rest).
  const [rootError, setRootError] = useState<unknown>(null);
  const id = project.ActorId ?? '';
  useEffect(() => {
    if (!id) return;
    const ctl = new AbortController();
    gw.gitStatus(id, ctl.signal).then(
      () => setRootError(null),
      (e) => {
        if (!ctl.signal.aborted) setRootError(e);
      },
    );
    return () => ctl.abort();
  }, [gw, id, reads]);
  const gone = rootError === null ? null : presentError(rootError, t);
  const rootGone = gone?.kind === 'rootGone';
  return (
    <section className="card project" data-project={project.Name} data-root={rootGone ? 'gone' : 'present'}>
      <div className="row">
        <h3>{project.Name}</h3>
        <code className="path">{project.Path}</code>
        <span className="spacer" />
        <a
          href={`/projects/${encodeURIComponent(id)}/git`}
          data-action="git"
          onClick={(e) => {
            e.preventDefault();
            navigate({ view: 'git', projectId: id });
          }}
        >
          {t('ws.git')}
        </a>
        <button
          className="danger"
          data-action="unmount"
          onClick={() => ask(t('ws.unmountConfirm', { name: project.Name }), () => gw.unmount(id))}
        >
          {t('ws.unmount')}
        </button>
      </div>
      {rootGone && gone && <Notice error={gone} />}
      <h4>{t('ws.agents')}</h4>
      {agents.length === 0 && <p className="empty">{t('ws.noAgents')}</p>}
      <ul className="agents">
        {agents.map((a) => (
          <li key={a.ActorId} data-agent={a.DisplayName}>
            {renaming?.id === a.ActorId ? (
              <form
                className="row"
                onSubmit={(e) => {
                  e.preventDefault();
                  const n = renaming.name.trim();
                  setRenaming(null);
                  if (n && n !== a.DisplayName) void act(() => gw.renameAgent(a.Id, n));
                }}
              >
                <input
                  name="rename"
                  aria-label={t('ws.renamePrompt')}
                  autoFocus
                  value={renaming.name}
                  onChange={(e) => setRenaming({ id: a.ActorId, name: e.target.value })}
                />
                <button type="submit">OK</button>
              </form>
            ) : (
              <a
                href={`/agents/${a.ActorId}`}
                onClick={(e) => {
                  e.preventDefault();
                  navigate({ view: 'agent', agentId: a.ActorId });
                }}
              >
                {a.DisplayName}
              </a>
            )}
            <span className="kind">{a.AgentKind}</span>
            <span className="status" data-status={statusOf(a, live)}>
              {statusOf(a, live)}
            </span>
            <span className="spacer" />
            <button data-action="rename" onClick={() => setRenaming({ id: a.ActorId, name: a.DisplayName })}>
              {t('ws.rename')}
            </button>
            <button
              className="danger"
              data-action="delete"
              onClick={() => ask(t('ws.deleteConfirm', { name: a.DisplayName }), () => gw.deleteAgent(a.Id))}
            >
              {t('ws.delete')}
            </button>
          </li>
        ))}
      </ul>
      <form
        className="row"
        data-form="create-agent"
        onSubmit={(e) => {
          e.preventDefault();
          const n = agentName.trim();
          if (!n) return;
          setAgentName('');
          void act(() => gw.createAgent(id, n, DEFAULT_KIND));
        }}
      >
        <input
          name="agent-name"
          placeholder={t('ws.agentName')}
          value={agentName}
          onChange={(e) => setAgentName(e.target.value)}
        />
        <button type="submit">{t('ws.create')}</button>
      </form>
    </section>
  );
}
