// The session's promises to its views: sign-in by auth frame, calls by
// correlation id with time-outs and cancellation, and after a dropped
// connection a new one that resubscribes what is still wanted.
import { EditorState } from '@codemirror/state';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SSH_CALLS } from '../../src/gateway/api';
import { FrameType, decodeFrame, encodeFrame, frame, payloadValue, withPayload, type Frame } from '../../src/gateway/frame';
import { GatewaySession, type ConnectionState } from '../../src/gateway/session';
import type { Value } from '../../src/gateway/tbc';

class FakeSocket {
  static all: FakeSocket[] = [];
  binaryType = 'blob';
  sent: Frame[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((ev: { data: ArrayBuffer }) => void) | null = null;
  onclose: (() => void) | null = null;
  constructor(readonly url: string) {
    FakeSocket.all.push(this);
  }
  send(b: Uint8Array) {
    this.sent.push(decodeFrame(b));
  }
  close() {
    this.onclose?.();
  }
  deliver(f: Frame) {
    const b = encodeFrame(f);
    this.onmessage?.({ data: b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength) as ArrayBuffer });
  }
  open(signIn = true) {
    this.onopen?.();
    if (signIn) this.deliver(withPayload(FrameType.AuthOK, { Manifest: '{}' }));
  }
  last(type: FrameType) {
    return [...this.sent].reverse().find((f) => f.type === type)!;
  }
}

const flush = () => new Promise((r) => setTimeout(r, 0));

function session(states: ConnectionState[] = [], onAuthFailed?: (m: string) => void) {
  return new GatewaySession({
    url: 'ws://x/ws',
    token: 'tok',
    callTimeoutMs: 1000,
    minBackoffMs: 10,
    maxBackoffMs: 40,
    onState: (s) => states.push(s),
    ...(onAuthFailed ? { onAuthFailed } : {}),
    WebSocketImpl: FakeSocket as unknown as typeof WebSocket,
  });
}

beforeEach(() => {
  FakeSocket.all = [];
});
afterEach(() => {
  vi.useRealTimers();
});

describe('session', () => {
  it('signs in with an auth frame, then sends the calls that waited', async () => {
    const s = session();
    const answer = s.call('workspace.list_project');
    const ws = FakeSocket.all[0]!;
    ws.open(false);
    const auth = ws.sent[0]!;
    expect(auth.type).toBe(FrameType.Auth);
    expect(await payloadValue(auth)).toEqual({ Token: 'tok' });
    expect(ws.sent.some((f) => f.type === FrameType.Invoke)).toBe(false);
    ws.deliver(withPayload(FrameType.AuthOK, { Manifest: '{}' }));
    await flush();
    const inv = ws.last(FrameType.Invoke);
    expect(inv.callId).toBe('workspace.list_project');
    ws.deliver(withPayload(FrameType.Reply, { Items: [] }, { corId: inv.corId }));
    expect(await answer).toEqual({ Items: [] });
    s.close();
  });

  it('gives a call its error, its time-out and its cancellation', async () => {
    vi.useFakeTimers();
    const s = session();
    const ws = FakeSocket.all[0]!;
    ws.open();
    await vi.runOnlyPendingTimersAsync();
    const failing = s.call('nosuch.call');
    const slow = s.call('slow.call');
    const ctl = new AbortController();
    const gone = s.call('view.call', {}, { signal: ctl.signal });
    ws.deliver(frame(FrameType.Error, { corId: ws.last(FrameType.Invoke).corId - 2n, error: 'nosuch.call: call not found' }));
    ctl.abort();
    const results = Promise.allSettled([failing, slow, gone]);
    await vi.advanceTimersByTimeAsync(1001);
    const msgs = (await results).map((r) => (r.status === 'rejected' ? (r.reason as Error).message : 'resolved'));
    expect(msgs).toEqual(['nosuch.call: call not found', 'timed out', 'cancelled']);
    s.close();
  });

  it('opens a file that starts with U+FEFF and saves it back with the mark', async () => {
    const s = session();
    const ws = FakeSocket.all[0]!;
    ws.open();
    await flush();
    const read = s.call(SSH_CALLS.fileRead, { Path: '/srv/a.txt' });
    await flush();
    // The program's answer carries the file's bytes as they are: EF BB BF "hi".
    ws.deliver(withPayload(FrameType.Reply, { Content: '\uFEFFhi', IsBinary: false }, { corId: ws.last(FrameType.Invoke).corId }));
    const opened = (await read) as Record<string, Value>;
    // What the remote file editor holds and hands to its save.
    const text = EditorState.create({ doc: String(opened['Content']) }).doc.toString();
    const saved = s.call(SSH_CALLS.fileWrite, { SessionId: 's1', Path: '/srv/a.txt', Content: text });
    await flush();
    const save = ws.last(FrameType.Invoke);
    expect(save.callId).toBe(SSH_CALLS.fileWrite);
    expect([...save.payload].map((b) => b.toString(16).padStart(2, '0')).join('')).toContain('efbbbf6869');
    expect(await payloadValue(save)).toMatchObject({ Content: '\uFEFFhi' });
    ws.deliver(withPayload(FrameType.Reply, {}, { corId: save.corId }));
    await saved;
    s.close();
  });

  it('reconnects after a drop and resubscribes under the same id', async () => {
    const states: ConnectionState[] = [];
    const s = session(states);
    const items: Value[] = [];
    let again = 0;
    const first = FakeSocket.all[0]!;
    first.open();
    await flush();
    const sub = s.subscribe('wendrel.events.subscribe_service', { serviceName: 'workspace', kind: 'mounts' }, {
      onItem: (v) => items.push(v),
      onResubscribed: () => again++,
    });
    const subFrame = first.last(FrameType.Subscribe);
    first.deliver(withPayload(FrameType.Chunk, { n: 1 }, { subId: subFrame.subId }));
    const inflight = s.call('workspace.mount', {});
    first.close();
    await expect(inflight).rejects.toThrow('session closed');
    await new Promise((r) => setTimeout(r, 30));
    const second = FakeSocket.all[1]!;
    expect(second).toBeDefined();
    second.open();
    await flush();
    const resub = second.last(FrameType.Subscribe);
    expect(resub.subId).toBe(subFrame.subId);
    expect(await payloadValue(resub)).toEqual({ kind: 'mounts', serviceName: 'workspace' });
    second.deliver(withPayload(FrameType.Chunk, { n: 2 }, { subId: resub.subId }));
    await flush();
    expect(items).toEqual([{ n: 1 }, { n: 2 }]);
    expect(again).toBe(1);
    expect(states).toEqual(['open', 'reconnecting', 'open']);
    sub.close();
    expect(second.last(FrameType.Unsubscribe).subId).toBe(subFrame.subId);
    s.close();
  });

  it('subscribes again to a stream the program ended when it stopped', async () => {
    const s = session();
    let again = 0;
    let ended = 0;
    const first = FakeSocket.all[0]!;
    first.open();
    await flush();
    s.subscribe('wendrel.events.subscribe_service', { serviceName: 'workspace', kind: 'agent_list_state' }, {
      onItem: () => {},
      onResubscribed: () => again++,
      onEnd: () => ended++,
      survivesEnd: true,
    });
    const once = s.subscribe('wendrel.events.subscribe_instance', { actorId: 'a', kind: 'turn' }, {
      onItem: () => {},
      onEnd: () => ended++,
    });
    const subs = first.sent.filter((f) => f.type === FrameType.Subscribe);
    // A stopping program ends its streams, then closes the connection.
    for (const f of subs) first.deliver(frame(FrameType.End, { subId: f.subId }));
    first.close();
    await new Promise((r) => setTimeout(r, 30));
    const second = FakeSocket.all[1]!;
    second.open();
    await flush();
    const resent = second.sent.filter((f) => f.type === FrameType.Subscribe);
    expect(resent.map((f) => f.subId)).toEqual([subs[0]!.subId]);
    expect(again).toBe(1);
    expect(ended).toBe(1);
    // While the connection stays, an ended stream is asked for again after a pause.
    second.deliver(frame(FrameType.End, { subId: subs[0]!.subId }));
    await new Promise((r) => setTimeout(r, 60));
    expect(second.sent.filter((f) => f.type === FrameType.Subscribe).length).toBe(2);
    expect(again).toBe(2);
    // A refusal (the service not back yet) is tried again the same way.
    const last = second.last(FrameType.Subscribe);
    second.deliver(frame(FrameType.Error, { corId: last.corId, error: 'service not found' }));
    await new Promise((r) => setTimeout(r, 60));
    expect(second.sent.filter((f) => f.type === FrameType.Subscribe).length).toBe(3);
    expect(again).toBe(3);
    once.close();
    s.close();
  });

  it('ends the calls still waiting, without an error worth showing, when the page closes the session', async () => {
    const s = session();
    FakeSocket.all[0]!.open();
    await flush();
    const waiting = s.call('workspace.list_project', {});
    s.close();
    await expect(waiting).rejects.toThrow('session ended');
    await expect(s.call('workspace.list_project', {})).rejects.toThrow('session ended');
  });

  it('stops and reports a refused token', async () => {
    let refused = '';
    const s = session([], (m) => (refused = m));
    const ws = FakeSocket.all[0]!;
    ws.open(false);
    ws.deliver(frame(FrameType.Error, { error: 'auth failed: invalid token' }));
    await flush();
    expect(refused).toBe('auth failed: invalid token');
    expect(s.connection).toBe('closed');
    await new Promise((r) => setTimeout(r, 30));
    expect(FakeSocket.all.length).toBe(1);
  });
});
