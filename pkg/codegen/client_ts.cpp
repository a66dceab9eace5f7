// The page's typed client and the id naming rules.
#include "pkg/codegen/client_ts.h"

#include <fmt/format.h>

#include <vector>

#include "pkg/appdef/text.h"
#include "zarvo/base/text.h"

namespace quillnest::codegen {

namespace zb = zarvo::base;
using zarvo::schema::TypeDesc;

namespace {

// The runtime every generated client starts with: the mount base, invoke,
// the shared event channel and subscribeEvent.
constexpr std::string_view kPrelude = R"ts(// client.gen.ts — generated from appdef. DO NOT EDIT.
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
)ts";

constexpr std::string_view kWatchedHeader = R"ts(// ── Watched-list hooks (watch field: fetch + refetch on watched events) ──

export interface WatchedQuery<T> {
  data: T | null;
  loading: boolean;
  error: string | null;
}
)ts";

// The binary helpers, always last.
constexpr std::string_view kBinaryHelpers = R"ts(// ── Binary helpers (large bodies go over plain HTTP, never through invoke) ──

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
)ts";

std::vector<std::string_view> SplitID(std::string_view id) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= id.size(); ++i) {
    if (i == id.size() || id[i] == '_') {
      parts.push_back(id.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::string Capitalise(std::string_view s) {
  std::string out(s);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// The reference rule: alias targets, requests, responses and payloads. A
// map reference becomes an index signature over its value so that the
// module compiles.
std::string RefToTS(std::string_view ref, int depth = 0) {
  const std::string_view t = appdef::text::Trim(ref);
  // A reference nested past any real type's depth is any rather than a
  // call chain that exhausts the stack.
  if (depth > 256) return "any";
  if (t.size() >= 7 && t.starts_with("array<") && t.ends_with(">")) return RefToTS(t.substr(6, t.size() - 7), depth + 1) + "[]";
  if (t.size() >= 5 && t.starts_with("map<") && t.ends_with(">")) {
    const std::string_view inner = t.substr(4, t.size() - 5);
    const std::size_t comma = inner.find(',');
    if (comma == std::string_view::npos) return "{ [key: string]: any }";
    return "{ [key: string]: " + RefToTS(inner.substr(comma + 1), depth + 1) + " }";
  }
  if (t.empty() || t == "void") return "void";
  if (t == "any") return "any";
  if (t == "bool") return "boolean";
  if (t == "bytes") return "Uint8Array";
  if (t == "string") return "string";
  if (t == "int" || t == "long" || t == "float" || t == "int32" || t == "int64" || t == "double") return "number";
  return std::string(t);
}

std::string TypeToTS(const TypeDesc& t) {
  if (t.kind == "scalar") {
    const std::string& n = t.name;
    if (n == "int" || n == "long" || n == "int32" || n == "int64" || n == "float" || n == "double") return "number";
    if (n == "bool") return "boolean";
    if (n == "string") return "string";
    if (n == "bytes") return "Uint8Array";
    return "any";
  }
  if (t.kind == "struct") return t.name;
  if (t.kind == "array") {
    if (!t.element) return "any[]";
    // An element without a name (an array or a map) has nothing to map:
    // any, with one [] per array level.
    if (t.element->name.empty()) {
      std::string s = "any[]";
      for (const TypeDesc* e = t.element.get(); e != nullptr && e->kind == "array"; e = e->element.get()) s += "[]";
      return s;
    }
    return RefToTS(t.element->name) + "[]";
  }
  if (t.kind == "map") return "{ [key: string]: any }";
  return "any";
}

bool PageCallable(const appdef::CallableDecl& c) { return c.Expose != "agent"; }

}  // namespace

std::string CallableIDToHandlerName(std::string_view id) {
  std::string out = "handle";
  for (std::string_view p : SplitID(id)) out += Capitalise(p);
  return out;
}

std::string EventIDToGoFuncName(std::string_view id) {
  std::string out;
  for (std::string_view p : SplitID(id)) out += Capitalise(p);
  return out;
}

std::string CallableIDToTSFuncName(std::string_view id) {
  const std::vector<std::string_view> parts = SplitID(id);
  std::string out(parts.front());
  for (std::size_t i = 1; i < parts.size(); ++i) out += Capitalise(parts[i]);
  return out;
}

std::string EventIDToTSFuncName(std::string_view id) { return "on" + Capitalise(CallableIDToTSFuncName(id)); }

std::string WatchedListHookName(std::string_view id) { return "use" + Capitalise(CallableIDToTSFuncName(id)) + "List"; }

std::string generateClientTS(const appdef::AppDef& def) {
  std::string out;
  out.reserve(kPrelude.size() + kBinaryHelpers.size() + 256 * def.Structs.size() + 1024 * def.Callables.size() +
              256 * def.Events.size());
  out.append(kPrelude);
  auto it = std::back_inserter(out);
  out.push_back('\n');
  for (const auto& s : def.Structs) {
    fmt::format_to(it, "export interface {} {{\n", s.name);
    for (const auto& f : s.fields) {
      fmt::format_to(it, "  {}{}: {};\n", f.name, f.optional ? "?" : "", TypeToTS(f.type));
    }
    out.append("}\n\n");
  }
  for (const auto& a : def.TypeAliases) fmt::format_to(it, "export type {} = {};\n", a.Name, RefToTS(a.Target));
  if (!def.TypeAliases.empty()) out.push_back('\n');

  bool watched = false;
  for (const auto& c : def.Callables) {
    if (!PageCallable(c)) continue;
    watched = watched || !c.Watch.empty();
    const std::string name = CallableIDToTSFuncName(c.ID);
    const std::string req = RefToTS(c.Request);
    const std::string res = RefToTS(c.Response);
    const std::string id = zb::Quote(c.ID);
    // The argument goes through unknown: an interface, a scalar or void is
    // not directly convertible to a record type.
    if (c.Streaming) {
      fmt::format_to(it,
                     "export function {}(req: {}, onChunk: (c: {}) => void): Promise<{}> {{\n"
                     "\treturn invokeStream<{}, {}>({}, req as unknown as Record<string, unknown>, onChunk);\n}}\n\n",
                     name, req, res, res, res, res, id);
    } else {
      fmt::format_to(it,
                     "export async function {}(req: {}): Promise<{}> {{\n"
                     "\treturn invoke<{}>({}, req as unknown as Record<string, unknown>);\n}}\n\n",
                     name, req, res, res, id);
    }
  }
  for (const auto& e : def.Events) {
    const std::string name = EventIDToTSFuncName(e.ID);
    const std::string id = zb::Quote(e.ID);
    const std::string_view payload = appdef::text::Trim(e.Payload);
    if (payload.empty() || payload == "void") {
      fmt::format_to(it, "export function {}(cb: () => void): () => void {{\n\treturn subscribeEvent({}, () => cb());\n}}\n\n",
                     name, id);
    } else {
      const std::string p = RefToTS(payload);
      fmt::format_to(it,
                     "export function {}(cb: (p: {}) => void): () => void {{\n"
                     "\treturn subscribeEvent({}, (raw) => cb(raw as {}));\n}}\n\n",
                     name, p, id, p);
    }
  }
  if (watched) {
    out.append(kWatchedHeader);
    for (const auto& c : def.Callables) {
      if (!PageCallable(c) || c.Watch.empty()) continue;
      const std::string hook = WatchedListHookName(c.ID);
      const std::string fn = CallableIDToTSFuncName(c.ID);
      const std::string req = RefToTS(c.Request);
      const std::string res = RefToTS(c.Response);
      std::string ids, names;
      for (std::size_t i = 0; i < c.Watch.size(); ++i) {
        if (i > 0) {
          ids += ", ";
          names += ", ";
        }
        ids += zb::Quote(c.Watch[i]);
        names += c.Watch[i];
      }
      fmt::format_to(it,
                     "\n// {}: fetch {} immediately and refetch when one of {} fires.\n"
                     "export function {}(req: {}, onChange: (s: WatchedQuery<{}>) => void): () => void {{\n"
                     "  const watched = [{}];\n"
                     "  let disposed = false;\n"
                     "  const emit = (s: Partial<WatchedQuery<{}>>): void => {{\n"
                     "    if (!disposed) onChange({{ data: null, loading: true, error: null, ...s }});\n"
                     "  }};\n"
                     "  const refetch = (): void => {{\n"
                     "    emit({{ loading: true }});\n"
                     "    {}(req).then(\n"
                     "      (data) => emit({{ data, loading: false }}),\n"
                     "      (err: unknown) => emit({{ loading: false, error: err instanceof Error ? err.message : String(err) }}),\n"
                     "    );\n"
                     "  }};\n"
                     "  refetch();\n"
                     "  const subs = watched.map((id) => subscribeEvent(id, refetch));\n"
                     "  return () => {{\n"
                     "    disposed = true;\n"
                     "    for (const off of subs) off();\n"
                     "  }};\n"
                     "}}\n",
                     hook, c.ID, names, hook, req, res, ids, res, fn);
    }
    out.push_back('\n');
  }
  out.append(kBinaryHelpers);
  return out;
}

}  // namespace quillnest::codegen
