// The desktop host's own requests (the cloud login in the user's browser,
// the updates, the system clipboard, file choosers, dragging files out),
// sent over the desktop window's channel; each is answered by a
// "quillnest:host-reply" event with its id, and with a "result" when it
// answers something. Outside the desktop window there is no host:
// nativeHost answers null and nothing of it is offered.
export const HOST_PREFIX = 'quillnest-native-host:';
export const HOST_REPLY_EVENT = 'quillnest:host-reply';

export interface NativeHost {
  // Resolves once the host answered, rejects with its error text.
  request(op: string, fields?: Record<string, unknown>): Promise<void>;
  // As request, resolving with the reply's result (undefined without one).
  call(op: string, fields?: Record<string, unknown>): Promise<unknown>;
  on(name: string, listener: (detail: unknown) => void): () => void;
}

let nextID = 0;

function detailObject(detail: unknown): Record<string, unknown> {
  let v = detail;
  if (typeof v === 'string') {
    try {
      v = JSON.parse(v);
    } catch {
      return {};
    }
  }
  return v && typeof v === 'object' ? (v as Record<string, unknown>) : {};
}

export function nativeHost(doc: Document | undefined = globalThis.document): NativeHost | null {
  if (!doc || doc.documentElement.getAttribute('data-quillnest-host') !== 'raw') return null;
  const win = doc.defaultView;
  if (!win) return null;
  const on = (name: string, listener: (detail: unknown) => void) => {
    const h = (e: Event) => listener((e as CustomEvent).detail);
    win.addEventListener(name, h);
    return () => win.removeEventListener(name, h);
  };
  const call = (op: string, fields: Record<string, unknown> = {}) =>
    new Promise<unknown>((resolve, reject) => {
      const id = `h${++nextID}`;
      const off = on(HOST_REPLY_EVENT, (detail) => {
        const o = detailObject(detail);
        if (o['id'] !== id) return;
        off();
        const error = typeof o['error'] === 'string' ? o['error'] : '';
        if (error) reject(new Error(error));
        else resolve(o['result']);
      });
      win.postMessage({ quillnestRaw: true, text: HOST_PREFIX + JSON.stringify({ ...fields, op, id }) }, win.location.origin);
    });
  return {
    on,
    call,
    request: (op, fields = {}) => call(op, fields).then(() => undefined),
  };
}

// An event's detail as an object (the host sends JSON text or an object).
export { detailObject };
