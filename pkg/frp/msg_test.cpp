// The control messages' framing and the login proof.
#include "pkg/frp/msg.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pkg/frp/pipe.h"

namespace quillnest::frp {
namespace {

// A pipe that reads from a fixed text.
class TextPipe final : public Pipe {
 public:
  explicit TextPipe(std::string text) : text_(std::move(text)) {}
  zarvo::base::Status WriteAll(std::string_view) override { return {}; }
  zarvo::base::Status ReadFull(char* out, std::size_t n) override {
    if (text_.size() - pos_ < n) return zarvo::base::Fail(zarvo::base::kEOF);
    text_.copy(out, n, pos_);
    pos_ += n;
    return {};
  }
  void Shutdown() override {}

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

TEST(MsgTest, UdpPacketsKeepEveryByte) {
  // Lengths around the base64 padding, and bytes that are not text.
  for (const std::string& content : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                                     std::string("\0\xff\x80\n", 4), std::string(1400, '\x7f')}) {
    TextPipe pipe(Encode(UdpPacket{content, "", "127.0.0.1:5353"}));
    auto raw = ReadMessage(pipe);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->type, kTypeUdpPacket);
    auto back = DecodeUdpPacket(raw->body);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->content, content) << content.size();
    EXPECT_EQ(back->remote_addr, "127.0.0.1:5353");
  }
  EXPECT_FALSE(DecodeUdpPacket(R"({"c":"abc"})").has_value());
}

TEST(MsgTest, NewProxyRoundTripsThroughTheFrame) {
  NewProxy np{"web", "https", 0, {"a.example", "b.example"}};
  TextPipe pipe(Encode(np));
  auto raw = ReadMessage(pipe);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->type, kTypeNewProxy);
  auto back = DecodeNewProxy(raw->body);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->proxy_name, "web");
  EXPECT_EQ(back->proxy_type, "https");
  EXPECT_EQ(back->custom_domains, (std::vector<std::string>{"a.example", "b.example"}));
}

TEST(MsgTest, FrameIsTypeLengthAndBody) {
  const std::string f = EncodeEmpty(kTypePing);
  ASSERT_EQ(f.size(), 11u);
  EXPECT_EQ(f[0], kTypePing);
  EXPECT_EQ(f.substr(1, 8), std::string("\0\0\0\0\0\0\0\2", 8));
  EXPECT_EQ(f.substr(9), "{}");
}

TEST(MsgTest, RefusesBadFrames) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"length over the limit", std::string("o\0\0\0\0\0\1\0\0", 9)},
      {"truncated body", std::string("o\0\0\0\0\0\0\0\x10{}", 11)},
      {"truncated header", std::string("o\0\0", 3)},
  };
  for (const auto& c : cases) {
    TextPipe pipe(c.bytes);
    EXPECT_FALSE(ReadMessage(pipe).has_value()) << c.name;
  }
  EXPECT_FALSE(DecodeLogin("[1]").has_value());
  EXPECT_FALSE(DecodeLoginResp("{").has_value());
}

TEST(MsgTest, PrivilegeKeyIsMd5OfTokenAndTimestamp) {
  // md5("secret1700000000")
  EXPECT_EQ(PrivilegeKey("secret", 1700000000), "e37729af62f40f134311cffbc230178e");
  EXPECT_NE(PrivilegeKey("secret", 1), PrivilegeKey("secret", 2));
}

}  // namespace
}  // namespace quillnest::frp
