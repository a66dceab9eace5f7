#include "pkg/pluginhost/envelope.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillnest::pluginhost {
namespace {

namespace wc = wendrel::concurrency;

std::string Frame(std::uint32_t n, std::string_view body) {
  std::string out;
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(body);
  return out;
}

TEST(InvokeFrameTest, Decode) {
  struct Case {
    std::string frame;
    std::string want;  // payload, or the error text
    bool ok;
  };
  const std::vector<Case> cases{
      {std::string("\0\0\0", 3), "plugin frame is shorter than header", false},
      {std::string(), "plugin frame is shorter than header", false},
      {Frame(0, ""), "", true},
      {Frame(3, "abc"), "abc", true},
      {Frame(4, "abc"), "plugin frame length mismatch", false},
      {Frame(2, "abc"), "plugin frame length mismatch", false},
      {Frame(3, "abcd"), "plugin frame length mismatch", false},
  };
  for (const Case& c : cases) {
    auto got = DecodeInvokeFrame(c.frame);
    ASSERT_EQ(got.has_value(), c.ok) << c.want;
    EXPECT_EQ(c.ok ? std::string(*got) : got.error().Text(), c.want);
  }
  const std::string encoded = EncodeInvokeFrame("hello");
  EXPECT_EQ(encoded, Frame(5, "hello"));
  EXPECT_EQ(*DecodeInvokeFrame(encoded), "hello");
}

TEST(InvokeEnvelopeTest, MembersFollowTheMetadata) {
  struct Case {
    std::string callable;
    std::string payload;
    InvokeMeta meta;
    std::string want;
  };
  const std::vector<Case> cases{
      {"greet", "hi", {}, R"({"Callable":"greet","Payload":"aGk="})"},
      {"greet",
       "hi",
       {"", "s1", 7, "agent-1", "ws-1"},
       R"({"Callable":"greet","Payload":"aGk=","SessionId":"s1","CallSeq":7})"},
      {"greet", "hi", {"r1", "", 0, "", ""}, R"({"Callable":"greet","Payload":"aGk=","RequestId":"r1"})"},
      {"__event__:app_lifecycle", "{}", {}, R"({"Callable":"__event__:app_lifecycle","Payload":"e30="})"},
      {"a<b>&", "", {}, R"({"Callable":"a\u003cb\u003e\u0026","Payload":null})"},
      {"x\",\"Payload\":\"\"", "", {}, R"({"Callable":"x\",\"Payload\":\"\"","Payload":null})"},
  };
  for (const Case& c : cases) {
    const std::string framed = EncodeInvokeEnvelope(c.callable, c.payload, c.meta);
    auto json = DecodeInvokeFrame(framed);
    ASSERT_TRUE(json);
    EXPECT_EQ(std::string(*json), c.want);
    EXPECT_EQ(std::string(*json).find("agent-1"), std::string::npos);
  }
}

TEST(InvokeMetaTest, TravelsWithTheContextAndEndsWithIt) {
  EXPECT_EQ(InvokeMetaFrom(wc::Background()).CallSeq, 0);
  EXPECT_EQ(InvokeMetaFrom(wc::Background()).SessionID, "");
  auto [parent, cancel] = wc::WithCancel(wc::Background());
  wc::ContextPtr ctx = WithInvokeMeta(parent, {"r1", "s1", 3, "a1", "w1"});
  const InvokeMeta m = InvokeMetaFrom(ctx);
  EXPECT_EQ(m.RequestID, "r1");
  EXPECT_EQ(m.AgentID, "a1");
  EXPECT_EQ(m.WorkspaceID, "w1");
  EXPECT_EQ(m.CallSeq, 3);
  EXPECT_FALSE(ctx->Err());
  cancel();
  EXPECT_TRUE(ctx->Err());
}

}  // namespace
}  // namespace quillnest::pluginhost
