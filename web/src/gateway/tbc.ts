// The binary value format "TBC" version 3: every payload the gateway and
// the page exchange is one such value.
//
// Layout: the header "TBC" 0x03, then one value. A value is a tag byte and
// its body (integers big-endian, lengths and counts unsigned LEB128):
//   0 nil, 1 false, 2 true, 3 int32 (4), 4 int64 (8), 5 uint64 (8),
//   6 float64 (8), 7 text (len, UTF-8), 8 bytes (len), 9 array (count,
//   values), 10 map (count, then text key (len) and value each, keys in
//   byte order), 11 entry sequence (count, key value pairs of any values),
//   12 record (schema id, field count, then per field its index when the
//   schema id is non-zero or its name (len) when it is zero, and its value).
//
// Values map to TypeScript as follows. Encoding: null/undefined -> nil,
// boolean, integer number -> int64, other number (and -0) -> float64,
// bigint -> int64 (uint64 past int64's range, or inside U64), string ->
// text, Uint8Array -> bytes, array -> array, plain object -> map (undefined
// members left out), Record -> record by field names. Decoding: 64-bit
// integers become numbers when they are safe integers and bigints
// otherwise; records and maps become plain objects ("field_N" for fields
// sent by index); entry sequences become arrays of {Key, Value}.

export type Value =
  | null
  | boolean
  | number
  | bigint
  | string
  | Uint8Array
  | Value[]
  | { [key: string]: Value }
  | Struct
  | U64
  | F64;

export class Struct {
  constructor(
    readonly fields: Record<string, Value | undefined>,
    readonly schemaId = 0,
  ) {}
}

export class U64 {
  constructor(readonly value: bigint) {}
}

// A float64 that stays one: a whole number would otherwise be written as
// an integer, which a float field refuses. Decoding gives these only when
// asked to keep floats, for a value that goes back to the program.
export class F64 {
  constructor(readonly value: number) {}
}

const HEADER = [0x54, 0x42, 0x43, 0x03];
const INT64_MAX = (1n << 63n) - 1n;
const UINT64_MAX = (1n << 64n) - 1n;

const enum Tag {
  Nil = 0,
  False,
  True,
  Int32,
  Int64,
  Uint64,
  Float64,
  String,
  Bytes,
  Array,
  Map,
  EntrySeq,
  Struct,
}

const encoder = new TextEncoder();
// The mark U+FEFF is text like any other here: a value that starts with it
// keeps it (TextDecoder drops a leading one unless told not to).
const decoder = new TextDecoder('utf-8', { fatal: false, ignoreBOM: true });

class Writer {
  private buf = new Uint8Array(256);
  private view = new DataView(this.buf.buffer);
  len = 0;

  private room(n: number): void {
    if (this.len + n <= this.buf.length) return;
    let size = this.buf.length * 2;
    while (size < this.len + n) size *= 2;
    const next = new Uint8Array(size);
    next.set(this.buf.subarray(0, this.len));
    this.buf = next;
    this.view = new DataView(next.buffer);
  }
  byte(b: number): void {
    this.room(1);
    this.buf[this.len++] = b;
  }
  bytes(b: Uint8Array): void {
    this.room(b.length);
    this.buf.set(b, this.len);
    this.len += b.length;
  }
  uvarint(n: number | bigint): void {
    let v = BigInt(n);
    if (v < 0n || v >= 1n << 64n) throw new RangeError(`varint out of range: ${v}`);
    if (v < 0x80n) {
      this.byte(Number(v));
      return;
    }
    while (v >= 0x80n) {
      this.byte(Number(v & 0x7fn) | 0x80);
      v >>= 7n;
    }
    this.byte(Number(v));
  }
  lp(b: Uint8Array): void {
    this.uvarint(b.length);
    this.bytes(b);
  }
  u32(n: number): void {
    this.room(4);
    this.view.setUint32(this.len, n);
    this.len += 4;
  }
  i32(n: number): void {
    this.room(4);
    this.view.setInt32(this.len, n);
    this.len += 4;
  }
  i64(n: bigint): void {
    this.room(8);
    this.view.setBigInt64(this.len, n);
    this.len += 8;
  }
  u64(n: bigint): void {
    this.room(8);
    this.view.setBigUint64(this.len, n);
    this.len += 8;
  }
  f64(n: number): void {
    this.room(8);
    this.view.setFloat64(this.len, n);
    this.len += 8;
  }
  done(): Uint8Array {
    return this.buf.slice(0, this.len);
  }
}

export { Writer as ByteWriter };

function compareBytes(a: Uint8Array, b: Uint8Array): number {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) if (a[i] !== b[i]) return a[i]! - b[i]!;
  return a.length - b.length;
}

function sortedKeys(obj: Record<string, unknown>): [Uint8Array, string][] {
  const keys: [Uint8Array, string][] = [];
  for (const k of Object.keys(obj)) if (obj[k] !== undefined) keys.push([encoder.encode(k), k]);
  return keys.sort((x, y) => compareBytes(x[0], y[0]));
}

function encodeValue(v: Value | undefined, w: Writer): void {
  if (v === null || v === undefined) w.byte(Tag.Nil);
  else if (v === true) w.byte(Tag.True);
  else if (v === false) w.byte(Tag.False);
  else if (typeof v === 'number') {
    // -0 is an integer to JavaScript, but only a float keeps its sign.
    if (Number.isSafeInteger(v) && !Object.is(v, -0)) {
      w.byte(Tag.Int64);
      w.i64(BigInt(v));
    } else {
      w.byte(Tag.Float64);
      w.f64(v);
    }
  } else if (typeof v === 'bigint') {
    // An unsigned 64-bit value past int64's range decodes to a bigint that
    // only uint64 holds; it goes back as one instead of turning negative.
    if (v > INT64_MAX && v <= UINT64_MAX) {
      w.byte(Tag.Uint64);
      w.u64(v);
    } else {
      w.byte(Tag.Int64);
      w.i64(BigInt.asIntN(64, v));
    }
  } else if (typeof v === 'string') {
    w.byte(Tag.String);
    w.lp(encoder.encode(v));
  } else if (v instanceof Uint8Array) {
    w.byte(Tag.Bytes);
    w.lp(v);
  } else if (Array.isArray(v)) {
    w.byte(Tag.Array);
    w.uvarint(v.length);
    for (const e of v) encodeValue(e, w);
  } else if (v instanceof F64) {
    w.byte(Tag.Float64);
    w.f64(v.value);
  } else if (v instanceof U64) {
    w.byte(Tag.Uint64);
    w.u64(BigInt.asUintN(64, v.value));
  } else if (v instanceof Struct) {
    const keys = sortedKeys(v.fields);
    w.byte(Tag.Struct);
    w.uvarint(v.schemaId);
    w.uvarint(keys.length);
    keys.forEach(([kb, k], index) => {
      if (v.schemaId) w.uvarint(index);
      else w.lp(kb);
      encodeValue(v.fields[k], w);
    });
  } else {
    const keys = sortedKeys(v);
    w.byte(Tag.Map);
    w.uvarint(keys.length);
    for (const [kb, k] of keys) {
      w.lp(kb);
      encodeValue(v[k], w);
    }
  }
}

export function encode(v: Value | undefined): Uint8Array {
  const w = new Writer();
  w.bytes(Uint8Array.from(HEADER));
  encodeValue(v, w);
  return w.done();
}

export class DecodeError extends Error {}

export class Reader {
  private readonly view: DataView;
  pos: number;

  constructor(
    readonly data: Uint8Array,
    pos = 0,
  ) {
    this.view = new DataView(data.buffer, data.byteOffset, data.byteLength);
    this.pos = pos;
  }
  get left(): number {
    return this.data.length - this.pos;
  }
  need(n: number): void {
    if (n > this.left) throw new DecodeError('unexpected EOF');
  }
  byte(): number {
    this.need(1);
    return this.data[this.pos++]!;
  }
  // Up to 10 bytes; the tenth may carry one bit only.
  uvarintBig(): bigint {
    let value = 0n;
    for (let i = 0; i < 10; i++) {
      const b = this.byte();
      if (i === 9 && b > 1) throw new DecodeError('invalid varint');
      value |= BigInt(b & 0x7f) << BigInt(7 * i);
      if (b < 0x80) return value;
    }
    throw new DecodeError('invalid varint');
  }
  uvarint(): number {
    const v = this.uvarintBig();
    if (v > BigInt(Number.MAX_SAFE_INTEGER)) throw new DecodeError('length out of range');
    return Number(v);
  }
  take(n: number): Uint8Array {
    this.need(n);
    const out = this.data.subarray(this.pos, this.pos + n);
    this.pos += n;
    return out;
  }
  lp(): Uint8Array {
    return this.take(this.uvarint());
  }
  text(): string {
    return decoder.decode(this.lp());
  }
  fixed<T>(n: number, read: (v: DataView, at: number) => T): T {
    this.need(n);
    const v = read(this.view, this.pos);
    this.pos += n;
    return v;
  }
}

function narrow(v: bigint): number | bigint {
  return v >= BigInt(Number.MIN_SAFE_INTEGER) && v <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(v) : v;
}

// Containers are read with their declared count checked against what is
// left (every element takes at least one byte), so a forged count cannot
// make the page allocate for it.
function count(r: Reader, each: number): number {
  const n = r.uvarint();
  if (n * each > r.left) throw new DecodeError('unexpected EOF');
  return n;
}

const kMaxDepth = 256;

// A member named "__proto__" stays a member instead of replacing the
// object's prototype.
function put(obj: { [key: string]: Value }, key: string, value: Value): void {
  Object.defineProperty(obj, key, { value, enumerable: true, writable: true, configurable: true });
}

function decodeValue(r: Reader, depth: number, floats: boolean): Value {
  if (depth > kMaxDepth) throw new DecodeError('value nested too deeply');
  const tag = r.byte();
  switch (tag) {
    case Tag.Nil:
      return null;
    case Tag.False:
      return false;
    case Tag.True:
      return true;
    case Tag.Int32:
      return r.fixed(4, (v, at) => v.getInt32(at));
    case Tag.Int64:
      return narrow(r.fixed(8, (v, at) => v.getBigInt64(at)));
    case Tag.Uint64:
      return narrow(r.fixed(8, (v, at) => v.getBigUint64(at)));
    case Tag.Float64: {
      const x = r.fixed(8, (v, at) => v.getFloat64(at));
      return floats ? new F64(x) : x;
    }
    case Tag.String:
      return r.text();
    case Tag.Bytes:
      return r.lp().slice();
    case Tag.Array: {
      const n = count(r, 1);
      const out: Value[] = [];
      for (let i = 0; i < n; i++) out.push(decodeValue(r, depth + 1, floats));
      return out;
    }
    case Tag.EntrySeq: {
      const n = count(r, 2);
      const out: Value[] = [];
      for (let i = 0; i < n; i++) {
        const Key = decodeValue(r, depth + 1, floats);
        const Value = decodeValue(r, depth + 1, floats);
        out.push({ Key, Value });
      }
      return out;
    }
    case Tag.Map: {
      const n = count(r, 2);
      const out: { [key: string]: Value } = {};
      for (let i = 0; i < n; i++) {
        const k = r.text();
        put(out, k, decodeValue(r, depth + 1, floats));
      }
      return out;
    }
    case Tag.Struct: {
      const schemaId = r.uvarintBig();
      const n = count(r, 2);
      const out: { [key: string]: Value } = {};
      for (let i = 0; i < n; i++) {
        const name = schemaId ? `field_${r.uvarintBig()}` : r.text();
        put(out, name, decodeValue(r, depth + 1, floats));
      }
      return out;
    }
    default:
      throw new DecodeError(`invalid tag 0x${tag.toString(16).padStart(2, '0')}`);
  }
}

// keepFloats: float64 values decode as F64, so that the value encodes
// back to the same tags.
export function decode(data: Uint8Array, keepFloats = false): Value {
  if (data.length < 4) throw new DecodeError('truncated header');
  if (data[0] !== 0x54 || data[1] !== 0x42 || data[2] !== 0x43) throw new DecodeError('invalid magic');
  if (data[3] !== 3) throw new DecodeError(`unsupported wire version ${data[3]} (want 3)`);
  const r = new Reader(data, 4);
  const v = decodeValue(r, 0, keepFloats);
  if (r.left !== 0) throw new DecodeError('trailing bytes');
  return v;
}
