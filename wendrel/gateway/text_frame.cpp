// The JSON text frame and the auth payloads (contract in text_frame.h).
#include "wendrel/gateway/text_frame.h"

#include <array>
#include <utility>

#include "wendrel/gateway/compression.h"
#include "wendrel/schema/builtin.h"
#include "zarvo/schema/describe.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/binary_codec.h"
#include "zarvo/transport/json.h"

namespace wendrel::gateway {

using zarvo::base::Error;
using zarvo::base::Fail;
using zarvo::base::Result;
using zarvo::base::Status;

namespace {

// The JSON shape of a frame. The payload is kept as raw JSON so its bytes
// pass through unread.
struct WsFrameJSON {
  std::string type;
  std::int64_t req_id = 0;
  std::string call_id;
  std::string target;
  std::string from;
  zarvo::schema::RawJSON payload;
  std::string sub_id;
  std::int64_t since_seq_no = 0;
  std::int64_t seq_no = 0;
  std::int64_t trans_id = 0;
  std::string message;
  std::int64_t timeout_ms = 0;
};
// Since zero and empty values are left out, a frame with reqId 0 is written like one without the
// key, and both read back as 0.
ZARVO_RECORD(WsFrameJSON, "gateway", ZARVO_FIELD(type, "Type", R"(json:"type")"),
             ZARVO_FIELD(req_id, "ReqID", R"(json:"reqId,omitempty")"),
             ZARVO_FIELD(call_id, "CallID", R"(json:"callID,omitempty")"),
             ZARVO_FIELD(target, "Target", R"(json:"target,omitempty")"),
             ZARVO_FIELD(from, "From", R"(json:"from,omitempty")"),
             ZARVO_FIELD(payload, "Payload", R"(json:"payload,omitempty")"),
             ZARVO_FIELD(sub_id, "SubID", R"(json:"subId,omitempty")"),
             ZARVO_FIELD(since_seq_no, "SinceSeqNo", R"(json:"sinceSeqNo,omitempty")"),
             ZARVO_FIELD(seq_no, "SeqNo", R"(json:"seqNo,omitempty")"),
             ZARVO_FIELD(trans_id, "TransID", R"(json:"transId,omitempty")"),
             ZARVO_FIELD(message, "Message", R"(json:"message,omitempty")"),
             ZARVO_FIELD(timeout_ms, "TimeoutMs", R"(json:"timeoutMs,omitempty")"));

// The manifest is a string here, not raw JSON, so its text gets quoted and escaped: {"a":1} goes
// out as {"Manifest":"{\"a\":1}"}.
struct AuthOkJSON {
  std::string manifest;
};
ZARVO_RECORD(AuthOkJSON, "gateway", ZARVO_FIELD(manifest, "Manifest", R"(json:"Manifest")"));

// A JSON value cannot begin with "T", so this prefix tells a binary value from a JSON payload. A
// bare auth token has no such limit, which DecodeAuthReq allows for.
constexpr std::string_view kBinaryMagic = "TBC";
constexpr std::string_view kSubscribe = "subscribe";
constexpr std::string_view kTokenKey = "Token";
constexpr std::string_view kManifestKey = "Manifest";

// A binary value needs its three letters and at least the version byte.
bool IsBinaryValue(std::string_view payload) { return payload.size() >= 4 && payload.substr(0, 3) == kBinaryMagic; }

}  // namespace

// Tries the numbers 1 to 11 against FrameTypeName, so the names are kept in one place. A frame
// type numbered above 11 is not found until the loop bound is raised. The match is exact, case
// included.
std::optional<FrameType> FrameTypeOf(std::string_view name) {
  if (name.empty()) return std::nullopt;
  for (unsigned n = 1; n <= 11; ++n) {
    if (FrameTypeName(static_cast<FrameType>(n)) == name) return static_cast<FrameType>(n);
  }
  return std::nullopt;
}

Result<WsFrame> ParseWsFrame(std::string_view json) {
  WsFrameJSON in;
  zarvo::transport::JSONReadOptions options;
  // Ties what the reader may spend on decoding one frame to the gateway's message limit.
  options.decode_budget = kMaxMessageBytes;
  if (auto st = zarvo::transport::UnmarshalJSON(json, in, options); !st) return Fail(st.error());
  WsFrame out;
  out.type = std::move(in.type);
  out.req_id = in.req_id;
  out.call_id = std::move(in.call_id);
  out.target = std::move(in.target);
  out.from = std::move(in.from);
  // Takes over the raw JSON text as it stands. payload_is_binary keeps its default of false, as a
  // payload read from JSON text is itself JSON.
  out.payload = std::move(in.payload.text());
  out.sub_id = std::move(in.sub_id);
  out.since_seq_no = in.since_seq_no;
  out.seq_no = in.seq_no;
  out.trans_id = in.trans_id;
  out.message = std::move(in.message);
  out.timeout_ms = in.timeout_ms;
  return out;
}

// Does not look at payload_is_binary, which has no JSON key. The caller must keep binary payloads
// away from here, because the payload bytes are placed in the object as raw JSON.
Result<std::string> MarshalWsFrame(const WsFrame& frame) {
  WsFrameJSON out;
  out.type = frame.type;
  out.req_id = frame.req_id;
  out.call_id = frame.call_id;
  out.target = frame.target;
  out.from = frame.from;
  out.payload = zarvo::schema::RawJSON(frame.payload);
  out.sub_id = frame.sub_id;
  out.since_seq_no = frame.since_seq_no;
  out.seq_no = frame.seq_no;
  out.trans_id = frame.trans_id;
  out.message = frame.message;
  out.timeout_ms = frame.timeout_ms;
  return zarvo::transport::MarshalJSON(out);
}

Result<WireFrame> WsFrameToWireFrame(const WsFrame& frame) {
  auto packed = Compress(frame.payload);
  if (!packed) return Fail(packed.error());
  WireFrame out;
  out.type = FrameTypeOf(frame.type).value_or(FrameType::kError);
  // The encoding is judged from the payload before compression, since gzip output no longer starts
  // with the prefix. It goes by the bytes and not by payload_is_binary; an empty payload is marked
  // as JSON.
  out.flags = Flags::Of(IsBinaryValue(frame.payload) ? PayloadEncoding::kBinary : PayloadEncoding::kJSON,
                        packed->compressed ? PayloadCompression::kGzip : PayloadCompression::kNone);
  // The cast keeps all 64 bits, so -1 travels as the largest unsigned value and WireFrameToWsFrame
  // turns it back into -1.
  out.cor_id = static_cast<std::uint64_t>(frame.req_id);
  out.trans_id = static_cast<std::uint64_t>(frame.trans_id);
  // The wire record has one sequence field for both numbers, and the frame type decides which of
  // them it holds. WireFrameToWsFrame makes the same choice in reverse, so the two must change
  // together.
  const std::int64_t seq = frame.type == kSubscribe ? frame.since_seq_no : frame.seq_no;
  // Higher bits are lost: 4294967301 (2^32 + 5) is sent as 5, and -1 as 4294967295, which reads
  // back as 4294967295.
  out.seq = static_cast<std::uint32_t>(static_cast<std::uint64_t>(seq) & 0xFFFFFFFFu);
  out.call_id = frame.call_id;
  out.sub_id = frame.sub_id;
  out.target = frame.target;
  out.from = frame.from;
  out.error_msg = frame.message;
  out.payload = std::move(packed->bytes);
  return out;
}

Result<WsFrame> WireFrameToWsFrame(const WireFrame& frame, std::size_t limit) {
  // Decompression comes first, so a damaged or oversized payload ends the conversion before a
  // record is built.
  auto payload = Decompress(frame.payload, frame.flags.Compression(), limit);
  if (!payload) return Fail(payload.error());
  WsFrame out;
  out.type = std::string(FrameTypeName(frame.type));
  if (out.type == kSubscribe) {
    out.since_seq_no = frame.seq;
  } else {
    out.seq_no = frame.seq;
  }
  out.req_id = static_cast<std::int64_t>(frame.cor_id);
  out.trans_id = static_cast<std::int64_t>(frame.trans_id);
  out.call_id = frame.call_id;
  out.target = frame.target;
  out.from = frame.from;
  out.sub_id = frame.sub_id;
  out.message = frame.error_msg;
  out.payload = std::move(*payload);
  // Here the sender's flag decides, not the bytes, unlike in WsFrameToWireFrame.
  out.payload_is_binary = frame.flags.Encoding() == static_cast<std::uint8_t>(PayloadEncoding::kBinary);
  return out;
}

// Looks at the encoding bits alone and does not inspect the payload bytes. An encoding value other
// than JSON passes, even one that is not binary.
Status CheckBinaryOnly(const WireFrame& frame) {
  if (frame.flags.Encoding() != static_cast<std::uint8_t>(PayloadEncoding::kJSON)) return {};
  if (frame.payload.empty() && (frame.type == FrameType::kPing || frame.type == FrameType::kUnsubscribe)) {
    return {};
  }
  return Fail(Error(std::string(kBinaryOnlyText)));
}

std::string DecodeAuthReq(std::string_view payload) {
  if (payload.empty()) return {};
  if (IsBinaryValue(payload)) {
    const zarvo::transport::BinaryCodec codec(kMaxMessageBytes);
    zarvo::transport::View view;
    view.schema = *schema::BuiltinDesc(schema::kIDAuthReq);
    view.data = std::string(payload);
    // A token may happen to begin with "TBC" without being an encoded value. When decoding fails,
    // control falls through to the last line and the whole payload is taken as the token. Once
    // decoding succeeds there is no such fallback: a value that isn't a map, a missing key or a
    // token that isn't text gives an empty string.
    if (auto got = codec.Decode(view)) {
      const auto* map = got->Get<zarvo::transport::AnyMap>();
      if (map == nullptr) return {};
      auto it = map->find(std::string(kTokenKey));
      if (it == map->end()) return {};
      const auto* token = it->second.Get<std::string>();
      return token != nullptr ? *token : std::string();
    }
  }
  return std::string(payload);
}

std::string EncodeAuthOk(std::string_view manifest_json) {
  const zarvo::transport::BinaryCodec codec;
  const zarvo::transport::AnyMap value{{std::string(kManifestKey), zarvo::schema::Any(std::string(manifest_json))}};
  auto got = codec.Encode(*schema::BuiltinDesc(schema::kIDAuthOk), {}, value);
  // The encoding error is dropped, so an empty result is the caller's one sign of failure.
  return got ? std::move(got->data) : std::string();
}

std::string EncodeAuthOkJSON(std::string_view manifest_json) {
  auto got = zarvo::transport::MarshalJSON(AuthOkJSON{std::string(manifest_json)});
  return got ? std::move(*got) : std::string();
}

}  // namespace wendrel::gateway
