// The Data stores view's logic: the save request that keeps stored secrets,
// the query language of each kind, the answers it reads, the pages it asks
// for, the folder paths the object browser climbs, and the sentence a
// refused write query becomes.
import { describe, expect, it } from 'vitest';
import { en } from '../../src/i18n/en';
import { presentError } from '../../src/ui/errors';
import {
  childPath,
  emptyForm,
  formOf,
  isObjectStore,
  offsetOf,
  parentFolder,
  previewText,
  profilesOf,
  queryModeOf,
  rowsOf,
  saveRequestOf,
  shownRange,
  testResultOf,
  treeOf,
} from '../../src/views/datastores/model';

const t = (k: string, a: Record<string, string | number> = {}) => {
  let s: string = (en as Record<string, string>)[k] ?? k;
  for (const [n, v] of Object.entries(a)) s = s.split(`{${n}}`).join(String(v));
  return s;
};

describe('data stores model', () => {
  it('sends only the secrets typed, and only those of the kind', () => {
    const base = { ...emptyForm(), Id: 'p1', Name: ' shop ', Backend: 'postgres', Endpoint: ' 127.0.0.1:5432 ' };
    // Blank password: left out, so the manager keeps the stored one.
    expect(saveRequestOf(base)).toEqual({
      Id: 'p1',
      Name: 'shop',
      Backend: 'postgres',
      Endpoint: '127.0.0.1:5432',
      Database: '',
      TunnelRef: '',
      Username: '',
      AccessKey: '',
    });
    // A typed password goes as typed, blanks and all; a secret key typed
    // while the kind was another is not sent for PostgreSQL.
    const typed = saveRequestOf({ ...base, Password: ' pw ', Secret: 'stale', Token: 'stale' });
    expect(typed['Password']).toBe(' pw ');
    expect('Secret' in typed).toBe(false);
    expect('Token' in typed).toBe(false);
    const oss = saveRequestOf({ ...base, Backend: 'oss', Password: 'x', Secret: 's' });
    expect(oss['Secret']).toBe('s');
    expect('Password' in oss).toBe(false);
    const dav = saveRequestOf({ ...base, Backend: 'webdav', Token: 'tok' });
    expect(dav['Token']).toBe('tok');
    expect('Password' in dav).toBe(false);
  });

  it('never fills a secret into the dialog from a stored profile', () => {
    const [p] = profilesOf({ Items: [{ Id: 'p1', Name: 'n', Backend: 'redis', HasPassword: true, Password: 'leak' }] });
    expect(p!.HasPassword).toBe(true);
    const f = formOf(p!);
    expect(f.Password).toBe('');
    expect(f.Id).toBe('p1');
  });

  it.each([
    ['postgres', 'sql'],
    ['mysql', 'sql'],
    ['redis', 'cmd'],
    ['etcd', 'cmd'],
    ['mongo', 'json'],
    ['oss', null],
    ['webdav', null],
    ['unknown', null],
  ])('writes queries of %s in mode %s', (kind, mode) => {
    expect(queryModeOf(kind)).toBe(mode);
    expect(isObjectStore(kind)).toBe(kind === 'oss' || kind === 'webdav');
  });

  it('reads rows, tree pages and test results as the client sends them', () => {
    expect(rowsOf({ Columns: ['id', 'item'], Rows: [['1', 'a'], ['2', '']], Truncated: true })).toEqual({
      Columns: ['id', 'item'],
      Rows: [
        ['1', 'a'],
        ['2', ''],
      ],
      Truncated: true,
      Message: '',
    });
    expect(rowsOf({})).toEqual({ Columns: [], Rows: [], Truncated: false, Message: '' });
    expect(treeOf({ Nodes: [{ Path: 'shop.orders', Kind: 'table', Label: 'orders' }], Cursor: 'c', HasMore: true })).toEqual({
      nodes: [{ Path: 'shop.orders', Kind: 'table', Label: 'orders' }],
      cursor: 'c',
      hasMore: true,
    });
    // 64-bit integers may come as bigint.
    expect(testResultOf({ Ok: false, LatencyMs: 12n, Error: 'refused' })).toEqual({ Ok: false, LatencyMs: 12, ServerVersion: '', Error: 'refused' });
  });

  it('pages by a hundred rows', () => {
    expect(offsetOf(0)).toBe(0);
    expect(offsetOf(2)).toBe(200);
    expect(offsetOf(-1)).toBe(0);
    expect(shownRange(1, 100)).toEqual({ from: 101, to: 200 });
    expect(shownRange(2, 0)).toBeNull();
  });

  it.each([
    ['b/x/y/', 'b/x/'],
    ['b/x', 'b/'],
    ['b', ''],
    ['b/', ''],
    ['/a/b/', '/a/'],
    ['/a', '/'],
    ['/', '/'],
    ['', ''],
  ])('climbs from %j to %j', (from, to) => {
    expect(parentFolder(from)).toBe(to);
  });

  it('joins a folder and a name with one slash', () => {
    expect(childPath('b/x/', 'f.txt')).toBe('b/x/f.txt');
    expect(childPath('b', 'f.txt')).toBe('b/f.txt');
    expect(childPath('/', 'my docs')).toBe('/my docs');
    expect(childPath('', 'bucket')).toBe('bucket');
  });

  it('previews text, not binary content', () => {
    const enc = new TextEncoder();
    expect(previewText(enc.encode('hello\nworld\t!'), 'text/plain')).toBe('hello\nworld\t!');
    expect(previewText(new Uint8Array([0xff, 0xfe, 0x00]), '')).toBeNull();
    expect(previewText(new Uint8Array([104, 0, 105]), 'application/octet-stream')).toBeNull();
    expect(previewText(enc.encode('GIF89a'), 'image/gif')).toBeNull();
  });

  it('says in a sentence why a write query was refused', () => {
    const p = presentError(new Error('wendrel.handler.error: dbclient: only SELECT/WITH/SHOW/EXPLAIN statements are allowed, got "DELETE"'), t as never);
    expect(p.kind).toBe('readOnlyQuery');
    expect(p.sentence).toContain('DELETE');
    expect(presentError(new Error('dbclient: multiple statements are not allowed'), t as never).kind).toBe('readOnlyQuery');
    expect(presentError(new Error('dbclient: INTO OUTFILE and INTO DUMPFILE are not allowed'), t as never).kind).toBe('readOnlyQuery');
  });
});
