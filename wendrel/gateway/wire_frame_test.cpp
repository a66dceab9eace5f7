// Byte-exact tests of the binary wire frame: the layout, the checks on
// hostile input and the varint bounds.
#include "wendrel/gateway/wire_frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace wendrel::gateway {
namespace {

using namespace std::string_literals;

std::string Encode(const WireFrame& frame) {
  std::string out;
  MarshalWireFrameTo(out, frame);
  return out;
}

// The 27 fixed bytes of a frame with every number zero.
const std::string kZeroHead = "WDX\x01\x02\x00\x00"s + std::string(20, '\0');

TEST(WireFrameTest, EmptyFrameIsThirtyFourBytesAndDecodesWithOrWithoutFrom) {
  const std::string bytes = Encode(WireFrame{});
  // After the 27 fixed bytes come seven single zeros: five empty field lengths, the header count
  // and the length of From, 34 in all.
  EXPECT_EQ(bytes, kZeroHead + std::string(7, '\0'));
  ASSERT_EQ(bytes.size(), 34u);
  // The 33-byte input lacks only the length of From, as in a frame from a sender that does not
  // write it.
  for (std::string_view input : {std::string_view(bytes), std::string_view(bytes).substr(0, 33)}) {
    auto got = UnmarshalWireFrame(input);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, WireFrame{});
  }
}

// A frame with distinct bytes in cor_id and seq, so that a wrong byte order shows. sub_id and the
// headers stay empty; some tests rely on there being no headers, which makes the header count the
// last byte before From.
WireFrame FullFrame() {
  WireFrame f;
  f.flags = Flags::Of(PayloadEncoding::kBinary, PayloadCompression::kGzip);
  f.type = FrameType::kInvoke;
  f.cor_id = 0x0102030405060708;
  f.seq = 0x0A0B0C0D;
  f.trans_id = 0xFFFFFFFFFFFFFFFF;
  f.call_id = "a.b";
  f.target = "t";
  f.error_msg = "e";
  f.payload = "xy";
  f.from = "f";
  return f;
}

TEST(WireFrameTest, FullFrameHasTheExactLayout) {
  WireFrame f = FullFrame();
  // Added out of order; the layout sorts keys by unsigned byte value.
  f.headers["\xff"] = "4";
  // The expected order is B (0x42), a (0x61), b (0x62), 0xff. A signed comparison would put 0xff
  // first.
  f.headers["b"] = "3";
  f.headers["B"] = "1";
  f.headers["a"] = "22";
  // The literals are split where a letter such as a, b, e or f follows a hex escape, because the
  // escape would otherwise swallow it as another digit. The s suffix keeps embedded zero bytes.
  // The flag byte 0x05 is binary encoding 1 plus gzip 1 shifted left by 2.
  const std::string want = "WDX\x01\x02"s + "\x05\x01"s +         // version, flags, type
                           "\x01\x02\x03\x04\x05\x06\x07\x08"s +  // CorID
                           "\x0a\x0b\x0c\x0d"s +                  // Seq
                           "\xff\xff\xff\xff\xff\xff\xff\xff"s +  // TransID
                           "\x03"
                           "a.b"s +
                           "\x00"s + "\x01t"s +
                           "\x01"
                           "e"s +
                           "\x02xy"s + "\x04"s +  // header count
                           "\x01"
                           "B\x01"
                           "1"s +
                           "\x01"
                           "a\x02"
                           "22"s +
                           "\x01"
                           "b\x01"
                           "3"s +
                           "\x01\xff\x01"
                           "4"s +
                           "\x01"
                           "f"s;  // From, last
  EXPECT_EQ(Encode(f), want);

  auto got = UnmarshalWireFrame(want);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, f);

  WireFrame reordered = FullFrame();
  // The same headers inserted in another order must give the same bytes.
  for (auto key : {"a", "\xff", "B", "b"}) reordered.headers[key] = f.headers[key];
  EXPECT_EQ(Encode(reordered), want);
}

TEST(WireFrameTest, DecodingKeepsUnknownFlagBitsAndTypesAndIgnoresTrailingBytes) {
  WireFrame f = FullFrame();
  // 0xF5 is 1111 01 01 in bits: the upper four have no meaning but must be kept, then compression
  // 1 and encoding 1. The type 200 has no name and must be carried as well.
  f.flags.bits = 0xF5;
  f.type = static_cast<FrameType>(200);
  const std::string bytes = Encode(f);
  auto got = UnmarshalWireFrame(bytes + "trailing");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->flags.bits, 0xF5);
  EXPECT_EQ(got->flags.Encoding(), 1);
  EXPECT_EQ(got->flags.Compression(), 1);
  // Encoding again gives the original bytes, so nothing of the trailing text entered the frame.
  EXPECT_EQ(Encode(*got), bytes);
}

TEST(WireFrameTest, LaterDuplicateHeaderKeyWins) {
  // Five empty fields, a header count of 2, the pairs k=1 and k=2, then an empty From. The encoder
  // cannot produce this, since its map holds a key once, so the bytes are written by hand.
  const std::string bytes = kZeroHead + std::string(5, '\0') +
                            "\x02\x01k\x01"
                            "1\x01k\x01"
                            "2"s +
                            "\x00"s;
  auto got = UnmarshalWireFrame(bytes);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->headers, (std::map<std::string, std::string>{{"k", "2"}}));
}

TEST(WireFrameTest, FromIsOptionalAndADamagedFromIsDropped) {
  const std::string bytes = Encode(FullFrame());
  // From is the single letter f, so it takes two bytes at the end, its length and the letter. The
  // three inputs then have no From at all, a length of 5 with only two bytes behind it, and a
  // varint that never ends.
  const std::string before_from = bytes.substr(0, bytes.size() - 2);
  for (const std::string& input : {before_from,
                                   before_from + "\x05"
                                                 "ab"s,
                                   before_from + "\x80"s}) {
    auto got = UnmarshalWireFrame(input);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->from, "");
    EXPECT_EQ(got->payload, "xy");
  }
}

TEST(WireFrameTest, HostileInputsFailWithTheFixedErrors) {
  const std::string fields = std::string(5, '\0');
  struct Case {
    const char* name;
    std::string input;
    std::string text;
  };
  const std::string truncated = "gateway: truncated frame";
  // The rows follow the order in which the decoder reads. Three correct magic bytes count as
  // truncated, since four are needed before any comparison. The forty zeros behind a wrong magic
  // or version leave enough input that only the wrong byte can cause the error. The length e8 07
  // is 0x68 + 7 * 128 = 1000, with three bytes left. The header count 3 passes the early check, as
  // 8 remaining bytes allow up to 4 pairs, and fails only when the third key is read.
  const Case cases[] = {
      {"three bytes", "WDX", truncated},
      {"empty", "", truncated},
      {"wrong third letter", "WDY\x01\x02"s + std::string(40, '\0'), "gateway: malformed frame: invalid magic"},
      {"wrong fourth byte", "WDX\x02\x02"s + std::string(40, '\0'), "gateway: malformed frame: invalid magic"},
      {"version 1", "WDX\x01\x01"s + std::string(40, '\0'), "gateway: malformed frame: unsupported version 1"},
      {"version 255", "WDX\x01\xff"s + std::string(40, '\0'), "gateway: malformed frame: unsupported version 255"},
      {"magic and version only", "WDX\x01\x02"s, truncated},
      {"ids cut short", kZeroHead.substr(0, 20), truncated},
      {"length of 2^64-1", kZeroHead + "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s + "abc", truncated},
      {"length beyond the rest",
       kZeroHead + "\xe8\x07"
                   "abc"s,
       truncated},
      {"fields cut short", kZeroHead + "\x00\x00\x00"s, truncated},
      {"no header count", kZeroHead + fields, truncated},
      {"header count 3 with two pairs", kZeroHead + fields + "\x03\x01k\x01v\x01l\x01w"s, truncated},
      {"header count 2^63", kZeroHead + fields + "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01"s, truncated},
      {"header value cut short", kZeroHead + fields + "\x01\x01k\x03v"s, truncated},
      {"varint of eleven bytes", kZeroHead + std::string(10, '\x80') + "\x00"s, truncated},
  };
  for (const Case& c : cases) {
    auto got = UnmarshalWireFrame(c.input);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.text) << c.name;
    const bool is_truncated = c.text == truncated;
    // Each failure must match exactly one of the two fixed errors, so callers can tell short input
    // from a wrong format.
    EXPECT_EQ(got.error().Is(kErrTruncatedFrame), is_truncated) << c.name;
    EXPECT_EQ(got.error().Is(kErrMalformedFrame), !is_truncated) << c.name;
  }
}

TEST(WireFrameTest, EveryCutBeforeFromIsTruncated) {
  const std::string bytes = Encode(FullFrame());
  // Stops before size - 2, because a cut exactly there removes only the optional From and decodes.
  // The longest cut tested lacks the header count.
  for (std::size_t n = 0; n < bytes.size() - 2; ++n) {
    auto got = UnmarshalWireFrame(std::string_view(bytes).substr(0, n));
    ASSERT_FALSE(got) << n;
    EXPECT_TRUE(got.error().Is(kErrTruncatedFrame)) << n << ": " << got.error().Text();
  }
}

TEST(WireFrameTest, VarintsAreLEB128WithinTenBytes) {
  struct Case {
    std::uint64_t value;
    std::string bytes;
  };
  // Seven bits go into each byte, lowest first, with the top bit set while more follow. 300 is 2 *
  // 128 + 44, so the first byte is 44 + 0x80 = 0xac and the second is 2. The last two rows need
  // all ten bytes.
  const Case cases[] = {
      {0, "\x00"s},
      {127, "\x7f"},
      {128, "\x80\x01"},
      {300, "\xac\x02"},
      {std::uint64_t{1} << 63, "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01"},
      {~std::uint64_t{0}, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"},
  };
  for (const Case& c : cases) {
    std::string out;
    WriteUvarint(out, c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    // The extra letter shows that the reader consumes the varint and nothing behind it. The text
    // needs a name of its own because ByteReader only views it.
    const std::string input = out + "z";
    ByteReader in{input};
    auto got = ReadUvarint(in);
    ASSERT_TRUE(got) << c.value;
    EXPECT_EQ(*got, c.value);
    EXPECT_EQ(in.rest, "z");
  }
  // Cut short, longer than ten bytes, or above 64 bits: all truncated, and
  // the reader stays where it was.
  for (const std::string& bad :
       {""s, "\x80"s, "\xff\xff"s, std::string(10, '\x80') + "\x01"s, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02"s,
        "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x81\x00"s}) {
    // In the inputs of ten bytes or more, the tenth byte decides: it may only be 0 or 1, since
    // nine bytes already hold 63 bits. A 2 there would be bit 64, and 0x80 or 0x81 would ask for
    // an eleventh byte.
    ByteReader in{bad};
    auto got = ReadUvarint(in);
    ASSERT_FALSE(got) << ::testing::PrintToString(bad);
    EXPECT_TRUE(got.error().Is(kErrTruncatedFrame));
    EXPECT_EQ(in.rest, bad);
  }
}

TEST(WireFrameTest, LengthPrefixedBytesRoundTrip) {
  std::string out;
  WriteUvarintBytes(out, "");
  WriteUvarintBytes(out, std::string(200, 'q'));
  // The zero is the length of the empty text; 200 is 72 + 128, written as c8 01.
  EXPECT_EQ(out.substr(0, 3), "\x00\xc8\x01"s);
  ByteReader in{out};
  EXPECT_EQ(ReadUvarintBytes(in).value(), "");
  EXPECT_EQ(ReadUvarintBytes(in).value(), std::string(200, 'q'));
  EXPECT_TRUE(in.rest.empty());
  ByteReader short_input{
      "\x03"
      "ab"};
  EXPECT_TRUE(ReadUvarintBytes(short_input).error().Is(kErrTruncatedFrame));
  // The length 3 is read successfully before the two remaining bytes prove too few, yet the reader
  // must still stand at the length. ReadUvarintBytes therefore works on a copy and stores it back
  // only on success.
  EXPECT_EQ(short_input.rest,
            "\x03"
            "ab");
}

TEST(WireFrameTest, FrameTypesHaveTheirTextNames) {
  // 0 and 12 lie just outside the named numbers and 255 is the highest a type byte can hold; all
  // three must give an empty name.
  const std::pair<int, std::string_view> cases[] = {{0, ""},      {1, "invoke"},  {2, "reply"},     {3, "error"},
                                                    {4, "chunk"}, {5, "end"},     {6, "subscribe"}, {7, "unsubscribe"},
                                                    {8, "auth"},  {9, "auth_ok"}, {10, "ping"},     {11, "pong"},
                                                    {12, ""},     {255, ""}};
  for (const auto& [number, name] : cases) {
    EXPECT_EQ(FrameTypeName(static_cast<FrameType>(number)), name) << number;
  }
}

}  // namespace
}  // namespace wendrel::gateway
