// Tests of the JSON text frame, its two conversions and the auth payloads.
#include "wendrel/gateway/text_frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "wendrel/gateway/compression.h"
#include "wendrel/schema/builtin.h"
#include "zarvo/transport/binary_codec.h"

namespace wendrel::gateway {
namespace {

// Takes the two steps a client's text message goes through, ParseWsFrame and then
// WsFrameToWireFrame. EXPECT is used because ASSERT cannot return from a function with a value.
// After a failed step, value_or carries on with a default frame, so the caller's comparisons still
// run.
WireFrame ToWire(std::string_view json) {
  auto frame = ParseWsFrame(json);
  EXPECT_TRUE(frame) << json << ": " << frame.error().Text();
  auto wire = WsFrameToWireFrame(frame.value_or(WsFrame{}));
  EXPECT_TRUE(wire);
  return wire.value_or(WireFrame{});
}

TEST(TextFrameTest, JSONToWireMapsTypesAndSequenceNumbers) {
  struct Case {
    const char* json;
    std::uint8_t type;
    std::uint32_t seq;
  };
  // A missing, unknown or wrongly cased type name gives 3, the number of kError, and not a parse
  // failure. The sequence number comes from sinceSeqNo on subscribe and from seqNo on the chunk
  // and auth_ok rows, so the same pair 41 and 7 yields 41 for one type and 7 for the other. Only
  // the low 32 bits survive: 4294967301 is 2^32 + 5 and becomes 5.
  const Case cases[] = {
      {R"({"type":"ping"})", 10, 0},
      {R"({})", 3, 0},
      {R"({"type":"nonsense"})", 3, 0},
      {R"({"type":"Ping"})", 3, 0},  // names match exactly; only keys ignore case
      {R"({"type":"subscribe","sinceSeqNo":41,"seqNo":7})", 6, 41},
      {R"({"type":"chunk","sinceSeqNo":41,"seqNo":7})", 4, 7},
      {R"({"type":"chunk","seqNo":4294967301})", 4, 5},
      {R"({"TYPE":"auth_ok","SeqNO":2})", 9, 2},
  };
  for (const Case& c : cases) {
    const WireFrame wire = ToWire(c.json);
    EXPECT_EQ(static_cast<int>(wire.type), c.type) << c.json;
    EXPECT_EQ(wire.seq, c.seq) << c.json;
  }
  WireFrame ping;
  ping.type = FrameType::kPing;
  // Compares the whole record, so a timeout or an unknown key that leaked into any wire field
  // would show here.
  EXPECT_EQ(ToWire(R"({"type":"ping","timeoutMs":500,"unknown":[1]})"), ping);
}

TEST(TextFrameTest, PayloadPassesThroughRawAndIsEncodedByItsBytes) {
  // The spaces inside the payload object must survive, while those around it belong to the outer
  // JSON and are dropped. The request id -1 becomes 2^64-1, because the signed number is
  // reinterpreted as unsigned.
  const WireFrame json = ToWire(R"({"type":"invoke","reqId":-1,"callID":"a.b","payload": {"x" : [1, 2]} })");
  EXPECT_EQ(json.payload, R"({"x" : [1, 2]})");
  EXPECT_EQ(json.flags.bits, 0);
  EXPECT_EQ(json.cor_id, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(json.call_id, "a.b");

  WsFrame tbc;
  tbc.type = "invoke";
  tbc.payload = "TBC";
  // The three letters alone do not make a payload binary; with nothing after them the encoding
  // stays JSON and the flag byte stays 0.
  EXPECT_EQ(WsFrameToWireFrame(tbc).value().flags.bits, 0);

  // A compressible binary value: encoding decided on the bytes before gzip.
  WsFrame binary = tbc;
  // 3 + 297 gives 300 bytes, nearly all alike, so gzip makes them shorter. Once packed they no
  // longer begin with TBC, so an encoding chosen after compression would come out as JSON.
  binary.payload = "TBC" + std::string(297, '\x01');
  const WireFrame packed = WsFrameToWireFrame(binary).value();
  EXPECT_EQ(packed.flags.Encoding(), 1);
  EXPECT_EQ(packed.flags.Compression(), 1);
  EXPECT_LT(packed.payload.size(), binary.payload.size());

  // The way back undoes the gzip and reports the encoding in payload_is_binary, so the bytes must
  // equal those from before packing.
  auto back = WireFrameToWsFrame(packed);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->payload, binary.payload);
  EXPECT_TRUE(back->payload_is_binary);
}

TEST(TextFrameTest, WireToJSONMapsSequenceNumbersAndSignedIds) {
  WireFrame wire;
  wire.type = FrameType::kSubscribe;
  // On a subscribe frame this number must land in since_seq_no and leave seq_no at 0; the chunk
  // case below sends the same 41 to seq_no.
  wire.seq = 41;
  wire.cor_id = std::numeric_limits<std::uint64_t>::max();
  wire.trans_id = 3;
  wire.sub_id = "s";
  wire.headers = {{"k", "v"}};
  auto sub = WireFrameToWsFrame(wire);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->type, "subscribe");
  EXPECT_EQ(sub->since_seq_no, 41);
  EXPECT_EQ(sub->seq_no, 0);
  EXPECT_EQ(sub->req_id, -1);
  // Fields that are empty or zero, such as callId, seqNo and payload, are left out of the text,
  // and the keys come in a fixed order.
  EXPECT_EQ(MarshalWsFrame(*sub).value(), R"({"type":"subscribe","reqId":-1,"subId":"s","sinceSeqNo":41,"transId":3})");
  // And back: -1 is 2^64-1 again, headers are gone.
  WireFrame again = WsFrameToWireFrame(*sub).value();
  // The text frame has no place for headers, so they are removed from the expected frame;
  // everything else must survive the round trip.
  wire.headers.clear();
  EXPECT_EQ(again, wire);

  wire.type = FrameType::kChunk;
  EXPECT_EQ(WireFrameToWsFrame(wire)->seq_no, 41);
  // A type number without a name does not fail the conversion; it gives an empty type text.
  wire.type = static_cast<FrameType>(99);
  EXPECT_EQ(WireFrameToWsFrame(wire)->type, "");

  WireFrame damaged;
  // The flags announce gzip but the bytes are not, so the conversion has to report an error and
  // not pass the raw bytes on.
  damaged.flags = Flags::Of(PayloadEncoding::kJSON, PayloadCompression::kGzip);
  damaged.payload = "not gzip";
  EXPECT_FALSE(WireFrameToWsFrame(damaged));
}

TEST(TextFrameTest, BinaryOnlyRefusesJSONPayloadsButNotEmptyPingsAndUnsubscribes) {
  struct Case {
    FrameType type;
    std::string payload;
    PayloadEncoding encoding;
    bool accepted;
  };
  // An empty payload carries the JSON encoding number 0, so the check must let it through for ping
  // and unsubscribe, which need no payload. The exception covers neither a ping with a body nor an
  // empty invoke.
  const Case cases[] = {
      {FrameType::kPing, "", PayloadEncoding::kJSON, true},
      {FrameType::kUnsubscribe, "", PayloadEncoding::kJSON, true},
      {FrameType::kPing, "{}", PayloadEncoding::kJSON, false},
      {FrameType::kInvoke, "", PayloadEncoding::kJSON, false},
      {FrameType::kAuth, "token", PayloadEncoding::kJSON, false},
      {FrameType::kInvoke, "TBC\x01", PayloadEncoding::kBinary, true},
  };
  for (const Case& c : cases) {
    WireFrame f;
    f.type = c.type;
    f.payload = c.payload;
    f.flags = Flags::Of(c.encoding, PayloadCompression::kNone);
    auto got = CheckBinaryOnly(f);
    EXPECT_EQ(got.has_value(), c.accepted) << FrameTypeName(c.type) << " " << c.payload;
    if (!got) {
      EXPECT_EQ(got.error().Text(), "binary-only: JSON-encoded payload not allowed");
    }
  }
}

// Encodes the map with the built-in schema of the auth request. If encoding fails, the failure is
// recorded and an empty string comes back.
std::string AuthReqPayload(const zarvo::transport::AnyMap& value) {
  const zarvo::transport::BinaryCodec codec;
  auto got = codec.Encode(*schema::BuiltinDesc(schema::kIDAuthReq), {}, value);
  EXPECT_TRUE(got) << got.error().Text();
  return got ? got->data : std::string();
}

TEST(TextFrameTest, AuthTokenComesFromABinaryRecordOrTheWholeText) {
  const std::string encoded = AuthReqPayload({{"Token", zarvo::schema::Any(std::string("tok-1"))}});
  // Stops the test early if the record lacks the binary prefix, since the cases below would then
  // exercise the plain text path instead.
  ASSERT_EQ(encoded.substr(0, 3), "TBC");
  struct Case {
    const char* name;
    std::string payload;
    std::string token;
  };
  // A record that decodes but has no Token gives an empty token, never its raw bytes. Bytes that
  // begin with TBC but do not decode are taken whole as the token, like plain text.
  const Case cases[] = {
      {"empty", "", ""},
      {"plain text", "secret", "secret"},
      {"binary record", encoded, "tok-1"},
      {"binary record without Token", AuthReqPayload({{"Other", zarvo::schema::Any(std::string("x"))}}), ""},
      {"binary TBC that does not decode", "TBC\xff\xff\xff", "TBC\xff\xff\xff"},
      {"three letters only", "TBC", "TBC"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeAuthReq(c.payload), c.token) << c.name;
}

TEST(TextFrameTest, AuthOkCarriesTheManifestAsText) {
  // The empty manifest is included because the record must still hold its Manifest entry, with an
  // empty text as the value.
  for (std::string manifest : {std::string(R"({"services":[]})"), std::string()}) {
    const std::string payload = EncodeAuthOk(manifest);
    ASSERT_FALSE(payload.empty());
    EXPECT_EQ(payload.substr(0, 3), "TBC");
    const zarvo::transport::BinaryCodec codec;
    zarvo::transport::View view;
    view.schema = *schema::BuiltinDesc(schema::kIDAuthOk);
    view.data = payload;
    auto got = codec.Decode(view);
    ASSERT_TRUE(got) << got.error().Text();
    const auto* map = got->Get<zarvo::transport::AnyMap>();
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(map->size(), 1u);
    EXPECT_EQ(*map->at("Manifest").Get<std::string>(), manifest);
  }
  // The manifest is embedded as a JSON string and not as a nested object, which is why its quotes
  // are escaped.
  EXPECT_EQ(EncodeAuthOkJSON(R"({"a":1})"), R"({"Manifest":"{\"a\":1}"})");
}

}  // namespace
}  // namespace wendrel::gateway
