// The app panel's logic: the app of a status answer and the view its
// session is for, payloads as bytes, the forms of request schemas and the
// binary values they send, replies in the binary format, the audit limit
// and query records, and which events the panel lists.
import { describe, expect, it } from 'vitest';
import { decode, encode, Struct } from '../../src/gateway/tbc';
import {
  auditLimit,
  formFieldsOf,
  formPayload,
  panelAppOf,
  panelEventOf,
  payloadOf,
  payloadProblem,
  queryRowsOf,
  replyText,
  textOf,
  type FormField,
} from '../../src/views/apps/app_panel';

const scalar = (Name: string) => ({ Kind: 'scalar', Name });
const NOTE = {
  Kind: 'struct',
  Name: 'Note',
  SchemaId: 128,
  Fields: [
    { Name: 'title', Type: scalar('string'), Description: 'A short title' },
    { Name: 'count', Type: scalar('long') },
    { Name: 'weight', Type: scalar('double'), Optional: true },
    { Name: 'done', Type: scalar('bool') },
    { Name: 'tags', Type: { Kind: 'array', Element: scalar('string') }, Optional: true },
    { Name: 'blob', Type: scalar('bytes'), Optional: true },
    { Name: 'level', Type: { Kind: 'enum', Name: 'Level' }, Optional: true },
    { Name: '', Type: scalar('string') },
  ],
};

describe('forms from request schemas', () => {
  it('give one typed field per named field of the schema, in its order', () => {
    expect(formFieldsOf(NOTE)?.map((f) => [f.Name, f.Kind, f.Optional])).toEqual([
      ['title', 'text', false],
      ['count', 'integer', false],
      ['weight', 'number', true],
      ['done', 'bool', false],
      ['tags', 'json', true],
      ['blob', 'bytes', true],
      ['level', 'integer', true],
    ]);
    expect(formFieldsOf(NOTE)?.[0]?.Description).toBe('A short title');
    expect(formFieldsOf(undefined)).toBeNull();
  });
  it('belong to the callables whose request schema the app describes', () => {
    const app = panelAppOf({
      Status: {
        Id: 'notes',
        SchemaDescriptors: { Note: NOTE, Saved: { Kind: 'struct', Name: 'Saved', Fields: [{ Name: 'z' }, { Name: 'id' }, { Name: 'Z' }] } },
        Callables: [
          { Id: 'add', RequestSchema: 'Note', ResponseSchema: 'Saved' },
          { Id: 'gone', RequestSchema: 'Missing', ResponseSchema: 'Missing' },
          { Id: 'ping' },
        ],
      },
    });
    expect(app?.Callables.map((c) => c.Fields?.length ?? null)).toEqual([7, null, null]);
    // Binary records list their fields in byte order.
    expect(app?.Callables[0]?.ResponseFields).toEqual(['Z', 'id', 'z']);
  });
  it('send the record in the binary format by field name, leaving out empty optional fields', () => {
    const fields = formFieldsOf(NOTE) as FormField[];
    const got = formPayload(fields, { title: 'Milk', count: '9007199254740993', done: true, tags: '["a", 2]', weight: ' ' });
    expect('payload' in got).toBe(true);
    const bytes = (got as { payload: Uint8Array }).payload;
    expect(Array.from(bytes.slice(0, 4))).toEqual([0x54, 0x42, 0x43, 0x03]);
    expect(decode(bytes)).toEqual({ title: 'Milk', count: 9007199254740993n, done: true, tags: ['a', 2] });
    expect(decode((formPayload(fields, { count: '-3', weight: '2.5', blob: 'hé', level: '2' }) as { payload: Uint8Array }).payload)).toEqual({
      title: '',
      count: -3,
      weight: 2.5,
      done: false,
      blob: new TextEncoder().encode('hé'),
      level: 2,
    });
  });
  it('name the first field whose text is not of its kind', () => {
    const fields = formFieldsOf(NOTE) as FormField[];
    const cases: [Record<string, string>, string][] = [
      [{}, 'count'],
      [{ count: '1.5' }, 'count'],
      [{ count: '1', weight: 'heavy' }, 'weight'],
      [{ count: '1', tags: '[a' }, 'tags'],
      [{ count: '1', level: 'high' }, 'level'],
    ];
    for (const [values, field] of cases) expect(formPayload(fields, values)).toEqual({ problem: field });
  });
});

describe('replies in the binary format', () => {
  it('read as the JSON of their value, fields written by index named from the response schema', () => {
    const byName = encode(new Struct({ id: 7, title: 'Milk', big: 2n ** 62n, raw: new Uint8Array([0x68, 0x69]) }));
    expect(replyText(byName)).toBe('{"big":"4611686018427387904","id":7,"raw":"hi","title":"Milk"}');
    const byIndex = encode(new Struct({ field_0: 7, field_1: 'Milk' }));
    expect(replyText(byIndex, ['id', 'title'])).toBe('{"id":7,"title":"Milk"}');
    // In a JSON form the bytes arrive as base64.
    let bin = '';
    for (const b of byName) bin += String.fromCharCode(b);
    expect(replyText(btoa(bin))).toBe('{"big":"4611686018427387904","id":7,"raw":"hi","title":"Milk"}');
  });
  it('leaves every other reply as its text', () => {
    expect(replyText(payloadOf('"pong"'))).toBe('"pong"');
    expect(replyText(payloadOf('TBC'))).toBe('TBC');
    expect(replyText(new Uint8Array([0x54, 0x42, 0x43, 0x03, 0xff]))).toBe(textOf(new Uint8Array([0x54, 0x42, 0x43, 0x03, 0xff])));
    expect(replyText(undefined)).toBe('');
  });
});

describe('panelAppOf', () => {
  it('takes the first view or panel entry point, not a command', () => {
    const app = panelAppOf({
      Status: {
        Id: 'demo',
        Runtime: 'zarvo',
        Entrypoints: [
          { Kind: 'command', Id: 'run' },
          { Kind: 'panel', Id: 'side' },
          { Kind: 'view', Id: 'main' },
        ],
        Callables: [{ Id: 'ping', Streaming: true }, { Id: 'echo' }],
        Events: [{ Id: 'tick' }, {}],
      },
    });
    expect(app?.ViewID).toBe('side');
    expect(app?.Name).toBe('demo');
    expect(app?.Callables.map((c) => [c.ID, c.Streaming])).toEqual([
      ['ping', true],
      ['echo', false],
    ]);
    expect(app?.Events).toEqual(['tick']);
  });
  it('gives no view without one, and nothing without an id', () => {
    expect(panelAppOf({ Status: { Id: 'x', Entrypoints: [{ Kind: 'command', Id: 'c' }] } })?.ViewID).toBe('');
    expect(panelAppOf({ Status: {} })).toBeNull();
    expect(panelAppOf(null)).toBeNull();
  });
});

describe('payloads', () => {
  it('travel as their UTF-8 bytes and back, also in a JSON form as base64', () => {
    for (const text of ['{}', '{"note":"héllo ✓"}', '']) expect(textOf(payloadOf(text))).toBe(text);
    expect(textOf('e30=')).toBe('{}');
  });
  it('shows bytes that are not UTF-8 as their base64', () => {
    expect(textOf(new Uint8Array([0xff]))).toBe('/w==');
    expect(textOf('/w==')).toBe('/w==');
    expect(textOf(undefined)).toBe('');
  });
  it('are checked as JSON before they are sent', () => {
    expect(payloadProblem('{"a":1}')).toBeNull();
    expect(payloadProblem('  ')).toBeNull();
    expect(payloadProblem('{a:1}')).not.toBeNull();
  });
});

describe('the audit query', () => {
  it('asks for 1 to 999 records, else the default', () => {
    const cases: [string, number][] = [
      ['999', 999],
      ['1000', 100],
      ['0', 100],
      ['-3', 100],
      ['2.5', 100],
      ['', 100],
      ['7', 7],
    ];
    for (const [text, want] of cases) expect(auditLimit(text)).toBe(want);
  });
  it('reads the records with their wire keys, in order', () => {
    const rows = queryRowsOf({
      Records: [
        { Time: '2026-01-02T03:04:05Z', AppId: 'a', AgentId: 'u', Role: 'admin', Callable: 'ping', Allowed: true, Reason: '' },
        { AppId: 'b', Callable: 'cast:tick', Allowed: false, Reason: 'appbinding.denied.session_scope: x' },
      ],
    });
    expect(rows.map((r) => [r.AppID, r.Allowed, r.AgentID])).toEqual([
      ['a', true, 'u'],
      ['b', false, ''],
    ]);
    expect(queryRowsOf({ Records: null })).toEqual([]);
  });
});

describe('panelEventOf', () => {
  it('lists only the events of the shown app, with sender and payload text', () => {
    expect(panelEventOf({ Id: 'demo', Event: 'tick', Sender: 'u1', Payload: 'eyJuIjoxfQ==' }, 'demo')).toEqual({
      event: 'tick',
      sender: 'u1',
      payload: '{"n":1}',
    });
    expect(panelEventOf({ Id: 'other', Event: 'tick' }, 'demo')).toBeNull();
  });
});
