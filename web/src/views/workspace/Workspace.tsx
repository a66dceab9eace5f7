// The workspace: the mounted projects (mount a folder by path, unmount)
// and per project its agents with their live status (create, rename,
// delete, open the conversation). A new agent is asked its kind, its model
// (a pool or one provider's model, from the lists the program has) and
// whether it works in a git worktree of its own. A failed action is said in
// the view until the next one succeeds. A project whose folder is gone says
// so on its card, from what its git status answers. "New app project…"
// makes a project in a new folder, scaffolded as a native or script app.
// Each card opens the project on any of its views in one click.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useGateway } from '../../gateway/context';
import {
  EVENTS,
  type AgentKindInfo,
  type AgentListItem,
  type AgentListState,
  type AgentRef,
  type ProjectRef,
} from '../../gateway/api';
import type { Value } from '../../gateway/tbc';
import { useT } from '../../i18n';
import { agentStateLabel } from '../../ui/agent_state';
import { shownName } from '../../ui/child_names';
import { Confirm } from '../../ui/confirm';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { ProjectLinks } from '../../ui/project_links';
import { navigate } from '../../ui/router';
import { errorText, useToast } from '../../ui/toasts';
import {
  appProjectRequest,
  choiceLabel,
  choiceOf,
  agentTree,
  creatableKinds,
  kindLabel,
  modelChoices,
  modelLabel,
  worktreeBranch,
  type AppProjectKind,
  type ModelChoice,
} from './model';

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
  // The system project's folder: new app projects go in its app folders.
  const [systemPath, setSystemPath] = useState<string | undefined>(undefined);
  const [agents, setAgents] = useState<AgentRef[]>([]);
  const [live, setLive] = useState<Map<string, AgentListItem>>(new Map());
  const [path, setPath] = useState('');
  const [name, setName] = useState('');
  const [confirm, setConfirm] = useState<{ text: string; run: () => Promise<unknown> } | null>(null);
  // What a new agent may be: the kinds the workspace offers, and the pools
  // and models the program knows, read with the projects.
  const [kinds, setKinds] = useState<AgentKindInfo[]>([]);
  const [choices, setChoices] = useState<ModelChoice[]>([]);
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
        const [ps, as, ks, pools, models] = await Promise.all([
          gw.projects(signal),
          gw.agents(undefined, signal),
          gw.agentKinds(signal),
          gw.pools(),
          gw.models(signal),
        ]);
        setProjects(ps.filter((p) => !p.System));
        setSystemPath(ps.find((p) => p.System)?.Path);
        setAgents(as);
        setKinds(ks);
        setChoices(modelChoices(pools, models));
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

  // What the user's last action here failed with: said in the view until
  // an action succeeds.
  const [failure, setFailure] = useState<unknown>(null);
  const act = async (run: () => Promise<unknown>) => {
    try {
      await run();
      setFailure(null);
    } catch (e) {
      if (errorText(e)) setFailure(e);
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
      <NewAppProject systemPath={systemPath} act={act} />
      {failure !== null && <Notice error={presentError(failure, t)} />}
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
          kinds={kinds}
          choices={choices}
          act={act}
          ask={(text, run) => setConfirm({ text, run })}
        />
      ))}
    </div>
  );
}

// "New app project…": a name, a kind and optionally the parent folder.
function NewAppProject({
  systemPath,
  act,
}: {
  systemPath: string | undefined;
  act: (run: () => Promise<unknown>) => Promise<void>;
}) {
  const gw = useGateway();
  const t = useT();
  const [open, setOpen] = useState(false);
  const [name, setName] = useState('');
  const [folder, setFolder] = useState('');
  const [kind, setKind] = useState<AppProjectKind>('native');
  if (!open) {
    return (
      <div className="row">
        <button type="button" data-action="new-app" onClick={() => setOpen(true)}>
          {t('ws.newApp')}
        </button>
      </div>
    );
  }
  return (
    <form
      className="row"
      data-form="new-app"
      onSubmit={(e) => {
        e.preventDefault();
        const req = appProjectRequest(kind, name, folder, systemPath);
        if (!req) return;
        void act(async () => {
          await gw.createProject(req);
          setName('');
          setFolder('');
          setOpen(false);
        });
      }}
    >
      <input name="app-name" placeholder={t('ws.appName')} value={name} onChange={(e) => setName(e.target.value)} />
      <label>
        {t('ws.appKind')}
        <select name="app-kind" value={kind} onChange={(e) => setKind(e.target.value as AppProjectKind)}>
          <option value="native">{t('ws.appKindNative')}</option>
          <option value="script">{t('ws.appKindScript')}</option>
        </select>
      </label>
      <input
        name="app-folder"
        placeholder={t('ws.appFolder')}
        value={folder}
        onChange={(e) => setFolder(e.target.value)}
      />
      <button type="submit">{t('ws.appCreate')}</button>
      <button type="button" data-action="new-app-cancel" onClick={() => setOpen(false)}>
        {t('common.cancel')}
      </button>
    </form>
  );
}

function ProjectCard({
  project,
  agents,
  live,
  reads,
  kinds,
  choices,
  act,
  ask,
}: {
  project: ProjectRef;
  agents: AgentRef[];
  live: Map<string, AgentListItem>;
  reads: number;
  kinds: AgentKindInfo[];
  choices: ModelChoice[];
  act: (run: () => Promise<unknown>) => Promise<void>;
  ask: (text: string, run: () => Promise<unknown>) => void;
}) {
  const gw = useGateway();
  const t = useT();
  const [agentName, setAgentName] = useState('');
  const [kind, setKind] = useState('');
  // The chosen model's key in `choices`; empty for the kind's own.
  const [model, setModel] = useState('');
  const [ownWorktree, setOwnWorktree] = useState(false);
  const creatable = creatableKinds(kinds);
  const chosenKind = creatable.some((k) => k.Kind === kind) ? kind : (creatable[0]?.Kind ?? '');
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
        <button
          className="danger"
          data-action="unmount"
          onClick={() => ask(t('ws.unmountConfirm', { name: project.Name }), () => gw.unmount(id))}
        >
          {t('ws.unmount')}
        </button>
      </div>
      {rootGone && gone && <Notice error={gone} />}
      <ProjectLinks projectId={id} name={project.Name} />
      <h4>{t('ws.agents')}</h4>
      {agents.length === 0 && <p className="empty">{t('ws.noAgents')}</p>}
      <ul className="agents">
        {agentTree(agents).map(({ agent: a, depth }) => (
          <li
            key={a.ActorId}
            data-agent={a.DisplayName}
            data-depth={depth}
            data-parent={depth ? a.ParentAgentId : undefined}
            style={depth ? { paddingLeft: `${depth * 1.5}em` } : undefined}
          >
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
                <button type="submit">{t('common.ok')}</button>
              </form>
            ) : (
              <a
                href={`/agents/${a.ActorId}`}
                onClick={(e) => {
                  e.preventDefault();
                  navigate({ view: 'agent', agentId: a.ActorId });
                }}
              >
                {shownName(a.DisplayName, t)}
              </a>
            )}
            <span className="kind" data-kind={a.AgentKind}>
              {kindLabel(a.AgentKind, kinds, t)}
            </span>
            {depth > 0 && (
              <span className="hint" data-child-of={a.ParentAgentId}>
                {t('ws.childOf', {
                  name: shownName(agents.find((p) => p.ActorId === a.ParentAgentId)?.DisplayName ?? '', t),
                })}
              </span>
            )}
            <span className="agent-model" data-model={choiceOf(a.Primary)?.key ?? ''}>
              {modelLabel(a.Primary, t)}
            </span>
            <span className="status" data-status={statusOf(a, live)}>
              {agentStateLabel(statusOf(a, live), t)}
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
          if (!n || !chosenKind) return;
          const slot = choices.find((c) => c.key === model)?.slot;
          const worktree = ownWorktree;
          setAgentName('');
          void act(async () => {
            const wt = worktree ? await gw.createWorktree(id, worktreeBranch(n)) : null;
            await gw.createAgent(id, n, chosenKind, { ...(slot ? { primary: slot } : {}), ...(wt ? { worktreeId: wt.ID } : {}) });
          });
        }}
      >
        <input
          name="agent-name"
          placeholder={t('ws.agentName')}
          value={agentName}
          onChange={(e) => setAgentName(e.target.value)}
        />
        <label>
          {t('ws.agentKind')}
          <select name="agent-kind" value={chosenKind} onChange={(e) => setKind(e.target.value)}>
            {creatable.map((k) => (
              <option key={k.Kind} value={k.Kind}>
                {kindLabel(k.Kind, kinds, t)}
              </option>
            ))}
          </select>
        </label>
        <label>
          {t('ws.agentModel')}
          <select name="agent-model" value={model} onChange={(e) => setModel(e.target.value)}>
            <option value="">{t('ws.modelOfKind')}</option>
            {choices.map((c) => (
              <option key={c.key} value={c.key}>
                {choiceLabel(c, t)}
              </option>
            ))}
          </select>
        </label>
        <label className="check">
          <input
            type="checkbox"
            name="agent-worktree"
            checked={ownWorktree}
            onChange={(e) => setOwnWorktree(e.target.checked)}
          />
          {t('ws.ownWorktree')}
        </label>
        <button type="submit">{t('ws.create')}</button>
      </form>
    </section>
  );
}
