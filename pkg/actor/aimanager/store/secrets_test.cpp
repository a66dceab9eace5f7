// The secret parts of proxy and endpoint URLs: found, masked, given back
// and sealed in the document.
#include "pkg/actor/aimanager/store/secrets.h"

#include <gtest/gtest.h>

#include "pkg/actor/aimanager/aimanager.h"

namespace quillnest::aimanager {
namespace {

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
  for (const std::string& field :
       {sealed.providers[0].AuthToken, sealed.providers[0].Proxy, sealed.providers[0].Endpoint,
        sealed.aggregators["pool"].Units[0].Proxy, sealed.aggregators["pool"].Units[0].Endpoint}) {
    EXPECT_TRUE(field.starts_with(kSealedPrefix)) << field;
  }
  EXPECT_EQ(sealed.providers[1].Endpoint, plain.Endpoint) << "a URL without a secret stays readable";

  std::vector<std::string> lost;
  OpenDocumentSecrets(vault, sealed,
                      [&](const std::string& provider, std::string_view what, const zarvo::base::Error&) {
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
  OpenDocumentSecrets(vault, foreign,
                      [&](const std::string& provider, std::string_view what, const zarvo::base::Error&) {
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
