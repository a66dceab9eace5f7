// Tests of the reading of a remote's URL: each form git tells apart, and the
// path a local remote opens.
#include "pkg/git/remote/remote_url.h"

#include <gtest/gtest.h>

namespace quillnest::git::remote {
namespace {

TEST(ReadRemoteURLTest, TellsTheFormsApartAsGitDoes) {
  struct Case {
    std::string url;
    RemoteKind kind;
    std::string path, scheme, host, port;
  };
  const RemoteKind L = RemoteKind::kLocal, H = RemoteKind::kHost, U = RemoteKind::kUnknown;
  const Case cases[] = {
      {"/srv/repo.git", L, "/srv/repo.git", "", "", ""},
      {"../other", L, "../other", "", "", ""},
      // A name no remote carries is a path below the repository.
      {"origin", L, "origin", "", "", ""},
      {"./a:b", L, "./a:b", "", "", ""},
      {"~/repo", L, "~/repo", "", "", ""},
      {"file:///tmp/x", L, "/tmp/x", "", "", ""},
      // The host of a file URL is passed over; the path is decoded.
      {"file://elsewhere/tmp/%61", L, "/tmp/a", "", "", ""},
      {"file://%2Fetc/x", L, "/etc/x", "", "", ""},
      {"file://no-path", U, "", "", "", ""},
      // Schemes count their letter case, and "::" names a remote helper.
      {"FILE:///tmp/x", U, "", "", "", ""},
      {"file::/tmp/x", U, "", "", "", ""},
      {"ext::sh -c id", U, "", "", "", ""},
      {"svn://host/r", U, "", "", "", ""},
      {"", U, "", "", "", ""},
      {"https://user@example.com:8443/r.git", H, "", "https", "example.com", "8443"},
      {"http://127.0.0.1/r?x@y", H, "", "http", "127.0.0.1", "80"},
      {"ftp://h.test/r", H, "", "ftp", "h.test", "21"},
      {"ssh://git@[::1]:2222/r", H, "", "ssh", "::1", "2222"},
      {"git+ssh://h.test/r", H, "", "ssh", "h.test", "22"},
      {"git://10.0.0.1/r", H, "", "git", "10.0.0.1", "9418"},
      {"ssh://a@b@127.0.0.1/r", H, "", "ssh", "127.0.0.1", "22"},
      // ssh's short form, "[user@]host:path".
      {"git@github.com:me/r.git", H, "", "ssh", "github.com", "22"},
      {"localhost:r", H, "", "ssh", "localhost", "22"},
      {"file:/tmp/x", H, "", "ssh", "file", "22"},
      {"[git@localhost:2222]:r", H, "", "ssh", "localhost", "2222"},
      {"[::1]:r", H, "", "ssh", "::1", "22"},
      {"[broken:r", U, "", "", "", ""},
  };
  for (const Case& c : cases) {
    const RemoteURL got = ReadRemoteURL(c.url);
    EXPECT_EQ(got.kind, c.kind) << c.url;
    EXPECT_EQ(got.path, c.path) << c.url;
    EXPECT_EQ(got.scheme, c.scheme) << c.url;
    EXPECT_EQ(got.host, c.host) << c.url;
    EXPECT_EQ(got.port, c.port) << c.url;
  }
}

TEST(LocalRemotePathTest, ResolvesAsGitOpensThePath) {
  struct Case {
    std::string path, dir, home;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/a/./b/", "/p/app", "/home/u", "/a/b"},
      {"../other", "/p/app", "/home/u", "/p/other"},
      {"sub/repo", "/p/app", "/home/u", "/p/app/sub/repo"},
      {"~", "/p/app", "/home/u", "/home/u"},
      {"~/r/../s", "/p/app", "/home/u", "/home/u/s"},
      {"~root/r", "/p/app", "/home/u", "/root/r"},
      {"~no-such-user-of-this-test/r", "/p/app", "/home/u", std::nullopt},
      {"~/r", "/p/app", "", std::nullopt},
      {"r", "", "/home/u", std::nullopt},
      {"", "/p/app", "/home/u", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(LocalRemotePath(c.path, c.dir, c.home), c.want) << c.path;
}

}  // namespace
}  // namespace quillnest::git::remote
