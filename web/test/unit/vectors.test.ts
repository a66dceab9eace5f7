/// <reference types="node" />
// The page's codecs against the program's own, on shared vectors: the
// build's generator (web/wire_vectors.cpp) writes the program's encodings
// of a table of values and frames (QN_WIRE_VECTORS); here each is decoded
// and must give the table's value, and the page's own encoding must give
// the same bytes. The page's encodings go to QN_WIRE_VECTORS_OUT, which the
// generator then reads back with the program's decoders.
import fs from 'node:fs';
import { describe, expect, it } from 'vitest';
import { FLAG_BINARY, FrameType, decodeFrame, encodeFrame, frame, type Frame } from '../../src/gateway/frame';
import { decode, encode, type Value } from '../../src/gateway/tbc';

const hex = (b: Uint8Array) => [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
const bytes = (h: string) => Uint8Array.from(h.match(/../g) ?? [], (x) => parseInt(x, 16));

const values: Record<string, Value> = {
  true: true,
  int: -2,
  big: 2n ** 60n,
  float: 1.5,
  text: 'hé',
  'long-text': 'x'.repeat(200),
  list: [1, 'a'],
  map: { b: true, a: null },
  record: { Items: [{ Name: 'a', N: 3, Ok: true, None: null }], Text: 'hé 中' },
  'bom-text': '\uFEFFa',
};

const frames: Record<string, Frame> = {
  invoke: frame(FrameType.Invoke, {
    flags: FLAG_BINARY,
    corId: 7n,
    seq: 2,
    transId: 1n,
    callId: 'a.b',
    subId: 's',
    target: 't',
    from: 'me',
    payload: encode(null),
    headers: { z: '1', a: '2' },
  }),
  error: frame(FrameType.Error, { flags: 0, corId: 1n << 40n, error: 'nosuch.call: call not found' }),
  'bom-headers': frame(FrameType.Reply, { flags: 0, corId: 3n, headers: { a: '1', '\uFEFFa': '\uFEFF2' } }),
};

const input = process.env['QN_WIRE_VECTORS'];
const output = process.env['QN_WIRE_VECTORS_OUT'];

describe.skipIf(!input)('shared vectors', () => {
  const lines = input ? fs.readFileSync(input, 'utf8').trim().split('\n') : [];
  const cases = lines.map((l) => l.split(' ') as [string, string, string]);

  it('covers every case of the table', () => {
    expect(cases.map(([k, n]) => `${k} ${n}`).sort()).toEqual(
      [...Object.keys(values).map((n) => `value ${n}`), ...Object.keys(frames).map((n) => `frame ${n}`)].sort(),
    );
  });

  it.each(cases)('%s %s: decodes to the value and encodes to the same bytes', (kind, name, h) => {
    if (kind === 'value') {
      expect(decode(bytes(h))).toEqual(values[name]);
      expect(hex(encode(values[name]))).toBe(h);
    } else {
      expect(decodeFrame(bytes(h))).toEqual(frames[name]);
      expect(hex(encodeFrame(frames[name]!))).toBe(h);
    }
  });

  it('writes its own encodings for the program to read', () => {
    if (!output) return;
    const out = [
      ...Object.entries(values).map(([n, v]) => `value ${n} ${hex(encode(v))}`),
      ...Object.entries(frames).map(([n, f]) => `frame ${n} ${hex(encodeFrame(f))}`),
    ];
    fs.writeFileSync(output, out.join('\n') + '\n');
  });
});
