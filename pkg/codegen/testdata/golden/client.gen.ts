// client.gen.ts — generated from appdef. DO NOT EDIT.
//
// The page's typed client for this app's own listener. Calls go straight to
// the plug-in as JSON over HTTP (POST /invoke/{id}) and events arrive on
// /events (a WebSocket, with server-sent events as the fallback): no base64
// or binary codec sits on this path.
//
// Embedded in the desktop shell the page is mounted under /plugin/{id}/.
// The shell injects the mount base (window.__quillnestAppBase, "" or
// "/plugin/{id}") and a promise that resolves once its bootstrap handshake
// has delivered it (window.__quillnestAppBaseReady); every URL waits for
// that promise and is then prefixed with the base. Opened standalone,
// neither is set and URLs stay root-relative.

type EventHandler = (data: unknown, kind: string) => void;

// One event connection per URL, shared through the window with the shell's
// own bridge client: whoever comes first creates it, the other reuses it.
interface EventChannel {
  subscribe(kind: string, cb: EventHandler): () => void;
  suspend(): void;
  resume(): void;
}

interface AppWindow {
  __quillnestAppBase?: string;
  __quillnestAppBaseReady?: unknown;
  __quillnestEventChannels?: { [url: string]: EventChannel };
}

function appWindow(): AppWindow {
  return window as unknown as AppWindow;
}

let appBaseReady: Promise<unknown> | null = null;

function ensureAppBaseReady(): Promise<unknown> {
  if (appBaseReady === null) {
    const ready = appWindow().__quillnestAppBaseReady;
    appBaseReady = ready instanceof Promise ? ready : Promise.resolve();
  }
  return appBaseReady;
}

async function appBase(): Promise<string> {
  await ensureAppBaseReady();
  return appWindow().__quillnestAppBase ?? "";
}

async function withAppBase(url: string): Promise<string> {
  if (!url.startsWith("/")) return url;
  return (await appBase()) + url;
}

async function invoke<TRes>(callID: string, args?: Record<string, unknown>): Promise<TRes> {
  const base = await appBase();
  const resp = await fetch(base + "/invoke/" + encodeURIComponent(callID), {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    credentials: "same-origin",
    body: JSON.stringify(args ?? {}),
  });
  if (!resp.ok) {
    let detail = resp.statusText;
    try {
      const body: unknown = await resp.json();
      if (typeof body === "object" && body !== null && "error" in body) {
        const error = (body as { error: unknown }).error;
        if (typeof error === "string" && error !== "") detail = error;
      }
    } catch {
      // Not a JSON error body: the status text stands.
    }
    throw new Error("invoke " + callID + " failed: " + resp.status + " " + detail);
  }
  return (await resp.json()) as TRes;
}

// The streaming shape over the unary HTTP route: chunks are not relayed and
// the promise resolves with the final response.
async function invokeStream<TRes, TChunk>(
  callID: string,
  args: Record<string, unknown> | undefined,
  onChunk: (c: TChunk) => void,
): Promise<TRes> {
  void onChunk;
  return invoke<TRes>(callID, args);
}

function eventSocketURL(url: string): string {
  if (url.startsWith("/")) {
    const scheme = window.location.protocol === "https:" ? "wss:" : "ws:";
    return scheme + "//" + window.location.host + url;
  }
  return url.replace(/^http/, "ws");
}

function parseEventData(text: string): unknown {
  if (text === "") return undefined;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return text;
  }
}

function createEventChannel(url: string, onEmpty: () => void): EventChannel {
  const handlers = new Map<string, Set<EventHandler>>();
  let socket: WebSocket | null = null;
  let source: EventSource | null = null;
  let everOpened = false;
  let fallback = false;
  let suspended = false;
  let attempt = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;

  const deliver = (kind: string, data: unknown): void => {
    for (const key of [kind, "*"]) {
      const set = handlers.get(key);
      if (set === undefined) continue;
      for (const cb of Array.from(set)) cb(data, kind);
    }
  };

  const deliverEnvelope = (text: string): void => {
    let envelope: unknown;
    try {
      envelope = JSON.parse(text) as unknown;
    } catch {
      return;
    }
    if (typeof envelope !== "object" || envelope === null) return;
    const { event, data } = envelope as { event?: unknown; data?: unknown };
    if (typeof event === "string") deliver(event, data);
  };

  const closeAll = (): void => {
    if (timer !== null) {
      clearTimeout(timer);
      timer = null;
    }
    if (socket !== null) {
      socket.onopen = null;
      socket.onmessage = null;
      socket.onclose = null;
      socket.onerror = null;
      socket.close();
      socket = null;
    }
    if (source !== null) {
      source.close();
      source = null;
    }
  };

  const openFallback = (): void => {
    if (source !== null) source.close();
    const es = new EventSource(url, { withCredentials: true });
    for (const kind of handlers.keys()) {
      if (kind === "*") {
        es.onmessage = (ev: MessageEvent) => deliverEnvelope(String(ev.data));
        continue;
      }
      es.addEventListener(kind, (ev: MessageEvent) => deliver(kind, parseEventData(String(ev.data))));
    }
    source = es;
  };

  const dial = (): void => {
    if (suspended || handlers.size === 0) return;
    const ws = new WebSocket(eventSocketURL(url));
    socket = ws;
    ws.onopen = () => {
      everOpened = true;
      attempt = 0;
    };
    ws.onmessage = (ev: MessageEvent) => deliverEnvelope(String(ev.data));
    ws.onclose = () => {
      if (socket !== ws) return;
      socket = null;
      if (!everOpened) {
        fallback = true;
        openFallback();
        return;
      }
      const delay = Math.min(30000, 500 * Math.pow(2, Math.min(attempt, 6))) * (0.7 + Math.random() * 0.6);
      attempt += 1;
      timer = setTimeout(() => {
        timer = null;
        dial();
      }, delay);
    };
  };

  return {
    subscribe(kind: string, cb: EventHandler): () => void {
      let set = handlers.get(kind);
      const fresh = set === undefined;
      if (set === undefined) {
        set = new Set<EventHandler>();
        handlers.set(kind, set);
      }
      set.add(cb);
      if (!suspended) {
        if (fallback) {
          if (fresh) openFallback();
        } else if (socket === null && timer === null) {
          dial();
        }
      }
      return () => {
        const current = handlers.get(kind);
        if (current === undefined) return;
        current.delete(cb);
        if (current.size > 0) return;
        handlers.delete(kind);
        if (handlers.size === 0) {
          closeAll();
          onEmpty();
        }
      };
    },
    suspend(): void {
      suspended = true;
      closeAll();
    },
    resume(): void {
      suspended = false;
      if (handlers.size === 0) return;
      if (fallback) {
        openFallback();
        return;
      }
      everOpened = false;
      attempt = 0;
      closeAll();
      dial();
    },
  };
}

function eventChannel(url: string): EventChannel {
  const w = appWindow();
  const channels = (w.__quillnestEventChannels ??= {});
  const existing = channels[url];
  if (existing !== undefined) return existing;
  const created = createEventChannel(url, () => {
    if (channels[url] === created) delete channels[url];
  });
  channels[url] = created;
  return created;
}

const eventHandlers = new Map<string, Set<EventHandler>>();
let dispatcherStarted = false;

function dispatchEvent(data: unknown, kind: string): void {
  const set = eventHandlers.get(kind);
  if (set === undefined) return;
  for (const cb of Array.from(set)) cb(data, kind);
}

function subscribeEvent(kind: string, cb: EventHandler): () => void {
  let set = eventHandlers.get(kind);
  if (set === undefined) {
    set = new Set<EventHandler>();
    eventHandlers.set(kind, set);
  }
  set.add(cb);
  if (!dispatcherStarted) {
    dispatcherStarted = true;
    void appBase().then((base) => {
      eventChannel(base + "/events").subscribe("*", dispatchEvent);
    });
  }
  return () => {
    const current = eventHandlers.get(kind);
    if (current === undefined) return;
    current.delete(cb);
    if (current.size === 0) eventHandlers.delete(kind);
  };
}

export interface Item {
  id: string;
  title: string;
  qty?: number;
  price: number;
  tags: any;
  note?: any;
  blob: Uint8Array;
  weights: number[];
  grid: any[][];
  extras: { [key: string]: any };
}

export interface ListItemsRequest {
  query?: string;
  limit: number;
}

export interface ListItemsResponse {
  items: Item[];
  total: number;
}

export interface ItemRef {
  id: string;
}

export type Tags = { [key: string]: number };
export type ItemList = Item[];
export type Label = string;

export async function listItems(req: ListItemsRequest): Promise<ListItemsResponse> {
	return invoke<ListItemsResponse>("list_items", req as unknown as Record<string, unknown>);
}

export async function addItem(req: Item): Promise<ItemRef> {
	return invoke<ItemRef>("add_item", req as unknown as Record<string, unknown>);
}

export function summarise(req: ItemRef, onChunk: (c: Item) => void): Promise<Item> {
	return invokeStream<Item, Item>("summarise", req as unknown as Record<string, unknown>, onChunk);
}

export async function ping(req: void): Promise<void> {
	return invoke<void>("ping", req as unknown as Record<string, unknown>);
}

export function onItemAdded(cb: (p: Item) => void): () => void {
	return subscribeEvent("item_added", (raw) => cb(raw as Item));
}

export function onItemRemoved(cb: (p: ItemRef) => void): () => void {
	return subscribeEvent("item_removed", (raw) => cb(raw as ItemRef));
}

export function onCleared(cb: () => void): () => void {
	return subscribeEvent("cleared", () => cb());
}

// ── Watched-list hooks (watch field: fetch + refetch on watched events) ──

export interface WatchedQuery<T> {
  data: T | null;
  loading: boolean;
  error: string | null;
}

// useListItemsList: fetch list_items immediately and refetch when one of item_added, item_removed fires.
export function useListItemsList(req: ListItemsRequest, onChange: (s: WatchedQuery<ListItemsResponse>) => void): () => void {
  const watched = ["item_added", "item_removed"];
  let disposed = false;
  const emit = (s: Partial<WatchedQuery<ListItemsResponse>>): void => {
    if (!disposed) onChange({ data: null, loading: true, error: null, ...s });
  };
  const refetch = (): void => {
    emit({ loading: true });
    listItems(req).then(
      (data) => emit({ data, loading: false }),
      (err: unknown) => emit({ loading: false, error: err instanceof Error ? err.message : String(err) }),
    );
  };
  refetch();
  const subs = watched.map((id) => subscribeEvent(id, refetch));
  return () => {
    disposed = true;
    for (const off of subs) off();
  };
}

// ── Binary helpers (large bodies go over plain HTTP, never through invoke) ──

export interface UploadOptions {
  method?: string;
  headers?: Record<string, string>;
  onProgress?: (sent: number, total: number) => void;
}

export async function uploadFile(url: string, file: Blob, opts: UploadOptions = {}): Promise<Response> {
  const target = await withAppBase(url);
  const method = opts.method ?? "POST";
  const onProgress = opts.onProgress;
  if (onProgress === undefined) {
    const init: RequestInit = { method, credentials: "same-origin", body: file };
    if (opts.headers !== undefined) init.headers = opts.headers;
    const resp = await fetch(target, init);
    if (!resp.ok) throw new Error("upload to " + url + " failed: " + resp.status + " " + resp.statusText);
    return resp;
  }
  return new Promise<Response>((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open(method, target);
    xhr.withCredentials = true;
    for (const [name, value] of Object.entries(opts.headers ?? {})) xhr.setRequestHeader(name, value);
    xhr.upload.onprogress = (ev: ProgressEvent) => {
      if (ev.lengthComputable) onProgress(ev.loaded, ev.total);
    };
    xhr.onload = () => {
      if (xhr.status >= 200 && xhr.status < 300) {
        resolve(new Response(xhr.response as BodyInit | null, { status: xhr.status, statusText: xhr.statusText }));
      } else {
        reject(new Error("upload to " + url + " failed: " + xhr.status + " " + xhr.statusText));
      }
    };
    xhr.onerror = () => reject(new Error("upload to " + url + " failed: network error"));
    xhr.send(file);
  });
}

export async function streamVideo(url: string, videoEl: HTMLVideoElement, mimeType = "video/mp4"): Promise<void> {
  const target = await withAppBase(url);
  const media = new MediaSource();
  const objectURL = URL.createObjectURL(media);
  videoEl.src = objectURL;
  await new Promise<void>((resolve) => media.addEventListener("sourceopen", () => resolve(), { once: true }));
  const buffer = media.addSourceBuffer(mimeType);
  const resp = await fetch(target, { credentials: "same-origin" });
  if (!resp.ok || resp.body === null) {
    URL.revokeObjectURL(objectURL);
    throw new Error("stream " + url + " failed: " + resp.status + " " + resp.statusText);
  }
  const reader = resp.body.getReader();
  const append = (chunk: Uint8Array): Promise<void> =>
    new Promise<void>((resolve, reject) => {
      buffer.addEventListener("updateend", () => resolve(), { once: true });
      buffer.addEventListener("error", () => reject(new Error("MSE append failed")), { once: true });
      buffer.appendBuffer(chunk as Uint8Array<ArrayBuffer>);
    });
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    await append(value);
  }
  media.endOfStream();
}
