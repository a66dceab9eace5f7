// The runtime log hook: what reaches the ring and what is echoed.
#include "pkg/logging/hook.h"

#include <atomic>
#include <cmath>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/logging/entry.h"
#include "pkg/logging/ring.h"
#include "wendrel/concurrency/bounded_queue.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"

namespace quillnest::logging {
namespace {

using std::chrono::seconds;

class HookTest : public ::testing::Test {
 protected:
  std::string NextLine() {
    std::optional<std::string> line = lines_->PopFor(seconds(10));
    EXPECT_TRUE(line) << "no echo";
    return line.value_or("");
  }
  std::vector<LogEntry> Kept() { return ring_->All(); }

  std::shared_ptr<Ring> ring_ = std::make_shared<Ring>(100);
  std::shared_ptr<wendrel::concurrency::BoundedQueue<std::string>> lines_ =
      std::make_shared<wendrel::concurrency::BoundedQueue<std::string>>(100);
  EchoHook echo_ = NewHook("info", ring_, [lines = lines_](std::string_view line) { lines->Push(std::string(line)); });
  wendrel::actor::LogHook hook_ = echo_.hook;
};

TEST_F(HookTest, LevelsBelowTheMinimumGoNowhere) {
  struct Case {
    std::string level;
    bool kept;
  };
  const Case cases[] = {{"debug", false}, {"DEBUG", false}, {"info", true},
                        {"WARN", true},   {"error", true},  {"trace", true}};
  for (const Case& c : cases) {
    // The level check a logger asks first answers as the hook decides.
    EXPECT_EQ(echo_.enabled(c.level), c.kept) << c.level;
    hook_(c.level, "m-" + c.level, "", {});
  }
  std::vector<std::string> kept_levels;
  for (const LogEntry& e : Kept()) kept_levels.push_back(e.Level);
  EXPECT_THAT(kept_levels, ::testing::ElementsAre("info", "WARN", "error", "trace")) << "levels are kept as given";
  for (std::string_view level : {"info", "WARN", "error", "trace"}) {
    EXPECT_THAT(NextLine(), ::testing::HasSubstr(fmt::format(R"("level":"{}","msg":"m-{}"}})", level, level)));
  }
  EXPECT_FALSE(lines_->PopFor(std::chrono::milliseconds(50))) << "debug records are not echoed";
}

TEST_F(HookTest, EntriesAreCleanedAndEchoedAsOneJSONLine) {
  hook_("info", "bad \xff byte", "a.cpp:12",
        {{"err", std::string("boom")}, {"b", std::string("x\xfey")}, {"a", std::int64_t{1}}});
  hook_("info", "bare", "", {});
  const std::vector<LogEntry> kept = Kept();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].Message, "bad \xef\xbf\xbd byte");
  EXPECT_EQ(kept[0].Caller, "a.cpp:12");
  zarvo::base::Result<zarvo::base::Time> at = zarvo::base::Time::ParseRFC3339(kept[0].Timestamp);
  ASSERT_TRUE(at) << kept[0].Timestamp;
  EXPECT_LT(std::abs(std::chrono::duration_cast<seconds>(zarvo::base::Time::Now().Sub(*at)).count()), 60);

  // The time stamp aside, the lines are exact.
  auto without_ts = [](const std::string& line) {
    return std::regex_replace(line, std::regex(R"("ts":"[^"]+")"), R"("ts":"T")");
  };
  EXPECT_EQ(without_ts(NextLine()),
            "{\"ts\":\"T\",\"level\":\"info\",\"caller\":\"a.cpp:12\",\"msg\":\"bad \xef\xbf\xbd byte\","
            "\"fields\":{\"a\":1,\"b\":\"x\xef\xbf\xbdy\",\"err\":\"boom\"}}\n");
  EXPECT_EQ(without_ts(NextLine()), "{\"ts\":\"T\",\"level\":\"info\",\"msg\":\"bare\"}\n");
}

TEST_F(HookTest, AValueJSONCannotHoldStillReachesTheRing) {
  hook_("info", "nan", "", {{"v", std::nan("")}});
  EXPECT_EQ(Kept().size(), 1u);
  EXPECT_EQ(NextLine(), "\n");
}

TEST(Hook, AFlushReturnsOnceEveryEarlierLineIsWritten) {
  // A slow console: each write takes a while, so lines queue up behind it.
  auto written = std::make_shared<std::atomic<int>>(0);
  EchoHook echo = NewHook("info", nullptr, [written](std::string_view) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    written->fetch_add(1);
  });
  for (int i = 0; i < 20; ++i) echo.hook("info", "line", "", {});
  ASSERT_TRUE(echo.flush(seconds(10)));
  EXPECT_EQ(written->load(), 20);
}

TEST(Hook, WithoutARingOnlyEchoes) {
  auto lines = std::make_shared<wendrel::concurrency::BoundedQueue<std::string>>(4);
  wendrel::actor::LogHook hook =
      NewHook("warn", nullptr, [lines](std::string_view l) { lines->Push(std::string(l)); }).hook;
  hook("info", "quiet", "", {});
  hook("error", "loud", "", {});
  std::optional<std::string> line = lines->PopFor(seconds(10));
  ASSERT_TRUE(line);
  EXPECT_THAT(*line, ::testing::HasSubstr(R"("msg":"loud")"));
}

// The console shows only what needs the user; the ring, and the data
// folder's logs behind it, keep every line at the minimum.
TEST(Hook, TheEchoCanTakeLessThanTheRing) {
  auto ring = std::make_shared<Ring>(10);
  auto lines = std::make_shared<wendrel::concurrency::BoundedQueue<std::string>>(4);
  EchoHook echo = NewHook("info", "error", ring, [lines](std::string_view l) { lines->Push(std::string(l)); });
  echo.hook("info", "starting", "", {});
  echo.hook("warn", "odd", "", {});
  echo.hook("error", "broken", "", {});
  ASSERT_TRUE(echo.flush(seconds(10)));
  EXPECT_EQ(ring->All().size(), 3u);
  std::optional<std::string> line = lines->PopFor(seconds(10));
  ASSERT_TRUE(line);
  EXPECT_THAT(*line, ::testing::HasSubstr(R"("msg":"broken")"));
  EXPECT_FALSE(lines->PopFor(std::chrono::milliseconds(0))) << "only the error is echoed";
}

}  // namespace
}  // namespace quillnest::logging
