// The transcript the conversation shows: stored history and live events
// give the same steps, tool steps carry their result and duration, stored
// permission requests come back answered, and diffs split into sides.
import { describe, expect, it } from 'vitest';
import { answeredBy, applySteps, applyTurn, diffSides, duration, empty, fromHistory, sessionUsage, turnUsage, type StepEvent } from '../../src/views/conversation/model';

const ev = (Kind: string, StepId: string, more: Partial<StepEvent> = {}): StepEvent => ({ Kind, StepId, TurnId: 't1', ...more });

describe('transcript', () => {
  it('streams text, folds reasoning and closes a tool step', () => {
    const t = applySteps(empty, [
      ev('step.opened', 'a', { Role: 'assistant', StepType: 'text', Block: { Type: 'text', Text: '' } }),
      ev('block.delta', 'a', { Delta: 'Hel' }),
      ev('block.delta', 'a', { Delta: 'lo' }),
      ev('step.opened', 'r', { Role: 'assistant', StepType: 'text', Block: { Type: 'thinking', Text: '' } }),
      ev('block.delta', 'r', { Delta: 'hmm' }),
      ev('step.opened', 'x', { Role: 'assistant', StepType: 'tool_call', Time: '2026-01-01T00:00:00Z', Block: { Type: 'tool_use', ToolName: 'read', Input: '{}' } }),
      ev('block.appended', 'x', { Block: { Type: 'tool_result', Text: 'hello' } }),
      ev('step.closed', 'x', { Time: '2026-01-01T00:00:00.250Z' }),
      ev('step.opened', 's', { StepType: 'turn_start' }),
    ]);
    expect(t.order).toEqual(['a', 'r', 'x']);
    expect(t.steps['a']!.blocks[0]!.Text).toBe('Hello');
    expect(t.steps['r']!.reasoning).toBe('hmm');
    const x = t.steps['x']!;
    expect([x.closed, x.blocks[1]!.Text, duration(x.startedAt, x.completedAt)]).toEqual([true, 'hello', 250]);
  });

  it('leaves the earlier transcript as it was', () => {
    const one = applySteps(empty, [ev('step.opened', 'a', { Block: { Type: 'text', Text: 'x' } })]);
    const two = applySteps(one, [ev('block.delta', 'a', { Delta: 'y' })]);
    expect(one.steps['a']!.blocks[0]!.Text).toBe('x');
    expect(two.steps['a']!.blocks[0]!.Text).toBe('xy');
  });

  it("shows a message taken into a running turn as its sender's, stored or live", () => {
    const block = { Type: 'text', Text: 'also check the tests' };
    const stored = fromHistory({ Steps: [{ Id: 'i', TurnId: 't1', Role: 'assistant', Type: 'user_inject', Content: [block] }] });
    const live = applySteps(empty, [ev('step.opened', 'i', { Role: 'assistant', StepType: 'user_inject', Block: block })]);
    for (const t of [stored, live]) {
      expect([t.steps['i']!.role, t.steps['i']!.blocks[0]!.Text]).toEqual(['user', 'also check the tests']);
    }
  });

  it('reads a stored history with its answered permission request and file changes', () => {
    const t = fromHistory({
      Steps: [
        { Id: 'u', TurnId: 'u1', Role: 'user', Type: 'text', Content: [{ Type: 'text', Text: 'go' }] },
        { Id: 's', TurnId: 't1', Role: 'assistant', Type: 'turn_start' },
        {
          Id: 'p', TurnId: 't1', Role: 'assistant', Type: 'permission', RequestId: 'call_w',
          Content: [
            { Type: 'text', Text: '{"reason":"r","toolCalls":[{"callableId":"project.write"}]}' },
            { Type: 'text', Text: '{"allowed":false,"answer":"{}"}' },
          ],
        },
      ],
      Turns: [{ Id: 't1', State: 'completed', FileChanges: [{ Path: 'b.txt', DiffContent: '@@ -1 +1 @@\n-a\n+b' }],
        RequestStats: [{ Usage: { InputTokens: 3, OutputTokens: 2, CostTotal: 0.5 } }, { Usage: { InputTokens: 1, OutputTokens: 1 } }] }],
    });
    expect(t.order).toEqual(['u', 'p', 't1-files']);
    expect(t.steps['p']!.interaction).toMatchObject({ type: 'permission', requestId: 'call_w', resolved: true, allowed: false });
    expect(t.steps['t1-files']!.fileChanges[0]!.Path).toBe('b.txt');
    expect(turnUsage(t, 't1')).toMatchObject({ InputTokens: 4, OutputTokens: 3, CostTotal: 0.5 });
  });

  it('follows the turn state and the unit in use', () => {
    let t = applyTurn(empty, { Kind: 'turn.started', TurnId: 't1', Payload: { state: 'running' } });
    t = applyTurn(t, { Kind: 'turn.unit_changed', TurnId: 't1', Payload: { model: 'm', provider: 'p' } });
    t = applyTurn(t, { Kind: 'turn.paused', TurnId: 't1' });
    expect([t.turns['t1']!.state, t.unit]).toEqual(['paused', { model: 'm', provider: 'p' }]);
  });

  it('splits a unified diff into its two sides', () => {
    expect(diffSides('@@ -1,2 +1,2 @@\n same\n-old\n+new')).toEqual({ before: 'same\nold', after: 'same\nnew' });
  });
});

describe('session figures', () => {
  it("sums every turn's tokens and names the model that answered each turn", () => {
    const t = fromHistory({
      Steps: [
        { Id: 'u1', TurnId: 't1', Role: 'user' },
        { Id: 'a1', TurnId: 't1', Role: 'assistant', Usage: { TotalTokens: 5 } },
        { Id: 'a2', TurnId: 't1', Role: 'assistant', Usage: { TotalTokens: 7 } },
        { Id: 'u2', TurnId: 't2', Role: 'user' },
        { Id: 'b1', TurnId: 't2', Role: 'assistant' },
      ],
      Turns: [
        { Id: 't1' },
        { Id: 't2', Usage: { TotalTokens: 30 }, Unit: { model: 'x', provider: 'y' }, RequestStats: [{ Provider: 'p', Model: 'm' }] },
      ],
    });
    expect(sessionUsage(t)?.TotalTokens).toBe(42);
    expect(answeredBy(t)).toEqual({ b1: 'p/m' });
    const live = applyTurn(t, { Kind: 'turn.unit_changed', TurnId: 't1', Payload: { model: 'n', provider: 'q' } });
    expect(answeredBy(live)).toEqual({ a2: 'q/n', b1: 'p/m' });
  });
});
