// One gateway session over a WebSocket, in binary-only mode: calls by
// correlation id, subscriptions by id, every payload a binary value.
//
// The session opens anonymous and presents its token in an auth frame, so
// the token never sits in a URL. It reconnects after a drop with growing
// back-off, and once signed in again it resubscribes every subscription
// that is still wanted, under the same id, and tells the views so that
// they can read the state they may have missed. A call sent before a drop
// fails with "session closed": the page cannot know whether it ran.
import { FrameType, decodeFrame, encodeFrame, frame, payloadValue, withPayload, type Frame } from './frame';
import { Struct, type Value } from './tbc';

export class CallError extends Error {
  constructor(
    readonly callId: string,
    message: string,
  ) {
    super(message);
    this.name = 'CallError';
  }
}

export const ERR_SESSION_CLOSED = 'session closed';
// What the calls still waiting get when the page itself ends the session
// (signing out): nobody needs telling.
export const ERR_SESSION_ENDED = 'session ended';
export const ERR_TIMEOUT = 'timed out';
export const ERR_CANCELLED = 'cancelled';

export type ConnectionState = 'connecting' | 'open' | 'reconnecting' | 'closed';

export interface SessionOptions {
  // "ws://host:port/ws".
  url: string;
  token: string;
  callTimeoutMs?: number;
  // Back-off bounds between reconnection attempts.
  minBackoffMs?: number;
  maxBackoffMs?: number;
  onState?: (state: ConnectionState) => void;
  // The auth frame was refused: the token no longer holds.
  onAuthFailed?: (message: string) => void;
  // The connection ended with a reason (the desktop host's force-close).
  onClosedWithReason?: (reason: string) => void;
  WebSocketImpl?: typeof WebSocket;
}

export interface CallOptions {
  target?: string;
  timeoutMs?: number;
  signal?: AbortSignal;
  // The answer's float64 values come as F64, for an answer that goes back
  // to the program unchanged.
  keepFloats?: boolean;
}

export interface SubscribeOptions {
  target?: string;
  onItem: (v: Value) => void;
  onEnd?: () => void;
  onError?: (e: CallError) => void;
  // Called after a reconnect has subscribed again.
  onResubscribed?: () => void;
  // The stream's end, or its refusal, is taken as the program going away or
  // not yet back (its events run as long as it does): the subscription is
  // made again, at the next connection or after a pause while this one
  // stays, and onResubscribed follows. Without it an ended or refused
  // subscription is gone.
  survivesEnd?: boolean;
}

export interface Subscription {
  readonly id: string;
  close(): void;
}

interface Pending {
  callId: string;
  resolve: (v: Value) => void;
  reject: (e: Error) => void;
  timer: ReturnType<typeof setTimeout>;
  signal?: AbortSignal;
  onAbort?: () => void;
  keepFloats?: boolean;
}

interface Sub {
  id: string;
  callId: string;
  target: string;
  payload: Value | undefined;
  opts: SubscribeOptions;
  corId: bigint;
  live: boolean;
}

export class GatewaySession {
  private ws: WebSocket | null = null;
  private state: ConnectionState = 'connecting';
  private cor = 0n;
  private readonly pending = new Map<bigint, Pending>();
  private readonly subs = new Map<string, Sub>();
  private readonly subByCor = new Map<bigint, string>();
  // Frames waiting for the session to be signed in.
  private queue: Frame[] = [];
  private authCor = 0n;
  private backoff: number;
  private retry: ReturnType<typeof setTimeout> | null = null;
  private closed = false;
  private everOpen = false;
  // Frames are handled one after another: a compressed payload is read
  // asynchronously, and a subscription's items must keep their order.
  private inbox: Promise<void> = Promise.resolve();
  private subSeq = 0;

  constructor(private readonly opts: SessionOptions) {
    this.backoff = opts.minBackoffMs ?? 250;
    this.connect();
  }

  get connection(): ConnectionState {
    return this.state;
  }

  private setState(s: ConnectionState): void {
    if (this.state === s) return;
    this.state = s;
    this.opts.onState?.(s);
  }

  private nextCor(): bigint {
    this.cor += 1n;
    return this.cor;
  }

  private connect(): void {
    const Impl = this.opts.WebSocketImpl ?? WebSocket;
    const ws = new Impl(this.opts.url);
    ws.binaryType = 'arraybuffer';
    this.ws = ws;
    ws.onopen = () => {
      this.authCor = this.nextCor();
      this.raw(withPayload(FrameType.Auth, new Struct({ Token: this.opts.token }), { corId: this.authCor }));
    };
    ws.onmessage = (ev: MessageEvent) => {
      if (!(ev.data instanceof ArrayBuffer)) return;
      const data = new Uint8Array(ev.data);
      this.inbox = this.inbox.then(() => this.handle(data)).catch(() => undefined);
    };
    ws.onclose = (ev?: { reason?: string }) => {
      if (this.ws !== ws) return;
      this.ws = null;
      if (ev?.reason) this.opts.onClosedWithReason?.(ev.reason);
      this.dropped();
    };
  }

  private raw(f: Frame): void {
    this.ws?.send(encodeFrame(f));
  }

  private send(f: Frame): void {
    if (this.state === 'open') this.raw(f);
    else this.queue.push(f);
  }

  private async handle(data: Uint8Array): Promise<void> {
    let f: Frame;
    try {
      f = decodeFrame(data);
    } catch {
      return;
    }
    switch (f.type) {
      case FrameType.AuthOK:
        this.opened();
        return;
      case FrameType.Ping:
        this.raw(frame(FrameType.Pong, { corId: f.corId }));
        return;
      case FrameType.Reply:
      case FrameType.Error: {
        if (this.state !== 'open' && (f.corId === 0n || f.corId === this.authCor) && f.type === FrameType.Error) {
          this.authFailed(f.error);
          return;
        }
        const p = this.pending.get(f.corId);
        if (p) {
          this.settle(f.corId);
          if (f.type === FrameType.Error) p.reject(new CallError(p.callId, f.error));
          else {
            try {
              p.resolve(await payloadValue(f, p.keepFloats));
            } catch (e) {
              p.reject(new CallError(p.callId, String(e)));
            }
          }
          return;
        }
        const subId = this.subByCor.get(f.corId);
        const sub = subId === undefined ? undefined : this.subs.get(subId);
        if (sub && f.type === FrameType.Error) {
          // Right after a restart the service may not be there yet.
          if (sub.opts.survivesEnd) {
            this.renewLater(sub);
            return;
          }
          this.forget(sub);
          sub.opts.onError?.(new CallError(sub.callId, f.error));
        }
        return;
      }
      case FrameType.Chunk: {
        const sub = this.subs.get(f.subId);
        if (!sub) return;
        let v: Value;
        try {
          v = await payloadValue(f);
        } catch {
          return;
        }
        if (this.subs.get(f.subId) === sub) sub.opts.onItem(v);
        return;
      }
      case FrameType.End: {
        const sub = this.subs.get(f.subId);
        if (!sub) return;
        if (sub.opts.survivesEnd) {
          this.renewLater(sub);
          return;
        }
        this.forget(sub);
        sub.opts.onEnd?.();
        return;
      }
      default:
        return;
    }
  }

  private opened(): void {
    const again = this.everOpen;
    this.everOpen = true;
    this.backoff = this.opts.minBackoffMs ?? 250;
    this.setState('open');
    for (const sub of this.subs.values()) this.sendSubscribe(sub);
    const queued = this.queue;
    this.queue = [];
    for (const f of queued) this.raw(f);
    if (again) for (const sub of this.subs.values()) sub.opts.onResubscribed?.();
  }

  private authFailed(message: string): void {
    this.closed = true;
    this.ws?.close();
    this.failAll(new CallError('auth', message));
    this.setState('closed');
    this.opts.onAuthFailed?.(message);
  }

  private failAll(e: Error): void {
    for (const [cor, p] of [...this.pending]) {
      this.settle(cor);
      p.reject(e);
    }
  }

  private dropped(): void {
    // Calls that went out may or may not have run; subscriptions will be
    // made again.
    this.failAll(new CallError('', this.closed ? ERR_SESSION_ENDED : ERR_SESSION_CLOSED));
    this.queue = this.queue.filter((f) => f.type !== FrameType.Subscribe && f.type !== FrameType.Unsubscribe);
    this.subByCor.clear();
    if (this.closed) {
      this.setState('closed');
      return;
    }
    this.setState('reconnecting');
    const wait = this.backoff * (0.75 + Math.random() * 0.5);
    this.backoff = Math.min(this.backoff * 2, this.opts.maxBackoffMs ?? 5000);
    this.retry = setTimeout(() => {
      this.retry = null;
      if (!this.closed) this.connect();
    }, wait);
  }

  private settle(cor: bigint): void {
    const p = this.pending.get(cor);
    if (!p) return;
    this.pending.delete(cor);
    clearTimeout(p.timer);
    if (p.signal && p.onAbort) p.signal.removeEventListener('abort', p.onAbort);
  }

  call<T = Value>(callId: string, payload?: Value, opts: CallOptions = {}): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      if (this.closed) {
        reject(new CallError(callId, ERR_SESSION_ENDED));
        return;
      }
      if (opts.signal?.aborted) {
        reject(new CallError(callId, ERR_CANCELLED));
        return;
      }
      const cor = this.nextCor();
      const timeout = opts.timeoutMs ?? this.opts.callTimeoutMs ?? 30000;
      const p: Pending = {
        callId,
        resolve: resolve as (v: Value) => void,
        reject,
        timer: setTimeout(() => {
          this.settle(cor);
          this.queue = this.queue.filter((f) => f.corId !== cor);
          reject(new CallError(callId, ERR_TIMEOUT));
        }, timeout),
        ...(opts.keepFloats ? { keepFloats: true } : {}),
      };
      if (opts.signal) {
        p.signal = opts.signal;
        // The view that asked has gone: its answer is not wanted any more.
        p.onAbort = () => {
          this.settle(cor);
          this.queue = this.queue.filter((f) => f.corId !== cor);
          reject(new CallError(callId, ERR_CANCELLED));
        };
        opts.signal.addEventListener('abort', p.onAbort);
      }
      this.pending.set(cor, p);
      this.send(withPayload(FrameType.Invoke, payload, { corId: cor, callId, target: opts.target ?? '' }));
    });
  }

  subscribe(callId: string, payload: Value | undefined, opts: SubscribeOptions): Subscription {
    this.subSeq += 1;
    const sub: Sub = {
      id: `s${this.subSeq}-${Math.random().toString(36).slice(2, 8)}`,
      callId,
      target: opts.target ?? '',
      payload,
      opts,
      corId: 0n,
      live: true,
    };
    this.subs.set(sub.id, sub);
    if (this.state === 'open') this.sendSubscribe(sub);
    return {
      id: sub.id,
      close: () => {
        if (!sub.live) return;
        this.forget(sub);
        if (this.state === 'open') this.raw(frame(FrameType.Unsubscribe, { corId: this.nextCor(), subId: sub.id }));
      },
    };
  }

  private sendSubscribe(sub: Sub): void {
    sub.corId = this.nextCor();
    this.subByCor.set(sub.corId, sub.id);
    this.raw(
      withPayload(FrameType.Subscribe, sub.payload, {
        corId: sub.corId,
        callId: sub.callId,
        target: sub.target,
        subId: sub.id,
      }),
    );
  }

  // Subscribes again after a pause, unless the connection has gone (the
  // next one subscribes everything) or the subscription was made again or
  // closed meanwhile.
  private renewLater(sub: Sub): void {
    this.subByCor.delete(sub.corId);
    const cor = sub.corId;
    setTimeout(() => {
      if (!sub.live || sub.corId !== cor || this.state !== 'open') return;
      this.sendSubscribe(sub);
      sub.opts.onResubscribed?.();
    }, this.opts.maxBackoffMs ?? 5000);
  }

  private forget(sub: Sub): void {
    sub.live = false;
    this.subs.delete(sub.id);
    this.subByCor.delete(sub.corId);
  }

  // Drops the connection as a network fault would (tests use it).
  interrupt(): void {
    this.ws?.close();
  }

  close(): void {
    this.closed = true;
    if (this.retry) clearTimeout(this.retry);
    this.subs.clear();
    this.failAll(new CallError('', ERR_SESSION_ENDED));
    this.ws?.close();
    this.setState('closed');
  }
}
