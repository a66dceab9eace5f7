// What the conversation shows of an agent's plans and goal: a plan put to
// the user for approval, a task card proposed as the goal's card, the
// answers the agent reads for either, and the active goal's budget with
// the model's last assessment of it. Pure functions over the transcript
// and the agent's status.
import type { Interaction, Transcript } from './model';

// The interaction types of the two proposals.
export const PLAN_APPROVAL = 'plan_approval';
export const GOAL_CARD = 'goal_card_submit';

export function isProposal(it: Interaction | null): boolean {
  return !!it && (it.type === PLAN_APPROVAL || it.type === GOAL_CARD);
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
