// What the conversation shows of an agent's plans and goal: a plan put to
// the user for approval, a task card proposed as the goal's card, the
// goal's interpretation or a workflow's start put to the user to confirm,
// the answers the agent reads for each, and the active goal's budget with
// the model's last assessment of it. Pure functions over the transcript
// and the agent's status.
import type { Interaction, Transcript } from './model';

// The interaction types of the proposals. A workflow's start is put to
// the user as a goal confirmation, under the same type.
export const PLAN_APPROVAL = 'plan_approval';
export const GOAL_CARD = 'goal_card_submit';
export const GOAL_SUBMIT = 'goal_submit';
export const PROPOSAL_TYPES: readonly string[] = [PLAN_APPROVAL, GOAL_CARD, GOAL_SUBMIT];
// The type of a workflow start's step when the agent recreated it after a
// restart.
export const WORKFLOW_START_STEP = 'workflow_start';

export function isProposal(it: Interaction | null): boolean {
  return !!it && PROPOSAL_TYPES.includes(it.type);
}

export interface PlanTask {
  id: string;
  subject: string;
  status: string;
}

// A plan as its request shows it.
export interface PlanRequest {
  title: string;
  plan: string;
  tasks: PlanTask[];
  editable: boolean;
  goalActive: boolean;
}

function str(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

export function planRequest(task: Record<string, unknown>): PlanRequest {
  const tasks = Array.isArray(task['tasks']) ? (task['tasks'] as Record<string, unknown>[]) : [];
  return {
    title: str(task['title']),
    plan: str(task['plan']),
    tasks: tasks.map((x) => ({ id: str(x?.['id']), subject: str(x?.['subject']), status: str(x?.['status']) })),
    editable: task['editable'] !== false,
    goalActive: task['goalActive'] === true,
  };
}

// The task card a goal-card proposal names, and the goal as the model put
// it.
export function goalCardRequest(task: Record<string, unknown>): { cardId: string; goal: string } {
  return { cardId: str(task['cardId']), goal: str(task['interpretedGoal']) };
}

// A goal confirmation is a workflow's start when its step is one: the
// request's fields are the same for both, only the step's id tells them
// apart.
const WORKFLOW_START_INFIX = '-workflow-start-';

// A task card a starting workflow can take at once, and its status.
export interface FrontierTask {
  id: string;
  status: string;
}

// What a goal confirmation puts to the user. For a goal: what the user
// asked for and how the agent understands it. For a workflow's start: the
// map, where it leads and the task cards that can be taken at once, read
// from the start text the agent wrote; `frontier` is null when that text
// is not in the form the agent writes, and the card then shows the text
// as it is.
export type GoalProposal =
  | { kind: 'goal'; condition: string; goal: string }
  | { kind: 'workflow'; mapId: string; destination: string; frontier: FrontierTask[] | null; text: string };

// The start text's form: "Start workflow map <id>.", the destination, then
// one line "- <card> (<status>)" per task card that can be taken, or a
// line saying there is none.
const START_LINE = /^Start workflow map (.+)\.$/;
const FRONTIER_HEAD = 'Initial frontier:';
const FRONTIER_NONE = 'No frontier tasks yet.';
const FRONTIER_LINE = /^- (.+) \(([^()]*)\)$/;

function startFrontier(text: string): { mapId: string; frontier: FrontierTask[] | null } {
  const lines = text.split('\n');
  const start = START_LINE.exec(lines[0] ?? '');
  const head = lines.indexOf(FRONTIER_HEAD);
  if (!start || head < 0) return { mapId: '', frontier: null };
  const rest = lines.slice(head + 1).filter((l) => l.trim() !== '');
  if (rest.length === 1 && rest[0] === FRONTIER_NONE) return { mapId: start[1]!, frontier: [] };
  const frontier: FrontierTask[] = [];
  for (const l of rest) {
    const m = FRONTIER_LINE.exec(l);
    if (!m) return { mapId: start[1]!, frontier: null };
    frontier.push({ id: m[1]!, status: m[2]! });
  }
  return { mapId: start[1]!, frontier };
}

export function goalProposal(stepId: string, task: Record<string, unknown>): GoalProposal {
  const condition = str(task['condition']);
  const goal = str(task['interpretedGoal']);
  if (!stepId.includes(WORKFLOW_START_INFIX)) return { kind: 'goal', condition, goal };
  return { kind: 'workflow', destination: condition, text: goal, ...startFrontier(goal) };
}

// The decisions the page offers on a plan: approve it as it is (its tasks
// join the agent's list), approve it to run as a workflow on a new map,
// approve an edited text, or reject it with a reason.
export type PlanDecision = 'approve' | 'start_workflow' | 'edit' | 'reject';

// The answer to a plan, as the agent reads it.
export function planAnswer(decision: PlanDecision, opts: { editedPlan?: string; feedback?: string } = {}): string {
  const a: Record<string, string> = { decision };
  if (decision === 'edit' && opts.editedPlan !== undefined) a['editedPlan'] = opts.editedPlan;
  const feedback = opts.feedback?.trim();
  if (feedback) a['feedback'] = feedback;
  return JSON.stringify(a);
}

// The answer to a goal-card proposal: only an approval claims the card.
export function goalCardAnswer(decision: 'approve' | 'reject', feedback = ''): string {
  return JSON.stringify(feedback.trim() ? { decision, feedback: feedback.trim() } : { decision });
}

// The answer to a goal confirmation, a workflow's start included: the
// agent reads the decision and the feedback, and nothing else. Only an
// approval confirms the goal or starts the workflow; a rejection's
// feedback is what the agent revises by.
export function goalAnswer(decision: 'approve' | 'reject', feedback = ''): string {
  const reason = decision === 'reject' ? feedback.trim() : '';
  return JSON.stringify(reason ? { decision, feedback: reason } : { decision });
}

// The active goal as the agent's status gives it.
export interface GoalSummary {
  Condition?: string;
  Status?: string;
  Confirmed?: boolean;
  TurnCount?: number;
  MaxTurns?: number;
}

export interface Assessment {
  decision: string;
  reason: string;
}

// The model's newest assessment of its goal: the arguments of the last
// turn_assess call in the transcript, or null.
export function lastAssessment(t: Transcript): Assessment | null {
  for (let i = t.order.length - 1; i >= 0; i--) {
    const s = t.steps[t.order[i]!]!;
    const call = s.blocks.find((b) => b.Type === 'tool_use' && b.ToolName === 'turn_assess');
    if (!call) continue;
    try {
      const v: unknown = JSON.parse(call.Input ?? '');
      if (v && typeof v === 'object') {
        const r = v as Record<string, unknown>;
        return { decision: str(r['Decision']), reason: str(r['Reason']) };
      }
    } catch {
      // arguments still streaming, or not a record
    }
    return { decision: '', reason: '' };
  }
  return null;
}

// Turns left of the goal's budget; null without a budget.
export function turnsLeft(g: GoalSummary): number | null {
  if (!g.MaxTurns || g.MaxTurns <= 0) return null;
  return Math.max(0, g.MaxTurns - (g.TurnCount ?? 0));
}
