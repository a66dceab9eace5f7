// The program in its window on a virtual display: the page over the
// window's channel, scripts through "/debug/eval-js", the channel's
// sessions, and the stop when the window closes. Screenshots are kept in
// the test output folder.
#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "pkg/desktop/testing/virtual_display.h"
#include "wendrel/gateway/testing/refused_port.h"

namespace {

namespace dt = quillnest::desktop::testing;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::string_view kPassword = "window-test-password";

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

struct Answer {
  int status = 0;
  std::string body;
};

// One HTTP/1.1 POST to the program on loopback; status 0 when it could not
// be reached.
Answer Request(int port, const std::string& method, const std::string& path, const std::string& body,
               const std::string& token = "") {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Answer answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return answer;
  }
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n" +
                        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
  request += "\r\n" + body;
  (void)write(fd, request.data(), request.size());
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  close(fd);
  if (reply.size() > 12) answer.status = std::atoi(reply.c_str() + 9);
  if (const std::size_t at = reply.find("\r\n\r\n"); at != std::string::npos) answer.body = reply.substr(at + 4);
  return answer;
}

Answer Post(int port, const std::string& path, const std::string& body, const std::string& token = "") {
  return Request(port, "POST", path, body, token);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

template <class Pred>
bool Eventually(Pred done, std::chrono::milliseconds limit = 30s) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// One display for the program's tests, and the program on it in a folder
// of its own, started afresh for each test.
class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!dt::MissingDisplayTools().empty()) return;
    auto started = dt::VirtualDisplay::Start(dt::TestOutputDir("window_test"));
    ASSERT_TRUE(started) << started.error().Text();
    display_ = std::move(*started);
  }
  static void TearDownTestSuite() { display_.reset(); }

  void SetUp() override {
    if (std::vector<std::string> missing = dt::MissingDisplayTools(); !missing.empty()) {
      GTEST_SKIP() << dt::SkipMessage(missing);
    }
    ASSERT_TRUE(display_);
    const char* exe = std::getenv("QN_DESKTOP_EXE");
    ASSERT_NE(exe, nullptr) << "QN_DESKTOP_EXE names the program";
    char pattern[] = "/tmp/qn-window-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    std::error_code ec;
    std::filesystem::create_hard_link(exe, folder_ + "/quillnest-desktop", ec);
    if (ec) std::filesystem::copy_file(exe, folder_ + "/quillnest-desktop");
    port_ = FreePort();
    std::ofstream(folder_ + "/quillnest.yaml") << "gateway_addr: \"127.0.0.1:" << port_ << "\"\n";
    log_ = folder_ + "/program.log";
    BeforeStart();
    ASSERT_NO_FATAL_FAILURE(StartProgram());
  }
  // Starts the program in the test's folder, signs in over the API and
  // waits until its page has loaded.
  void StartProgram() {
    // The log is appended to: a restart waits for its own line.
    const std::size_t log_from = Log().size();
    std::map<std::string, std::string> env = display_->Env();
    env["HOME"] = folder_;
    env["QUILLNEST_ADMIN_PASSWORD"] = std::string(kPassword);
    env["QUILLNEST_KEEP_CONSOLE"] = "1";
    for (const auto& [name, value] : extra_env_) env[name] = value;
    // Verbose: the tests read the window channel's and the start's notices,
    // which a plain start keeps off the console.
    auto program =
        dt::ChildProcess::Start({folder_ + "/quillnest-desktop", "--window", "--verbose"}, env, folder_, log_);
    ASSERT_TRUE(program) << program.error().Text();
    program_ = std::move(*program);
    ASSERT_TRUE(Eventually([&] { return Log().find("gateway listening", log_from) != std::string::npos; }, 60s))
        << Log();
    // Calls are refused until the permissions have loaded.
    Answer signed_in;
    ASSERT_TRUE(Eventually([&] {
      signed_in =
          Post(port_, "/api/user.auth_login", R"({"Username":"admin","Password":")" + std::string(kPassword) + R"("})");
      return signed_in.status == 200;
    })) << signed_in.status
        << " " << signed_in.body;
    token_ = std::string(json::parse(signed_in.body).at("Token").as_string());
    // The page has loaded once the host's script has marked it.
    ASSERT_TRUE(Eventually([&] {
      auto marked = Eval("document.documentElement.getAttribute('data-quillnest-host')");
      return marked.status == 200 && marked.body.find("\"raw\"") != std::string::npos;
    })) << Log();
  }
  void TearDown() override {
    program_.reset();
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }

  // What a test prepares in the program's folder before it starts.
  virtual void BeforeStart() {}

  // The running program's main window, once the display shows it. It is
  // looked for by the program's process as well as by its title: after a
  // restart the display may still list a window of that title that is not
  // the running program's. When none shows, the test fails with what xdotool
  // answered and the program's log, and this is empty.
  std::string MainWindow() {
    std::string said;
    std::string window;
    const std::string pid = std::to_string(program_->Pid());
    const bool listed = Eventually([&] {
      auto found = display_->Xdotool({"search", "--all", "--onlyvisible", "--pid", pid, "--name", "^Quillnest$"});
      said = found ? *found : found.error().Text();
      if (!found || found->empty()) return false;
      window = found->substr(0, found->find('\n'));
      return true;
    });
    if (!listed) ADD_FAILURE() << "no main window: " << said << "\n" << Log();
    return window;
  }

  // Closes the program's main window as its title bar's close button does:
  // the window manager is asked to close that window, and asks the program.
  // A key sent to the window manager instead (alt+F4) closes whichever
  // window it holds focused, which after a restart was once not the
  // program's, and the program ran on.
  void CloseMainWindow() {
    const std::string window = MainWindow();
    ASSERT_FALSE(window.empty());
    auto asked = dt::RunProgram({"wmctrl", "-i", "-c", window}, display_->Env());
    ASSERT_TRUE(asked) << asked.error().Text();
  }

  Answer Eval(const std::string& script) {
    json::object body;
    body["Script"] = script;
    return Post(port_, "/debug/eval-js", json::serialize(body), token_);
  }
  // As EvalValue, for a condition polled until it holds: a script that fails
  // or runs out of time once (the page still loading, the machine busy)
  // reads as not yet, and the poll asks again.
  json::value Poll(const std::string& script) {
    Answer a = Eval(script);
    if (a.status != 200) return nullptr;
    return json::parse(a.body).at("result");
  }
  // The value a script answered; fails the test otherwise.
  json::value EvalValue(const std::string& script) {
    Answer a = Eval(script);
    EXPECT_EQ(a.status, 200) << script << ": " << a.body;
    if (a.status != 200) return nullptr;
    return json::parse(a.body).at("result");
  }
  std::string Log() const { return ReadFile(log_); }
  // Signs the page in with the test's token and waits until its session is
  // open over the window's channel.
  void SignInPage() {
    ASSERT_EQ(EvalValue("sessionStorage.setItem('qn.token', " + json::serialize(json::value(token_)) +
                        "); sessionStorage.setItem('qn.user', 'admin'); setTimeout(() => location.reload(), 10); true"),
              json::value(true));
    // On failure the page's own view of its connection says which side
    // stopped: "native connecting" waits for the host, none means the page
    // is not signed in.
    ASSERT_TRUE(Eventually([&] { return Poll(kBadge) == json::value("native open"); }))
        << "page: " << Eval("[location.href, " + std::string(kBadge) + "]").body << "\n"
        << Log();
  }
  static constexpr const char* kBadge =
      "document.querySelector('.conn-badge')?.dataset.transport + ' ' + document.querySelector('main')?.dataset.conn";
  // After the page's next two frames, so that what it shows is on screen.
  void Screenshot(const std::string& name) {
    (void)Eval("new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))");
    auto shot = display_->Screenshot(name);
    EXPECT_TRUE(shot) << shot.error().Text();
  }

  static inline std::unique_ptr<dt::VirtualDisplay> display_;
  // Set by BeforeStart for the program's environment.
  std::map<std::string, std::string> extra_env_;
  std::string folder_;
  std::string log_;
  int port_ = 0;
  std::string token_;
  std::unique_ptr<dt::ChildProcess> program_;
};

TEST_F(WindowTest, ScriptsRunInTheWindowsPage) {
  struct Case {
    const char* script;
    int status;
    std::string body_has;
  } cases[] = {
      {"[document.title, 1 + 1]", 200, R"("result":["Quillnest",2])"},
      {"Promise.resolve('later')", 200, R"("result":"later")"},
      {"undefinedName.x", 500, "js error: ReferenceError"},
      {"new Promise(() => {})", 500, "eval-js timeout"},
  };
  for (const Case& tc : cases) {
    Answer a = Eval(tc.script);
    EXPECT_EQ(a.status, tc.status) << tc.script << ": " << a.body;
    EXPECT_NE(a.body.find(tc.body_has), std::string::npos) << tc.script << ": " << a.body;
  }
  Screenshot("sign-in");
}

constexpr const char* kThemeSeen =
    "[document.documentElement.getAttribute('data-theme'), JSON.stringify(window.__QUILLNEST_THEME__)]";

// Asks the host as the page does; the reply's result (null without one).
constexpr const char* kCrashBootRequest = R"JS(new Promise((resolve) => {
  const id = 'window-test-crash-boot';
  addEventListener('quillnest:host-reply', (e) => {
    const o = typeof e.detail === 'string' ? JSON.parse(e.detail) : e.detail;
    if (o.id === id) resolve(o.result ?? null);
  });
  postMessage({quillnestRaw: true, text: 'quillnest-host:' + JSON.stringify({method: 'crash.boot', id})}, location.origin);
}))JS";

// A run killed without its stop leaves its crash session record, and the
// next start's page shows the crash notice for it with that run's last log
// lines; a clean stop removes the record, and the start after shows none.
TEST_F(WindowTest, AKilledRunGivesTheNextStartACrashNoticeAndACleanStopNone) {
  const std::string record = folder_ + "/.quillnest/crash-session.json";
  const std::string killed_pid = std::to_string(program_->Pid());
  ASSERT_NE(ReadFile(record).find("\"pid\":" + killed_pid), std::string::npos) << ReadFile(record);
  ASSERT_EQ(EvalValue(kCrashBootRequest), json::value(nullptr));
  ASSERT_EQ(::kill(program_->Pid(), SIGKILL), 0);
  ASSERT_TRUE(program_->Wait(30s));

  ASSERT_NO_FATAL_FAILURE(StartProgram());
  EXPECT_NE(Log().find("the previous run (pid " + killed_pid + ") ended uncleanly"), std::string::npos) << Log();
  const json::value report = EvalValue(kCrashBootRequest);
  ASSERT_TRUE(report.is_object()) << report;
  EXPECT_EQ(report.at("pid"), json::value(std::stoll(killed_pid)));
  EXPECT_EQ(report.at("error"), json::value("the previous run ended unexpectedly"));
  EXPECT_FALSE(report.at("logs").as_array().empty()) << report;
  ASSERT_NO_FATAL_FAILURE(SignInPage());
  EXPECT_TRUE(Eventually([&] {
    return Poll("document.querySelector('.crash-notice')?.dataset.crashKind ?? null") == json::value("previous-run");
  })) << Log();
  EXPECT_EQ(EvalValue("document.querySelector('.crash-notice .crash-logs') !== null"), json::value(true));
  Screenshot("crash-notice-previous-run");

  ASSERT_NO_FATAL_FAILURE(CloseMainWindow());
  std::optional<int> status = program_->Wait(30s);
  ASSERT_TRUE(status) << Log();
  EXPECT_EQ(*status, 0) << Log();
  EXPECT_FALSE(std::filesystem::exists(record));

  ASSERT_NO_FATAL_FAILURE(StartProgram());
  EXPECT_EQ(EvalValue(kCrashBootRequest), json::value(nullptr));
  ASSERT_NO_FATAL_FAILURE(SignInPage());
  EXPECT_EQ(EvalValue("document.querySelector('.crash-notice') === null"), json::value(true));
}

// The composer's screenshot as the page asks for it: the full-screen
// "Screenshot" window shows the page's overlay over the captured screen; a
// region dragged there and confirmed with Enter comes back as a PNG of that
// size, and Escape answers nothing. The overlay window goes either way.
TEST_F(WindowTest, ARegionDraggedInTheScreenshotOverlayComesBackAsItsPNG) {
  const auto start = [&](const std::string& id) {
    return EvalValue(R"JS((() => {
      window.shots ??= {};
      const id = )JS" +
                     json::serialize(json::value(id)) + R"JS(;
      addEventListener('quillnest:host-reply', (e) => {
        const o = typeof e.detail === 'string' ? JSON.parse(e.detail) : e.detail;
        if (o.id === id) shots[id] = o;
      });
      postMessage({quillnestRaw: true, text: 'quillnest-host:' + JSON.stringify({method: 'screenshot.start', id})}, location.origin);
      return true;
    })())JS");
  };
  // The host's own lines are in the program's log ring, not its output.
  const auto ready_count = [&] {
    const std::string log = Request(port_, "GET", "/logs?level=info&limit=2000&token=" + token_, "", token_).body;
    std::size_t n = 0;
    for (std::size_t at = log.find("screenshot overlay: capture handed to the page"); at != std::string::npos;
         at = log.find("screenshot overlay: capture handed to the page", at + 1)) {
      ++n;
    }
    return n;
  };
  const auto overlay = [&] {
    auto found = display_->Xdotool({"search", "--onlyvisible", "--name", "^Screenshot$"});
    return found && !found->empty() ? found->substr(0, found->find('\n')) : std::string();
  };
  // The page takes a gesture once it shows the capture, which on a loaded
  // machine may be a moment after the host handed it over: the gesture is
  // made again until the start is answered.
  const auto until_answered = [&](const std::string& id, const std::function<void()>& gesture) {
    json::value got;
    for (int attempt = 0; attempt < 10 && !got.is_object(); ++attempt) {
      gesture();
      (void)Eventually(
          [&] {
            got = EvalValue("window.shots?.[" + json::serialize(json::value(id)) + "] ?? null");
            return !got.is_null();
          },
          3s);
    }
    return got;
  };

  ASSERT_EQ(start("s1"), json::value(true));
  ASSERT_TRUE(Eventually([&] { return ready_count() >= 1 && !overlay().empty(); }))
      << EvalValue("JSON.stringify(window.shots ?? null)") << " overlay " << overlay();
  const std::string window = overlay();
  auto geometry = display_->Xdotool({"getwindowgeometry", window});
  ASSERT_TRUE(geometry);
  EXPECT_NE(geometry->find("Geometry: 1600x1000"), std::string::npos) << *geometry;
  const json::value chosen = until_answered("s1", [&] {
    ASSERT_TRUE(display_->Xdotool({"windowactivate", "--sync", window}));
    ASSERT_TRUE(display_->Xdotool({"mousemove", "--sync", "100",       "100",    "sleep", "0.1", "mousedown", "1",
                                   "sleep",     "0.1",    "mousemove", "--sync", "200",   "170", "sleep",     "0.1",
                                   "mousemove", "--sync", "300",       "250",    "sleep", "0.1", "mouseup",   "1"}));
    auto shot = display_->Screenshot("screenshot-overlay-selection");
    EXPECT_TRUE(shot) << shot.error().Text();
    ASSERT_TRUE(display_->Xdotool({"key", "Return"}));
  });
  ASSERT_TRUE(chosen.is_object()) << chosen << "\n" << Log();
  EXPECT_EQ(chosen.at("error"), "");
  EXPECT_EQ(chosen.at("result").at("width"), 200) << chosen.at("result").at("width");
  EXPECT_EQ(chosen.at("result").at("height"), 150);
  EXPECT_EQ(chosen.at("result").at("screenWidth"), 1600);
  EXPECT_EQ(chosen.at("result").at("screenHeight"), 1000);
  EXPECT_EQ(EvalValue("(() => { const b = atob(shots.s1.result.pngB64);"
                      " const u = (i) => ((b.charCodeAt(i) << 24) | (b.charCodeAt(i + 1) << 16) |"
                      " (b.charCodeAt(i + 2) << 8) | b.charCodeAt(i + 3));"
                      " return [b.slice(1, 4), u(16), u(20)]; })()"),
            json::parse(R"(["PNG",200,150])"));
  EXPECT_TRUE(Eventually([&] { return overlay().empty(); }));

  ASSERT_EQ(start("s2"), json::value(true));
  ASSERT_TRUE(Eventually([&] { return ready_count() >= 2 && !overlay().empty(); })) << Log();
  const json::value cancelled = until_answered("s2", [&] {
    const std::string shown = overlay();
    if (!shown.empty()) {
      ASSERT_TRUE(display_->Xdotool({"windowactivate", "--sync", shown, "key", "Escape"}));
    }
  });
  ASSERT_TRUE(cancelled.is_object()) << cancelled;
  EXPECT_EQ(cancelled.at("error"), "");
  EXPECT_EQ(cancelled.at("result"), json::object());
  EXPECT_TRUE(Eventually([&] { return overlay().empty(); }));
}

// Without a saved theme the window opens light: the workspace has none.
TEST_F(WindowTest, TheWindowOpensLightWithoutASavedTheme) {
  EXPECT_EQ(EvalValue(kThemeSeen), json::parse(R"(["light","{\"mode\":\"light\"}"])"));
}

// The theme the workspace saved is there at the next start before the
// page's own scripts run. It is saved through the workspace, not written
// into its cache file: the workspace rewrites that file from its own
// preferences when it loads, and a file it did not write would be removed
// at a moment the window's read may come before or after.
TEST_F(WindowTest, TheWindowOpensInTheSavedTheme) {
  json::object save;
  save["AccountID"] = "root";
  save["Version"] = 1;
  save["Preferences"] = json::object{{"theme.ai-shell.v1", R"({"mode":"dark","hue":210.4})"}};
  const Answer saved = Post(port_, "/api/workspace.preferences_save", json::serialize(save), token_);
  ASSERT_EQ(saved.status, 200) << saved.body;
  ASSERT_EQ(::kill(program_->Pid(), SIGTERM), 0);
  std::optional<int> status = program_->Wait(30s);
  ASSERT_TRUE(status) << Log();

  ASSERT_NO_FATAL_FAILURE(StartProgram());
  EXPECT_EQ(EvalValue(kThemeSeen), json::parse(R"(["dark","{\"mode\":\"dark\",\"hue\":210}"])"));
  Screenshot("dark-theme");
}

// The page before sign-in has no session of its own: two connects in quick
// succession make one session with one open event (or, when the first
// start finished before the second connect was read, two, less the first
// session's open if it was still queued when it was replaced); a connect over
// it makes a new one without a close event for the old; a close envelope
// is answered with an empty reason.
TEST_F(WindowTest, TheChannelsSessionsFollowTheConnects) {
  const std::string record = R"JS(
    window.seen = [];
    for (const n of ['open', 'close', 'error']) {
      window.addEventListener('quillnest:raw:' + n, (e) => seen.push([n, e.detail]));
    }
    window.post = (type) => window.postMessage({quillnestRaw: true, text: JSON.stringify({type, token: ''})}, location.origin);
    post('connect'); post('connect');
    true)JS";
  ASSERT_EQ(EvalValue(record), json::value(true));
  auto count = [&]() -> std::int64_t {
    const json::value v = EvalValue("seen.length");
    return v.is_number() ? v.to_number<std::int64_t>() : -1;
  };
  ASSERT_TRUE(Eventually([&] { return count() >= 1; })) << Log();
  // The second connect meets the first one's start still pending and joins
  // it, unless a loaded machine let that start finish before the second
  // message was read: then it is a connect over an open session, which
  // opens a new one. Either way every event is an open.
  // Decided once the program has handled both connects, and not by a
  // wait of its own: the gateway closes a session that has not signed in
  // within five to fifteen seconds, and that close must not be taken for
  // the second connect's event.
  const auto lines = [&](std::string_view text) {
    const std::string log = Log();
    std::int64_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return lines("startSession end window=main") >= 2; })) << Log();
  const bool joined = Log().find("startSession already pending window=main") != std::string::npos;
  // Not joined, the second connect opens a session of its own, whose open
  // event may come well after the first on a loaded machine; and the first
  // session's open, when it was still queued as the second replaced it, is
  // dropped (the program says so in its log) rather than sent.
  const auto dropped = [&] { return lines("conn superseded; dropped quillnest:raw:open"); };
  if (!joined) {
    ASSERT_TRUE(Eventually([&] { return count() + dropped() >= 2; })) << Log();
  }
  const std::int64_t opened = count();
  EXPECT_EQ(opened, joined ? 1 : 2 - dropped()) << Log();
  EXPECT_EQ(EvalValue("seen"),
            opened == 1 ? json::parse(R"([["open",""]])") : json::parse(R"([["open",""],["open",""]])"));

  // Until an open's task has ended, a connect counts as a duplicate of that
  // open: the next connect must come after every started open has ended.
  ASSERT_TRUE(Eventually([&] { return lines("startSession open task ended window=main") >= opened; })) << Log();
  ASSERT_EQ(EvalValue("post('connect'); true"), json::value(true));
  ASSERT_TRUE(Eventually([&] { return count() == opened + 1; })) << Log();
  ASSERT_EQ(EvalValue("post('close'); true"), json::value(true));
  ASSERT_TRUE(Eventually([&] { return count() == opened + 2; })) << Log();
  const json::value seen = EvalValue("seen");
  ASSERT_TRUE(seen.is_array() && std::ssize(seen.as_array()) == opened + 2) << seen;
  EXPECT_EQ(seen.as_array().at(static_cast<std::size_t>(opened)), json::parse(R"(["open",""])"));
  EXPECT_EQ(seen.as_array().at(static_cast<std::size_t>(opened + 1)), json::parse(R"(["close",""])"));
}

// Signed in, the page's session goes over the window's channel; closing
// the window stops the program within its bound, with status 0.
TEST_F(WindowTest, ThePageSpeaksOverTheChannelAndClosingTheWindowStopsTheProgram) {
  ASSERT_NO_FATAL_FAILURE(SignInPage());
  Screenshot("signed-in");

  ASSERT_NO_FATAL_FAILURE(CloseMainWindow());
  std::optional<int> status = program_->Wait(30s);
  ASSERT_TRUE(status) << Log();
  EXPECT_EQ(*status, 0) << Log();
  EXPECT_NE(Log().find("quillnest: shutdown completed in"), std::string::npos) << Log();
}

// The host keeps no replay buffer: what happens while the page's session
// is closed reaches the page only because it reads its views again once it
// has subscribed again. The page's next connect is held back, a project is
// mounted meanwhile, and once the page is connected again it shows it.
TEST_F(WindowTest, AfterItsSessionClosedThePageShowsWhatChangedMeanwhile) {
  ASSERT_NO_FATAL_FAILURE(SignInPage());
  // The projects are listed on their own view, not on the home board.
  ASSERT_EQ(EvalValue("document.querySelector('a[href=\"/projects\"]').click(), true"), json::value(true));
  ASSERT_TRUE(Eventually([&] {
    return Poll("document.querySelector('[data-form=\"mount\"]') !== null") == json::value(true);
  })) << Log();
  const std::string hold = R"JS(
    const send = window.postMessage.bind(window);
    window.held = [];
    window.postMessage = (m, o) => {
      if (m && m.quillnestRaw && JSON.parse(m.text).type === 'connect') held.push([m, o]);
      else send(m, o);
    };
    window.release = () => {
      window.postMessage = send;
      for (const [m, o] of held) send(m, o);
      return true;
    };
    send({quillnestRaw: true, text: JSON.stringify({type: 'close'})}, location.origin);
    true)JS";
  ASSERT_EQ(EvalValue(hold), json::value(true));
  ASSERT_TRUE(Eventually([&] { return Poll("held.length > 0") == json::value(true); })) << Log();
  EXPECT_EQ(EvalValue(kBadge), json::value("native reconnecting"));

  const std::string repo = folder_ + "/late-project";
  std::filesystem::create_directories(repo);
  ASSERT_TRUE(dt::RunProgram({"git", "init", "-q", repo}));
  json::object mount;
  mount["Path"] = repo;
  mount["Name"] = "late";
  Answer mounted = Post(port_, "/api/workspace.mount", json::serialize(mount), token_);
  ASSERT_EQ(mounted.status, 200) << mounted.body;
  EXPECT_EQ(EvalValue("document.querySelector('[data-project=\"late\"]') === null"), json::value(true));

  ASSERT_EQ(EvalValue("release()"), json::value(true));
  EXPECT_TRUE(Eventually([&] { return Poll(kBadge) == json::value("native open"); })) << Log();
  EXPECT_TRUE(Eventually([&] {
    return Poll("document.querySelector('[data-project=\"late\"]') !== null") == json::value(true);
  })) << Log();
  Screenshot("read-again");
}

// The Browser panel's Browse section in the program's own window: a real
// web view laid over the pane loads a loopback page, fails on a refused
// port with the web view's code, goes back and forward, hides under the
// page's dialog and with the program's window while it is minimised.
TEST_F(WindowTest, TheBrowsePaneLoadsFailsGoesBackAndFollowsTheWindow) {
  ASSERT_NO_FATAL_FAILURE(SignInPage());
  const std::string site = folder_ + "/site";
  std::filesystem::create_directories(site);
  std::ofstream(site + "/one.html") << "<!doctype html><title>One</title><body style='background:#cfe'><h1>one</h1>";
  const int site_port = FreePort();
  auto server = dt::ChildProcess::Start(
      {"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", site, std::to_string(site_port)}, {},
      folder_, folder_ + "/site.log");
  ASSERT_TRUE(server) << server.error().Text();
  const std::string one = "http://127.0.0.1:" + std::to_string(site_port) + "/one.html";
  ASSERT_TRUE(Eventually([&] {
    return dt::RunProgram({"python3", "-c", "import urllib.request,sys; urllib.request.urlopen(sys.argv[1])", one})
        .has_value();
  }));

  // A guide over the page would keep the web view hidden: it is closed.
  (void)EvalValue("document.querySelector('.guide [data-action=\"guide-close\"]')?.click(), true");
  // The top bar opens the right panel on its Browser tab, which holds the
  // pane.
  ASSERT_EQ(EvalValue("document.querySelector('[data-action=\"right-panel\"]').click(), true"), json::value(true));
  constexpr const char* kPaneInPanel =
      "document.querySelector('.right-panel [data-guide-id=\"right-panel.tabs\"] [role=\"tab\"][data-tab=\"browser\"]"
      "[aria-selected=\"true\"]') !== null && document.querySelector('.right-panel .browse-pane') !== null";
  ASSERT_TRUE(Eventually([&] { return Poll(kPaneInPanel) == json::value(true); })) << Log();
  const auto go = [&](const std::string& url) {
    return EvalValue(
        "(() => { const el = document.querySelector('.browse-address');"
        " Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, " +
        json::serialize(json::value(url)) +
        "); el.dispatchEvent(new Event('input', {bubbles: true}));"
        " setTimeout(() => document.querySelector('[data-action=\"browse-go\"]').click(), 0); return true; })()");
  };
  const auto status = [&] {
    json::value v = EvalValue(
        "[document.querySelector('.browse-status')?.dataset.status, "
        "document.querySelector('.browse-status')?.textContent]");
    return v.is_array() ? std::string(v.as_array()[0].is_string() ? v.as_array()[0].as_string() : "") + " " +
                              std::string(v.as_array()[1].is_string() ? v.as_array()[1].as_string() : "")
                        : std::string();
  };
  const auto pane_shown = [&] {
    auto found = display_->Xdotool({"search", "--onlyvisible", "--name", "^panel$"});
    return found && !found->empty();
  };

  ASSERT_EQ(go(one), json::value(true));
  ASSERT_TRUE(Eventually([&] { return status().starts_with("loaded ") && status().find(one) != std::string::npos; }))
      << status() << "\n"
      << Log();
  EXPECT_TRUE(
      Eventually([&] { return Poll("document.querySelector('.browse-title').textContent") == json::value("One"); }));
  EXPECT_TRUE(Eventually(pane_shown));
  Screenshot("browse-loaded");

  const wendrel::gateway::testing::RefusedPort closed;
  ASSERT_NE(closed.Port(), 0);
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed.Port()) + "/";
  ASSERT_EQ(go(refused), json::value(true));
  ASSERT_TRUE(Eventually([&] { return status().starts_with("failed "); })) << status();
  EXPECT_NE(status().find("web_error_"), std::string::npos) << status();
  EXPECT_NE(status().find(refused), std::string::npos) << status();
  Screenshot("browse-failed");
  // The status line says the failure with its code and address in either
  // language.
  const auto speak = [&](const std::string& locale) {
    return EvalValue(
        "(() => { const el = document.querySelector('select[name=\"locale\"]');"
        " Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(el, " +
        json::serialize(json::value(locale)) +
        "); el.dispatchEvent(new Event('change', {bubbles: true})); return true; })()");
  };
  const std::string failed = status();
  const std::size_t code_at = failed.find("web_error_");
  const std::string code = failed.substr(code_at, failed.find_first_not_of("web_error_0123456789", code_at) - code_at);
  // The web view keeps to the pane when the pane moves without changing
  // size (the top bar takes another line in English): the window's top
  // stays as far from the pane's top as before.
  const auto view_offset = [&]() -> std::optional<long> {
    auto id = display_->Xdotool({"search", "--onlyvisible", "--name", "^panel$"});
    if (!id || id->empty()) return std::nullopt;
    auto geometry = display_->Xdotool({"getwindowgeometry", id->substr(0, id->find('\n'))});
    json::value top = EvalValue("Math.round(document.querySelector('.browse-pane').getBoundingClientRect().top)");
    const std::size_t at = geometry ? geometry->find("Position: ") : std::string::npos;
    if (at == std::string::npos || !top.is_int64()) return std::nullopt;
    const std::size_t comma = geometry->find(',', at);
    return std::stol(geometry->substr(comma + 1)) - top.as_int64();
  };
  const std::optional<long> offset = view_offset();
  ASSERT_TRUE(offset.has_value());
  for (const auto& [locale, line] :
       std::vector<std::pair<std::string, std::string>>{{"en", "failed Failed (" + code + "): " + refused},
                                                        {"zh-CN", "failed 加载失败（" + code + "）：" + refused}}) {
    ASSERT_EQ(speak(locale), json::value(true));
    EXPECT_TRUE(Eventually([&] { return status() == line; })) << locale << ": " << status();
    EXPECT_TRUE(Eventually([&] { return view_offset() == offset; }))
        << locale << ": " << view_offset().value_or(-1) << " against " << *offset;
    Screenshot("browse-failed-" + locale);
  }

  // The refused load never entered the history: back is the page before it
  // only once a second page was loaded.
  ASSERT_EQ(go(one + "?again"), json::value(true));
  ASSERT_TRUE(Eventually([&] { return status().find("?again") != std::string::npos; })) << status();
  ASSERT_TRUE(Eventually(
      [&] { return Poll("document.querySelector('[data-action=\"browse-back\"]').disabled") == json::value(false); }));
  ASSERT_EQ(EvalValue("document.querySelector('[data-action=\"browse-back\"]').click(), true"), json::value(true));
  // (The page speaks its default language here: only the address is read.)
  ASSERT_TRUE(Eventually([&] { return status().starts_with("loaded ") && status().ends_with(" " + one); })) << status();
  // Forward follows the history the host reported after going back.
  ASSERT_TRUE(Eventually([&] {
    return Poll("document.querySelector('[data-action=\"browse-forward\"]').disabled") == json::value(false);
  }));
  ASSERT_EQ(EvalValue("document.querySelector('[data-action=\"browse-forward\"]').click(), true"), json::value(true));
  ASSERT_TRUE(Eventually([&] { return status().starts_with("loaded ") && status().ends_with(" " + one + "?again"); }))
      << status();
  Screenshot("browse-forward");

  // A dialog of the page is never covered: the web view hides while it is
  // up and comes back once it is gone. The Browser view's own section
  // points at the panel instead of opening a second pane.
  ASSERT_EQ(EvalValue("document.querySelector('a[href=\"/browser\"]').click(), true"), json::value(true));
  ASSERT_TRUE(Eventually([&] {
    return Poll(
               "document.querySelector('[data-section=\"browse\"] [data-browse=\"in-panel\"]') !== null && "
               "document.querySelectorAll('.browse-pane').length === 1") == json::value(true);
  }));
  EXPECT_TRUE(Eventually(pane_shown));
  ASSERT_EQ(EvalValue("document.querySelector('[data-action=\"new-instance\"]').click(), true"), json::value(true));
  EXPECT_TRUE(Eventually([&] { return !pane_shown(); }));
  Screenshot("browse-under-dialog");
  ASSERT_EQ(EvalValue("document.querySelector('[data-form=\"browser-create\"] button[type=\"button\"]').click(), true"),
            json::value(true));
  EXPECT_TRUE(Eventually(pane_shown));

  const std::string window = MainWindow();
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(display_->Xdotool({"windowminimize", "--sync", window}));
  EXPECT_TRUE(Eventually([&] { return !pane_shown(); }));
  ASSERT_TRUE(display_->Xdotool({"windowactivate", "--sync", window}));
  EXPECT_TRUE(Eventually(pane_shown));
  Screenshot("browse-restored");

  // The open panel and its tab survive a reload of the page, and the pane
  // mounted afresh says which page its session still shows.
  ASSERT_EQ(EvalValue("setTimeout(() => location.reload(), 10), true"), json::value(true));
  ASSERT_TRUE(Eventually([&] { return Poll(kBadge) == json::value("native open"); })) << Log();
  ASSERT_TRUE(Eventually([&] { return Poll(kPaneInPanel) == json::value(true); })) << Log();
  EXPECT_TRUE(Eventually(pane_shown));
  EXPECT_TRUE(Eventually([&] { return status().starts_with("loaded ") && status().ends_with(" " + one + "?again"); }))
      << status();
  EXPECT_TRUE(Eventually(
      [&] { return Poll("document.querySelector('.browse-address')?.value") == json::value(one + "?again"); }));

  // At a phone's width the panel covers the main area, the web view keeps
  // to the pane, and the close button takes both away.
  ASSERT_TRUE(display_->Xdotool({"windowsize", "--sync", window, "390", "844"}));
  ASSERT_TRUE(Eventually([&] { return Poll("window.innerWidth") == json::value(390); }))
      << EvalValue("window.innerWidth");
  EXPECT_TRUE(Eventually([&] {
    // Polled while the page lays itself out again for the new width, when
    // either element may be missing for a moment.
    return Poll(
               "(() => { const p = document.querySelector('.right-panel')?.getBoundingClientRect();"
               " const m = document.querySelector('main')?.getBoundingClientRect();"
               " return !!p && !!m && p.left === 0 && p.width === window.innerWidth && p.top === m.top; })()") ==
           json::value(true);
  }));
  const auto view_width = [&]() -> long {
    auto id = display_->Xdotool({"search", "--onlyvisible", "--name", "^panel$"});
    if (!id || id->empty()) return -1;
    auto geometry = display_->Xdotool({"getwindowgeometry", id->substr(0, id->find('\n'))});
    const std::size_t at = geometry ? geometry->find("Geometry: ") : std::string::npos;
    return at == std::string::npos ? -1 : std::stol(geometry->substr(at + 10));
  };
  EXPECT_TRUE(Eventually([&] {
    const json::value pane = Poll("Math.round(document.querySelector('.browse-pane').getBoundingClientRect().width)");
    return pane.is_int64() && view_width() == pane.as_int64() && pane.as_int64() <= 390;
  })) << view_width();
  Screenshot("browse-phone");
  ASSERT_EQ(EvalValue("document.querySelector('.right-panel [data-action=\"right-panel-close\"]').click(), true"),
            json::value(true));
  EXPECT_TRUE(Eventually([&] { return Poll("document.querySelector('.right-panel') === null") == json::value(true); }));
  EXPECT_TRUE(Eventually([&] { return !pane_shown(); }));
  Screenshot("browse-phone-closed");
  // With the panel closed the Browser view's section opens it again.
  ASSERT_TRUE(Eventually([&] {
    return Poll(
               "(() => { const b = document.querySelector('[data-section=\"browse\"] "
               "[data-action=\"browse-in-panel\"]');"
               " if (b) b.click(); return b !== null; })()") == json::value(true);
  }));
  ASSERT_TRUE(Eventually([&] { return Poll(kPaneInPanel) == json::value(true); }));
  EXPECT_TRUE(Eventually(pane_shown));
}

// The page's desktop services in the program's own window, as a user
// reaches them: in a conversation's composer an image another program put
// on the clipboard is pasted, and a region of the screen chosen in the
// screenshot overlay is attached beside it; in the settings the cloud
// account is linked through the (stand-in) web site's login page, opened
// in the (stand-in) system browser.
class DesktopServicesWindowTest : public WindowTest {
 protected:
  void BeforeStart() override {
    const std::string login = folder_ + "/login";
    std::filesystem::create_directories(login);
    auto page = dt::ChildProcess::Start({"python3", std::string(QN_LOGIN_PAGE_SCRIPT)}, {}, login, login + "/page.log");
    ASSERT_TRUE(page) << page.error().Text();
    login_page_ = std::move(*page);
    std::string port;
    ASSERT_TRUE(Eventually([&] { return !(port = ReadFile(login + "/port")).empty(); }));
    extra_env_["QUILLNEST_QUILLNEST_WEB_URL"] = "http://127.0.0.1:" + port;
    // The system browser follows the login page's redirect to the
    // program's callback, as a browser would.
    const std::string bin = folder_ + "/bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nexec curl -s -L -o /dev/null \"$1\"\n";
    std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    extra_env_["PATH"] = bin + ":" + (path ? path : "/usr/bin:/bin");
  }
  void TearDown() override {
    login_page_.reset();
    WindowTest::TearDown();
  }
  std::unique_ptr<dt::ChildProcess> login_page_;
};

TEST_F(DesktopServicesWindowTest, AnImagePastedACaptureAttachedAndTheCloudAccountLinked) {
  ASSERT_NO_FATAL_FAILURE(SignInPage());
  const std::string repo = folder_ + "/project";
  std::filesystem::create_directories(repo);
  ASSERT_TRUE(dt::RunProgram({"git", "init", "-q", repo}));
  Answer mounted =
      Post(port_, "/api/workspace.mount", json::serialize(json::object{{"Path", repo}, {"Name", "p"}}), token_);
  ASSERT_EQ(mounted.status, 200) << mounted.body;
  const std::string project(json::parse(mounted.body).at("ActorId").as_string());
  Answer created = Post(
      port_, "/api/workspace.create_agent",
      json::serialize(json::object{{"ProjectId", project}, {"AgentKind", "coder"}, {"DisplayName", "Helper"}}), token_);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string agent(json::parse(created.body).at("ActorId").as_string());
  ASSERT_EQ(EvalValue("location.href = '/agents/" + agent + "'; true"), json::value(true));
  ASSERT_TRUE(Eventually([&] {
    return Poll("document.querySelector('[data-host-tools=\"composer\"] [data-action=\"host-paste\"]') !== null") ==
           json::value(true);
  })) << Log();

  // Another program owns the clipboard with a PNG.
  constexpr std::string_view kPNG =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
  const std::string png_file = folder_ + "/put.png";
  ASSERT_TRUE(
      dt::RunProgram({"python3", "-c", "import base64,sys; open(sys.argv[1],'wb').write(base64.b64decode(sys.argv[2]))",
                      png_file, std::string(kPNG)}));
  auto owner =
      dt::ChildProcess::Start({"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", png_file},
                              display_->Env(), folder_, folder_ + "/xclip.log");
  ASSERT_TRUE(owner) << owner.error().Text();
  ASSERT_TRUE(Eventually([&] {
    return dt::RunProgram({"xclip", "-selection", "clipboard", "-t", "TARGETS", "-o"}, display_->Env())
               .value_or("")
               .find("image/png") != std::string::npos;
  }));
  ASSERT_EQ(EvalValue("document.querySelector('[data-action=\"host-paste\"]').click(), true"), json::value(true));
  ASSERT_TRUE(Eventually([&] {
    return Poll(
               "document.querySelector('.composer-images[data-composer-images=\"1\"] img')?.getAttribute('src') ?? "
               "null") == json::value("data:image/png;base64," + std::string(kPNG));
  })) << Log();
  Screenshot("composer-pasted-image");

  // The composer's Screenshot: a region dragged in the overlay is attached.
  ASSERT_EQ(EvalValue("document.querySelector('[data-action=\"host-screenshot\"]').click(), true"), json::value(true));
  const auto overlay = [&] {
    auto found = display_->Xdotool({"search", "--onlyvisible", "--name", "^Screenshot$"});
    return found && !found->empty() ? found->substr(0, found->find('\n')) : std::string();
  };
  const auto ready = [&] {
    return Request(port_, "GET", "/logs?level=info&limit=2000&token=" + token_, "", token_)
               .body.find("screenshot overlay: capture handed to the page") != std::string::npos;
  };
  ASSERT_TRUE(Eventually([&] { return ready() && !overlay().empty(); })) << Log();
  const auto attached = [&] {
    return EvalValue(
               "(() => { const i = document.querySelector('.composer-images[data-composer-images=\"2\"] "
               "[data-composer-image=\"1\"] img'); return i && i.complete ? [i.naturalWidth, i.naturalHeight] : null; "
               "})()") == json::parse("[320,240]");
  };
  // Made again while the overlay stays: it takes the drag once it shows
  // the capture.
  for (int attempt = 0; attempt < 10 && !overlay().empty(); ++attempt) {
    const std::string shown = overlay();
    ASSERT_TRUE(display_->Xdotool({"windowactivate", "--sync", shown}));
    ASSERT_TRUE(display_->Xdotool({"mousemove", "--sync",  "400",       "300",       "sleep",  "0.1", "mousedown",
                                   "1",         "sleep",   "0.1",       "mousemove", "--sync", "500", "350",
                                   "sleep",     "0.1",     "mousemove", "--sync",    "720",    "540", "sleep",
                                   "0.1",       "mouseup", "1",         "sleep",     "0.1",    "key", "Return"}));
    (void)Eventually([&] { return overlay().empty(); }, 3s);
  }
  ASSERT_TRUE(Eventually(attached)) << Log();
  EXPECT_TRUE(Eventually([&] { return overlay().empty(); }));
  Screenshot("composer-capture-attached");

  // Settings › Account: linked through the login page.
  ASSERT_EQ(EvalValue("document.querySelector('a[href=\"/settings\"]').click(), true"), json::value(true));
  ASSERT_TRUE(Eventually([&] {
    return Poll("document.querySelector('[data-action=\"link-cloud-account\"]') !== null") == json::value(true);
  })) << Log();
  ASSERT_EQ(EvalValue("document.querySelector('[data-action=\"link-cloud-account\"]').click(), true"),
            json::value(true));
  EXPECT_TRUE(Eventually([&] {
    return Poll(
               "document.querySelector('[data-section=\"account\"][data-linked=\"true\"] [data-account=\"acc-7\"]') "
               "?.textContent ?? null") != json::value(nullptr);
  })) << Log()
      << ReadFile(folder_ + "/login/page.log");
  EXPECT_NE(EvalValue("document.querySelector('[data-account=\"acc-7\"]')?.textContent ?? ''").as_string().find("Ada"),
            std::string::npos);
  (void)EvalValue("document.querySelector('[data-section=\"account\"]').scrollIntoView(), true");
  Screenshot("cloud-account-linked");
}

}  // namespace
