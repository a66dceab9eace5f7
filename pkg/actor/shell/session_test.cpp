// Tests of a terminal session's output ring: overflow and replay.
#include "pkg/actor/shell/session.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillnest::shell {
namespace {

TEST(OutputRingTest, KeepsTheLatestEventsAndReplaysFromAnIndex) {
  OutputRing ring;
  SessionFetch empty = ring.Fetch(7);
  EXPECT_TRUE(empty.events.empty());
  EXPECT_EQ(empty.next_idx, 7);
  EXPECT_FALSE(empty.truncated);

  for (int i = 0; i < 5000; ++i) {
    domain::ShellSessionOutputEvent ev;
    ev.Kind = "stdout";
    ev.Data = std::to_string(i);
    EXPECT_EQ(ring.Append(ev), i);
    EXPECT_EQ(ev.Idx, i);
  }
  struct Case {
    std::int64_t from;
    std::size_t count;
    std::int64_t first, next;
    bool truncated;
  };
  const Case cases[] = {
      {0, 4096, 904, 5000, true},     // older events were dropped
      {-3, 4096, 904, 5000, true},    // a negative start counts as 0
      {904, 4096, 904, 5000, false},  // the oldest kept one
      {4990, 10, 4990, 5000, false}, {4999, 1, 4999, 5000, false}, {5000, 0, 0, 5000, false},  // one past the newest
      {6000, 0, 0, 6000, false},
  };
  for (const Case& c : cases) {
    SessionFetch f = ring.Fetch(c.from);
    ASSERT_EQ(f.events.size(), c.count) << c.from;
    EXPECT_EQ(f.next_idx, c.next) << c.from;
    EXPECT_EQ(f.truncated, c.truncated) << c.from;
    if (c.count == 0) continue;
    EXPECT_EQ(f.events.front().Idx, c.first) << c.from;
    EXPECT_EQ(f.events.front().Data, std::to_string(c.first)) << c.from;
    EXPECT_EQ(f.events.back().Idx, 4999) << c.from;
  }
}

// Large pieces are bounded by their bytes too; the newest is kept
// whatever its size.
TEST(OutputRingTest, KeepsAtMostItsBytes) {
  struct Case {
    std::vector<std::size_t> sizes;
    std::int64_t first;  // the oldest index kept
  };
  const Case cases[] = {{{4, 4, 2}, 0}, {{4, 4, 3}, 1}, {{4, 4, 4, 4}, 2}, {{3, 20}, 1}, {{20, 1}, 1}};
  for (const Case& c : cases) {
    OutputRing ring(100, 10);
    for (std::size_t n : c.sizes) {
      domain::ShellSessionOutputEvent ev;
      ev.Data = std::string(n, 'y');
      ring.Append(ev);
    }
    SessionFetch f = ring.Fetch(0);
    ASSERT_FALSE(f.events.empty());
    EXPECT_EQ(f.events.front().Idx, c.first) << ::testing::PrintToString(c.sizes);
    EXPECT_EQ(f.truncated, c.first > 0);
    EXPECT_EQ(f.next_idx, static_cast<std::int64_t>(c.sizes.size()));
  }
}

TEST(SessionTest, AClosedSessionRefusesInputAndSize) {
  Session s("id", std::string(kModePipe), "");
  EXPECT_EQ(s.Write("x").error().Text(), kErrSessionNoStdin);
  EXPECT_TRUE(s.Resize(80, 25)) << "nothing to size on pipes";
  EXPECT_FALSE(s.IsClosed());
  s.Close();
  s.Close();  // once is enough
  EXPECT_TRUE(s.IsClosed());
  EXPECT_EQ(s.Write("x").error().Text(), kErrSessionClosed);
  EXPECT_EQ(s.Resize(80, 25).error().Text(), kErrSessionClosed);
}

}  // namespace
}  // namespace quillnest::shell
