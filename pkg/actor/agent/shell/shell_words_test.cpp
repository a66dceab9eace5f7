// Tests of the agent's command-line words: splitting, quoting that splits
// back into its words, and the readers over generated hostile lines (the
// deny list's own tests sit with it, in pkg/exec/safety).
#include "pkg/actor/agent/shell/shell_words.h"

#include "pkg/actor/agent/shell/shell_paths.h"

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
    (void)CommandLinePaths(line, PathPlace{"/p", "/home/u"});
    for (const Words& command : ShellLineCommands(line)) ASSERT_FALSE(command.empty()) << line;
  }
}

}  // namespace
}  // namespace quillnest::agent::shell
