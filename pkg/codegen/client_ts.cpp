// The page's typed client and the id naming rules.
#include "pkg/codegen/client_ts.h"

#include <vector>

#include "pkg/appdef/text.h"
#include "pkg/codegen/json_text.h"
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

constexpr std::string_view kWatchedHeader =
    R"ts(// ── Watched-list hooks (watch field: fetch + refetch on watched events) ──

export interface WatchedQuery<T> {
  data: T | null;
  loading: boolean;
  error: string | null;
}
)ts";

// The binary helpers, always last.
constexpr std::string_view kBinaryHelpers =
    R"ts(// ── Binary helpers (large bodies go over plain HTTP, never through invoke) ──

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

// The id's parts (split at "_") run together, each after the first with
// its first ASCII lower-case letter capitalised, the first too when
// `capitalise_first`.
void AppendCamel(std::string& out, std::string_view id, bool capitalise_first) {
  bool capitalise = capitalise_first;
  bool part_start = true;
  for (char c : id) {
    if (c == '_') {
      part_start = capitalise = true;
      continue;
    }
    if (part_start && capitalise && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    part_start = false;
    out.push_back(c);
  }
}

// The reference rule: alias targets, requests, responses and payloads. A
// map reference becomes an index signature over its value so that the
// module compiles. Appends the type to out.
void RefToTS(std::string& out, std::string_view ref, int depth = 0) {
  const std::string_view t = appdef::text::Trim(ref);
  // A reference nested past any real type's depth is any rather than a
  // call chain that exhausts the stack.
  if (depth > 256) {
    out.append("any");
    return;
  }
  if (t.size() >= 7 && t.starts_with("array<") && t.ends_with(">")) {
    RefToTS(out, t.substr(6, t.size() - 7), depth + 1);
    out.append("[]");
    return;
  }
  if (t.size() >= 5 && t.starts_with("map<") && t.ends_with(">")) {
    const std::string_view inner = t.substr(4, t.size() - 5);
    const std::size_t comma = inner.find(',');
    if (comma == std::string_view::npos) {
      out.append("{ [key: string]: any }");
      return;
    }
    out.append("{ [key: string]: ");
    RefToTS(out, inner.substr(comma + 1), depth + 1);
    out.append(" }");
    return;
  }
  if (t.empty() || IsLiteral(t, "void")) return out.append("void"), void();
  if (IsLiteral(t, "any")) return out.append("any"), void();
  if (IsLiteral(t, "bool")) return out.append("boolean"), void();
  if (IsLiteral(t, "bytes")) return out.append("Uint8Array"), void();
  if (IsLiteral(t, "string")) return out.append("string"), void();
  if (IsLiteral(t, "int") || IsLiteral(t, "long") || IsLiteral(t, "float") || IsLiteral(t, "int32") ||
      IsLiteral(t, "int64") || IsLiteral(t, "double")) {
    return out.append("number"), void();
  }
  out.append(t);
}

void TypeToTS(TextOut& out, const TypeDesc& t) {
  if (IsLiteral(t.kind, "scalar")) {
    const std::string& n = t.name;
    if (IsLiteral(n, "int") || IsLiteral(n, "long") || IsLiteral(n, "int32") || IsLiteral(n, "int64") ||
        IsLiteral(n, "float") || IsLiteral(n, "double")) {
      out.Append("number");
    } else if (IsLiteral(n, "bool")) {
      out.Append("boolean");
    } else if (IsLiteral(n, "string")) {
      out.Append("string");
    } else if (IsLiteral(n, "bytes")) {
      out.Append("Uint8Array");
    } else {
      out.Append("any");
    }
    return;
  }
  if (IsLiteral(t.kind, "struct")) return out.Append(t.name);
  if (IsLiteral(t.kind, "array")) {
    if (!t.element) return out.Append("any[]");
    // An element without a name (an array or a map) has nothing to map:
    // any, with one [] per array level.
    if (t.element->name.empty()) {
      out.Append("any[]");
      for (const TypeDesc* e = t.element.get(); e != nullptr && IsLiteral(e->kind, "array"); e = e->element.get()) {
        out.Append("[]");
      }
      return;
    }
    std::string element;
    RefToTS(element, t.element->name);
    out.Append(element);
    out.Append("[]");
    return;
  }
  if (IsLiteral(t.kind, "map")) return out.Append("{ [key: string]: any }");
  out.Append("any");
}

// Go's %q of an id: the plain ASCII ids are quoted as they stand.
void AppendQuoted(TextOut& out, std::string_view s) {
  for (char c : s) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return out.Append(zb::Quote(s));
  }
  out.Put('"');
  out.Append(s);
  out.Put('"');
}

bool PageCallable(const appdef::CallableDecl& c) { return !IsLiteral(c.Expose, "agent"); }

}  // namespace

std::string CallableIDToHandlerName(std::string_view id) {
  std::string out = "handle";
  AppendCamel(out, id, true);
  return out;
}

std::string EventIDToGoFuncName(std::string_view id) {
  std::string out;
  AppendCamel(out, id, true);
  return out;
}

std::string CallableIDToTSFuncName(std::string_view id) {
  std::string out;
  AppendCamel(out, id, false);
  return out;
}

// "on" and the TypeScript name with its first letter capitalised, which is
// every part capitalised.
std::string EventIDToTSFuncName(std::string_view id) {
  std::string out = "on";
  AppendCamel(out, id, true);
  return out;
}

std::string WatchedListHookName(std::string_view id) {
  std::string out = "use";
  AppendCamel(out, id, true);
  out.append("List");
  return out;
}

std::string generateClientTS(const appdef::AppDef& def) {
  TextOut out(kPrelude.size() + kBinaryHelpers.size() + 256 * def.Structs.size() + 1024 * def.Callables.size() +
              256 * def.Events.size());
  out.Append(kPrelude);
  out.Put('\n');
  for (const auto& s : def.Structs) {
    out.Append("export interface ");
    out.Append(s.name);
    out.Append(" {\n");
    for (const auto& f : s.fields) {
      out.Append("  ");
      out.Append(f.name);
      out.Append(f.optional ? "?: " : ": ");
      TypeToTS(out, f.type);
      out.Append(";\n");
    }
    out.Append("}\n\n");
  }
  std::string ts;  // one mapped reference at a time, its room reused
  for (const auto& a : def.TypeAliases) {
    out.Append("export type ");
    out.Append(a.Name);
    out.Append(" = ");
    ts.clear();
    RefToTS(ts, a.Target);
    out.Append(ts);
    out.Append(";\n");
  }
  if (!def.TypeAliases.empty()) out.Put('\n');

  std::string name, req, res;
  bool watched = false;
  for (const auto& c : def.Callables) {
    if (!PageCallable(c)) continue;
    watched = watched || !c.Watch.empty();
    name.clear();
    AppendCamel(name, c.ID, false);
    req.clear();
    RefToTS(req, c.Request);
    res.clear();
    RefToTS(res, c.Response);
    // The argument goes through unknown: an interface, a scalar or void is
    // not directly convertible to a record type.
    if (c.Streaming) {
      out.Append("export function ");
      out.Append(name);
      out.Append("(req: ");
      out.Append(req);
      out.Append(", onChunk: (c: ");
      out.Append(res);
      out.Append(") => void): Promise<");
      out.Append(res);
      out.Append("> {\n\treturn invokeStream<");
      out.Append(res);
      out.Append(", ");
      out.Append(res);
      out.Append(">(");
      AppendQuoted(out, c.ID);
      out.Append(", req as unknown as Record<string, unknown>, onChunk);\n}\n\n");
    } else {
      out.Append("export async function ");
      out.Append(name);
      out.Append("(req: ");
      out.Append(req);
      out.Append("): Promise<");
      out.Append(res);
      out.Append("> {\n\treturn invoke<");
      out.Append(res);
      out.Append(">(");
      AppendQuoted(out, c.ID);
      out.Append(", req as unknown as Record<string, unknown>);\n}\n\n");
    }
  }
  for (const auto& e : def.Events) {
    name = "on";
    AppendCamel(name, e.ID, true);
    const std::string_view payload = appdef::text::Trim(e.Payload);
    out.Append("export function ");
    out.Append(name);
    if (payload.empty() || IsLiteral(payload, "void")) {
      out.Append("(cb: () => void): () => void {\n\treturn subscribeEvent(");
      AppendQuoted(out, e.ID);
      out.Append(", () => cb());\n}\n\n");
    } else {
      ts.clear();
      RefToTS(ts, payload);
      out.Append("(cb: (p: ");
      out.Append(ts);
      out.Append(") => void): () => void {\n\treturn subscribeEvent(");
      AppendQuoted(out, e.ID);
      out.Append(", (raw) => cb(raw as ");
      out.Append(ts);
      out.Append("));\n}\n\n");
    }
  }
  if (watched) {
    out.Append(kWatchedHeader);
    for (const auto& c : def.Callables) {
      if (!PageCallable(c) || c.Watch.empty()) continue;
      const std::string hook = WatchedListHookName(c.ID);
      name.clear();
      AppendCamel(name, c.ID, false);
      req.clear();
      RefToTS(req, c.Request);
      res.clear();
      RefToTS(res, c.Response);
      out.Append("\n// ");
      out.Append(hook);
      out.Append(": fetch ");
      out.Append(c.ID);
      out.Append(" immediately and refetch when one of ");
      for (std::size_t i = 0; i < c.Watch.size(); ++i) {
        if (i > 0) out.Append(", ");
        out.Append(c.Watch[i]);
      }
      out.Append(" fires.\nexport function ");
      out.Append(hook);
      out.Append("(req: ");
      out.Append(req);
      out.Append(", onChange: (s: WatchedQuery<");
      out.Append(res);
      out.Append(">) => void): () => void {\n  const watched = [");
      for (std::size_t i = 0; i < c.Watch.size(); ++i) {
        if (i > 0) out.Append(", ");
        AppendQuoted(out, c.Watch[i]);
      }
      out.Append("];\n  let disposed = false;\n  const emit = (s: Partial<WatchedQuery<");
      out.Append(res);
      out.Append(
          ">>): void => {\n"
          "    if (!disposed) onChange({ data: null, loading: true, error: null, ...s });\n"
          "  };\n"
          "  const refetch = (): void => {\n"
          "    emit({ loading: true });\n"
          "    ");
      out.Append(name);
      out.Append(
          "(req).then(\n"
          "      (data) => emit({ data, loading: false }),\n"
          "      (err: unknown) => emit({ loading: false, error: err instanceof Error ? err.message : String(err) }),\n"
          "    );\n"
          "  };\n"
          "  refetch();\n"
          "  const subs = watched.map((id) => subscribeEvent(id, refetch));\n"
          "  return () => {\n"
          "    disposed = true;\n"
          "    for (const off of subs) off();\n"
          "  };\n"
          "}\n");
    }
    out.Put('\n');
  }
  out.Append(kBinaryHelpers);
  return out.Take();
}

}  // namespace quillnest::codegen
