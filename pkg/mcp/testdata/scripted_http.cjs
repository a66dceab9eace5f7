// A tool server over streamable HTTP, built on the protocol's own server
// library from npm, for the HTTP client's tests. Listens on 127.0.0.1 at
// $PORT. One session per initialize; a session id it does not know is
// answered 404, as the protocol asks.
//
// Arguments (all optional):
//   --log FILE           appends one line per request as it is taken:
//                        "POST <method>" (each message's method), "GET", or
//                        "GET after <id>" for a GET with a Last-Event-ID
//   --slow-notifications MS
//                        takes a POST that carries no request only after MS
//   --late-tool          while answering the first tools/list, adds the tool
//                        "late" and says so on the session's own stream, then
//                        answers with the list as it was before
//
// Tools: "echo" (its "message" back as text); "resumable" (sends a log
// message, closes the call's event stream, and answers "resumed" a moment
// later, which a client only gets by resuming the stream); "huge" (answers
// with an event stream whose data line never ends).
const http = require("http");
const fs = require("fs");
const { randomUUID } = require("crypto");
const { Server } = require("@modelcontextprotocol/sdk/server/index.js");
const { StreamableHTTPServerTransport } = require("@modelcontextprotocol/sdk/server/streamableHttp.js");
const { ListToolsRequestSchema, CallToolRequestSchema } = require("@modelcontextprotocol/sdk/types.js");

const args = process.argv.slice(2);
const flag = (name) => args.includes(name);
const value = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const logFile = value("--log");
const slowNotifications = Number(value("--slow-notifications") || 0);
const lateTool = flag("--late-tool");
const log = (line) => {
  if (logFile) fs.appendFileSync(logFile, line + "\n");
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Events of every stream, kept so that a stream can be resumed after any
// of them.
class EventStore {
  constructor() {
    this.events = [];
  }
  async storeEvent(streamId, message) {
    const eventId = randomUUID();
    this.events.push({ eventId, streamId, message });
    return eventId;
  }
  async getStreamIdForEventId(eventId) {
    const e = this.events.find((x) => x.eventId === eventId);
    return e ? e.streamId : undefined;
  }
  async replayEventsAfter(lastEventId, { send }) {
    const at = this.events.findIndex((x) => x.eventId === lastEventId);
    if (at < 0) return "";
    const streamId = this.events[at].streamId;
    for (const e of this.events.slice(at + 1)) {
      if (e.streamId === streamId && Object.keys(e.message).length > 0) await send(e.eventId, e.message);
    }
    return streamId;
  }
}

const baseTools = [
  { name: "echo", inputSchema: { type: "object", properties: { message: { type: "string" } } } },
  { name: "resumable", inputSchema: { type: "object" } },
  { name: "huge", inputSchema: { type: "object" } },
];

function newSession() {
  const tools = baseTools.slice();
  let listed = false;
  const server = new Server({ name: "scripted", version: "1" }, { capabilities: { tools: { listChanged: true }, logging: {} } });
  const transport = new StreamableHTTPServerTransport({
    sessionIdGenerator: () => randomUUID(),
    eventStore: new EventStore(),
    onsessioninitialized: (id) => sessions.set(id, transport),
  });
  server.setRequestHandler(ListToolsRequestSchema, async () => {
    const answer = { tools: tools.slice() };
    if (lateTool && !listed) {
      listed = true;
      tools.push({ name: "late", inputSchema: { type: "object" } });
      await server.sendToolListChanged();
      await sleep(300);
    }
    return answer;
  });
  server.setRequestHandler(CallToolRequestSchema, async (req, extra) => {
    const name = req.params.name;
    if (name === "echo") return { content: [{ type: "text", text: String((req.params.arguments || {}).message) }] };
    if (name === "resumable") {
      await extra.sendNotification({ method: "notifications/message", params: { level: "info", data: "working" } });
      transport.closeSSEStream(extra.requestId);
      await sleep(300);
      return { content: [{ type: "text", text: "resumed" }] };
    }
    return { content: [{ type: "text", text: "unknown tool " + name }], isError: true };
  });
  return { server, transport };
}

const sessions = new Map();

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on("data", (c) => parts.push(c));
    req.on("end", () => resolve(Buffer.concat(parts).toString()));
  });
}

function notFound(res) {
  res.writeHead(404, { "Content-Type": "application/json" });
  res.end(JSON.stringify({ jsonrpc: "2.0", error: { code: -32001, message: "Session not found" }, id: null }));
}

http
  .createServer(async (req, res) => {
    const sid = req.headers["mcp-session-id"];
    if (req.method === "GET") {
      const after = req.headers["last-event-id"];
      log(after ? "GET after " + after : "GET");
      const t = sid && sessions.get(sid);
      if (!t) return notFound(res);
      return t.handleRequest(req, res);
    }
    if (req.method === "DELETE") {
      const t = sid && sessions.get(sid);
      if (!t) return notFound(res);
      sessions.delete(sid);
      return t.handleRequest(req, res);
    }
    const text = await readBody(req);
    let body;
    try {
      body = JSON.parse(text);
    } catch {
      res.writeHead(400);
      return res.end();
    }
    const messages = Array.isArray(body) ? body : [body];
    if (messages.some((m) => m.method === "tools/call" && m.params && m.params.name === "huge")) {
      res.writeHead(200, { "Content-Type": "text/event-stream" });
      res.write("event: message\ndata: ");
      const chunk = "x".repeat(1 << 20);
      for (let i = 0; i < 80 && !res.destroyed; i++) {
        if (!res.write(chunk)) await new Promise((r) => res.once("drain", r));
      }
      return;
    }
    if (slowNotifications && messages.every((m) => m.id === undefined)) await sleep(slowNotifications);
    for (const m of messages) log("POST " + (m.method || "answer"));
    if (!sid) {
      if (!messages.some((m) => m.method === "initialize")) return notFound(res);
      const s = newSession();
      await s.server.connect(s.transport);
      return s.transport.handleRequest(req, res, body);
    }
    const t = sessions.get(sid);
    if (!t) return notFound(res);
    return t.handleRequest(req, res, body);
  })
  .listen(Number(process.env.PORT), "127.0.0.1");
