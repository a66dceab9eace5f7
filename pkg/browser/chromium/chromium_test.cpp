// The Chromium operator against real headless browsers and fixture pages
// served on loopback by a server that records every Cookie header.
#include "pkg/browser/chromium/chromium.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quillnest::chromium {
namespace {

// A listening socket on a free loopback port; its port goes to `port`.
int ListenOnLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 16);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// A request's head as read from `c`, up to its blank line (less when the
// peer stops sending first).
std::string ReadRequestHead(int c) {
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) break;
    req.append(buf, static_cast<std::size_t>(n));
  }
  return req;
}

// A tiny HTTP/1.0 server with three pages: a start page, a form whose
// paragraph "late" appears after a while, and the page both lead to.
class FixtureServer {
 public:
  FixtureServer() {
    fd_ = ListenOnLoopback(port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FixtureServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Cookies() {
    std::lock_guard lk(mu_);
    return cookies_;
  }

 private:
  void Serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      const std::string req = ReadRequestHead(c);
      if (!req.starts_with("GET ")) {  // a speculative connection that sent nothing
        ::close(c);
        continue;
      }
      const std::string path = req.substr(4, req.find(' ', 4) - 4);
      if (auto at = req.find("\r\nCookie: "); at != std::string::npos) {
        std::lock_guard lk(mu_);
        cookies_.push_back(req.substr(at + 10, req.find("\r\n", at + 10) - at - 10));
      }
      std::string body;
      if (path == "/next" || path.starts_with("/next?")) {
        body = "<html><head><title>Next</title></head><body><p>second page</p></body></html>";
      } else if (path == "/form") {
        body =
            "<html><head><title>Form</title></head><body><form action=\"/next\" method=\"get\">"
            "<input type=\"text\" name=\"q\" id=\"q\"><select id=\"s\" name=\"s\">"
            "<option value=\"a\">Alpha</option><option value=\"b\">Beta</option></select></form>"
            "<script>setTimeout(() => { const p = document.createElement('p'); p.id = 'late'; "
            "p.textContent = 'arrived'; document.body.appendChild(p); }, 300);</script></body></html>";
      } else {
        body =
            "<html><head><title>Start</title></head><body><h1>Begin</h1><a href=\"/next\">Next</a>"
            "<input type=\"text\" name=\"q\"></body></html>";
      }
      std::string resp =
          "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body;
      (void)::write(c, resp.data(), resp.size());
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> cookies_;  // guarded by mu_
};

class ChromiumTest : public ::testing::Test {
 protected:
  ChromiumTest() {
    dir_ = std::filesystem::temp_directory_path() / ("qn-chromium-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    op_ = std::make_unique<Operator>(Options{.data_dir = dir_.string(), .binary = {}, .force_headless = true});
  }
  ~ChromiumTest() override {
    op_.reset();
    std::filesystem::remove_all(dir_);
  }
  domain::BrowserInstanceConfig Hidden(std::string url) {
    domain::BrowserInstanceConfig c;
    c.ID = "inst-1";
    c.URL = std::move(url);
    c.Mode = "window";
    c.Hidden = true;
    c.Open = true;
    return c;
  }

  FixtureServer server_;
  std::filesystem::path dir_;
  std::unique_ptr<Operator> op_;
};

TEST_F(ChromiumTest, ObserveThenClickALinkLandsOnTheLinkedPage) {
  {
    auto made = op_->Create("inst-1", Hidden(server_.Base() + "/"));
    ASSERT_TRUE(made.has_value()) << made.error().Text();
  }
  auto obs = op_->Observe("inst-1");
  ASSERT_TRUE(obs.has_value()) << obs.error().Text();
  ASSERT_TRUE(obs->has_value());
  EXPECT_EQ((*obs)->Title, "Start");
  EXPECT_TRUE((*obs)->Screenshot.starts_with("iVBORw0KGgo")) << "a PNG in base64";
  std::string link;
  for (const auto& e : (*obs)->Elements) {
    if (e.TagName == "a") link = e.ID;
  }
  ASSERT_FALSE(link.empty());
  domain::BrowserUseReq click;
  click.Action = "click";
  click.ElementID = link;
  auto used = op_->Use("inst-1", click);
  ASSERT_TRUE(used.has_value()) << used.error().Text();
  ASSERT_TRUE(used->has_value());
  EXPECT_TRUE((*used)->Success) << (*used)->Message;
  auto after = op_->Observe("inst-1");
  ASSERT_TRUE(after.has_value() && after->has_value());
  EXPECT_EQ((*after)->Title, "Next");
  EXPECT_EQ((*after)->URL, server_.Base() + "/next");
}

TEST_F(ChromiumTest, AnObservationWithoutItsImageStillListsTheElementsInPageOrder) {
  {
    auto made = op_->Create("inst-1", Hidden(server_.Base() + "/"));
    ASSERT_TRUE(made.has_value()) << made.error().Text();
  }
  auto obs = op_->Observe("inst-1", browserinstance::ObserveOptions{.screenshot = false});
  ASSERT_TRUE(obs.has_value()) << obs.error().Text();
  ASSERT_TRUE(obs->has_value());
  EXPECT_EQ((*obs)->Title, "Start");
  EXPECT_EQ((*obs)->Screenshot, "");
  // The headings come with the elements one can act on: a crawl's text
  // preview is the first "h1".
  std::vector<std::string> seen;
  for (const auto& e : (*obs)->Elements) seen.push_back(e.TagName + " " + e.Text);
  EXPECT_EQ(seen, (std::vector<std::string>{"h1 Begin", "a Next", "input "}));
  // The default still carries the image.
  auto whole = op_->Observe("inst-1");
  ASSERT_TRUE(whole.has_value() && whole->has_value());
  EXPECT_TRUE((*whole)->Screenshot.starts_with("iVBORw0KGgo"));
}

domain::BrowserUseResp UseOK(Operator& op, const domain::BrowserUseReq& req) {
  auto r = op.Use("inst-1", req);
  EXPECT_TRUE(r.has_value() && r->has_value())
      << req.Action << ": " << (r.has_value() ? "no response" : r.error().Text());
  return r.has_value() && r->has_value() ? **r : domain::BrowserUseResp{};
}

domain::BrowserUseReq Action(std::string action) {
  domain::BrowserUseReq req;
  req.Action = std::move(action);
  return req;
}

// Beyond click, type and scroll: waiting for an element, reading it,
// choosing an option, a key that submits the form, and the history.
TEST_F(ChromiumTest, WaitReadSelectKeyAndHistoryActOnThePage) {
  {
    auto made = op_->Create("inst-1", Hidden(server_.Base() + "/form"));
    ASSERT_TRUE(made.has_value()) << made.error().Text();
  }
  domain::BrowserUseReq wait = Action("wait");
  wait.WaitFor = "#late";
  domain::BrowserUseResp r = UseOK(*op_, wait);
  EXPECT_TRUE(r.Success) << r.Message;

  domain::BrowserUseReq read = Action("read");
  read.ElementSelector = "#late";
  r = UseOK(*op_, read);
  ASSERT_TRUE(r.Success) << r.Message;
  EXPECT_EQ(r.Message, "arrived");
  ASSERT_TRUE(r.Element);
  EXPECT_EQ(r.Element->TagName, "p");
  EXPECT_EQ(r.Element->Text, "arrived");

  domain::BrowserUseReq select = Action("select");
  select.ElementSelector = "#s";
  select.Text = "Beta";  // by its label
  r = UseOK(*op_, select);
  EXPECT_TRUE(r.Success) << r.Message;
  domain::BrowserUseReq type = Action("type");
  type.ElementSelector = "#q";
  type.Text = "hello";
  EXPECT_TRUE(UseOK(*op_, type).Success);
  domain::BrowserUseReq enter = Action("key");
  enter.ElementSelector = "#q";
  enter.Key = "Enter";
  r = UseOK(*op_, enter);
  EXPECT_TRUE(r.Success) << r.Message;
  EXPECT_TRUE(r.PageChanged);
  auto obs = op_->Observe("inst-1");
  ASSERT_TRUE(obs.has_value() && obs->has_value());
  EXPECT_EQ((*obs)->URL, server_.Base() + "/next?q=hello&s=b");

  const struct {
    std::string mode, url;
  } steps[] = {{"back", "/form"}, {"forward", "/next?q=hello&s=b"}, {"reload", "/next?q=hello&s=b"}};
  for (const auto& step : steps) {
    domain::BrowserUseReq go = Action("navigate");
    go.NavigateMode = step.mode;
    r = UseOK(*op_, go);
    EXPECT_TRUE(r.Success) << step.mode << ": " << r.Message;
    auto at = op_->Observe("inst-1");
    ASSERT_TRUE(at.has_value() && at->has_value());
    EXPECT_EQ((*at)->URL, server_.Base() + step.url) << step.mode;
  }
}

TEST_F(ChromiumTest, RefusedNewActionsSayWhy) {
  {
    auto made = op_->Create("inst-1", Hidden(server_.Base() + "/form"));
    ASSERT_TRUE(made.has_value()) << made.error().Text();
  }
  auto with = [](std::string action, auto&& set) {
    domain::BrowserUseReq req = Action(std::move(action));
    set(req);
    return req;
  };
  const struct {
    std::string label;
    domain::BrowserUseReq req;
    std::string code;
  } cases[] = {
      {"key without a key", with("key", [](auto&) {}), "invalid_request"},
      {"unknown key", with("key", [](auto& r) { r.Key = "NoSuchKey"; }), "invalid_request"},
      {"key on a missing element",
       with("key",
            [](auto& r) {
              r.Key = "a";
              r.ElementSelector = "#nothing";
            }),
       "element_not_found"},
      {"select without an element", with("select", [](auto& r) { r.Text = "a"; }), "invalid_request"},
      {"select a missing option",
       with("select",
            [](auto& r) {
              r.ElementSelector = "#s";
              r.Text = "Gamma";
            }),
       "invalid_request"},
      {"select on no select",
       with("select",
            [](auto& r) {
              r.ElementSelector = "#q";
              r.Text = "a";
            }),
       "element_not_found"},
      {"wait for nothing named", with("wait", [](auto&) {}), "invalid_request"},
      {"wait in vain",
       with("wait",
            [](auto& r) {
              r.WaitFor = "#never";
              r.TimeoutMs = 200;
            }),
       "timeout"},
      {"read a missing element", with("read", [](auto& r) { r.ElementSelector = "#nothing"; }), "element_not_found"},
      {"forward at the newest page", with("navigate", [](auto& r) { r.NavigateMode = "forward"; }), "invalid_request"},
  };
  for (const auto& c : cases) {
    domain::BrowserUseResp r = UseOK(*op_, c.req);
    EXPECT_FALSE(r.Success) << c.label;
    EXPECT_EQ(r.ErrorCode, c.code) << c.label << ": " << r.Message;
  }
}

TEST_F(ChromiumTest, RefusedActionsComeBackInTheResponse) {
  {
    auto made = op_->Create("inst-1", Hidden(server_.Base() + "/"));
    ASSERT_TRUE(made.has_value()) << made.error().Text();
  }
  const struct {
    std::string action, url, code;
  } cases[] = {
      {"navigate", "javascript:alert(1)", "invalid_url"},
      {"navigate", "", "invalid_url"},
      {"click", "", "invalid_request"},
      {"fly", "", "invalid_request"},
  };
  for (const auto& c : cases) {
    domain::BrowserUseReq req;
    req.Action = c.action;
    req.URL = c.url;
    auto r = op_->Use("inst-1", req);
    ASSERT_TRUE(r.has_value() && r->has_value()) << c.action;
    EXPECT_FALSE((*r)->Success) << c.action;
    EXPECT_EQ((*r)->ErrorCode, c.code) << c.action << " " << c.url;
  }
  // An instance with a window of its own whose window was closed is not
  // started behind its back; one that shares the tab, which the operator
  // is never asked to create, gets a headless page of its own on first use.
  ASSERT_TRUE(op_->Close("inst-1").has_value());
  EXPECT_FALSE(op_->Navigate("inst-1", server_.Base() + "/").has_value());
  ASSERT_TRUE(op_->Navigate("tab-1", server_.Base() + "/").has_value());
  auto tab = op_->Observe("tab-1");
  ASSERT_TRUE(tab.has_value() && tab->has_value());
  EXPECT_EQ((*tab)->URL, server_.Base() + "/");
}

TEST_F(ChromiumTest, ImportedCookiesReachThePageAndExportInWholeSeconds) {
  const std::int64_t expires =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      3600;
  browserinstance::CookieMap in;
  domain::BrowserCookieEntry c;
  c.Name = "sid";
  c.Value = "abc";
  c.Domain = "127.0.0.1";
  c.Path = "/";
  c.Expires = expires;
  in["127.0.0.1"].push_back(c);
  // Without a window: a browser is started on the profile for the call.
  auto imported = op_->ImportCookies("inst-1", in);
  ASSERT_TRUE(imported.has_value()) << imported.error().Text();
  EXPECT_EQ(*imported, 1);
  ASSERT_TRUE(op_->Create("inst-1", Hidden(server_.Base() + "/next")).has_value());
  const auto seen = server_.Cookies();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "sid=abc"), seen.end());
  auto out = op_->ExportCookies("inst-1");
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  ASSERT_EQ(out->count("127.0.0.1"), 1u);
  const auto& got = out->at("127.0.0.1").at(0);
  EXPECT_EQ(got.Name, "sid");
  EXPECT_EQ(got.Value, "abc");
  EXPECT_EQ(got.Expires, expires);
}

TEST_F(ChromiumTest, DeleteProfileRemovesTheFolderAndRefusesPathIds) {
  {
    auto made = op_->Create("inst-1", Hidden(server_.Base() + "/"));
    ASSERT_TRUE(made.has_value()) << made.error().Text();
  }
  ASSERT_TRUE(std::filesystem::exists(op_->ProfileDir("inst-1")));
  EXPECT_TRUE(op_->Close("inst-1").has_value());
  EXPECT_TRUE(op_->DeleteProfile("inst-1").has_value());
  EXPECT_FALSE(std::filesystem::exists(op_->ProfileDir("inst-1")));
  for (std::string bad : {"..", "../x", "a/b", ""}) EXPECT_EQ(op_->ProfileDir(bad), "") << bad;
  EXPECT_FALSE(op_->DeleteProfile("..").has_value());
}

// Every process whose command line names `needle`, as its environment text.
// Other processes end while /proc is walked, and reading a file of one that
// has ended fails: the walk and the reads report that without throwing (a
// stream's copy into another sets a flag where an iterator would throw).
std::vector<std::string> EnvironmentsOf(const std::string& needle) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  auto slurp = [](const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream text;
    text << f.rdbuf();
    return text.str();
  };
  std::error_code ec;
  for (fs::directory_iterator e("/proc", ec), end; !ec && e != end; e.increment(ec)) {
    std::error_code exists_ec;
    if (!fs::exists(e->path() / "cmdline", exists_ec)) continue;
    if (slurp(e->path() / "cmdline").find(needle) == std::string::npos) continue;
    out.push_back(slurp(e->path() / "environ"));
  }
  return out;
}

TEST_F(ChromiumTest, TheBrowserNeverSeesTheProgramsSecretsAndDiesWithItsInstance) {
  ::setenv("QN_FIXTURE_API_KEY", "sk-fixture-secret", 1);
  {
    auto made = op_->Create("inst-1", Hidden(server_.Base() + "/"));
    ASSERT_TRUE(made.has_value()) << made.error().Text();
  }
  ::unsetenv("QN_FIXTURE_API_KEY");
  const std::string needle = "--user-data-dir=" + op_->ProfileDir("inst-1");
  const auto envs = EnvironmentsOf(needle);
  ASSERT_FALSE(envs.empty());
  for (const auto& env : envs) EXPECT_EQ(env.find("sk-fixture-secret"), std::string::npos);
  ASSERT_TRUE(op_->Close("inst-1").has_value());
  // The whole process group is killed at once; the kernel tears a killed
  // process down in its own time, which on a loaded machine can be a while.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = EnvironmentsOf(needle).empty();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
}

// A move to a fragment of the page stays in the document and loads nothing:
// it is done at once, where waiting for a load would end in a timeout.
TEST_F(ChromiumTest, ANavigationWithinThePageIsDoneWithoutALoad) {
  {
    auto made = op_->Create("inst-1", Hidden(server_.Base() + "/"));
    ASSERT_TRUE(made.has_value()) << made.error().Text();
  }
  auto went = op_->Navigate("inst-1", server_.Base() + "/#part");
  ASSERT_TRUE(went.has_value()) << went.error().Text();
  auto obs = op_->Observe("inst-1", browserinstance::ObserveOptions{.screenshot = false});
  ASSERT_TRUE(obs.has_value() && obs->has_value());
  EXPECT_EQ((*obs)->URL, server_.Base() + "/#part");
  EXPECT_EQ((*obs)->Title, "Start");
}

// A server that answers each connection on a thread of its own, some of
// them late: a start page whose image takes a while (so that its load
// event comes late), and a page whose answer begins later still and
// whose heading comes a second after its head.
class SlowServer {
 public:
  SlowServer() {
    fd_ = ListenOnLoopback(port_);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lk(mu_);
        answering_.emplace_back([c] { Answer(c); });
      }
    });
  }
  ~SlowServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    std::lock_guard lk(mu_);
    for (auto& t : answering_) t.join();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  static void Answer(int c) {
    const std::string req = ReadRequestHead(c);
    // The body ends where the connection does.
    const auto send = [c](std::string_view type, std::string_view body) {
      const std::string text =
          fmt::format("HTTP/1.0 200 OK\r\nContent-Type: {}\r\nConnection: close\r\n\r\n{}", type, body);
      (void)::write(c, text.data(), text.size());
    };
    if (req.starts_with("GET /slow-start ")) {
      send("text/html", R"(<html><head><title>Slow start</title></head><body><img src="/slow-image"></body></html>)");
    } else if (req.starts_with("GET /slow-image ")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2000));
      send("image/svg+xml", R"(<svg xmlns="http://www.w3.org/2000/svg" width="1" height="1"/>)");
    } else if (req.starts_with("GET /late-page ")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      send("text/html", "<html><head><title>Late</title></head><body>");
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      const std::string_view rest = "<h1>Arrived late</h1></body></html>";
      (void)::write(c, rest.data(), rest.size());
    }
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> answering_;  // guarded by mu_
};

// The start page's load event comes while the navigation to the next page
// still waits for its answer: the navigation is done once the next page
// has loaded, not at the first load event the browser sends (which left
// the next page read before its heading had arrived).
TEST_F(ChromiumTest, ANavigationWaitsForItsOwnPageNotALateLoadOfThePageBefore) {
  SlowServer slow;
  // The browser opens the slow start page instead of a blank one.
  const std::filesystem::path wrapper = dir_ / "chromium-slow-start";
  std::filesystem::create_directories(dir_);
  {
    std::ofstream w(wrapper);
    w << "#!/bin/sh\nfor a; do shift; [ \"$a\" = about:blank ] && a='" << slow.Base()
      << "/slow-start'; set -- \"$@\" \"$a\"; done\nexec " << kDefaultBinary << " \"$@\"\n";
  }
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  Operator op(Options{.data_dir = (dir_ / "data").string(), .binary = wrapper.string(), .force_headless = true});
  auto made = op.Create("inst-1", Hidden(""));
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  const auto title = [&] {
    auto obs = op.Observe("inst-1", browserinstance::ObserveOptions{.screenshot = false});
    return obs.has_value() && obs->has_value() ? (*obs)->Title : std::string();
  };
  // The start page is shown; its image is still on its way.
  for (int i = 0; i < 100 && title() != "Slow start"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(title(), "Slow start");
  auto went = op.Navigate("inst-1", slow.Base() + "/late-page");
  ASSERT_TRUE(went.has_value()) << went.error().Text();
  auto obs = op.Observe("inst-1", browserinstance::ObserveOptions{.screenshot = false});
  ASSERT_TRUE(obs.has_value() && obs->has_value());
  EXPECT_EQ((*obs)->Title, "Late");
  std::vector<std::string> seen;
  for (const auto& e : (*obs)->Elements) seen.push_back(e.TagName + " " + e.Text);
  EXPECT_EQ(seen, (std::vector<std::string>{"h1 Arrived late"}));
}

TEST(BrowserArgsTest, ProxyFollowsTheEffectiveMode) {
  auto cfg = [](std::string mode, std::string proxy) {
    domain::BrowserInstanceConfig c;
    c.ProxyMode = std::move(mode);
    c.Proxy = std::move(proxy);
    return c;
  };
  auto proxy_arg = [](const std::vector<std::string>& args) {
    for (const auto& a : args) {
      if (a.starts_with("--proxy-server=") || a == "--no-proxy-server") return a;
    }
    return std::string();
  };
  EXPECT_EQ(proxy_arg(BrowserArgs("b", "/p", cfg("none", "http://127.0.0.1:1"), false)), "--no-proxy-server");
  EXPECT_EQ(proxy_arg(BrowserArgs("b", "/p", cfg("", "http://127.0.0.1:1"), false)),
            "--proxy-server=http://127.0.0.1:1");
  EXPECT_EQ(proxy_arg(BrowserArgs("b", "/p", cfg("custom", ""), false)), "");
  auto args = BrowserArgs("b", "/p", cfg("", ""), true);
  EXPECT_NE(std::find(args.begin(), args.end(), "--headless=new"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "--user-data-dir=/p"), args.end());
}

}  // namespace
}  // namespace quillnest::chromium
