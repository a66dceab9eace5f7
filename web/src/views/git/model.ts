// The git pane's state logic, apart from its components so that unit tests
// read it: a status's files grouped as staged, unstaged and untracked; a
// unified diff cut into its files, each with its two sides for the merge
// view; the branches split into local and remote; the worktrees of the
// project's agents; which of the pane's actions throw work away, so
// that they ask first; and the author identity a commit needs.
import type { GitBranchInfo, GitFileStatus, ProjectWorktree, WorktreeBinding } from '../../gateway/api';
import type { MessageKey } from '../../i18n';

export type Group = 'staged' | 'unstaged' | 'untracked';
export const GROUPS: readonly Group[] = ['staged', 'unstaged', 'untracked'];

export interface Entry {
  path: string;
  // The status letter of the file in its group (M, A, D, R, ?...).
  code: string;
}

export type Grouped = Record<Group, Entry[]>;

const UNTRACKED = '?';
// The program's own folder in each project: what it writes there it keeps
// itself, so its untracked files are never offered to the user to stage.
export const METADATA_FOLDER = '.vadaduvaz';
export function inMetadataFolder(path: string): boolean {
  const p = path.replace(/\\/g, '/');
  return p === METADATA_FOLDER || p.startsWith(`${METADATA_FOLDER}/`);
}
const IGNORED = '!';
// A column that says nothing changed there.
const SAME = new Set(['', ' ', '.']);

// Each file under every group it belongs to: a file staged and changed
// again since is listed both as staged and as unstaged; an untracked one
// only as untracked, unless it is the program's own. Sorted by path within
// a group.
export function groupStatus(files: readonly GitFileStatus[] | null | undefined): Grouped {
  const out: Grouped = { staged: [], unstaged: [], untracked: [] };
  for (const f of files ?? []) {
    const x = f.Staging ?? '';
    const y = f.Worktree ?? '';
    if (x === IGNORED || y === IGNORED) continue;
    if (x === UNTRACKED || y === UNTRACKED) {
      if (inMetadataFolder(f.Path)) continue;
      out.untracked.push({ path: f.Path, code: UNTRACKED });
      continue;
    }
    if (!SAME.has(x)) out.staged.push({ path: f.Path, code: x });
    if (!SAME.has(y)) out.unstaged.push({ path: f.Path, code: y });
  }
  for (const g of GROUPS) out[g].sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
  return out;
}

// A diff cut into its files, by the one diff reader every view uses.
export { splitDiff, type FileDiff } from '../../ui/unified_diff';

export interface Branches {
  current: string;
  local: GitBranchInfo[];
  remote: GitBranchInfo[];
}

export function splitBranches(all: readonly GitBranchInfo[]): Branches {
  const local = all.filter((b) => !b.IsRemote);
  // "origin/HEAD" is a pointer, not a branch to check out.
  const remote = all.filter((b) => b.IsRemote && !b.Name.endsWith('/HEAD') && b.Name !== b.Remote);
  return { current: local.find((b) => b.Current)?.Name ?? '', local, remote };
}

// The local branch a remote one is checked out as: "origin/x" as "x".
export function localNameOf(remote: GitBranchInfo): string {
  const prefix = remote.Remote ? `${remote.Remote}/` : '';
  return prefix && remote.Name.startsWith(prefix) ? remote.Name.slice(prefix.length) : remote.Name;
}

// The tree git names for a commit without parents, so that a first commit's
// diff is taken against nothing.
export const EMPTY_TREE = '4b825dc642cb6eb9a060e54bf8d69288fbee4904';

// What a commit's diff is taken against: its first parent, else nothing.
export function baseOf(parents: readonly string[] | null | undefined): string {
  return parents?.[0] || EMPTY_TREE;
}

export interface AgentWorktree {
  id: string;
  name: string;
  branch: string;
  status: string;
  path: string;
  // The agents bound to it, by name where the project lists them.
  agents: string[];
}

// The project's worktrees with the agents bound to each, in the order the
// project lists them.
export function agentWorktrees(
  worktrees: readonly ProjectWorktree[],
  bindings: readonly WorktreeBinding[],
  agentName: (actorId: string) => string,
): AgentWorktree[] {
  return worktrees.map((w) => ({
    id: w.ID,
    name: w.Name,
    branch: w.Branch,
    status: w.Status ?? '',
    path: w.Path,
    agents: bindings.filter((b) => b.WorktreeID === w.ID).map((b) => agentName(b.AgentActorID)),
  }));
}

// The words for a worktree's state as the project records it; null for a
// state the page has none for (shown as it is).
const WORKTREE_STATES: Record<string, MessageKey> = { active: 'git.worktreeActive', stale: 'git.worktreeStale' };
export function worktreeStateKey(status: string): MessageKey | null {
  return WORKTREE_STATES[status] ?? null;
}

// "YYYY-MM-DD HH:MM" on the page's clock of a log entry's Unix seconds or
// a shown commit's RFC 3339 time; the text itself when it is neither.
export function commitTime(when: string): string {
  const d = /^\d+$/.test(when) ? new Date(Number(when) * 1000) : new Date(when);
  if (Number.isNaN(d.getTime())) return when;
  const two = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

// The pane's actions; those that throw work away ask before they run.
export type Action =
  | 'stage'
  | 'unstage'
  | 'discard'
  | 'commit'
  | 'push'
  | 'pull'
  | 'checkout'
  | 'stashPop'
  | 'stashDrop';
const DISCARDS: ReadonlySet<Action> = new Set<Action>(['discard', 'stashDrop']);
export function asksFirst(a: Action): boolean {
  return DISCARDS.has(a);
}

// A commit may be made once something is staged and the message says
// something.
export function canCommit(grouped: Grouped, message: string): boolean {
  return grouped.staged.length > 0 && message.trim().length > 0;
}

export function changeCount(grouped: Grouped): number {
  return new Set(GROUPS.flatMap((g) => grouped[g].map((e) => e.path))).size;
}

// The name and e-mail git writes as a commit's author.
export interface Identity {
  name: string;
  email: string;
}
export const IDENTITY_KEYS = { name: 'user.name', email: 'user.email' } as const;

// Whether git still needs to be told who commits.
export function identityMissing(id: Identity): boolean {
  return !id.name.trim() || !id.email.trim();
}

// What the identity form may save: a name and an e-mail address, each on
// one line (git would refuse or garble more), the address with one "@"
// between something and something. The texts as saved, trimmed; null while
// the form is not yet right.
export function identityToSave(id: Identity): Identity | null {
  const name = id.name.trim();
  const email = id.email.trim();
  if (!name || /[\n\r<>]/.test(name)) return null;
  if (!/^[^\s@<>]+@[^\s@<>]+$/.test(email)) return null;
  return { name, email };
}
