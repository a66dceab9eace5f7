// The compatibility rules, strict versions, URL joining and snippets.
#include "pkg/actor/storeclient/index.h"

#include <gtest/gtest.h>

namespace quillnest::storeclient {
namespace {

// Pins the exact texts with which versions are refused, and the shapes of joined URLs, snippets
// and escaped text. The rule tests walk tables of inputs and wanted answers in which an empty text
// stands for compatible, so a reworded reason fails here as much as a changed rule does.
TEST(StoreIndex, SdkRules) {
  const struct {
    std::string sdk, want;
  } cases[] = {
      {"", ""},
      {"0.3.0", ""},
      {"0.3.1", ""},
      {"0.3.2", "SdkVersion 0.3.2 is newer than host SDK 0.3.1"},
      {"1.0.0", "SdkVersion 1.0.0 requires host SDK major 1 (host has 0.3.1)"},
      {"0.3", "SdkVersion \"0.3\" is not strict semver (x.y.z)"},
      {"v0.3.1", "SdkVersion \"v0.3.1\" is not strict semver (x.y.z)"},
      {"0.3.1-beta", "SdkVersion \"0.3.1-beta\" is not strict semver (x.y.z)"},
  };
  // The input is printed on failure, since the rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(SdkCompatible(c.sdk), c.want) << c.sdk;
}

// An empty minimum asks for nothing, while one that cannot be parsed is a refusal of its own.
TEST(StoreIndex, HostMinimum) {
  const struct {
    std::string minimum, host, want;
  } cases[] = {
      {"0.5.1", "0.5.1", ""}, {"0.6.0", "0.5.1", "requires host >= 0.6.0 (local 0.5.1)"},
      {"0.6.0", "dev", ""},  // a development build runs everything
      {"", "0.5.1", ""},      {"six", "0.5.1", "min_host_version \"six\" is not strict semver (x.y.z)"},
  };
  for (const auto& c : cases) EXPECT_EQ(HostCompatible(c.minimum, c.host), c.want) << c.minimum << " " << c.host;
}

// The SDK text is invalid too, yet the protocol's reason is the one given.
TEST(StoreIndex, ProtocolIsCheckedFirst) {
  StoreVersionWire v;
  v.ProtocolVersion = 1;
  v.SdkVersion = "not a version";
  domain::StoreVersionView view = VersionView(v, "0.5.1");
  EXPECT_FALSE(view.Compatible);
  EXPECT_EQ(view.IncompatibleReason, "requires protocol_version 1 (host speaks 2 only)");
  // Zero is the field's default, so an entry that names no protocol is refused.
  v.ProtocolVersion = 0;
  EXPECT_EQ(VersionView(v, "0.5.1").IncompatibleReason, "requires protocol_version 0 (host speaks 2 only)");
  v.ProtocolVersion = 2;
  v.SdkVersion = "0.3.0";
  EXPECT_TRUE(VersionView(v, "0.5.1").Compatible);
}

TEST(StoreIndex, JoinAndSnippet) {
  EXPECT_EQ(JoinURL(" http://h:1/ ", "store/index"), "http://h:1/store/index");
  EXPECT_EQ(JoinURL("http://h:1", "/store/index"), "http://h:1/store/index");
  EXPECT_EQ(JoinURL("", "/x"), "/x");
  EXPECT_EQ(JoinURL("http://h", "https://mirror/a.tgz"), "https://mirror/a.tgz");
  EXPECT_EQ(Snippet("  short  "), "short");
  EXPECT_EQ(Snippet(std::string(500, 'x')), std::string(200, 'x') + "...(truncated)");
  EXPECT_EQ(URLPath("http://127.0.0.1:9/store/index?x=1"), "/store/index");
  // The dots stay and the slash becomes %2F, so the text cannot climb to another path.
  EXPECT_EQ(EscapeComponent("../admin?x=1&y#z"), "..%2Fadmin%3Fx%3D1%26y%23z");
}

}  // namespace
}  // namespace quillnest::storeclient
