#include "pkg/actor/sshmanager/saved.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

// Records are written with designated initializers that name only the
// fields a case sets; the rest are meant to stay empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::sshmanager {
namespace {

using Lines = std::vector<std::string>;

domain::SshHost HostIn(std::string id, std::string group) {
  domain::SshHost h;
  h.ID = std::move(id);
  h.Group = std::move(group);
  return h;
}

TEST(FolderNamesTest, ExplicitFirstThenHostFoldersSorted) {
  struct Case {
    const char* name;
    Lines groups;
    std::vector<domain::SshHost> hosts;
    Lines want;
  };
  const std::vector<Case> cases{
      {"explicit order kept, repeats and blanks dropped", {"b", "", "a", "b"}, {}, {"b", "a"}},
      {"host-only folders follow, sorted, once",
       {"z"},
       {HostIn("1", "m"), HostIn("2", "c"), HostIn("3", "m")},
       {"z", "c", "m"}},
      {"a host in an explicit folder adds nothing", {"a", "b"}, {HostIn("1", "a"), HostIn("2", "")}, {"a", "b"}},
      {"reordered list with a host folder left out", {"b", "a"}, {HostIn("1", "c")}, {"b", "a", "c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(FolderNames(c.groups, c.hosts), c.want) << c.name;
}

TEST(HistoryTest, ExtractLinesKeepsTheUnfinishedRest) {
  struct Case {
    const char* name;
    std::string text;
    Lines lines;
    std::string rest;
  };
  const std::vector<Case> cases{
      {"no separator", "ls -l", {}, "ls -l"},
      {"carriage return", "ls\r", {"ls"}, ""},
      {"CR LF gives an empty line between", "ls\r\npwd", {"ls", ""}, "pwd"},
      {"several lines", "a\nb\rc", {"a", "b"}, "c"},
  };
  for (const Case& c : cases) {
    std::string rest;
    EXPECT_EQ(ExtractLines(c.text, rest), c.lines) << c.name;
    EXPECT_EQ(rest, c.rest) << c.name;
  }
}

TEST(HistoryTest, SanitizeDropsEscapesAndControlKeys) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases{
      {"cursor key sequence", "\x1b[Als -l", "ls -l"},
      {"parameters in a sequence", "\x1b[1;5Cgit status", "git status"},
      {"operating system command up to the bell", "\x1b]0;title\x07top", "top"},
      {"unended operating system command eats the rest", "uptime\x1b]0;title", "uptime"},
      {"backspace dropped, not applied", "lss\x08 -a", "lss -a"},
      {"tab and delete dropped, blanks trimmed", "  \tcat\x7f x  ", "cat x"},
      {"escape alone is a control character", "\x1bx", "x"},
      {"only an escape sequence", "\x1b[B", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeHistoryCmd(c.in), c.want) << c.name;
}

TEST(HistoryTest, PushMovesRepeatsToTheFrontAndKeepsTheLimit) {
  EXPECT_EQ(PushHistoryCmd({"b", "a", "c"}, " a ", kHistoryLimit), (Lines{"a", "b", "c"}));
  EXPECT_EQ(PushHistoryCmd({"b"}, "   ", kHistoryLimit), (Lines{"b"}));
  Lines full;
  for (int i = 200; i >= 1; --i) full.push_back("cmd" + std::to_string(i));  // newest first
  Lines pushed = PushHistoryCmd(full, "cmd201", kHistoryLimit);
  ASSERT_EQ(pushed.size(), kHistoryLimit);
  EXPECT_EQ(pushed.front(), "cmd201");
  EXPECT_EQ(pushed.back(), "cmd2");  // the oldest was dropped
}

TEST(HistoryTest, HeadTakesTheNewestOrAll) {
  const Lines history{"h1", "h2", "h3", "h4", "h5", "h6", "h7"};
  struct Case {
    int limit;
    std::size_t want;
  };
  for (const Case& c : std::vector<Case>{{5, 5}, {0, 7}, {-3, 7}, {7, 7}, {100, 7}}) {
    Lines got = HistoryHead(history, c.limit);
    ASSERT_EQ(got.size(), c.want) << c.limit;
    EXPECT_EQ(got.front(), "h1") << c.limit;
  }
}

TEST(MigrationTest, SecretsInHostRecordsMoveToTheCredentials) {
  domain::SshHost keyed = HostIn("h1", "");
  keyed.KeyPath = "/home/u/.ssh/id";
  domain::SshHost clean = HostIn("h2", "");
  std::vector<domain::SshHost> hosts{keyed, clean};
  std::map<std::string, SshCredential> creds{{"h1", SshCredential{.Password = "old"}},
                                             {"h2", SshCredential{.Password = "kept"}}};
  ASSERT_TRUE(MoveSecretsOutOfHosts(hosts, creds));
  EXPECT_TRUE(hosts[0].KeyPath.empty());
  // All three fields are replaced together: the older password is gone.
  EXPECT_EQ(creds["h1"], (SshCredential{.KeyPath = "/home/u/.ssh/id"}));
  EXPECT_EQ(creds["h2"].Password, "kept");
  EXPECT_FALSE(MoveSecretsOutOfHosts(hosts, creds));
}

TEST(ViewTest, RedactionBlanksConnectionDetailsOnly) {
  domain::SshHost h{.ID = "h1",
                    .Name = "db",
                    .Host = "10.0.0.5",
                    .Port = 2222,
                    .User = "ops",
                    .AuthMethod = "key",
                    .AgentInvisible = false,
                    .Group = "prod"};
  const std::map<std::string, SshCredential> creds{{"h1", SshCredential{.KeyData = "k"}}, {"h2", SshCredential{}}};
  domain::SshHostView full = ViewOf(h, creds, false);
  EXPECT_EQ(full.Host, "10.0.0.5");
  EXPECT_EQ(full.Port, 2222);
  EXPECT_TRUE(full.HasCredential);
  domain::SshHostView red = ViewOf(h, creds, true);
  EXPECT_EQ(red.Host, "");
  EXPECT_EQ(red.User, "");
  EXPECT_EQ(red.AuthMethod, "");
  EXPECT_EQ(red.Port, 0);
  EXPECT_EQ(red.Group, "prod");
  EXPECT_TRUE(red.HasCredential);
  h.ID = "h2";  // an entry with nothing in it is no credential
  EXPECT_FALSE(ViewOf(h, creds, false).HasCredential);
}

}  // namespace
}  // namespace quillnest::sshmanager
