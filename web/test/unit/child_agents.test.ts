// A delegated child agent as the conversation and the workspace show it:
// which steps delegate and to what kind, the child's progress as its
// reports arrive, its result, the child's name, and the agent tree.
import { describe, expect, it } from 'vitest';
import type { AgentRef } from '../../src/gateway/api';
import {
  childAskerOf,
  childCallOf,
  childrenAsking,
  childProgressOf,
  childResultOf,
  isChildOf,
  shownAgentState,
} from '../../src/views/conversation/child_agents';
import { applySteps, empty, fromHistory, type Step, type StepEvent } from '../../src/views/conversation/model';
import { agentTree } from '../../src/views/workspace/model';

const use = (ToolName: string, Input: string) => ({ Type: 'tool_use', ToolName, ToolUseId: 'call_7', Input });

describe('a delegating step', () => {
  it('is known by its tool, with the kind of child it starts', () => {
    const cases: { name: string; input: string; kind: string | null }[] = [
      { name: 'fork_explore', input: '{"Description":"find X","Prompt":"p"}', kind: 'explorer' },
      { name: 'fork_review', input: '{}', kind: 'reviewer' },
      { name: 'fork_general', input: 'not json', kind: 'general' },
      { name: 'workspace.agent_spawn_by_type', input: '{"AgentKind":"scout"}', kind: 'scout' },
      { name: 'read', input: '{"path":"a"}', kind: null },
    ];
    for (const c of cases) {
      const t = fromHistory({ Steps: [{ Id: 's', TurnId: 't', Role: 'assistant', Content: [use(c.name, c.input)] }] });
      expect(childCallOf(t.steps['s']!)?.kind ?? null).toBe(c.kind);
    }
    const t = fromHistory({ Steps: [{ Id: 's', TurnId: 't', Content: [use('fork_explore', '{"Description":"find X"}')] }] });
    expect(childCallOf(t.steps['s']!)).toEqual({ kind: 'explorer', toolUseId: 'call_7', description: 'find X' });
  });

  it('follows the child from its reports to its result', () => {
    const open: StepEvent = { Kind: 'step.opened', StepId: 's', TurnId: 't', Role: 'assistant', Block: use('fork_explore', '{}') };
    let t = applySteps(empty, [open]);
    expect(childProgressOf(t.steps['s']!)).toBeNull();
    expect(childResultOf(t.steps['s']!)).toEqual({ state: 'running', text: '' });
    const report = (Phase: string, SearchCount: number, ReadCount: number): StepEvent => ({
      Kind: 'step.execution_progress',
      StepId: 's',
      TurnId: 't',
      Progress: JSON.stringify({ phase: Phase, searchCount: SearchCount, readCount: ReadCount, activeWork: [] }),
    });
    t = applySteps(t, [report('searching', 1, 0), report('reading', 2, 3)]);
    expect(childProgressOf(t.steps['s']!)).toEqual({ phase: 'reading', searches: 2, reads: 3, action: '' });
    t = applySteps(t, [
      { Kind: 'block.appended', StepId: 's', TurnId: 't', Block: { Type: 'tool_result', ToolUseId: 'call_7', Text: 'X is in a.ts' } },
      { Kind: 'step.closed', StepId: 's', TurnId: 't' },
    ]);
    expect(childResultOf(t.steps['s']!)).toEqual({ state: 'done', text: 'X is in a.ts' });
    // A history read while the child worked holds the spawn call's answer;
    // the result the child delivers comes after it.
    let read = fromHistory({
      Steps: [
        {
          Id: 's',
          TurnId: 't',
          Closed: false,
          Content: [use('fork_explore', '{}'), { Type: 'tool_result', ToolUseId: 'call_7', Text: '{"ChildActorId":"c1"}' }],
        },
      ],
    });
    read = applySteps(read, [
      { Kind: 'block.appended', StepId: 's', TurnId: 't', Block: { Type: 'tool_result', ToolUseId: 'call_7', Text: 'found it' } },
      { Kind: 'step.closed', StepId: 's', TurnId: 't' },
    ]);
    expect(childResultOf(read.steps['s']!)).toEqual({ state: 'done', text: 'found it' });
    // A stored history keeps the last report.
    const stored = fromHistory({ Steps: [{ Id: 's', TurnId: 't', Content: [use('fork_explore', '{}')], Progress: '{"phase":"reading","readCount":4}' }] });
    expect(childProgressOf(stored.steps['s']!)?.reads).toBe(4);
    const failed = fromHistory({ Steps: [{ Id: 's', TurnId: 't', Content: [use('fork_explore', '{}')], Error: 'child agent: empty task text' }] });
    expect(childResultOf(failed.steps['s']!).state).toBe('failed');
  });

  it('finds its child by the tool call the child answers', () => {
    expect(isChildOf('explorer-3-call_7', 'call_7')).toBe(true);
    expect(isChildOf('explorer-3-call_77', 'call_7')).toBe(false);
    expect(isChildOf('explorer-3-', '')).toBe(false);
  });
});

describe('agentTree', () => {
  const a = (ActorId: string, ParentAgentId?: string) =>
    ({ Id: ActorId, ActorId, ProjectId: 'p', DisplayName: ActorId, AgentKind: 'coder', ...(ParentAgentId ? { ParentAgentId } : {}) }) as AgentRef;

  it('puts each child under its parent, a level deeper', () => {
    const tree = agentTree([a('c1', 'p1'), a('p1'), a('g1', 'c1'), a('p2'), a('orphan', 'gone'), a('c2', 'p1')]);
    expect(tree.map((x) => `${x.agent.ActorId}:${x.depth}`)).toEqual(['p1:0', 'c1:1', 'g1:2', 'c2:1', 'p2:0', 'orphan:0']);
  });

  it('shows every agent once even when the records loop', () => {
    const tree = agentTree([a('x', 'y'), a('y', 'x'), a('z', 'z')]);
    expect(tree.map((x) => `${x.agent.ActorId}:${x.depth}`)).toEqual(['z:0', 'x:0', 'y:1']);
  });
});

describe('who asks', () => {
  it.each([
    ['the child, by the name its parent gave', { childName: 'Chart Whale', childAgentId: 'a1' }, 'Chart Whale'],
    ['the child, by its id without a name', { childAgentId: 'a1' }, 'a1'],
    ['nobody else, for the agent\'s own request', { toolCalls: [] }, ''],
  ])('a request names %s', (_, task, name) => {
    expect(childAskerOf(task)).toBe(name);
  });
});

describe('a child that waits on the user', () => {
  const ask = (id: string, task: Record<string, unknown>, resolved = false) =>
    ({ id, interaction: { type: 'plan_approval', requestId: 'r', task, resolved } }) as unknown as Step;
  it.each([
    ['its open request', [ask('s1-child-r1', { childName: 'Latch Pony' })], ['s1']],
    ['no answered request', [ask('s1-child-r1', { childName: 'Latch Pony' }, true)], []],
    ["not the agent's own request", [ask('t-plan-r1', {})], []],
  ])('marks the delegating step by %s', (_, steps, marked) => {
    expect([...childrenAsking(steps)]).toEqual(marked);
  });

  // The header reads the same steps as the child's block: a parent whose
  // child asks waits; one whose child's request was answered runs on.
  it.each([
    ['a running parent whose child asks', 'running', [ask('s1-child-r1', { childName: 'Latch Pony' })], 'waiting'],
    ["a running parent whose child's request was answered", 'running', [ask('s1-child-r1', { childName: 'Latch Pony' }, true)], 'running'],
    ['a running parent waiting on a request of its own', 'running', [ask('t-plan-r1', {})], 'running'],
    ['a paused parent whose child asks', 'paused', [ask('s1-child-r1', { childName: 'Latch Pony' })], 'paused'],
    ['an idle parent', 'idle', [], 'idle'],
  ])('the header shows %s as its state says, or waiting', (_, state, steps, shown) => {
    expect(shownAgentState(state, childrenAsking(steps))).toBe(shown);
  });
});
