// The git pane's state logic: the grouping of a status, a diff cut into
// its files' two sides, the branches, the agents' worktrees, which actions
// ask first, git's own failures said in a sentence, and the author
// identity a commit asks for.
import { describe, expect, it } from 'vitest';
import { translator } from '../../src/i18n';
import { presentError } from '../../src/ui/errors';
import {
  EMPTY_TREE,
  agentWorktrees,
  asksFirst,
  baseOf,
  canCommit,
  changeCount,
  groupStatus,
  identityMissing,
  identityToSave,
  localNameOf,
  splitBranches,
  splitDiff,
  worktreeStateKey,
} from '../../src/views/git/model';

describe('groupStatus', () => {
  it('puts each file under every group it belongs to', () => {
    const g = groupStatus([
      { Path: 'z.txt', Staging: 'M', Worktree: ' ' },
      { Path: 'both.txt', Staging: 'M', Worktree: 'M' },
      { Path: 'a.txt', Staging: ' ', Worktree: 'M' },
      { Path: 'gone.txt', Staging: ' ', Worktree: 'D' },
      { Path: 'new.txt', Staging: '?', Worktree: '?' },
      { Path: 'added.txt', Staging: 'A', Worktree: ' ' },
      { Path: 'skip.o', Staging: '!', Worktree: '!' },
    ]);
    expect(g.staged).toEqual([
      { path: 'added.txt', code: 'A' },
      { path: 'both.txt', code: 'M' },
      { path: 'z.txt', code: 'M' },
    ]);
    expect(g.unstaged).toEqual([
      { path: 'a.txt', code: 'M' },
      { path: 'both.txt', code: 'M' },
      { path: 'gone.txt', code: 'D' },
    ]);
    expect(g.untracked).toEqual([{ path: 'new.txt', code: '?' }]);
  });

  it.each([
    ['.vadaduvaz/', 'M', 'M', false],
    ['.vadaduvaz/wiki/card.md', '?', '?', false],
    ['.vadaduvaz', '?', '?', false],
    ['.vadaduvaz-notes.txt', '?', '?', true],
    ['docs/.vadaduvaz/x', '?', '?', true],
  ])('offers untracked %s to stage: %s', (p, x, y, offered) => {
    const g = groupStatus([{ Path: p, Staging: x, Worktree: y }]);
    expect(g.untracked.map((e) => e.path)).toEqual(offered ? [p] : []);
  });

  it('keeps the program’s own tracked files that changed', () => {
    const g = groupStatus([
      { Path: '.vadaduvaz/wiki/card.md', Staging: ' ', Worktree: 'M' },
      { Path: '.vadaduvaz/new.md', Staging: '?', Worktree: '?' },
      { Path: 'a.txt', Staging: 'M', Worktree: 'M' },
    ]);
    expect(g.unstaged.map((e) => e.path)).toEqual(['.vadaduvaz/wiki/card.md', 'a.txt']);
    expect(g.untracked).toEqual([]);
    expect(changeCount(g)).toBe(2);
  });

  it('takes a missing list as no change', () => {
    expect(groupStatus(null)).toEqual({ staged: [], unstaged: [], untracked: [] });
  });
});

describe('splitDiff', () => {
  it('cuts a commit diff into its files with both sides of their hunks', () => {
    const files = splitDiff([
      'diff --git a/a.txt b/a.txt',
      'index 1111111..2222222 100644',
      '--- a/a.txt',
      '+++ b/a.txt',
      '@@ -1,2 +1,2 @@',
      ' same',
      '-old',
      '+new',
      '@@ -10 +10,2 @@',
      ' ten',
      '+eleven',
      '\\ No newline at end of file',
      'diff --git a/b.txt b/b.txt',
      'new file mode 100644',
      '--- /dev/null',
      '+++ b/b.txt',
      '@@ -0,0 +1 @@',
      '+b',
    ]);
    expect(files).toEqual([
      { path: 'a.txt', before: 'same\nold\n\nten', after: 'same\nnew\n\nten\neleven', additions: 2, deletions: 1 },
      { path: 'b.txt', before: '', after: 'b', additions: 1, deletions: 0 },
    ]);
  });

  it('reads a diff that starts at its file names', () => {
    expect(splitDiff(['--- a/x', '+++ b/x', '@@ -1 +1 @@', '-1', '+2'])).toEqual([
      { path: 'x', before: '1', after: '2', additions: 1, deletions: 1 },
    ]);
    expect(splitDiff([])).toEqual([]);
  });
});

describe('branches and commits', () => {
  it('splits local from remote branches, without the remote HEAD', () => {
    const b = splitBranches([
      { Name: 'feature/x', Current: true, IsRemote: false },
      { Name: 'main', IsRemote: false },
      { Name: 'origin/HEAD', IsRemote: true, Remote: 'origin' },
      { Name: 'origin', IsRemote: true, Remote: 'origin' },
      { Name: 'origin/main', IsRemote: true, Remote: 'origin' },
    ]);
    expect(b.current).toBe('feature/x');
    expect(b.local.map((x) => x.Name)).toEqual(['feature/x', 'main']);
    expect(b.remote.map((x) => x.Name)).toEqual(['origin/main']);
    expect(localNameOf(b.remote[0]!)).toBe('main');
  });

  it('takes a first commit\'s diff against the empty tree', () => {
    expect(baseOf(['p1', 'p2'])).toBe('p1');
    expect(baseOf([])).toBe(EMPTY_TREE);
    expect(baseOf(null)).toBe(EMPTY_TREE);
  });
});

describe('agentWorktrees', () => {
  it('names the agents bound to each worktree', () => {
    const w = agentWorktrees(
      [
        { ID: 'w1', Name: 'fix', Path: '/p/.wt/fix', Branch: 'fix', Status: 'active' },
        { ID: 'w2', Name: 'idle', Path: '/p/.wt/idle', Branch: 'idle' },
      ],
      [{ AgentActorID: 'a1', WorktreeID: 'w1' }, { AgentActorID: 'zz', WorktreeID: 'w1' }],
      (id) => (id === 'a1' ? 'Coder' : id),
    );
    expect([worktreeStateKey('active'), worktreeStateKey('stale'), worktreeStateKey('odd')]).toEqual([
      'git.worktreeActive',
      'git.worktreeStale',
      null,
    ]);
    expect(w).toEqual([
      { id: 'w1', name: 'fix', branch: 'fix', status: 'active', path: '/p/.wt/fix', agents: ['Coder', 'zz'] },
      { id: 'w2', name: 'idle', branch: 'idle', status: '', path: '/p/.wt/idle', agents: [] },
    ]);
  });
});

describe('actions', () => {
  it('asks first only where work is thrown away', () => {
    const all = ['stage', 'unstage', 'discard', 'commit', 'push', 'pull', 'checkout', 'stashPop', 'stashDrop'] as const;
    expect(all.filter(asksFirst)).toEqual(['discard', 'stashDrop']);
  });

  it('commits once something is staged and the message says something', () => {
    const staged = groupStatus([{ Path: 'a', Staging: 'M', Worktree: ' ' }]);
    const none = groupStatus([{ Path: 'a', Staging: ' ', Worktree: 'M' }]);
    expect(canCommit(staged, 'fix it')).toBe(true);
    expect(canCommit(staged, '   ')).toBe(false);
    expect(canCommit(none, 'fix it')).toBe(false);
  });
});

describe('git failures in plain words', () => {
  const t = translator('en');
  const status = 'wendrel.handler.error: workspace.git_push: git push failed: exit status 128: ';
  const cases: [string, string, string][] = [
    [
      "fatal: 'origin' does not appear to be a git repository\nfatal: Could not read from remote repository.",
      'gitNoRemote',
      t('err.gitNoRemote', { remote: 'origin' }),
    ],
    [' ! [rejected]        HEAD -> main (fetch first)\nerror: failed to push some refs', 'gitRejected', t('err.gitRejected')],
    ["fatal: unable to access 'https://x.invalid/r.git/': Could not resolve host: x.invalid", 'gitUnreachable', t('err.gitUnreachable')],
    ["fatal: Authentication failed for 'https://x.example/r.git/'", 'gitAuth', t('err.gitAuth')],
    ['There is no tracking information for the current branch.', 'gitNoUpstream', t('err.gitNoUpstream')],
    ['error: Your local changes to the following files would be overwritten by merge:\n\ta.txt', 'gitOverwrite', t('err.gitOverwrite')],
    ['CONFLICT (content): Merge conflict in a.txt\nAutomatic merge failed', 'gitConflict', t('err.gitConflict')],
    ["git commit failed: config value 'user.name' was not found", 'gitIdentity', t('err.gitIdentity')],
  ];
  it('reads git\'s words only in a git call\'s failure', () => {
    const provider = 'aiaggregator.dispatch: stream open [provider=p model=m]: Failed to connect: Connection refused';
    // A provider's refusal, said as one, not as git's unreachable remote.
    expect(presentError(new Error(provider), t).kind).toBe('providerFailed');
  });
  it.each(cases)('%s', (said, kind, sentence) => {
    const p = presentError(new Error(status + said), t);
    expect(p.kind).toBe(kind);
    expect(p.sentence).toBe(sentence);
    expect(p.detail).toBe(status + said);
  });
});

describe('the author identity', () => {
  it.each([
    [{ name: 'Ada', email: 'ada@example.org' }, false],
    [{ name: '', email: 'ada@example.org' }, true],
    [{ name: 'Ada', email: ' ' }, true],
    [{ name: '', email: '' }, true],
  ])('%j is missing: %s', (id, missing) => {
    expect(identityMissing(id)).toBe(missing);
  });

  it.each([
    [{ name: ' Ada Lovelace ', email: ' ada@example.org ' }, { name: 'Ada Lovelace', email: 'ada@example.org' }],
    [{ name: '李雷', email: 'li@example.cn' }, { name: '李雷', email: 'li@example.cn' }],
    [{ name: '', email: 'ada@example.org' }, null],
    [{ name: 'Ada', email: 'ada' }, null],
    [{ name: 'Ada', email: 'ada@' }, null],
    [{ name: 'Ada', email: 'a da@example.org' }, null],
    [{ name: 'Ada', email: 'a@b@c' }, null],
    [{ name: 'Ada\nEvil', email: 'ada@example.org' }, null],
    [{ name: 'Ada <x>', email: 'ada@example.org' }, null],
  ])('saves %j as %j', (id, saved) => {
    expect(identityToSave(id)).toEqual(saved);
  });
});
