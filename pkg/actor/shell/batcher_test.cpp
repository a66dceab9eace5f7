// Tests of the output batcher on a fake clock: a piece after a quiet spell
// goes out at once, pieces within the window go out together at its end,
// in flushes of at most the limit and never inside a UTF-8 character.
#include "pkg/actor/shell/batcher.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/concurrency/testing/sync.h"

namespace quillnest::shell {
namespace {

namespace wc = wendrel::concurrency;
using std::chrono::milliseconds;
using wc::testing::Eventually;

constexpr milliseconds kWindow{10};

class BatcherTest : public ::testing::Test {
 protected:
  std::shared_ptr<OutputBatcher> Make(std::size_t max_bytes = 64) {
    return OutputBatcher::New(clock_, kWindow, max_bytes, [this](std::string s) {
      std::lock_guard lock(mu_);
      flushed_.push_back(std::move(s));
    });
  }
  std::vector<std::string> Flushed() {
    std::lock_guard lock(mu_);
    return flushed_;
  }

  wc::testing::FakeClock clock_;
  std::mutex mu_;
  std::vector<std::string> flushed_;  // guarded by mu_
};

TEST_F(BatcherTest, AQuietStreamGoesOutAtOnceAFlowingOneAtTheWindowsEnd) {
  auto b = Make();
  b->Add("$ ");
  ASSERT_TRUE(Eventually([&] { return !b->Busy(); }));
  EXPECT_EQ(Flushed(), std::vector<std::string>{"$ "}) << "no wait for the first";
  b->Add("y\n");
  b->Add("y\n");
  b->Add("y\n");
  ASSERT_TRUE(clock_.WaitForTimers(1, std::chrono::seconds(5)));
  EXPECT_EQ(Flushed().size(), 1u) << "gathered while the window lasts";
  clock_.Advance(kWindow);
  ASSERT_TRUE(Eventually([&] { return Flushed().size() == 2; }));
  EXPECT_EQ(Flushed()[1], "y\ny\ny\n");
  ASSERT_TRUE(Eventually([&] { return !b->Busy(); }));
  clock_.Advance(kWindow * 2);
  b->Add("$ ");
  ASSERT_TRUE(Eventually([&] { return Flushed().size() == 3; })) << "quiet again: at once";
  b->Finish();
}

TEST_F(BatcherTest, FlushesAtMostTheLimitAndWholeCharacters) {
  // "中" is three bytes: E4 B8 AD.
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<std::string> flushed;
  };
  const Case cases[] = {
      {"a long piece in flushes of the limit", {"abcdefghij"}, {"abcd", "efgh", "ij"}},
      {"a character across the limit goes whole into the next",
       {"ab\xE4\xB8\xAD"
        "c"},
       {"ab",
        "\xE4\xB8\xAD"
        "c"}},
      {"a character split between reads waits for its rest", {"x\xE4", "\xB8\xAD"}, {"x", "\xE4\xB8\xAD"}},
      {"the end flushes an incomplete character as it is", {"z\xE4\xB8"}, {"z", "\xE4\xB8"}},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mu_);
      flushed_.clear();
    }
    auto b = Make(4);
    for (const std::string& p : c.pieces) {
      b->Add(p);
      // Each read after a quiet spell: it goes out at once.
      ASSERT_TRUE(Eventually([&] { return !b->Busy(); })) << c.name;
      clock_.Advance(kWindow);
    }
    b->Finish();
    std::string seen, want;
    for (const std::string& f : Flushed()) seen += "[" + f + "]";
    for (const std::string& f : c.flushed) want += "[" + f + "]";
    EXPECT_EQ(seen, want) << c.name;
  }
}

TEST(WholeCharactersTest, TheHeadThatEndsOnACharacterBoundary) {
  struct Case {
    std::string bytes;
    std::size_t whole;
  };
  const Case cases[] = {
      {"", 0},         {"abc", 3},       {"a\xE4", 1}, {"a\xE4\xB8", 1}, {"a\xE4\xB8\xAD", 4}, {"\xF0\x9F\x98", 0},
      {"\x80\x80", 2}, {"a\xC3\xA9", 3}, {"a\xC3", 1}, {"\xFF", 1}};
  for (const Case& c : cases) EXPECT_EQ(WholeCharacters(c.bytes), c.whole) << testing::PrintToString(c.bytes);
}

}  // namespace
}  // namespace quillnest::shell
