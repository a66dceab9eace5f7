// The Data stores view's logic, apart from its components so that unit
// tests read it: the store kinds and what each offers, the profiles as the
// profile manager shows them, the save request built from the dialog (a
// secret left blank is not sent, so the stored one stays), the tree, row,
// structure and object answers of the data-store client, and the paths the
// object browser walks.
import type { Value } from '../../gateway/tbc';

export const KINDS = ['postgres', 'mysql', 'redis', 'mongo', 'etcd', 'oss', 'webdav'] as const;
export type Kind = (typeof KINDS)[number];

// The language a kind's queries are written in, as the client names the
// mode; object stores take no query.
export type QueryMode = 'sql' | 'cmd' | 'json';

export function queryModeOf(kind: string): QueryMode | null {
  switch (kind) {
    case 'postgres':
    case 'mysql':
      return 'sql';
    case 'redis':
    case 'etcd':
      return 'cmd';
    case 'mongo':
      return 'json';
    default:
      return null;
  }
}

export function isObjectStore(kind: string): boolean {
  return kind === 'oss' || kind === 'webdav';
}

export function isSql(kind: string): boolean {
  return kind === 'postgres' || kind === 'mysql';
}

// The secrets a kind's profile can carry, in the order the dialog asks.
export type Secret = 'Password' | 'Secret' | 'Token';
export function secretsOf(kind: string): Secret[] {
  switch (kind) {
    case 'oss':
      return ['Secret'];
    case 'webdav':
      return ['Password', 'Token'];
    default:
      return ['Password'];
  }
}

export interface Profile {
  Id: string;
  Name: string;
  Backend: string;
  Endpoint: string;
  Database: string;
  TunnelRef: string;
  Username: string;
  AccessKey: string;
  HasPassword: boolean;
  HasSecret: boolean;
  HasToken: boolean;
}

export interface TreeNode {
  Path: string;
  Kind: string;
  Label: string;
}

export interface Rows {
  Columns: string[];
  Rows: string[][];
  Truncated: boolean;
  Message: string;
}

export interface Column {
  Name: string;
  DataType: string;
  Nullable: boolean;
  Default: string;
  Key: string;
  Extra: string;
}

export interface Index {
  Name: string;
  Columns: string;
  Unique: boolean;
}

export interface ObjectEntry {
  Name: string;
  Path: string;
  IsDir: boolean;
  Size: number;
  Modified: string;
  ContentType: string;
}

export interface TestResult {
  Ok: boolean;
  LatencyMs: number;
  ServerVersion: string;
  Error: string;
}

function field(v: Value | undefined, key: string): Value | undefined {
  return v && typeof v === 'object' && !(v instanceof Uint8Array) && !Array.isArray(v)
    ? (v as Record<string, Value>)[key]
    : undefined;
}
const str = (v: Value | undefined): string => (typeof v === 'string' ? v : '');
const num = (v: Value | undefined): number => (typeof v === 'number' ? v : typeof v === 'bigint' ? Number(v) : 0);
const list = (v: Value | undefined): Value[] => (Array.isArray(v) ? v : []);

export function profileOf(v: Value | undefined): Profile {
  return {
    Id: str(field(v, 'Id')),
    Name: str(field(v, 'Name')),
    Backend: str(field(v, 'Backend')),
    Endpoint: str(field(v, 'Endpoint')),
    Database: str(field(v, 'Database')),
    TunnelRef: str(field(v, 'TunnelRef')),
    Username: str(field(v, 'Username')),
    AccessKey: str(field(v, 'AccessKey')),
    HasPassword: field(v, 'HasPassword') === true,
    HasSecret: field(v, 'HasSecret') === true,
    HasToken: field(v, 'HasToken') === true,
  };
}

export function profilesOf(v: Value): Profile[] {
  return list(field(v, 'Items')).map(profileOf);
}

// What the dialog holds: the profile's fields and the secrets typed in it
// (blank: keep what is stored).
export interface ProfileForm {
  Id: string;
  Name: string;
  Backend: string;
  Endpoint: string;
  Database: string;
  TunnelRef: string;
  Username: string;
  AccessKey: string;
  Password: string;
  Secret: string;
  Token: string;
}

export function emptyForm(): ProfileForm {
  return { Id: '', Name: '', Backend: 'postgres', Endpoint: '', Database: '', TunnelRef: '', Username: '', AccessKey: '', Password: '', Secret: '', Token: '' };
}

export function formOf(p: Profile): ProfileForm {
  return { ...emptyForm(), ...pick(p), Password: '', Secret: '', Token: '' };
}

function pick(p: Profile) {
  const { Id, Name, Backend, Endpoint, Database, TunnelRef, Username, AccessKey } = p;
  return { Id, Name, Backend, Endpoint, Database, TunnelRef, Username, AccessKey };
}

// The save request: every field as typed, trimmed, and only the secrets the
// user typed; the manager keeps a stored secret that the request leaves
// out. A secret is never trimmed: its blanks may be part of it.
export function saveRequestOf(f: ProfileForm): Record<string, Value> {
  const out: Record<string, Value> = {
    Id: f.Id,
    Name: f.Name.trim(),
    Backend: f.Backend,
    Endpoint: f.Endpoint.trim(),
    Database: f.Database.trim(),
    TunnelRef: f.TunnelRef.trim(),
    Username: f.Username.trim(),
    AccessKey: f.AccessKey.trim(),
  };
  for (const s of secretsOf(f.Backend)) if (f[s] !== '') out[s] = f[s];
  return out;
}

export function testResultOf(v: Value): TestResult {
  return {
    Ok: field(v, 'Ok') === true,
    LatencyMs: num(field(v, 'LatencyMs')),
    ServerVersion: str(field(v, 'ServerVersion')),
    Error: str(field(v, 'Error')),
  };
}

export function treeOf(v: Value): { nodes: TreeNode[]; cursor: string; hasMore: boolean } {
  return {
    nodes: list(field(v, 'Nodes')).map((n) => ({ Path: str(field(n, 'Path')), Kind: str(field(n, 'Kind')), Label: str(field(n, 'Label')) })),
    cursor: str(field(v, 'Cursor')),
    hasMore: field(v, 'HasMore') === true,
  };
}

export function rowsOf(v: Value): Rows {
  return {
    Columns: list(field(v, 'Columns')).map(str),
    Rows: list(field(v, 'Rows')).map((r) => list(r).map(str)),
    Truncated: field(v, 'Truncated') === true,
    Message: str(field(v, 'Message')),
  };
}

export function describeOf(v: Value): { columns: Column[]; indexes: Index[] } {
  return {
    columns: list(field(v, 'Columns')).map((c) => ({
      Name: str(field(c, 'Name')),
      DataType: str(field(c, 'DataType')),
      Nullable: field(c, 'Nullable') === true,
      Default: str(field(c, 'Default')),
      Key: str(field(c, 'Key')),
      Extra: str(field(c, 'Extra')),
    })),
    indexes: list(field(v, 'Indexes')).map((i) => ({ Name: str(field(i, 'Name')), Columns: str(field(i, 'Columns')), Unique: field(i, 'Unique') === true })),
  };
}

export function objectsOf(v: Value): { entries: ObjectEntry[]; cursor: string; hasMore: boolean } {
  return {
    entries: list(field(v, 'Entries')).map((e) => ({
      Name: str(field(e, 'Name')),
      Path: str(field(e, 'Path')),
      IsDir: field(e, 'IsDir') === true,
      Size: num(field(e, 'Size')),
      Modified: str(field(e, 'Modified')),
      ContentType: str(field(e, 'ContentType')),
    })),
    cursor: str(field(v, 'Cursor')),
    hasMore: field(v, 'HasMore') === true,
  };
}

// Whether a tree node can be opened for rows: the leaves of each kind's
// tree (a table, a key, a collection). Databases, buckets and folders open
// one level further instead.
export function readable(node: TreeNode): boolean {
  return node.Kind === 'table' || node.Kind === 'key' || node.Kind === 'collection' || node.Kind === 'object';
}

// A node whose level below can be listed.
export function expandable(node: TreeNode): boolean {
  return !readable(node);
}

// Rows per page of the grid.
export const PAGE_SIZE = 100;

// The page a read asks for: its offset, from a page number counted from 0.
export function offsetOf(page: number): number {
  return Math.max(0, page) * PAGE_SIZE;
}

// The first and last row number (from 1) a page shows, for "rows 101 to
// 200"; none when the page is empty.
export function shownRange(page: number, count: number): { from: number; to: number } | null {
  if (count === 0) return null;
  const from = offsetOf(page) + 1;
  return { from, to: from + count - 1 };
}

// The path an upload goes to, or a new folder sits under: the folder's path
// and the file name, with one "/" between them. The root of an object store
// lists its buckets, so a file cannot go there.
export function childPath(folder: string, name: string): string {
  if (folder === '') return name;
  return folder.endsWith('/') ? folder + name : `${folder}/${name}`;
}

// The folder above a folder path, as the object browser climbs: "b/x/y/"
// to "b/x/", "b" to "" (the root), "/a/b/" to "/a/", "/a" to "/".
export function parentFolder(path: string): string {
  const trimmed = path.endsWith('/') && path.length > 1 ? path.slice(0, -1) : path;
  const at = trimmed.lastIndexOf('/');
  if (at < 0) return '';
  return trimmed.slice(0, at + 1);
}

// An object's size for a person: bytes, KiB, MiB.
export function sizeText(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / (1024 * 1024)).toFixed(1)} MiB`;
}

export function toBase64(bytes: Uint8Array): string {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

export function fromBase64(text: string): Uint8Array {
  const s = atob(text);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}

// Whether an object's content can be shown as text in the preview: a text
// content type, or bytes that decode as UTF-8 without control characters
// other than white space.
export function previewText(bytes: Uint8Array, contentType: string): string | null {
  if (contentType.startsWith('image/') || contentType.startsWith('audio/') || contentType.startsWith('video/')) return null;
  let text: string;
  try {
    text = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(bytes);
  } catch {
    return null;
  }
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u0008\u000e-\u001f]/.test(text)) return null;
  return text;
}
