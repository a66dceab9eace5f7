// Tests of the deny list: commands and rm invocations as a program gets
// them, command lines read as a shell reads them, and rm's options.
#include "pkg/actor/shell/safety/safety.h"

#include <gtest/gtest.h>

namespace quillnest::shell::safety {
namespace {

using Words = std::vector<std::string>;

TEST(SafetyTest, SafetyCheckRefusesDeniedAndRootRemovals) {
  const std::string denied_rm(kErrDangerousRm);
  struct Case {
    std::string command;
    Words args;
    std::string error;  // empty: allowed
  };
  const Case cases[] = {
      {"sudo", {}, R"(shell: command "sudo" is not allowed)"},
      {"sudo", {"-u", "root", "id"}, R"(shell: command "sudo" is not allowed)"},
      {"/usr/bin/sudo", {"ls"}, R"(shell: command "sudo" is not allowed)"},
      {"/usr/local/bin/ssh", {"host"}, R"(shell: command "ssh" is not allowed)"},
      {"C:\\Tools\\ssh", {}, R"(shell: command "ssh" is not allowed)"},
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
      {"rm", {"-rf", "/tmp/build"}, ""},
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

TEST(SafetyTest, ReadsRmOptionsAsRmDoes) {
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

TEST(SafetyTest, ReadsALineAsTheShellDoes) {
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
      {"echo $(rm -r /) `ls`", {{"rm", "-r", "/"}, {"ls"}, {"echo", "$"}}},
      // Substitutions run inside double quotes too; the words after one
      // still belong to the enclosing command.
      {"echo \"a $(sudo id) b\"", {{"sudo", "id"}, {"echo", "a $ b"}}},
      {"echo \"x`nc -l 1`y\" z", {{"nc", "-l", "1"}, {"echo", "xy", "z"}}},
      {"echo $(date) sudo", {{"date"}, {"echo", "$", "sudo"}}},
      {"(cd /tmp && rm -r /) ; ls", {{"cd", "/tmp"}, {"rm", "-r", "/"}, {"ls"}}},
      {"echo $(a $(b) c) d", {{"b"}, {"a", "$", "c"}, {"echo", "$", "d"}}},
      {"x #'\nrm -r /\n'", {{"x"}, {"rm", "-r", "/"}, {""}}},
      {"a\\\nb \"c\\\nd\"", {{"ab", "cd"}}},
      {"rm -r '/", {{"rm", "-r", "/"}}},  // an open quote still shows its text
      {"  ;; ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ShellLineCommands(c.line), c.commands) << c.line;
}

TEST(SafetyTest, LineSafetyCheckReadsEveryCommand) {
  const char* refused[] = {
      "rm -r /",        "rm -R /",          "rm -rf /",       "rm -rf ~",        "rm -r -f /",
      "rm -fR /*",      "echo hi; rm -r /", "true && rm -r ~", R"(\rm -r \/)",    R"(rm -rf \' / \')",
      "rm -rf \"$HOME\"", "{ rm -r /; }",   "sudo ls",         "ls | /usr/bin/nc x 1", "X=1 rm -rf //",
  };
  for (const char* line : refused) EXPECT_FALSE(CheckShellLineSafety(line)) << line;
  const char* allowed[] = {"rm -rf build", "rm -R dir", "echo rm -rf /", "rm -- -r /", "ls /", ""};
  for (const char* line : allowed) EXPECT_TRUE(CheckShellLineSafety(line)) << line;
}

TEST(SafetyTest, CommandLineWithOpenQuoteIsRefused) {
  struct Case {
    std::string line;
    std::string error;  // empty: allowed
  };
  const Case cases[] = {
      {"echo 'unterminated", std::string(kErrUnbalancedLine)},
      {"echo \"a b", std::string(kErrUnbalancedLine)},
      {"ls; echo 'x", std::string(kErrUnbalancedLine)},
      {"sudo id", R"(shell: command "sudo" is not allowed)"},
      {"echo ok && sudo id", R"(shell: command "sudo" is not allowed)"},
      {"(cd /tmp; ssh host)", R"(shell: command "ssh" is not allowed)"},
      {"echo $(wget x)", R"(shell: command "wget" is not allowed)"},
      {"echo `nc x 1`", R"(shell: command "nc" is not allowed)"},
      {"echo \"$(sudo id)\"", R"(shell: command "sudo" is not allowed)"},
      {"echo \"`ssh host`\"", R"(shell: command "ssh" is not allowed)"},
      {"echo $(date", std::string(kErrUnbalancedLine)},
      {"echo `date", std::string(kErrUnbalancedLine)},
      {"echo (", std::string(kErrUnbalancedLine)},
      {"echo $(date) sudo", ""},
      {"true || rm -rf /", std::string(kErrDangerousRm)},
      {"echo 'it''s' \"fine\"", ""},
      {"curl -s http://localhost", ""},
  };
  for (const Case& c : cases) {
    auto st = CheckCommandLineSafety(c.line);
    EXPECT_EQ(st ? std::string() : st.error().Text(), c.error) << c.line;
  }
  // The agent's reading keeps what an open quote still lets run.
  EXPECT_TRUE(ReadShellLine("rm -r '/").unbalanced);
  EXPECT_FALSE(CheckShellLineSafety("rm -r '/"));
}

}  // namespace
}  // namespace quillnest::shell::safety
