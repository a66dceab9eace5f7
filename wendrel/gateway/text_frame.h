// The JSON text frame, its conversions to and from the binary wire frame,
// and the payloads of the authentication exchange.
//
// A client may send each frame as one JSON object instead of the binary
// layout. The session works on WsFrame records; connections deliver and
// accept WireFrame records. The JSON object has the keys
//   "type" "reqId" "callID" "target" "from" "payload" "subId" "sinceSeqNo"
//   "seqNo" "transId" "message" "timeoutMs"
// where every key but "type" is written only when it is not zero or empty,
// keys are matched ignoring case on reading, unknown keys are ignored, and
// "payload" is any JSON value whose bytes pass through unchanged.
//
// Every function here is a plain function over its arguments and may run on
// any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wendrel/gateway/compression.h"
#include "wendrel/gateway/wire_frame.h"
#include "zarvo/base/error.h"

namespace wendrel::gateway {

// Fixed error text of a JSON-encoded payload sent to a session that takes
// binary payloads only.
inline constexpr std::string_view kBinaryOnlyText = "binary-only: JSON-encoded payload not allowed";

// One frame as the session reads and builds it.
struct WsFrame {
  std::string type;  // frame-type name; always written
  std::int64_t req_id = 0;
  std::string call_id;
  std::string target;
  std::string from;
  // The exact bytes of the JSON value, or, when payload_is_binary, a binary
  // value (beginning with "TBC") that never leaves the gateway as JSON.
  std::string payload;
  std::string sub_id;
  std::int64_t since_seq_no = 0;  // subscribe: chunks are numbered after this
  std::int64_t seq_no = 0;        // chunk number
  std::int64_t trans_id = 0;
  std::string message;             // error text
  std::int64_t timeout_ms = 0;     // time limit the client asks for; 0 for none
  bool payload_is_binary = false;  // in memory only

  friend bool operator==(const WsFrame&, const WsFrame&) = default;
};

// The number of a frame-type name, none for a name outside the table.
std::optional<FrameType> FrameTypeOf(std::string_view name);

// Reads one JSON text frame (Go's classic rules: keys ignoring case, the
// last duplicate wins). Fails on text that is not a JSON object of this
// shape.
zarvo::base::Result<WsFrame> ParseWsFrame(std::string_view json);
// Writes the JSON text of a frame whose payload is JSON (or empty).
zarvo::base::Result<std::string> MarshalWsFrame(const WsFrame& frame);

// JSON record to wire record: an unknown type name becomes "error"; the
// payload goes through the gzip rule and its encoding bits say whether its
// uncompressed bytes are a binary value; Seq takes the low 32 bits of
// since_seq_no on a subscribe frame and of seq_no otherwise. Fails only when
// the compressor does.
zarvo::base::Result<WireFrame> WsFrameToWireFrame(const WsFrame& frame);

// Wire record to JSON record: the payload is decompressed (capped at
// `limit`; a damaged stream is the error), numbers are taken as signed and
// headers are dropped.
zarvo::base::Result<WsFrame> WireFrameToWsFrame(const WireFrame& frame, std::size_t limit = kMaxMessageBytes);

// The check a binary-only session makes on every incoming frame: a payload
// whose encoding bits say JSON is refused with kBinaryOnlyText, except an
// empty payload on a ping or an unsubscribe, which carry nothing to encode.
zarvo::base::Status CheckBinaryOnly(const WireFrame& frame);

// The token of an auth frame's payload; empty when there is none. A binary
// AuthReq value gives its "Token" text; any other bytes are the token
// itself. Never fails.
std::string DecodeAuthReq(std::string_view payload);

// The binary AuthOk payload carrying `manifest_json` as its "Manifest" text;
// empty when encoding fails.
std::string EncodeAuthOk(std::string_view manifest_json);
// The JSON form of the same payload, for sessions that speak JSON text:
// {"Manifest":"<manifest JSON as a string>"}.
std::string EncodeAuthOkJSON(std::string_view manifest_json);

}  // namespace wendrel::gateway
