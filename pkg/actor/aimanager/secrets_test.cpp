// The secret parts of proxy and endpoint URLs: found, masked, given back
// and sealed in the document.
#include "pkg/actor/aimanager/secrets.h"

#include <gtest/gtest.h>

#include "pkg/actor/aimanager/aimanager.h"

namespace quillnest::aimanager {
namespace {

TEST(URLSecrets, PasswordsAndKeysInsideURLsAreMasked) {
  struct Case {
    std::string url;
    std::string shown;
  };
  const Case cases[] = {
      {"http://user:pa55@proxy.example:8080", "http://user:********@proxy.example:8080"},
      {"socks5://bob:s3cret@10.0.0.1:1080/", "socks5://bob:********@10.0.0.1:1080/"},
      {"user:pw@proxy:3128", "user:********@proxy:3128"},
      {"https://sk-live-123@api.example/v1", "https://********@api.example/v1"},
      {"https://api.example/v1?api-key=K1&api-version=2024-06-01",
       "https://api.example/v1?api-key=********&api-version=2024-06-01"},
      {"https://x.example/v1beta?key=AIza9#frag", "https://x.example/v1beta?key=********#frag"},
      {"https://x.example/f?code=abc&Access_Token=t&subscription-key=s&sig=q&model=m",
       "https://x.example/f?code=********&Access_Token=********&subscription-key=********&sig=********&model=m"},
      // Nothing secret: unchanged.
      {"http://proxy.example:8080", "http://proxy.example:8080"},
      {"https://api.example/v1?api-version=2024-06-01&key=", "https://api.example/v1?api-version=2024-06-01&key="},
      {"https://api.example/v1/keys/list", "https://api.example/v1/keys/list"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskURLSecrets(c.url), c.shown) << c.url;
    EXPECT_EQ(HasURLSecrets(c.url), c.shown != c.url) << c.url;
  }
}

TEST(URLSecrets, AMaskSentBackKeepsTheStoredURL) {
  const std::string stored = "http://user:pa55@proxy:8080";
  EXPECT_EQ(RestoreMasked(MaskURLSecrets(stored), stored), stored);
  EXPECT_EQ(RestoreMasked("http://user:new@proxy:8080", stored), "http://user:new@proxy:8080");
  EXPECT_EQ(RestoreMasked("http://other:********@proxy:8080", stored), "http://other:********@proxy:8080")
      << "only the very form the client was shown";
  EXPECT_EQ(RestoreMasked("", stored), "");
  EXPECT_EQ(RestoreMasked("http://proxy:8080", "http://proxy:8080"), "http://proxy:8080");
}

TEST(URLSecrets, TheDocumentKeepsNoSecretInTheClear) {
  KeyVault vault(std::string(32, 'v'));
  PersistState doc;
  domain::Provider p;
  p.Name = "p";
  p.AuthToken = "sk-key";
  p.Proxy = "http://u:proxy-pw@proxy:1";
  p.Endpoint = "https://api.example/v1?api-key=url-key";
  domain::Provider plain;
  plain.Name = "plain";
  plain.Endpoint = "https://api.example/v1";
  doc.providers = {p, plain};
  domain::ManualCallableUnit u;
  u.ProviderName = "p";
  u.Proxy = p.Proxy;
  u.Endpoint = p.Endpoint;
  doc.aggregators["pool"].Units = {u};

  PersistState sealed = doc;
  ASSERT_TRUE(SealDocumentSecrets(vault, sealed));
  for (const std::string& field : {sealed.providers[0].AuthToken, sealed.providers[0].Proxy,
                                   sealed.providers[0].Endpoint, sealed.aggregators["pool"].Units[0].Proxy,
                                   sealed.aggregators["pool"].Units[0].Endpoint}) {
    EXPECT_TRUE(field.starts_with(kSealedPrefix)) << field;
  }
  EXPECT_EQ(sealed.providers[1].Endpoint, plain.Endpoint) << "a URL without a secret stays readable";

  std::vector<std::string> lost;
  OpenDocumentSecrets(vault, sealed, [&](const std::string& provider, std::string_view what, const zarvo::base::Error&) {
    lost.push_back(provider + ":" + std::string(what));
  });
  EXPECT_TRUE(lost.empty());
  EXPECT_EQ(sealed.providers[0].AuthToken, p.AuthToken);
  EXPECT_EQ(sealed.providers[0].Proxy, p.Proxy);
  EXPECT_EQ(sealed.providers[0].Endpoint, p.Endpoint);
  EXPECT_EQ(sealed.aggregators["pool"].Units[0].Proxy, u.Proxy);
  EXPECT_EQ(sealed.aggregators["pool"].Units[0].Endpoint, u.Endpoint);

  // Sealed under another secret: cleared and reported, never passed on.
  PersistState foreign = doc;
  ASSERT_TRUE(SealDocumentSecrets(KeyVault(std::string(32, 'w')), foreign));
  OpenDocumentSecrets(vault, foreign, [&](const std::string& provider, std::string_view what, const zarvo::base::Error&) {
    lost.push_back(provider + ":" + std::string(what));
  });
  EXPECT_EQ(lost, (std::vector<std::string>{"p:key", "p:proxy", "p:endpoint", "p:proxy", "p:endpoint"}));
  EXPECT_EQ(foreign.providers[0].Proxy, "");
}

TEST(URLSecrets, AProviderAsOutsidersSeeIt) {
  domain::Provider p;
  p.AuthToken = "sk-key";
  p.Proxy = "http://u:pw@proxy:1";
  p.Endpoint = "https://api.example/v1?key=k";
  MaskProviderSecrets(p);
  EXPECT_EQ(p.AuthToken, kMaskedKey);
  EXPECT_TRUE(p.HasAuthToken);
  EXPECT_EQ(p.Proxy, "http://u:********@proxy:1");
  EXPECT_EQ(p.Endpoint, "https://api.example/v1?key=********");
}

}  // namespace
}  // namespace quillnest::aimanager
