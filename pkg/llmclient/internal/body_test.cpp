// A body of pieces reads back as the bytes appended and shared, in order,
// through reads of any size and seeks to any offset.
#include "pkg/llmclient/internal/body.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quillnest::llmclient::internal {
namespace {

// A body from parts: "=text" is shared, any other text is appended.
Body Make(const std::vector<std::string>& parts) {
  Body b;
  for (const auto& p : parts) {
    if (!p.empty() && p[0] == '=') {
      b.Share(std::make_shared<const std::string>(p.substr(1)));
    } else {
      b.Append(p);
    }
  }
  return b;
}

std::string ReadAll(Body::Reader& r, std::size_t chunk) {
  std::string out;
  std::string buf(chunk, '\0');
  while (std::size_t n = r.Read(buf.data(), buf.size())) out.append(buf, 0, n);
  return out;
}

TEST(Body, ReadsItsPiecesInOrderAndSeeks) {
  struct Case {
    std::vector<std::string> parts;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"", "=", ""}, ""},
      {{"{", "=abc", ",", "=", "=de", "}"}, "{abc,de}"},
      {{"ab", "cd", "=efg", "h", "i"}, "abcdefghi"},
      {{"=0123456789", "=abcdefghij", "xyz"}, "0123456789abcdefghijxyz"},
  };
  for (const auto& c : cases) {
    Body b = Make(c.parts);
    EXPECT_EQ(b.Size(), c.want.size());
    EXPECT_EQ(b.Join(), c.want);
    for (std::size_t chunk : {1u, 2u, 3u, 7u, 64u}) {
      Body::Reader r(b);
      EXPECT_EQ(ReadAll(r, chunk), c.want) << chunk;
      // A rewind (a resend on a fresh connection) reads again from there.
      for (std::size_t at = 0; at <= c.want.size(); ++at) {
        ASSERT_TRUE(r.Seek(at));
        EXPECT_EQ(ReadAll(r, chunk), c.want.substr(at)) << chunk << " " << at;
      }
      EXPECT_FALSE(r.Seek(c.want.size() + 1));
    }
  }
}

TEST(Body, KeepsSharedTextsAliveAndCopiesWell) {
  auto text = std::make_shared<const std::string>("shared");
  Body b;
  b.Append("[");
  b.Share(text);
  b.Append("]");
  std::weak_ptr<const std::string> weak = text;
  text.reset();
  Body moved = std::move(b);
  Body copy = moved;
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(moved.Join(), "[shared]");
  EXPECT_EQ(copy.Join(), "[shared]");
  Body plain = std::string("whole");
  EXPECT_EQ(plain.Join(), "whole");
  plain = std::string();
  EXPECT_TRUE(plain.Empty());
}

}  // namespace
}  // namespace quillnest::llmclient::internal
