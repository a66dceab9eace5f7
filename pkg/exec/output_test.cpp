// Tests of UTF-8 repair, head-and-tail truncation and its bounded capture,
// exit-code texts, the working folder check, the time limits and the
// program lookup.
#include "pkg/exec/output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "pkg/exec/launch.h"

namespace quillnest::exec {
namespace {

namespace fs = std::filesystem;

// Checks the exec helpers against fixed expected values, plus one randomized comparison of the
// streaming capture with one-shot truncation. The tests share only this constant, the three UTF-8
// bytes of U+FFFD. The folder and lookup tests work on real files in the temporary directory,
// under names that carry the process id so that concurrent runs don't collide, and the lookup test
// also reads the PATH it inherits.
const std::string kFFFD = "\xEF\xBF\xBD";

TEST(SanitizeUTF8Test, EachInvalidRunBecomesOneReplacement) {
  struct Case {
    std::string in, out;
  };
  // The literals are split after \xFF and \xFD because a hex escape takes every hex digit that
  // follows: "\xFFb" would be read as one oversized escape. The last case shows that a cut-short
  // sequence ends where a valid one starts, so the euro sign after it survives.
  const Case cases[] = {
      {"plain", "plain"},
      {"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xFF\xFEok", kFFFD + "ok"},
      {"a\xFF"
       "b\xFE\xFD"
       "c",
       "a" + kFFFD + "b" + kFFFD + "c"},
      {"\xC3", kFFFD},              // cut short
      {"\xE2\x82", kFFFD},          // cut short, one run
      {"\xC0\xAF", kFFFD},          // overlong
      {"\xED\xA0\x80", kFFFD},      // surrogate
      {"\xF4\x90\x80\x80", kFFFD},  // past U+10FFFF
      {"x\xE2\x82\xE2\x82\xAC", "x" + kFFFD + "\xE2\x82\xAC"},
  };
  // PrintToString escapes the raw bytes, so a failure on invalid input stays readable.
  for (const Case& c : cases) EXPECT_EQ(SanitizeUTF8(c.in), c.out) << ::testing::PrintToString(c.in);
}

TEST(TruncateHeadTailTest, KeepsHeadAndTailOnCharacterBoundaries) {
  auto [same, cut] = TruncateHeadTail("short", 30000);
  EXPECT_EQ(same, "short");
  EXPECT_FALSE(cut);

  const std::string ascii(40000, 'a');
  auto [text, truncated] = TruncateHeadTail(ascii, 30000);
  EXPECT_TRUE(truncated);
  // Half the limit is 15000. The tail takes all of it, but the head stops before the character
  // that starts at byte 14999, so 40000 - 14999 - 15000 = 10001 bytes go. The note itself is not
  // counted against the limit.
  const std::string note = "\n... [10001 bytes truncated] ...\n";
  EXPECT_EQ(text, std::string(14999, 'a') + note + std::string(15000, 'a'));

  // Two-byte characters: no character is split at either window's edge.
  std::string wide;
  // Twenty two-byte characters make 40 bytes, with a character starting at every even offset. A
  // tail of 5 bytes would begin at 35, inside a character, so it moves on to 36.
  for (int i = 0; i < 20; ++i) wide += "\xC3\xA9";
  auto [w, wcut] = TruncateHeadTail(wide, 10);
  EXPECT_TRUE(wcut);
  // half = 5: the head ends before the start at 4, the tail begins at 36.
  EXPECT_EQ(w, "\xC3\xA9\xC3\xA9" + std::string("\n... [32 bytes truncated] ...\n") + "\xC3\xA9\xC3\xA9");
}

// The capture keeps only what the final text shows and gives the same text
// as truncating everything at once, however the stream is cut.
TEST(HeadTailCaptureTest, MatchesTruncatingTheWholeText) {
  // The fixed seed repeats the same engine sequence on each run, so a failing round can be
  // reproduced.
  std::mt19937 rng(93);
  // Widths of one to four bytes let the window edges fall inside characters as well as between
  // them.
  const std::string alphabet[] = {"a", "\n", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  for (int round = 0; round < 300; ++round) {
    const std::size_t limit = std::uniform_int_distribution<std::size_t>(2, 64)(rng);
    std::string all;
    HeadTailCapture capture(limit);
    // Zero pieces, and empty pieces below, cover a capture that received nothing.
    const int pieces = std::uniform_int_distribution<int>(0, 12)(rng);
    for (int p = 0; p < pieces; ++p) {
      std::string piece;
      const int n = std::uniform_int_distribution<int>(0, 40)(rng);
      for (int i = 0; i < n; ++i) piece += alphabet[std::uniform_int_distribution<int>(0, 4)(rng)];
      all += piece;
      capture.Append(piece);
    }
    ASSERT_EQ(capture.Final(), TruncateHeadTail(all, limit)) << "limit " << limit << " text " << all;
    // Size counts all bytes appended, not just those the capture still holds.
    ASSERT_EQ(capture.Size(), all.size());
  }
}

TEST(InterpretExitCodeTest, Table) {
  // Codes above 128 mean 128 plus a signal number, so 143 is signal 15; 130, 137 and 139 have
  // texts of their own instead. Codes without a known meaning give an empty text.
  const std::pair<int, std::string> cases[] = {
      {0, "success"},
      {1, "general error"},
      {2, "misuse of shell builtin"},
      {3, ""},
      {124, ""},
      {126, "command not executable"},
      {127, "command not found"},
      {128, "invalid exit argument"},
      {130, "interrupted (Ctrl+C)"},
      {137, "killed (SIGKILL)"},
      {139, "segmentation fault"},
      {143, "fatal signal 15"},
      {129, "fatal signal 1"},
      {-1, ""},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(InterpretExitCode(code), text) << code;
}

TEST(TimeLimitTest, DefaultsAndTexts) {
  // Anything below 1000 ms, zero and negatives included, falls back to 30000; 1000 itself is the
  // smallest value kept.
  const std::pair<std::int32_t, std::int64_t> limits[] = {{0, 30000},   {500, 30000},     {999, 30000},
                                                          {1000, 1000}, {120000, 120000}, {-5, 30000}};
  for (const auto& [given, used] : limits) EXPECT_EQ(EffectiveTimeoutMs(given), used) << given;
  // Once a larger unit appears, the smaller ones stay even at zero (2m0s), while a fraction loses
  // its trailing zeros (1.5s).
  const std::pair<std::int64_t, std::string> texts[] = {{30000, "30s"},   {1500, "1.5s"},      {90000, "1m30s"},
                                                        {120000, "2m0s"}, {3600000, "1h0m0s"}, {1001, "1.001s"}};
  for (const auto& [ms, text] : texts) EXPECT_EQ(FormatDuration(ms), text) << ms;
}

TEST(ResolveShellDirTest, FolderFileAndMissing) {
  const fs::path dir = fs::temp_directory_path() / ("qn-shelldir-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "file.txt") << "x";
  const std::string d = dir.string();
  struct Case {
    std::string in, dir, warning, error;
  };
  // A path below a regular file reports stat's own error, unlike a plainly missing folder. An
  // empty input stays empty and gives no warning.
  const Case cases[] = {
      {"", "", "", ""},
      {d, d, "", ""},
      {d + "/file.txt", d, "[quillnest diagnostic: Dir \"" + d + "/file.txt\" is a file; ran in parent \"" + d + "\"]",
       ""},
      {d + "/missing", "", "", "dir \"" + d + "/missing\" does not exist"},
      {d + "/file.txt/x", "", "", "dir \"" + d + "/file.txt/x\": stat " + d + "/file.txt/x: not a directory"},
  };
  for (const Case& c : cases) {
    zarvo::base::Result<ShellDir> r = ResolveShellDir(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
    EXPECT_EQ(r->dir, c.dir);
    EXPECT_EQ(r->warning, c.warning);
  }
  fs::remove_all(dir);
}

TEST(ProgramLookupTest, ExtraFoldersFirstThenPath) {
  const fs::path dir = fs::temp_directory_path() / ("qn-lookup-" + std::to_string(::getpid()));
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "tool") << "#!/bin/sh\n";
  std::ofstream(dir / "plain") << "not executable";
  ::chmod((dir / "tool").c_str(), 0755);
  const std::vector<std::string> extra{dir.string()};
  EXPECT_EQ(LookPathWithExtras("tool", extra), (dir / "tool").string());
  // Folders usually carry execute bits too, so a check of the mode alone would accept this one.
  EXPECT_EQ(LookPathWithExtras("sub", extra), "") << "a folder is no program";
  EXPECT_NE(LookPathWithExtras("sh", extra), "") << "then PATH";
  // A name with a slash comes back unchanged, though no such file was created here.
  EXPECT_EQ(LookPathWithExtras("./rel/x", extra), "./rel/x");
  EXPECT_EQ(LookPathWithExtras("", extra), "");
  EXPECT_EQ(LookPathWithExtras("qn-no-such-program", {}), "");

  EXPECT_TRUE(EnvWithExtras({}).empty()) << "no extras: inherit";
  const std::vector<std::string> env = EnvWithExtras({"/x", "/y"});
  // PATH may be unset, and building a std::string from a null pointer is undefined.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  EXPECT_NE(std::find(env.begin(), env.end(), "PATH=/x:/y:" + old_path), env.end());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillnest::exec
