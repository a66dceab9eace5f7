// The desktop window's channel as the session's socket: envelopes out,
// batches in, and after the host closes the session a new one that
// resubscribes, so the views read again what frames the host dropped.
import { describe, expect, it } from 'vitest';
import { FrameType, decodeFrame, encodeFrame, withPayload, type Frame } from '../../src/gateway/frame';
import { EVENT_CLOSE, EVENT_ERROR, EVENT_FRAME, EVENT_OPEN, rawSocketClass, type RawHost } from '../../src/gateway/raw_socket';
import { GatewaySession } from '../../src/gateway/session';

function b64(f: Frame): string {
  return Buffer.from(encodeFrame(f)).toString('base64');
}

// A host that records envelopes and lets the test fire its events.
class FakeHost implements RawHost {
  posted: { type: string; token?: string; data?: string }[] = [];
  private listeners = new Map<string, Set<(d: unknown) => void>>();
  post(text: string) {
    this.posted.push(JSON.parse(text));
  }
  on(name: string, l: (d: unknown) => void) {
    if (!this.listeners.has(name)) this.listeners.set(name, new Set());
    this.listeners.get(name)!.add(l);
    return () => this.listeners.get(name)!.delete(l);
  }
  fire(name: string, detail: unknown) {
    for (const l of [...(this.listeners.get(name) ?? [])]) l(detail);
  }
  frames(): Frame[] {
    return this.posted.filter((e) => e.type === 'frame').map((e) => decodeFrame(Buffer.from(e.data!, 'base64')));
  }
  connects(): number {
    return this.posted.filter((e) => e.type === 'connect').length;
  }
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('raw socket', () => {
  it('signs in over the channel once the host has opened the session', async () => {
    const host = new FakeHost();
    const s = new GatewaySession({ url: 'raw:', token: 'tok', WebSocketImpl: rawSocketClass(host) });
    expect(host.posted).toEqual([{ type: 'connect', token: '' }]);
    host.fire(EVENT_OPEN, '');
    const auth = host.frames()[0]!;
    expect(auth.type).toBe(FrameType.Auth);
    host.fire(EVENT_FRAME, { frames: [{ data: b64(withPayload(FrameType.AuthOK, { Manifest: '{}' }, { corId: auth.corId })) }] });
    await flush();
    expect(s.connection).toBe('open');
    s.close();
    expect(host.posted.at(-1)).toEqual({ type: 'close' });
  });

  it('after a close with a reason connects again, tells the reason and resubscribes', async () => {
    const host = new FakeHost();
    const reasons: string[] = [];
    const resubscribed: string[] = [];
    const s = new GatewaySession({
      url: 'raw:',
      token: 'tok',
      minBackoffMs: 1,
      maxBackoffMs: 2,
      onClosedWithReason: (r) => reasons.push(r),
      WebSocketImpl: rawSocketClass(host),
    });
    const signIn = async () => {
      host.fire(EVENT_OPEN, '');
      const auth = [...host.frames()].reverse().find((f) => f.type === FrameType.Auth)!;
      host.fire(EVENT_FRAME, { frames: [{ data: b64(withPayload(FrameType.AuthOK, { Manifest: '{}' }, { corId: auth.corId })) }] });
      await flush();
    };
    await signIn();
    s.subscribe('runtime.subscribe', {}, { onItem: () => {}, onResubscribed: () => resubscribed.push('again') });
    host.fire(EVENT_CLOSE, 'dispatch stalled 10m0s with zero progress (dead renderer)');
    expect(reasons).toEqual(['dispatch stalled 10m0s with zero progress (dead renderer)']);
    expect(s.connection).toBe('reconnecting');
    await new Promise((r) => setTimeout(r, 20));
    expect(host.connects()).toBe(2);
    await signIn();
    expect(resubscribed).toEqual(['again']);
    expect(host.frames().filter((f) => f.type === FrameType.Subscribe)).toHaveLength(2);
    s.close();
  });

  it('a refused open ends the socket and the session tries again', async () => {
    const host = new FakeHost();
    const s = new GatewaySession({ url: 'raw:', token: 'tok', minBackoffMs: 1, maxBackoffMs: 2, WebSocketImpl: rawSocketClass(host) });
    host.fire(EVENT_ERROR, 'gateway not available');
    expect(s.connection).toBe('reconnecting');
    await new Promise((r) => setTimeout(r, 20));
    expect(host.connects()).toBe(2);
    s.close();
  });

  it("the old session's close echo does not end the socket that replaced it", () => {
    const host = new FakeHost();
    const Impl = rawSocketClass(host);
    const first = new Impl('raw:');
    host.fire(EVENT_OPEN, '');
    first.close();
    const second = new Impl('raw:');
    const closes: string[] = [];
    second.onclose = (ev) => closes.push(ev.reason);
    host.fire(EVENT_CLOSE, '');
    expect(second.readyState).toBe(0);
    host.fire(EVENT_OPEN, '');
    expect(second.readyState).toBe(1);
    host.fire(EVENT_CLOSE, 'shutting down');
    expect(closes).toEqual(['shutting down']);
  });
});
