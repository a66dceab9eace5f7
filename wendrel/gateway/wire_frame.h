// The binary wire frame: the one in-memory record of every message between a
// client and a gateway session, and its byte layout.
//
// Layout (all multi-byte integers big-endian; "bytes" is an unsigned LEB128
// varint length followed by that many bytes):
//
//   offset  size  content
//   0       4     magic "WDX" 0x01
//   4       1     version, always 2
//   5       1     flags (bits 0-1 payload encoding, 2-3 compression, 4-7 kept)
//   6       1     frame type
//   7       8     correlation id
//   15      4     sequence number
//   19      8     transmission id
//   27      var   call id, sub id, target, error message, payload (bytes each)
//   next    var   header count (varint), then key/value pairs (bytes each),
//                 keys in ascending byte order
//   next    var   From (bytes); optional when reading
//
// From comes last although it sits before the error message in the record:
// it was added after the rest, so older frames without it still decode.
//
// Decoding never trusts a declared length: every length and count is checked
// against the bytes that remain before anything is allocated for it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace wendrel::gateway {

// Fixed errors, recognised with err.Is(...).
// "gateway: truncated frame": the input ends inside a field, or a varint is
// longer than 10 bytes or overflows 64 bits.
extern const zarvo::base::Error& kErrTruncatedFrame;
// "gateway: malformed frame": wrapped by the invalid-magic and
// unsupported-version errors.
extern const zarvo::base::Error& kErrMalformedFrame;

// How the payload is written (bits 0-1 of the flags).
enum class PayloadEncoding : std::uint8_t {
  kJSON = 0,    // JSON text, or empty
  kBinary = 1,  // a value of the binary value format; begins with "TBC"
};

// How the payload is compressed (bits 2-3 of the flags). On reading, any
// non-zero value means gzip.
enum class PayloadCompression : std::uint8_t {
  kNone = 0,
  kGzip = 1,
};

// The flag byte. Bits 4-7 have no meaning and are carried unchanged.
struct Flags {
  std::uint8_t bits = 0;

  static Flags Of(PayloadEncoding encoding, PayloadCompression compression) {
    return Flags{
        static_cast<std::uint8_t>(static_cast<unsigned>(encoding) | (static_cast<unsigned>(compression) << 2))};
  }
  // Bits 0-1.
  std::uint8_t Encoding() const { return bits & 0x03; }
  // Bits 2-3, shifted down.
  std::uint8_t Compression() const { return (bits >> 2) & 0x03; }

  friend bool operator==(const Flags&, const Flags&) = default;
};

// What a frame is. Numbers outside 1..11 have no name but are carried.
enum class FrameType : std::uint8_t {
  kInvoke = 1,       // client: unary call
  kReply = 2,        // gateway: successful result of an invoke
  kError = 3,        // gateway: failure of an invoke, subscribe, auth or frame
  kChunk = 4,        // gateway: one item of a subscription
  kEnd = 5,          // gateway: normal end of a subscription
  kSubscribe = 6,    // client: start a streaming call
  kUnsubscribe = 7,  // client: stop a subscription
  kAuth = 8,         // client: present a token
  kAuthOK = 9,       // gateway: authentication accepted, carries the manifest
  kPing = 10,        // client: keep-alive
  kPong = 11,        // gateway: answer to ping
};

// The name the JSON text frame uses for a frame type ("invoke", "auth_ok"
// ...), or an empty view for a number without a name.
std::string_view FrameTypeName(FrameType type);

// One message. Texts and the payload are raw bytes (UTF-8 by convention, not
// checked). An empty header map is the same as absent headers.
struct WireFrame {
  Flags flags;
  FrameType type{};
  std::uint64_t cor_id = 0;    // the client's request number, echoed in the answer
  std::uint32_t seq = 0;       // chunk number; on subscribe, where numbering resumes
  std::uint64_t trans_id = 0;  // per-session transmission counter of the sender
  std::string call_id;         // "service.operation"
  std::string sub_id;          // subscription id chosen by the client
  std::string target;          // target actor id (32 lowercase hex digits) or empty
  std::string from;            // actor whose place in the tree scoped services resolve from
  std::string error_msg;       // error text of an error frame
  std::string payload;         // JSON text or a binary value, possibly gzip-compressed
  std::map<std::string, std::string> headers;

  friend bool operator==(const WireFrame&, const WireFrame&) = default;
};

// Appends the binary layout of `frame` to `out`. Cannot fail. Header keys are
// written in ascending byte order, so equal frames give equal bytes.
void MarshalWireFrameTo(std::string& out, const WireFrame& frame);

// Reads one frame from the start of `data`. Bytes after the frame are
// ignored; the payload is returned as stored (not decompressed).
zarvo::base::Result<WireFrame> UnmarshalWireFrame(std::string_view data);

// Varint routines of the layout.
void WriteUvarint(std::string& out, std::uint64_t value);
void WriteUvarintBytes(std::string& out, std::string_view bytes);

// A cursor over bytes being decoded; every read advances it or fails with
// kErrTruncatedFrame and leaves it where the failed read began.
struct ByteReader {
  std::string_view rest;
};
zarvo::base::Result<std::uint64_t> ReadUvarint(ByteReader& in);
// A varint length, then that many bytes; the length is checked against what
// remains before anything is copied.
zarvo::base::Result<std::string> ReadUvarintBytes(ByteReader& in);

}  // namespace wendrel::gateway
