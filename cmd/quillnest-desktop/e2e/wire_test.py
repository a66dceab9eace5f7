#!/usr/bin/env python3
"""Byte checks of the end-to-end client's own frame and value codecs."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wire  # noqa: E402
from wire import I32, Struct, U64  # noqa: E402


def h(text):
    return bytes.fromhex(text.replace(" ", ""))


class VarintTest(unittest.TestCase):
    def test_shortest_forms(self):
        for n, want in ((0, "00"), (127, "7F"), (128, "80 01"), (300, "AC 02"),
                        ((1 << 64) - 1, "FF FF FF FF FF FF FF FF FF 01")):
            self.assertEqual(wire.uvarint(n), h(want), n)
            self.assertEqual(wire.read_uvarint(h(want), 0), (n, len(h(want))))

    def test_bad_varints(self):
        for data, err in (("80", "unexpected EOF"), ("FF FF FF FF FF FF FF FF FF 02", "invalid varint")):
            with self.assertRaisesRegex(ValueError, err):
                wire.read_uvarint(h(data), 0)


class ValueTest(unittest.TestCase):
    CASES = [
        (True, "02"),
        (I32(-1), "03 FF FF FF FF"),
        (I32(300), "03 00 00 01 2C"),
        (1.5, "06 3F F8 00 00 00 00 00 00"),
        ("abc", "07 03 61 62 63"),
        ("", "07 00"),
        ({"b": 1, "a": 2}, "0A 02 01 61 04 00 00 00 00 00 00 00 02 01 62 04 00 00 00 00 00 00 00 01"),
        (Struct({"b": True, "a": False}, 300), "0C AC 02 02 00 01 01 02"),
        (Struct({"b": True, "a": False}), "0C 00 02 01 61 01 01 62 02"),
        (b"\x01\x02\x03\x04", "08 04 01 02 03 04"),
        ([], "09 00"),
        (None, "00"),
        (U64(5), "05 00 00 00 00 00 00 00 05"),
    ]

    def test_encode(self):
        for value, want in self.CASES:
            self.assertEqual(wire.tbc_encode(value), b"TBC\x03" + h(want), want)

    def test_decode(self):
        decoded = {
            "0C AC 02 02 00 01 01 02": {"field_0": False, "field_1": True},
            "0C 00 02 01 61 01 01 62 02": {"a": False, "b": True},
        }
        for value, want in self.CASES:
            got = wire.tbc_decode(b"TBC\x03" + h(want))
            self.assertEqual(got, decoded.get(want, value), want)

    def test_entry_sequence(self):
        data = b"TBC\x03" + h("0B 01 07 01 6B 04 00 00 00 00 00 00 00 07")
        self.assertEqual(wire.tbc_decode(data), [{"Key": "k", "Value": 7}])

    def test_bad_messages(self):
        for data, err in ((b"TB", "truncated header"), (b"TBX\x03\x00", "invalid magic"),
                          (b"TBC\x02\x00", "unsupported wire version 2"), (b"TBC\x03\x00\x00", "trailing bytes"),
                          (b"TBC\x03\x0d", "invalid tag 0x0d"), (b"TBC\x03\x07\x05ab", "unexpected EOF")):
            with self.assertRaisesRegex(ValueError, err):
                wire.tbc_decode(data)


class FrameTest(unittest.TestCase):
    def test_empty_frame_is_34_bytes(self):
        data = wire.encode_frame(wire.Frame(0))
        self.assertEqual(len(data), 34)
        self.assertEqual(data[:7], b"WDX\x01\x02\x00\x00")
        for cut in (data, data[:33]):
            f = wire.decode_frame(cut)
            self.assertEqual((f.type, f.call_id, f.from_, f.payload, f.headers), (0, "", "", b"", None))

    def test_layout(self):
        f = wire.Frame(wire.INVOKE, cor_id=7, seq=3, trans_id=9, call_id="a.b", target="t", from_="f",
                       payload=wire.tbc_encode("x"), headers={"z": "1", "a": "2"})
        data = wire.encode_frame(f)
        want = (b"WDX\x01\x02\x01\x01" + h("00 00 00 00 00 00 00 07  00 00 00 03  00 00 00 00 00 00 00 09") +
                b"\x03a.b" + b"\x00" + b"\x01t" + b"\x00" + b"\x07TBC\x03\x07\x01x" + b"\x02\x01a\x012\x01z\x011" +
                b"\x01f")
        self.assertEqual(data, want)
        back = wire.decode_frame(data)
        self.assertEqual((back.type, back.cor_id, back.seq, back.trans_id, back.call_id, back.target, back.from_,
                          back.headers, back.value()), (1, 7, 3, 9, "a.b", "t", "f", {"a": "2", "z": "1"}, "x"))

    def test_bad_frames(self):
        good = wire.encode_frame(wire.Frame(wire.PING))
        for data, err in ((b"WDX", "truncated frame"), (b"WDY" + good[3:], "invalid magic"),
                          (good[:4] + b"\x01" + good[5:], "unsupported version 1"),
                          (good[:27] + b"\x7f", "truncated frame")):
            with self.assertRaisesRegex(ValueError, err):
                wire.decode_frame(data)

    def test_compressed_payload(self):
        import gzip
        payload = wire.tbc_encode("y" * 400)
        f = wire.Frame(wire.REPLY, payload=gzip.compress(payload), flags=wire.ENC_BINARY | wire.COMPRESSED)
        self.assertEqual(wire.decode_frame(wire.encode_frame(f)).value(), "y" * 400)


if __name__ == "__main__":
    unittest.main()
