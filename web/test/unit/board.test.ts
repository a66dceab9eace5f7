// The board's order and state: agents waiting on the user come first by
// how pressing their need is, then as the workbench ranks their cards; a
// delegated child says for whom it works; the live list keeps the newest
// version; the snapshot's cards fall into their slots; a stored history's
// unanswered request is the one answered; a gate waiting in progress
// waits for the user.
import { describe, expect, it } from 'vitest';
import type { AgentListItem } from '../../src/gateway/api';
import { translator } from '../../src/i18n';
import {
  EMPTY_LIST,
  activitySentence,
  agentOf,
  applyListState,
  approvalAnswer,
  cardReason,
  cardTitle,
  delegatedBy,
  eventTime,
  idleSeconds,
  layoutOf,
  needOf,
  waitingGates,
  gateSentence,
  orderAgents,
  pendingRequest,
  snapshotOf,
  TAIL_CHARS,
  withStep,
  withWaitingParents,
  withoutLeftAgents,
  type Snapshot,
} from '../../src/views/board/model';

function item(id: string, name: string, runtime: Record<string, unknown> = {}): AgentListItem {
  return { ActorId: id, DisplayName: name, AgentKind: 'coder', ProjectId: 'p', Runtime: runtime } as AgentListItem;
}

describe('needs', () => {
  it.each([
    [{ AskUserPending: true, State: 'running' }, 'question'],
    [{ ApprovalPending: true }, 'permission'],
    [{ PlanApprovalPending: true }, 'approval'],
    [{ GoalSubmitPending: true }, 'approval'],
    [{ State: 'failed', Error: 'boom' }, 'failure'],
    [{ State: 'running' }, null],
    [{ State: 'completed' }, null],
  ])('%j needs %s', (rt, need) => {
    expect(needOf(rt)).toBe(need);
  });

  it('shows a waiting agent as waiting whatever its run says', () => {
    expect(agentOf(item('a', 'A', { AskUserPending: true, State: 'running' })).state).toBe('waiting');
    expect(agentOf(item('a', 'A', { State: 'failed' })).state).toBe('failed');
  });
});

describe('delegated children', () => {
  const lead = agentOf(item('lead', 'Lead'));
  const byId = new Map([[lead.actorId, lead]]);
  it.each([
    ['its parent', { ParentAgentId: 'lead' }, 'Lead'],
    ['its parent, however the id is spelled', { ParentAgentID: 'lead' }, 'Lead'],
    ['nobody, for an agent of its own', {}, ''],
    ['nobody once its parent left the list', { ParentAgentId: 'gone' }, ''],
  ])('a child works for %s', (_, link, name) => {
    const child = agentOf({ ...item('c', 'Forge Bee', { ApprovalPending: true }), ...link } as AgentListItem);
    expect(delegatedBy(child, byId)).toBe(name);
  });

  it.each([
    ['a question', { AskUserPending: true }, 'waiting'],
    ['a permission', { ApprovalPending: true }, 'waiting'],
    ['a plan', { PlanApprovalPending: true }, 'waiting'],
    ['nothing', { State: 'running' }, 'running'],
    ['nothing, having failed', { State: 'failed' }, 'running'],
  ])('a parent whose child asks %s is shown %s', (_, rt, state) => {
    const parent = agentOf(item('lead', 'Lead', { State: 'running' }));
    const child = agentOf({ ...item('c', 'Forge Bee', rt), ParentAgentId: 'lead' } as AgentListItem);
    const other = agentOf(item('o', 'Other', { State: 'running' }));
    const shown = withWaitingParents([parent, child, other]);
    expect(shown[0]!.state).toBe(state);
    expect(shown[2]!.state).toBe('running');
  });
});

describe('order', () => {
  const snapshot: Snapshot = {
    Cards: [
      { ID: 'agent:idle-low', Kind: 'agent', Title: '', Score: 5, Slot: 'side', Pinned: false },
      { ID: 'agent:idle-high', Kind: 'agent', Title: '', Score: 30, Slot: 'main', Pinned: false },
      { ID: 'agent:failed', Kind: 'agent', Title: '', Score: 99, Slot: 'side', Pinned: false },
    ],
  };
  const agents = [
    item('failed', 'F', { State: 'failed' }),
    item('idle-low', 'L', { State: 'idle' }),
    item('asks', 'Q', { AskUserPending: true }),
    item('unboarded', 'A', {}),
    item('permits', 'P', { ApprovalPending: true }),
    item('idle-high', 'H', { State: 'idle' }),
  ].map(agentOf);

  it('puts what needs the user first, then the board, then the name', () => {
    expect(orderAgents(agents, snapshot).map((a) => a.actorId)).toEqual([
      'asks',
      'permits',
      'failed',
      'idle-high',
      'idle-low',
      'unboarded',
    ]);
  });
});

describe('live list', () => {
  it('keeps the newest version and merges a change list', () => {
    let l = applyListState(EMPTY_LIST, { Version: 2, Full: true, Items: [item('a', 'A'), item('b', 'B')] });
    l = applyListState(l, { Version: 3, Items: [item('b', 'B2')] });
    expect([...l.items.values()].map((i) => i['DisplayName'])).toEqual(['A', 'B2']);
    // A read that answers after the newer event changes nothing.
    expect(applyListState(l, { Version: 2, Full: true, Items: [] })).toBe(l);
    expect(applyListState(l, { Version: 3, Items: [item('c', 'C')] })).toBe(l);
    expect(applyListState(l, { Version: 4, Full: true, Items: [item('c', 'C')] }).items.size).toBe(1);
  });
});

describe('layout', () => {
  it('puts each card in its slot, highest score first, and finds the captured one', () => {
    const l = layoutOf({
      Cards: [
        { ID: 's1', Kind: 'agent', Title: '', Score: 4, Slot: 'side', Pinned: false },
        { ID: 'm', Kind: 'agent', Title: '', Score: 9, Slot: 'main', Pinned: true },
        { ID: 's2', Kind: 'app', Title: '', Score: 6, Slot: 'side', Pinned: false },
        { ID: 't', Kind: 'terminal', Title: '', Score: 12, Slot: 'term', Pinned: false },
        { ID: 'h', Kind: 'app', Title: '', Score: 1, Slot: 'hidden', Pinned: false, Hidden: true },
      ],
      Maximized: 's1',
    });
    expect([l.main?.ID, l.side.map((c) => c.ID), l.term.map((c) => c.ID), l.hidden.map((c) => c.ID), l.captured?.ID]).toEqual([
      'm',
      ['s2', 's1'],
      ['t'],
      ['h'],
      's1',
    ]);
    expect(layoutOf(null).main).toBeNull();
  });

  it('reads a card id whichever way the snapshot names it', () => {
    const s = snapshotOf({ Cards: [{ Id: 'terminal', Slot: 'term' }, { ID: 'agent:a', Slot: 'main' }, { Slot: 'side' }] });
    expect(s.Cards?.map((c) => c.ID)).toEqual(['terminal', 'agent:a']);
    expect(snapshotOf(null).Cards).toEqual([]);
    expect(snapshotOf({ Generation: 7n }).Generation).toBe(7);
  });
});

describe('idle time', () => {
  it.each([
    ['2026-01-01T00:00:00Z', 90],
    ['2026-01-01T00:02:00Z', 0],
    ['', null],
    ['not a time', null],
  ])('since %s is %s', (since, n) => {
    expect(idleSeconds(since, new Date('2026-01-01T00:01:30Z'))).toBe(n);
  });
});

describe('live tail', () => {
  it('follows the latest step\'s text and keeps its end', () => {
    let tail = ['Hello', ', world'].reduce((t, d) => withStep(t, { Kind: 'block.delta', Delta: d }), 'old');
    expect(tail).toBe('oldHello, world');
    tail = withStep(tail, { Kind: 'step.opened' });
    expect(tail).toBe('');
    tail = withStep(tail, { Kind: 'block.delta', Delta: 'x'.repeat(TAIL_CHARS + 5) });
    expect(tail.length).toBe(TAIL_CHARS);
    expect(withStep('kept', { Kind: 'step.opened', StepType: 'turn_start' })).toBe('kept');
  });
});

describe('event time', () => {
  it('reads Unix nanoseconds, big or not', () => {
    expect(eventTime(1767225600000000000n)?.toISOString()).toBe('2026-01-01T00:00:00.000Z');
    expect(eventTime(1767225600000000000)?.toISOString()).toBe('2026-01-01T00:00:00.000Z');
    expect(eventTime(undefined)).toBeNull();
  });
});

describe('pending request', () => {
  const question = JSON.stringify({ questions: [{ question: 'Which?' }] });
  const permission = JSON.stringify({ toolCalls: [{ callableId: 'write' }] });
  it.each([
    ['the latest unanswered question', [{ RequestId: 'r1', Content: [{ Text: question }] }], 'r1'],
    ['a permission request', [{ RequestId: 'r2', Content: [{ Text: permission }] }], 'r2'],
    [
      'none once answered',
      [{ RequestId: 'r1', Content: [{ Text: question }, { Text: JSON.stringify({ answer: '{}' }) }] }],
      null,
    ],
    ['none for steps without a request', [{ Content: [{ Text: 'hello' }] }], null],
    ['a plan put up for approval', [{ RequestId: 'r3', Content: [{ Text: JSON.stringify({ plan: 'do it' }) }] }], 'r3'],
    [
      'none once a plan is decided',
      [{ RequestId: 'r3', Content: [{ Text: JSON.stringify({ plan: 'do it' }) }, { Text: JSON.stringify({ decision: 'approve' }) }] }],
      null,
    ],
  ])('finds %s', (_, steps, id) => {
    expect(pendingRequest({ Steps: steps })?.requestId ?? null).toBe(id);
  });

  it('answers an approval with its decision', () => {
    expect([approvalAnswer(true), approvalAnswer(false)]).toEqual(['{"decision":"approve"}', '{"decision":"reject"}']);
  });
});

describe('activity in sentences', () => {
  const coder = agentOf(item('c1', 'coder'));
  const byId = new Map([[coder.actorId, coder]]);
  const card = (id: string) => `card ${id}`;
  it.each([
    ['a write', { ActorId: 'c1', Action: 'tool_done', Tool: 'write', Target: 'b.txt' }, 'board.act.wrote', { target: 'b.txt' }],
    ['a removal by its project name', { ActorId: 'c1', Action: 'tool_done', Tool: 'project-rm', Target: 'old.txt' }, 'board.act.removed', { target: 'old.txt' }],
    ['a command', { ActorId: 'c1', Action: 'tool_done', Tool: 'bash', Target: 'npm test' }, 'board.act.ran', { target: 'npm test' }],
    ['another tool on a file, by what it does', { ActorId: 'c1', Action: 'tool_done', Tool: 'grep', Target: 'src' }, 'board.act.usedActionOn', { target: 'src' }, 'call.grep'],
    ['another tool, by what it does', { ActorId: 'c1', Action: 'tool_done', Tool: 'fork_general' }, 'board.act.usedAction', {}, 'call.forkGeneral'],
    ['a tool the page has no words for, by its name', { ActorId: 'c1', Action: 'tool_done', Tool: 'frobnicate' }, 'board.act.used', { tool: 'frobnicate' }],
    ['one on a file, by its name', { ActorId: 'c1', Action: 'tool_done', Tool: 'frobnicate', Target: 'src' }, 'board.act.usedOn', { tool: 'frobnicate', target: 'src' }],
    ['a refused call', { ActorId: 'c1', Action: 'tool_denied', Tool: 'write' }, 'board.act.actionDenied', {}, 'call.write'],
    ['a failed call', { ActorId: 'c1', Action: 'tool_failed', Tool: 'project.shell_exec' }, 'board.act.actionFailed', {}, 'call.shell'],
    ['a failed call of a tool without words', { ActorId: 'c1', Action: 'tool_failed', Tool: 'frobnicate' }, 'board.act.callFailed', { tool: 'frobnicate' }],
    ['a permission request', { ActorId: 'c1', Action: 'asked', Tool: 'permission' }, 'board.act.askedPermission', {}],
    ['a question', { ActorId: 'c1', Action: 'asked', Tool: 'ask_user' }, 'board.act.askedQuestion', {}],
    ['a plan to approve', { ActorId: 'c1', Action: 'asked', Tool: 'plan_approval' }, 'board.act.askedApproval', {}],
    ['a turn done', { ActorId: 'c1', Action: 'finished' }, 'board.act.finished', {}],
    ['a pin', { Action: 'pinned', Target: 'agent:c1' }, 'board.act.pinned', { card: 'card agent:c1' }],
    ['an app', { Action: 'app_started', Target: 'notes' }, 'board.act.appStarted', { card: 'notes' }],
  ])('%s', (_name, e, key, params, action?: string) => {
    const s = activitySentence(e, byId, card);
    expect([s?.key, s?.params, s?.action]).toEqual([key, params, action]);
  });

  it('names agents by name, a child with its parent, from the list or else the event', () => {
    const child = agentOf({ ...item('k1', 'explorer'), ParentAgentId: 'c1' } as AgentListItem);
    const live = new Map([...byId, [child.actorId, child]]);
    expect(activitySentence({ ActorId: 'k1', Action: 'finished' }, live, card)?.who).toEqual({ agentId: 'k1', name: 'explorer', parent: 'coder' });
    // Gone from the list: the names the event kept.
    expect(activitySentence({ ActorId: 'k9', Action: 'finished', Name: 'helper', ParentId: 'c1', ParentName: 'old coder' }, byId, card)?.who).toEqual({
      agentId: 'k9',
      name: 'helper',
      parent: 'coder',
    });
    expect(activitySentence({ ActorId: 'k8', Action: 'finished' }, byId, card)?.who).toEqual({ agentId: 'k8', name: '', parent: '' });
    expect(activitySentence({ Action: 'froze' }, byId, card)?.who).toBeNull();
  });

  it('leaves out what it has no sentence for', () => {
    expect(activitySentence({ ActorId: 'c1', Kind: 'step', Summary: 'block.delta: hi' }, byId, card)).toBeNull();
  });
});

// The workbench writes its reasons and the terminal's title in Chinese; the
// page shows them in the user's language, and a reason it does not know as
// it came.
describe('board card texts', () => {
  it('shows the workbench reasons and the terminal title in the page language', () => {
    const cases = [
      { why: '终端退避（无新输出）', en: 'The terminal stepped back (no new output)', zh: '终端退避（无新输出）' },
      { why: '已钉住', en: 'Pinned', zh: '已钉住' },
      { why: 'agent 活动', en: 'Agent activity', zh: 'agent 活动' },
      { why: '应用 Notes started', en: 'App Notes started', zh: '应用 Notes started' },
      { why: 'a reason of a newer program', en: 'a reason of a newer program', zh: 'a reason of a newer program' },
    ];
    for (const c of cases) {
      expect(cardReason(c.why, translator('en')), c.why).toBe(c.en);
      expect(cardReason(c.why, translator('zh-CN')), c.why).toBe(c.zh);
    }
    expect(cardTitle({ Kind: 'terminal', Title: '终端' }, translator('en'))).toBe('Terminal');
    expect(cardTitle({ Kind: 'terminal', Title: '终端' }, translator('zh-CN'))).toBe('终端');
    expect(cardTitle({ Kind: 'app', Title: 'Notes' }, translator('en'))).toBe('Notes');
  });
});

describe('waiting gates', () => {
  it('lists the gate cards in progress, by id, and nothing else', () => {
    const raw = (kind: string) => `---\nid: x\ndata:\n  exec:\n    kind: "${kind}"\n---\n`;
    const cards = [
      { Id: 'z-gate', Status: 'doing', Parent: 'm', Raw: raw('gate') },
      { Id: 'a-gate', Status: 'doing', Parent: 'm', Raw: raw('gate') },
      { Id: 'done-gate', Status: 'done', Parent: 'm', Raw: raw('gate') },
      { Id: 'script', Status: 'doing', Parent: 'm', Raw: raw('script') },
      { Id: 'plain', Status: 'doing', Parent: 'm', Raw: '---\nid: plain\n---\n' },
    ];
    const noName = { gate: '', map: { title: '', destination: '' } };
    expect(waitingGates('p1', 'proj', cards)).toEqual([
      { projectId: 'p1', project: 'proj', cardId: 'a-gate', mapId: 'm', ...noName },
      { projectId: 'p1', project: 'proj', cardId: 'z-gate', mapId: 'm', ...noName },
    ]);
  });

  // A gate is said by the names its texts give it and its map, never by
  // the ids: a task card's question or title, a map's title or where it
  // leads; plainly as a gate of a workflow when they give none.
  const gateRaw = (front: string, body: string) => `---\nid: go-live\n${front}data:\n  exec:\n    kind: gate\n---\n\n${body}`;
  const mapRaw = (front: string, body: string) => `---\nid: release\ntype: workflow\n${front}---\n\n# release\n${body}`;
  it.each([
    ['its question and where its map leads', gateRaw('', 'Go live?\n'), mapRaw('', '\n**Destination:** Released\n'),
      'The gate “Go live?” of the workflow toward “Released” in proj waits for your approval'],
    ['their titles', gateRaw('title: "Launch check"\n', 'Go live?\n'), mapRaw('title: Spring release\n', '\n**Destination:** Released\n'),
      'The gate “Launch check” of the workflow “Spring release” in proj waits for your approval'],
    ['plain words when the texts name only the ids', gateRaw('', 'go-live\n'), mapRaw('', ''),
      'A gate of a workflow in proj waits for your approval'],
  ])('names the gate and its map by %s', (_, gate, map, want) => {
    const [g] = waitingGates('p1', 'proj', [{ Id: 'go-live', Status: 'doing', Parent: 'release', Raw: gate }], [{ Id: 'release', Raw: map }]);
    const said = gateSentence(g!, translator('en'));
    expect(said).toBe(want);
    expect(said).not.toContain('go-live');
    expect(gateSentence(g!, translator('zh-CN'))).not.toMatch(/\{|go-live|\bA gate\b/);
  });
});

describe('cards of agents that left', () => {
  const card = (ID: string) => ({ ID, Kind: 'agent', Title: ID, Score: 1, Slot: 'side', Pinned: false });
  const snapshot: Snapshot = { Cards: [card('agent:a1'), card('agent:gone'), card('terminal')], Generation: 1 };
  it('leaves out an agent no longer listed, and keeps every other card', () => {
    expect(withoutLeftAgents(snapshot, new Set(['a1']))?.Cards?.map((c) => c.ID)).toEqual(['agent:a1', 'terminal']);
  });
  it('keeps them all while the list is not loaded', () => {
    expect(withoutLeftAgents(snapshot, null)).toBe(snapshot);
  });
});
