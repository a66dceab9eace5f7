// What the board works out from the workspace's live agent list and the
// workbench's snapshot, apart from its components so that unit tests read
// it: which agents wait on the user and for what, for whom a delegated
// child works, the order the board lists them in, the workbench's cards by
// slot, the pending request an agent's stored history holds, and the
// workflow gates that wait for the user's approval.
import type { AgentListItem, AgentListState } from '../../gateway/api';
import type { MessageKey, Translate } from '../../i18n';
import { cardHeadline, execKindOf, mapDestination } from '../../ui/card_front';
import { callAction } from '../../ui/call_actions';

// What an agent waits on the user for, most pressing first.
export type Need = 'question' | 'permission' | 'approval' | 'failure';
export const NEEDS: readonly Need[] = ['question', 'permission', 'approval', 'failure'];

export interface RuntimeState {
  State?: string;
  Error?: string;
  ApprovalPending?: boolean;
  PlanApprovalPending?: boolean;
  AskUserPending?: boolean;
  GoalSubmitPending?: boolean;
  CurrentTaskSummary?: string;
  LastActivity?: string;
}

export interface BoardAgent {
  // The agent's actor id: what its calls go to and its card is named by.
  actorId: string;
  name: string;
  kind: string;
  projectId: string;
  state: string;
  need: Need | null;
  step: string;
  error: string;
  lastActivity: string;
  // The app whose declared agent this is ("" for any other agent).
  app: string;
  // The agent that delegated work to this one ("" for an agent of its own).
  parentId: string;
}

const FAILED_STATES = new Set(['failed', 'error']);

export function needOf(rt: RuntimeState | undefined): Need | null {
  if (!rt) return null;
  if (rt.AskUserPending) return 'question';
  if (rt.ApprovalPending) return 'permission';
  if (rt.PlanApprovalPending || rt.GoalSubmitPending) return 'approval';
  if (FAILED_STATES.has(rt.State ?? '')) return 'failure';
  return null;
}

export function agentOf(item: AgentListItem): BoardAgent {
  const rt = item['Runtime'] as RuntimeState | undefined;
  const need = needOf(rt);
  const str = (k: string) => (typeof item[k] === 'string' ? (item[k] as string) : '');
  return {
    actorId: str('ActorId') || str('ActorID'),
    name: str('DisplayName') || str('ID'),
    kind: str('AgentKind'),
    projectId: str('ProjectId') || str('ProjectID'),
    state: need === 'question' || need === 'permission' || need === 'approval' ? 'waiting' : rt?.State || str('LoadState'),
    need,
    step: rt?.CurrentTaskSummary ?? '',
    error: rt?.Error ?? '',
    lastActivity: rt?.LastActivity || str('LastActivity'),
    app: str('BoundAppId') || str('BoundAppID'),
    parentId: str('ParentAgentId') || str('ParentAgentID'),
  };
}

// A parent whose delegated child waits on the user waits with it: its turn
// goes on only once the child's request is answered.
export function withWaitingParents(agents: BoardAgent[]): BoardAgent[] {
  const asking = new Set(agents.filter((a) => a.parentId && a.need && a.need !== 'failure').map((a) => a.parentId));
  return agents.map((a) => (asking.has(a.actorId) && a.state !== 'waiting' ? { ...a, state: 'waiting' } : a));
}

// The name of the agent a delegated child works for, so that the user
// knows whose work its request is part of; "" for an agent of its own, or
// one whose parent the list no longer holds.
export function delegatedBy(agent: BoardAgent, byId: ReadonlyMap<string, BoardAgent>): string {
  if (!agent.parentId) return '';
  return byId.get(agent.parentId)?.name ?? '';
}

// The live list as the page holds it: the version last applied, and each
// agent by actor id.
export interface LiveList {
  version: number;
  items: Map<string, AgentListItem>;
}

export const EMPTY_LIST: LiveList = { version: -1, items: new Map() };

// A state read by a call can arrive after a newer one came as an event:
// an older version, or a change list of the version already held, is
// ignored; a full state replaces the list, a change list updates it.
export function applyListState(prev: LiveList, state: AgentListState): LiveList {
  const version = state.Version ?? 0;
  if (version < prev.version || (!state.Full && version === prev.version)) return prev;
  const items = state.Full ? new Map<string, AgentListItem>() : new Map(prev.items);
  for (const it of state.Items ?? []) {
    const id = (it['ActorId'] as string | undefined) || (it['ActorID'] as string | undefined) || (it['ID'] as string | undefined);
    if (id) items.set(id, it);
  }
  return { version, items };
}

// One card of the workbench as its snapshot carries it.
export interface BoardCard {
  ID: string;
  Kind: string;
  Title: string;
  Icon?: string;
  Score: number;
  Slot: string;
  Pinned: boolean;
  Hidden?: boolean;
  StatusText?: string;
  Why?: string;
}

export interface Snapshot {
  Cards?: BoardCard[] | null;
  Generation?: number;
  Frozen?: boolean;
  Maximized?: string;
}

// The snapshot as the watch and the calls carry it: the projection names a
// card's id "Id", the calls "ID"; its generation may come as a big
// integer. The board reads one shape.
export function snapshotOf(v: unknown): Snapshot {
  const s = (v && typeof v === 'object' ? v : {}) as Omit<Snapshot, 'Cards'> & {
    Cards?: (Omit<BoardCard, 'ID'> & { ID?: string; Id?: string })[] | null;
  };
  const cards = (s.Cards ?? []).map((c) => ({ ...c, ID: c.ID ?? c.Id ?? '' })).filter((c) => c.ID);
  const generation = s.Generation as unknown;
  return { ...s, Cards: cards, Generation: Number(generation ?? 0) };
}

export const AGENT_CARD_PREFIX = 'agent:';

export function agentCardId(actorId: string): string {
  return AGENT_CARD_PREFIX + actorId;
}

// The agents in the order the board lists them: those that wait on the
// user first, by how pressing their need is; then as the workbench ranks
// their cards; then by name.
export function orderAgents(agents: BoardAgent[], snapshot: Snapshot | null): BoardAgent[] {
  const rank = new Map<string, number>();
  const cards = [...(snapshot?.Cards ?? [])].sort((a, b) => b.Score - a.Score);
  cards.forEach((c, i) => rank.set(c.ID, i));
  const needRank = (a: BoardAgent) => (a.need ? NEEDS.indexOf(a.need) : NEEDS.length);
  const boardRank = (a: BoardAgent) => rank.get(agentCardId(a.actorId)) ?? Number.MAX_SAFE_INTEGER;
  return [...agents].sort(
    (a, b) => needRank(a) - needRank(b) || boardRank(a) - boardRank(b) || a.name.localeCompare(b.name),
  );
}

// The workbench without the cards of agents that have left the workspace
// (a delegated child once it delivered): such a card has no conversation
// to open any more. Only a loaded agent list can say who has left.
export function withoutLeftAgents(snapshot: Snapshot | null, listed: ReadonlySet<string> | null): Snapshot | null {
  if (!snapshot || !listed) return snapshot;
  const cards = (snapshot.Cards ?? []).filter((c) => !c.ID.startsWith(AGENT_CARD_PREFIX) || listed.has(c.ID.slice(AGENT_CARD_PREFIX.length)));
  return { ...snapshot, Cards: cards };
}

export interface Layout {
  main: BoardCard | null;
  side: BoardCard[];
  term: BoardCard[];
  hidden: BoardCard[];
  // The card holding the whole field, when one does.
  captured: BoardCard | null;
}

// The snapshot's cards by the slot the workbench gave each, each slot in
// the workbench's order.
export function layoutOf(snapshot: Snapshot | null): Layout {
  const cards = [...(snapshot?.Cards ?? [])].sort((a, b) => b.Score - a.Score);
  const of = (slot: string) => cards.filter((c) => c.Slot === slot);
  const captured = snapshot?.Maximized ? (cards.find((c) => c.ID === snapshot.Maximized) ?? null) : null;
  return { main: of('main')[0] ?? null, side: of('side'), term: of('term'), hidden: of('hidden'), captured };
}

// Whole seconds since an RFC 3339 time, or null for none or an unreadable
// one.
export function idleSeconds(since: string, now: Date): number | null {
  if (!since) return null;
  const t = Date.parse(since);
  if (Number.isNaN(t)) return null;
  return Math.max(0, Math.floor((now.getTime() - t) / 1000));
}

// The time of a workbench event, given in Unix nanoseconds.
export function eventTime(t: number | bigint | undefined): Date | null {
  if (t === undefined || t === null) return null;
  const ns = typeof t === 'bigint' ? t : BigInt(Math.trunc(t));
  return ns > 0n ? new Date(Number(ns / 1000000n)) : null;
}

// The main card's live tail: the latest step's streamed text, its last
// TAIL_CHARS characters. A new step starts it afresh.
export const TAIL_CHARS = 400;

export function withStep(tail: string, e: { Kind?: string; Delta?: string; StepType?: string }): string {
  if (e.StepType === 'turn_start') return tail;
  if (e.Kind === 'step.opened') return '';
  if (e.Kind !== 'block.delta' || !e.Delta) return tail;
  const next = tail + e.Delta;
  return next.length > TAIL_CHARS ? next.slice(next.length - TAIL_CHARS) : next;
}

// A request waiting on the user, as the agent's stored history holds it:
// the step's request id and its records (a permission request's toolCalls,
// a question's questions).
export interface PendingRequest {
  type: 'permission' | 'ask_user' | 'approval';
  requestId: string;
  task: Record<string, unknown>;
}

interface StoredStep {
  RequestId?: string;
  Content?: { Text?: string }[] | null;
}

// The latest request of the history that has no answer yet.
export function pendingRequest(history: { Steps?: StoredStep[] | null } | null): PendingRequest | null {
  const steps = history?.Steps ?? [];
  for (let i = steps.length - 1; i >= 0; i--) {
    const s = steps[i]!;
    if (!s.RequestId) continue;
    const task: Record<string, unknown> = {};
    for (const b of s.Content ?? []) {
      try {
        const v: unknown = JSON.parse(b.Text ?? '');
        if (v && typeof v === 'object' && !Array.isArray(v)) Object.assign(task, v);
      } catch {
        // not a record
      }
    }
    if ('allowed' in task || 'answer' in task || 'decision' in task) continue;
    if ('toolCalls' in task) return { type: 'permission', requestId: s.RequestId, task };
    if ('questions' in task) return { type: 'ask_user', requestId: s.RequestId, task };
    // A plan, goal or workflow put to the user for approval.
    return { type: 'approval', requestId: s.RequestId, task };
  }
  return null;
}

// The answer to a plan's, goal's or workflow's approval request.
export function approvalAnswer(approve: boolean): string {
  return JSON.stringify({ decision: approve ? 'approve' : 'reject' });
}

// One event of the workbench's recent activity as the program records it:
// what happened (Action), the tool or the kind of request, what it was
// done to (a path, a command, a card, an app), and the agent's names as the
// agent list gave them when it happened.
export interface ActivityEvent {
  ActorId?: string;
  Kind?: string;
  Summary?: string;
  // Unix nanoseconds, as a big integer on the wire.
  Time?: number | bigint;
  Action?: string;
  Tool?: string;
  Target?: string;
  Name?: string;
  ParentId?: string;
  ParentName?: string;
}

// An event as a sentence: its catalogue key and the texts it takes; `who`
// is the agent it is about (shown as a link to its conversation), null for
// the user's own operations and an app's.
export interface ActivitySentence {
  key: ActivityKey;
  params: Record<string, string>;
  // What the call did, in the user's words: the sentence's {action}.
  action?: MessageKey;
  who: { agentId: string; name: string; parent: string } | null;
}

export type ActivityKey =
  | 'board.act.wrote'
  | 'board.act.edited'
  | 'board.act.removed'
  | 'board.act.read'
  | 'board.act.ran'
  | 'board.act.used'
  | 'board.act.usedAction'
  | 'board.act.usedActionOn'
  | 'board.act.actionFailed'
  | 'board.act.actionDenied'
  | 'board.act.usedOn'
  | 'board.act.callFailed'
  | 'board.act.callDenied'
  | 'board.act.askedPermission'
  | 'board.act.askedQuestion'
  | 'board.act.askedApproval'
  | 'board.act.finished'
  | 'board.act.failed'
  | 'board.act.stopped'
  | 'board.act.promoted'
  | 'board.act.pinned'
  | 'board.act.unpinned'
  | 'board.act.hid'
  | 'board.act.showed'
  | 'board.act.froze'
  | 'board.act.unfroze'
  | 'board.act.captured'
  | 'board.act.released'
  | 'board.act.appStarted'
  | 'board.act.appStopped';

// What a finished call did, by its tool as the model named it (with or
// without the project's prefix); any other tool is said to be used.
const TOOL_VERBS: Record<string, ActivityKey> = {
  write: 'board.act.wrote',
  edit: 'board.act.edited',
  multi_edit: 'board.act.edited',
  rm: 'board.act.removed',
  remove: 'board.act.removed',
  delete: 'board.act.removed',
  read: 'board.act.read',
  read_chunk: 'board.act.read',
  shell_exec: 'board.act.ran',
  shell: 'board.act.ran',
  bash: 'board.act.ran',
  exec: 'board.act.ran',
};

const PLAIN: Record<string, ActivityKey> = {
  finished: 'board.act.finished',
  failed: 'board.act.failed',
  stopped: 'board.act.stopped',
  froze: 'board.act.froze',
  unfroze: 'board.act.unfroze',
  released: 'board.act.released',
};

const ON_CARD: Record<string, ActivityKey> = {
  promoted: 'board.act.promoted',
  pinned: 'board.act.pinned',
  unpinned: 'board.act.unpinned',
  hid: 'board.act.hid',
  showed: 'board.act.showed',
  captured: 'board.act.captured',
  app_started: 'board.act.appStarted',
  app_stopped: 'board.act.appStopped',
};

const ASKED: Record<string, ActivityKey> = {
  permission: 'board.act.askedPermission',
  ask_user: 'board.act.askedQuestion',
};

export function toolVerb(tool: string): ActivityKey | null {
  const bare = tool.toLowerCase().replace(/^project[-._]/, '');
  return TOOL_VERBS[bare] ?? null;
}

// The sentence for one event, or null for one the page has no sentence for
// (it is left out rather than shown as the program's text). `card` names a
// workbench card for the user.
export function activitySentence(
  e: ActivityEvent,
  byId: ReadonlyMap<string, BoardAgent>,
  card: (id: string) => string,
): ActivitySentence | null {
  const action = e.Action ?? '';
  const target = e.Target ?? '';
  const tool = e.Tool ?? '';
  const agentId = e.ActorId ?? '';
  const live = byId.get(agentId);
  const parentId = live?.parentId || e.ParentId || '';
  const who = agentId
    ? { agentId, name: live?.name || e.Name || '', parent: parentId ? byId.get(parentId)?.name || e.ParentName || '' : '' }
    : null;
  const said = (key: ActivityKey, params: Record<string, string> = {}): ActivitySentence => ({ key, params, who });
  // A tool the page has words for is said by what it does, never its id.
  const does = callAction(tool);
  const acted = (key: ActivityKey, params: Record<string, string> = {}): ActivitySentence => ({ ...said(key, params), action: does! });
  switch (action) {
    case 'tool_done': {
      const verb = toolVerb(tool);
      if (verb && target) return said(verb, { target });
      if (does) return target ? acted('board.act.usedActionOn', { target }) : acted('board.act.usedAction');
      return target ? said('board.act.usedOn', { tool, target }) : said('board.act.used', { tool });
    }
    case 'tool_failed':
      return does ? acted('board.act.actionFailed') : said('board.act.callFailed', { tool });
    case 'tool_denied':
      return does ? acted('board.act.actionDenied') : said('board.act.callDenied', { tool });
    case 'asked':
      return said(ASKED[tool] ?? 'board.act.askedApproval');
  }
  if (PLAIN[action]) return said(PLAIN[action]!);
  // An app's event names the app itself, not its card.
  const app = action === 'app_started' || action === 'app_stopped';
  if (ON_CARD[action]) return { key: ON_CARD[action]!, params: { card: app ? target : card(target) }, who: null };
  return null;
}

// The workbench writes a card's reason and the terminal's title as fixed
// texts of its own language; the page shows them in the user's. A text it
// does not know (a newer reason) is shown as it came.
const REASONS: Readonly<Record<string, MessageKey>> = {
  初始: 'board.reason.seeded',
  你点击提权: 'board.reason.promoted',
  已退避: 'board.reason.hidden',
  召唤回归: 'board.reason.restored',
  已钉住: 'board.reason.pinned',
  已解除钉住: 'board.reason.unpinned',
  '终端退避（无新输出）': 'board.reason.retreat',
  'agent 活动': 'board.reason.agent',
  coordinator: 'board.reason.coordinator',
};
const APP_REASON_PREFIX = '应用 ';
const TERMINAL_TITLE = '终端';

export function cardReason(why: string, t: Translate): string {
  const key = REASONS[why];
  if (key) return t(key);
  if (why.startsWith(APP_REASON_PREFIX)) return t('board.reason.app', { label: why.slice(APP_REASON_PREFIX.length) });
  return why;
}

export function cardTitle(card: Pick<BoardCard, 'Kind' | 'Title'>, t: Translate): string {
  return card.Title === TERMINAL_TITLE ? t('board.terminal') : card.Title;
}

// A workflow gate card waiting for the user, in a project: its ids, and
// the names the user knows the gate and its map by ('' when their texts
// say no more than the ids).
export interface WaitingGate {
  projectId: string;
  project: string;
  cardId: string;
  mapId: string;
  gate: string;
  map: { title: string; destination: string };
}

type ListedCard = { Id: string; Status?: string; Parent?: string; Raw?: string };

// The gate cards of a project's task cards that wait in progress for the
// user's decision, in id order; `maps` are the project's workflow maps.
export function waitingGates(projectId: string, project: string, cards: ListedCard[], maps: ListedCard[] = []): WaitingGate[] {
  const mapOf = (id: string) => {
    const raw = maps.find((m) => m.Id === id)?.Raw ?? '';
    return { title: cardHeadline(raw, id), destination: mapDestination(raw) };
  };
  return cards
    .filter((c) => c.Status === 'doing' && execKindOf(c.Raw ?? '') === 'gate')
    .map((c) => ({
      projectId,
      project,
      cardId: c.Id,
      mapId: c.Parent ?? '',
      gate: cardHeadline(c.Raw ?? '', c.Id),
      map: mapOf(c.Parent ?? ''),
    }))
    .sort((a, b) => (a.cardId < b.cardId ? -1 : a.cardId > b.cardId ? 1 : 0));
}

// The gate as a sentence: the gate and its map by the names the user knows
// them by, or plainly as a gate and a workflow; the ids are a detail.
export function gateSentence(g: WaitingGate, t: Translate): string {
  const gate = g.gate ? t('board.gate.named', { title: g.gate }) : t('board.gate.unnamed');
  const map = g.map.title
    ? t('board.gate.mapNamed', { title: g.map.title })
    : g.map.destination
      ? t('board.gate.mapToward', { destination: g.map.destination })
      : t('board.gate.mapUnnamed');
  return t('board.gate.waiting', { gate, map, project: g.project });
}
