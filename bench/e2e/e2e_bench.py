#!/usr/bin/env python3
"""The cost the program adds between a client and a model provider.

Usage: e2e_bench.py [--messages N] [--streams N] PROGRAM

Starts PROGRAM (quillnest-desktop) in a temporary folder with the loopback
fake model provider, signs in and opens one gateway session (the first-
session road's own client, cmd/quillnest-desktop/e2e), then measures on the
same machine's monotonic clock:

  message   from the client sending a streamed model call to the pool
            "system" until the fake provider has the request's head, p50 and
            p99 over N calls (200), beside the fake provider's own round trip
            (a bare HTTP request to it from this process) in the same run;
            target p50 under 30 ms over that round trip
  steps     an agent of the coder kind in a mounted project answers N
            messages (9), each with a streamed answer of 2,000 text deltas:
            from the fake provider's last byte to the client's last step
            event of that answer (its step's "step.closed", on a session of
            its own that follows the agent's "step" events), p50 and the
            slowest; target p50 under 50 ms
  pool      one such answer streamed straight from the pool "system" to the
            client, one frame per delta: from the fake provider's last byte
            to the client's end of the stream, beside the client's own CPU
            time for that stream (this client decodes each of the 2,000
            frames in Python, which a reader of the figure should subtract);
            reported, not a target

Prints the figures with the machine's load average and exits 1 when a
target is missed. A measurement, not a test: `make test` does not run it.
"""
import argparse
import asyncio
import os
import shutil
import subprocess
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
# The fake provider tells an agent's turn (it offers tools) from the title
# the agent asks for beside it.
TURN = '"tools":'
TITLE = {"match": "as a chat title", "chat": {"text": "\u3010INTENT\u3011Bench\u3010/INTENT\u3011"}}
STEP_LIMIT = 30.0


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
    cpu = time.thread_time()
    ended = await drain(await client.subscribe("aiaggregator.dispatch", dispatch_request(-1, "stream")))
    cpu = (time.thread_time() - cpu) * 1000
    done = [r.get("done_at") for r in fake.requests() if r["path"].endswith("/chat/completions")]
    await client.close()
    if len(done) != 1 or done[0] is None:
        raise RuntimeError("the fake provider did not record the stream's end")
    return bare, latency, (ended - done[0]) * 1000, cpu


class Stamped(asyncio.Queue):
    """A subscription's queue that keeps each item's arrival time."""

    def __init__(self, name, log):
        super().__init__()
        self.name = name
        self.log = log

    def put_nowait(self, item):
        self.log.append((time.monotonic(), self.name, item))
        super().put_nowait(item)


def answer_end(log):
    """The arrival time of the streamed answer's "step.closed", or None;
    the text its deltas streamed."""
    events = [(t, name, item.value()) for t, name, item in list(log) if not isinstance(item, BaseException)]
    steps = [(t, v) for t, name, v in events if name == "step"]
    streamed = {v["StepId"] for t, v in steps if v["Kind"] == "block.delta"}
    text = "".join(v["Delta"] for t, v in steps if v["Kind"] == "block.delta")
    ends = [t for t, v in steps if v["Kind"] == "step.closed" and v["StepId"] in streamed]
    return (ends[0] if ends else None), text


def turn_completed(log):
    return any(name == "turn" and not isinstance(item, BaseException) and item.value()["Kind"] == "turn.completed"
               for t, name, item in list(log))


async def measure_steps(program, fake, folder, streams):
    """From the provider's last byte to the last step event of each of
    `streams` streamed answers of an agent, in ms."""
    token = harness.sign_in(program.port, "admin", ADMIN_PASSWORD)
    client = await harness.Client.open(program.port, token)
    repo = os.path.join(folder, "bench-project")
    os.makedirs(repo)
    with open(os.path.join(repo, "a.txt"), "w") as f:
        f.write("a\n")
    subprocess.run(["git", "-C", repo, "init", "-q"], check=True)
    project = (await client.call("workspace.mount", {"Path": repo, "Name": "bench"}))["ActorId"]
    agent = (await client.call("workspace.create_agent",
                               {"ProjectId": project, "AgentKind": "coder", "DisplayName": "Bench"}))["ActorId"]
    # The agent's events on a session of their own, as the page follows them.
    watch = await harness.Client.open(program.port, token)
    log = []
    for kind in ("turn", "step"):
        sub = await watch.subscribe("wendrel.events.subscribe_instance", {"actorId": agent, "kind": kind})
        sub.queue = Stamped(kind, log)
    figures = []
    for n in range(streams + 1):  # the first answer warms up
        fake.reset()
        fake.script(TITLE)
        fake.script({"match": TURN, "chat": {"text": "x" * DELTAS, "deltas": DELTAS}, "split": [4096]})
        del log[:]
        await client.call("chat_submit", {"Text": "answer %d" % n}, target=agent)
        deadline = time.monotonic() + STEP_LIMIT
        # Each answer is a turn of its own: its turn ends before the next
        # message.
        while True:
            closed, text = answer_end(log)
            if closed is not None and turn_completed(log):
                break
            if time.monotonic() > deadline:
                raise RuntimeError("answer %d did not end within %.0f s" % (n, STEP_LIMIT))
            await asyncio.sleep(0.005)
        if text != "x" * DELTAS:
            raise RuntimeError("answer %d streamed %d of %d characters" % (n, len(text), DELTAS))
        done = [r.get("done_at") for r in fake.requests() if TURN in r["body"]]
        if len(done) != 1 or done[0] is None:
            raise RuntimeError("the fake provider did not record answer %d's end" % n)
        if n > 0:
            figures.append((closed - done[0]) * 1000)
    await watch.close()
    await client.close()
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--messages", type=int, default=200)
    parser.add_argument("--streams", type=int, default=9)
    parser.add_argument("program")
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="qn-e2e-bench-")
    fake = harness.FakeProvider(FAKE_PROVIDER)
    program = harness.Program(os.path.abspath(args.program), folder, ADMIN_PASSWORD)
    try:
        program.start()
        bare, latency, stream_ms, stream_cpu = asyncio.run(measure(program, fake, args.messages))
        steps = asyncio.run(measure_steps(program, fake, folder, args.streams))
    finally:
        program.stop()
        fake.stop()
        shutil.rmtree(folder, ignore_errors=True)
    bare50, bare99 = percentile(bare, 0.5), percentile(bare, 0.99)
    p50, p99 = percentile(latency, 0.5), percentile(latency, 0.99)
    print("fake provider round trip          p50 %7.2f ms  p99 %7.2f ms" % (bare50, bare99))
    print("client message to provider        p50 %7.2f ms  p99 %7.2f ms  (%d messages)" % (p50, p99, len(latency)))
    steps50 = percentile(steps, 0.5)
    print("provider's last byte to last step p50 %7.2f ms  max %7.2f ms  (%d answers of %d deltas)" % (
        steps50, max(steps), len(steps), DELTAS))
    print("provider's last byte to pool end  %7.2f ms  (client CPU %.2f ms for its %d frames)" % (
        stream_ms, stream_cpu, DELTAS))
    print("load average %.2f %.2f %.2f" % os.getloadavg())
    missed = []
    if p50 - bare50 >= MESSAGE_TARGET_MS:
        missed.append("message p50 %.2f ms over the round trip (target %.0f)" % (p50 - bare50, MESSAGE_TARGET_MS))
    if steps50 >= STREAM_TARGET_MS:
        missed.append("last step event p50 %.2f ms (target %.0f)" % (steps50, STREAM_TARGET_MS))
    for m in missed:
        print("missed: " + m)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
