"""The gateway's binary frame fields, and the invoke of "bench.echo" that
the gateway benches and the load test send."""
import struct

FRAME_REPLY = 2
FRAME_ERROR = 3


def uvarint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def field(b):
    return uvarint(len(b)) + b


def invoke(cor, target):
    return (b"WDX\x01" + bytes([2, 0, 1]) + struct.pack(">QIQ", cor, 0, 0)
            + field(b"bench.echo") + field(b"") + field(target) + field(b"")
            + field(b'"ping"') + uvarint(0) + field(b""))


def reply_kind(frame):
    """The kind of an answer frame (FRAME_REPLY or FRAME_ERROR), and its id."""
    return frame[6], struct.unpack(">Q", frame[7:15])[0]


class Refused(RuntimeError):
    """An answer that is an error: the figure would count refusals."""

    def __init__(self, frame):
        super().__init__("bench.echo answered an error: %r" % bytes(frame[15:]))
