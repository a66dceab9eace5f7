// Embedded browser sessions in real windows on a virtual display, driven
// the way the page drives them (requests over the main window's channel)
// against pages served on loopback: a load, a refused port, a redirect,
// back and forward, the main window minimised, restored and resized, and
// a page in a session window that listens for the host's events.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "pkg/desktop/app/app.h"
#include "pkg/actor/browserinstance/api.h"
#include "pkg/desktop/app/browsers.h"
#include "pkg/desktop/app/host_methods.h"
#include "pkg/desktop/shell/shell.h"
#include "pkg/desktop/testing/virtual_display.h"
#include "wendrel/gateway/testing/refused_port.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/testing/sync.h"

namespace quillnest::desktop::app {
namespace {

namespace dt = quillnest::desktop::testing;
namespace wc = wendrel::concurrency;
namespace wct = wendrel::concurrency::testing;
using persist::testing::TempDir;

constexpr std::string_view kOrigin = "http://127.0.0.1:18081";
constexpr auto kLimit = std::chrono::seconds(30);

class BrowserDisplay : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::vector<std::string> missing = dt::MissingDisplayTools(); !missing.empty()) {
      GTEST_SKIP() << dt::SkipMessage(missing);
    }
    auto started = dt::VirtualDisplay::Start(dt::TestOutputDir("browsers_window_test"));
    ASSERT_TRUE(started) << started.error().Text();
    display = std::move(*started);
    display->Export();
  }
  void TearDown() override { display.reset(); }
  static inline std::unique_ptr<dt::VirtualDisplay> display;
};
const auto* const kBrowserDisplay = ::testing::AddGlobalTestEnvironment(new BrowserDisplay);

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The visible X window titled `title`, or empty.
std::string VisibleWindow(const std::string& title) {
  auto found = BrowserDisplay::display->Xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"});
  if (!found || found->empty()) return "";
  return found->substr(0, found->find('\n'));
}

// The main window's page records every event the host dispatches to it.
constexpr std::string_view kRecorderPage = R"(<!doctype html><html><head><title>main</title></head><body>
<script>
window.events = [];
const dispatch = window.dispatchEvent.bind(window);
window.dispatchEvent = (e) => { window.events.push([e.type, e.detail]); return dispatch(e); };
window.pageReady = true;
</script></body></html>)";

struct BrowsersWindowTest : ::testing::Test {
  void SetUp() override {
    if (!BrowserDisplay::display) GTEST_SKIP();
    port = FreePort();
    const char* script_env = std::getenv("QN_BROWSER_PAGES");
    ASSERT_NE(script_env, nullptr) << "QN_BROWSER_PAGES names the pages' server";
    const std::string script = script_env;
    auto started =
        dt::ChildProcess::Start({"python3", script, std::to_string(port)}, {}, dir.path(), dir.path() + "/pages.log");
    ASSERT_TRUE(started) << started.error().Text();
    pages = std::move(*started);
    ASSERT_TRUE(wct::Eventually(
        [&] {
          return dt::RunProgram(
                     {"python3", "-c", "import urllib.request,sys; urllib.request.urlopen(sys.argv[1])", Page("a")})
              .has_value();
        },
        kLimit));

    AppOptions o;
    o.runtime = std::make_shared<transport::AppRuntime>();
    o.print_stderr = [](std::string_view) {};
    o.allowed_origins = {std::string(kOrigin)};
    o.data_dir = dir.path();
    app = App::New(std::move(o));
    shell::Application::Options so;
    so.raw_message_handler = app->RawMessageHandler();
    auto made = shell::Application::New(std::move(so));
    ASSERT_TRUE(made) << made.error().Text();
    shell = *made;
    app->Bind(shell);
  }

  std::string Page(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + "/" + path; }

  // Sends one session request as the main window's page would: `request`
  // names the method's op ("open" for "browser.open") beside its params.
  // Returns the call's id.
  std::string Ask(const std::string& request, bool main_frame = true) {
    boost::json::object params = boost::json::parse(request).as_object();
    const std::string method = "browser." + std::string(params.at("op").as_string());
    params.erase("op");
    const std::string id = "b" + std::to_string(++calls);
    const boost::json::object call{{"id", id}, {"method", method}, {"params", params}};
    app->RawMessageHandler()(main, std::string(kHostCallPrefix) + boost::json::serialize(call),
                             transport::MessageOrigin{std::string(kOrigin), std::string(kOrigin), main_frame});
    return id;
  }
  // The error text of the reply to call `id` ("" for success), or null
  // while none came.
  std::optional<std::string> ReplyError(const std::string& id) {
    auto got = main->EvalJS(wc::Background(),
                            "(() => { const r = window.events.filter(x => x[0] === 'quillnest:host-reply')"
                            ".map(x => typeof x[1] === 'string' ? JSON.parse(x[1]) : x[1]).filter(x => x.id === " +
                                Quoted(id) + "); return r.length ? r[0].error : null; })()");
    if (!got || *got == "null") return std::nullopt;
    return std::string(boost::json::parse(*got).as_string());
  }

  // The detail of the last event `name` the main window's page got, as
  // JSON text; empty before any.
  std::string Last(const std::string& name) {
    auto got = main->EvalJS(wc::Background(), "(() => { const e = window.events.filter(x => x[0] === " + Quoted(name) +
                                                  "); return e.length ? e[e.length - 1][1] : ''; })()");
    if (!got) return "";
    return *got == "\"\"" ? "" : *got;
  }
  int Count(const std::string& name) {
    auto got = main->EvalJS(wc::Background(), "window.events.filter(x => x[0] === " + Quoted(name) + ").length");
    return got ? std::stoi(*got) : -1;
  }
  bool StateHas(const std::string& needle) {
    return wct::Eventually([&] { return Last("browser:state:s1").find(needle) != std::string::npos; }, kLimit);
  }
  static std::string Quoted(const std::string& s) { return "'" + s + "'"; }

  void Shot(const std::string& name) { (void)BrowserDisplay::display->Screenshot(name); }

  TempDir dir;
  int calls = 0;
  int port = 0;
  std::unique_ptr<dt::ChildProcess> pages;
  std::shared_ptr<App> app;
  std::shared_ptr<shell::Application> shell;
  shell::WindowPtr main;
};

// Runs `body` on a job once the main window (titled `title`) shows the
// recorder page, while this thread runs the loop; the loop ends with the
// body. A test that finds the main window by its title gives one of its
// own: an earlier test's window may still be on the display.
void WithMain(BrowsersWindowTest& t, const std::function<void()>& body, const std::string& title = "browse-main") {
  const wc::Signal done;
  wc::DefaultRunner().Go([&] {
    struct Quit {
      std::shared_ptr<shell::Application> shell;
      wc::Signal done;
      ~Quit() {
        shell->Quit();
        done.Notify();
      }
    } quit{t.shell, done};
    auto& shell = t.shell;
    auto& app = t.app;
    auto& main = t.main;
    shell::WindowOptions wo;
    wo.name = std::string(kMainWindowName);
    wo.title = title;
    wo.geometry = shell::Geometry{0, 0, 1200, 800, false};
    wo.message_origins = {std::string(kOrigin)};
    auto made = shell->NewWindow(std::move(wo));
    ASSERT_TRUE(made) << made.error().Text();
    main = *made;
    app->SetMainWindow(main);
    main->LoadHTML(std::string(kRecorderPage), std::string(kOrigin) + "/");
    ASSERT_TRUE(wct::Eventually(
        [&] {
          auto ready = main->EvalJS(wc::Background(), "window.pageReady === true");
          return ready && *ready == "true";
        },
        kLimit));
    body();
  });
  t.shell->Run();
  done.Wait();
}

TEST_F(BrowsersWindowTest, SessionLoadsFailsMovesInHistoryAndFollowsTheMainWindow) {
  WithMain(*this, [&] {
    // A request from a frame of the page is not the page's: nothing opens,
    // nothing answers.
    const std::string from_frame = Ask(R"({"op":"open","id":"s0","kind":"global","url":")" + Page("a") +
                                           R"(","rect":{"x":0,"y":0,"width":10,"height":10}})",
                                       false);

    const std::string opened = Ask(R"({"op":"open","id":"s1","kind":"global","url":")" + Page("a") +
                                   R"(","rect":{"x":300,"y":120,"width":700,"height":500}})");
    ASSERT_TRUE(StateHas(R"("status":"loaded")")) << Last("browser:state:s1");
    std::optional<std::string> answered;
    ASSERT_TRUE(wct::Eventually([&] { return (answered = ReplyError(opened)).has_value(); }, kLimit));
    EXPECT_EQ(*answered, "");
    // A request that names no session is refused with its reason.
    const std::string unnamed = Ask(R"({"op":"reload"})");
    ASSERT_TRUE(wct::Eventually([&] { return (answered = ReplyError(unnamed)).has_value(); }, kLimit));
    EXPECT_EQ(*answered, kErrNoSessionID);
    EXPECT_EQ(ReplyError(from_frame), std::nullopt);
    EXPECT_NE(Last("browser:state:s1").find(R"("confirmedURL":")" + Page("a") + "\""), std::string::npos);
    EXPECT_TRUE(
        wct::Eventually([&] { return Last("browser:page-info:s1").find(R"("t":"A")") != std::string::npos; }, kLimit))
        << Last("browser:page-info:s1");
    EXPECT_TRUE(wct::Eventually([&] { return !VisibleWindow("s1").empty(); }, kLimit));
    EXPECT_EQ(Count("browser:state:s0"), 0);
    Shot("loaded");

    // A refused port fails with the web view's code and the address tried.
    const wendrel::gateway::testing::RefusedPort closed;
    ASSERT_NE(closed.Port(), 0);
    const std::string refused = "http://127.0.0.1:" + std::to_string(closed.Port()) + "/";
    Ask(R"({"op":"navigate","id":"s1","url":")" + refused + R"("})");
    ASSERT_TRUE(StateHas(R"("status":"failed")")) << Last("browser:state:s1");
    const std::string failed = Last("browser:state:s1");
    EXPECT_NE(failed.find(R"("error":"web_error_)"), std::string::npos) << failed;
    EXPECT_NE(failed.find(R"("attemptedURL":")" + refused + "\""), std::string::npos) << failed;
    Shot("failed");

    // A redirect lands on its target.
    Ask(R"({"op":"navigate","id":"s1","url":")" + Page("redirect") + R"("})");
    ASSERT_TRUE(StateHas(R"("confirmedURL":")" + Page("b") + "\"")) << Last("browser:state:s1");
    ASSERT_TRUE(StateHas(R"("status":"loaded")"));

    Ask(R"({"op":"back","id":"s1"})");
    ASSERT_TRUE(StateHas(R"("confirmedURL":")" + Page("a") + "\"")) << Last("browser:state:s1");
    ASSERT_TRUE(StateHas(R"("status":"loaded")"));
    EXPECT_TRUE(wct::Eventually(
        [&] { return Last("browser:history-state:s1") == R"({"canBack":false,"canForward":true})"; }, kLimit))
        << Last("browser:history-state:s1");
    Ask(R"({"op":"forward","id":"s1"})");
    ASSERT_TRUE(StateHas(R"("confirmedURL":")" + Page("b") + "\"")) << Last("browser:state:s1");

    // Minimised, the main window takes its sessions with it; restored, it
    // brings the wanted one back.
    const std::string main_id = VisibleWindow("browse-main");
    ASSERT_FALSE(main_id.empty());
    const int shown_before = Count("browser:shown:s1");
    ASSERT_TRUE(BrowserDisplay::display->Xdotool({"windowminimize", "--sync", main_id}));
    EXPECT_TRUE(wct::Eventually([&] { return VisibleWindow("s1").empty(); }, kLimit));
    Shot("minimised");
    ASSERT_TRUE(BrowserDisplay::display->Xdotool({"windowactivate", "--sync", main_id}));
    EXPECT_TRUE(wct::Eventually([&] { return !VisibleWindow("s1").empty(); }, kLimit));
    EXPECT_TRUE(wct::Eventually([&] { return Count("browser:shown:s1") > shown_before; }, kLimit));
    Shot("restored");

    Ask(R"({"op":"close","id":"s1"})");
    EXPECT_TRUE(wct::Eventually([&] { return VisibleWindow("s1").empty(); }, kLimit));
  });
}

// The host's events are the main window's page's alone: a site shown in a
// session window hears none of them while it loads, reloads, moves and the
// main window is resized by hand, which hides the session until it settles.
TEST_F(BrowsersWindowTest, SessionPagesHearNothingMeantForTheMainWindow) {
  WithMain(
      *this,
      [&] {
        const auto heard = [&]() -> std::string {
          auto got = dt::RunProgram(
              {"python3", "-c",
               "import urllib.request,sys; sys.stdout.write(urllib.request.urlopen(sys.argv[1]).read().decode())",
               Page("heard-list")});
          return got ? *got : "unreadable: " + got.error().Text();
        };
        Ask(R"({"op":"open","id":"s1","kind":"global","url":")" + Page("listen") +
            R"(","rect":{"x":300,"y":120,"width":700,"height":500}})");
        ASSERT_TRUE(StateHas(R"("confirmedURL":")" + Page("listen") + "\"")) << Last("browser:state:s1");
        ASSERT_TRUE(StateHas(R"("status":"loaded")"));
        // The page's own event reached its server: the listener reports.
        ASSERT_TRUE(wct::Eventually([&] { return heard().find("browser:self-test\n") != std::string::npos; }, kLimit))
            << heard();

        Ask(R"({"op":"reload","id":"s1"})");
        ASSERT_TRUE(wct::Eventually([&] { return Count("browser:page-loaded:s1") >= 2; }, kLimit));
        Ask(R"({"op":"move","id":"s1","rect":{"x":320,"y":140,"width":600,"height":400}})");

        const std::string main_id = VisibleWindow("browse-listen");
        ASSERT_FALSE(main_id.empty());
        const int shown_before = Count("browser:shown:s1");
        ASSERT_TRUE(BrowserDisplay::display->Xdotool({"windowsize", "--sync", main_id, "1300", "900"}));
        EXPECT_TRUE(wct::Eventually([&] { return Count("browser:layout-changing") >= 1; }, kLimit));
        EXPECT_TRUE(wct::Eventually([&] { return Count("browser:layout-settled") >= 1; }, kLimit));
        EXPECT_TRUE(wct::Eventually([&] { return Count("browser:shown:s1") > shown_before; }, kLimit));
        EXPECT_TRUE(wct::Eventually([&] { return !VisibleWindow("s1").empty(); }, kLimit));
        Shot("resized");

        // Whatever the page got, the session's page got nothing but its own.
        std::string got = heard();
        std::string others;
        for (std::size_t at = 0; at < got.size();) {
          const std::size_t end = got.find('\n', at);
          const std::string line = got.substr(at, end - at);
          if (line != "browser:self-test") others += line + " ";
          at = end == std::string::npos ? got.size() : end + 1;
        }
        EXPECT_EQ(others, "") << got;
        Ask(R"({"op":"close","id":"s1"})");
        EXPECT_TRUE(wct::Eventually([&] { return VisibleWindow("s1").empty(); }, kLimit));
      },
      "browse-listen");
}

TEST_F(BrowsersWindowTest, InstanceWindowsObserveActAndCarryCookies) {
  WithMain(*this, [&] {
    std::shared_ptr<browserinstance::WindowOperator> op = browserinstance::GetWindowOperator();
    ASSERT_NE(op, nullptr);
    domain::BrowserInstanceConfig cfg;
    cfg.ID = "inst-a";
    cfg.Name = "inst-a";
    cfg.URL = Page("setcookie");
    cfg.Open = true;
    ASSERT_TRUE(op->Create("inst-a", cfg));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/browser-profiles/inst-a"));

    // The page's cookie lands in the instance's own store.
    browserinstance::CookieMap cookies;
    ASSERT_TRUE(wct::Eventually(
        [&] {
          auto got = op->ExportCookies("inst-a");
          if (!got) return false;
          cookies = *got;
          for (const auto& [domain_name, list] : cookies) {
            for (const auto& c : list) {
              if (c.Name == "sid" && c.Value == "abc123") return true;
            }
          }
          return false;
        },
        kLimit));

    // Once its page has loaded (its report reaches the main window's page
    // only), the page observed: its address, title, heading and what one
    // can act on, in page order.
    ASSERT_TRUE(wct::Eventually([&] { return Last("browser:page-info:inst-a").find("SETCOOKIE") != std::string::npos; },
                                kLimit))
        << Last("browser:page-info:inst-a");
    auto seen = op->Observe("inst-a");
    ASSERT_TRUE(seen) << seen.error().Text();
    ASSERT_TRUE(*seen);
    EXPECT_EQ((*seen)->Title, "SETCOOKIE");
    std::vector<std::string> tags;
    for (const auto& e : (*seen)->Elements) tags.push_back(e.TagName);
    EXPECT_EQ(tags, (std::vector<std::string>{"h1", "a"}));

    domain::BrowserUseReq go;
    go.Action = "navigate";
    go.URL = Page("b");
    auto used = op->Use("inst-a", go);
    ASSERT_TRUE(used && *used) << (used ? "" : used.error().Text());
    EXPECT_EQ((*used)->Message, "navigate: " + Page("b"));

    // Another instance without a window gets them through a hidden window
    // on its profile, which goes again.
    auto imported = op->ImportCookies("inst-b", cookies);
    ASSERT_TRUE(imported) << imported.error().Text();
    EXPECT_GE(*imported, 1);
    auto back = op->ExportCookies("inst-b");
    ASSERT_TRUE(back) << back.error().Text();
    bool found = false;
    for (const auto& [domain_name, list] : *back) {
      for (const auto& c : list) found = found || (c.Name == "sid" && c.Value == "abc123" && c.HttpOnly);
    }
    EXPECT_TRUE(found);
    EXPECT_TRUE(VisibleWindow("cookie-access").empty());
    Shot("instance");

    // A page asks for new windows: a local file is never opened for it, a
    // web page is, in the same window.
    ASSERT_TRUE(op->Navigate("inst-a", Page("newtab")));
    ASSERT_TRUE(
        wct::Eventually([&] { return Last("browser:page-info:inst-a").find("NEWTAB") != std::string::npos; }, kLimit));
    for (const std::string target : {"#local", "#web"}) {
      domain::BrowserUseReq click;
      click.Action = "click";
      click.ElementSelector = target;
      auto clicked = op->Use("inst-a", click);
      ASSERT_TRUE(clicked && *clicked) << target;
      EXPECT_TRUE((*clicked)->Success) << (*clicked)->Message;
    }
    ASSERT_TRUE(wct::Eventually([&] { return Last("browser:navigated:inst-a") == "\"" + Page("b") + "\""; }, kLimit))
        << Last("browser:navigated:inst-a");
    auto local = main->EvalJS(wc::Background(), "window.events.filter(x => String(x[1]).includes('file:')).length");
    ASSERT_TRUE(local);
    EXPECT_EQ(*local, "0");
    ASSERT_TRUE(op->Close("inst-a"));
  });
}

}  // namespace
}  // namespace quillnest::desktop::app
