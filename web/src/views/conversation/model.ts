// The conversation's transcript as the page holds it: built from the
// agent's stored history (turns_list) and kept current by its "step" and
// "turn" events. Pure functions, so the view can batch events per frame
// and tests can replay them.
import { GOAL_SUBMIT, PROPOSAL_TYPES, WORKFLOW_START_STEP } from './plan';

export interface Block {
  Type: string;
  Text?: string;
  Input?: string;
  ToolName?: string;
  ToolUseId?: string;
  IsError?: boolean;
}

export interface FileChange {
  Path: string;
  Additions?: number;
  Deletions?: number;
  DiffContent?: string;
}

export interface Usage {
  InputTokens?: number;
  OutputTokens?: number;
  TotalTokens?: number;
  ReasoningTokens?: number;
  CostTotal?: number;
}

export interface Interaction {
  type: string; // "permission" | "ask_user" | ...
  requestId: string;
  task: Record<string, unknown>;
  resolved: boolean;
  allowed?: boolean;
  // A proposal's answer (plan, goal card, goal or workflow start), once
  // given.
  decision?: string;
}

export interface Step {
  id: string;
  turnId: string;
  role: string;
  type: string;
  blocks: Block[];
  reasoning: string;
  closed: boolean;
  error: string;
  startedAt: string;
  completedAt: string;
  usage: Usage | null;
  fileChanges: FileChange[];
  interaction: Interaction | null;
  // A delegated child's latest progress report (JSON), for its block.
  progress: string;
}

export interface ModelUnit {
  model: string;
  provider: string;
}

export interface TurnInfo {
  id: string;
  state: string;
  usage: Usage | null;
  error: string;
  fileChanges: FileChange[];
  // The model that answered the turn, once known.
  unit: ModelUnit | null;
}

export interface Transcript {
  order: string[];
  steps: Record<string, Step>;
  turns: Record<string, TurnInfo>;
  unit: { model: string; provider: string } | null;
}

export const empty: Transcript = { order: [], steps: {}, turns: {}, unit: null };

interface StoredStep {
  Id: string;
  TurnId: string;
  Role?: string;
  Type?: string;
  Content?: Block[] | null;
  ReasoningContent?: string;
  Closed?: boolean;
  Error?: string;
  StartedAt?: string;
  CompletedAt?: string;
  Timestamp?: string;
  Usage?: Usage | null;
  Discarded?: boolean;
  RequestId?: string;
  InteractionStatus?: string;
  Progress?: string;
}

interface StoredTurn {
  Id: string;
  State?: string;
  Usage?: Usage | null;
  Error?: string;
  FileChanges?: FileChange[] | null;
  RequestStats?: { Usage?: Usage | null; Provider?: string; Model?: string }[] | null;
  Unit?: { model?: string; provider?: string } | null;
}

export interface StoredHistory {
  Steps?: StoredStep[] | null;
  Turns?: StoredTurn[] | null;
}

export interface StepEvent {
  Kind: string;
  StepId: string;
  TurnId: string;
  StepType?: string;
  Role?: string;
  Time?: string;
  Block?: Block | null;
  BlockIndex?: number;
  Delta?: string;
  Error?: string;
  Usage?: Usage | null;
  InteractionType?: string;
  Task?: Record<string, unknown> | null;
  FileChanges?: FileChange[] | null;
  RequestId?: string;
  Discarded?: boolean;
  Progress?: string;
}

export interface TurnEvent {
  Kind: string;
  TurnId: string;
  Usage?: Usage | null;
  Payload?: Record<string, unknown> | null;
}

function sumUsage(list: (Usage | null | undefined)[]): Usage | null {
  let any = false;
  const u: Required<Usage> = { InputTokens: 0, OutputTokens: 0, TotalTokens: 0, ReasoningTokens: 0, CostTotal: 0 };
  for (const x of list) {
    if (!x) continue;
    any = true;
    u.InputTokens += x.InputTokens ?? 0;
    u.OutputTokens += x.OutputTokens ?? 0;
    u.TotalTokens += x.TotalTokens ?? 0;
    u.ReasoningTokens += x.ReasoningTokens ?? 0;
    u.CostTotal += x.CostTotal ?? 0;
  }
  return any ? u : null;
}

function newStep(id: string, turnId: string): Step {
  return {
    id,
    turnId,
    role: '',
    type: '',
    blocks: [],
    reasoning: '',
    closed: false,
    error: '',
    startedAt: '',
    completedAt: '',
    usage: null,
    fileChanges: [],
    interaction: null,
    progress: '',
  };
}

// The model that answered a stored turn: its last request's, else the
// unit the turn names.
function answeringUnit(turn: StoredTurn): ModelUnit | null {
  const last = [...(turn.RequestStats ?? [])].reverse().find((r) => r.Model);
  if (last) return { model: last.Model!, provider: last.Provider ?? '' };
  return turn.Unit?.model ? { model: turn.Unit.model, provider: turn.Unit.provider ?? '' } : null;
}

// Who a step speaks for. A message taken into a running turn is kept as a
// step of that turn in the assistant's role, but it is what its sender
// said, and the conversation shows it as theirs.
function speaker(role: string, type: string): string {
  return type === 'user_inject' ? 'user' : role;
}

// The transcript of a stored history, steps in their stored order.
export function fromHistory(h: StoredHistory, unit: Transcript['unit'] = null): Transcript {
  const t: Transcript = { order: [], steps: {}, turns: {}, unit };
  for (const s of h.Steps ?? []) {
    if (s.Discarded || s.Type === 'turn_start') continue;
    const step = newStep(s.Id, s.TurnId);
    step.type = s.Type ?? '';
    step.role = speaker(s.Role ?? '', step.type);
    step.blocks = [...(s.Content ?? [])];
    step.reasoning = s.ReasoningContent ?? '';
    step.closed = s.Closed ?? true;
    step.error = s.Error ?? '';
    step.startedAt = s.StartedAt || s.Timestamp || '';
    step.completedAt = s.CompletedAt ?? '';
    step.usage = s.Usage ?? null;
    step.interaction = storedInteraction(s);
    step.progress = s.Progress ?? '';
    t.steps[s.Id] = step;
    t.order.push(s.Id);
  }
  for (const turn of h.Turns ?? []) {
    // A turn's file changes follow its last step.
    if (turn.FileChanges?.length) {
      const id = `${turn.Id}-files`;
      const files = newStep(id, turn.Id);
      files.role = 'assistant';
      files.type = 'file_changes';
      files.closed = true;
      files.fileChanges = turn.FileChanges;
      let at = -1;
      t.order.forEach((sid, i) => {
        if (t.steps[sid]!.turnId === turn.Id) at = i;
      });
      if (at >= 0) {
        t.steps[id] = files;
        t.order.splice(at + 1, 0, id);
      }
    }
    t.turns[turn.Id] = {
      id: turn.Id,
      state: turn.State ?? '',
      usage: turn.Usage ?? sumUsage((turn.RequestStats ?? []).map((r) => r.Usage)),
      error: turn.Error ?? '',
      fileChanges: turn.FileChanges ?? [],
      unit: answeringUnit(turn),
    };
  }
  return t;
}

// A step made writable for this batch: each batch copies the tables once
// and each step it touches once, so a long transcript costs little per
// event.
// A stored permission request or question: its records are the step's
// blocks ({reason, toolCalls} or {questions}, then {allowed, answer}).
function storedInteraction(s: StoredStep): Interaction | null {
  if (!s.RequestId) return null;
  // The request and its answer are stored as two blocks.
  const task: Record<string, unknown> = {};
  for (const b of s.Content ?? []) {
    try {
      const v: unknown = JSON.parse(b.Text ?? '');
      if (v && typeof v === 'object' && !Array.isArray(v)) Object.assign(task, v);
    } catch {
      // not a record
    }
  }
  // A plan, a goal-card proposal or a goal confirmation is known by its
  // step's type. A workflow's start that the agent put back after a
  // restart, its step lost, bears the start's own type; it is the same
  // goal confirmation.
  const stepType = s.Type === WORKFLOW_START_STEP ? GOAL_SUBMIT : (s.Type ?? '');
  const proposal = PROPOSAL_TYPES.includes(stepType) ? stepType : '';
  const type = proposal || ('toolCalls' in task ? 'permission' : 'questions' in task ? 'ask_user' : '');
  if (!type) return null;
  if (proposal) {
    const decision = task['decision'];
    return {
      type,
      requestId: s.RequestId,
      task,
      resolved: s.InteractionStatus ? s.InteractionStatus !== 'pending' : typeof decision === 'string',
      ...(typeof decision === 'string' ? { decision } : {}),
    };
  }
  const resolved = 'allowed' in task || 'answer' in task;
  const allowed = task['allowed'];
  return { type, requestId: s.RequestId, task, resolved, ...(typeof allowed === 'boolean' ? { allowed } : {}) };
}

function touch(t: Transcript, fresh: Set<string>, id: string, turnId: string): Step {
  if (fresh.has(id)) return t.steps[id]!;
  const old = t.steps[id];
  const s = old ? { ...old, blocks: [...old.blocks] } : newStep(id, turnId);
  if (!old) t.order.push(id);
  t.steps[id] = s;
  fresh.add(id);
  return s;
}

function turnOf(t: Transcript, id: string): TurnInfo {
  const old = t.turns[id] ?? { id, state: '', usage: null, error: '', fileChanges: [], unit: null };
  const turn = { ...old };
  t.turns = { ...t.turns, [id]: turn };
  return turn;
}

// Applies step events in their order; returns a new transcript.
export function applySteps(prev: Transcript, events: StepEvent[]): Transcript {
  if (!events.length) return prev;
  const t: Transcript = { ...prev, order: [...prev.order], steps: { ...prev.steps } };
  const fresh = new Set<string>();
  for (const e of events) {
    if (e.StepType === 'turn_start') continue;
    if (t.steps[e.StepId] === undefined && e.Kind !== 'step.opened' && e.Kind !== 'step.interaction_requested') {
      // An event for a step whose opening this page missed (it came before
      // the subscription): the next history read brings it.
      if (e.Kind !== 'block.delta' && e.Kind !== 'block.appended' && e.Kind !== 'step.file_changes') continue;
    }
    const s = touch(t, fresh, e.StepId, e.TurnId);
    switch (e.Kind) {
      case 'step.opened':
        if (e.StepType) s.type = e.StepType;
        if (e.Role) s.role = speaker(e.Role, s.type);
        if (e.Time) s.startedAt = e.Time;
        if (e.Block) s.blocks[e.BlockIndex ?? 0] = { ...e.Block };
        break;
      case 'block.delta': {
        const i = e.BlockIndex ?? 0;
        const b = s.blocks[i] ?? { Type: 'text', Text: '' };
        if (b.Type === 'thinking' || b.Type === 'reasoning') s.reasoning += e.Delta ?? '';
        else if (b.Type === 'tool_use') s.blocks[i] = { ...b, Input: (b.Input ?? '') + (e.Delta ?? '') };
        else s.blocks[i] = { ...b, Text: (b.Text ?? '') + (e.Delta ?? '') };
        break;
      }
      case 'block.appended':
        if (e.Block) s.blocks.push({ ...e.Block });
        break;
      case 'step.file_changes':
        s.fileChanges = [...s.fileChanges, ...(e.FileChanges ?? [])];
        if (!s.role) s.role = 'assistant';
        if (!s.type) s.type = 'file_changes';
        break;
      case 'step.error':
        s.error = e.Error ?? '';
        break;
      case 'step.interaction_requested':
        if (!s.role) s.role = 'assistant';
        if (!s.type) s.type = 'interaction';
        s.interaction = { type: e.InteractionType ?? '', requestId: e.RequestId ?? '', task: e.Task ?? {}, resolved: false };
        break;
      case 'step.interaction_resolved':
        if (s.interaction) {
          const allowed = e.Task?.['allowed'];
          const decision = e.Task?.['decision'];
          s.interaction = {
            ...s.interaction,
            resolved: true,
            ...(typeof allowed === 'boolean' ? { allowed } : {}),
            ...(typeof decision === 'string' ? { decision } : {}),
          };
        }
        break;
      case 'step.execution_progress':
        s.progress = e.Progress ?? '';
        break;
      case 'step.closed':
        s.closed = true;
        if (e.Time) s.completedAt = e.Time;
        if (e.Usage) s.usage = e.Usage;
        break;
      default:
        break;
    }
  }
  return t;
}

export function applyTurn(prev: Transcript, e: TurnEvent): Transcript {
  const t: Transcript = { ...prev };
  if (e.Kind === 'turn.unit_changed') {
    const p = e.Payload ?? {};
    t.unit = { model: String(p['model'] ?? ''), provider: String(p['provider'] ?? '') };
    if (e.TurnId && t.unit.model) turnOf(t, e.TurnId).unit = t.unit;
    return t;
  }
  const turn = turnOf(t, e.TurnId);
  const state = e.Payload?.['state'];
  if (typeof state === 'string') turn.state = state;
  else if (e.Kind.startsWith('turn.')) {
    const k = e.Kind.slice(5);
    if (['completed', 'failed', 'cancelled', 'paused', 'resumed', 'waiting', 'abandoned'].includes(k)) {
      turn.state = k === 'resumed' ? 'running' : k;
    }
  }
  if (e.Usage) turn.usage = e.Usage;
  return t;
}

// A cost as the conversation shows it: a priced figure in the user's
// locale, else unknown (a cost of 0 would say the call was free).
export function costText(cost: number | undefined, unknown: string, locale: string): string {
  return cost && cost > 0 ? cost.toLocaleString(locale, { maximumFractionDigits: 6 }) : unknown;
}

// What a turn has cost so far: its own figure, else the sum of its steps.
export function turnUsage(t: Transcript, turnId: string): Usage | null {
  const own = t.turns[turnId]?.usage;
  if (own) return own;
  return sumUsage(t.order.map((id) => t.steps[id]).filter((s) => s?.turnId === turnId).map((s) => s!.usage));
}

// What the whole session has cost so far: the sum of its turns' figures.
// One pass over the steps, so a long transcript costs little.
export function sessionUsage(t: Transcript): Usage | null {
  const steps: Record<string, (Usage | null)[]> = {};
  for (const id of t.order) {
    const s = t.steps[id]!;
    (steps[s.turnId] ??= []).push(s.usage);
  }
  const turns = new Set([...Object.keys(t.turns), ...Object.keys(steps)]);
  return sumUsage([...turns].map((id) => t.turns[id]?.usage ?? sumUsage(steps[id] ?? [])));
}

// The model that answered each turn, on the turn's last step that is not
// the user's: step id to "provider/model".
export function answeredBy(t: Transcript): Record<string, string> {
  const last: Record<string, string> = {};
  for (const id of t.order) {
    const s = t.steps[id]!;
    if (s.role !== 'user' && !s.interaction) last[s.turnId] = id;
  }
  const out: Record<string, string> = {};
  for (const [turnId, stepId] of Object.entries(last)) {
    const u = t.turns[turnId]?.unit;
    if (u) out[stepId] = u.provider ? `${u.provider}/${u.model}` : u.model;
  }
  return out;
}

// The last step of each completed turn (the steps a turn can be forked at).
export function turnEnds(t: Transcript): Set<string> {
  const last: Record<string, string> = {};
  for (const id of t.order) {
    const s = t.steps[id]!;
    if (s.role !== 'user' && !s.interaction) last[s.turnId] = id;
  }
  return new Set(Object.entries(last).filter(([turnId]) => t.turns[turnId]?.state === 'completed').map(([, id]) => id));
}

// Milliseconds between two RFC 3339 times, or null.
export function duration(from: string, to: string): number | null {
  if (!from || !to) return null;
  const a = Date.parse(from);
  const b = Date.parse(to);
  return Number.isFinite(a) && Number.isFinite(b) && b >= a ? b - a : null;
}

// The two sides of a change's hunks, read by the one diff reader every
// view uses.
export { diffSides } from '../../ui/unified_diff';

// What a tool's result begins with when the user, the mode or the review
// refused the call; the rest is the reason, if one was given.
const DENIED_PREFIX = 'permission denied: ';

// The reason of a refused call's result ('' when none was given), or null
// when the result is not a refusal.
export function denialReason(result: string): string | null {
  return result.startsWith(DENIED_PREFIX) ? result.slice(DENIED_PREFIX.length).trim() : null;
}

// A permission request's calls, their changes and answers, shared with the
// board's approval.
export {
  EDIT_CALL,
  WRITE_CALL,
  permissionAnswer,
  proposedChange,
  shownCapabilities,
  type CapabilityRequest,
  type CapabilityRisk,
  type ProposedChange,
  type ShownCapability,
} from '../../ui/approval_model';

// The tool names of the transcript's calls by their call id, so a request
// names a call as its step does.
export function toolNames(t: Transcript): Record<string, string> {
  const names: Record<string, string> = {};
  for (const id of t.order) {
    for (const b of t.steps[id]!.blocks) if (b.Type === 'tool_use' && b.ToolUseId && b.ToolName) names[b.ToolUseId] = b.ToolName;
  }
  return names;
}

// The last step of the newest answer (the one an undo takes back), or ''.
export function lastAnswerEnd(t: Transcript): string {
  for (let i = t.order.length - 1; i >= 0; i--) {
    const s = t.steps[t.order[i]!]!;
    if (s.role !== 'user' && !s.interaction) return s.id;
  }
  return '';
}

// The files the turns an undo takes back changed: those of the newest
// answer's turn and of every turn after it, each once, in the order they
// were first changed. The undo rewinds the conversation only; these files
// stay as the turns left them.
export function rewoundFiles(t: Transcript): string[] {
  const end = lastAnswerEnd(t);
  if (!end) return [];
  const from = t.steps[end]!.turnId;
  const turns: string[] = [];
  for (const id of t.order) {
    const turn = t.steps[id]!.turnId;
    if (!turns.includes(turn)) turns.push(turn);
  }
  const gone = new Set(turns.slice(turns.indexOf(from)));
  const files: string[] = [];
  const add = (path: string) => {
    if (path && !files.includes(path)) files.push(path);
  };
  for (const id of t.order) {
    const s = t.steps[id]!;
    if (gone.has(s.turnId)) s.fileChanges.forEach((c) => add(c.Path));
  }
  for (const turn of gone) (t.turns[turn]?.fileChanges ?? []).forEach((c) => add(c.Path));
  return files;
}

// The tool names a user wrote, one a line (or apart by commas or spaces),
// each once, in their order.
export function toolList(text: string): string[] {
  return [...new Set(text.split(/[\s,]+/).filter((x) => x))];
}

// The members of a kind's configuration that its save takes: a save
// replaces the whole configuration, so every one of them goes back as it
// was read, and only the auto-allowed tools change.
const KIND_SAVE_FIELDS = [
  'Kind', 'DisplayName', 'UserCreatable', 'SystemManaged', 'RolePromptRef', 'SystemFragmentRefs',
  'DefaultBundleIDs', 'AutoAllowTools', 'AutoAllowCandidates', 'EnvironmentContext', 'NamePool', 'RandomName',
  'SkillIDs', 'DefaultCardRefs', 'Primary', 'Fast', 'Execution', 'Review', 'Summary', 'CompactionPolicy',
  'StoragePolicy', 'MaxTurns',
] as const;

export function kindSaveRequest<V>(config: Record<string, V>, autoAllowed: string[]): Record<string, V | string[]> {
  const taken = new Set<string>(KIND_SAVE_FIELDS.map((k) => k.toLowerCase()));
  const req: Record<string, V | string[]> = {};
  let tools = 'AutoAllowTools';
  for (const [k, v] of Object.entries(config)) {
    if (!taken.has(k.toLowerCase())) continue;
    if (k.toLowerCase() === tools.toLowerCase()) tools = k;
    else if (v !== undefined && v !== null) req[k] = v;
  }
  req[tools] = autoAllowed;
  return req;
}
