// The conversation's plans and goal: a stored proposal known by its step,
// the answers the agent reads, the request's parts, the last assessment
// and the goal's budget.
import { describe, expect, it } from 'vitest';
import { applySteps, empty, fromHistory, type Transcript } from '../../src/views/conversation/model';
import {
  goalCardAnswer,
  goalCardRequest,
  isProposal,
  lastAssessment,
  planAnswer,
  planRequest,
  turnsLeft,
} from '../../src/views/conversation/plan';

const request = { plan: '## Goal\nShip', tasks: [{ id: 'a', subject: 'first', status: 'pending' }], editable: true, goalActive: false };

describe('stored proposals', () => {
  it.each([
    ['plan_approval', 'pending', [request], false, undefined],
    ['plan_approval', 'resolved', [request, { decision: 'start_workflow' }], true, 'start_workflow'],
    ['goal_card_submit', 'pending', [{ cardId: 'c1' }], false, undefined],
  ])('%s %s', (type, status, blocks, resolved, decision) => {
    const t = fromHistory({
      Steps: [
        {
          Id: 's',
          TurnId: 't',
          Type: type,
          Role: 'assistant',
          RequestId: 'r1',
          InteractionStatus: status,
          Content: blocks.map((b) => ({ Type: 'text', Text: JSON.stringify(b) })),
        },
      ],
    });
    const it = t.steps['s']!.interaction;
    expect(isProposal(it)).toBe(true);
    expect(it).toMatchObject({ type, requestId: 'r1', resolved });
    expect(it!.decision).toBe(decision);
  });

  it('takes the decision from the resolved event', () => {
    let t = applySteps(empty, [
      { Kind: 'step.interaction_requested', StepId: 's', TurnId: 't', InteractionType: 'plan_approval', RequestId: 'r', Task: request },
    ]);
    expect(t.steps['s']!.interaction).toMatchObject({ resolved: false });
    t = applySteps(t, [{ Kind: 'step.interaction_resolved', StepId: 's', TurnId: 't', Task: { decision: 'reject' } }]);
    expect(t.steps['s']!.interaction).toMatchObject({ resolved: true, decision: 'reject' });
  });

  it('is no proposal for a permission or a question', () => {
    expect(isProposal({ type: 'permission', requestId: 'r', task: {}, resolved: false })).toBe(false);
    expect(isProposal(null)).toBe(false);
  });
});

describe('answers', () => {
  it.each([
    [planAnswer('approve'), { decision: 'approve' }],
    [planAnswer('start_workflow'), { decision: 'start_workflow' }],
    [planAnswer('edit', { editedPlan: 'new' }), { decision: 'edit', editedPlan: 'new' }],
    [planAnswer('reject', { feedback: '  too big ' }), { decision: 'reject', feedback: 'too big' }],
    [planAnswer('reject', { feedback: ' ' }), { decision: 'reject' }],
    [goalCardAnswer('approve'), { decision: 'approve' }],
    [goalCardAnswer('reject', 'wrong card'), { decision: 'reject', feedback: 'wrong card' }],
  ])('%s', (json, want) => {
    expect(JSON.parse(json)).toEqual(want);
  });

  it('reads the parts of a request', () => {
    expect(planRequest(request)).toEqual({ title: '', plan: '## Goal\nShip', tasks: [{ id: 'a', subject: 'first', status: 'pending' }], editable: true, goalActive: false });
    expect(planRequest({ ...request, title: 'Ship it' }).title).toBe('Ship it');
    expect(planRequest({})).toEqual({ title: '', plan: '', tasks: [], editable: true, goalActive: false });
    expect(goalCardRequest({ cardId: 'c', interpretedGoal: 'g' })).toEqual({ cardId: 'c', goal: 'g' });
  });
});

describe('goal', () => {
  const withCalls = (...inputs: string[]): Transcript =>
    fromHistory({
      Steps: inputs.map((input, i) => ({
        Id: `s${i}`,
        TurnId: 't',
        Type: 'tool_call',
        Role: 'assistant',
        Content: [{ Type: 'tool_use', ToolName: i === 0 ? 'read' : 'turn_assess', Input: input }],
      })),
    });

  it('reads the newest assessment', () => {
    expect(lastAssessment(withCalls('{}', '{"Decision":"ready_for_review","Reason":"old"}', '{"Decision":"complete_candidate","Reason":"tests pass"}'))).toEqual({
      decision: 'complete_candidate',
      reason: 'tests pass',
    });
    expect(lastAssessment(withCalls('{}'))).toBeNull();
  });

  it.each([
    [{ TurnCount: 3, MaxTurns: 10 }, 7],
    [{ TurnCount: 12, MaxTurns: 10 }, 0],
    [{ TurnCount: 3 }, null],
  ])('%j leaves %s turns', (g, left) => {
    expect(turnsLeft(g)).toBe(left);
  });
});
