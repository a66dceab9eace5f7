// Process entry of the desktop workbench. Until the desktop window exists
// the program is a gateway process: it takes its secrets out of its
// environment (no child it starts inherits them), leaves its terminal
// unless it is a development build (or QUILLNEST_KEEP_CONSOLE is set), reads
// its settings, holds its heap under the soft memory limit, takes the data
// folder's lock (a second copy on the same folder refuses to start, naming
// the one that runs), opens the backend logs, sets the locale and boots the runtime (the system actors
// behind the gateway on 127.0.0.1:18080 unless the settings say otherwise),
// then serves until SIGINT or SIGTERM, or until "/debug/shutdown" asks it
// to stop. With a display (DISPLAY or WAYLAND_DISPLAY), or with "--window",
// it also shows the page in a window of its own, whose closing stops the
// program; "--headless", or no display, keeps it a gateway process only.
// "--help" prints what it reads (the settings file, the environment) and
// does nothing else. The console shows where the gateway listens, where to
// sign in, and errors; every other log line goes to the data folder's logs,
// and "--verbose" shows them on the console too.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <filesystem>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/actor/computeruse/uia_helper.h"
#include "pkg/actor/pluginhost/desktop_seams.h"
#include "pkg/envvars/envvars.h"
#include "pkg/runtime/actorset/actorset.h"
#include "pkg/runtime/actorset/media_generators.h"
#include "pkg/config/config.h"
#include "pkg/browser/chromium/chromium.h"
#include "pkg/desktop/app/app.h"
#include "pkg/desktop/app/plugin_seams.h"
#include "pkg/desktop/app/single_instance.h"
#include "pkg/desktop/native/crash.h"
#include "pkg/desktop/native/crash_session.h"
#include "pkg/desktop/native/crash_terminate.h"
#include "pkg/desktop/shell/shell.h"
#include "pkg/desktop/theme/theme.h"
#include "pkg/desktop/transport/app_runtime.h"
#include "pkg/converter/renderers.h"
#include "pkg/i18n/i18n.h"
#include "pkg/logging/setup.h"
#include "pkg/logging/std_logger.h"
#include "pkg/persist/etcd/etcd_persist.h"
#include "pkg/persist/mongo/mongo_persist.h"
#include "pkg/persist/mysql/mysql.h"
#include "pkg/persist/oss/oss_persist.h"
#include "pkg/persist/persist.h"
#include "pkg/persist/postgres/postgres.h"
#include "pkg/persist/unsaved.h"
#include "pkg/persist/redis/redis_persist.h"
#include "pkg/persist/webdav/webdav_persist.h"
#include "pkg/runtime/datalock/datalock.h"
#include "pkg/runtime/previous_instance.h"
#include "pkg/runtime/process.h"
#include "pkg/runtime/runtime.h"
#include "pkg/util/secret_env.h"
#include "pkg/version/buildinfo.h"
#include "pkg/version/version.h"
#include "web/web.h"
#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/gateway/static_files.h"

namespace {

namespace qn = quillnest;
namespace wc = wendrel::concurrency;

int Fail(const std::string& text) {
  fmt::print(stderr, "quillnest: {}\n", text);
  return 1;
}

// What "--help" prints: how to start, the settings file and every
// environment variable the program reads.
void PrintHelp() {
  const std::string exe_dir = qn::config::GetExeDir().value_or("");
  const std::string settings =
      exe_dir.empty() ? std::string(qn::config::kFileName) : exe_dir + "/" + std::string(qn::config::kFileName);
  fmt::print(
      "Usage: quillnest-desktop [--window | --headless] [--verbose] [--help]\n"
      "\n"
      "Starts the workbench: the system's services behind the gateway, on\n"
      "{default_addr} unless the settings say otherwise, and, with a display\n"
      "(DISPLAY or WAYLAND_DISPLAY) or --window, the page in a window of its own;\n"
      "closing it stops the program. --headless opens no window. The first start creates\n"
      "the account \"admin\"; start once with QUILLNEST_ADMIN_PASSWORD set to give it\n"
      "its password, then sign in as admin. The console shows the address, where to\n"
      "sign in and errors; --verbose shows every log line (they are kept in the data\n"
      "folder's logs either way).\n"
      "\n"
      "Settings file (read at start; written with every setting and its default\n"
      "when missing):\n"
      "  {settings}\n"
      "\n"
      "Environment:\n"
      "{variables}"
      "It also reads the system's usual variables: HOME, PATH, SHELL, TZ,\n"
      "XDG_CACHE_HOME, XDG_RUNTIME_DIR, NODE_PATH, the proxy variables (http_proxy,\n"
      "https_proxy, all_proxy) and the session bus's address.\n",
      fmt::arg("default_addr", qn::runtime::kDefaultGatewayAddr), fmt::arg("settings", settings),
      fmt::arg("variables", qn::envvars::HelpText()));
}

// The task that waits for the stop signals, once it waits; a signal that
// comes before is kept in early_stop_signal.
std::atomic<pthread_t> stop_signal_thread{};
std::atomic<bool> stop_signal_waiting{false};
volatile std::sig_atomic_t early_stop_signal = 0;

// The handler of a stop signal that reached a thread which does not block
// it: the signal is handed to the waiting task (where it is blocked, so its
// wait takes it). Only async-signal-safe calls.
void ForwardStopSignal(int sig) {
  early_stop_signal = sig;
  if (stop_signal_waiting.load()) pthread_kill(stop_signal_thread.load(), sig);
}

// Whether to open the window: asked for, or a display is there and the
// headless program was not asked for.
bool WantWindow(bool window_flag, bool headless_flag) {
  if (headless_flag) return false;
  if (window_flag) return true;
  for (const std::string_view var : {qn::envvars::kDisplay, qn::envvars::kWaylandDisplay}) {
    const char* value = std::getenv(var.data());
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// The origin the page is served from: the gateway's address, with the
// loopback host for an address that names every interface.
std::string PageOrigin(const std::string& gateway_addr) {
  std::string addr = gateway_addr;
  if (addr.starts_with(':')) addr = "127.0.0.1" + addr;
  if (addr.starts_with("0.0.0.0:")) addr = "127.0.0.1" + addr.substr(7);
  return "http://" + addr;
}

}  // namespace

int main(int argc, char** argv) {
  // A copy of the program started as the accessibility helper serves its
  // requests and nothing else starts in it.
  if (qn::computeruse::UiaHelperRequested()) return qn::computeruse::RunUiaHelper();
  // Log entries older than this are the run before's.
  const zarvo::base::Time process_start = zarvo::base::Time::Now();
  qn::runtime::TuneAllocator();
  // First of all, while this is the only thread: the secrets the
  // environment carries are kept for their readers and leave the
  // environment, and with it every child's.
  qn::util::TakeSecretEnv();
  bool window_flag = false;
  bool headless_flag = false;
  bool verbose_flag = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintHelp();
      return 0;
    }
    if (arg == "--window") {
      window_flag = true;
      continue;
    }
    if (arg == "--headless") {
      headless_flag = true;
      continue;
    }
    if (arg == "--verbose") {
      verbose_flag = true;
      continue;
    }
    return Fail(fmt::format("unknown argument {} (see --help)", arg));
  }
  if (window_flag && headless_flag) return Fail("--window and --headless exclude each other");
  const bool want_window = WantWindow(window_flag, headless_flag);
  // Decided once, here, before any thread starts; nothing later leaves the
  // terminal again, so a development build and QUILLNEST_KEEP_CONSOLE keep
  // it for good.
  if (qn::runtime::ShouldDetachConsole(qn::version::Get().BuildType,
                                       std::getenv(qn::runtime::kKeepConsoleEnv.data()))) {
    qn::runtime::DetachConsole();
  }
  // SIGINT and SIGTERM are taken by one waiting task below; blocking them
  // before any thread starts keeps every thread from being interrupted.
  // The window's libraries start threads of their own as they are loaded,
  // before main, and those do not block them: a stop signal that lands on
  // one is handed on to the waiting task instead of ending the process.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  struct sigaction forward {};
  forward.sa_handler = ForwardStopSignal;
  forward.sa_mask = stop_signals;
  sigaction(SIGINT, &forward, nullptr);
  sigaction(SIGTERM, &forward, nullptr);

  // The network store backends, before the settings name one of them.
  qn::persist::etcd::Register();
  qn::persist::mongo::Register();
  qn::persist::mysql::Register();
  qn::persist::oss::Register();
  qn::persist::postgres::Register();
  qn::persist::redis::Register();
  qn::persist::webdav::Register();
  // The text renderings of tool replies for models, before any agent runs.
  qn::converter::RegisterRenderers();
  // The settings come first: every later step reads them, and a bad file
  // stops the process here.
  qn::config::Init();
  const qn::config::Config settings = qn::config::Get();
  if (verbose_flag) {
    fmt::print("quillnest-desktop {} ({})\n", qn::version::Version(), qn::version::Channel());
    std::fflush(stdout);
  }
  qn::runtime::SoftMemoryLimit::Options memory;
  memory.limit_bytes = qn::config::MemoryLimit();
  const auto memory_limit = qn::runtime::SoftMemoryLimit::Start(std::move(memory));
  qn::i18n::SetDefault(qn::i18n::ParseLocale(settings.Locale));

  // With a window, a later start on the same data folder brings the first
  // copy's window to the front and ends, unless the build allows several
  // windows; the data folder's lock below still keeps those off one folder.
  const std::string data_dir = qn::config::ResolveDataDir(settings.DataDir);
  std::unique_ptr<qn::desktop::app::SingleInstance> single_instance;
  auto focus_target = std::make_shared<std::weak_ptr<qn::desktop::app::App>>();
  auto focus_mu = std::make_shared<std::mutex>();
  if (want_window && !qn::desktop::app::GetFeatureFlags(qn::version::Get().BuildType)["multiInstance"]) {
    auto claim = qn::desktop::app::SingleInstance::Claim(data_dir, [focus_target, focus_mu] {
      std::shared_ptr<qn::desktop::app::App> app;
      {
        std::lock_guard lk(*focus_mu);
        app = focus_target->lock();
      }
      if (app) app->FocusMainWindow();
    });
    if (!claim) return Fail(claim.error().Text());
    if (!*claim) {
      fmt::print("quillnest-desktop: already running; brought its window to the front\n");
      return 0;
    }
    single_instance = std::move(*claim);
  }

  // A copy that already runs is asked to stop, so that this one gets its
  // gateway address; a release build leaves it alone.
  const std::string gateway_addr =
      qn::config::GatewayAddr().empty() ? std::string(qn::runtime::kDefaultGatewayAddr) : qn::config::GatewayAddr();
  const qn::runtime::PreviousInstance previous = qn::version::IsRelease()
                                                     ? qn::runtime::PreviousInstance::kNone
                                                     : qn::runtime::ClosePreviousInstance(gateway_addr);
  if (previous == qn::runtime::PreviousInstance::kTimedOut) {
    qn::logging::StandardLogger().Print("quillnest: timeout waiting for previous instance");
  }

  // One running program per data folder, whatever the build and however it
  // was started: taken before anything reads or writes there, held for the
  // whole run. A second copy ends here, naming the one that runs, and has
  // changed nothing on disk. A copy just asked to stop may still be saving:
  // its lock is waited for a while.
  const auto data_dir_lock = qn::datalock::DataDirLock::Acquire(
      data_dir, gateway_addr,
      previous == qn::runtime::PreviousInstance::kNone ? std::chrono::milliseconds(0) : std::chrono::seconds(10));
  if (!data_dir_lock) return Fail(data_dir_lock.error().Text());

  // The root context: a stop signal, or the debug shutdown route, ends it,
  // and with it the runtime.
  auto [root_ctx, cancel] = wc::WithCancel(wc::Background());
  std::atomic<int> exit_code{0};

  // Backend logs before anything else logs: the ring answers "/logs" and
  // streams to the page, the store keeps the lines across restarts.
  auto logging = qn::logging::OpenBackendLogging({.data_dir = data_dir,
                                                  .backend_logs = settings.BackendLogs,
                                                  .retention_days = settings.LogsRetentionDays,
                                                  .mirror_to_stderr = verbose_flag});
  if (!logging) return Fail("log store: " + logging.error().Text());
  qn::logging::StandardLogger().Print(
      fmt::format("quillnest: starting {} ({})", qn::version::Version(), qn::version::Channel()));
  // On every way out: what waits in the stream and the store is delivered.
  struct CloseLogs {
    qn::logging::BackendLogging& logging;
    ~CloseLogs() {
      if (zarvo::base::Status st = qn::logging::CloseBackendLogging(logging); !st) {
        fmt::print(stderr, "quillnest: closing the logs: {}\n", st.error().Text());
      }
    }
  } close_logs{*logging};

  // A crash (an exception nothing caught) leaves one report in the crashes
  // folder, a line in the logs and, once the window exists, the page's
  // notice and the crash dialog. Old reports go at every start.
  const std::filesystem::path crashes_dir = std::filesystem::path(data_dir) / qn::desktop::native::kCrashesDirName;
  (void)qn::desktop::native::PruneCrashRecords(crashes_dir, zarvo::base::Time::Now());
  auto crash_handler = std::make_shared<qn::desktop::native::CrashHandler>(crashes_dir, logging->ring, ::getpid());
  qn::desktop::native::InstallTerminateHandler(crash_handler);
  // A crash session record the run before left behind says it ended
  // without its stop: the page shows that as its crash notice, with the
  // panic's error when there was one and that run's last log lines (the
  // ring holds them, restored from the store). The clean stop removes this
  // run's record.
  const qn::desktop::native::CrashSessionClaim crash_session =
      qn::desktop::native::ClaimCrashSession(data_dir, ::getpid(), process_start);
  const std::optional<qn::desktop::native::BootCrashReport> boot_crash =
      qn::desktop::native::FinishBootCrashReport(crash_session, crashes_dir, logging->ring->All(), process_start);
  if (boot_crash) {
    qn::logging::StandardLogger().Print(
        fmt::format("quillnest: the previous run (pid {}) ended uncleanly: {}", boot_crash->pid, boot_crash->error));
  }
  const auto end_crash_session = [data_dir] { qn::desktop::native::EndCrashSession(data_dir, ::getpid()); };

  qn::runtime::Config config;
  config.Namespace = settings.Namespace;
  config.GatewayAddr = gateway_addr;
  config.GatewayBindAddrs = settings.GatewayBindAddrs.value_or(std::vector<std::string>{});
  // A value of 0 or less keeps the gateway's own default.
  const auto count = [](std::int64_t v) { return v > 0 ? static_cast<std::size_t>(v) : std::size_t{0}; };
  config.GatewayLimits.max_calls_in_flight = count(settings.GatewayMaxCallsInFlight);
  config.GatewayLimits.max_subscriptions_per_session = count(settings.GatewayMaxSubscriptions);
  config.GatewayLimits.max_sessions = count(settings.GatewayMaxSessions);
  config.GatewayLimits.max_sessions_per_account = count(settings.GatewayMaxSessionsPerAccount);
  config.GatewayLimits.max_anonymous_sessions = count(settings.GatewayMaxAnonymousSessions);
  config.GatewayLimits.anonymous_body_bytes = count(settings.GatewayAnonymousBodyBytes);
  config.GatewayLimits.max_large_bodies = count(settings.GatewayMaxLargeBodies);
  // Refused by the runtime until a development proxy is supported, rather
  // than silently serving something else.
  if (const char* proxy = std::getenv(qn::envvars::kDevProxy.data()); proxy != nullptr) config.DevProxy = proxy;
  config.WebStatic = wendrel::gateway::FileTree(qn::web::Files());
  config.LogRing = logging->ring;
  config.VerboseConsole = verbose_flag;
  config.LogStore = logging->store;
  config.ConsoleLogSource = logging->console;
  config.LogStreamer = logging->streamer;
  config.Children = qn::actorset::Default();
  config.Exit = [&exit_code, cancel = cancel](int code) {
    exit_code = code;
    cancel();
  };
  // The window's side, before the back end starts: the window comes up at
  // once and its page loads when the gateway listens.
  std::shared_ptr<qn::desktop::transport::AppRuntime> desktop_runtime;
  std::shared_ptr<qn::desktop::app::App> desktop;
  std::shared_ptr<qn::desktop::shell::Application> shell;
  const wc::Signal run_done;
  if (want_window) {
    desktop_runtime = std::make_shared<qn::desktop::transport::AppRuntime>();
    qn::desktop::app::AppOptions options;
    options.runtime = desktop_runtime;
    options.cancel_root = cancel;
    options.run_done = run_done;
    options.ring = logging->ring;
    options.crash_handler = crash_handler;
    if (boot_crash) options.boot_crash_report_json = qn::desktop::native::BootCrashReportJSON(*boot_crash);
    options.end_crash_session = end_crash_session;
    if (auto store = qn::persist::New(qn::persist::PersistConfig{.DataDir = data_dir})) options.store = *store;
    options.allowed_origins = {PageOrigin(gateway_addr)};
    // Browser profiles and the embedded sessions' windows live below it.
    options.data_dir = data_dir;
    desktop = qn::desktop::app::App::New(std::move(options));
    qn::desktop::shell::Application::Options shell_options;
    shell_options.raw_message_handler = desktop->RawMessageHandler();
    auto made = qn::desktop::shell::Application::New(std::move(shell_options));
    if (!made && window_flag) return Fail(made.error().Text());
    if (!made) {
      qn::logging::StandardLogger().Print("quillnest: " + made.error().Text() + "; running without a window");
      desktop.reset();
    } else {
      shell = *made;
      desktop->Bind(shell);
      // Plug-ins' clipboard and file chooser calls reach this window.
      qn::pluginhost::SetDesktopSeams(qn::desktop::app::PluginDesktopSeams(shell));
      std::lock_guard lk(*focus_mu);
      *focus_target = desktop;
    }
  }

  // Without a desktop window, browser instances get Chromium processes of
  // their own; the operator goes (and its browsers with it) when the run
  // ends.
  if (!desktop && std::filesystem::exists(qn::chromium::kDefaultBinary)) {
    qn::chromium::Options browser_options;
    browser_options.data_dir = data_dir;
    qn::browserinstance::SetWindowOperator(std::make_shared<qn::chromium::Operator>(std::move(browser_options)));
  }
  struct OperatorReset {
    ~OperatorReset() { qn::browserinstance::SetWindowOperator(nullptr); }
  } operator_reset;

  // Agents generate images and videos through the media clients.
  qn::actorset::InstallMediaGenerators();

  auto handle = qn::runtime::Bootstrap(root_ctx, std::move(config));
  if (!handle) {
    // Refusing to start is not a crash.
    end_crash_session();
    return Fail(handle.error().Text());
  }
  (*handle)->Done().OnNotify([run_done] { run_done.Notify(); });

  // Ends the run on the first stop signal, or wakes once the run ended.
  wc::DefaultRunner().Go([cancel = cancel, stop_signals] {
    stop_signal_thread.store(pthread_self());
    stop_signal_waiting.store(true);
    // A signal that came before this task did is not lost.
    if (early_stop_signal == 0) {
      int sig = 0;
      sigwait(&stop_signals, &sig);
    }
    stop_signal_waiting.store(false);
    cancel();
  });
  wc::DefaultRunner().Go([handle = *handle, gateway_addr, memory_limit] {
    if (handle->GatewayReady().WaitFor(std::chrono::seconds(60))) {
      // Every system actor has started: what the start-up parsed and built
      // on its way goes back to the system.
      memory_limit->TrimNow();
      fmt::print("quillnest-desktop: gateway listening on {}\n", gateway_addr);
      // The one line a new user needs: before the administrator has a
      // password, how to give it one; after, where to sign in with it.
      if (std::optional<std::string> notice = handle->FirstSignInNotice(gateway_addr)) {
        fmt::print("quillnest-desktop: {}\n", *notice);
      } else {
        fmt::print("quillnest-desktop: sign in as admin at http://{}/\n", gateway_addr);
      }
      std::fflush(stdout);
    }
  });
  if (shell) {
    desktop_runtime->Attach((*handle)->App());
    qn::desktop::shell::WindowOptions window;
    window.name = std::string(qn::desktop::app::kMainWindowName);
    window.title = "Quillnest";
    window.geometry = desktop->SavedGeometry();
    window.message_origins = {PageOrigin(gateway_addr)};
    // The page takes the window's channel only when the settings choose it.
    window.document_marks = {{"data-desktop-transport", settings.DesktopTransport.empty()
                                                            ? std::string(qn::config::kTransportNative)
                                                            : settings.DesktopTransport}};
    // The window opens in the user's theme, so neither its background nor
    // the page's first paint flashes in the other one.
    const qn::desktop::theme::Theme theme = qn::desktop::theme::InitialTheme(
        root_ctx, {.cache_path = qn::config::BootThemeCachePath(),
                   .app = (*handle)->App(),
                   .warn = [&desktop](std::string_view message, std::string_view error) {
                     desktop->DesktopLog("warn", message, {{"error", zarvo::schema::Any(std::string(error))}});
                   }});
    window.page_start_script = qn::desktop::theme::ThemeScript(theme);
    const std::uint8_t level = qn::desktop::theme::BackgroundLevel(theme.mode);
    window.background = std::array<std::uint8_t, 3>{level, level, level};
    auto main_window = shell->NewWindow(std::move(window));
    if (!main_window) return Fail(main_window.error().Text());
    desktop->SetMainWindow(*main_window);
    const std::string url = PageOrigin(gateway_addr) + "/";
    wc::DefaultRunner().Go([handle = *handle, window = *main_window, url] {
      const wc::BlockingScope blocking;
      if (handle->GatewayReady().WaitFor(std::chrono::seconds(60))) window->LoadURL(url);
    });
    // The run may end first (a stop signal, "/debug/shutdown"): the loop
    // ends with it.
    run_done.OnNotify([shell] { shell->Quit(); });
    shell->Run();
    // No plug-in call reaches the window once its loop has ended.
    qn::pluginhost::SetDesktopSeams({});
    // The window has gone, or the run has ended: the program stops within
    // its bound whatever the back end does.
    (void)desktop->Shutdown();
    if (!run_done.IsSet()) {
      std::fflush(stdout);
      std::_Exit(0);
    }
  }
  zarvo::base::Status st = (*handle)->Wait();
  // The run stopped by itself or was asked to: a clean end either way.
  end_crash_session();
  // Wake the signal task if the run ended on its own.
  if (stop_signal_waiting.load()) pthread_kill(stop_signal_thread.load(), SIGTERM);
  if (!st) return Fail(st.error().Text());
  // State whose final save failed is lost with this process: say whose and
  // why, and end with a failure so that nothing takes the stop for a clean one.
  const std::vector<std::pair<std::string, std::string>> unsaved = qn::persist::Unsaved();
  for (const auto& [owner, error] : unsaved) {
    fmt::print(stderr, "quillnest: not saved at stop: {}: {}\n", owner, error);
  }
  if (!unsaved.empty() && exit_code.load() == 0) return 1;
  return exit_code.load();
}
