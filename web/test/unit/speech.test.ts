// The recordings the page sends for recognition and the choice between the
// voice service and the browser's own speech.
import { describe, expect, it } from 'vitest';
import {
  dictationHotwords,
  encodeWav,
  hotwordsOf,
  hotwordsOfText,
  recognizedText,
  resample,
  runsInPage,
} from '../../src/ui/speech';

describe('encodeWav', () => {
  it('writes a 16-bit mono PCM header the service reads as WAV', () => {
    const wav = encodeWav(new Float32Array([0, 0.5, -0.5, 1]), 16000);
    const v = new DataView(wav.buffer);
    const ascii = (at: number) => String.fromCharCode(...wav.subarray(at, at + 4));
    expect([ascii(0), ascii(8), ascii(12), ascii(36)]).toEqual(['RIFF', 'WAVE', 'fmt ', 'data']);
    expect(wav.length).toBe(44 + 8);
    expect(v.getUint32(4, true)).toBe(wav.length - 8);
    expect([v.getUint16(20, true), v.getUint16(22, true), v.getUint32(24, true), v.getUint16(34, true)]).toEqual([1, 1, 16000, 16]);
    expect(v.getUint32(28, true)).toBe(32000);
    expect(v.getUint32(40, true)).toBe(8);
  });

  it('clips samples outside [-1, 1] instead of wrapping them', () => {
    const v = new DataView(encodeWav(new Float32Array([2, -3, 0.5]), 8000).buffer);
    expect([v.getInt16(44, true), v.getInt16(46, true), v.getInt16(48, true)]).toEqual([32767, -32768, 16383]);
  });
});

describe('resample', () => {
  it('keeps the duration and averages the samples each output covers', () => {
    const input = new Float32Array(48000 * 3).map((_, i) => (i % 3 === 0 ? 0.3 : 0));
    const out = resample(input, 48000, 16000);
    expect(out.length).toBe(16000 * 3);
    expect(out[0]).toBeCloseTo(0.1);
    expect(out[out.length - 1]).toBeCloseTo(0.1);
  });

  it('leaves samples at the wanted rate as they are', () => {
    const input = new Float32Array([0.1, 0.2]);
    expect(resample(input, 16000, 16000)).toBe(input);
  });
});

describe('speech accounts', () => {
  const cases: [string, { provider: string } | null, boolean][] = [
    ['no active account', null, true],
    ['a browser account', { provider: 'web_speech' }, true],
    ['an account without a provider', { provider: '' }, true],
    ['a service account', { provider: 'openai_custom' }, false],
  ];
  for (const [name, account, inPage] of cases) {
    it(`${name} ${inPage ? 'runs in the page' : 'goes to the service'}`, () => {
      expect(runsInPage(account)).toBe(inPage);
    });
  }

  it('reads the recognised text, trimmed, and nothing from a malformed answer', () => {
    expect(recognizedText({ Text: '  open the door \n' })).toBe('open the door');
    expect(recognizedText({ Text: 3 })).toBe('');
    expect(recognizedText(null)).toBe('');
  });
});

describe('hotwords', () => {
  it('takes one word a line, trimmed, without empty lines or repeats, in order', () => {
    expect(hotwordsOfText(' door\ncomputer\n\n  \ndoor\nQuill nest \n')).toEqual(['door', 'computer', 'Quill nest']);
    expect(hotwordsOfText('')).toEqual([]);
  });

  it('reads a binding answer, leaving out what is not a text', () => {
    expect(hotwordsOf({ Binding: { ProjectId: 'p', AgentId: '', Hotwords: ['a', 3, null, 'b'] } })).toEqual(['a', 'b']);
    expect(hotwordsOf({ Binding: { ProjectId: 'p', AgentId: 'x', Hotwords: null } })).toEqual([]);
    expect(hotwordsOf(undefined)).toEqual([]);
  });
});

describe('dictation hotwords', () => {
  // A gateway that answers the hotword reads from a table, or fails.
  const gateway = (lists: Record<string, string[] | Error>) =>
    ({
      call: async (_id: string, p: { ProjectId: string; AgentId: string }) => {
        const got = lists[`${p.ProjectId}/${p.AgentId}`];
        if (got instanceof Error) throw got;
        return { Binding: { ...p, Hotwords: got ?? null } };
      },
    }) as unknown as Parameters<typeof dictationHotwords>[0];

  it("joins the agent's words and then the project's, each once", async () => {
    const gw = gateway({ 'p/a': ['Quillnest', 'door'], 'p/': ['door', 'computer'] });
    expect(await dictationHotwords(gw, 'p', 'a')).toEqual(['Quillnest', 'door', 'computer']);
  });

  it('lets a dictation go on without a list that cannot be read', async () => {
    const gw = gateway({ 'p/a': new Error('voice: load hotwords: disk'), 'p/': ['computer'] });
    expect(await dictationHotwords(gw, 'p', 'a')).toEqual(['computer']);
  });

  it('asks nothing for an agent outside any project', async () => {
    const gw = gateway({ '/a': new Error('must not be asked') });
    expect(await dictationHotwords(gw, '', 'a')).toEqual([]);
  });
});
