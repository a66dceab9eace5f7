// Tests of the command-line readers: word splitting, the shell's reading
// of a line, rm's options, the safety check over hostile command lines, the
// flag parser and quoting that splits back into its words.
#include "pkg/actor/agent/shell/shell_words.h"

#include <random>

#include <gtest/gtest.h>

namespace quillnest::agent::shell {
namespace {

using Words = std::vector<std::string>;

TEST(ShellWordsTest, SplitsLikeAShell) {
  struct Case {
    std::string line;
    Words words;
  };
  const Case cases[] = {
      {"ls  -la\tdir\n", {"ls", "-la", "dir"}},
      {R"(grep 'a "b' x)", {"grep", "a \"b", "x"}},
      {R"(echo "a \"q\" \$x \n")", {"echo", "a \"q\" $x \\n"}},
      {R"(a\b '' "")", {"a\\b"}},
      {R"(x"y z"w)", {"xy zw"}},
  };
  for (const Case& c : cases) {
    auto words = SplitArgs(c.line);
    ASSERT_TRUE(words) << c.line;
    EXPECT_EQ(*words, c.words) << c.line;
  }
  for (const char* bad : {"ls 'dir", "ls \"dir"}) {
    EXPECT_EQ(SplitArgs(bad).error().Text(), kErrUnbalancedQuotes) << bad;
  }
}

TEST(ShellWordsTest, SafetyCheckRefusesDeniedAndRootRemovals) {
  const std::string denied_rm(kErrDangerousRm);
  struct Case {
    std::string command;
    Words args;
    std::string error;  // empty: allowed
  };
  const Case cases[] = {
      {"/usr/bin/sudo", {"ls"}, R"(shell: command "sudo" is not allowed)"},
      {"\\sudo", {"ls"}, R"(shell: command "sudo" is not allowed)"},
      {"wget", {}, R"(shell: command "wget" is not allowed)"},
      {"curl", {"x"}, ""},
      // Every spelling of a recursive removal.
      {"rm", {"-rf", "/"}, denied_rm},
      {"rm", {"-fr", "/"}, denied_rm},
      {"rm", {"-r", "/"}, denied_rm},
      {"rm", {"-R", "/"}, denied_rm},
      {"rm", {"-fR", "/"}, denied_rm},
      {"rm", {"-Rf", "/"}, denied_rm},
      {"rm", {"-vfr", "/"}, denied_rm},
      {"rm", {"-r", "-f", "/"}, denied_rm},
      {"rm", {"/", "-r"}, denied_rm},
      {"rm", {"--recursive", "/a"}, denied_rm},
      {"rm", {"--rec", "--force", "/"}, denied_rm},
      {"rm", {"-r", "--", "/"}, denied_rm},
      {"/bin/rm", {"-r", "/"}, denied_rm},
      // Every spelling of a protected folder.
      {"rm", {"-rf", "/*"}, denied_rm},
      {"rm", {"-rf", "//"}, denied_rm},
      {"rm", {"-rf", "/./"}, denied_rm},
      {"rm", {"-rf", "/tmp/.."}, denied_rm},
      {"rm", {"-rf", "/usr/../b/"}, denied_rm},
      {"rm", {"-rf", "~"}, denied_rm},
      {"rm", {"-rf", "~/"}, denied_rm},
      {"rm", {"-rf", "~/*"}, denied_rm},
      {"rm", {"-rf", "~root"}, denied_rm},
      {"rm", {"-rf", "$HOME"}, denied_rm},
      {"rm", {"-rf", "${HOME}/."}, denied_rm},
      {"rm", {"-rf", "ok", "~"}, denied_rm},
      // Allowed: not recursive, not protected, or no option at all.
      {"rm", {"-rf", "/ab"}, ""},
      {"rm", {"-rf", "~/build"}, ""},
      {"rm", {"-rf", "$HOMEDIR"}, ""},
      {"rm", {"-f", "/"}, ""},
      {"rm", {"--force", "/"}, ""},
      {"rm", {"--", "-r", "/"}, ""},  // after "--", "-r" is a file
      {"rm", {"-rf", "build"}, ""},
      {"rmdir", {"-r", "/"}, ""},
  };
  for (const Case& c : cases) {
    auto st = CheckBashSafety(c.command, c.args);
    EXPECT_EQ(st ? std::string() : st.error().Text(), c.error) << c.command << " " << ::testing::PrintToString(c.args);
  }
}

TEST(ShellWordsTest, ReadsRmOptionsAsRmDoes) {
  struct Case {
    Words args;
    bool recursive;
    bool force;
    Words operands;
  };
  const Case cases[] = {
      {{"-R", "dir"}, true, false, {"dir"}},
      {{"-fR", "a", "b"}, true, true, {"a", "b"}},
      {{"a", "--recursive"}, true, false, {"a"}},
      {{"--r", "--fo", "a"}, true, true, {"a"}},
      {{"--recursive=x", "a"}, true, false, {"a"}},
      {{"-", "-i", "--dir"}, false, false, {"-"}},
      {{"--", "-rf", "--"}, false, false, {"-rf", "--"}},
  };
  for (const Case& c : cases) {
    const RmOptions rm = ReadRmOptions(c.args);
    EXPECT_EQ(rm.recursive, c.recursive) << ::testing::PrintToString(c.args);
    EXPECT_EQ(rm.force, c.force) << ::testing::PrintToString(c.args);
    EXPECT_EQ(rm.operands, c.operands) << ::testing::PrintToString(c.args);
  }
}

TEST(ShellWordsTest, ReadsALineAsTheShellDoes) {
  struct Case {
    std::string line;
    std::vector<Words> commands;
  };
  const Case cases[] = {
      {"rm -rf /", {{"rm", "-rf", "/"}}},
      {R"(\rm \-rf \/)", {{"rm", "-rf", "/"}}},
      {R"(rm -rf \' / \')", {{"rm", "-rf", "'", "/", "'"}}},
      {"r'm' \"-r\"f '' x", {{"rm", "-rf", "", "x"}}},
      {"ls; rm -r /&&echo a|wc\nx", {{"ls"}, {"rm", "-r", "/"}, {"echo", "a"}, {"wc"}, {"x"}}},
      {"FOO=1 rm -r / >out", {{"rm", "-r", "/", "out"}}},
      {"if true; then rm -R ~; fi", {{"true"}, {"rm", "-R", "~"}}},
      {"echo $(rm -r /) `ls`", {{"echo", "$"}, {"rm", "-r", "/"}, {"ls"}}},
      {"x #'\nrm -r /\n'", {{"x"}, {"rm", "-r", "/"}, {""}}},
      {"a\\\nb \"c\\\nd\"", {{"ab", "cd"}}},
      {"rm -r '/", {{"rm", "-r", "/"}}},  // an open quote still shows its text
      {"  ;; ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ShellLineCommands(c.line), c.commands) << c.line;
}

TEST(ShellWordsTest, LineSafetyCheckReadsEveryCommand) {
  const char* refused[] = {
      "rm -r /",        "rm -R /",          "rm -rf /",       "rm -rf ~",        "rm -r -f /",
      "rm -fR /*",      "echo hi; rm -r /", "true && rm -r ~", R"(\rm -r \/)",    R"(rm -rf \' / \')",
      "rm -rf \"$HOME\"", "{ rm -r /; }",   "sudo ls",         "ls | /usr/bin/nc x 1", "X=1 rm -rf //",
  };
  for (const char* line : refused) EXPECT_FALSE(CheckShellLineSafety(line)) << line;
  const char* allowed[] = {"rm -rf build", "rm -R dir", "echo rm -rf /", "rm -- -r /", "ls /", ""};
  for (const char* line : allowed) EXPECT_TRUE(CheckShellLineSafety(line)) << line;
}

std::string Joined(const Words& words) {
  std::string line;
  for (const std::string& w : words) line += (line.empty() ? "" : " ") + QuoteShellWord(w);
  return line;
}

TEST(ShellWordsTest, QuotedWordsSplitBackIntoThemselves) {
  const Words hostile[] = {
      {"x\\\" / \"y"},
      {"a\rb", "c\nd", "e\tf g"},
      {"\\", "\\\\", "end\\"},
      {"'", "\"", "'\"'", "it's"},
      {"$HOME", "`id`", "\"$x\"", "\\$y", "\\`z`"},
      {"-rf", "/", "plain/path.txt"},
  };
  for (const Words& words : hostile) {
    auto back = SplitArgs(Joined(words));
    ASSERT_TRUE(back) << Joined(words);
    EXPECT_EQ(*back, words) << Joined(words);
  }
  EXPECT_EQ(QuoteShellWord("say \"hi\""), R"("say \"hi\"")");
  EXPECT_EQ(QuoteShellWord("plain"), "plain");
}

// Words from the characters the splitter treats specially, and lines of
// them: quoting round-trips, and no reader fails on any line.
TEST(ShellWordsTest, GeneratedWordsAndLines) {
  constexpr std::string_view kAlphabet = " \t\r\n'\"\\$`;|&()<>#~/-rRfa";
  std::mt19937 rng(20261227);
  auto text = [&](std::size_t max) {
    std::string s(std::uniform_int_distribution<std::size_t>(1, max)(rng), ' ');
    for (char& c : s) c = kAlphabet[std::uniform_int_distribution<std::size_t>(0, kAlphabet.size() - 1)(rng)];
    return s;
  };
  for (int round = 0; round < 5000; ++round) {
    Words words(std::uniform_int_distribution<int>(1, 5)(rng));
    for (std::string& w : words) w = text(8);
    auto back = SplitArgs(Joined(words));
    ASSERT_TRUE(back) << Joined(words);
    ASSERT_EQ(*back, words) << Joined(words);

    const std::string line = text(40);
    (void)SplitArgs(line);
    (void)CheckShellLineSafety(line);
    for (const Words& command : ShellLineCommands(line)) ASSERT_FALSE(command.empty()) << line;
  }
}

}  // namespace
}  // namespace quillnest::agent::shell
