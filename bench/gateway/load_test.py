#!/usr/bin/env python3
"""The gateway under hostile load, against the real program on loopback.

Usage: load_test.py [--short] PROGRAM

Starts PROGRAM (quillnest-desktop) in a folder of its own with a free
gateway port and a first administrator password, then repeats, one after
the other, each way an outside client once wedged the program:

  calls     many anonymous "POST /api/..." requests at once
  watches   one signed-in viewer session sending a flood of projection
            watch frames
  sessions  a burst of WebSocket sessions of several accounts, held open
  bodies    parallel large request bodies, anonymous and signed in
  streams   many model streams (the pool's streaming dispatch) to a
            loopback provider that speaks the chat-completions wire
            protocol and stalls every stream, half before their headers and
            half after their first chunk; the thread count must fall back
            while they are held, and cancelling one must close its provider
            connection

After each it checks that the program recovers: an administrator's call
answers within 2 s (while the load is still held where it can be), the
thread count falls back under 60 within 30 s, and the resident memory is
back under twice its idle figure. Last it measures the requests per second
of an "/api/" call beside "/healthz" and prints both.

--short runs the same steps with smaller numbers and a shorter
measurement, bounded to well under a minute: the form `make test` runs.
Only the recovery checks decide the exit status; the figures are printed.
"""
import argparse
import asyncio
import base64
import json
import os
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

from wdx_invoke import field, uvarint

ADMIN_PASSWORD = "load-test-admin-pw"
VIEWER_PASSWORD = "load-test-viewer-pw"
ADMIN_ANSWER_LIMIT = 2.0      # seconds
THREAD_LIMIT = 60
THREAD_RECOVERY = 30.0        # seconds
RSS_FACTOR = 2.0
RSS_RECOVERY = 60.0           # seconds
CONNECT_LIMIT = 20.0          # seconds for any one exchange of the load itself
VIEWER_ACCOUNTS = 10

FULL = dict(calls=1500, watches=5000, sessions=2000, bodies=12, body_mb=31, streams=100, measure_s=5.0, clients=32)
STEPS = ("calls", "watches", "sessions", "bodies", "streams", "throughput")
SHORT = dict(calls=1500, watches=5000, sessions=2000, bodies=12, body_mb=8, streams=100, measure_s=1.0, clients=16)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Program:
    """The program under test, in a folder of its own."""

    def __init__(self, binary):
        self.dir = tempfile.mkdtemp(prefix="qn-gwload-", dir=os.environ.get("QN_LOAD_TMP"))
        self.port = free_port()
        exe = os.path.join(self.dir, "quillnest-desktop")
        # The program reads its settings next to its executable: a link of
        # its own (or a copy across file systems) gives it a clean folder.
        try:
            os.link(binary, exe)
        except OSError:
            shutil.copy2(binary, exe)
        with open(os.path.join(self.dir, "quillnest.yaml"), "w") as f:
            f.write('gateway_addr: "127.0.0.1:%d"\n' % self.port)
        env = dict(os.environ, HOME=self.dir, QUILLNEST_ADMIN_PASSWORD=ADMIN_PASSWORD, QUILLNEST_KEEP_CONSOLE="1")
        self.log = open(os.path.join(self.dir, "program.log"), "wb")
        self.proc = subprocess.Popen([exe, "--headless"], cwd=self.dir, env=env, stdout=self.log, stderr=subprocess.STDOUT)

    def status(self, key):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return 0

    def threads(self):
        return self.status("Threads")

    def rss_kb(self):
        return self.status("VmRSS")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()

    def tail(self, n=40):
        with open(os.path.join(self.dir, "program.log"), "rb") as f:
            return b"".join(f.readlines()[-n:]).decode("utf-8", "replace")


# --- HTTP -----------------------------------------------------------------------


async def http(port, method, path, body=b"", headers=None, limit=CONNECT_LIMIT):
    """One request on a connection of its own: (status, headers, body);
    status 0 when the exchange failed or took longer than `limit`."""
    try:
        return await asyncio.wait_for(_http(port, method, path, body, headers or {}), limit)
    except (asyncio.TimeoutError, OSError, asyncio.IncompleteReadError, ValueError):
        return 0, {}, b""


async def _http(port, method, path, body, headers):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\nContent-Length: %d\r\n" % (
            method, path, port, len(body))
        for k, v in headers.items():
            head += "%s: %s\r\n" % (k, v)
        writer.write(head.encode() + b"\r\n")
        # A server may answer before the body is sent (a refusal on the
        # head): stop writing then, but read the answer.
        try:
            view = memoryview(body)
            for at in range(0, len(view), 1 << 20):
                writer.write(view[at:at + (1 << 20)])
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        return await _read_response(reader)
    finally:
        writer.close()


async def _read_response(reader):
    status_line = await reader.readline()
    if not status_line:
        raise ValueError("no answer")
    status = int(status_line.split()[1])
    headers = {}
    while True:
        line = await reader.readline()
        if line in (b"\r\n", b"\n", b""):
            break
        k, _, v = line.decode("latin-1").partition(":")
        headers[k.strip().lower()] = v.strip()
    if "content-length" in headers:
        data = await reader.readexactly(int(headers["content-length"]))
    else:
        data = await reader.read()
    return status, headers, data


def call(port, call_id, payload, token=None, limit=CONNECT_LIMIT):
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    return http(port, "POST", "/api/" + call_id, json.dumps(payload).encode(), headers, limit)


# --- WebSocket (just what the load needs) ----------------------------------------


FRAME_SUBSCRIBE = 6
FRAME_UNSUBSCRIBE = 7
FRAME_ERROR = 3
FRAME_CHUNK = 4
FRAME_END = 5
FLAG_BINARY = 1


def wire_frame(kind, cor, call_id=b"", sub_id=b"", payload=b""):
    # The payload is marked binary, as a binary-only gateway requires; a
    # record parameter still reads JSON bytes.
    return (b"WDX\x01" + bytes([2, FLAG_BINARY, kind]) + struct.pack(">QIQ", cor, 0, 0) + field(call_id) +
            field(sub_id) + field(b"") + field(b"") + field(payload) + uvarint(0) + field(b""))


def parse_frame_kind(data):
    return data[6] if len(data) > 6 and data[:4] == b"WDX\x01" else 0


class WebSocket:
    """A client WebSocket: binary messages out (masked), whole messages in."""

    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer

    @staticmethod
    async def open(port, query=""):
        """The socket, or the HTTP status the server answered instead."""
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        key = base64.b64encode(os.urandom(16)).decode()
        writer.write(("GET /ws%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (query, port, key)).encode())
        status_line = await reader.readline()
        status = int(status_line.split()[1]) if status_line else 0
        while True:
            line = await reader.readline()
            if line in (b"\r\n", b"\n", b""):
                break
        if status != 101:
            writer.close()
            return status
        return WebSocket(reader, writer)

    def send(self, data):
        n = len(data)
        if n < 126:
            head = bytes([0x82, 0x80 | n])
        elif n < 65536:
            head = bytes([0x82, 0x80 | 126]) + struct.pack(">H", n)
        else:
            head = bytes([0x82, 0x80 | 127]) + struct.pack(">Q", n)
        # A zero mask leaves the payload as it is.
        self.writer.write(head + b"\0\0\0\0" + data)

    async def recv(self):
        b0, b1 = await self.reader.readexactly(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", await self.reader.readexactly(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", await self.reader.readexactly(8))[0]
        data = await self.reader.readexactly(n)
        if b0 & 0x0F == 0x9:  # ping: answer it
            self.writer.write(bytes([0x8A, 0x80]) + b"\0\0\0\0")
            return await self.recv()
        if b0 & 0x0F == 0x8:
            raise ConnectionError("closed")
        return data

    def close(self):
        self.writer.close()


# --- The checks ---------------------------------------------------------------------


class Checks:
    def __init__(self, program, admin_token):
        self.program = program
        self.admin = admin_token
        self.failures = []
        self.idle_threads = program.threads()
        self.idle_rss = program.rss_kb()

    async def admin_answers(self, step):
        start = time.monotonic()
        status, _, body = await call(self.program.port, "user.list", {}, self.admin, limit=ADMIN_ANSWER_LIMIT + 5)
        took = time.monotonic() - start
        ok = status == 200 and took <= ADMIN_ANSWER_LIMIT
        print("  %-9s administrator's call: %s in %.2f s" % (step, status, took))
        if not ok:
            self.failures.append("%s: the administrator's call answered %s after %.2f s" % (step, status, took))

    async def recovers(self, step):
        deadline = time.monotonic() + THREAD_RECOVERY
        threads = self.program.threads()
        while threads >= THREAD_LIMIT and time.monotonic() < deadline:
            await asyncio.sleep(0.25)
            threads = self.program.threads()
        print("  %-9s threads %d (idle %d)" % (step, threads, self.idle_threads))
        if threads >= THREAD_LIMIT:
            self.failures.append("%s: %d threads after %.0f s" % (step, threads, THREAD_RECOVERY))
        deadline = time.monotonic() + RSS_RECOVERY
        rss = self.program.rss_kb()
        while rss >= RSS_FACTOR * self.idle_rss and time.monotonic() < deadline:
            await asyncio.sleep(0.5)
            rss = self.program.rss_kb()
        print("  %-9s RSS %.1f MB (idle %.1f MB)" % (step, rss / 1024, self.idle_rss / 1024))
        if rss >= RSS_FACTOR * self.idle_rss:
            self.failures.append("%s: RSS %.1f MB against %.1f MB idle" % (step, rss / 1024, self.idle_rss / 1024))


def statuses(results):
    counts = {}
    for r in results:
        counts[r] = counts.get(r, 0) + 1
    return ", ".join("%s: %d" % (k, v) for k, v in sorted(counts.items()))


async def step_calls(checks, n):
    """Anonymous calls at once: refused on their head, or answered."""
    port = checks.program.port
    print("calls: %d anonymous POST /api/ at once" % n)
    jobs = []
    for i in range(n):
        # Most go to a call an anonymous caller may not make; some to the
        # sign-in call, which it may, with a token that does not hold.
        if i % 4 == 0:
            jobs.append(call(port, "user.auth_refresh", {"RefreshToken": "nope-%d" % i}))
        else:
            jobs.append(call(port, "user.list", {}))
    results = await asyncio.gather(*jobs)
    print("  answers  %s" % statuses([r[0] for r in results]))
    await checks.admin_answers("calls")
    await checks.recovers("calls")


async def step_watches(checks, viewer_token, n):
    """One viewer session flooding projection watches."""
    port = checks.program.port
    print("watches: one session, %d watch frames" % n)
    ws = await WebSocket.open(port, "?token=" + viewer_token)
    if isinstance(ws, int):
        checks.failures.append("watches: the session was refused with %d" % ws)
        return
    payload = json.dumps({"actorPath": "user", "component": "load"}).encode()
    for i in range(n):
        ws.send(wire_frame(FRAME_SUBSCRIBE, i + 1, b"wendrel.projection.watch", b"w%d" % i, payload))
        if i % 256 == 255:
            await ws.writer.drain()
    await ws.writer.drain()
    refused = 0
    try:
        while refused < n:
            data = await asyncio.wait_for(ws.recv(), 3.0)
            if parse_frame_kind(data) == FRAME_ERROR:
                refused += 1
    except (asyncio.TimeoutError, ConnectionError, asyncio.IncompleteReadError):
        pass
    print("  refused  %d of %d watch frames; threads while held: %d" % (refused, n, checks.program.threads()))
    await checks.admin_answers("watches")
    ws.close()
    await checks.recovers("watches")


async def step_sessions(checks, viewer_tokens, n):
    """A burst of sessions, anonymous and of several accounts, held open
    while the administrator calls."""
    port = checks.program.port
    print("sessions: %d WebSocket sessions at once, %d accounts" % (n, len(viewer_tokens)))

    async def open_one(i):
        k = i % (len(viewer_tokens) + 1)
        query = "?token=" + viewer_tokens[k - 1] if k else ""
        try:
            return await asyncio.wait_for(WebSocket.open(port, query), CONNECT_LIMIT)
        except (asyncio.TimeoutError, OSError, ValueError, IndexError):
            return 0

    opened = await asyncio.gather(*(open_one(i) for i in range(n)))
    held = [ws for ws in opened if not isinstance(ws, int)]
    print("  answers  %s; threads while held: %d" % (
        statuses(["101" if not isinstance(ws, int) else str(ws) for ws in opened]), checks.program.threads()))
    await checks.admin_answers("sessions")
    for ws in held:
        ws.close()
    await checks.recovers("sessions")


async def step_bodies(checks, n, mb):
    """Large bodies at once, anonymous and signed in."""
    port = checks.program.port
    print("bodies: %d x %d MB anonymous, then signed in, at once" % (n, mb))
    body = b'"' + b"x" * (mb << 20) + b'"'
    for who, token in (("anonymous", None), ("signed in", checks.admin)):
        headers = {"Authorization": "Bearer " + token} if token else {}
        results = await asyncio.gather(*(http(port, "POST", "/api/user.auth_me", body, headers) for _ in range(n)))
        print("  %-9s answers %s; RSS %.1f MB" % (who, statuses([r[0] for r in results]),
                                                 checks.program.rss_kb() / 1024))
    await checks.admin_answers("bodies")
    await checks.recovers("bodies")


# --- A model provider that stalls (the chat-completions wire protocol) ------------

STALL_PROVIDER = "loadstall"
STALL_MODEL = "stall-chat-1"


class StallingProvider:
    """A loopback model provider: "GET /v1/models" lists one model, and
    "POST /v1/chat/completions" holds the connection until the client closes
    it: every second request without an answer at all, the others after a
    200 and a server-sent-event stream of one chunk. Counts the requests,
    the streams it opened and the connections the client closed."""

    def __init__(self):
        self.requested = 0
        self.opened = 0
        self.closed = 0
        self.server = None
        self.port = 0

    async def start(self):
        self.server = await asyncio.start_server(self._serve, "127.0.0.1", 0, backlog=1024)
        self.port = self.server.sockets[0].getsockname()[1]

    def stop(self):
        if self.server:
            self.server.close()

    async def _serve(self, reader, writer):
        try:
            head = await reader.readuntil(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            method, path = lines[0].split()[:2]
            length = 0
            for line in lines[1:]:
                k, _, v = line.partition(":")
                if k.strip().lower() == "content-length":
                    length = int(v.strip())
            if length:
                await reader.readexactly(length)
            if method == "POST" and path.endswith("/chat/completions"):
                await self._stall(reader, writer)
                return
            if method == "GET" and path.endswith("/models"):
                body = json.dumps({"object": "list", "data": [{"id": STALL_MODEL, "object": "model"}]}).encode()
                status = "200 OK"
            else:
                body = b'{"error":{"message":"not found"}}'
                status = "404 Not Found"
            writer.write(("HTTP/1.1 %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                          "Connection: close\r\n\r\n" % (status, len(body))).encode() + body)
            await writer.drain()
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError, ValueError):
            pass
        finally:
            writer.close()

    async def _stall(self, reader, writer):
        self.requested += 1
        if self.requested % 2 == 0:
            await self._hold(reader)
            return
        chunk = {"id": "chatcmpl-stall", "object": "chat.completion.chunk", "model": STALL_MODEL,
                 "choices": [{"index": 0, "delta": {"role": "assistant", "content": "thinking"},
                              "finish_reason": None}]}
        event = ("data: %s\n\n" % json.dumps(chunk, separators=(",", ":"))).encode()
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                     b"Transfer-Encoding: chunked\r\n\r\n" + b"%x\r\n%s\r\n" % (len(event), event))
        await writer.drain()
        self.opened += 1
        await self._hold(reader)

    async def _hold(self, reader):
        try:
            # Nothing more is sent; the stream ends when the client goes.
            while await reader.read(4096):
                pass
        except ConnectionError:
            pass
        self.closed += 1


async def wait_until(pred, limit):
    deadline = time.monotonic() + limit
    while not pred() and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    return pred()


async def step_streams(checks, n):
    """Many model streams the provider stalls, held while the administrator
    calls and the threads fall back; then one cancelled, then the rest with
    their session."""
    port = checks.program.port
    print("streams: %d model streams, stalled before their headers or after their first chunk" % n)
    mock = StallingProvider()
    await mock.start()
    try:
        status, _, body = await call(port, "aimanager.provider_configure", {
            "Name": STALL_PROVIDER, "Kind": "openai", "Endpoint": "http://127.0.0.1:%d/v1" % mock.port,
            "AuthToken": "load-test-key", "Models": [{"Name": STALL_MODEL}]}, checks.admin)
        if status != 200:
            checks.failures.append("streams: configuring the provider: %s %s" % (status, body[:200]))
            return
        ws = await WebSocket.open(port, "?token=" + checks.admin)
        if isinstance(ws, int):
            checks.failures.append("streams: the session was refused with %d" % ws)
            return
        request = json.dumps({
            "SessionID": "load-streams", "Unit": {"provider": STALL_PROVIDER, "model": STALL_MODEL},
            "UnitPinned": True,
            "Messages": [{"Role": "user", "Content": [{"Type": "text", "Text": "hello"}]}]}).encode()
        for i in range(n):
            ws.send(wire_frame(FRAME_SUBSCRIBE, i + 1, b"aiaggregator.dispatch", b"s%d" % i, request))
        await ws.writer.drain()
        # The streams the provider answered send their first chunks to the
        # client: the unit's announcement and the provider's text.
        answered = (n + 1) // 2
        chunks, errors = 0, []
        try:
            while chunks < 2 * answered and len(errors) < n:
                data = await asyncio.wait_for(ws.recv(), CONNECT_LIMIT)
                kind = parse_frame_kind(data)
                if kind == FRAME_CHUNK:
                    chunks += 1
                elif kind in (FRAME_ERROR, FRAME_END):
                    errors.append(data[-200:])
        except (asyncio.TimeoutError, ConnectionError, asyncio.IncompleteReadError):
            pass
        await wait_until(lambda: mock.requested >= n, CONNECT_LIMIT)
        print("  opened   %d requests, %d answered; %d chunks, %d ended early" % (
            mock.requested, mock.opened, chunks, len(errors)))
        if mock.requested < n or mock.opened < answered or chunks < 2 * answered or errors:
            checks.failures.append("streams: %d of %d requests, %d of %d answered, %d of %d chunks (%s)" % (
                mock.requested, n, mock.opened, answered, chunks, 2 * answered, errors[:1]))
        await checks.admin_answers("streams")
        # The streams stay open: what their opening took gives its threads
        # back, and none is held while the provider is silent.
        threads = checks.program.threads()
        deadline = time.monotonic() + THREAD_RECOVERY
        while threads >= THREAD_LIMIT and time.monotonic() < deadline:
            await asyncio.sleep(0.25)
            threads = checks.program.threads()
        print("  held     threads %d with %d streams stalled (%d closed)" % (threads, mock.requested - mock.closed,
                                                                          mock.closed))
        if threads >= THREAD_LIMIT:
            checks.failures.append("streams: %d threads while %d streams stall" % (threads, n))
        if mock.closed:
            checks.failures.append("streams: %d streams ended while held" % mock.closed)
        # Cancelling one stream closes its provider connection.
        ws.send(wire_frame(FRAME_UNSUBSCRIBE, n + 1, b"", b"s0"))
        await ws.writer.drain()
        freed = await wait_until(lambda: mock.closed >= 1, CONNECT_LIMIT)
        print("  cancel   one stream: %s" % ("its provider connection closed" if freed else "still open"))
        if not freed or mock.closed != 1:
            checks.failures.append("streams: after one cancel %d provider connections closed" % mock.closed)
        await checks.admin_answers("streams")
        # The session's end cancels the rest.
        ws.close()
        if not await wait_until(lambda: mock.closed >= mock.requested, THREAD_RECOVERY):
            checks.failures.append("streams: %d of %d provider connections still open after the session closed" % (
                mock.requested - mock.closed, mock.requested))
        await checks.recovers("streams")
    finally:
        mock.stop()


async def requests_per_second(port, path, body, headers, seconds, clients):
    """Keep-alive clients each with one request in flight."""
    head = ("POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: %d\r\n" % (path, port, len(body)) +
            "".join("%s: %s\r\n" % kv for kv in headers.items()) + "\r\n").encode() + body
    if not body and path == "/healthz":
        head = ("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port).encode()
    done = 0
    errors = 0
    until = time.monotonic() + seconds

    async def client():
        nonlocal done, errors
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        try:
            while time.monotonic() < until:
                writer.write(head)
                status, _, _ = await _read_response(reader)
                if status == 200:
                    done += 1
                else:
                    errors += 1
        finally:
            writer.close()

    start = time.monotonic()
    await asyncio.gather(*(client() for _ in range(clients)))
    return done / (time.monotonic() - start), errors


async def measure(checks, seconds, clients):
    port = checks.program.port
    health, _ = await requests_per_second(port, "/healthz", b"", {}, seconds, clients)
    api, api_errors = await requests_per_second(port, "/api/user.auth_me", b"{}",
                                                {"Authorization": "Bearer " + checks.admin,
                                                 "Content-Type": "application/json"}, seconds, clients)
    print("throughput (%d keep-alive clients, %.0f s each):" % (clients, seconds))
    print("  gateway /healthz            req/s: %.0f" % health)
    print("  gateway /api/user.auth_me   req/s: %.0f (%d refused)" % (api, api_errors))


async def warm_up(port, admin, viewer):
    """A little of each kind of use, so that the idle figures are those of a
    program that has served clients (its caches, rings and pools filled)."""
    await asyncio.gather(*(call(port, "user.list", {}, admin) for _ in range(50)))
    await asyncio.gather(*(call(port, "user.list", {}) for _ in range(50)))
    sockets = [await WebSocket.open(port, "?token=" + viewer) for _ in range(10)]
    for ws in sockets:
        if not isinstance(ws, int):
            ws.close()
    await http(port, "POST", "/api/user.auth_me", b'"' + b"x" * (1 << 20) + b'"', {"Authorization": "Bearer " + admin})


async def sign_in(port, user, password):
    status, _, body = await call(port, "user.auth_login", {"Username": user, "Password": password})
    if status != 200:
        raise RuntimeError("sign-in of %s: %s %s" % (user, status, body[:200]))
    return json.loads(body)["Token"]


async def run(program, sizes):
    port = program.port
    deadline = time.monotonic() + 60
    while True:
        if program.proc.poll() is not None:
            raise RuntimeError("the program ended with %s" % program.proc.returncode)
        status, _, _ = await http(port, "GET", "/healthz", limit=2)
        if status == 200:
            break
        if time.monotonic() > deadline:
            raise RuntimeError("the gateway did not answer within 60 s")
        await asyncio.sleep(0.2)
    admin = await sign_in(port, "admin", ADMIN_PASSWORD)
    status, _, body = await call(port, "user.create",
                                 {"Username": "loadviewer", "Password": VIEWER_PASSWORD, "Roles": ["viewer"]}, admin)
    if status != 200:
        raise RuntimeError("creating the viewer: %s %s" % (status, body[:200]))
    viewer = await sign_in(port, "loadviewer", VIEWER_PASSWORD)
    # More accounts than the sessions of one may fill, so that the burst of
    # sessions meets the limit in total too.
    viewers = [viewer]
    for k in range(1, VIEWER_ACCOUNTS):
        name = "loadviewer%d" % k
        status, _, body = await call(port, "user.create",
                                     {"Username": name, "Password": VIEWER_PASSWORD, "Roles": ["viewer"]}, admin)
        if status != 200:
            raise RuntimeError("creating %s: %s %s" % (name, status, body[:200]))
        viewers.append(await sign_in(port, name, VIEWER_PASSWORD))
    await warm_up(port, admin, viewer)
    await asyncio.sleep(1.0)
    checks = Checks(program, admin)
    print("idle: %d threads, RSS %.1f MB" % (checks.idle_threads, checks.idle_rss / 1024))
    steps = sizes["steps"]
    if "calls" in steps:
        await step_calls(checks, sizes["calls"])
    if "watches" in steps:
        await step_watches(checks, viewer, sizes["watches"])
    if "sessions" in steps:
        await step_sessions(checks, viewers, sizes["sessions"])
    if "bodies" in steps:
        await step_bodies(checks, sizes["bodies"], sizes["body_mb"])
    if "streams" in steps:
        await step_streams(checks, sizes["streams"])
    if "throughput" in steps:
        await measure(checks, sizes["measure_s"], sizes["clients"])
    return checks.failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--short", action="store_true", help="the bounded form run by the test suite")
    parser.add_argument("--steps", default=",".join(STEPS), help="the steps to run, of " + ",".join(STEPS))
    parser.add_argument("program")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    program = Program(os.path.abspath(args.program))
    failures = []
    try:
        sizes = dict(SHORT if args.short else FULL, steps=args.steps.split(","))
        failures = asyncio.run(run(program, sizes))
    except Exception as e:  # the program's log says why
        failures = ["%s: %s" % (type(e).__name__, e)]
    finally:
        program.stop()
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        print("--- program log (last lines) ---\n" + program.tail())
        shutil.rmtree(program.dir, ignore_errors=True)
        return 1
    shutil.rmtree(program.dir, ignore_errors=True)
    print("recovered after every step")
    return 0


if __name__ == "__main__":
    sys.exit(main())
