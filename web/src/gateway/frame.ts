// The binary wire frame that carries every message of a gateway session.
//
// Layout (multi-byte integers big-endian; "bytes" is an unsigned LEB128
// length and that many bytes):
//   0 magic "WDX" 0x01 | 4 version 2 | 5 flags (bits 0-1 payload encoding:
//   1 = binary value; bits 2-3 compression: non-zero = gzip) | 6 type |
//   7 correlation id (8) | 15 sequence (4) | 19 transmission id (8) |
//   27 call id, sub id, target, error, payload (bytes each) | header count
//   and key/value pairs (bytes each, keys in byte order) | From (bytes,
//   may be absent).
import { ByteWriter, DecodeError, Reader, decode, encode, type Value } from './tbc';

export const enum FrameType {
  Invoke = 1,
  Reply = 2,
  Error = 3,
  Chunk = 4,
  End = 5,
  Subscribe = 6,
  Unsubscribe = 7,
  Auth = 8,
  AuthOK = 9,
  Ping = 10,
  Pong = 11,
}

export const FLAG_BINARY = 1;
export const FLAG_GZIP = 1 << 2;
const COMPRESSION_MASK = 0x0c;

const MAGIC = [0x57, 0x44, 0x58, 0x01];
const VERSION = 2;
const FIXED = 27;

export interface Frame {
  type: FrameType;
  flags: number;
  corId: bigint;
  seq: number;
  transId: bigint;
  callId: string;
  subId: string;
  target: string;
  error: string;
  payload: Uint8Array;
  headers: Record<string, string>;
  from: string;
}

export function frame(type: FrameType, init: Partial<Omit<Frame, 'type'>> = {}): Frame {
  return {
    type,
    flags: init.flags ?? FLAG_BINARY,
    corId: init.corId ?? 0n,
    seq: init.seq ?? 0,
    transId: init.transId ?? 0n,
    callId: init.callId ?? '',
    subId: init.subId ?? '',
    target: init.target ?? '',
    error: init.error ?? '',
    payload: init.payload ?? new Uint8Array(),
    headers: init.headers ?? noPrototype(),
    from: init.from ?? '',
  };
}

// A header map without a prototype: a key such as "__proto__" is then a
// header like any other instead of a way to the map's prototype.
function noPrototype(): Record<string, string> {
  return Object.create(null) as Record<string, string>;
}

// The most headers a frame may carry; the gateway sets a handful. A count
// past it is refused before any is read, as a frame of a million empty
// headers would otherwise cost seconds and a gigabyte.
export const MAX_HEADERS = 256;
export const TOO_MANY_HEADERS = 'gateway: malformed frame: too many headers';

const utf8 = new TextEncoder();
// A header that starts with U+FEFF keeps it, so "\uFEFFa" and "a" stay two
// keys (TextDecoder drops a leading mark unless told not to).
const fromUtf8 = new TextDecoder('utf-8', { ignoreBOM: true });

export function encodeFrame(f: Frame): Uint8Array {
  const w = new ByteWriter();
  w.bytes(Uint8Array.from(MAGIC));
  w.byte(VERSION);
  w.byte(f.flags & 0xff);
  w.byte(f.type & 0xff);
  w.u32(Number((f.corId >> 32n) & 0xffffffffn));
  w.u32(Number(f.corId & 0xffffffffn));
  w.u32(f.seq >>> 0);
  w.u32(Number((f.transId >> 32n) & 0xffffffffn));
  w.u32(Number(f.transId & 0xffffffffn));
  for (const s of [f.callId, f.subId, f.target, f.error]) w.lp(utf8.encode(s));
  w.lp(f.payload);
  const headers = Object.entries(f.headers)
    .map(([k, v]) => [utf8.encode(k), utf8.encode(v)] as const)
    .sort((a, b) => compare(a[0], b[0]));
  w.uvarint(headers.length);
  for (const [k, v] of headers) {
    w.lp(k);
    w.lp(v);
  }
  w.lp(utf8.encode(f.from));
  return w.done();
}

function compare(a: Uint8Array, b: Uint8Array): number {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) if (a[i] !== b[i]) return a[i]! - b[i]!;
  return a.length - b.length;
}

export function decodeFrame(data: Uint8Array): Frame {
  if (data.length < 4) throw new DecodeError('gateway: truncated frame');
  for (let i = 0; i < 4; i++) if (data[i] !== MAGIC[i]) throw new DecodeError('gateway: malformed frame: invalid magic');
  if (data.length < FIXED) throw new DecodeError('gateway: truncated frame');
  if (data[4] !== VERSION) throw new DecodeError(`gateway: malformed frame: unsupported version ${data[4]}`);
  const view = new DataView(data.buffer, data.byteOffset, data.byteLength);
  const f = frame(data[6] as FrameType, {
    flags: data[5]!,
    corId: view.getBigUint64(7),
    seq: view.getUint32(15),
    transId: view.getBigUint64(19),
  });
  const r = new Reader(data, FIXED);
  let n: number;
  try {
    f.callId = r.text();
    f.subId = r.text();
    f.target = r.text();
    f.error = r.text();
    f.payload = r.lp().slice();
    n = r.uvarint();
  } catch {
    throw new DecodeError('gateway: truncated frame');
  }
  if (n > MAX_HEADERS) throw new DecodeError(TOO_MANY_HEADERS);
  try {
    for (let i = 0; i < n; i++) {
      const k = fromUtf8.decode(r.lp());
      f.headers[k] = fromUtf8.decode(r.lp());
    }
  } catch {
    throw new DecodeError('gateway: truncated frame');
  }
  if (r.left > 0) {
    try {
      f.from = r.text();
    } catch {
      f.from = '';
    }
  }
  return f;
}

// The most a compressed payload may inflate to: the gateway's own limit for
// a message. A few kilobytes of gzip can stand for gigabytes, so the output
// is counted as it comes and the inflation stops once past the limit.
export const MAX_MESSAGE_BYTES = 32 << 20;
export const PAYLOAD_TOO_LARGE = 'gateway: payload exceeds message limit';

async function gunzip(data: Uint8Array): Promise<Uint8Array> {
  const stream = new Blob([data as BlobPart]).stream().pipeThrough(new DecompressionStream('gzip'));
  const reader = stream.getReader();
  const chunks: Uint8Array[] = [];
  let total = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    total += value.length;
    if (total > MAX_MESSAGE_BYTES) {
      await reader.cancel();
      throw new DecodeError(PAYLOAD_TOO_LARGE);
    }
    chunks.push(value);
  }
  const out = new Uint8Array(total);
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.length;
  }
  return out;
}

export async function gzip(data: Uint8Array): Promise<Uint8Array> {
  const stream = new Blob([data as BlobPart]).stream().pipeThrough(new CompressionStream('gzip'));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

// The payload as a value: decompressed when the flags say so, then
// decoded; null when there is none.
export async function payloadValue(f: Frame, keepFloats = false): Promise<Value> {
  let data = f.payload;
  if (f.flags & COMPRESSION_MASK && data.length) data = await gunzip(data);
  if (!data.length) return null;
  if ((f.flags & 0x03) !== FLAG_BINARY) throw new DecodeError('payload is not binary');
  return decode(data, keepFloats);
}

export function withPayload(type: FrameType, v: Value | undefined, init: Partial<Omit<Frame, 'type'>> = {}): Frame {
  return frame(type, { ...init, flags: FLAG_BINARY, payload: v === undefined ? new Uint8Array() : encode(v) });
}
