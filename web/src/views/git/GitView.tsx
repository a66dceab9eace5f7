// A project's git pane: its branch and changed files as git sees them,
// grouped as staged, unstaged and untracked, with a file's diff in the
// merge view; staging, unstaging, discarding and committing; the branches
// and checkout; the log with a commit's diff; the stashes; pull and push;
// and the worktrees of the project's agents. Or why it cannot say (the
// project's folder is gone, git is not installed, the folder is no
// repository), in a sentence that stays on the view.
//
// It reads again after each action and whenever the project reports a
// changed file. What throws work away (a discard, a stash drop) asks first;
// an action's failure is said in the pane until the next one. A commit in
// a repository where git does not know the author asks for a name and an
// e-mail once and keeps them in the repository's own settings.
import { useCallback, useEffect, useRef, useState } from 'react';
import {
  GIT_CALLS,
  PROJECT_EVENTS,
  type AgentRef,
  type GitBranchInfo,
  type GitCommitInfo,
  type GitStashInfo,
  type GitStatus,
  type ProjectRef,
} from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import { useT, type MessageKey } from '../../i18n';
import { Confirm } from '../../ui/confirm';
import { MergeBox } from '../../ui/merge_box';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { navigate } from '../../ui/router';
import {
  GROUPS,
  agentWorktrees,
  asksFirst,
  baseOf,
  IDENTITY_KEYS,
  canCommit,
  changeCount,
  commitTime,
  groupStatus,
  identityMissing,
  identityToSave,
  localNameOf,
  splitBranches,
  splitDiff,
  worktreeStateKey,
  type Action,
  type AgentWorktree,
  type FileDiff,
  type Group,
  type Identity,
} from './model';

type Read = { status: GitStatus } | { error: unknown } | null;

interface Extras {
  branches: GitBranchInfo[];
  log: GitCommitInfo[];
  stashes: GitStashInfo[];
  worktrees: AgentWorktree[];
}
const NO_EXTRAS: Extras = { branches: [], log: [], stashes: [], worktrees: [] };

// What the diff box shows: one file's uncommitted work, or one commit.
type Shown = { kind: 'file'; group: Group; path: string } | { kind: 'commit'; commit: GitCommitInfo } | null;

const LOG_LIMIT = 30;
// What a commit answers when it stopped to ask for the author.
const ASKED = Symbol('asked');
// Changes often come in bursts (an agent writing several files): one read
// after the burst.
const REFRESH_AFTER_MS = 250;

const GROUP_TITLE: Record<Group, MessageKey> = {
  staged: 'git.staged',
  unstaged: 'git.unstaged',
  untracked: 'git.untracked',
};

function Diffs({ files }: { files: FileDiff[] }) {
  const t = useT();
  if (!files.length) return <p className="empty">{t('git.noDiff')}</p>;
  return (
    <>
      {files.map((f) => (
        <div key={f.path} className="diff" data-diff-file={f.path}>
          <div className="diff-head">
            <code>{f.path}</code> <span className="add">+{f.additions}</span> <span className="del">-{f.deletions}</span>
          </div>
          <MergeBox before={f.before} after={f.after} />
        </div>
      ))}
    </>
  );
}

export function GitView({ projectId }: { projectId: string }) {
  const gw = useGateway();
  const t = useT();
  // The project as the workspace lists it; undefined until that is read.
  const [project, setProject] = useState<ProjectRef | null | undefined>(undefined);
  const [read, setRead] = useState<Read>(null);
  const [extras, setExtras] = useState<Extras>(NO_EXTRAS);
  const [shown, setShown] = useState<Shown>(null);
  const [diff, setDiff] = useState<FileDiff[] | null>(null);
  const [message, setMessage] = useState('');
  const [newBranch, setNewBranch] = useState('');
  const [busy, setBusy] = useState<Action | null>(null);
  const [failure, setFailure] = useState<unknown>(null);
  const [done, setDone] = useState<{ action: Action; text: string } | null>(null);
  const [confirm, setConfirm] = useState<{ text: string; run: () => Promise<void> } | null>(null);
  // The author identity being asked for before a commit, as typed.
  const [identity, setIdentity] = useState<Identity | null>(null);
  const agentsRef = useRef<AgentRef[]>([]);

  const loadExtras = useCallback(
    async (signal: AbortSignal | undefined, stale: () => boolean) => {
      const quiet = <T,>(p: Promise<T>, none: T) => p.catch(() => none);
      const [branches, log, stashes, worktrees, bindings, agents] = await Promise.all([
        quiet(gw.gitBranches(projectId, signal), []),
        quiet(gw.gitLog(projectId, LOG_LIMIT, signal), []),
        quiet(gw.gitStashes(projectId, signal), []),
        quiet(gw.worktrees(projectId, signal), []),
        quiet(gw.worktreeBindings(projectId, signal), []),
        quiet(gw.agents(projectId, signal), agentsRef.current),
      ]);
      if (stale()) return;
      agentsRef.current = agents;
      const nameOf = (actorId: string) => {
        const a = agents.find((x) => x.ActorId === actorId);
        return a?.DisplayName || a?.Id || actorId;
      };
      setExtras({ branches, log, stashes, worktrees: agentWorktrees(worktrees, bindings, nameOf) });
    },
    [gw, projectId],
  );

  // Reads overlap (an action's, a change's, the button's): only the newest
  // one's answer is shown, so an older answer cannot put back what an
  // action has just changed.
  const reads = useRef(0);
  const load = useCallback(
    async (signal?: AbortSignal) => {
      const mine = ++reads.current;
      const stale = () => signal?.aborted || mine !== reads.current;
      try {
        const status = await gw.gitStatus(projectId, signal);
        if (stale()) return;
        setRead({ status });
        if (status.IsGit) await loadExtras(signal, stale);
      } catch (error) {
        if (!stale()) setRead({ error });
      }
    },
    [gw, projectId, loadExtras],
  );

  useEffect(() => {
    const ctl = new AbortController();
    void load(ctl.signal);
    void gw.projects(ctl.signal).then(
      (ps) => setProject(ps.find((p) => p.ActorId === projectId) ?? null),
      () => setProject(null),
    );
    return () => ctl.abort();
  }, [gw, projectId, load]);

  // A changed file, or a reconnect after which some may have been missed.
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    const soon = () => {
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        void load();
      }, REFRESH_AFTER_MS);
    };
    const sub = gw.onProjectEvent(projectId, PROJECT_EVENTS.fileChanged.kind, { item: soon, resubscribed: soon });
    return () => {
      if (timer) clearTimeout(timer);
      sub.close();
    };
  }, [gw, projectId, load]);

  const status = read && 'status' in read ? read.status : null;
  const grouped = groupStatus(status?.Files);

  // A file shown that has left its group (staged, committed, discarded)
  // is shown no more.
  const shownGone = shown?.kind === 'file' && status !== null && !grouped[shown.group].some((f) => f.path === shown.path);
  useEffect(() => {
    if (shownGone) setShown(null);
  }, [shownGone]);

  // A link from elsewhere may name a file whose diff to open ("?diff=path"),
  // once the status says in which group the file is.
  const linked = useRef(new URLSearchParams(location.search).get('diff'));
  useEffect(() => {
    const path = linked.current;
    if (!path || !status) return;
    linked.current = null;
    const group = GROUPS.find((g) => grouped[g].some((f) => f.path === path));
    if (group) setShown({ kind: 'file', group, path });
  }, [status, grouped]);

  // The diff of what is shown, read again with the status.
  useEffect(() => {
    if (!shown) {
      setDiff(null);
      return;
    }
    const ctl = new AbortController();
    const lines =
      shown.kind === 'file'
        ? gw.gitDiff(projectId, shown.path, shown.group === 'staged' ? 'HEAD' : '', '', ctl.signal)
        : gw.gitDiff(projectId, '', shown.commit.Hash, baseOf(shown.commit.Parents), ctl.signal);
    lines.then(
      (l) => setDiff(splitDiff(l)),
      (e) => {
        if (!ctl.signal.aborted) {
          setDiff([]);
          setFailure(e);
        }
      },
    );
    return () => ctl.abort();
  }, [gw, projectId, shown, read]);

  // Runs an action, asking first where it throws work away, then reads
  // the repository again whatever the outcome.
  const act = (action: Action, run: () => Promise<unknown>, opts: { ask?: string; done?: (r: unknown) => string } = {}) => {
    const go = async () => {
      setBusy(action);
      setFailure(null);
      setDone(null);
      try {
        const r = await run();
        if (opts.done) setDone({ action, text: opts.done(r) });
      } catch (e) {
        setFailure(e);
      } finally {
        setBusy(null);
        await load();
      }
    };
    if (asksFirst(action)) setConfirm({ text: opts.ask ?? '', run: go });
    else void go();
  };

  const git = (call: string, payload: Parameters<typeof gw.git>[2] = {}) => () => gw.git(call, projectId, payload);

  // Commits the staged work. Without an identity given, git is asked first
  // whether it knows the author (from any of its settings); when it does
  // not, the form asks for one and the commit waits for it. A given one is
  // saved in the repository's settings before the commit, so it is asked
  // for once. A commit refused for want of an identity all the same (the
  // settings changed meanwhile) asks too.
  const commit = (given: Identity | null) => {
    const text = message.trim();
    act(
      'commit',
      async () => {
        if (given) {
          await gw.gitConfigSet(projectId, IDENTITY_KEYS.name, given.name);
          await gw.gitConfigSet(projectId, IDENTITY_KEYS.email, given.email);
          setIdentity(null);
        } else {
          const known = {
            name: await gw.gitConfigGet(projectId, IDENTITY_KEYS.name),
            email: await gw.gitConfigGet(projectId, IDENTITY_KEYS.email),
          };
          if (identityMissing(known)) {
            setIdentity(known);
            return ASKED;
          }
        }
        try {
          const r = await gw.git<{ Short?: string } | null>(GIT_CALLS.commit, projectId, { Message: text });
          setMessage('');
          return r;
        } catch (e) {
          if (presentError(e, t).kind === 'gitIdentity') setIdentity({ name: '', email: '' });
          throw e;
        }
      },
      { done: (r) => (r === ASKED ? '' : t('git.committed', { short: (r as { Short?: string } | null)?.Short ?? '' })) },
    );
  };
  const branches = splitBranches(extras.branches);
  const worktreeState = (status: string) => {
    const key = worktreeStateKey(status);
    return key ? t(key) : status || t('git.worktreeUnknown');
  };

  return (
    <div className="git" data-view="git" data-project-id={projectId} data-loaded={read !== null && project !== undefined}>
      <div className="row">
        <h2>{t('git.title', { name: project?.Name ?? '' })}</h2>
        <span className="spacer" />
        <button data-action="reload" onClick={() => void load()}>
          {t('git.reload')}
        </button>
        <a
          href="/"
          onClick={(e) => {
            e.preventDefault();
            navigate({ view: 'workspace' });
          }}
        >
          {t('git.back')}
        </a>
      </div>
      {read === null && <p>{t('common.loading')}</p>}
      {read && 'error' in read && <Notice error={presentError(read.error, t)} />}
      {status && !status.IsGit && <p className="empty">{t('git.notRepo')}</p>}
      {status?.IsGit && (
        <>
          <div className="card git-head">
            <div className="row">
              <p className="branch" data-branch={status.Branch ?? ''}>
                {t('git.branch', { branch: status.Branch || status.MainBranch || '' })}
              </p>
              <span className="spacer" />
              <button
                data-action="pull"
                disabled={busy !== null}
                onClick={() => act('pull', git(GIT_CALLS.pull, { Remote: '' }), { done: () => t('git.pulled') })}
              >
                {t('git.pull')}
              </button>
              <button
                data-action="push"
                disabled={busy !== null}
                onClick={() => act('push', git(GIT_CALLS.push, { Remote: '' }), { done: () => t('git.pushed') })}
              >
                {t('git.push')}
              </button>
            </div>
            {confirm && (
              <Confirm
                text={confirm.text}
                onYes={() => {
                  const run = confirm.run;
                  setConfirm(null);
                  void run();
                }}
                onNo={() => setConfirm(null)}
              />
            )}
            {failure !== null && <Notice error={presentError(failure, t)} />}
            {done?.text && (
              <p className="git-done" data-done={done.action}>
                {done.text}
              </p>
            )}
          </div>

          <div className="card git-changes">
            <h3>{changeCount(grouped) ? t('git.changes', { n: changeCount(grouped) }) : t('git.clean')}</h3>
            {GROUPS.map((g) =>
              grouped[g].length ? (
                <section key={g} className="git-group" data-group={g}>
                  <h4>{t(GROUP_TITLE[g])}</h4>
                  <ul className="git-files">
                    {grouped[g].map((f) => {
                      const open = shown?.kind === 'file' && shown.group === g && shown.path === f.path;
                      return (
                        <li key={f.path} data-file={f.path} data-group={g} className={open ? 'open' : ''}>
                          <code className="git-code">{f.code}</code>
                          <button
                            className="link git-path"
                            data-action="show-diff"
                            onClick={() => setShown(open ? null : { kind: 'file', group: g, path: f.path })}
                          >
                            {f.path}
                          </button>
                          <span className="git-file-actions">
                            {g === 'staged' ? (
                              <button
                                data-action="unstage"
                                disabled={busy !== null}
                                onClick={() => act('unstage', git(GIT_CALLS.reset, { Paths: [f.path] }))}
                              >
                                {t('git.unstage')}
                              </button>
                            ) : (
                              <button
                                data-action="stage"
                                disabled={busy !== null}
                                onClick={() => act('stage', git(GIT_CALLS.add, { Paths: [f.path] }))}
                              >
                                {t('git.stage')}
                              </button>
                            )}
                            {g === 'unstaged' && (
                              <button
                                className="danger"
                                data-action="discard"
                                disabled={busy !== null}
                                onClick={() =>
                                  act('discard', git(GIT_CALLS.discard, { Paths: [f.path] }), {
                                    ask: t('git.discardConfirm', { path: f.path }),
                                  })
                                }
                              >
                                {t('git.discard')}
                              </button>
                            )}
                          </span>
                        </li>
                      );
                    })}
                  </ul>
                </section>
              ) : null,
            )}
            <form
              className="git-commit"
              data-form="commit"
              onSubmit={(e) => {
                e.preventDefault();
                if (identity) {
                  const id = identityToSave(identity);
                  if (id) commit(id);
                } else {
                  commit(null);
                }
              }}
            >
              <textarea
                name="message"
                rows={2}
                value={message}
                placeholder={t('git.messagePlaceholder')}
                aria-label={t('git.message')}
                onChange={(e) => setMessage(e.target.value)}
              />
              {identity && (
                <fieldset className="git-identity" data-form="git-identity">
                  <legend>{t('git.identityTitle')}</legend>
                  <p className="hint">{t('git.identityHint')}</p>
                  <label>
                    {t('git.identityName')}
                    <input
                      name="identity-name"
                      autoComplete="name"
                      value={identity.name}
                      onChange={(e) => setIdentity({ ...identity, name: e.target.value })}
                    />
                  </label>
                  <label>
                    {t('git.identityEmail')}
                    <input
                      name="identity-email"
                      type="email"
                      autoComplete="email"
                      value={identity.email}
                      onChange={(e) => setIdentity({ ...identity, email: e.target.value })}
                    />
                  </label>
                  <button type="button" data-action="identity-cancel" onClick={() => setIdentity(null)}>
                    {t('common.cancel')}
                  </button>
                </fieldset>
              )}
              <button
                type="submit"
                data-action="commit"
                disabled={busy !== null || !canCommit(grouped, message) || (identity !== null && !identityToSave(identity))}
              >
                {identity ? t('git.identitySaveCommit') : t('git.commit')}
              </button>
            </form>
          </div>

          {shown && (
            <div className="card git-diff" data-shown={shown.kind === 'file' ? shown.path : shown.commit.Hash}>
              <div className="row">
                <h3>
                  {shown.kind === 'file'
                    ? t('git.diffOf', { path: shown.path })
                    : t('git.commitOf', { short: shown.commit.Short, message: shown.commit.Message })}
                </h3>
                <span className="spacer" />
                <button data-action="close-diff" onClick={() => setShown(null)}>
                  {t('common.close')}
                </button>
              </div>
              {diff === null ? <p>{t('common.loading')}</p> : <Diffs files={diff} />}
            </div>
          )}

          <div className="card git-branches">
            <h3>{t('git.branches')}</h3>
            <ul className="git-list">
              {[...branches.local, ...branches.remote].map((b) => {
                const target = b.IsRemote ? localNameOf(b) : b.Name;
                return (
                  <li key={b.Name} data-branch-name={b.Name} data-current={b.Current ? 'true' : 'false'}>
                    <code>{b.Name}</code>
                    {b.Current ? (
                      <span className="tag">{t('git.current')}</span>
                    ) : (
                      <button
                        data-action="checkout"
                        disabled={busy !== null}
                        onClick={() =>
                          act('checkout', git(GIT_CALLS.checkout, { Branch: target, Create: false }), {
                            done: () => t('git.checkedOut', { branch: target }),
                          })
                        }
                      >
                        {t('git.checkout')}
                      </button>
                    )}
                  </li>
                );
              })}
            </ul>
            <form
              className="row"
              data-form="new-branch"
              onSubmit={(e) => {
                e.preventDefault();
                const name = newBranch.trim();
                if (!name) return;
                act(
                  'checkout',
                  async () => {
                    await gw.git(GIT_CALLS.checkout, projectId, { Branch: name, Create: true });
                    setNewBranch('');
                  },
                  { done: () => t('git.checkedOut', { branch: name }) },
                );
              }}
            >
              <input
                name="branch"
                value={newBranch}
                placeholder={t('git.newBranch')}
                aria-label={t('git.newBranch')}
                onChange={(e) => setNewBranch(e.target.value)}
              />
              <button type="submit" data-action="create-branch" disabled={busy !== null || !newBranch.trim()}>
                {t('git.createBranch')}
              </button>
            </form>
          </div>

          <div className="card git-log">
            <h3>{t('git.log')}</h3>
            {extras.log.length === 0 && <p className="empty">{t('git.noCommits')}</p>}
            <ul className="git-list">
              {extras.log.map((c) => (
                <li key={c.Hash} data-commit={c.Hash}>
                  <button
                    className="link"
                    data-action="show-commit"
                    onClick={() =>
                      setShown(shown?.kind === 'commit' && shown.commit.Hash === c.Hash ? null : { kind: 'commit', commit: c })
                    }
                  >
                    <code>{c.Short}</code> <span className="git-subject">{c.Message}</span>
                  </button>
                  <span className="path">
                    {c.Author} · {commitTime(c.When)}
                  </span>
                </li>
              ))}
            </ul>
          </div>

          <div className="card git-stashes">
            <h3>{t('git.stashes')}</h3>
            {extras.stashes.length === 0 && <p className="empty">{t('git.noStashes')}</p>}
            <ul className="git-list">
              {extras.stashes.map((s) => (
                <li key={`${s.Index}-${s.Hash ?? ''}`} data-stash={s.Index}>
                  <code>{`stash@{${s.Index}}`}</code> <span className="git-subject">{s.Message}</span>
                  <span className="git-file-actions">
                    <button
                      data-action="stash-pop"
                      disabled={busy !== null}
                      onClick={() => act('stashPop', git(GIT_CALLS.stashPop, { Index: s.Index }))}
                    >
                      {t('git.stashPop')}
                    </button>
                    <button
                      className="danger"
                      data-action="stash-drop"
                      disabled={busy !== null}
                      onClick={() =>
                        act('stashDrop', git(GIT_CALLS.stashDrop, { Index: s.Index }), {
                          ask: t('git.stashDropConfirm', { message: s.Message }),
                        })
                      }
                    >
                      {t('git.stashDrop')}
                    </button>
                  </span>
                </li>
              ))}
            </ul>
          </div>

          <div className="card git-worktrees">
            <h3>{t('git.worktrees')}</h3>
            {extras.worktrees.length === 0 && <p className="empty">{t('git.noWorktrees')}</p>}
            <ul className="git-list">
              {extras.worktrees.map((w) => (
                <li key={w.id} data-worktree={w.id} data-worktree-status={w.status}>
                  <code>{w.branch || w.name}</code>
                  <span className="tag">{worktreeState(w.status)}</span>
                  <span className="path">
                    {w.agents.length ? t('git.worktreeAgents', { names: w.agents.join(', ') }) : t('git.worktreeNoAgent')}
                  </span>
                </li>
              ))}
            </ul>
          </div>
        </>
      )}
    </div>
  );
}
