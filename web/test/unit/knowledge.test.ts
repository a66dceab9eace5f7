// The knowledge view's model: a card's text to the form and back, its
// front matter as the card view lists it, and a refused save's error taken
// apart into the field it concerns, and the concept tree read a few steps
// at a time.
import { describe, expect, it } from 'vitest';
import { translator } from '../../src/i18n';
import {
  CARD_STATUSES,
  CARD_TYPES,
  cardStatusLabel,
  cardTypeLabel,
  composeCard,
  conceptKey,
  conceptNeedsRead,
  conceptOf,
  conceptRows,
  fieldError,
  frontMatterFields,
  graftConcept,
  parseCard,
  shortDate,
  splitTags,
} from '../../src/views/knowledge/model';

const CARD = [
  '---',
  'id: notes',
  'type: task',
  'status: "todo"',
  'tags: [alpha, "beta"]',
  'created: 2026-01-01T00:00:00Z',
  'data:',
  '  exec:',
  '    kind: script',
  'parent:',
  '---',
  '',
  '# Notes',
  'body text',
  '',
].join('\n');

// Every card type and task status the page knows is named in each
// language, never as its id; one it does not know keeps its own word.
describe('card types and statuses', () => {
  it.each(['en', 'zh-CN'] as const)('are named in %s', (locale) => {
    const t = translator(locale);
    for (const v of CARD_TYPES) expect(cardTypeLabel(v, t)).not.toBe(v);
    for (const v of CARD_STATUSES) expect(cardStatusLabel(v, t)).not.toBe(v);
    expect([cardTypeLabel('custom', t), cardStatusLabel('parked', t)]).toEqual(['custom', 'parked']);
  });
});

describe('the card form', () => {
  it('takes the common keys as fields and keeps every other line as written', () => {
    const form = parseCard('notes', CARD);
    expect(form.fields).toEqual({ type: 'task', status: 'todo', priority: '', due: '', parent: '', tags: 'alpha, beta' });
    expect(form.more).toBe('created: 2026-01-01T00:00:00Z\ndata:\n  exec:\n    kind: script\nparent:');
    expect(form.body).toBe('# Notes\nbody text');
  });

  it('puts a form back together as the text it came from reads', () => {
    const again = parseCard('notes', composeCard(parseCard('notes', CARD)));
    expect(again).toEqual(parseCard('notes', CARD));
    expect(composeCard(parseCard('notes', CARD))).toBe(
      '---\nid: notes\ntype: task\nstatus: todo\ntags: [alpha, beta]\n' +
        'created: 2026-01-01T00:00:00Z\ndata:\n  exec:\n    kind: script\nparent:\n---\n\n# Notes\nbody text\n',
    );
  });

  it.each([
    ['no front matter', 'just text', { more: '', body: 'just text' }],
    ['an unclosed block', '---\nid: x\n', { more: '', body: '---\nid: x\n' }],
    ['CRLF line ends', '---\r\nkind: x\r\n---\r\nbody\r\n', { more: 'kind: x', body: 'body' }],
  ])('reads %s', (_, raw, want) => {
    const form = parseCard('x', raw);
    expect({ more: form.more, body: form.body }).toEqual(want);
  });

  it.each([
    ['[a, b]', ['a', 'b']],
    ['a,, "b" ', ['a', 'b']],
    ['[]', []],
  ])('splits the tags %j', (text, want) => {
    expect(splitTags(text)).toEqual(want);
  });
});

describe('the front matter as fields', () => {
  it('lists each key with its value, a block under its key', () => {
    expect(frontMatterFields(CARD)).toEqual([
      { key: 'id', value: 'notes' },
      { key: 'type', value: 'task' },
      { key: 'status', value: '"todo"' },
      { key: 'tags', value: '[alpha, "beta"]' },
      { key: 'created', value: '2026-01-01T00:00:00Z' },
      { key: 'data', value: 'exec:\nkind: script' },
      { key: 'parent', value: '' },
    ]);
  });
});

describe('a refused save', () => {
  it.each([
    [
      'wendrel.handler.error: project.wiki.createCard: card "c": callable: callable id is required (field "data.callable")',
      { slot: 'more', field: 'data.callable', message: 'callable: callable id is required' },
    ],
    [
      'project.wiki.editCard: card "c": task status "sleeping" is not recognized (field "status")',
      { slot: 'status', field: 'status', message: 'task status "sleeping" is not recognized' },
    ],
    [
      'project.wiki.createCard: card "c": card frontmatter is missing or malformed',
      { slot: 'form', field: '', message: 'card frontmatter is missing or malformed' },
    ],
    ['project.wiki.createCard: Id is required', { slot: 'id', field: 'id', message: 'Id is required' }],
    ['project.wiki.createCard: card already exists', null],
    ['forbidden: requires member, got "viewer"', null],
  ])('%s', (detail, want) => {
    expect(fieldError(detail)).toEqual(want);
  });
});

describe('the concept tree', () => {
  // toc > a > (b > c), d; read two steps deep.
  const wire = { Id: 'toc', Children: [{ Id: 'a', Children: [{ Id: 'b', Children: [] }] }, { Id: 'd', Children: [] }] };

  it('keeps the last step of a read as not read yet', () => {
    expect(conceptOf(wire)).toEqual({
      id: 'toc',
      children: [
        { id: 'a', children: [{ id: 'b', children: null }] },
        { id: 'd', children: [] },
      ],
    });
  });

  it.each([
    [[], ['toc']],
    [['toc'], ['toc', 'a', 'd']],
    [['toc', 'toc\na'], ['toc', 'a', 'b', 'd']],
    // An open node under a closed one is not shown.
    [['toc\na'], ['toc']],
  ])('shows the rows of the open nodes %j', (open, ids) => {
    expect(conceptRows(conceptOf(wire), new Set(open)).map((r) => r.id)).toEqual(ids);
  });

  it('tells which nodes can be opened and which need a read first', () => {
    const tree = conceptOf(wire);
    const rows = conceptRows(tree, new Set(['toc', 'toc\na']));
    expect(rows.map((r) => [r.id, r.depth, r.expandable])).toEqual([
      ['toc', 0, true],
      ['a', 1, true],
      ['b', 2, true],
      ['d', 1, false],
    ]);
    expect(conceptNeedsRead(tree)).toBe(false);
    expect(conceptNeedsRead(tree.children![0]!)).toBe(true);
  });

  it('grafts a read of a node in its place', () => {
    const tree = conceptOf(wire);
    const read = conceptOf({ Id: 'b', Children: [{ Id: 'c', Children: [] }] });
    const grafted = graftConcept(tree, ['toc', 'a', 'b'], read);
    expect(grafted.children![0]!.children![0]).toEqual({ id: 'b', children: [{ id: 'c', children: [] }] });
    expect(graftConcept(tree, ['toc', 'x', 'b'], read)).toEqual(tree);
    expect(conceptKey(['toc', 'a'])).toBe('toc\na');
  });
});

describe('a card date', () => {
  it.each([
    ['2026-12-28T10:00:00+08:00', '2026-12-28'],
    ['1970-01-01T00:00:00Z', ''],
    ['0001-01-01T00:00:00Z', ''],
    ['', ''],
  ])('%s reads "%s"', (stamp, shown) => {
    expect(shortDate(stamp)).toBe(shown);
  });
});
