// The backend's pure steps: listener recording, the configuration, tokens
// and the data folder.
#include "pkg/actor/appmanager/lifecycle/backend.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <filesystem>

#include "pkg/persist/testing/test_support.h"

namespace quillnest::appmanager::lifecycle {
namespace {

TEST(BackendTest, AListenerWithAPositivePortSetsAllThreeFieldsElseClearsThem) {
  struct Case {
    std::string listener;
    std::string url;  // empty: cleared
    std::int64_t port;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:54321", "http://127.0.0.1:54321", 54321},
      {":54321", "http://127.0.0.1:54321", 54321},
      {"[::]:54321", "http://127.0.0.1:54321", 54321},
      {"[::1]:8080", "http://[::1]:8080", 8080},
      {"127.0.0.1", "", 0},
      {"127.0.0.1:", "", 0},
      {"127.0.0.1:0", "", 0},
      {"127.0.0.1:http", "", 0},
      {"127.0.0.1:12ab", "", 0},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    state::AppRecord r;
    r.BackendUrl = "http://old";
    r.BackendPort = 1;
    r.SessionSecret = "old";
    SetBackendFromLoad(r, "secret", c.listener);
    EXPECT_EQ(r.BackendUrl, c.url) << c.listener;
    EXPECT_EQ(static_cast<std::int64_t>(r.BackendPort), c.port) << c.listener;
    EXPECT_EQ(r.SessionSecret, c.url.empty() ? "" : "secret") << c.listener;
  }
  state::AppRecord r;
  r.BackendUrl = "http://127.0.0.1:54321";
  EXPECT_TRUE(BackendMatches("[::]:54321", r));
  EXPECT_FALSE(BackendMatches("127.0.0.1:54322", r));
  EXPECT_EQ(BackendProxyAddr("http://127.0.0.1:54321"), "127.0.0.1:54321");
  EXPECT_EQ(BackendProxyAddr("http://[::1]:8080/"), "[::1]:8080");
}

TEST(BackendTest, TokensAreTheSubjectAndItsHmacUnderTheDecodedSecret) {
  zarvo::base::Result<std::string> secret = NewInstanceSecret();
  ASSERT_TRUE(secret);
  ASSERT_EQ(secret->size(), 64u);
  EXPECT_NE(*NewInstanceSecret(), *secret);
  const std::string token = MintSessionCookie(*secret, "gateway-proxy");
  ASSERT_EQ(token.size(), std::string("gateway-proxy.").size() + 64);
  EXPECT_TRUE(token.starts_with("gateway-proxy."));
  // Recomputed here from the raw key.
  std::string key;
  for (std::size_t i = 0; i < secret->size(); i += 2)
    key.push_back(static_cast<char>(std::stoi(secret->substr(i, 2), nullptr, 16)));
  unsigned char mac[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>("gateway-proxy"),
       13, mac, &n);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", mac[i]);
  EXPECT_EQ(token, "gateway-proxy." + hex);
  EXPECT_EQ(MintSessionCookie("", "gateway-proxy"), "");
  EXPECT_EQ(MintSessionCookie("zz", "gateway-proxy"), "");
  EXPECT_EQ(MintSessionCookie(*secret, ""), "");
}

TEST(BackendTest, TheConfigurationLeavesOutEmptyMembersAndTheDataFolderNeedsItsPermission) {
  BackendLoadConfig c;
  c.HTTPAddr = kBackendHTTPAddr;
  c.SessionSecret = "s";
  c.ProjectID = "p<1>";
  EXPECT_EQ(*MarshalBackendLoadConfig(c),
            R"({"httpAddr":"127.0.0.1:0","sessionSecret":"s","projectId":"p\u003c1\u003e"})");

  persist::testing::TempDir dir;
  domain::AppManifest m;
  m.ID = "demo";
  EXPECT_EQ(*AppDataDirFor(dir.path(), m), "");
  EXPECT_FALSE(std::filesystem::exists(dir / ".vadaduvaz"));
  m.Permissions = {"app.data"};
  EXPECT_EQ(*AppDataDirFor("", m), "");
  const std::string data = *AppDataDirFor(dir.path(), m);
  EXPECT_EQ(data, dir / ".vadaduvaz/appdata");
  EXPECT_TRUE(std::filesystem::is_directory(data));
  persist::testing::WriteFile(dir / "file", "x");
  zarvo::base::Result<std::string> bad = AppDataDirFor(dir / "file", m);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("appmanager: mkdir appdata for \"demo\": ")) << bad.error().Text();
}

}  // namespace
}  // namespace quillnest::appmanager::lifecycle
