/*
 * Pins down what other code may rely on in a frame: the enumerations' names, numbers and one-byte
 * size, the header key texts, and the state of a default Frame. The last two tests cover the body,
 * first where an empty one means no value at all, then with bytes that are not text. Expected
 * texts are written out as literals instead of the header's constants, so a changed constant fails
 * here.
 */
#include "wendrel/message/frame.h"

#include <gtest/gtest.h>

namespace wendrel::message {
namespace {

TEST(Frame, EnumerationNames) {
  struct Case {
    std::string_view got, want;
  };
  // The enumerations have a fixed underlying type, so braces may form values without an
  // enumerator. The rows take the values next to the valid range, 0 and 7 for FrameKind, 2 for
  // PayloadMode and 3 for Encoding, plus 255, the largest a uint8_t holds.
  const Case cases[] = {
      {String(FrameKind{0}), ""},
      {String(FrameKind::kCall), "call"},
      {String(FrameKind::kReply), "reply"},
      {String(FrameKind::kError), "error"},
      {String(FrameKind::kEnd), "end"},
      {String(FrameKind::kCancel), "cancel"},
      {String(FrameKind::kSystem), "system"},
      {String(FrameKind{7}), ""},
      {String(FrameKind{255}), ""},
      {String(PayloadMode::kValue), "value"},
      {String(PayloadMode::kRaw), "raw"},
      {String(PayloadMode{2}), ""},
      {String(Encoding::kNone), "none"},
      {String(Encoding::kJSON), "json"},
      {String(Encoding::kBinary), "binary"},
      {String(Encoding{3}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // Goes through the fmt::formatter specializations, which the table above does not touch.
  EXPECT_EQ(fmt::format("{} {} {}", FrameKind::kCancel, PayloadMode::kRaw, Encoding::kBinary), "cancel raw binary");
}

TEST(Frame, WireValuesOfTheEnumerations) {
  // Reordering the enumerators or inserting one changes these numbers even though the names stay
  // right.
  EXPECT_EQ(static_cast<int>(FrameKind::kCall), 1);
  EXPECT_EQ(static_cast<int>(FrameKind::kSystem), 6);
  EXPECT_EQ(static_cast<int>(PayloadMode::kRaw), 1);
  EXPECT_EQ(static_cast<int>(Encoding::kJSON), 1);
  EXPECT_EQ(static_cast<int>(Encoding::kBinary), 2);
  EXPECT_EQ(sizeof(FrameKind), 1u);
  EXPECT_EQ(sizeof(PayloadMode), 1u);
  EXPECT_EQ(sizeof(Encoding), 1u);
}

TEST(Frame, HeaderKeys) {
  EXPECT_EQ(kHeaderCallerRole, "wendrel.caller_role");
  EXPECT_EQ(kHeaderCallerKind, "wendrel.caller_kind");
  EXPECT_EQ(kHeaderCallerSubject, "wendrel.caller_subject");
  EXPECT_EQ(kHeaderLoop, "wendrel.loop");
  EXPECT_EQ(kHeaderReplyEncoding, "wendrel.reply_encoding");
  EXPECT_EQ(kHeaderPeerID, "wendrel.peer_id");
  EXPECT_EQ(kHeaderPeerService, "wendrel.peer_service");
}

TEST(Frame, ZeroFrameAndHeaderLookup) {
  Frame f;
  // A default frame has kind 0, which is no valid kind, while its mode and encoding are the valid
  // zero enumerators kValue and kNone.
  EXPECT_EQ(String(f.Kind), "");
  EXPECT_EQ(f.CorID, 0u);
  EXPECT_EQ(f.PayloadMode, PayloadMode::kValue);
  EXPECT_EQ(f.Encoding, Encoding::kNone);
  EXPECT_TRUE(f.From.IsZero());
  // Header answers an absent key with an empty view, so a caller cannot tell it from a header
  // stored with an empty value.
  EXPECT_EQ(f.Header(kHeaderLoop), "");

  f.Headers.emplace(std::string(kHeaderCallerRole), "peer.app");
  EXPECT_EQ(f.Header(kHeaderCallerRole), "peer.app");
  // Looks for an absent key again, now that the map is no longer empty.
  EXPECT_EQ(f.Header(kHeaderCallerKind), "");
}

TEST(Frame, NoValueIsApartFromAnEmptyByteString) {
  struct Case {
    PayloadMode mode;
    std::string body;
    std::uint64_t schema_id;
    bool no_value;
  };
  // Only the first row meets all three conditions of CarriesNoValue; each other row breaks exactly
  // one: schema id 13, body "x", mode kRaw.
  const Case cases[] = {
      {PayloadMode::kValue, "", 0, true},
      {PayloadMode::kValue, "", 13, false},  // an empty byte string under a schema
      {PayloadMode::kValue, "x", 0, false},
      {PayloadMode::kRaw, "", 0, false},
  };
  for (const auto& c : cases) {
    // Designated initializers must follow the order in which Frame declares its members.
    Frame f{.Kind = FrameKind::kReply, .SchemaID = c.schema_id, .PayloadMode = c.mode, .Body = c.body};
    EXPECT_EQ(f.CarriesNoValue(), c.no_value) << c.body << " " << c.schema_id;
  }
}

TEST(Frame, BodyHoldsArbitraryBytes) {
  // The length is passed because the literal starts with a zero byte; without it the string would
  // end there and be empty.
  const std::string bytes("\0\xff\x80TBC", 6);
  Frame f{.Body = bytes};
  EXPECT_EQ(f.Body.size(), 6u);
  EXPECT_EQ(f.Body, bytes);
}

}  // namespace
}  // namespace wendrel::message
