// Tests of what a browser tool's address reaches: hosts on this machine or
// its local network refused in every spelling, files read as the browser
// decodes them.
#include "pkg/actor/agent/tools/browser_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <string>

#include <gtest/gtest.h>

namespace quillnest::agent::tools {
namespace {

TEST(BrowserAddressTest, RefusesThisMachineAndItsNetworkInEverySpelling) {
  const char* local[] = {
      "http://127.0.0.1:8080/",
      "http://localhost/",
      "HTTPS://LOCALHOST./x",
      "http://app.localhost/",
      "http://127.1/",
      "http://0x7f.1/",
      "http://2130706433/",
      "http://0177.0.0.1/",
      "http://%31%32%37.0.0.1/",
      "http://user@127.0.0.1/",
      "http://[::1]/",
      "http://[::]/",
      "http://[::ffff:192.168.1.1]/",
      "http://[::ffff:7f00:1]/",
      "http://[64:ff9b::a00:1]/",
      "http://[2002:c0a8:101::]/",
      "http://[fd00::1]/",
      "http://[fe80::1]/",
      "http://10.1.2.3/",
      "http://172.16.0.1/",
      "http://172.31.255.255/",
      "http://192.168.0.10/",
      "http://100.64.0.1/",
      "http://169.254.169.254/latest/meta-data",
      "http://0.0.0.0/",
      "http://256.0.0.1/",
      "http://1.2.3.4.5/",
      "localhost:3000",
      "127.0.0.1:8080/x",
      "[::1]:80/",
  };
  for (const char* url : local) {
    const BrowserReach r = ReadBrowserAddress(url);
    ASSERT_TRUE(r.refused) << url;
    EXPECT_TRUE(r.refused->ends_with("is on this machine or its local network")) << url << ": " << *r.refused;
  }
  const char* unchecked[] = {"http://127.0.0.1\\@example.com/", "http://ex\xc3\xa4mple.com/"};
  for (const char* url : unchecked) {
    const BrowserReach r = ReadBrowserAddress(url);
    ASSERT_TRUE(r.refused) << url;
    EXPECT_TRUE(r.refused->ends_with("cannot be checked")) << url << ": " << *r.refused;
  }
  for (const char* url :
       {"javascript:alert(1)", "view-source:file:///etc/passwd", "data:text/html,x", "ftp://example.com/"}) {
    const BrowserReach r = ReadBrowserAddress(url);
    ASSERT_TRUE(r.refused) << url;
    EXPECT_TRUE(r.refused->ends_with("uses a scheme the browser tools do not open")) << url << ": " << *r.refused;
  }
  for (const char* url :
       {"https://93.184.216.34/", "http://8.8.8.8/", "http://[2001:4860:4860::8888]/", "http://172.32.0.1/",
        "http://100.128.0.1/", "http://192.169.0.1/", "about:blank", "example.com/page", "docs/index.html"}) {
    const BrowserReach r = ReadBrowserAddress(url);
    EXPECT_FALSE(r.refused) << url << ": " << r.refused.value_or("");
    EXPECT_FALSE(r.names_file) << url;
  }
}

// Each address of this machine's own interfaces is refused too, whatever
// range it lies in.
TEST(BrowserAddressTest, RefusesTheMachinesOwnAddresses) {
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  int seen = 0;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    EXPECT_TRUE(IsLocalIPv4(ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr))) << text;
    EXPECT_TRUE(ReadBrowserAddress(std::string("http://") + text + "/").refused) << text;
    ++seen;
  }
  freeifaddrs(list);
  EXPECT_GT(seen, 0);
}

// A name is judged by what it resolves to, as the web fetch judges it:
// this machine's own host name is loopback in every spelling, and a name
// that resolves to nothing cannot be checked. Only an address without a
// scheme whose first part names no host is read as a relative path.
TEST(BrowserAddressTest, NamesAreJudgedByWhatTheyResolveTo) {
  std::array<char, 256> name{};
  ASSERT_EQ(gethostname(name.data(), name.size() - 1), 0);
  const std::string own = name.data();
  std::string upper = own;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& url : {"http://" + own + "/", "http://" + own + ":8080/admin", "HTTPS://" + upper + "./x",
                                 "http://user@" + own + "/", own + ":3000", own + "/x"}) {
    const BrowserReach r = ReadBrowserAddress(url);
    ASSERT_TRUE(r.refused) << url;
    // Where the name resolves to nothing it is refused all the same.
    EXPECT_TRUE(r.refused->ends_with("is on this machine or its local network") ||
                r.refused->ends_with("cannot be checked"))
        << url << ": " << *r.refused;
  }
  EXPECT_TRUE(IsLocalHost(own));
  EXPECT_TRUE(IsLocalHost("no-such-host.invalid"));
  const BrowserReach unknown = ReadBrowserAddress("https://no-such-host.invalid/page");
  ASSERT_TRUE(unknown.refused);
  EXPECT_EQ(*unknown.refused, R"(address "https://no-such-host.invalid/page" cannot be checked)");
  EXPECT_FALSE(ReadBrowserAddress("no-such-host.invalid/page").refused);
}

TEST(BrowserAddressTest, FilesAreReadAsTheBrowserDecodesThem) {
  struct Case {
    std::string url;
    std::optional<std::string> file;
  };
  const Case cases[] = {
      {"file:///etc/passwd", "/etc/passwd"},
      {"FILE:///p/%2e%2e/etc/passwd", "/p/../etc/passwd"},
      {"file://localhost/home/u/.ssh/id_rsa", "/home/u/.ssh/id_rsa"},
      {"file://otherhost/x", std::nullopt},
      {"/home/u/.ssh/id_rsa", "/home/u/.ssh/id_rsa"},
      {"./site/index.html", "./site/index.html"},
  };
  for (const Case& c : cases) {
    const BrowserReach r = ReadBrowserAddress(c.url);
    EXPECT_FALSE(r.refused) << c.url;
    EXPECT_TRUE(r.names_file) << c.url;
    EXPECT_EQ(r.file, c.file) << c.url;
  }
}

}  // namespace
}  // namespace quillnest::agent::tools
