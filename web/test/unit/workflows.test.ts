// The Workflows pane's state: maps apart from templates, a map's task cards
// as nodes with only the edges the graph can draw, a layout that keeps its
// shape through status changes and puts dependencies above what waits for
// them, a template's inputs checked before an instance is asked for, and
// what the user may decide on a card: a waiting gate, a worker's result.
import fs from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { translator } from '../../src/i18n';
import { cardHeadline } from '../../src/ui/card_front';
import {
  cardBody,
  clipText,
  decisionOf,
  execKindOf,
  inputValues,
  layoutGraph,
  mapName,
  mapsOf,
  missingInputs,
  shapeKey,
  statusCounts,
  statusLabel,
  statusOf,
  taskNodes,
  templateInputs,
  workerOf,
  type CardItem,
} from '../../src/views/workflows/model';

const task = (Id: string, Status: string, deps: string[] = [], data: Record<string, unknown> = {}): CardItem => ({
  Id,
  Type: 'task',
  Status,
  Parent: 'm',
  Data: { depends_on: deps, ...data },
});

describe('maps and templates', () => {
  it('sorts workflow cards into maps and templates and leaves other cards out', () => {
    const { maps, templates } = mapsOf([
      { Id: 'b', Type: 'workflow' },
      { Id: 'tpl', Type: 'workflow', Data: { template: true } },
      { Id: 'a', Type: 'workflow', Data: { instance_of: 'tpl' } },
      { Id: 'note', Type: 'wiki' },
    ]);
    expect(maps.map((m) => m.Id)).toEqual(['a', 'b']);
    expect(templates.map((m) => m.Id)).toEqual(['tpl']);
  });
});

describe('task nodes', () => {
  it('keeps dependencies inside the map, and reads owner and outputs', () => {
    const nodes = taskNodes([
      task('draft', 'done', [], { ownerAgentId: 'agent-1', task_outputs: { notes: 'n.md', count: 2 } }),
      task('review', 'todo', ['draft', 'elsewhere', 'review']),
      { Id: 'm', Type: 'workflow' },
    ]);
    expect(nodes.map((n) => [n.id, n.status, n.dependsOn, n.owner])).toEqual([
      ['draft', 'done', [], 'agent-1'],
      ['review', 'todo', ['draft'], ''],
    ]);
    expect(nodes[0]!.outputs).toEqual({ notes: 'n.md', count: '2' });
  });

  it.each([
    ['done', 'done'],
    ['doing', 'doing'],
    ['parked', 'other'],
    ['', 'other'],
  ])('status %j shows as %s', (s, shown) => {
    expect(statusOf(s)).toBe(shown);
  });

  it('counts the cards by status', () => {
    expect(statusCounts(taskNodes([task('a', 'done'), task('b', 'done'), task('c', 'todo'), task('d', 'odd')]))).toEqual({
      done: 2,
      todo: 1,
      other: 1,
    });
  });
});

describe('status words', () => {
  const en = translator('en');
  const zh = translator('zh-CN');

  it.each([
    ['backlog', 'Backlog', '待排期'],
    ['todo', 'To do', '待办'],
    ['doing', 'In progress', '进行中'],
    ['pending_review', 'Awaiting review', '待审核'],
    ['done', 'Done', '已完成'],
    ['failed', 'Failed', '失败'],
    ['blocked', 'Blocked', '受阻'],
    ['cancelled', 'Cancelled', '已取消'],
    ['parked', 'Other (parked)', '其他（parked）'],
    ['', 'No status', '无状态'],
  ])('%j reads as %j and %j', (status, wantEn, wantZh) => {
    expect(statusLabel(en, status)).toBe(wantEn);
    expect(statusLabel(zh, status)).toBe(wantZh);
  });

  it('has a word of its own for every status the project writes on a task card', () => {
    // The project's own list of task statuses, as its card store defines them.
    const vars = fs.readFileSync(path.resolve(__dirname, '../../../pkg/cards/vars.h'), 'utf8');
    const written = [...vars.matchAll(/inline constexpr std::string_view kStatus\w+ = "(\w+)";/g)].map((m) => m[1]!);
    expect(written).toContain('pending_review');
    for (const status of written) {
      expect(statusOf(status), status).not.toBe('other');
      expect(statusLabel(en, status), status).not.toContain(status);
    }
  });
});

describe('names', () => {
  const t = translator('en');
  const zh = translator('zh-CN');
  const card = (Id: string, Raw: string, Type = 'task'): CardItem => ({ Id, Type, Status: 'todo', Parent: 'm', Raw, Data: {} });

  it('names a task node by its title, else its first line, else not at all', () => {
    const nodes = taskNodes([
      card('ship', '---\nid: ship\ntitle: "Ship the docs"\n---\n\nWhy we ship.\n'),
      card('draft-notes', '---\nid: draft-notes\ntype: task\n---\n\nDraft the notes\n'),
      card('bare', '---\nid: bare\n---\n\n# bare\n'),
      { Id: 'unread', Type: 'task', Status: 'todo' },
    ]);
    expect(nodes.map((n) => [n.id, n.title])).toEqual([
      ['ship', 'Ship the docs'],
      ['draft-notes', 'Draft the notes'],
      ['bare', ''],
      ['unread', ''],
    ]);
  });

  it.each([
    ['a title', '---\nid: gated\ntitle: Release train\n---\n\n# gated\n', 'Release train', 'Release train', true],
    ['its destination', '---\nid: gated\n---\n\n# gated\n\n**Destination:** Signed off\n', 'Toward “Signed off”', '通往“Signed off”', true],
    ['nothing but its id', '---\nid: gated\n---\n\n# gated\n', 'gated', 'gated', false],
  ])('names a map by %s', (_, raw, wantEn, wantZh, named) => {
    expect(mapName(card('gated', raw, 'workflow'), t)).toEqual({ name: wantEn, named });
    expect(mapName(card('gated', raw, 'workflow'), zh).name).toBe(wantZh);
  });

  it.each([
    ['Draft the notes', 22, 'Draft the notes'],
    ['Draft the release notes for 1.2', 22, 'Draft the release not…'],
    ['起草发布说明并请团队评审它们', 22, '起草发布说明并请团队…'],
    ['起草发布说明', 12, '起草发布说明'],
    ['a起草发布说明', 12, 'a起草发布说…'],
  ])('clips %j to %i units as %j', (text, units, want) => {
    expect(clipText(text, units)).toBe(want);
  });
});

describe('layout', () => {
  it('puts a dependency above the card that waits for it and draws one edge per dependency', () => {
    const l = layoutGraph(taskNodes([task('a', 'done'), task('b', 'todo', ['a']), task('c', 'todo', ['a', 'b'])]));
    expect(l.nodes['a']!.y).toBeLessThan(l.nodes['b']!.y);
    expect(l.nodes['b']!.y).toBeLessThan(l.nodes['c']!.y);
    expect(l.edges.map((e) => `${e.from}>${e.to}`).sort()).toEqual(['a>b', 'a>c', 'b>c']);
    expect(l.edges.every((e) => e.points.length >= 2)).toBe(true);
  });

  it('keeps the layout key through a status change, not through a new edge', () => {
    const before = shapeKey(taskNodes([task('a', 'todo'), task('b', 'todo', ['a'])]));
    expect(shapeKey(taskNodes([task('a', 'done'), task('b', 'doing', ['a'])]))).toBe(before);
    expect(shapeKey(taskNodes([task('a', 'todo'), task('b', 'todo')]))).not.toBe(before);
  });
});

describe('template inputs', () => {
  const tpl = (inputs: unknown): CardItem => ({ Id: 't', Type: 'workflow', Data: { template: true, inputs } });

  it.each([
    ['a table', { topic: 'string', count: 'int' }],
    ['a JSON text', '{"topic":"string","count":{"type":"int"}}'],
  ])('reads the declared inputs from %s', (_, inputs) => {
    expect(templateInputs(tpl(inputs))).toEqual([
      { name: 'count', type: 'int' },
      { name: 'topic', type: 'string' },
    ]);
  });

  it('has none without a declaration or with one that does not read', () => {
    expect(templateInputs(tpl(undefined))).toEqual([]);
    expect(templateInputs(tpl('not json'))).toEqual([]);
  });

  it('names the blank inputs and sends the filled ones typed', () => {
    const declared = [
      { name: 'count', type: 'int' },
      { name: 'tags', type: '[]string' },
      { name: 'topic', type: 'string' },
    ];
    expect(missingInputs(declared, { topic: ' ', count: '3' })).toEqual(['tags', 'topic']);
    expect(inputValues(declared, { count: '3', tags: '["a"]', topic: '42' })).toEqual({ count: 3, tags: ['a'], topic: '42' });
    expect(inputValues(declared, { count: 'three' })).toEqual({ count: 'three' });
  });
});

describe('card text', () => {
  it.each([
    ['---\nid: a\nstatus: todo\n---\n\nDraft the notes\n', 'Draft the notes'],
    ['---\r\nid: a\r\n---\r\nBody', 'Body'],
    ['no front matter\n', 'no front matter'],
    ['---\nid: a\nunclosed', '---\nid: a\nunclosed'],
  ])('%j reads as %j', (raw, body) => {
    expect(cardBody(raw)).toBe(body);
  });
});

describe('decisions', () => {
  it('reads the exec kind under the data block and nowhere else', () => {
    const cases: [string, string][] = [
      ['---\nid: g\ndata:\n  depends_on: []\n  exec:\n    kind: "gate"\n---\n\nSign off.\n', 'gate'],
      ["---\ndata:\n  exec:\n    timeout_seconds: 30\n    kind: 'scatter'\n  category: code\n---\n", 'scatter'],
      ['---\ndata:\n  exec:\n    timeout_seconds: 30\n  kind: gate\n---\n', ''],
      ['---\ndata:\n  exec:\n    inputs:\n      kind: gate\n    kind: script\n---\n', 'script'],
      ['---\ndata:\n  depends_on: []\n---\n\nexec:\n  kind: gate\n', ''],
      ['no front matter', ''],
    ];
    for (const [raw, want] of cases) expect(execKindOf(raw), raw).toBe(want);
  });

  it("names a card by its title or its body's first line, never by its id alone", () => {
    const cases: [string, string][] = [
      ['---\nid: c1\ntitle: "Ship the docs"\n---\n\nWhy we ship.\n', 'Ship the docs'],
      ['---\nid: c1\ndata:\n  title: nested\n---\n\n## Ship it\n', 'Ship it'],
      ['---\nid: c1\ntype: task\n---\n\nGo live?\n', 'Go live?'],
      ['---\nid: c1\ntitle:\n---\n\n# c1\n', ''],
      ['', ''],
    ];
    for (const [raw, want] of cases) expect(cardHeadline(raw, 'c1'), raw).toBe(want);
  });

  it("finds a card's worker among the agents an owner spawned", () => {
    const agents = [
      { ActorId: 'owner', Mode: { BoundTaskCardId: 'a' } },
      { ActorId: 'w1', ParentAgentId: 'owner', Mode: { BoundTaskCardId: 'a' } },
      { ActorId: 'w2', ParentAgentId: 'owner', Mode: null },
    ];
    expect(workerOf('a', agents)).toBe('w1');
    expect(workerOf('b', agents)).toBe('');
  });

  it('offers a gate while it waits and a worker result in review', () => {
    const cases: [string, string, string, string][] = [
      ['doing', 'gate', '', 'gate'],
      ['done', 'gate', '', ''],
      ['todo', 'gate', 'w1', ''],
      ['review', '', 'w1', 'review'],
      ['pending_review', 'worker_task', 'w1', 'review'],
      ['review', '', '', ''],
      ['doing', '', 'w1', ''],
    ];
    for (const [status, kind, worker, want] of cases) expect(decisionOf(status, kind, worker), `${status}/${kind}/${worker}`).toBe(want);
  });
});
