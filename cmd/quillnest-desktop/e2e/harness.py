"""What the end-to-end road needs around the program: the program in a folder
of its own on a free loopback port, the loopback fake model provider, HTTP
sign-in, and one gateway session speaking binary wire frames with TBC
payloads (wire.py).
"""
import asyncio
import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

import websockets

import wire

CALL_LIMIT = 20.0  # seconds for one call's answer


def _die_with_parent():
    # Should this script be killed (a test's time limit), the program goes
    # with it instead of holding its port and folder.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


PR_SET_PDEATHSIG = 1


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Program:
    """quillnest-desktop from a link of its own in `folder`, which it keeps
    across restarts (its settings, stores and the first administrator's
    password)."""

    def __init__(self, binary, folder, admin_password):
        self.folder = folder
        self.port = free_port()
        self.exe = os.path.join(folder, "quillnest-desktop")
        # The program reads its settings next to its executable: a link of
        # its own (or a copy across file systems) gives it a clean folder.
        try:
            os.link(binary, self.exe)
        except OSError:
            shutil.copy2(binary, self.exe)
        with open(os.path.join(folder, "quillnest.yaml"), "w") as f:
            f.write('gateway_addr: "127.0.0.1:%d"\n' % self.port)
        self.env = dict(os.environ, HOME=folder, QUILLNEST_ADMIN_PASSWORD=admin_password,
                        QUILLNEST_KEEP_CONSOLE="1")
        self.proc = None
        self.log = None
        self.starts = 0
        # What the program is started through (a command that runs it as
        # another user, say), before its own command line.
        self.prefix = []

    def start(self, limit=30.0):
        self.starts += 1
        self.log = open(os.path.join(self.folder, "program-%d.log" % self.starts), "wb")
        self.proc = subprocess.Popen(self.prefix + [self.exe, "--headless"], cwd=self.folder, env=self.env,
                                     stdout=self.log, stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
        deadline = time.monotonic() + limit
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError("the program ended with %s:\n%s" % (self.proc.returncode, self.tail()))
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/healthz" % self.port, timeout=2) as r:
                    if r.status == 200:
                        return
            except (urllib.error.URLError, OSError):
                pass
            if time.monotonic() > deadline:
                raise RuntimeError("the gateway did not answer within %.0f s" % limit)
            time.sleep(0.1)

    def stop(self, sig=signal.SIGTERM, limit=15.0):
        """Ends the program with `sig`; the exit status."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(limit)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        code, self.proc = self.proc.returncode, None
        return code

    def threads(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
        return 0

    def tail(self, n=60):
        path = os.path.join(self.folder, "program-%d.log" % self.starts)
        with open(path, "rb") as f:
            return b"".join(f.readlines()[-n:]).decode("utf-8", "replace")


class FakeProvider:
    """The loopback fake model provider (pkg/llmclient/testing): scripts
    queued one per expected request, the requests read back."""

    def __init__(self, script_path):
        self.proc = subprocess.Popen([sys.executable, script_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("PORT "):
            raise RuntimeError("fake provider did not start: %r" % line)
        self.port = int(line.split()[1])
        self.url = "http://127.0.0.1:%d" % self.port

    def _post(self, path, value):
        req = urllib.request.Request(self.url + path, data=json.dumps(value).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=5) as r:
            return r.read()

    def script(self, value):
        self._post("/__script", value)

    def reset(self):
        self._post("/__reset", {})

    def requests(self):
        with urllib.request.urlopen(self.url + "/__requests", timeout=5) as r:
            return json.loads(r.read())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def http_call(port, call_id, payload, token=None, target=None):
    """POST /api/<call> with a JSON body, to the actor `target` when given:
    (status, decoded JSON or text)."""
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    url = "http://127.0.0.1:%d/api/%s" % (port, call_id)
    if target:
        url += "?target=" + urllib.parse.quote(target)
    req = urllib.request.Request(url, data=json.dumps(payload).encode(), method="POST", headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=CALL_LIMIT) as r:
            status, body = r.status, r.read()
    except urllib.error.HTTPError as e:
        status, body = e.code, e.read()
    try:
        return status, json.loads(body)
    except ValueError:
        return status, body.decode("utf-8", "replace")


def sign_in(port, user, password):
    status, body = http_call(port, "user.auth_login", {"Username": user, "Password": password})
    if status != 200:
        raise RuntimeError("sign-in of %s: %s %s" % (user, status, body))
    return body["Token"]


def finish(failures, program, folder, tail=60):
    """A check's exit status: on failure the failures and the program's last
    log lines are printed and its folder is kept to look at; on success the
    folder goes."""
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        if program.starts:
            print("--- program log (last lines) ---\n" + program.tail(tail))
        return 1
    shutil.rmtree(folder, ignore_errors=True)
    return 0


class CallError(Exception):
    def __init__(self, call_id, message):
        super().__init__("%s: %s" % (call_id, message))
        self.call_id = call_id
        self.message = message


class Subscription:
    def __init__(self, client, sub_id):
        self.client = client
        self.sub_id = sub_id
        self.queue = asyncio.Queue()
        self.ended = None  # None while open; "end" or the error text after
        self.ended_at = None  # the monotonic clock when the end arrived

    async def next(self, limit=CALL_LIMIT):
        """The next item's value; raises EOFError at the end. No limit when
        `limit` is None."""
        item = await (self.queue.get() if limit is None else asyncio.wait_for(self.queue.get(), limit))
        if isinstance(item, BaseException):
            raise item
        # Decoded here rather than by the reader, which then keeps up with
        # a fast stream and stamps its end when it comes.
        return item.value()

    async def until(self, pred, limit=CALL_LIMIT):
        """Items up to and including the first that `pred` accepts."""
        seen = []
        deadline = time.monotonic() + limit
        while True:
            item = await self.next(max(0.01, deadline - time.monotonic()))
            seen.append(item)
            if pred(item):
                return seen

    def cancel(self):
        self.client.send(wire.Frame(wire.UNSUBSCRIBE, cor_id=self.client.next_cor(), sub_id=self.sub_id))


class Events:
    """Several subscriptions read as one stream of (name, value) pairs, in
    the order they arrive; `seen` keeps every pair read so far."""

    def __init__(self, subs):
        self.queue = asyncio.Queue()
        self.seen = []
        self.tasks = [asyncio.ensure_future(self._pump(name, sub)) for name, sub in subs.items()]

    async def _pump(self, name, sub):
        try:
            while True:
                self.queue.put_nowait((name, await sub.next(None)))
        except BaseException as e:  # the end, an error or a closed session
            self.queue.put_nowait((name, e))

    async def until(self, pred, limit=CALL_LIMIT):
        """The pairs up to and including the first that `pred(name, value)`
        accepts; raises what ended a subscription before that."""
        got = []
        deadline = time.monotonic() + limit
        while True:
            name, value = await asyncio.wait_for(self.queue.get(), max(0.01, deadline - time.monotonic()))
            if isinstance(value, BaseException):
                raise value
            got.append((name, value))
            self.seen.append((name, value))
            if pred(name, value):
                return got

    def stop(self):
        for t in self.tasks:
            t.cancel()


class Client:
    """One gateway session over a WebSocket: calls by correlation id,
    subscriptions by id, every payload a TBC value."""

    def __init__(self, ws):
        self.ws = ws
        self.cor = 0
        self.pending = {}
        self.subs = {}
        self.sub_cor = {}
        self.stray = []
        self.raw = []  # every message received, as it came
        self.auth_waiter = None
        self.reader = asyncio.ensure_future(self._read())

    @staticmethod
    async def open(port, token):
        ws = await websockets.connect("ws://127.0.0.1:%d/ws?token=%s" % (port, token), ping_interval=None,
                                      max_size=None, open_timeout=CALL_LIMIT)
        return Client(ws)

    def next_cor(self):
        self.cor += 1
        return self.cor

    def send(self, frame):
        # A binary-only gateway refuses any frame not marked binary, even
        # one without a payload.
        frame.flags |= wire.ENC_BINARY
        asyncio.ensure_future(self.ws.send(wire.encode_frame(frame)))

    async def _read(self):
        try:
            async for data in self.ws:
                if isinstance(data, str):
                    self.stray.append(("text", data))
                    continue
                self.raw.append(data)
                f = wire.decode_frame(data)
                if f.type in (wire.AUTH_OK, wire.ERROR) and self.auth_waiter and not f.cor_id:
                    if not self.auth_waiter.done():
                        self.auth_waiter.set_result(f)
                    continue
                if f.type in (wire.REPLY, wire.ERROR) and f.cor_id in self.pending:
                    fut = self.pending.pop(f.cor_id)
                    if not fut.done():
                        fut.set_result(f)
                elif f.type in (wire.CHUNK, wire.END) and f.sub_id in self.subs:
                    sub = self.subs[f.sub_id]
                    if f.type == wire.CHUNK:
                        sub.queue.put_nowait(f)
                    else:
                        sub.ended, sub.ended_at = "end", time.monotonic()
                        sub.queue.put_nowait(EOFError("end"))
                elif f.type == wire.ERROR and f.cor_id in self.sub_cor:
                    sub = self.subs.get(self.sub_cor[f.cor_id])
                    if sub is not None:
                        sub.ended, sub.ended_at = f.error, time.monotonic()
                        sub.queue.put_nowait(CallError(sub.sub_id, f.error))
                else:
                    self.stray.append(f)
        except websockets.ConnectionClosed:
            pass
        for fut in self.pending.values():
            if not fut.done():
                fut.set_exception(ConnectionError("session closed"))
        for sub in self.subs.values():
            sub.queue.put_nowait(ConnectionError("session closed"))

    async def authenticate(self, token, limit=CALL_LIMIT):
        """The auth_ok (or error) frame answering an auth frame whose payload
        is the TBC record {Token}."""
        self.auth_waiter = asyncio.get_running_loop().create_future()
        self.send(wire.Frame(wire.AUTH, cor_id=self.next_cor(), payload=wire.tbc_encode(wire.Struct({"Token": token}))))
        try:
            return await asyncio.wait_for(self.auth_waiter, limit)
        finally:
            self.auth_waiter = None

    async def call_frame(self, frame, limit=CALL_LIMIT):
        """Sends `frame` as it is built (its own flags and payload) under a
        fresh correlation id; the reply or error frame that answers it."""
        frame.cor_id = self.next_cor()
        fut = asyncio.get_running_loop().create_future()
        self.pending[frame.cor_id] = fut
        await self.ws.send(wire.encode_frame(frame))
        return await asyncio.wait_for(fut, limit)

    async def call(self, call_id, value=None, target="", limit=CALL_LIMIT):
        """The reply's value; CallError with the gateway's message on an
        error frame."""
        cor = self.next_cor()
        fut = asyncio.get_running_loop().create_future()
        self.pending[cor] = fut
        payload = wire.tbc_encode(value) if value is not None else b""
        self.send(wire.Frame(wire.INVOKE, cor_id=cor, call_id=call_id, target=target, payload=payload))
        f = await asyncio.wait_for(fut, limit)
        if f.type == wire.ERROR:
            raise CallError(call_id, f.error)
        return f.value()

    async def subscribe(self, call_id, value=None, target="", sub_id=None):
        cor = self.next_cor()
        sub_id = sub_id or "s%d" % cor
        sub = Subscription(self, sub_id)
        self.subs[sub_id] = sub
        self.sub_cor[cor] = sub_id
        payload = wire.tbc_encode(value) if value is not None else b""
        self.send(wire.Frame(wire.SUBSCRIBE, cor_id=cor, call_id=call_id, target=target, sub_id=sub_id,
                             payload=payload))
        return sub

    async def close(self):
        await self.ws.close()
        await self.reader
