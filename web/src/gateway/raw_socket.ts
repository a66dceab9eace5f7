// The desktop window's message channel as a WebSocket for the session: the
// page posts envelopes to the host ({"type":"connect"}, {"type":"frame"}
// with one wire frame in base64, {"type":"close"}) and the host answers
// with window events ("quillnest:raw:open", "quillnest:raw:frame" batches,
// "quillnest:raw:close" with its reason, "quillnest:raw:error").
//
// The host keeps no replay buffer: frames still on their way when a
// session is replaced or force-closed are lost. The session therefore
// treats a close like a dropped socket: it connects again, resubscribes,
// and the views re-read what they show before they apply new events.

export const EVENT_OPEN = 'quillnest:raw:open';
export const EVENT_FRAME = 'quillnest:raw:frame';
export const EVENT_CLOSE = 'quillnest:raw:close';
export const EVENT_ERROR = 'quillnest:raw:error';

// What the page needs of the host: posting one envelope, and its events.
export interface RawHost {
  post(text: string): void;
  on(name: string, listener: (detail: unknown) => void): () => void;
}

// The host of the desktop window, when this page runs in it and the
// settings choose its channel: the host's script marks the document with
// its channel and the settings' desktop_transport ("native").
export function windowHost(): RawHost | null {
  if (typeof document === 'undefined' || typeof window === 'undefined') return null;
  const root = document.documentElement;
  if (root.getAttribute('data-quillnest-host') !== 'raw') return null;
  if (root.getAttribute('data-desktop-transport') !== 'native') return null;
  return {
    post: (text) => window.postMessage({ quillnestRaw: true, text }, location.origin),
    on: (name, listener) => {
      const h = (e: Event) => listener((e as CustomEvent).detail);
      window.addEventListener(name, h);
      return () => window.removeEventListener(name, h);
    },
  };
}

function toBase64(bytes: Uint8Array): string {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

function fromBase64(text: string): ArrayBuffer {
  const s = atob(text);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out.buffer;
}

interface Batch {
  frames?: { data?: string }[];
}

// A class to hand the session as its WebSocketImpl. One socket is one host
// session; a close, from either side, ends it for good.
export function rawSocketClass(host: RawHost): typeof WebSocket {
  // The host answers a close the page gives with a close event of that old
  // session, unless a newer connect took its place first. Such an echo may
  // reach the socket the page made next, still waiting for its open: it
  // says nothing of that socket and is passed over. An open settles them.
  let owedCloses = 0;
  class RawSocket {
    binaryType = 'arraybuffer';
    readyState = 0;
    onopen: (() => void) | null = null;
    onmessage: ((ev: { data: ArrayBuffer }) => void) | null = null;
    onclose: ((ev: { code: number; reason: string }) => void) | null = null;
    onerror: ((ev: { message: string }) => void) | null = null;
    private readonly off: (() => void)[] = [];

    constructor(readonly url: string) {
      this.off.push(
        host.on(EVENT_OPEN, () => {
          if (this.readyState !== 0) return;
          owedCloses = 0;
          this.readyState = 1;
          this.onopen?.();
        }),
        host.on(EVENT_FRAME, (detail) => {
          if (this.readyState !== 1) return;
          for (const f of (detail as Batch | null)?.frames ?? []) {
            if (typeof f.data === 'string') this.onmessage?.({ data: fromBase64(f.data) });
          }
        }),
        host.on(EVENT_CLOSE, (detail) => {
          if (this.readyState === 0 && owedCloses > 0) {
            owedCloses -= 1;
            return;
          }
          this.finish(typeof detail === 'string' ? detail : '');
        }),
        host.on(EVENT_ERROR, (detail) => {
          const message = typeof detail === 'string' ? detail : '';
          this.onerror?.({ message });
          // A refused open ends this socket; a refused frame of an open
          // one means the host has lost the session.
          this.finish(message);
        }),
      );
      host.post(JSON.stringify({ type: 'connect', token: '' }));
    }

    send(data: Uint8Array | ArrayBuffer): void {
      if (this.readyState !== 1) return;
      const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
      host.post(JSON.stringify({ type: 'frame', data: toBase64(bytes) }));
    }

    close(): void {
      if (this.readyState >= 2) return;
      owedCloses += 1;
      host.post(JSON.stringify({ type: 'close' }));
      this.finish('');
    }

    private finish(reason: string): void {
      if (this.readyState === 3) return;
      this.readyState = 3;
      for (const off of this.off) off();
      this.onclose?.({ code: 1000, reason });
    }
  }
  return RawSocket as unknown as typeof WebSocket;
}
