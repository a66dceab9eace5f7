// Package files in the page: the manifest of a chosen package archive,
// read before anything is sent so the install dialog shows what the app
// asks for; the bytes as the wire carries them (base64); and the signer's
// fingerprint (the SHA-256 of the raw public key, as the registry names
// signers).

export interface PackagePreview {
  id: string;
  name: string;
  version: string;
  runtime: string;
  permissions: string[];
  signed: boolean;
}

export type PreviewProblem = 'notZip' | 'noManifest' | 'badManifest';

const MANIFEST = 'app.manifest.json';
const SIGNATURE = 'PACKAGE.sig';
const EOCD = 0x06054b50;
const CENTRAL = 0x02014b50;
const LOCAL = 0x04034b50;

export function toBase64(bytes: Uint8Array): string {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

export function fromBase64(text: string): Uint8Array<ArrayBuffer> {
  const s = atob(text);
  const out = new Uint8Array(new ArrayBuffer(s.length));
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}

// Bytes as a reply carries them: raw, or base64 text from a JSON path.
export function bytesOf(v: unknown): Uint8Array<ArrayBuffer> {
  if (v instanceof Uint8Array) {
    const out = new Uint8Array(new ArrayBuffer(v.length));
    out.set(v);
    return out;
  }
  return typeof v === 'string' && v ? fromBase64(v) : new Uint8Array(new ArrayBuffer(0));
}

interface Entry {
  name: string;
  method: number;
  compressed: number;
  offset: number;
}

// The archive's central directory: every entry's name, method, size and
// where its local header is. Null for bytes that are no ZIP archive.
function entriesOf(zip: Uint8Array): Entry[] | null {
  const view = new DataView(zip.buffer, zip.byteOffset, zip.byteLength);
  let end = -1;
  for (let i = zip.length - 22; i >= Math.max(0, zip.length - 22 - 0xffff); i--) {
    if (view.getUint32(i, true) === EOCD) {
      end = i;
      break;
    }
  }
  if (end < 0) return null;
  const count = view.getUint16(end + 10, true);
  let at = view.getUint32(end + 16, true);
  const names = new TextDecoder('utf-8', { ignoreBOM: true });
  const out: Entry[] = [];
  for (let n = 0; n < count; n++) {
    if (at + 46 > zip.length || view.getUint32(at, true) !== CENTRAL) return null;
    const nameLen = view.getUint16(at + 28, true);
    const extraLen = view.getUint16(at + 30, true);
    const commentLen = view.getUint16(at + 32, true);
    out.push({
      name: names.decode(zip.subarray(at + 46, at + 46 + nameLen)),
      method: view.getUint16(at + 10, true),
      compressed: view.getUint32(at + 20, true),
      offset: view.getUint32(at + 42, true),
    });
    at += 46 + nameLen + extraLen + commentLen;
  }
  return out;
}

async function contentOf(zip: Uint8Array, e: Entry): Promise<Uint8Array | null> {
  const view = new DataView(zip.buffer, zip.byteOffset, zip.byteLength);
  if (e.offset + 30 > zip.length || view.getUint32(e.offset, true) !== LOCAL) return null;
  const start = e.offset + 30 + view.getUint16(e.offset + 26, true) + view.getUint16(e.offset + 28, true);
  const raw = zip.slice(start, start + e.compressed);
  if (e.method === 0) return raw;
  if (e.method !== 8) return null;
  const stream = new Blob([raw]).stream().pipeThrough(new DecompressionStream('deflate-raw'));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

// What the chosen archive would install, read from its top-level manifest;
// the registry checks everything else (signature, hash, modules) when the
// package is sent.
export async function previewOf(zip: Uint8Array): Promise<PackagePreview | PreviewProblem> {
  const entries = entriesOf(zip);
  if (!entries) return 'notZip';
  const entry = entries.find((e) => e.name === MANIFEST);
  if (!entry) return 'noManifest';
  let manifest: unknown;
  try {
    const bytes = await contentOf(zip, entry);
    if (!bytes) return 'badManifest';
    manifest = JSON.parse(new TextDecoder('utf-8', { ignoreBOM: true }).decode(bytes));
  } catch {
    return 'badManifest';
  }
  if (!manifest || typeof manifest !== 'object' || Array.isArray(manifest)) return 'badManifest';
  const m = manifest as Record<string, unknown>;
  const str = (v: unknown) => (typeof v === 'string' ? v : '');
  const id = str(m['Id']);
  if (!id) return 'badManifest';
  return {
    id,
    name: str(m['Name']) || id,
    version: str(m['Version']),
    runtime: str(m['Runtime']),
    permissions: Array.isArray(m['Permissions']) ? (m['Permissions'] as unknown[]).map(str).filter(Boolean) : [],
    signed: entries.some((e) => e.name === SIGNATURE),
  };
}

// The fingerprint of a base64 Ed25519 public key: lowercase hex SHA-256 of
// its 32 raw bytes.
export async function fingerprintOf(publicKeyBase64: string): Promise<string> {
  const raw = fromBase64(publicKeyBase64);
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', raw));
  return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
}

// A long hash shown short: its first 12 digits.
export function shortHash(hash: string): string {
  return hash.length > 12 ? hash.slice(0, 12) : hash;
}

// The download name of an exported app.
export function exportFileName(appId: string): string {
  const safe = appId.replace(/[^A-Za-z0-9._-]/g, '_') || 'app';
  return `${safe}.zip`;
}

export const PREVIEW_PROBLEM_KEY = {
  notZip: 'apps.installNotZip',
  noManifest: 'apps.installNoManifest',
  badManifest: 'apps.installBadManifest',
} as const;
