// The app panel's logic: the app of a status answer and the view its
// session is for, payloads as bytes, the audit limit and query records,
// and which events the panel lists.
import { describe, expect, it } from 'vitest';
import {
  auditLimit,
  panelAppOf,
  panelEventOf,
  payloadOf,
  payloadProblem,
  queryRowsOf,
  textOf,
} from '../../src/views/apps/app_panel';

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
