// The value format and the wire frame, byte for byte: the same layouts the
// program and the end-to-end client write.
import { describe, expect, it } from 'vitest';
import { F64, Struct, U64, decode, encode, type Value } from '../../src/gateway/tbc';
import {
  FLAG_BINARY,
  FLAG_GZIP,
  FrameType,
  MAX_MESSAGE_BYTES,
  PAYLOAD_TOO_LARGE,
  decodeFrame,
  encodeFrame,
  frame,
  gzip,
  payloadValue,
} from '../../src/gateway/frame';

const hex = (b: Uint8Array) => [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
const squeeze = (h: string) => h.replace(/\s+/g, '');
const bytes = (h: string) => Uint8Array.from(squeeze(h).match(/../g) ?? [], (x) => parseInt(x, 16));

describe('values', () => {
  const cases: [string, Value, string][] = [
    ['nil', null, '00'],
    ['false', false, '01'],
    ['true', true, '02'],
    ['int', 1, '04 0000000000000001'],
    ['negative int', -2, '04 fffffffffffffffe'],
    ['uint64', new U64(2n ** 64n - 1n), '05 ffffffffffffffff'],
    ['float', 1.5, '06 3ff8000000000000'],
    ['text', 'hé', '07 03 68c3a9'],
    ['bytes', new Uint8Array([1, 2]), '08 02 0102'],
    ['array', [1, 'a'], '09 02 04 0000000000000001 07 01 61'],
    ['map in byte order', { b: true, a: null }, '0a 02 01 61 00 01 62 02'],
    ['record by names', new Struct({ Token: 't' }), '0c 00 01 05 546f6b656e 07 01 74'],
    ['record by index', new Struct({ b: 1, a: 2 }, 300), '0c ac02 02 00 04 0000000000000002 01 04 0000000000000001'],
    ['long text length', 'x'.repeat(200), '07 c801' + '78'.repeat(200)],
  ];
  it.each(cases)('%s', (_name, v, h) => {
    const want = '54424303' + h.replace(/\s+/g, '');
    expect(hex(encode(v))).toBe(want);
  });

  it('decodes what it encodes', () => {
    const v = { Items: [{ Name: 'a', N: 3, Big: 2n ** 60n, F: 0.25, Ok: true, None: null }], Raw: new Uint8Array([9]) };
    expect(decode(encode(v))).toEqual(v);
  });

  it('keeps a text that starts with U+FEFF whole, both ways', () => {
    const wire = bytes('54424303 07 04 efbbbf61');
    expect(decode(wire)).toBe('\uFEFFa');
    expect(hex(encode(decode(wire)))).toBe(hex(wire));
    expect(decode(encode({ Content: '\uFEFF\uFEFFx' }))).toEqual({ Content: '\uFEFF\uFEFFx' });
  });

  const roundTrips: [string, string][] = [
    ['uint64 past int64', '05 8000000000000000'],
    ['largest uint64', '05 ffffffffffffffff'],
    ['negative zero', '06 8000000000000000'],
    ['smallest int64', '04 8000000000000000'],
  ];
  it.each(roundTrips)('gives back %s as it came', (_name, h) => {
    const wire = bytes('54424303' + h);
    expect(hex(encode(decode(wire)))).toBe(hex(wire));
  });

  it('keeps the sign of zero and of large unsigned values', () => {
    expect(Object.is(decode(encode(-0)), -0)).toBe(true);
    expect(decode(encode(2n ** 63n))).toBe(2n ** 63n);
    expect(decode(encode(2n ** 64n - 1n))).toBe(2n ** 64n - 1n);
  });

  it('reads int32, entry sequences and indexed records', () => {
    expect(decode(bytes('54424303 03 ffffffff'))).toBe(-1);
    expect(decode(bytes('54424303 0b 01 07 01 6b 02'))).toEqual([{ Key: 'k', Value: true }]);
    expect(decode(bytes('54424303 0c 05 01 03 02'))).toEqual({ field_3: true });
  });

  it('keeps a "__proto__" member a member', () => {
    const v = decode(bytes('54424303 0a 01 09 5f5f70726f746f5f5f 02')) as Record<string, Value>;
    expect(Object.getPrototypeOf(v)).toBe(Object.prototype);
    expect(Object.keys(v)).toEqual(['__proto__']);
  });

  const bad: [string, string, string][] = [
    ['short header', '5442', 'truncated header'],
    ['wrong magic', '58424303 00', 'invalid magic'],
    ['wrong version', '54424302 00', 'unsupported wire version 2 (want 3)'],
    ['trailing bytes', '54424303 00 00', 'trailing bytes'],
    ['cut text', '54424303 07 05 61', 'unexpected EOF'],
    ['forged count', '54424303 09 ffffffff0f', 'unexpected EOF'],
    ['overlong varint', '54424303 07 ffffffffffffffffff7f', 'invalid varint'],
    ['unknown tag', '54424303 0d', 'invalid tag 0x0d'],
  ];
  it.each(bad)('refuses %s', (_name, h, msg) => {
    expect(() => decode(bytes(h))).toThrow(msg);
  });
});

describe('frames', () => {
  it('lays out every field', () => {
    const f = frame(FrameType.Invoke, {
      corId: 7n,
      seq: 2,
      transId: 1n,
      callId: 'a.b',
      subId: 's',
      target: 't',
      error: '',
      payload: encode(null),
      headers: { z: '1', a: '2' },
      from: 'me',
    });
    expect(hex(encodeFrame(f))).toBe(
      squeeze('57445801 02 01 01 0000000000000007 00000002 0000000000000001' +
        '03 612e62 01 73 01 74 00 05 5442430300 02 01 61 01 32 01 7a 01 31 02 6d65'),
    );
    const back = decodeFrame(encodeFrame(f));
    expect(back).toEqual(f);
  });

  it('reads a frame without From', () => {
    const f = decodeFrame(bytes('57445801 02 01 09 0000000000000000 00000000 0000000000000000 00 00 00 00 00 00'));
    expect(f.type).toBe(FrameType.AuthOK);
    expect(f.from).toBe('');
  });

  it('reads a gzip-compressed payload', async () => {
    const payload = await gzip(encode({ Id: 'system' }));
    const f = decodeFrame(encodeFrame(frame(FrameType.Reply, { flags: FLAG_BINARY | FLAG_GZIP, payload })));
    expect(await payloadValue(f)).toEqual({ Id: 'system' });
  });

  it('inflates a payload up to the message limit and no further', async () => {
    // A bytes value whose encoding is exactly the limit: header, tag and a
    // four-byte length before the bytes.
    const most = await gzip(encode(new Uint8Array(MAX_MESSAGE_BYTES - 9)));
    const at = frame(FrameType.Reply, { flags: FLAG_BINARY | FLAG_GZIP, payload: most });
    expect(((await payloadValue(at)) as Uint8Array).length).toBe(MAX_MESSAGE_BYTES - 9);
    const over = await gzip(new Uint8Array(MAX_MESSAGE_BYTES + 1));
    const past = frame(FrameType.Reply, { flags: FLAG_BINARY | FLAG_GZIP, payload: over });
    await expect(payloadValue(past)).rejects.toThrow(PAYLOAD_TOO_LARGE);
    // Compressing and inflating 64 MiB takes a second alone and several on a
    // busy machine, past the runner's default of five.
  }, 60_000);

  const bad: [string, string, string][] = [
    ['short', '5744', 'gateway: truncated frame'],
    ['magic', '57445802' + '00'.repeat(30), 'gateway: malformed frame: invalid magic'],
    ['version', '57445801 03' + '00'.repeat(30), 'gateway: malformed frame: unsupported version 3'],
    ['cut field', '57445801 02 01 01' + '00'.repeat(20) + '05 61', 'gateway: truncated frame'],
  ];
  it.each(bad)('refuses a %s frame', (_name, h, msg) => {
    expect(() => decodeFrame(bytes(h))).toThrow(msg);
  });
});

describe('floats kept', () => {
  it('sends a whole float64 back as a float64 when asked to keep floats', () => {
    const sent = encode({ Cost: new F64(0), Tokens: 3 });
    const plain = decode(sent);
    const kept = decode(sent, true);
    expect(plain).toEqual({ Cost: 0, Tokens: 3 });
    expect(kept).toEqual({ Cost: new F64(0), Tokens: 3 });
    // Plainly decoded, the 0 would go back as an integer, which a float
    // field refuses; kept, it goes back as it came.
    expect(encode(plain)).not.toEqual(sent);
    expect(encode(kept)).toEqual(sent);
  });
});
