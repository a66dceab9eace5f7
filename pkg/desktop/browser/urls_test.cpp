/*
 * Checks the address, proxy and profile-folder helpers against tables of inputs and expected
 * results. The helpers under test are plain functions of their arguments and the home folder, so
 * no fixture is needed. The table loops add the failing input to the message, since the line
 * number alone would not tell which row it was.
 */
#include "pkg/desktop/browser/urls.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace quillnest::desktop::browser {
namespace {

TEST(IsBrowserInternalURL, TellsWebPagesFromTheRest) {
  struct Case {
    std::string url;
    bool internal;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"about:blank", false},
      {"ABOUT:blank", false},
      {"about:", true},
      {"about:srcdoc", true},
      {"about://blank", true},
      {"http://example.com/a", false},
      {"HTTPS://Example.com", false},
      {"file:///home/u/a.html", false},
      {"example.com", true},
      {"/relative/path", true},
      {"mailto:a@example.com", true},
      {"data:text/html,<p>x</p>", true},
      {"javascript:alert(1)", true},
      {"http://[::1", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsBrowserInternalURL(c.url), c.internal) << c.url;
}

// Unlike the table above, file addresses are refused here. The upper-case FILE row shows that the
// scheme is compared after lower-casing.
TEST(IsPageOpenableURL, OnlyWebAddressesAndBlank) {
  struct Case {
    std::string url;
    bool openable;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/x", true},
      {"HTTPS://example.com", true},
      {"about:blank", true},
      {"file:///etc/passwd", false},
      {"FILE:///etc/passwd", false},
      {"about:srcdoc", false},
      {"mailto:a@b", false},
      {"data:text/plain,x", false},
      {"", false},
      {"example.com", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPageOpenableURL(c.url), c.openable) << c.url;
}

// "--x" stands in front to show that existing arguments are kept. "custom" with an empty proxy
// adds nothing, because the proxy text decides and not the mode.
TEST(AppendProxyArgs, OneArgumentByEffectiveMode) {
  struct Case {
    std::string mode;
    std::string proxy;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"none", "127.0.0.1:8080", {"--x", "--no-proxy-server"}},
      {"", "127.0.0.1:8080", {"--x", "--proxy-server=127.0.0.1:8080"}},
      {"system", "socks5://h:1", {"--x", "--proxy-server=socks5://h:1"}},
      {"custom", "", {"--x"}},
      {"", "", {"--x"}},
  };
  for (const Case& c : cases) {
    domain::BrowserInstanceConfig cfg;
    cfg.ProxyMode = c.mode;
    cfg.Proxy = c.proxy;
    EXPECT_EQ(AppendProxyArgs({"--x"}, cfg), c.want) << c.mode << " " << c.proxy;
  }
}

TEST(ProxyFromArgs, TheLastProxyArgumentDecides) {
  EXPECT_EQ(ProxyFromArgs({"--other"}), ProxySettings{});
  EXPECT_EQ(ProxyFromArgs({"--no-proxy-server"}), (ProxySettings{ProxySettings::Mode::kNone, ""}));
  // The earlier "--no-proxy-server" is overridden, and the address comes without the argument's
  // prefix.
  EXPECT_EQ(ProxyFromArgs({"--no-proxy-server", "--proxy-server=h:1"}),
            (ProxySettings{ProxySettings::Mode::kCustom, "h:1"}));
}

TEST(SharedBrowserCacheDir, UnderTheGlobalProfile) {
  EXPECT_EQ(SharedBrowserCacheDir("/data/qn"), "/data/qn/browser-profiles/global/shared-cache");
  EXPECT_EQ(BrowserProfileDir("/data/qn", "inst-1"), "/data/qn/browser-profiles/inst-1");
  // The last check resolves "~/", so the test needs HOME to be set.
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(SharedBrowserCacheDir("~/qn-data"), std::string(home) + "/qn-data/browser-profiles/global/shared-cache");
}

}  // namespace
}  // namespace quillnest::desktop::browser
