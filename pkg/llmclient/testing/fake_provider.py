#!/usr/bin/env python3
"""A loopback stand-in for a model provider, driven by scripts.

Tests queue one script per expected request (POST /__script), send their
model calls to any other path, then read back every request received
(GET /__requests; each with "at", the system's monotonic clock in seconds
when its head arrived, and "done_at" once its answer's last byte went out,
for benchmarks on the same machine). POST /__reset forgets both. The server prints
"PORT <n>" on its first line of output once it listens on 127.0.0.1.

With no script queued, the routes of a real service that are not a
conversation answer as one would (a queued script still comes first):
  GET /models, GET /v1/models   an OpenAI-style model list (CATALOGUE)
  POST /responses               400 for an unknown model, as a service that
                                offers the Responses route answers the probe
  GET /api/v1/models            an OpenRouter-style list with context
                                lengths (OPENROUTER)

A script is one JSON object:
  match        text the request's body must hold for this script to answer
               it, or a list of texts it must hold all of: the first queued
               script that fits answers (a script without one fits any
               request), so that requests made side by side (a
               conversation's turn and its title) get their own
  keep         true: the script stays queued after answering, for requests
               a long run makes again and again (titles, summaries)
  status       HTTP status (200)
  headers      response headers, an object
  body         a body sent as it is (error bodies, plain answers)
  body_base64  a binary body (an image, a video), given as standard base64
  path         the request's path must be this for the script to answer it
               (polls and downloads, which carry no body to match)
  frames       server-sent events, each {"event": name?, "data": text or
               JSON value, "comment": text?, "raw": text?}; JSON data is
               written compactly. An event name gives an "event:" line (the
               framing of protocols that name their events), a frame without
               one has its "data:" line alone. "raw" is written unframed.
  split        sizes of the writes the framed body is cut into (the last
               size repeats), so events arrive split anywhere
  delay_ms     pause between writes
  stall_headers_ms  pause before the status line (a service slow to answer)
  stall_ms     pause after the headers, before the body's first write
  disconnect   drop the connection before the body's end (a cut stream)
  hold_ms      keep the connection open this long after the last write
  chunked      false: send a Content-Length instead of chunked encoding
  chat         a chat-completions answer, streamed as such a service streams
               it (instead of frames): {"model", "text", "deltas": how many
               content events the text is cut into (one per word when
               absent), "tool_calls": [{"id", "name", "arguments": an object
               or its JSON text}], "finish_reason", "usage": {"prompt_tokens",
               "completion_tokens"} or "body" (prompt tokens a quarter of
               the request body's bytes, as a real service counts a growing
               history)}; ends with the usage chunk and "[DONE]"
"""
import base64
import json
import os
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# The model list the catalogue routes serve.
CATALOGUE = {
    "object": "list",
    "data": [
        {"id": "fake-chat-1", "object": "model", "owned_by": "fake"},
        {"id": "fake-chat-2", "object": "model", "owned_by": "fake"},
        {"id": "fake-image-1", "object": "model", "owned_by": "fake"},
    ],
}

# What a service with the Responses route says to a model it does not know.
RESPONSES_PROBE = {
    "error": {
        "message": "The model '__probe__' does not exist or you do not have access to it.",
        "type": "invalid_request_error",
        "code": "model_not_found",
    }
}

# An OpenRouter-style list: provider-prefixed ids, one name under two
# providers, an entry without a length and one with a blank id.
OPENROUTER = {
    "data": [
        {"id": "openai/gpt-4o", "name": "OpenAI: GPT-4o", "context_length": 128000},
        {"id": "other/gpt-4o", "name": "Other: GPT-4o", "context_length": 64000},
        {"id": "x/y", "name": "X: Y", "context_length": 0},
        {"id": " ", "name": "blank", "context_length": 1000},
        {"id": "z-ai/glm-9", "name": "Z: GLM 9", "context_length": 200000},
    ]
}

# Routes answered when no script is queued: (method, path) -> (status, body).
ROUTES = {
    ("GET", "/models"): (200, CATALOGUE),
    ("GET", "/v1/models"): (200, CATALOGUE),
    ("POST", "/responses"): (400, RESPONSES_PROBE),
    ("POST", "/v1/responses"): (400, RESPONSES_PROBE),
    ("GET", "/api/v1/models"): (200, OPENROUTER),
}

lock = threading.Lock()
scripts = []
requests = []
# Whether requests are recorded without their bodies (--no-bodies).
NO_BODIES = "--no-bodies" in sys.argv[1:]


def encode_frames(frames):
    out = []
    for f in frames:
        if "raw" in f:
            out.append(f["raw"])
            continue
        if "comment" in f:
            out.append(": %s\n" % f["comment"])
        if "event" in f:
            out.append("event: %s\n" % f["event"])
        if "data" in f:
            data = f["data"]
            if not isinstance(data, str):
                data = json.dumps(data, separators=(",", ":"), ensure_ascii=False)
            out.append("data: %s\n" % data)
        out.append("\n")
    return "".join(out).encode("utf-8")


def chat_frames(chat, body=""):
    """The server-sent events of one streamed chat-completions answer to a
    request of `body`."""
    model = chat.get("model", "fake-chat-1")
    base = {"id": "chatcmpl-fake", "object": "chat.completion.chunk", "created": 0, "model": model}

    def chunk(delta, finish=None):
        return {"data": dict(base, choices=[{"index": 0, "delta": delta, "finish_reason": finish}])}

    frames = [chunk({"role": "assistant", "content": ""})]
    text = chat.get("text", "")
    if text:
        n = chat.get("deltas")
        if n:
            size = max(1, -(-len(text) // n))
            parts = [text[i:i + size] for i in range(0, len(text), size)]
        else:
            parts = [w for w in text.replace(" ", " \0").split("\0") if w]
        frames += [chunk({"content": part}) for part in parts]
    calls = chat.get("tool_calls", [])
    for i, call in enumerate(calls):
        args = call.get("arguments", {})
        if not isinstance(args, str):
            args = json.dumps(args, separators=(",", ":"), ensure_ascii=False)
        frames.append(chunk({"tool_calls": [{"index": i, "id": call.get("id", "call_%d" % i), "type": "function",
                                             "function": {"name": call["name"], "arguments": ""}}]}))
        frames.append(chunk({"tool_calls": [{"index": i, "function": {"arguments": args}}]}))
    frames.append(chunk({}, chat.get("finish_reason", "tool_calls" if calls else "stop")))
    usage = chat.get("usage", {"prompt_tokens": 10, "completion_tokens": 5})
    if usage == "body":
        usage = {"prompt_tokens": len(body) // 4, "completion_tokens": 5}
    usage = dict(usage, total_tokens=usage.get("prompt_tokens", 0) + usage.get("completion_tokens", 0))
    frames.append({"data": dict(base, choices=[], usage=usage)})
    frames.append({"data": "[DONE]"})
    return frames


def pieces(body, split):
    if not split:
        return [body]
    out, i, k = [], 0, 0
    while i < len(body):
        n = max(1, split[min(k, len(split) - 1)])
        out.append(body[i:i + n])
        i += n
        k += 1
    return out


def fits(script, body, path=None):
    if "path" in script and script["path"] != path:
        return False
    match = script.get("match", "")
    if isinstance(match, list):
        return all(m in body for m in match)
    return match in body


def take_script(body, path=None):
    """The first queued script that fits `body` (and `path`), taken off the
    queue unless it is kept; None when none does. REQUIRES: lock held."""
    for i, script in enumerate(scripts):
        if fits(script, body, path):
            return script if script.get("keep") else scripts.pop(i)
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        # Small scripted writes go out at once, each its own segment.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, *args):
        pass

    def handle(self):
        # A client that drops its connection (a closed stream) is expected.
        try:
            super().handle()
        except (ConnectionResetError, BrokenPipeError):
            pass

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def reply(self, status, body, ctype="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def parse_request(self):
        self.arrived = time.monotonic()
        return super().parse_request()

    def do_GET(self):
        if self.path == "/__requests":
            with lock:
                body = json.dumps(requests, ensure_ascii=False).encode("utf-8")
            return self.reply(200, body)
        self.serve_script(b"")

    def do_POST(self):
        body = self.read_body()
        if self.path == "/__script":
            with lock:
                scripts.append(json.loads(body))
            return self.reply(200, b"{}")
        if self.path == "/__reset":
            with lock:
                scripts.clear()
                requests.clear()
            return self.reply(200, b"{}")
        self.serve_script(body)

    def serve_script(self, body):
        text = body.decode("utf-8", errors="replace")
        record = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": "" if NO_BODIES else text,
            "size": len(body),
            "at": self.arrived,
        }
        with lock:
            requests.append(record)
            script = take_script(text, self.path)
        self.first_body_wall = None
        self.serve(script, text)
        with lock:
            record["done_at"] = time.monotonic()
            # Wall-clock seconds of the body's first write, comparable with a
            # browser's clock on the same machine.
            record["first_body_wall"] = self.first_body_wall

    def serve(self, script, body=""):
        if script is None:
            route = ROUTES.get((self.command, self.path.split("?", 1)[0]))
            if route is not None:
                status, answer = route
                return self.reply(status, json.dumps(answer).encode("utf-8"))
            return self.reply(500, b'{"error":{"message":"fake provider: no script left"}}')
        if script.get("stall_headers_ms"):
            time.sleep(script["stall_headers_ms"] / 1000.0)
        if "chat" in script:
            script = dict(script, frames=chat_frames(script["chat"], body))
        if "frames" in script:
            payload = encode_frames(script["frames"])
        elif "body_base64" in script:
            payload = base64.b64decode(script["body_base64"])
        else:
            payload = script.get("body", "").encode("utf-8")
        chunked = script.get("chunked", True)
        self.send_response(script.get("status", 200))
        headers = script.get("headers", {})
        if "Content-Type" not in headers:
            self.send_header("Content-Type", "text/event-stream" if "frames" in script else "application/json")
        for k, v in headers.items():
            self.send_header(k, v)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.flush()
        delay = script.get("delay_ms", 0) / 1000.0
        try:
            if script.get("stall_ms"):
                time.sleep(script["stall_ms"] / 1000.0)
            for piece in pieces(payload, script.get("split")):
                # An empty chunk would end the body early and leave the
                # real end on the connection for the next response.
                if chunked and not piece:
                    continue
                if self.first_body_wall is None:
                    self.first_body_wall = time.time()
                if chunked:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                else:
                    self.wfile.write(piece)
                self.wfile.flush()
                if delay:
                    time.sleep(delay)
            if script.get("hold_ms"):
                time.sleep(script["hold_ms"] / 1000.0)
            if script.get("disconnect"):
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True


def exit_with_parent():
    # The test program holds our standard input open; when it ends (even by
    # crashing) the input closes and the server goes too.
    sys.stdin.buffer.read()
    os._exit(0)


def main():
    threading.Thread(target=exit_with_parent, daemon=True).start()
    # Tests open dozens of streams at once: a short listen queue would make
    # their connects wait for SYN retries.
    ThreadingHTTPServer.request_queue_size = 256
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
