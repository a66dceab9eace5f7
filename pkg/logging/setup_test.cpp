/*
 * Opens the backend logging twice on one temporary folder and checks that the second ring starts
 * with what the first run logged. The suite runs once per store kind, and a separate test covers
 * how retention days are converted.
 */
#include "pkg/logging/setup.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "pkg/logging/std_logger.h"

namespace quillnest::logging {
namespace {

namespace fs = std::filesystem;

class BackendLoggingTest : public ::testing::TestWithParam<std::string> {
 protected:
  BackendLoggingTest() {
    std::string tmpl = (fs::temp_directory_path() / "qn-setup-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer.
    data_ = ::mkdtemp(tmpl.data());
  }
  ~BackendLoggingTest() override {
    // With an error code remove_all reports failure instead of throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(data_, ec);
  }
  std::string data_;
};

// What was logged in one run is back in the ring of the next, whichever
// store the settings chose; the standard logger feeds the ring meanwhile.
TEST_P(BackendLoggingTest, RefillsTheRingFromTheStoreOfTheLastRun) {
  BackendLoggingOptions options{data_, GetParam(), 0, false};
  {
    auto logging = OpenBackendLogging(options);
    ASSERT_TRUE(logging.has_value()) << logging.error().Text();
    LogEntry e;
    // Far older than the seven days that retention 0 stands for. It still returns because the
    // second opening refills the ring before its clean-up runs.
    e.Timestamp = "2024-05-01T10:00:00Z";
    e.Level = "warn";
    e.Message = "from the first run";
    logging->ring->Append(e);
    StandardLogger().Print("a plain line");
    // Must finish before the folder is opened again, as it completes the queued writes and closes
    // the stores.
    ASSERT_TRUE(CloseBackendLogging(*logging));
  }
  auto logging = OpenBackendLogging(options);
  ASSERT_TRUE(logging.has_value());
  auto all = logging->ring->All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Message, "from the first run");
  EXPECT_EQ(all[1].Message, "a plain line");
  EXPECT_TRUE(CloseBackendLogging(*logging));
  EXPECT_TRUE(fs::is_directory(data_ + "/logs/console"));
}

INSTANTIATE_TEST_SUITE_P(Stores, BackendLoggingTest, ::testing::Values("fs", "leveldb"));

TEST(RetentionOf, BelowOneDayMeansAWeek) {
  EXPECT_EQ(RetentionOf(0), std::chrono::hours(24 * 7));
  EXPECT_EQ(RetentionOf(-3), std::chrono::hours(24 * 7));
  EXPECT_EQ(RetentionOf(2), std::chrono::hours(48));
}

}  // namespace
}  // namespace quillnest::logging
