#!/usr/bin/env python3
"""What the glasses link costs the wearer, measured on the real program.

Usage: taskset -c 2,3 /usr/bin/python3 glass_bench.py [--chunks N] [--turns N] [--harness-client] PROGRAM

Starts PROGRAM (quillnest-desktop) in a temporary folder with the loopback
fake model provider and an instant loopback speech recognizer, pairs a pair
of glasses with the bootstrap key and opens their gateway session with the
token (the end-to-end road's own client, cmd/quillnest-desktop/e2e), then
measures on the machine's monotonic clock:

  chunk     "glass_interact.speech_chunk" at 50 chunks/s (one 20 ms chunk of
            16 kHz PCM every 20 ms, in utterances of 5 s): from sending the
            chunk to its acknowledgement, p50 and p99 over N chunks (1,000);
            beside it, on the same session at the same pace in the same
            run, a bare stateless call ("glass_interact.session_get_state",
            which only reads a snapshot); target p99 at most 3 ms
  ingest    an utterance ended: from the recognizer's answer (its last byte
            written) to the coordinator's model request reaching the fake
            provider, p50 over N utterances (20); beside it the same turn
            started by a direct call of the coordinator ("chat_submit" with
            the same words), from sending the call to the provider's
            request. The difference is what the glasses path adds between
            the recognition and the coordinator's ingestion (the lookup of
            the coordinator and the hand-over); target at most 30 ms

The chunk phase talks over a second connection of the same glasses token
through a light client: a blocking socket whose frames are built and
masked before the clock starts, so that the figure is the program's and
not the Python client's. The end-to-end road's asyncio client costs the
two shared cores 0.5 to 1 ms of its own a call; --harness-client measures
through it instead, for comparison.

The glasses claim their session again between phases, as they do every
30 s. Prints the figures with the machine's load average and exits 1 when a
target is missed. Pin it to two cores (taskset) for the figures the targets
are set for. A measurement, not a test: `make test` does not run it.
"""
import argparse
import asyncio
import base64
import http.server
import json
import os
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "cmd", "quillnest-desktop", "e2e"))

import harness  # noqa: E402
import wire  # noqa: E402

FAKE_PROVIDER = os.path.join(ROOT, "pkg", "llmclient", "testing", "fake_provider.py")
ADMIN_PASSWORD = "glass-bench-admin-pw"
GLASS_KEY = "glass-bench-bootstrap-key"
CHUNK_P99_TARGET_MS = 3.0
INGEST_TARGET_MS = 30.0
CHUNK_BYTES = 640  # 20 ms at 16 kHz, one channel, 16 bits
CHUNKS_PER_UTTERANCE = 250  # 5 s
PERIOD = 0.020  # 50 chunks/s
WORDS = "what is on my calendar"
ANSWER = "Nothing today."
TURN_LIMIT = 30.0


def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


class Recognizer:
    """An OpenAI-style recognizer on loopback that answers at once with
    fixed words and keeps the moment each answer's last byte was written."""

    def __init__(self):
        self.answered = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):  # noqa: N802 (the library's name)
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                body = json.dumps({"text": WORDS}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                self.wfile.flush()
                outer.answered.append(time.monotonic())

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class LightClient:
    """One gateway session over a blocking socket, one call at a time: the
    invoke frame is encoded and masked before the clock starts and only the
    answer's type and correlation id are read before it stops, so that the
    time between is the program's. Offers the harness client's `call`."""

    def __init__(self, port, token):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET /ws?token=%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                           % (token, port, key)).encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("the gateway closed the connection during the upgrade")
            self.buf += data
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise RuntimeError("upgrade refused: %r" % head)
        self.cor = 0

    @staticmethod
    def message(data):
        """A masked binary WebSocket message, as a client must send it."""
        mask = os.urandom(4)
        n = len(data)
        if n < 126:
            head = bytes([0x82, 0x80 | n])
        elif n < 65536:
            head = bytes([0x82, 0x80 | 126]) + struct.pack(">H", n)
        else:
            head = bytes([0x82, 0x80 | 127]) + struct.pack(">Q", n)
        keys = (mask * (n // 4 + 1))[:n]
        masked = (int.from_bytes(data, "big") ^ int.from_bytes(keys, "big")).to_bytes(n, "big")
        return head + mask + masked

    def _need(self, n):
        while len(self.buf) < n:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("the gateway closed the connection")
            self.buf += data

    def _recv(self):
        """The next message's opcode and payload; the server does not mask."""
        self._need(2)
        n, off = self.buf[1] & 0x7F, 2
        if n == 126:
            self._need(4)
            n, off = struct.unpack(">H", self.buf[2:4])[0], 4
        elif n == 127:
            self._need(10)
            n, off = struct.unpack(">Q", self.buf[2:10])[0], 10
        self._need(off + n)
        opcode, data = self.buf[0] & 0x0F, self.buf[off:off + n]
        self.buf = self.buf[off + n:]
        return opcode, data

    def timed_call(self, call_id, value):
        """(seconds from the send to the answer, the answer's value)."""
        self.cor += 1
        cor = self.cor
        msg = self.message(wire.encode_frame(wire.Frame(wire.INVOKE, cor_id=cor, call_id=call_id,
                                                        payload=wire.tbc_encode(value), flags=wire.ENC_BINARY)))
        start = time.monotonic()
        self.sock.sendall(msg)
        while True:
            opcode, data = self._recv()
            if opcode == 2 and len(data) >= 27 and data[6] in (wire.REPLY, wire.ERROR) and \
                    struct.unpack(">Q", data[7:15])[0] == cor:
                break
        took = time.monotonic() - start
        f = wire.decode_frame(data)
        if f.type == wire.ERROR:
            raise harness.CallError(call_id, f.error)
        return took, f.value()

    async def call(self, call_id, value=None, **_):
        return self.timed_call(call_id, value if value is not None else {})[1]

    def close(self):
        self.sock.close()


class Glasses:
    def __init__(self, client, session):
        self.client = client
        self.session = session
        self.generation = 0

    async def claim(self):
        r = await self.client.call("glass_interact.session_claim", {"SessionId": self.session, "DeviceId": "bench"})
        self.generation = r["Generation"]

    def frame(self, utterance):
        return {"SessionId": self.session, "Generation": self.generation, "UtteranceId": utterance}

    async def start(self, utterance):
        await self.client.call("glass_interact.speech_start",
                               dict(self.frame(utterance), SampleRate=wire.I32(16000), Channels=wire.I32(1),
                                    BitsPerSample=wire.I32(16)))


async def timed(client, call_id, value):
    """(ms from the send to the answer, the answer's value), by the light
    client's own clock when it is one."""
    if isinstance(client, LightClient):
        took, got = client.timed_call(call_id, value)
        return took * 1000, got
    start = time.monotonic()
    got = await client.call(call_id, value)
    return (time.monotonic() - start) * 1000, got


async def measure_chunks(glasses, n):
    """Chunk acknowledgements and bare calls at 50/s, in ms."""
    pcm = bytes(CHUNK_BYTES)
    acks, bare = [], []
    utterance, seq = None, 0
    next_at = time.monotonic()
    for i in range(n):
        if i % CHUNKS_PER_UTTERANCE == 0:
            # A new start replaces the utterance being received, so none of
            # these is ever recognised; the claim keeps the session alive.
            await glasses.claim()
            utterance, seq = "bench-%d" % i, 0
            await glasses.start(utterance)
            next_at = time.monotonic()
        took, ack = await timed(glasses.client, "glass_interact.speech_chunk",
                                dict(glasses.frame(utterance), Sequence=seq, Pcm=pcm))
        acks.append(took)
        if ack["HighestContiguousSeq"] != seq:
            raise RuntimeError("chunk %d acknowledged as %r" % (seq, ack))
        seq += 1
        took, _ = await timed(glasses.client, "glass_interact.session_get_state", {})
        bare.append(took)
        next_at += PERIOD
        await asyncio.sleep(max(0.0, next_at - time.monotonic()))
    return acks, bare


async def turn_done(admin, coordinator, answers):
    """Waits until the coordinator has `answers` completed answers."""
    deadline = time.monotonic() + TURN_LIMIT
    while time.monotonic() < deadline:
        turns = (await admin.call("turns_list", {"Limit": 500}, target=coordinator)).get("Turns") or []
        if sum(1 for t in turns if t.get("Role") == "assistant" and t.get("State") == "completed") >= answers:
            return
        await asyncio.sleep(0.02)
    raise RuntimeError("the coordinator did not answer within %.0f s" % TURN_LIMIT)


def provider_arrivals(fake):
    return [r["at"] for r in fake.requests() if r["path"].endswith("/chat/completions") and WORDS in r["body"]]


async def measure_ingest(glasses, admin, fake, recognizer, coordinator, n):
    """From the recognizer's answer, and from a direct call, to the
    provider's request, in ms; one of each per round, alternated."""
    via_glasses, direct = [], []
    answers = 0
    for i in range(n + 1):  # the first round warms up
        fake.reset()
        fake.script({"keep": True, "chat": {"text": ANSWER}})
        await glasses.claim()
        utterance = "ingest-%d" % i
        await glasses.start(utterance)
        await glasses.client.call("glass_interact.speech_chunk",
                                  dict(glasses.frame(utterance), Sequence=0, Pcm=bytes(CHUNK_BYTES)))
        del recognizer.answered[:]
        end = await glasses.client.call("glass_interact.speech_end", glasses.frame(utterance), limit=60)
        if not end["Ack"].get("Accepted"):
            raise RuntimeError("utterance %s not accepted: %r" % (utterance, end))
        answers += 1
        await turn_done(admin, coordinator, answers)
        arrived = provider_arrivals(fake)
        if len(recognizer.answered) != 1 or len(arrived) != 1:
            raise RuntimeError("round %d: %d recognitions, %d provider requests" % (
                i, len(recognizer.answered), len(arrived)))
        glass_ms = (arrived[0] - recognizer.answered[0]) * 1000

        fake.reset()
        fake.script({"keep": True, "chat": {"text": ANSWER}})
        sent = time.monotonic()
        await admin.call("chat_submit", {"Text": WORDS}, target=coordinator)
        answers += 1
        await turn_done(admin, coordinator, answers)
        arrived = provider_arrivals(fake)
        if len(arrived) != 1:
            raise RuntimeError("round %d: %d provider requests for the direct call" % (i, len(arrived)))
        if i > 0:
            via_glasses.append(glass_ms)
            direct.append((arrived[0] - sent) * 1000)
    return via_glasses, direct


async def run(program, fake, recognizer, chunks, turns, harness_client):
    token = harness.sign_in(program.port, "admin", ADMIN_PASSWORD)
    admin = await harness.Client.open(program.port, token)
    await admin.call("aimanager.provider_configure", {
        "Name": "fake", "Kind": "openai", "Endpoint": fake.url + "/v1", "AuthToken": "bench-key",
        "Models": [{"Name": "fake-chat-1"}]})
    await admin.call("voice.create_account", {"Kind": "stt", "Name": "bench", "Provider": "openai_custom",
                                              "ApiKey": "bench-key", "BaseUrl": recognizer.url + "/v1"})
    coordinator = await admin.call("workspace.create_agent", {"DisplayName": "Nova", "AgentKind": "coordinator"})
    await admin.call("workspace.update_agent", {"AgentId": coordinator["Id"], "Title": "Bench"})
    status, boot = harness.http_call(program.port, "glass_interact.bootstrap", {"Key": GLASS_KEY})
    if status != 200:
        raise RuntimeError("bootstrap: %s %r" % (status, boot))
    glasses = Glasses(await harness.Client.open(program.port, boot["Token"]), boot["SessionId"])
    light = None if harness_client else LightClient(program.port, boot["Token"])
    try:
        # The same session claimed and fed over the light connection.
        chunk_glasses = Glasses(light, glasses.session) if light else glasses
        await measure_chunks(chunk_glasses, 100)  # warm up
        acks, bare = await measure_chunks(chunk_glasses, chunks)
        glasses.generation = chunk_glasses.generation
        via_glasses, direct = await measure_ingest(glasses, admin, fake, recognizer, coordinator["ActorId"], turns)
    finally:
        if light:
            light.close()
        await glasses.client.close()
        await admin.close()
    return acks, bare, via_glasses, direct


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--chunks", type=int, default=1000)
    parser.add_argument("--turns", type=int, default=20)
    parser.add_argument("--harness-client", action="store_true",
                        help="time the chunks through the end-to-end road's asyncio client")
    parser.add_argument("program")
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="qn-glass-bench-")
    program = harness.Program(os.path.abspath(args.program), folder, ADMIN_PASSWORD)
    program.env["QUILLNEST_GLASS_KEY"] = GLASS_KEY
    fake = harness.FakeProvider(FAKE_PROVIDER)
    recognizer = Recognizer()
    try:
        program.start()
        acks, bare, via_glasses, direct = asyncio.run(
            run(program, fake, recognizer, args.chunks, args.turns, args.harness_client))
    finally:
        program.stop()
        fake.stop()
        recognizer.stop()
    cores = len(os.sched_getaffinity(0))
    print("glass bench on %d cores, load average %.2f %.2f %.2f" % ((cores,) + os.getloadavg()))
    chunk_p99 = percentile(acks, 0.99)
    print("chunk   ack      p50 %6.2f ms  p99 %6.2f ms  (%d chunks at 50/s, %s client; target p99 <= %.0f ms)" % (
        percentile(acks, 0.5), chunk_p99, len(acks), "harness" if args.harness_client else "light",
        CHUNK_P99_TARGET_MS))
    print("        bare     p50 %6.2f ms  p99 %6.2f ms  (session_get_state on the same session, same pace)" % (
        percentile(bare, 0.5), percentile(bare, 0.99)))
    glass_p50, direct_p50 = percentile(via_glasses, 0.5), percentile(direct, 0.5)
    added = glass_p50 - direct_p50
    print("ingest  glasses  p50 %6.2f ms  max %6.2f ms  (recognizer's answer to the provider's request, %d turns)" % (
        glass_p50, max(via_glasses), len(via_glasses)))
    print("        direct   p50 %6.2f ms  max %6.2f ms  (chat_submit to the provider's request)" % (
        direct_p50, max(direct)))
    print("        added    p50 %6.2f ms  (target <= %.0f ms)" % (added, INGEST_TARGET_MS))
    shutil.rmtree(folder, ignore_errors=True)
    missed = []
    if chunk_p99 > CHUNK_P99_TARGET_MS:
        missed.append("chunk acknowledgement p99 %.2f ms > %.0f ms" % (chunk_p99, CHUNK_P99_TARGET_MS))
    if added > INGEST_TARGET_MS:
        missed.append("ingestion %.2f ms after the recognition > %.0f ms" % (added, INGEST_TARGET_MS))
    for m in missed:
        print("MISSED  " + m)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
