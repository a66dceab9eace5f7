#!/usr/bin/env python3
"""What the glasses link costs the wearer, measured on the real program.

Usage: taskset -c 2,3 /usr/bin/python3 glass_bench.py [--chunks N] [--turns N] PROGRAM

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

The glasses claim their session again between phases, as they do every
30 s. Prints the figures with the machine's load average and exits 1 when a
target is missed. Pin it to two cores (taskset) for the figures the targets
are set for. A measurement, not a test: `make test` does not run it.
"""
import argparse
import asyncio
import http.server
import json
import os
import shutil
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
        start = time.monotonic()
        ack = await glasses.client.call("glass_interact.speech_chunk", dict(glasses.frame(utterance), Sequence=seq,
                                                                             Pcm=pcm))
        acks.append((time.monotonic() - start) * 1000)
        if ack["HighestContiguousSeq"] != seq:
            raise RuntimeError("chunk %d acknowledged as %r" % (seq, ack))
        seq += 1
        start = time.monotonic()
        await glasses.client.call("glass_interact.session_get_state", {})
        bare.append((time.monotonic() - start) * 1000)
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


async def run(program, fake, recognizer, chunks, turns):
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
    try:
        await measure_chunks(glasses, 100)  # warm up
        acks, bare = await measure_chunks(glasses, chunks)
        via_glasses, direct = await measure_ingest(glasses, admin, fake, recognizer, coordinator["ActorId"], turns)
    finally:
        await glasses.client.close()
        await admin.close()
    return acks, bare, via_glasses, direct


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--chunks", type=int, default=1000)
    parser.add_argument("--turns", type=int, default=20)
    parser.add_argument("program")
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="qn-glass-bench-")
    program = harness.Program(os.path.abspath(args.program), folder, ADMIN_PASSWORD)
    program.env["QUILLNEST_GLASS_KEY"] = GLASS_KEY
    fake = harness.FakeProvider(FAKE_PROVIDER)
    recognizer = Recognizer()
    try:
        program.start()
        acks, bare, via_glasses, direct = asyncio.run(run(program, fake, recognizer, args.chunks, args.turns))
    finally:
        program.stop()
        fake.stop()
        recognizer.stop()
    cores = len(os.sched_getaffinity(0))
    print("glass bench on %d cores, load average %.2f %.2f %.2f" % ((cores,) + os.getloadavg()))
    chunk_p99 = percentile(acks, 0.99)
    print("chunk   ack      p50 %6.2f ms  p99 %6.2f ms  (%d chunks at 50/s; target p99 <= %.0f ms)" % (
        percentile(acks, 0.5), chunk_p99, len(acks), CHUNK_P99_TARGET_MS))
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
