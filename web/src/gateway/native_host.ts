// The desktop host's own requests (the cloud login in the user's browser,
// the updates, the system clipboard, file choosers, dragging files out)
// and its events, as the views use them. Requests are host calls
// (host_call.ts). Outside the desktop window there is no host: nativeHost
// answers null and nothing of it is offered.
import { detailObject, hostCall, hostWindow, type HostCallOptions } from './host_call';

export interface NativeHost {
  // Resolves once the host answered, rejects with its error text.
  request(method: string, params?: Record<string, unknown>, options?: HostCallOptions): Promise<void>;
  // As request, resolving with the reply's result (undefined without one).
  call(method: string, params?: Record<string, unknown>, options?: HostCallOptions): Promise<unknown>;
  on(name: string, listener: (detail: unknown) => void): () => void;
}

export function nativeHost(doc: Document | undefined = globalThis.document): NativeHost | null {
  const win = hostWindow(doc);
  if (!doc || !win) return null;
  const call = (method: string, params: Record<string, unknown> = {}, options: HostCallOptions = {}) =>
    hostCall(method, params, { ...options, doc });
  return {
    on: (name, listener) => {
      const h = (e: Event) => listener((e as CustomEvent).detail);
      win.addEventListener(name, h);
      return () => win.removeEventListener(name, h);
    },
    call,
    request: (method, params = {}, options = {}) => call(method, params, options).then(() => undefined),
  };
}

// An event's detail as an object (the host sends JSON text or an object).
export { detailObject };
