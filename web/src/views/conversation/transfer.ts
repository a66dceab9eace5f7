// A range of a conversation's turns as a file, and back: what
// session_export_range answers is written with its values kept exactly
// (a float stays a float, a large integer keeps its digits), so that
// session_import takes it as the program gave it.
import { F64, Struct, U64, type Value } from '../../gateway/tbc';
import { NotARange } from '../../ui/errors';

// What names the file's contents; a file without it is not a range.
export const FILE_FORMAT = 'quillnest.conversation-range';
export const FILE_VERSION = 1;


// The JSON text of a value: F64, bigint and U64 as one-member objects
// that name their kind.
function encode(v: Value | undefined): unknown {
  if (v instanceof F64) return { $f64: v.value };
  if (v instanceof U64) return { $u64: v.value.toString() };
  if (typeof v === 'bigint') return { $i64: v.toString() };
  if (v instanceof Uint8Array) return { $bytes: btoa(String.fromCharCode(...v)) };
  if (Array.isArray(v)) return v.map(encode);
  if (v && typeof v === 'object') {
    const out: Record<string, unknown> = {};
    const fields: Record<string, Value | undefined> = v instanceof Struct ? v.fields : v;
    for (const [k, x] of Object.entries(fields)) if (x !== undefined) out[k] = encode(x);
    return out;
  }
  return v ?? null;
}

function decode(v: unknown): Value {
  if (Array.isArray(v)) return v.map(decode);
  if (v && typeof v === 'object') {
    const o = v as Record<string, unknown>;
    const keys = Object.keys(o);
    if (keys.length === 1) {
      if (keys[0] === '$f64' && typeof o.$f64 === 'number') return new F64(o.$f64);
      if (keys[0] === '$u64' && typeof o.$u64 === 'string') return new U64(BigInt(o.$u64));
      if (keys[0] === '$i64' && typeof o.$i64 === 'string') return BigInt(o.$i64);
      if (keys[0] === '$bytes' && typeof o.$bytes === 'string') return Uint8Array.from(atob(o.$bytes), (c) => c.charCodeAt(0));
    }
    const out: Record<string, Value> = {};
    for (const k of keys) out[k] = decode(o[k]);
    return out;
  }
  return v as Value;
}

// The file of an exported range.
export function rangeFile(range: Value): string {
  return JSON.stringify({ Format: FILE_FORMAT, Version: FILE_VERSION, Range: encode(range) }, null, 2) + '\n';
}

// The range a file holds; NotARange for any other file.
export function readRangeFile(text: string): Record<string, Value> {
  let doc: unknown;
  try {
    doc = JSON.parse(text);
  } catch {
    throw new NotARange('not JSON');
  }
  const d = doc as { Format?: unknown; Version?: unknown; Range?: unknown } | null;
  if (!d || d.Format !== FILE_FORMAT || d.Version !== FILE_VERSION || !d.Range || typeof d.Range !== 'object') {
    throw new NotARange('not a conversation range');
  }
  return decode(d.Range) as Record<string, Value>;
}

// How many turns a range holds.
export function rangeTurns(range: Record<string, Value>): number {
  const turns = range['Turns'];
  return Array.isArray(turns) ? turns.length : 0;
}

// The import of a range: the whole history it replaces is the range's
// turns, its head the newest of them; the turn counter is left for the
// agent to derive from the turns.
export function importOf(range: Record<string, Value>): Value {
  const turns = Array.isArray(range['Turns']) ? range['Turns'] : [];
  const req: Record<string, Value> = { Session: { Turns: turns, ActiveHead: turns.length - 1 } };
  for (const k of ['Steps', 'SummarySegments', 'ExploreResults'] as const) {
    req[k] = Array.isArray(range[k]) ? range[k] : [];
  }
  for (const k of ['NextSeq', 'NextIdx'] as const) if (range[k] !== undefined) req[k] = range[k]!;
  return req;
}

// The file's name: the agent's and the time of the export.
export function rangeFileName(agent: string, at: Date): string {
  const stamp = at.toISOString().slice(0, 19).replace(/[:T]/g, '-');
  const name = agent.replace(/[^\p{L}\p{N}_-]+/gu, '-').replace(/^-+|-+$/g, '') || 'conversation';
  return `${name}-${stamp}.json`;
}
