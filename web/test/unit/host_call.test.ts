import { afterEach, describe, expect, it, vi } from 'vitest';
import { HOST_CALL_PREFIX, HOST_REPLY_EVENT, hostCall, NOT_IN_WINDOW } from '../../src/gateway/host_call';

type Listener = (e: Event) => void;

// A document of the desktop window (or of a plain browser, unmarked) whose
// posted calls the test reads and whose reply events it fires.
function fakeWindow(mark: string | null = 'raw') {
  const listeners = new Map<string, Set<Listener>>();
  const calls: { id: string; method: string; params: unknown }[] = [];
  const win = {
    location: { origin: 'http://127.0.0.1:1' },
    addEventListener: (n: string, l: Listener) => listeners.set(n, (listeners.get(n) ?? new Set()).add(l)),
    removeEventListener: (n: string, l: Listener) => listeners.get(n)?.delete(l),
    postMessage: (m: { quillnestRaw: boolean; text: string }) => {
      expect(m.quillnestRaw).toBe(true);
      expect(m.text.startsWith(HOST_CALL_PREFIX)).toBe(true);
      calls.push(JSON.parse(m.text.slice(HOST_CALL_PREFIX.length)));
    },
  };
  const reply = (detail: unknown) => [...(listeners.get(HOST_REPLY_EVENT) ?? [])].forEach((l) => l({ detail } as unknown as Event));
  const doc = { documentElement: { getAttribute: () => mark }, defaultView: win } as unknown as Document;
  const waiting = () => listeners.get(HOST_REPLY_EVENT)?.size ?? 0;
  return { doc, calls, reply, waiting };
}

afterEach(() => vi.useRealTimers());

describe('hostCall', () => {
  it('posts the method and params and settles each call by its own id', async () => {
    const w = fakeWindow();
    const first = hostCall('clipboard.read', {}, { doc: w.doc });
    const second = hostCall('dialog.openFile', { multiple: true }, { doc: w.doc });
    expect(w.calls.map((c) => [c.method, c.params])).toEqual([
      ['clipboard.read', {}],
      ['dialog.openFile', { multiple: true }],
    ]);
    expect(w.calls[0]!.id).not.toBe(w.calls[1]!.id);
    // The second's reply first, as JSON text; the first's as an object.
    w.reply(JSON.stringify({ id: w.calls[1]!.id, method: 'dialog.openFile', error: '', result: { paths: ['/a'] } }));
    w.reply({ id: w.calls[0]!.id, method: 'clipboard.read', error: '' });
    await expect(second).resolves.toEqual({ paths: ['/a'] });
    await expect(first).resolves.toBeUndefined();
    expect(w.waiting()).toBe(0);
  });

  it.each([
    ['the host error', { error: 'desktop: a file dialog is already open' }, 'desktop: a file dialog is already open'],
    ['our unknown-method text', { error: 'desktop: unknown host method "x.y"' }, 'desktop: unknown host method "x.y"'],
  ])('rejects with %s as an Error', async (_name, answer, text) => {
    const w = fakeWindow();
    const call = hostCall('x.y', {}, { doc: w.doc });
    w.reply({ id: w.calls[0]!.id, method: 'x.y', ...answer });
    const err = await call.catch((e: unknown) => e);
    expect(err).toBeInstanceOf(Error);
    expect((err as Error).message).toBe(text);
    expect(w.waiting()).toBe(0);
  });

  it('ignores replies to other ids and unreadable replies', async () => {
    const w = fakeWindow();
    const call = hostCall('update.status', {}, { doc: w.doc });
    let settled = false;
    void call.then(() => (settled = true));
    for (const other of [{ id: 'h-none', error: 'not yours' }, 'not json', null, 3]) w.reply(other);
    await Promise.resolve();
    expect(settled).toBe(false);
    expect(w.waiting()).toBe(1);
    w.reply({ id: w.calls[0]!.id, error: '' });
    await expect(call).resolves.toBeUndefined();
  });

  it('gives up after its time limit, and waits without one when told', async () => {
    vi.useFakeTimers();
    const w = fakeWindow();
    const limited = hostCall('login.open', {}, { doc: w.doc, timeoutMs: 1000 });
    const unlimited = hostCall('dialog.openFile', {}, { doc: w.doc, timeoutMs: 0 });
    const failed = limited.then(() => null, (e: unknown) => e as Error);
    vi.advanceTimersByTime(60_000);
    expect((await failed)?.message).toContain('"login.open"');
    expect(w.waiting()).toBe(1);
    w.reply({ id: w.calls[1]!.id, error: '', result: { paths: [] } });
    await expect(unlimited).resolves.toEqual({ paths: [] });
  });

  it('is refused at once outside the desktop window', async () => {
    for (const doc of [fakeWindow(null).doc, undefined]) {
      const err = await hostCall('clipboard.read', {}, { doc }).catch((e: unknown) => e);
      expect(err).toBeInstanceOf(Error);
      expect((err as Error).message).toBe(NOT_IN_WINDOW);
    }
  });
});
