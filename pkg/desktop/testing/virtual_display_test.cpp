#include "pkg/desktop/testing/virtual_display.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace quillnest::desktop::testing {
namespace {

using std::chrono::milliseconds;

TEST(RunProgramTest, AnswersWhatTheProgramWroteOrWhyItFailed) {
  auto out = RunProgram({"sh", "-c", "printf 'to out'; printf 'to err' >&2"});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "to out");

  // A program that writes more than a pipe holds to its error output
  // before its standard output is not left waiting on the first.
  auto both = RunProgram({"sh", "-c", "head -c 200000 /dev/zero >&2; printf done"});
  ASSERT_TRUE(both) << both.error().Text();
  EXPECT_EQ(*both, "done");

  auto failed = RunProgram({"sh", "-c", "printf 'why' >&2; exit 3"});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("why"), std::string::npos) << failed.error().Text();
}

TEST(RunProgramTest, AProgramPastItsLimitIsKilledWithWhatItStarted) {
  // The child keeps the pipes open as well: it must go with the program.
  const auto start = std::chrono::steady_clock::now();
  auto hung = RunProgram({"sh", "-c", "sleep 30 & printf 'waiting' >&2; wait"}, {}, milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(hung);
  EXPECT_NE(hung.error().Text().find("sh did not end within 300 ms: waiting"), std::string::npos)
      << hung.error().Text();
  EXPECT_LT(took, std::chrono::seconds(20));
}

}  // namespace
}  // namespace quillnest::desktop::testing
