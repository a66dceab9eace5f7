// Tests of the paths a shell call names: command lines read as a shell
// reads them, a program's arguments and one outside tool's value.
#include "pkg/actor/agent/shell/shell_paths.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillnest::agent::shell {
namespace {

using Shown = std::vector<std::string>;

// Each path as its place ("/x"), or "?" and the word when it is unknown.
Shown Show(const std::vector<NamedPath>& paths) {
  Shown out;
  for (const NamedPath& p : paths) out.push_back(p.path ? *p.path : "?" + p.written);
  return out;
}

const PathPlace kAt{"/p", "/home/u"};

// `text` in single quotes, as a shell reads it back.
std::string QuoteForTest(std::string_view text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST(ShellPathsTest, CommandLinesNameWhatTheyReach) {
  struct Case {
    std::string line;
    Shown want;
  };
  const Case cases[] = {
      {"touch /tmp/x", {"/tmp/x"}},
      {"rm -rf /srv/other/", {"/srv/other"}},
      {"cat ~/.ssh/id_rsa", {"/home/u/.ssh/id_rsa"}},
      {"cat \"$HOME/.ssh/id_rsa\" ${HOME}/.aws/credentials", {"/home/u/.ssh/id_rsa", "/home/u/.aws/credentials"}},
      {"ls ../other src/../../x", {"/other", "/x"}},
      {"make && ./run.sh src/a.c -o build/out", {}},
      // Redirections, option and assignment values, brace alternatives.
      {"echo export X=1 >> ~/.bashrc 2>/dev/null", {"/home/u/.bashrc"}},
      {"cp a --target-directory=/etc; gcc -I/usr/include a.c -o../out", {"/etc", "/usr/include", "/out"}},
      {"dd if=a of=/dev/sda; ls >/dev/stdout </dev/null 2>&1", {"/dev/sda"}},
      {"cat /p/{a,../../etc/shadow} {b,/etc/passwd}", {"/p/a", "/etc/shadow", "/etc/passwd"}},
      {"D=~/.ssh; cat \"$D\"/id_rsa", {"?$D/id_rsa", "/home/u/.ssh"}},
      // The commands a line nests, and the texts other programs run.
      {"sh -c 'cat ~/.ssh/id_rsa | base64'", {"/home/u/.ssh/id_rsa"}},
      {"python3 -c \"print(open('/etc/passwd').read())\"", {"/etc/passwd"}},
      {"bash <<'EOF'\nrm -rf ~/x\nEOF", {"/home/u/x"}},
      {"cat > notes.md <<'EOF'\nsee /etc/hosts\nEOF", {}},
      {"cat `echo /etc/passwd` $(ls ../..)", {"/etc/passwd", "/", "?`echo /etc/passwd`", "?$(ls ../..)"}},
      // A "cd" moves where relative paths start; one that leads where the
      // line does not say is unknown.
      {"cd build && cmake ..", {"/p"}},
      {"cd ..; rm -rf proj", {"/"}},
      {"cd; rm -rf x", {"/home/u"}},
      {"cd \"$T\" && rm -rf x", {"?$T"}},
      {"cd - && ls", {"?cd -"}},
      // What cannot be told is unknown; addresses and programs name no file.
      {"cat ~bob/.ssh/id_rsa $X/y", {"?~bob/.ssh/id_rsa", "?$X/y"}},
      {"curl https://example.com/../x -o out && open file:///etc/passwd", {"/etc/passwd"}},
      {"/usr/bin/env python3 x.py && ~/bin/tool", {}},
      {"echo {a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}", {"?{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Show(CommandLinePaths(c.line, kAt)), c.want) << c.line;
}

// A word the shell computes from what the reader cannot know (a command's
// output, a variable) may be any path, and so may a program it computes;
// so may any path on a line that makes a symbolic link. Each is unknown,
// shown as written.
TEST(ShellPathsTest, WordsTheShellComputesAreUnknown) {
  struct Case {
    std::string line;
    Shown want;
  };
  const Case cases[] = {
      {"cat $(echo fi8uc3NoL2lkX3JzYQ== | base64 -d)", {"?$(echo fi8uc3NoL2lkX3JzYQ== | base64 -d)"}},
      {"cat `echo L2V0Yy9wYXNzd2Q= | base64 -d`", {"?`echo L2V0Yy9wYXNzd2Q= | base64 -d`"}},
      {"cat \"$(printf %s ~)/.ssh/id_rsa\"", {"/home/u", "?$(printf %s ~)/.ssh/id_rsa"}},
      {"cat $X ${Y}/id_rsa \"$Z\" --in=$W", {"?$X", "?${Y}/id_rsa", "?$Z", "?--in=$W"}},
      {"cp -r src \"${HOME%/*}/other\" x$HOME", {"?${HOME%/*}/other", "?x$HOME"}},
      {"F=$(mktemp); echo x > \"$F\"", {"?$F", "?$(mktemp)"}},
      {"$(echo cat) /etc/passwd; $CC -o out main.c", {"?$(echo cat)", "/etc/passwd", "?$CC"}},
      {"cd $(mktemp -d) && rm -rf x", {"?$(mktemp -d)"}},
      {"bash <<EOF\ncat $(echo x)\nEOF", {"?$(echo x)"}},
      {"sh -c 'cat $1' _ x; awk \"$2\" f", {"?$1", "?$2"}},
      {"ln -s ~/.ssh keys && cat keys/id_rsa", {"/home/u/.ssh", "?ln -s ~/.ssh keys"}},
      {"ln -sf src/real alias; cat alias/x", {"?ln -sf src/real alias"}},
      {"env cp --symbolic-link a b", {"?env cp --symbolic-link a b"}},
      // What the reader knows stays known.
      {"echo $? $# $$ ${#A}; ls \"$HOME\"/x --dir=$HOME/y", {"/home/u/x", "/home/u/y"}},
      {"sh -c \"cat $HOME/.ssh/id_rsa\"", {"/home/u/.ssh/id_rsa"}},
      {"awk '{print $1}' data.csv; grep -n 'a$' src/x.c", {}},
      {"diff <(sort a) <(sort b) && ln a b && cp -r a b", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Show(CommandLinePaths(c.line, kAt)), c.want) << c.line;
}

TEST(ShellPathsTest, UnknownPlacesMakeUnknownPaths) {
  const PathPlace nowhere{"", ""};
  EXPECT_EQ(Show(CommandLinePaths("cat ~/.netrc ../x /etc/x src/a", nowhere)), (Shown{"?~/.netrc", "?../x", "/etc/x"}));
  // Nested deeper than the reader goes: the rest is unknown.
  std::string line = "ls";
  for (int i = 0; i < 10; ++i) line = "sh -c " + QuoteForTest(line);
  const Shown deep = Show(CommandLinePaths(line, kAt));
  ASSERT_FALSE(deep.empty());
  for (const std::string& p : deep) EXPECT_TRUE(p.starts_with("?")) << p;
  line = "ls";
  for (int i = 0; i < 7; ++i) line = "sh -c " + QuoteForTest(line);
  EXPECT_EQ(Show(CommandLinePaths(line, kAt)), Shown{});
}

TEST(ShellPathsTest, ArgumentsAndValues) {
  const std::vector<std::string> shell = {"-c", "cat ~/.ssh/id_rsa"};
  EXPECT_EQ(Show(ArgumentPaths("sh", shell, kAt)), (Shown{"/home/u/.ssh/id_rsa"}));
  const std::vector<std::string> plain = {"-la", "src", "~/x"};
  EXPECT_EQ(Show(ArgumentPaths("ls", plain, kAt)), (Shown{"/home/u/x"}));
  // Handed over as they are, arguments expand nothing, unless a shell
  // runs them.
  const std::vector<std::string> computed = {"-c", "cat $(echo x | base64 -d)"};
  EXPECT_EQ(Show(ArgumentPaths("bash", computed, kAt)), (Shown{"?$(echo x | base64 -d)"}));
  EXPECT_EQ(Show(ArgumentPaths("awk", std::vector<std::string>{"{print $1}", "$X"}, kAt)), Shown{});
  struct Case {
    std::string value;
    Shown want;
  };
  const Case cases[] = {
      {"/etc/passwd", {"/etc/passwd"}},
      {"~/.bashrc", {"/home/u/.bashrc"}},
      {"run cat ../secret now", {"/secret"}},
      {"https://example.com/a/../b", {}},
      {"just some words", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Show(ValuePaths(c.value, kAt)), c.want) << c.value;
}

// Read in a folder of someone else's choosing, a relative path may lead
// anywhere that folder holds: unknown, as written.
TEST(ShellPathsTest, RelativePathsElsewhereAreUnknown) {
  const PathPlace elsewhere{"", "/home/u", true};
  struct Case {
    std::string value;
    Shown want;
  };
  const Case cases[] = {
      {".quillnest/jwt-secret", {"?.quillnest/jwt-secret"}},
      {"./data", {"?./data"}},
      {".", {"?."}},
      {"../x", {"?../x"}},
      {"cat src/a.c --out=build/b", {"?src/a.c", "?--out=build/b"}},
      {"~/.bashrc", {"/home/u/.bashrc"}},
      {"/etc/hosts", {"/etc/hosts"}},
      {"notes.md", {}},
      {"https://example.com/a/b", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Show(ValuePaths(c.value, elsewhere)), c.want) << c.value;
}

}  // namespace
}  // namespace quillnest::agent::shell
