#include "pkg/actor/sshmanager/session/terminal_text.h"

#include <string>

#include <gtest/gtest.h>

namespace quillnest::sshmanager::session {
namespace {

TEST(TerminalTextTest, StripsControlSequencesAndOperatingSystemCommands) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"\x1b[1;31mred\x1b[0m text", "red text"},
      {"\x1b]0;title\x07prompt$ ", "prompt$ "},
      // Not closed by a bell: everything after it goes.
      {"keep\x1b]0;no bell here", "keep"},
      {"a\x1b[Kb", "ab"},
      // Not a complete sequence: kept as it is.
      {"a\x1b[12", "a\x1b[12"},
  };
  for (const Case& c : cases) EXPECT_EQ(StripTerminalEscapes(c.in), c.want) << c.in;
}

TEST(TerminalTextTest, FindsTheFirstEndMarkerWithItsStatus) {
  auto m = FindEndMarker("out\r\n__SR_EOF__%d__ echo\r\n__SR_EOF__3__\r\n__SR_EOF__0__");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->exit_code, 3);
  EXPECT_EQ(m->begin, std::string("out\r\n__SR_EOF__%d__ echo\r\n").size());
  EXPECT_EQ(FindEndMarker("__SR_EOF__-1__")->exit_code, -1);
  EXPECT_FALSE(FindEndMarker("__SR_EOF__12"));
  EXPECT_FALSE(FindEndMarker("__SR_EOF____"));
}

TEST(TerminalTextTest, RemovesTheEchoOnlyWhenItIsTheCommand) {
  EXPECT_EQ(StripEchoPrefix("  ls -l \r\nfile\r\n", "ls -l"), "file\n");
  EXPECT_EQ(StripEchoPrefix("ls", "ls"), "");
  // The whole typed line echoed, printf included, stays.
  const std::string full = "ls ; printf '__SR_EOF__%d__\\n' $?\r\nfile\r\n";
  EXPECT_EQ(StripEchoPrefix(full, "ls"), full);
}

TEST(TerminalTextTest, RecognisesPromptsForSecrets) {
  struct Case {
    std::string out;
    bool secret;
  };
  const Case cases[] = {
      {"Password: ", true},
      {"[sudo] password for alice: ", true},
      {"Enter passphrase for key '/home/a/.ssh/id_ed25519': ", true},
      {"\x1b[1mEnter PASSWORD:\x1b[0m", true},
      {"\xe5\xaf\x86\xe7\xa0\x81\xef\xbc\x9a", true},
      {"mysql> ", false},
      {"Password: \r\nuser@host:~$ ", false},
      {"password reset done", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(EndsWithSecretPrompt(c.out), c.secret) << c.out;
}

}  // namespace
}  // namespace quillnest::sshmanager::session
