// The one way the page calls the desktop host: a named method with its
// params, posted over the desktop window's channel and answered by one
// "quillnest:host-reply" event carrying the call's id, its error text
// (empty on success) and, for methods that answer something, its result.
// Outside the desktop window there is no host: a call is refused at once.
export const HOST_CALL_PREFIX = 'quillnest-host:';
export const HOST_REPLY_EVENT = 'quillnest:host-reply';
// How long a call waits for its reply unless it says otherwise; 0 waits
// for as long as it takes (a file chooser stays open as long as the user
// wants, a drag lasts as long as the button is held).
export const HOST_CALL_TIMEOUT_MS = 30_000;

export const NOT_IN_WINDOW = 'The desktop host is reachable only inside the desktop window.';

export interface HostCallOptions {
  doc?: Document | undefined;
  timeoutMs?: number | undefined;
}

let nextID = 0;

// The desktop window's own window object, or null anywhere else (the
// window's script marks the document).
export function hostWindow(doc: Document | undefined = globalThis.document): Window | null {
  if (!doc || doc.documentElement.getAttribute('data-quillnest-host') !== 'raw') return null;
  return doc.defaultView ?? null;
}

// An event's detail as an object (the host sends JSON text or an object).
export function detailObject(detail: unknown): Record<string, unknown> {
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

// Resolves with the call's result (undefined for a method that answers
// nothing); rejects with an Error holding the host's text, or after the
// time limit.
export function hostCall(method: string, params: Record<string, unknown> = {}, options: HostCallOptions = {}): Promise<unknown> {
  const win = hostWindow(options.doc ?? globalThis.document);
  if (!win) return Promise.reject(new Error(NOT_IN_WINDOW));
  const timeoutMs = options.timeoutMs ?? HOST_CALL_TIMEOUT_MS;
  const id = `h${++nextID}`;
  return new Promise<unknown>((resolve, reject) => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const onReply = (e: Event) => {
      const o = detailObject((e as CustomEvent).detail);
      if (o['id'] !== id) return;
      settle();
      const error = typeof o['error'] === 'string' ? o['error'] : '';
      if (error) reject(new Error(error));
      else resolve(o['result']);
    };
    const settle = () => {
      win.removeEventListener(HOST_REPLY_EVENT, onReply);
      if (timer !== undefined) clearTimeout(timer);
    };
    win.addEventListener(HOST_REPLY_EVENT, onReply);
    if (timeoutMs > 0) {
      timer = setTimeout(() => {
        settle();
        reject(new Error(`The desktop host did not answer "${method}" within ${Math.round(timeoutMs / 1000)} s.`));
      }, timeoutMs);
    }
    win.postMessage({ quillnestRaw: true, text: HOST_CALL_PREFIX + JSON.stringify({ id, method, params }) }, win.location.origin);
  });
}
