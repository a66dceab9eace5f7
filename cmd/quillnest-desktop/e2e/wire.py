"""A gateway client's own codecs: the binary wire frame and the binary value
format "TBC" version 3.

Written apart from the program's session code on purpose: a fault that the
server's encoder and decoder share cannot hide behind a client that reuses
them. Only the standard library is used.

Values map to Python as follows (encoding):
  None -> nil; bool -> true/false; int -> 64-bit signed (unsigned when
  wrapped in U64); float -> 64-bit float; str -> text; bytes -> byte string;
  list/tuple -> array; dict (text keys) -> map, keys in byte order;
  Struct -> record by field names (schema id 0) or by index.
Decoding yields the untyped forms: records become dicts ("field_N" for
fields sent by index), entry sequences lists of {"Key", "Value"} dicts.
"""
import gzip
import struct

# --- Varints ---------------------------------------------------------------------


def uvarint(n):
    if n < 0 or n >= 1 << 64:
        raise ValueError("varint out of range: %d" % n)
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def read_uvarint(data, pos):
    """(value, new position); ValueError on a cut or overlong varint."""
    value = 0
    for i in range(10):
        if pos >= len(data):
            raise ValueError("unexpected EOF")
        b = data[pos]
        pos += 1
        if i == 9 and b > 1:
            raise ValueError("invalid varint")
        value |= (b & 0x7F) << (7 * i)
        if b < 0x80:
            return value, pos
    raise ValueError("invalid varint")


def _lp(b):
    return uvarint(len(b)) + b


def _read_lp(data, pos):
    n, pos = read_uvarint(data, pos)
    if n > len(data) - pos:
        raise ValueError("unexpected EOF")
    return bytes(data[pos:pos + n]), pos + n


# --- TBC values --------------------------------------------------------------------

TBC_HEADER = b"TBC\x03"

TAG_NIL, TAG_FALSE, TAG_TRUE, TAG_INT32, TAG_INT64, TAG_UINT64, TAG_FLOAT64 = range(7)
TAG_STRING, TAG_BYTES, TAG_ARRAY, TAG_MAP, TAG_ENTRYSEQ, TAG_STRUCT = range(7, 13)


class U64(int):
    """An integer written as an unsigned 64-bit value."""


class I32(int):
    """An integer written as a 32-bit signed value."""


class Struct:
    """A record: fields by name (schema 0), or by index under a schema id."""

    def __init__(self, fields, schema_id=0):
        self.fields = dict(fields)
        self.schema_id = schema_id


def _encode_value(v, out):
    if v is None:
        out.append(TAG_NIL)
    elif v is True:
        out.append(TAG_TRUE)
    elif v is False:
        out.append(TAG_FALSE)
    elif isinstance(v, U64):
        out.append(TAG_UINT64)
        out += struct.pack(">Q", v)
    elif isinstance(v, I32):
        out.append(TAG_INT32)
        out += struct.pack(">i", v)
    elif isinstance(v, int):
        out.append(TAG_INT64)
        out += struct.pack(">q", v)
    elif isinstance(v, float):
        out.append(TAG_FLOAT64)
        out += struct.pack(">d", v)
    elif isinstance(v, str):
        b = v.encode("utf-8")
        out.append(TAG_STRING)
        out += _lp(b)
    elif isinstance(v, (bytes, bytearray)):
        out.append(TAG_BYTES)
        out += _lp(bytes(v))
    elif isinstance(v, (list, tuple)):
        out.append(TAG_ARRAY)
        out += uvarint(len(v))
        for e in v:
            _encode_value(e, out)
    elif isinstance(v, dict):
        keys = []
        for k in v:
            if not isinstance(k, str):
                raise TypeError("map keys must be text, got %s" % type(k).__name__)
            keys.append((k.encode("utf-8"), k))
        keys.sort()
        out.append(TAG_MAP)
        out += uvarint(len(keys))
        for kb, k in keys:
            out += _lp(kb)
            _encode_value(v[k], out)
    elif isinstance(v, Struct):
        names = sorted((k.encode("utf-8"), k) for k in v.fields)
        out.append(TAG_STRUCT)
        out += uvarint(v.schema_id)
        out += uvarint(len(names))
        for index, (kb, k) in enumerate(names):
            out += uvarint(index) if v.schema_id else _lp(kb)
            _encode_value(v.fields[k], out)
    else:
        raise TypeError("unsupported value %r" % (v,))


def tbc_encode(v):
    out = bytearray(TBC_HEADER)
    _encode_value(v, out)
    return bytes(out)


def _decode_value(data, pos):
    if pos >= len(data):
        raise ValueError("unexpected EOF")
    tag = data[pos]
    pos += 1
    if tag == TAG_NIL:
        return None, pos
    if tag in (TAG_FALSE, TAG_TRUE):
        return tag == TAG_TRUE, pos
    fixed = {TAG_INT32: (">i", 4), TAG_INT64: (">q", 8), TAG_UINT64: (">Q", 8), TAG_FLOAT64: (">d", 8)}
    if tag in fixed:
        fmt, n = fixed[tag]
        if len(data) - pos < n:
            raise ValueError("unexpected EOF")
        return struct.unpack(fmt, data[pos:pos + n])[0], pos + n
    if tag == TAG_STRING:
        b, pos = _read_lp(data, pos)
        return b.decode("utf-8", "replace"), pos
    if tag == TAG_BYTES:
        return _read_lp(data, pos)
    if tag in (TAG_ARRAY, TAG_ENTRYSEQ):
        n, pos = read_uvarint(data, pos)
        items = []
        for _ in range(n):
            if tag == TAG_ARRAY:
                v, pos = _decode_value(data, pos)
                items.append(v)
            else:
                k, pos = _decode_value(data, pos)
                v, pos = _decode_value(data, pos)
                items.append({"Key": k, "Value": v})
        return items, pos
    if tag == TAG_MAP:
        n, pos = read_uvarint(data, pos)
        m = {}
        for _ in range(n):
            k, pos = _read_lp(data, pos)
            m[k.decode("utf-8", "replace")], pos = _decode_value(data, pos)
        return m, pos
    if tag == TAG_STRUCT:
        schema_id, pos = read_uvarint(data, pos)
        n, pos = read_uvarint(data, pos)
        m = {}
        for _ in range(n):
            if schema_id:
                index, pos = read_uvarint(data, pos)
                name = "field_%d" % index
            else:
                kb, pos = _read_lp(data, pos)
                name = kb.decode("utf-8", "replace")
            m[name], pos = _decode_value(data, pos)
        return m, pos
    raise ValueError("invalid tag 0x%02x" % tag)


def tbc_decode(data):
    if len(data) < 4:
        raise ValueError("truncated header")
    if data[:3] != b"TBC":
        raise ValueError("invalid magic")
    if data[3] != 3:
        raise ValueError("unsupported wire version %d (want 3)" % data[3])
    v, pos = _decode_value(data, 4)
    if pos != len(data):
        raise ValueError("trailing bytes")
    return v


# --- Wire frames --------------------------------------------------------------------

MAGIC = b"WDX\x01"
VERSION = 2

INVOKE, REPLY, ERROR, CHUNK, END, SUBSCRIBE, UNSUBSCRIBE, AUTH, AUTH_OK, PING, PONG = range(1, 12)
TYPE_NAMES = {1: "invoke", 2: "reply", 3: "error", 4: "chunk", 5: "end", 6: "subscribe", 7: "unsubscribe",
              8: "auth", 9: "auth_ok", 10: "ping", 11: "pong"}

ENC_BINARY = 1
COMPRESSED = 1 << 2


class Frame:
    def __init__(self, type, cor_id=0, seq=0, trans_id=0, call_id="", sub_id="", target="", from_="",
                 error="", payload=b"", headers=None, flags=None):
        self.type = type
        self.cor_id = cor_id
        self.seq = seq
        self.trans_id = trans_id
        self.call_id = call_id
        self.sub_id = sub_id
        self.target = target
        self.from_ = from_
        self.error = error
        self.payload = payload
        self.headers = headers
        # Unless told, a payload that is a TBC value is marked binary.
        if flags is None:
            flags = ENC_BINARY if payload[:3] == b"TBC" else 0
        self.flags = flags

    def value(self):
        """The payload as a value: decompressed, then TBC-decoded (None when
        empty)."""
        data = self.payload
        if self.flags & 0x0C and data:
            data = gzip.decompress(data)
        if not data:
            return None
        if not self.flags & ENC_BINARY:
            raise ValueError("payload is not binary: %r" % data[:80])
        return tbc_decode(data)

    def __repr__(self):
        return "Frame(%s cor=%d seq=%d call=%r sub=%r err=%r payload=%d bytes)" % (
            TYPE_NAMES.get(self.type, self.type), self.cor_id, self.seq, self.call_id, self.sub_id, self.error,
            len(self.payload))


def encode_frame(f):
    def text(s):
        return s.encode("utf-8") if isinstance(s, str) else bytes(s)

    out = bytearray(MAGIC)
    out += bytes([VERSION, f.flags & 0xFF, f.type & 0xFF])
    out += struct.pack(">QIQ", f.cor_id, f.seq, f.trans_id)
    for s in (f.call_id, f.sub_id, f.target, f.error):
        out += _lp(text(s))
    out += _lp(bytes(f.payload))
    headers = sorted((text(k), text(v)) for k, v in (f.headers or {}).items())
    out += uvarint(len(headers))
    for k, v in headers:
        out += _lp(k) + _lp(v)
    out += _lp(text(f.from_))
    return bytes(out)


def decode_frame(data):
    if len(data) < 4:
        raise ValueError("gateway: truncated frame")
    if data[:4] != MAGIC:
        raise ValueError("gateway: malformed frame: invalid magic")
    if len(data) < 27:
        raise ValueError("gateway: truncated frame")
    if data[4] != VERSION:
        raise ValueError("gateway: malformed frame: unsupported version %d" % data[4])
    flags, type_ = data[5], data[6]
    cor_id, seq, trans_id = struct.unpack(">QIQ", data[7:27])
    pos = 27
    fields = []
    try:
        for _ in range(5):
            b, pos = _read_lp(data, pos)
            fields.append(b)
        count, pos = read_uvarint(data, pos)
        headers = None
        if count:
            headers = {}
            for _ in range(count):
                k, pos = _read_lp(data, pos)
                v, pos = _read_lp(data, pos)
                headers[k.decode("utf-8", "replace")] = v.decode("utf-8", "replace")
    except ValueError:
        raise ValueError("gateway: truncated frame")
    from_ = b""
    if pos < len(data):
        try:
            from_, pos = _read_lp(data, pos)
        except ValueError:
            from_ = b""
    call_id, sub_id, target, error, payload = fields
    dec = lambda b: b.decode("utf-8", "replace")
    return Frame(type_, cor_id, seq, trans_id, dec(call_id), dec(sub_id), dec(target), dec(from_), dec(error),
                 payload, headers, flags)
