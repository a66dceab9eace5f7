/*
 * Runs the built-in commands through the process-wide registry by name and compares the text or
 * error that comes back; the uptime format is checked directly. The tests share one registry, so
 * the expected lists must match exactly the commands registered in this program, and the one test
 * that registers a command of its own does it inside a death test's child process.
 */
#include "pkg/debugcmd/debugcmd.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "zarvo/base/text.h"

namespace quillnest::debugcmd {
namespace {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;

zb::Result<std::string> Exec(std::string_view name, std::vector<std::string> args = {}) {
  return Dispatch(wc::Background(), name, args);
}

TEST(DebugCmdTest, BuiltinsAreListedByName) {
  std::vector<std::string> names;
  for (const CommandPtr& c : All()) names.push_back(c->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"help", "loglevel", "uptime", "version"}));
}

TEST(DebugCmdTest, HelpListsEveryCommandWhateverTheArguments) {
  const std::string want =
      "Available debug commands:\n\n"
      "  help         List all debug commands\n"
      "  loglevel     Show current log level (query-only; runtime level is not adjustable)\n"
      "  uptime       Show process uptime\n"
      "  version      Show quillnest version\n";
  // The "?" stands in for a failed call, so an error shows up as a text mismatch.
  EXPECT_EQ(Exec("help").value_or("?"), want);
  EXPECT_EQ(Exec("help", {"x", "y"}).value_or("?"), want);
}

TEST(DebugCmdTest, LoglevelAnswersOnlyWithoutArguments) {
  EXPECT_EQ(Exec("loglevel").value_or("?"), "current log level: info");
  // A single empty string is still an argument: the refusal goes by the number of arguments, not
  // by their content.
  for (const std::vector<std::string>& args : {std::vector<std::string>{""}, std::vector<std::string>{"debug"}}) {
    auto got = Exec("loglevel", args);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), kErrLoglevelQueryOnly);
  }
}

TEST(DebugCmdTest, UnknownNamesWrapTheSentinel) {
  // "HELP" shows that lookup does not fold letter case, and the empty name is treated as one more
  // unknown name.
  for (std::string_view name : {"HELP", "", "nope"}) {
    auto got = Exec(name);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(kErrUnknownCommand));
    EXPECT_EQ(got.error().Text(), "debugcmd: unknown command: " + zb::Quote(name));
  }
}

TEST(DebugCmdTest, UptimeAndVersionAnswer) {
  EXPECT_TRUE(Exec("uptime").value_or("?").starts_with("up "));
  auto version = Exec("version");
  ASSERT_TRUE(version.has_value());
  EXPECT_FALSE(version->empty());
  EXPECT_FALSE(version->ends_with('\n'));
  // The tests run in this source folder, which holds no version file.
  if (std::getenv("QUILLNEST_VERSION") == nullptr) {
    EXPECT_EQ(*version, "dev");
  }
}

TEST(DebugCmdTest, UptimeRoundsToWholeSeconds) {
  // Rounding comes before the split into units, so 59.5 becomes 60 and then 1m0s, not 60s. Zero
  // minutes stay between hours and seconds (3605 is 1h0m5s), and hours do not roll over into days:
  // 177123.2 gives 49h12m3s.
  const std::pair<double, std::string_view> cases[] = {
      {0, "0s"}, {0.4, "0s"}, {42, "42s"}, {59.5, "1m0s"}, {3605, "1h0m5s"}, {49 * 3600 + 12 * 60 + 3.2, "49h12m3s"},
  };
  for (auto [seconds, want] : cases) EXPECT_EQ(FormatUptime(seconds), want) << seconds;
}

// Only the name matters here: it collides with the built-in "help".
class Twice final : public Command {
 public:
  zb::Result<std::string> Exec(const wc::ContextPtr&, const std::vector<std::string>&) const override { return ""; }
  std::string Name() const override { return "help"; }
  std::string ShortHelp() const override { return ""; }
};

TEST(DebugCmdDeathTest, ADuplicateNameStopsTheProgram) {
  EXPECT_DEATH(Register(std::make_shared<Twice>()), "debugcmd: duplicate command \"help\"");
}

}  // namespace
}  // namespace quillnest::debugcmd
