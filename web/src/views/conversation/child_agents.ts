// What the conversation reads off a step that delegated work to a child
// agent: the child's kind and task, its latest progress report, and how it
// stands. The child is found among the workspace's agents by the tool call
// it answers, whose id its name ends with.

import type { Step } from './model';

export interface ChildCall {
  kind: string;
  toolUseId: string;
  description: string;
}

export interface ChildProgress {
  phase: string;
  searches: number;
  reads: number;
  action: string;
}

export type ChildState = 'running' | 'done' | 'failed';

// The delegating tools and the kind of child each starts.
const FORK_KINDS: Record<string, string> = {
  fork_explore: 'explorer',
  fork_review: 'reviewer',
  fork_general: 'general',
};
const SPAWN_BY_TYPE = new Set(['workspace.agent_spawn_by_type', 'workspace_agent_spawn_by_type']);

function inputOf(text: string | undefined): Record<string, unknown> {
  try {
    const v: unknown = JSON.parse(text ?? '');
    return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// The delegation a step makes; null for any other step.
export function childCallOf(step: Step): ChildCall | null {
  const tool = step.blocks.find((b) => b.Type === 'tool_use');
  const name = tool?.ToolName ?? '';
  const input = inputOf(tool?.Input);
  const kind = FORK_KINDS[name] ?? (SPAWN_BY_TYPE.has(name) ? str(input['AgentKind']) || 'general' : '');
  if (!tool || !kind) return null;
  return { kind, toolUseId: tool.ToolUseId ?? '', description: str(input['Description']) };
}

// The child's latest report, as its parent forwards it
// ({"phase", "searchCount", "readCount", "action", ...}); null before its
// first.
export function childProgressOf(step: Step): ChildProgress | null {
  if (!step.progress) return null;
  const p = inputOf(step.progress);
  return { phase: str(p['phase']), searches: num(p['searchCount']), reads: num(p['readCount']), action: str(p['action']) };
}

// The child's result once it delivered one, and how it stands. The
// result is the step's last tool result: a history read while the child
// worked holds the spawn call's own answer before it.
export function childResultOf(step: Step): { state: ChildState; text: string } {
  const result = [...step.blocks].reverse().find((b) => b.Type === 'tool_result');
  if (step.error || result?.IsError) return { state: 'failed', text: step.error || result?.Text || '' };
  if (step.closed) return { state: 'done', text: result?.Text ?? '' };
  return { state: 'running', text: '' };
}

// The name of the delegated child whose request a parent's conversation
// shows, as the parent added it to the request; "" for the agent's own
// request. A child's request without a name is still a child's: it is
// named by its agent id.
export function childAskerOf(task: Record<string, unknown>): string {
  return str(task['childName']) || str(task['childAgentId']);
}

// The delegating steps whose child waits on the user: a child's request is
// shown under the id "<delegating step>-child-<request>" until answered.
export function childrenAsking(steps: Iterable<Step>): Set<string> {
  const out = new Set<string>();
  for (const s of steps) {
    const it = s.interaction;
    if (!it || it.resolved || !childAskerOf(it.task)) continue;
    const at = s.id.lastIndexOf('-child-');
    if (at > 0) out.add(s.id.slice(0, at));
  }
  return out;
}

// The agent's state as its conversation's header says it: a running agent
// whose delegated child waits on the user waits with it, as the child's
// block and the board say; its turn goes on once the child is answered.
export function shownAgentState(state: string, asking: ReadonlySet<string>): string {
  return state === 'running' && asking.size > 0 ? 'waiting' : state;
}

// Whether a workspace agent is the child answering `toolUseId`: a child's
// name is "<kind>-<n>-<tool call id>".
export function isChildOf(agentId: string, toolUseId: string): boolean {
  return toolUseId !== '' && agentId.endsWith(`-${toolUseId}`);
}
