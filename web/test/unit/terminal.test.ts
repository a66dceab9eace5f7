// The Terminal pane's model: a session's output written once and in order
// whatever the event stream lost or repeated, typed input sent one write
// at a time, and the tabs this browser keeps.
import { describe, expect, it } from 'vitest';
import {
  InputQueue,
  SessionFeed,
  afterClosing,
  answerOf,
  chunkOf,
  loadTabs,
  saveTabs,
  type OutputChunk,
} from '../../src/views/terminal/model';

const ID = 's1';
const out = (Idx: number, Data: string, SessionId = ID): OutputChunk => ({ SessionId, Idx, Kind: 'stdout', Data });
const exit = (Idx: number, Data = 'session exited'): OutputChunk => ({ SessionId: ID, Idx, Kind: 'exit', Data });

describe('SessionFeed', () => {
  it('writes what the first fetch kept, then the events that follow, each once', () => {
    const f = new SessionFeed(ID);
    expect(f.start().fetchFrom).toBe(0);
    // Events that come while the fetch is under way wait for it.
    expect(f.event(out(2, 'c')).text).toBe('');
    expect(f.event(out(1, 'b')).text).toBe('');
    const step = f.fetched({ Chunks: [out(0, 'a'), out(1, 'b')], NextIdx: 2 });
    expect(step).toEqual({ text: 'abc', fetchFrom: null, exit: null, lost: false });
    expect(f.event(out(3, 'd')).text).toBe('d');
    expect(f.event(out(3, 'd')).text).toBe('');
    expect(f.next).toBe(4);
  });

  const cases: { name: string; steps: (f: SessionFeed) => string; want: string }[] = [
    {
      name: 'a gap in the stream is fetched, and the events after it wait',
      steps: (f) => {
        f.fetched({ Chunks: [], NextIdx: 0 });
        let text = f.event(out(0, 'a')).text;
        const gap = f.event(out(3, 'd'));
        expect(gap.fetchFrom).toBe(1);
        text += f.event(out(4, 'e')).text;
        return text + f.fetched({ Chunks: [out(1, 'b'), out(2, 'c'), out(3, 'd')], NextIdx: 4 }).text;
      },
      want: 'abcde',
    },
    {
      name: 'events of other sessions are not its',
      steps: (f) => {
        f.fetched({ Chunks: [], NextIdx: 0 });
        return f.event(out(0, 'x', 's2')).text + f.event(out(0, 'a')).text;
      },
      want: 'a',
    },
    {
      name: 'the exit ends the feed',
      steps: (f) => {
        f.fetched({ Chunks: [], NextIdx: 0 });
        const s = f.event(exit(0));
        expect(s.exit?.Data).toBe('session exited');
        expect(f.exited).not.toBeNull();
        return s.text + f.event(out(1, 'late')).text;
      },
      want: '',
    },
    {
      name: 'a ring that dropped output says so and goes on from what it kept',
      steps: (f) => {
        const s = f.fetched({ Chunks: [out(5, 'f'), out(6, 'g')], NextIdx: 7, Truncated: true });
        expect(s.lost).toBe(true);
        return s.text + f.event(out(7, 'h')).text;
      },
      want: 'fgh',
    },
    {
      name: 'held events that still leave a gap ask for another fetch',
      steps: (f) => {
        f.event(out(9, 'j'));
        const s = f.fetched({ Chunks: [out(0, 'a')], NextIdx: 1 });
        expect(s.fetchFrom).toBe(1);
        return s.text + f.fetched({ Chunks: [...'bcdefghi'].map((d, i) => out(i + 1, d)), NextIdx: 9 }).text;
      },
      want: 'abcdefghij',
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const f = new SessionFeed(ID);
      f.start();
      expect(c.steps(f)).toBe(c.want);
    });
  }

  it('asks for one fetch at a time after a reconnect', () => {
    const f = new SessionFeed(ID);
    f.start();
    expect(f.refetch()).toBeNull();
    f.fetched({ Chunks: [out(0, 'a')], NextIdx: 1 });
    expect(f.refetch()).toBe(1);
    f.fetchFailed();
    expect(f.refetch()).toBe(1);
  });
});

describe('InputQueue', () => {
  it('sends one write at a time and what was typed meanwhile together, in order', async () => {
    const sent: string[] = [];
    const answers: (() => void)[] = [];
    const q = new InputQueue(
      (d) => {
        sent.push(d);
        return new Promise<void>((r) => answers.push(r));
      },
      () => undefined,
    );
    q.push('e');
    q.push('c');
    q.push('ho');
    expect(sent).toEqual(['e']);
    answers.shift()!();
    await Promise.resolve();
    await Promise.resolve();
    expect(sent).toEqual(['e', 'cho']);
  });

  it('reports a failed write and goes on', async () => {
    const failed: unknown[] = [];
    const sent: string[] = [];
    const q = new InputQueue(
      (d) => {
        sent.push(d);
        return d === 'a' ? Promise.reject(new Error('session closed')) : Promise.resolve();
      },
      (e) => failed.push(e),
    );
    q.push('a');
    q.push('b');
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual(['a', 'b']);
    expect(failed).toHaveLength(1);
  });
});

describe('saved tabs', () => {
  const store = () => {
    const m = new Map<string, string>();
    return {
      getItem: (k: string) => m.get(k) ?? null,
      setItem: (k: string, v: string) => void m.set(k, v),
      removeItem: (k: string) => void m.delete(k),
      m,
    };
  };

  it('keeps the sessions per project and forgets an empty list', () => {
    const s = store();
    saveTabs(s, 'p1', { sessions: ['a', 'b'], active: 'b' });
    expect(loadTabs(s, 'p1')).toEqual({ sessions: ['a', 'b'], active: 'b' });
    expect(loadTabs(s, 'p2')).toEqual({ sessions: [], active: '' });
    saveTabs(s, 'p1', { sessions: [], active: '' });
    expect(s.m.size).toBe(0);
  });

  it('reads a value it did not write as no tabs, and an unknown active one as the first', () => {
    const s = store();
    s.setItem('qn.terminal.p1', '{not json');
    expect(loadTabs(s, 'p1')).toEqual({ sessions: [], active: '' });
    s.setItem('qn.terminal.p1', JSON.stringify({ sessions: ['a', 7, 'a', 'b'], active: 'zz' }));
    expect(loadTabs(s, 'p1')).toEqual({ sessions: ['a', 'b'], active: 'a' });
  });

  it('shows the right neighbour of a closed tab, else the left one', () => {
    expect(afterClosing(['a', 'b', 'c'], 'b', 'b')).toBe('c');
    expect(afterClosing(['a', 'b', 'c'], 'c', 'c')).toBe('b');
    expect(afterClosing(['a', 'b', 'c'], 'a', 'c')).toBe('a');
    expect(afterClosing(['a'], 'a', 'a')).toBe('');
  });
});

describe('wire values', () => {
  it('reads a fetch answer with 64-bit indexes', () => {
    const a = answerOf({ Chunks: [{ SessionId: ID, Idx: 3n, Kind: 'stdout', Data: 'x' }, { nope: 1 }], NextIdx: 4n });
    expect(a).toEqual({ Chunks: [{ SessionId: ID, Idx: 3, Kind: 'stdout', Data: 'x', ExitCode: 0, Mode: '' }], NextIdx: 4, Truncated: false });
    expect(chunkOf(null)).toBeNull();
  });
});
