// The Terminal pane's model: a session's output fetched when an event
// names more and written once and in order, typed input sent one write at
// a time, and the tabs this browser keeps.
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
  // An event as the service sends it: the index, no output.
  const told = (Idx: number, SessionId = ID): OutputChunk => ({ SessionId, Idx, Kind: 'stdout', Data: '' });

  it('fetches what an event names, one fetch at a time, and writes each piece once', () => {
    const f = new SessionFeed(ID);
    expect(f.start().fetchFrom).toBe(0);
    // Events that come while a fetch is under way ask for one more after it.
    expect(f.event(told(2)).fetchFrom).toBeNull();
    expect(f.event(told(3)).fetchFrom).toBeNull();
    const first = f.fetched({ Chunks: [out(0, 'a'), out(1, 'b'), out(2, 'c')], NextIdx: 3 });
    expect(first).toEqual({ text: 'abc', fetchFrom: 3, exit: null, lost: false });
    expect(f.fetched({ Chunks: [out(2, 'c'), out(3, 'd')], NextIdx: 4 })).toEqual({ text: 'd', fetchFrom: null, exit: null, lost: false });
    expect(f.event(told(3)).fetchFrom).toBeNull();
    expect(f.event(told(4)).fetchFrom).toBe(4);
    expect(f.next).toBe(4);
  });

  const cases: { name: string; steps: (f: SessionFeed) => string; want: string }[] = [
    {
      name: 'events of other sessions are not its',
      steps: (f) => {
        f.fetched({ Chunks: [], NextIdx: 0 });
        expect(f.event(told(0, 's2')).fetchFrom).toBeNull();
        return String(f.event(told(0)).fetchFrom);
      },
      want: '0',
    },
    {
      name: 'an exit after everything shown ends the feed at once',
      steps: (f) => {
        const s = f.fetched({ Chunks: [out(0, 'a')], NextIdx: 1 });
        const e = f.event(exit(1));
        expect(e.exit?.Data).toBe('session exited');
        expect(f.exited).not.toBeNull();
        expect(f.event(told(2)).fetchFrom).toBeNull();
        return s.text + e.text;
      },
      want: 'a',
    },
    {
      name: 'an exit after unseen output fetches it first',
      steps: (f) => {
        f.fetched({ Chunks: [], NextIdx: 0 });
        expect(f.event(exit(2)).fetchFrom).toBe(0);
        const s = f.fetched({ Chunks: [out(0, 'a'), out(1, 'b')], NextIdx: 2 });
        expect(s.exit?.Data).toBe('session exited');
        return s.text;
      },
      want: 'ab',
    },
    {
      name: 'a session gone after its exit event still shows the exit',
      steps: (f) => {
        f.fetched({ Chunks: [out(0, 'a')], NextIdx: 1 });
        f.event(exit(3));
        const s = f.gone();
        expect(s?.exit?.Data).toBe('session exited');
        expect(s?.lost).toBe(true);
        return s?.text ?? 'none';
      },
      want: '',
    },
    {
      name: 'a session gone without an exit event is gone',
      steps: (f) => String(f.gone()),
      want: 'null',
    },
    {
      name: 'a ring that dropped output says so and goes on from what it kept',
      steps: (f) => {
        const s = f.fetched({ Chunks: [out(5, 'f'), out(6, 'g')], NextIdx: 7, Truncated: true });
        expect(s.lost).toBe(true);
        expect(f.event(told(7)).fetchFrom).toBe(7);
        return s.text + f.fetched({ Chunks: [out(7, 'h')], NextIdx: 8 }).text;
      },
      want: 'fgh',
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
    expect(f.fetched({ Chunks: [out(0, 'a')], NextIdx: 1 }).fetchFrom).toBe(1);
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
