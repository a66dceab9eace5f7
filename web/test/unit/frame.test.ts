// What the frame reader takes from outside: header names are kept as they
// come, and the header count is bounded before any header is read.
import { describe, expect, it } from 'vitest';
import { FrameType, MAX_HEADERS, TOO_MANY_HEADERS, decodeFrame, encodeFrame, frame } from '../../src/gateway/frame';

const hex = (b: Uint8Array) => [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
const bytes = (h: string) => Uint8Array.from(h.replace(/\s+/g, '').match(/../g) ?? [], (x) => parseInt(x, 16));

// A Reply frame with empty fields up to the header count, which `headers`
// (hex) follows.
const withHeaders = (headers: string) =>
  bytes('57445801 02 01 02 0000000000000000 00000000 0000000000000000 00 00 00 00 00' + headers);

// `n` as an unsigned LEB128 varint, in hex.
function uvarint(n: number): string {
  const out: number[] = [];
  for (; n >= 0x80; n = Math.floor(n / 0x80)) out.push((n & 0x7f) | 0x80);
  out.push(n);
  return hex(Uint8Array.from(out));
}

describe('frame headers', () => {
  it('keeps a header named "__proto__" a header', () => {
    // One header: "__proto__" = "v".
    const wire = withHeaders('01 09 5f5f70726f746f5f5f 01 76');
    const f = decodeFrame(wire);
    expect(Object.keys(f.headers)).toEqual(['__proto__']);
    expect(Object.getOwnPropertyDescriptor(f.headers, '__proto__')?.value).toBe('v');
    expect(hex(encodeFrame(f))).toBe(hex(wire) + '00');
  });

  it('starts a frame with a header map that has no prototype', () => {
    const f = frame(FrameType.Ping);
    f.headers['__proto__'] = 'x';
    f.headers['constructor'] = 'y';
    expect(decodeFrame(encodeFrame(f)).headers).toEqual(f.headers);
    expect(Object.keys(decodeFrame(encodeFrame(f)).headers)).toEqual(['__proto__', 'constructor']);
  });

  it('keeps a header whose name starts with U+FEFF apart from the one without it', () => {
    // Two headers, in the byte order frames are written in: "a" = "2" and
    // "\uFEFFa" = "\uFEFF1".
    const wire = withHeaders('02 01 61 01 32 04 efbbbf61 04 efbbbf31');
    const f = decodeFrame(wire);
    expect(Object.keys(f.headers)).toEqual(['a', '\uFEFFa']);
    expect(f.headers['\uFEFFa']).toBe('\uFEFF1');
    expect(hex(encodeFrame(f))).toBe(hex(wire) + '00');
  });

  const counts: [string, number, boolean][] = [
    ['the most headers', MAX_HEADERS, false],
    ['one header more', MAX_HEADERS + 1, true],
    ['a million headers', 1_000_000, true],
  ];
  it.each(counts)('reads %s or refuses them', (_name, n, refused) => {
    // Distinct names ("h0", "h1", ...) with empty values.
    const head = withHeaders(uvarint(n));
    const names = Array.from({ length: n }, (_, i) => new TextEncoder().encode(`h${i}`));
    const wire = new Uint8Array(head.length + names.reduce((sum, k) => sum + k.length + 2, 0));
    wire.set(head);
    let at = head.length;
    for (const k of names) {
      wire[at++] = k.length;
      wire.set(k, at);
      at += k.length;
      wire[at++] = 0;
    }
    if (refused) {
      expect(() => decodeFrame(wire)).toThrow(TOO_MANY_HEADERS);
    } else {
      expect(Object.keys(decodeFrame(wire).headers)).toHaveLength(n);
    }
  });
});
