// A navigation in an embedded browser session, from the host's request to
// the "browser:state" event that says "loaded", beside a bare WebKit web
// view in the same run loading the same page, from its load call to its
// load-finished signal. Both load a small page from a python3 http.server
// on loopback, a fresh query each time so that every load is a real one.
// The target: the session within 1.2 times the bare view's time, read off
// Navigate/Alternating's "ratio", where both load in turns in one loop;
// the separate blocks show each alone.
//
// The GTK loop needs the main thread, so this program has its own main:
// the loop runs there and the benchmarks on a job. It needs a display:
// xvfb-run -a build/bench/bench/desktop/bench_desktop_browse
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/desktop/browser/sessions.h"
#include "pkg/desktop/browser/webkit/web_window.h"
#include "pkg/desktop/shell/shell.h"
#include "wendrel/concurrency/runner.h"

extern char** environ;

namespace {

namespace shell = quillnest::desktop::shell;
namespace br = quillnest::desktop::browser;
namespace wc = wendrel::concurrency;
using Clock = std::chrono::steady_clock;

std::shared_ptr<shell::Application> g_app;
std::string g_base;  // "http://127.0.0.1:<port>/page.html"
std::filesystem::path g_dir;

// Waits for one thing the loop reports.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::string want;   // guarded by mu
  bool seen = false;  // guarded by mu
  void Expect(std::string what) {
    std::lock_guard lk(mu);
    want = std::move(what);
    seen = false;
  }
  void Saw(const std::string& what) {
    {
      std::lock_guard lk(mu);
      if (what.find(want) == std::string::npos) return;
      seen = true;
    }
    cv.notify_all();
  }
  bool Wait() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return seen; });
  }
};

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

// What a session's windows report into; kept alive by them, since their
// last reports may come after the benchmark has returned.
struct SessionRun {
  Waiter loaded;
  std::shared_ptr<br::SessionHost> host;
};

// Opens the session "bench" and waits for its first load; null when it
// did not load.
std::shared_ptr<SessionRun> OpenSession() {
  auto run = std::make_shared<SessionRun>();
  br::SessionHostOptions o;
  o.data_dir = (g_dir / "data").string();
  std::weak_ptr<SessionRun> weak = run;
  o.emit = [weak](std::string_view name, std::string data) {
    auto r = weak.lock();
    if (r && name == "browser:state:bench" && data.find(R"("status":"loaded")") != std::string::npos)
      r->loaded.Saw(data);
  };
  o.make_window = [weak](const br::SessionWindowSpec& spec) -> zarvo::base::Result<br::SessionWindowPtr> {
    br::WebWindowOptions w;
    w.name = spec.id;
    w.title = spec.id;
    w.url = spec.url;
    w.rect = br::Rect{0, 0, 800, 600};
    w.profile_dir = spec.profile_dir;
    w.browser_args = spec.browser_args;
    br::WebWindowEvents events;
    events.on_starting = [weak, id = spec.id](const br::NavStarting& e) {
      if (auto r = weak.lock()) r->host->OnNavigationStarting(id, e);
    };
    events.on_completed = [weak, id = spec.id](const br::NavCompleted& e) {
      if (auto r = weak.lock()) r->host->OnNavigationCompleted(id, e);
    };
    events.on_message = [weak, id = spec.id](std::string_view m) {
      if (auto r = weak.lock()) r->host->OnMessage(id, m);
    };
    auto made = br::WebWindow::New(g_app, std::move(w), std::move(events));
    if (!made) return zarvo::base::Fail(made.error());
    return br::SessionWindowPtr(*made);
  };
  run->host = br::SessionHost::New(std::move(o));
  run->loaded.Expect(g_base + "?n=0");
  if (!run->host->Open("bench", br::kKindGlobal, g_base + "?n=0", br::Rect{0, 0, 800, 600}) || !run->loaded.Wait()) {
    return nullptr;
  }
  return run;
}

// Seconds from the host's request to "loaded" for `url`; below 0 when it
// did not load.
double SessionLoad(SessionRun& run, const std::string& url) {
  run.loaded.Expect(url);
  const auto start = Clock::now();
  (void)run.host->Navigate("bench", url);
  if (!run.loaded.Wait()) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void SessionNavigation(benchmark::State& state) {
  std::shared_ptr<SessionRun> run = OpenSession();
  if (!run) {
    state.SkipWithError("the session did not load");
    return;
  }
  int n = 0;
  for (auto _ : state) {
    const double took = SessionLoad(*run, g_base + "?n=" + std::to_string(++n));
    if (took < 0) {
      state.SkipWithError("a navigation did not load");
      break;
    }
    state.SetIterationTime(took);
  }
  run->host->Close("bench");
}

struct Bare {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  Waiter finished;
};

// Seconds from the view's load call to its load-finished signal for `url`;
// below 0 when it did not finish.
double BareLoad(const std::shared_ptr<Bare>& bare, const std::string& url) {
  bare->finished.Expect(url);
  const auto start = Clock::now();
  g_app->Post([bare, url] { webkit_web_view_load_uri(bare->view, url.c_str()); });
  if (!bare->finished.Wait()) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A bare view in a window of its own, after an untimed first load: as the
// session's first load comes before its timed ones, so does the view's,
// which starts its web process. Null when that load did not finish.
std::shared_ptr<Bare> OpenBare() {
  auto bare = std::make_shared<Bare>();
  g_app->RunOnUI([&] {
    bare->view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    bare->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(bare->window), 800, 600);
    gtk_container_add(GTK_CONTAINER(bare->window), GTK_WIDGET(bare->view));
    g_signal_connect(bare->view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent e, gpointer data) {
                       if (e != WEBKIT_LOAD_FINISHED) return;
                       const char* uri = webkit_web_view_get_uri(view);
                       static_cast<Bare*>(data)->finished.Saw(uri != nullptr ? uri : "");
                     }),
                     bare.get());
    gtk_widget_show_all(bare->window);
  });
  if (BareLoad(bare, g_base + "?n=0") < 0) {
    g_app->RunOnUI([&] { gtk_widget_destroy(bare->window); });
    return nullptr;
  }
  return bare;
}

void BareWebView(benchmark::State& state) {
  std::shared_ptr<Bare> bare = OpenBare();
  if (!bare) {
    state.SkipWithError("the view did not load");
    return;
  }
  int n = 0;
  for (auto _ : state) {
    const double took = BareLoad(bare, g_base + "?n=" + std::to_string(++n));
    if (took < 0) {
      state.SkipWithError("a load did not finish");
      break;
    }
    state.SetIterationTime(took);
  }
  g_app->RunOnUI([&] { gtk_widget_destroy(bare->window); });
}

// Both side by side, one load each per iteration, taking turns at going
// first: a machine whose load drifts during the run weighs on both alike.
// The time is the session's; "ratio" is the session's total over the bare
// view's.
void Alternating(benchmark::State& state) {
  std::shared_ptr<Bare> bare = OpenBare();
  std::shared_ptr<SessionRun> run = OpenSession();
  if (!bare || !run) {
    state.SkipWithError("a first load did not finish");
    return;
  }
  double bare_total = 0;
  double session_total = 0;
  int n = 0;
  for (auto _ : state) {
    const bool bare_first = n % 2 == 0;
    double b = 0;
    double s = 0;
    if (bare_first) b = BareLoad(bare, g_base + "?b=" + std::to_string(++n));
    s = SessionLoad(*run, g_base + "?s=" + std::to_string(n + (bare_first ? 0 : 1)));
    if (!bare_first) b = BareLoad(bare, g_base + "?b=" + std::to_string(++n));
    if (b < 0 || s < 0) {
      state.SkipWithError("a load did not finish");
      break;
    }
    bare_total += b;
    session_total += s;
    state.SetIterationTime(s);
  }
  if (bare_total > 0) {
    state.counters["bare_ms"] = benchmark::Counter(bare_total * 1000 / static_cast<double>(state.iterations()));
    state.counters["ratio"] = benchmark::Counter(session_total / bare_total);
  }
  run->host->Close("bench");
  g_app->RunOnUI([&] { gtk_widget_destroy(bare->window); });
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto made = shell::Application::New({});
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().Text().c_str());
    return 1;
  }
  g_app = *made;
  g_dir = std::filesystem::temp_directory_path() / ("qn-browse-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(g_dir);
  std::ofstream(g_dir / "page.html")
      << "<!doctype html><html><head><title>bench</title></head><body><h1>bench</h1><p>a small page</p></body></html>";
  const int port = FreePort();
  const std::string port_text = std::to_string(port);
  const std::string dir_text = g_dir.string();
  const char* server_argv[] = {"python3",   "-m",          "http.server",    "--bind",
                               "127.0.0.1", "--directory", dir_text.c_str(), port_text.c_str(),
                               nullptr};
  pid_t server = -1;
  // The server's request lines would bury the figures.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawnp(&server, "python3", &quiet, nullptr, const_cast<char**>(server_argv), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) {
    std::fprintf(stderr, "python3 did not start\n");
    return 1;
  }
  g_base = "http://127.0.0.1:" + port_text + "/page.html";
  // Both take turns in one run, so that they see the same machine.
  benchmark::RegisterBenchmark("Navigate/BareWebView", BareWebView)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(40);
  benchmark::RegisterBenchmark("Navigate/Session", SessionNavigation)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(40);
  benchmark::RegisterBenchmark("Navigate/BareWebView", BareWebView)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(40);
  benchmark::RegisterBenchmark("Navigate/Session", SessionNavigation)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(40);
  benchmark::RegisterBenchmark("Navigate/Alternating", Alternating)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(80);
  wc::DefaultRunner().Go([] {
    // Wait for the server to listen.
    for (int i = 0; i < 100; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(std::stoi(g_base.substr(17, g_base.find('/', 17) - 17))));
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (up) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    benchmark::RunSpecifiedBenchmarks();
    g_app->Quit();
  });
  g_app->Run();
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  benchmark::Shutdown();
  return 0;
}
