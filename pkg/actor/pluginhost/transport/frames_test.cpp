/*
 * Runs the frame writer and reader against each other and against hand-written bytes, all over one
 * in-memory stream. Bytes pass from WriteTransportFrame into the stream's string and come back out
 * through ReadTransportFrame, so a frame written in a test can be read again from the same object.
 * The stream also counts its writes and keeps its read position, which lets the tests check that a
 * frame goes out in one write, that a refused frame writes nothing, and how far the reader got.
 */
#include "pkg/actor/pluginhost/transport/frames.h"

#include <gtest/gtest.h>

#include <cstring>

namespace quillnest::pluginhost::transport {
namespace {

namespace zb = zarvo::base;

// A byte stream held in memory.
class MemStream final : public ByteReader, public ByteWriter {
 public:
  explicit MemStream(std::string data = "") : data_(std::move(data)) {}
  zb::Status ReadFull(char* out, std::size_t n) override {
    // A read of zero bytes succeeds even at the end; only a read that wants bytes there reports
    // kEOF.
    if (pos_ == data_.size() && n > 0) return zb::Fail(zb::kEOF);
    // pos_ never passes the size, so this subtraction cannot wrap. With 2 bytes left and 5 asked
    // for, the 2 are used up and the error is the one for an end inside a frame.
    if (data_.size() - pos_ < n) {
      pos_ = data_.size();
      return zb::Fail(kErrUnexpectedEOF);
    }
    std::memcpy(out, data_.data() + pos_, n);
    pos_ += n;
    return {};
  }
  zb::Status Write(std::string_view d) override {
    ++writes_;
    // Appended behind whatever is still unread; pos_ stays, so several frames can be written first
    // and read back in order.
    data_.append(d);
    return {};
  }
  const std::string& data() const { return data_; }
  int writes() const { return writes_; }
  std::size_t pos() const { return pos_; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  int writes_ = 0;
};

// Takes ints because a value such as 0x81 would be a narrowing error in a braced list of signed
// char. Pushing one by one also keeps the zero bytes, at which a plain string literal would be
// cut.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(FramesTest, WritesTheLayoutInOneWrite) {
  MemStream s;
  const std::string env = R"({"Callable":"onLoad","Payload":null})";
  ASSERT_EQ(env.size(), 36u);
  ASSERT_TRUE(WriteTransportFrame(s, kMsgInvokeReq, "", env));
  ASSERT_TRUE(WriteTransportFrame(s, kMsgReverseResp, "r12", "{}"));
  EXPECT_EQ(s.writes(), 2);
  // First length: 2 + 0 + 36 = 38 = 0x26, type 0x01 | 0x80 = 0x81. Second: 2 + 3 + 2 = 7, type
  // 0x84, call id length 3.
  EXPECT_EQ(s.data(), Bytes({0, 0, 0, 0x26, 0x81, 0, 0}) + env + Bytes({0, 0, 0, 7, 0x84, 0, 3}) + "r12{}");

  auto f = ReadTransportFrame(s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Type, kMsgInvokeReq);
  EXPECT_EQ(f->CallID, "");
  EXPECT_EQ(f->Payload(), env);
  f = ReadTransportFrame(s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Type, kMsgReverseResp);
  EXPECT_EQ(f->CallID, "r12");
  EXPECT_EQ(f->Payload(), "{}");
  // The end between two frames is the plain end of the stream.
  f = ReadTransportFrame(s);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Is(zb::kEOF));
}

TEST(FramesTest, WriterRefusesWithoutWriting) {
  // An empty error means the frame must be accepted and read back; otherwise it is the exact
  // refusal text.
  struct Case {
    std::string call_id;
    std::size_t payload;
    std::string error;
  };
  const std::string id65(65, 'a');
  const std::vector<Case> cases = {
      {std::string(64, 'a'), 0, ""},
      {id65, 0, "frame callID \"" + id65 + "\" exceeds max 64"},
      {"", kMaxProcessFrameLen + 1, "frame payload 67108865 exceeds max 67108864"},
      // The payload alone fits, but the length field would not be read.
      {"", kMaxProcessFrameLen, "frame payload 67108866 exceeds max 67108864"},
      {"", kMaxProcessFrameLen - 2, ""},
  };
  for (const auto& c : cases) {
    MemStream s;
    const std::string payload(c.payload, 'x');
    auto st = WriteTransportFrame(s, kMsgReverseResp, c.call_id, payload);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
      EXPECT_EQ(s.writes(), 1);
      auto f = ReadTransportFrame(s);
      ASSERT_TRUE(f) << f.error().Text();
      EXPECT_EQ(f->Payload().size(), c.payload);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
      // The frame is encoded and checked in full before the writer is touched, so a refusal leaves
      // no partial frame on the stream.
      EXPECT_EQ(s.writes(), 0);
      EXPECT_TRUE(s.data().empty());
    }
  }
}

// The payload is read into storage of its own: every size, around the
// string's inline buffer and its growth steps, is read whole and no byte
// of the frame behind it.
TEST(FramesTest, ReadsEachPayloadWholeAndNoFurther) {
  for (const std::size_t size : {0, 1, 15, 16, 17, 30, 31, 100, 70000}) {
    std::string payload(size, 'p');
    // A repeating alphabet rather than one letter, so that bytes landing a few places off show up
    // in the comparison.
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>('a' + i % 26);
    MemStream s;
    ASSERT_TRUE(WriteTransportFrame(s, kMsgReverseResp, "r5", payload));
    ASSERT_TRUE(WriteTransportFrame(s, kMsgLog, "", "next"));
    auto f = ReadTransportFrame(s);
    ASSERT_TRUE(f) << size << ": " << f.error().Text();
    EXPECT_EQ(f->CallID, "r5") << size;
    EXPECT_EQ(f->Payload(), payload) << size;
    // The second frame acts as a marker: had the first read taken a byte too many or too few, this
    // head would be parsed from the wrong place.
    auto next = ReadTransportFrame(s);
    ASSERT_TRUE(next) << size << ": " << next.error().Text();
    EXPECT_EQ(next->Type, kMsgLog) << size;
    EXPECT_EQ(next->Payload(), "next") << size;
  }
}

TEST(FramesTest, ReaderChecksTheHeader) {
  struct Case {
    std::string name;
    std::string wire;
    std::string error;  // empty: read
    std::string call_id;
    std::string payload;
  };
  const std::string id100(100, 'z');
  // "L=5 C=4" fails because 2 + 4 = 6 is more than 5. The 100-byte id is read although the writer
  // stops at 64: the reader holds an id only to the frame's length, here 2 + 100 + 2 = 104. In
  // "end inside a frame" 7 payload bytes are announced and 3 follow.
  const std::vector<Case> cases = {
      {"flag clear", Bytes({0, 0, 0, 2, 0x02, 0, 0}), "frame type 0x02 missing callID flag", "", ""},
      {"L=1", Bytes({0, 0, 0, 1, 0x82, 0}), "frame 0x02 correlation header truncated", "", ""},
      {"L=5 C=3", Bytes({0, 0, 0, 5, 0x83, 0, 3}) + "r99", "", "r99", ""},
      {"L=5 C=4", Bytes({0, 0, 0, 5, 0x83, 0, 4}) + "r99", "frame 0x03 invalid callID length 4", "", ""},
      {"foreign 100-byte id", Bytes({0, 0, 0, 104, 0x84, 0, 100}) + id100 + "{}", "", id100, "{}"},
      {"length over max", Bytes({0x04, 0, 0, 1, 0x82}) + "body", "frame payload 67108865 exceeds max 67108864", "", ""},
      {"end inside a frame", Bytes({0, 0, 0, 9, 0x82, 0, 0}) + "abc", "unexpected EOF", "", ""},
      {"end inside the header", Bytes({0, 0}), "unexpected EOF", "", ""},
  };
  for (const auto& c : cases) {
    MemStream s(c.wire);
    auto f = ReadTransportFrame(s);
    if (c.error.empty()) {
      ASSERT_TRUE(f) << c.name << ": " << f.error().Text();
      EXPECT_EQ(f->CallID, c.call_id) << c.name;
      EXPECT_EQ(f->Payload(), c.payload) << c.name;
    } else {
      ASSERT_FALSE(f) << c.name;
      EXPECT_EQ(f.error().Text(), c.error) << c.name;
    }
  }
  // The over-long length field is refused before any body byte is read.
  MemStream s(Bytes({0x04, 0, 0, 1, 0x82}) + "body");
  ASSERT_FALSE(ReadTransportFrame(s));
  // 0x04000001 is 67108865, one over the limit; the position stands just behind the 5-byte head.
  EXPECT_EQ(s.pos(), 5u);
}

}  // namespace
}  // namespace quillnest::pluginhost::transport
