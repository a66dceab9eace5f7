"""WebSocket invoke round trips against the gateway.

Usage: ws_bench.py ws://host:port/ws?token=<access token> <target actor id> <seconds>

Eight connections each keep one binary invoke of "bench.echo" in flight for
the given time; prints the round trips per second over all of them and the
p50 and p99 latency of one round trip. An error answer ends the run with
status 1: the figure would count refusals, not calls.
"""
import asyncio
import sys
import time

import websockets

from wdx_invoke import FRAME_ERROR, FRAME_REPLY, Refused, invoke, reply_kind


async def client(url, target, until, latencies):
    async with websockets.connect(url, ping_interval=None, max_size=None) as ws:
        cor = 0
        while time.perf_counter() < until:
            cor += 1
            start = time.perf_counter()
            await ws.send(invoke(cor, target))
            while True:
                r = await ws.recv()
                kind, got = reply_kind(r)
                if kind in (FRAME_REPLY, FRAME_ERROR) and got == cor:
                    if kind == FRAME_ERROR:
                        raise Refused(r)
                    break
            latencies.append(time.perf_counter() - start)


async def main(url, target, secs):
    latencies = []
    until = time.perf_counter() + secs
    await asyncio.gather(*(client(url, target.encode(), until, latencies) for _ in range(8)))
    latencies.sort()
    p = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1e6
    print("%.0f round trips/s, p50 %.0f us, p99 %.0f us" % (len(latencies) / secs, p(0.50), p(0.99)))


try:
    asyncio.run(main(sys.argv[1], sys.argv[2], float(sys.argv[3])))
except Refused as e:
    print("ws_bench: %s" % e, file=sys.stderr)
    sys.exit(1)
