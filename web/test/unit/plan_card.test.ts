// The conversation's plans and goal: a stored proposal known by its step,
// the answers the agent reads, the request's parts, the last assessment
// and the goal's budget.
import { describe, expect, it } from 'vitest';
import { applySteps, empty, fromHistory, type Transcript } from '../../src/views/conversation/model';
import {
  goalAnswer,
  goalCardAnswer,
  goalCardRequest,
  goalProposal,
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
    ['goal_submit', 'pending', [{ condition: 'fix it', interpretedGoal: 'fix the login' }], false, undefined],
    ['goal_submit', 'resolved', [{ condition: 'fix it', interpretedGoal: 'x' }, { decision: 'reject', answer: '{}' }], true, 'reject'],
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
    [goalAnswer('approve'), { decision: 'approve' }],
    [goalAnswer('approve', 'a reason typed, then approved'), { decision: 'approve' }],
    [goalAnswer('reject', '  only the docs '), { decision: 'reject', feedback: 'only the docs' }],
    [goalAnswer('reject', ' '), { decision: 'reject' }],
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

describe('goal confirmations', () => {
  const start = (frontier: string) =>
    `Start workflow map map.v2.\nDestination: Ship it\n\nInitial frontier:\n${frontier}`;

  it.each([
    ['a goal', 't1-goal-submit-r1', { condition: 'fix it', interpretedGoal: 'fix the login' }, { kind: 'goal', condition: 'fix it', goal: 'fix the login' }],
    [
      "a workflow's start",
      't1-workflow-start-r1',
      { condition: 'Ship it', interpretedGoal: start('- draft (todo)\n- check (backlog)') },
      { kind: 'workflow', mapId: 'map.v2', destination: 'Ship it', frontier: [{ id: 'draft', status: 'todo' }, { id: 'check', status: 'backlog' }] },
    ],
    [
      'a workflow with nothing to take yet',
      't1-workflow-start-r1',
      { condition: 'Ship it', interpretedGoal: start('No frontier tasks yet.') },
      { kind: 'workflow', mapId: 'map.v2', frontier: [] },
    ],
    [
      'a start text of another form, shown as it is',
      't1-workflow-start-r1',
      { condition: 'Ship it', interpretedGoal: 'Begin the map' },
      { kind: 'workflow', mapId: '', frontier: null, text: 'Begin the map' },
    ],
    [
      'a frontier line of another form',
      't1-workflow-start-r1',
      { condition: 'Ship it', interpretedGoal: start('- draft (todo)\nand more') },
      { kind: 'workflow', mapId: 'map.v2', frontier: null },
    ],
  ])('reads %s', (_, stepId, task, want) => {
    expect(goalProposal(stepId, task)).toMatchObject(want);
  });

  it("takes a workflow start's step recreated after a restart as a goal confirmation", () => {
    const t = fromHistory({
      Steps: [
        {
          Id: 't1-workflow-start-r1',
          TurnId: 't1',
          Type: 'workflow_start',
          Role: 'assistant',
          RequestId: 'r1',
          InteractionStatus: 'pending',
          Content: [{ Type: 'text', Text: JSON.stringify({ condition: 'Ship it', interpretedGoal: 'x' }) }],
        },
      ],
    });
    const it = t.steps['t1-workflow-start-r1']!.interaction;
    expect(it).toMatchObject({ type: 'goal_submit', requestId: 'r1', resolved: false });
    expect(goalProposal('t1-workflow-start-r1', it!.task)).toMatchObject({ kind: 'workflow', destination: 'Ship it' });
  });

  it('takes a live confirmation as a proposal and its answer from the resolved event', () => {
    let t = applySteps(empty, [
      {
        Kind: 'step.interaction_requested',
        StepId: 't1-goal-submit-r',
        TurnId: 't1',
        InteractionType: 'goal_submit',
        RequestId: 'r',
        Task: { condition: 'fix it', interpretedGoal: 'fix the login' },
      },
    ]);
    expect(isProposal(t.steps['t1-goal-submit-r']!.interaction)).toBe(true);
    t = applySteps(t, [{ Kind: 'step.interaction_resolved', StepId: 't1-goal-submit-r', TurnId: 't1', Task: { decision: 'approve' } }]);
    expect(t.steps['t1-goal-submit-r']!.interaction).toMatchObject({ resolved: true, decision: 'approve' });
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
