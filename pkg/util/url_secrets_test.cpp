// Finding and masking the secret parts of proxy and endpoint URLs.
#include "pkg/util/url_secrets.h"

#include <string>

#include <gtest/gtest.h>

namespace quillnest::util {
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

}  // namespace
}  // namespace quillnest::util
