#!/usr/bin/env python3
"""The cost the program adds between a client and a model provider.

Usage: e2e_bench.py [--messages N] PROGRAM

Starts PROGRAM (quillnest-desktop) in a temporary folder with the loopback
fake model provider, signs in and opens one gateway session (the first-
session road's own client, cmd/quillnest-desktop/e2e), then measures on the
same machine's monotonic clock:

  message   from the client sending a streamed model call to the pool
            "system" until the fake provider has the request's head, p50 and
            p99 over N calls (200), beside the fake provider's own round trip
            (a bare HTTP request to it from this process) in the same run;
            target p50 under 30 ms over that round trip
  stream    one streamed answer of 2,000 text deltas: from the fake
            provider's last byte to the client's end of the stream; target
            under 50 ms

Prints the figures and exits 1 when a target is missed. A measurement, not a
test: `make test` does not run it.
"""
import argparse
import asyncio
import os
import shutil
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "cmd", "quillnest-desktop", "e2e"))

import harness  # noqa: E402

FAKE_PROVIDER = os.path.join(ROOT, "pkg", "llmclient", "testing", "fake_provider.py")
ADMIN_PASSWORD = "e2e-bench-admin-pw"
MESSAGE_TARGET_MS = 30.0
STREAM_TARGET_MS = 50.0
DELTAS = 2000


def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


def dispatch_request(n, text):
    return {"SessionID": "e2e-bench-%d" % n,
            "Messages": [{"Role": "user", "Content": [{"Type": "text", "Text": text}]}]}


async def drain(sub):
    """Waits for the stream's end; the time it arrived."""
    try:
        while True:
            await sub.next()
    except EOFError:
        return sub.ended_at


async def measure(program, fake, messages):
    token = harness.sign_in(program.port, "admin", ADMIN_PASSWORD)
    client = await harness.Client.open(program.port, token)
    await client.call("aimanager.provider_configure", {
        "Name": "fake", "Kind": "openai", "Endpoint": fake.url + "/v1", "AuthToken": "bench-key",
        "Models": [{"Name": "fake-chat-1"}]})

    # The fake provider's own round trip, from this process.
    bare = []
    for _ in range(messages):
        start = time.monotonic()
        with urllib.request.urlopen(fake.url + "/v1/models", timeout=5) as r:
            r.read()
        bare.append((time.monotonic() - start) * 1000)

    # A few calls first, so that connections and caches are warm.
    for n in range(5):
        fake.script({"chat": {"text": "warm"}})
        await drain(await client.subscribe("aiaggregator.dispatch", dispatch_request(n, "warm up")))
    fake.reset()

    sent = []
    for n in range(messages):
        fake.script({"chat": {"text": "ok"}})
        sent.append(time.monotonic())
        await drain(await client.subscribe("aiaggregator.dispatch", dispatch_request(n, "message %d" % n)))
    arrived = [r["at"] for r in fake.requests() if r["path"].endswith("/chat/completions")]
    if len(arrived) != messages:
        raise RuntimeError("the fake provider got %d of %d requests" % (len(arrived), messages))
    latency = [(a - s) * 1000 for s, a in zip(sent, arrived)]

    fake.reset()
    fake.script({"chat": {"text": "x" * DELTAS, "deltas": DELTAS}, "split": [4096]})
    ended = await drain(await client.subscribe("aiaggregator.dispatch", dispatch_request(-1, "stream")))
    done = [r.get("done_at") for r in fake.requests() if r["path"].endswith("/chat/completions")]
    await client.close()
    if len(done) != 1 or done[0] is None:
        raise RuntimeError("the fake provider did not record the stream's end")
    return bare, latency, (ended - done[0]) * 1000


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--messages", type=int, default=200)
    parser.add_argument("program")
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="qn-e2e-bench-")
    fake = harness.FakeProvider(FAKE_PROVIDER)
    program = harness.Program(os.path.abspath(args.program), folder, ADMIN_PASSWORD)
    try:
        program.start()
        bare, latency, stream_ms = asyncio.run(measure(program, fake, args.messages))
    finally:
        program.stop()
        fake.stop()
        shutil.rmtree(folder, ignore_errors=True)
    bare50, bare99 = percentile(bare, 0.5), percentile(bare, 0.99)
    p50, p99 = percentile(latency, 0.5), percentile(latency, 0.99)
    print("fake provider round trip          p50 %7.2f ms  p99 %7.2f ms" % (bare50, bare99))
    print("client message to provider        p50 %7.2f ms  p99 %7.2f ms  (%d messages)" % (p50, p99, len(latency)))
    print("provider's last byte to client's  %7.2f ms  (%d deltas)" % (stream_ms, DELTAS))
    missed = []
    if p50 - bare50 >= MESSAGE_TARGET_MS:
        missed.append("message p50 %.2f ms over the round trip (target %.0f)" % (p50 - bare50, MESSAGE_TARGET_MS))
    if stream_ms >= STREAM_TARGET_MS:
        missed.append("stream end %.2f ms (target %.0f)" % (stream_ms, STREAM_TARGET_MS))
    for m in missed:
        print("missed: " + m)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
