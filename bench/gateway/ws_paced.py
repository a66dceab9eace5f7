"""Latency of paced WebSocket invokes, one connection, against the gateway.

Usage: ws_paced.py host:port <target actor id> <access token> [calls] [per second] [--pair]

Sends a binary invoke of "bench.echo" (gateway_bench_server) every 1/rate
seconds and times it from the send to its answer: the gateway's call path
when the program is otherwise idle, as a client that calls now and then
sees it (each call finds the program's threads parked). With --pair two
invokes leave together and the time runs until both answers are in, which
shows a second answer held behind the first (Nagle's algorithm against a
delayed acknowledgement). A blocking socket and a hand-made frame keep the
client's own cost small beside the figure. The first 50 calls warm up.
Prints p50, p90, p99 and the maximum in microseconds. An error answer ends
the run with status 1: the figure would count refusals, not calls.
"""
import base64
import os
import socket
import struct
import sys
import time

WARM_UP = 50

from wdx_invoke import FRAME_ERROR, FRAME_REPLY, Refused, invoke, reply_kind


def client_message(data):
    """A masked binary WebSocket message, as a client must send it."""
    mask = os.urandom(4)
    n = len(data)
    if n < 126:
        head = bytes([0x82, 0x80 | n])
    elif n < 65536:
        head = bytes([0x82, 0x80 | 126]) + struct.pack(">H", n)
    else:
        head = bytes([0x82, 0x80 | 127]) + struct.pack(">Q", n)
    return head + mask + bytes(b ^ mask[i & 3] for i, b in enumerate(data))


class Connection:
    def __init__(self, addr, token):
        host, port = addr.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET /ws?token=%s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (token, addr, key)).encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self.buf += self.sock.recv(65536)
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise RuntimeError("upgrade refused: %r" % head)

    def _need(self, n):
        while len(self.buf) < n:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("the gateway closed the connection")
            self.buf += data

    def recv(self):
        """The next message: (opcode, payload). The server does not mask."""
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

    def answers(self, cors):
        """Reads until a reply has come for every id in `cors`; Refused at an
        error answer."""
        want = set(cors)
        while want:
            opcode, r = self.recv()
            if opcode != 2:
                continue
            kind, cor = reply_kind(r)
            if kind == FRAME_ERROR:
                raise Refused(r)
            if kind == FRAME_REPLY:
                want.discard(cor)


def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


def main():
    args = [a for a in sys.argv[1:] if a != "--pair"]
    pair = "--pair" in sys.argv[1:]
    addr, target, token = args[0], args[1].encode(), args[2]
    calls = int(args[3]) if len(args) > 3 else 1000
    rate = float(args[4]) if len(args) > 4 else 50.0
    conn = Connection(addr, token)
    per = 2 if pair else 1
    latencies, cor = [], 0
    next_at = time.monotonic()
    for i in range(WARM_UP + calls):
        ids = list(range(cor + 1, cor + 1 + per))
        cor += per
        start = time.perf_counter()
        conn.sock.sendall(b"".join(client_message(invoke(c, target)) for c in ids))
        conn.answers(ids)
        if i >= WARM_UP:
            latencies.append((time.perf_counter() - start) * 1e6)
        next_at += 1.0 / rate
        time.sleep(max(0.0, next_at - time.monotonic()))
    print("%s at %g/s: p50 %.0f us, p90 %.0f us, p99 %.0f us, max %.0f us (%d)" % (
        "pairs" if pair else "calls", rate, percentile(latencies, 0.5), percentile(latencies, 0.9),
        percentile(latencies, 0.99), max(latencies), len(latencies)))


if __name__ == "__main__":
    try:
        main()
    except Refused as e:
        print("ws_paced: %s" % e, file=sys.stderr)
        sys.exit(1)
