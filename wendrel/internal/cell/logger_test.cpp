/*
 * Checks argument pairing and value rendering on tables of cases, then whole log calls through a
 * recording hook and captured standard error, and last the path shortening on a temporary
 * directory tree. Fields are compared in their PlainText form, so a fault in rendering can also
 * show up in the tests of pairing and of the hook. Expected caller positions spell out this file's
 * place in the source tree and must change if it moves.
 */
#include "wendrel/internal/cell/logger.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <source_location>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wendrel::internal::cell {
namespace {

namespace fs = std::filesystem;
namespace zs = zarvo::schema;

// Rendering to text in an ordered map lets the expected fields be written as plain literals and
// compared with ==.
std::map<std::string, std::string> Plain(const actor::LogFields& fields) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : fields) out[k] = PlainText(v);
  return out;
}

TEST(LoggerTest, ParseArgsNamesKeysByPosition) {
  struct Case {
    actor::LogArgs args;
    std::map<std::string, std::string> want;
  };
  // In order: no arguments, an unpaired last value at index 2, a key that is not text, and a
  // repeated key whose second value replaces the first.
  const std::vector<Case> cases = {
      {{}, {}},
      {{"k", 1, "x"}, {{"k", "1"}, {"arg2", "x"}}},
      {{42, "v"}, {{"arg0", "v"}}},
      {{"k", 1, "k", 2}, {{"k", "2"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(Plain(ParseArgs(c.args)), c.want);
}

TEST(LoggerTest, PlainTextOfValues) {
  struct Case {
    zs::Any value;
    std::string want;
  };
  // The map case relies on std::map visiting its keys in sorted order; an unordered map would
  // leave the expected text open.
  const std::vector<Case> cases = {
      {zs::Any(), "<nil>"},
      {std::string("text"), "text"},
      {true, "true"},
      {std::int32_t{-3}, "-3"},
      {std::vector<std::string>{"a", "b"}, "[a b]"},
      {std::map<std::string, int>{{"k", 1}, {"l", 2}}, "map[k:1 l:2]"},
  };
  for (const Case& c : cases) EXPECT_EQ(PlainText(c.value), c.want);
}

TEST(LoggerTest, HookReceivesEachEntryOnce) {
  struct Seen {
    std::string level, message, caller;
    std::map<std::string, std::string> fields;
  };
  std::vector<Seen> seen;
  auto logger = NewDefaultLogger(
      [&](std::string_view level, std::string_view message, std::string_view caller, const actor::LogFields& fields) {
        // The views and fields are copied because the caller text and the fields are locals of
        // Log, gone once it returns.
        seen.push_back({std::string(level), std::string(message), std::string(caller), Plain(fields)});
      });
  // The + 1 stands for the logging call, which must stay on the very next line; anything inserted
  // between the two breaks the expected position.
  const int line = std::source_location::current().line() + 1;
  logger->Warn("disk low", {"free", 3});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].level, "warn");
  EXPECT_EQ(seen[0].message, "disk low");
  EXPECT_EQ(seen[0].fields, (std::map<std::string, std::string>{{"free", "3"}}));
  // The caller's position, relative to the source tree's root.
  EXPECT_EQ(seen[0].caller, "wendrel/internal/cell/logger_test.cpp:" + std::to_string(line));
}

// A logger whose hook keeps only some levels says which, and builds nothing
// of a line the hook would drop; without a check every level is kept.
TEST(LoggerTest, LinesTheHookWouldDropAreNeitherBuiltNorSent) {
  std::vector<std::string> seen;
  std::vector<std::string> asked;
  const actor::LogHook hook = [&](std::string_view level, std::string_view, std::string_view, const actor::LogFields&) {
    seen.emplace_back(level);
  };
  auto logger = NewDefaultLogger(hook, [&](std::string_view level) {
    asked.emplace_back(level);
    return level != actor::kLevelDebug;
  });
  struct Case {
    std::string_view level;
    bool kept;
  };
  const Case cases[] = {
      {actor::kLevelDebug, false}, {actor::kLevelInfo, true}, {actor::kLevelWarn, true}, {actor::kLevelError, true}};
  for (const Case& c : cases) EXPECT_EQ(logger->Enabled(c.level), c.kept) << c.level;
  // The direct Enabled calls above were recorded as well; clearing them leaves only the questions
  // Log itself asks.
  asked.clear();
  logger->Debug("dropped", {"n", 1});
  logger->Info("kept");
  logger->Warn("kept");
  logger->Error("kept");
  EXPECT_EQ(seen, (std::vector<std::string>{"info", "warn", "error"}));
  // One question per line, the dropped debug line included: a second check anywhere in Log would
  // show up here.
  EXPECT_EQ(asked, (std::vector<std::string>{"debug", "info", "warn", "error"}));
  auto everything = NewDefaultLogger(hook);
  for (const Case& c : cases) EXPECT_TRUE(everything->Enabled(c.level)) << c.level;
  everything->Debug("kept");
  EXPECT_EQ(seen.back(), "debug");
}

TEST(LoggerTest, PlainLines) {
  // The null hook is what sends the entry down the plain text path.
  auto prefixed = NewPrefixedLogger("0123456789abcdef0123456789abcdef", nullptr);
  ::testing::internal::CaptureStderr();
  // Both logging calls must follow directly, on consecutive lines: the first is expected at
  // `line`, the second at `line` + 1.
  const int line = std::source_location::current().line() + 1;
  prefixed->Info("started", {"n", 2});
  NewDefaultLogger(nullptr)->Error("bare");
  const std::string out = ::testing::internal::GetCapturedStderr();
  const std::string at = "wendrel/internal/cell/logger_test.cpp:";
  EXPECT_EQ(out, "info " + at + std::to_string(line) + " [0123456789abcdef0123456789abcdef] started n=2\n" + "error " +
                     at + std::to_string(line + 1) + " bare\n");
}

TEST(LoggerTest, ShortFileInsideAndOutsideASourceTree) {
  // mkdtemp writes the final name over the six X's, so this has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/cell_logger_test_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path base(pattern);
  fs::create_directories(base / "tree" / "pkg" / "sub");
  fs::create_directories(base / "loose" / "dir");
  // The content is irrelevant, as the search only asks for a regular file. The temporary stream
  // closes at the end of the statement, so the file exists before the first lookup caches an
  // answer.
  std::ofstream(base / "tree" / std::string(kModuleManifest)) << "{}";

  EXPECT_EQ(ShortFile((base / "tree" / "pkg" / "sub" / "a.cpp").string()), "pkg/sub/a.cpp");
  // The search climbs through the temporary directory up to "/", so this holds only while no
  // directory on that way has a manifest.
  EXPECT_EQ(FindModuleRoot((base / "loose" / "dir").string()), "");
  EXPECT_EQ(ShortFile((base / "loose" / "dir" / "b.cpp").string()), "dir/b.cpp");
  EXPECT_EQ(ShortFile("/c.cpp"), "c.cpp");
  // Relative names come from the build folder inside the tree.
  EXPECT_EQ(ShortFile("../../pkg/sub/d.cpp"), "pkg/sub/d.cpp");
  EXPECT_EQ(ShortFile("pkg/./sub/d.cpp"), "pkg/sub/d.cpp");
  // Still reached when a check above fails, since EXPECT_EQ does not end the test; the one ASSERT
  // comes before there is anything to remove.
  fs::remove_all(base);
}

}  // namespace
}  // namespace wendrel::internal::cell
