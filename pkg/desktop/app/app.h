// The desktop host's application object: what ties the window shell, the
// window channel's transport and the running back end together.
//
// It owns the one RawTransportManager (over the container, attached once
// the runtime is up), keeps the main window's saved geometry (the document
// "desktop-window", saved 400 ms after the last change), answers scripts in
// the main window's page for "/debug/eval-js" and the agent's frontend
// debugging, tells the main window's session before the window goes, and
// ends the program within a bounded time.
//
// Thread-safe: mu_ guards the window application, the main window, the
// geometry and its timer; it is never held while a window, the store or the
// log is called.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/desktop/shell/shell.h"
#include "pkg/desktop/transport/app_runtime.h"
#include "pkg/desktop/transport/raw_transport_manager.h"
#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/signal.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::logging {
class Ring;
}
namespace quillnest::persist {
class Persist;
}
namespace quillnest::desktop::native {
class CrashHandler;
}

namespace quillnest::desktop::app {

namespace wc = wendrel::concurrency;

class Browsers;
class HostMethods;
class HostServices;

// The stored document of the main window's geometry.
inline constexpr std::string_view kWindowStateName = "desktop-window";
// The main window's name, which names its session too.
inline constexpr std::string_view kMainWindowName = "main";
inline constexpr wc::Duration kGeometrySaveDelay = std::chrono::milliseconds(400);
// How long Shutdown waits for the back end's run to end.
inline constexpr wc::Duration kShutdownBound = std::chrono::seconds(5);

// Fixed texts.
inline constexpr std::string_view kLogLoadWindowStateFailed = "load window state failed";
inline constexpr std::string_view kLogShutdownCompleted = "shutdown completed";
inline constexpr std::string_view kLogShutdownTimedOut = "shutdown timed out, forcing exit";
inline constexpr std::string_view kFmtShutdownCompleted = "quillnest: shutdown completed in {}\n";
inline constexpr std::string_view kFmtShutdownTimedOut = "quillnest: shutdown timed out after {}, forcing exit\n";
inline constexpr std::string_view kFmtDesktopLog = "quillnest: {}";

// The main window's place and size as stored.
struct WindowState {
  int X = -1;
  int Y = -1;
  int Width = 0;
  int Height = 0;
  bool Maximised = false;

  friend bool operator==(const WindowState&, const WindowState&) = default;
};
ZARVO_RECORD_DECLARE(WindowState);

// The features a build of `build_type` ("release", "beta", anything else)
// offers: autoUpdate, crashReport, labMode, internalTag, multiInstance.
std::map<std::string, bool> GetFeatureFlags(std::string_view build_type);

struct AppOptions {
  // The back end as the transport sees it; the container is attached to it
  // once it runs.
  std::shared_ptr<transport::AppRuntime> runtime;
  // Ends the back end's run (the root context's cancel).
  std::function<void()> cancel_root;
  // Set once the back end's run has ended.
  wc::Signal run_done;
  // Where desktopLog writes; may be null.
  std::shared_ptr<logging::Ring> ring;
  // Where the window state is kept; may be null (nothing kept).
  std::shared_ptr<persist::Persist> store;
  // The origins the application's own pages come from.
  std::vector<std::string> allowed_origins;
  // The clock of the save timer and the shutdown wait; null: the real one.
  wc::Clock* clock = nullptr;
  // Where the shutdown's line goes; empty: standard error.
  std::function<void(std::string_view)> print_stderr;
  // The transport's environment (its log, clock and runner).
  transport::RawConnEnv transport_env;
  // The data folder as configured: browser profiles go below it. Empty:
  // no browser windows.
  std::string data_dir;
  // The program's panic handler; may be null. Once the main window is
  // set, a panic reaches it: the crash event goes to its page, the
  // browser windows are hidden and the crash dialog is shown.
  std::shared_ptr<native::CrashHandler> crash_handler;
  // The report of the run before, as the page's crash notice reads it,
  // when that run ended uncleanly; empty when it ended cleanly.
  std::string boot_crash_report_json;
  // Ends the crash session: called by Shutdown, the clean stop. May be
  // empty.
  std::function<void()> end_crash_session;
};

class App : public std::enable_shared_from_this<App> {
 public:
  // Loads the saved window state; a failure is only logged.
  static std::shared_ptr<App> New(AppOptions options);
  ~App();

  // The handler the window shell calls for every raw message: the page's
  // calls to the host go to Methods(), everything else to the window
  // channel's transport.
  shell::RawMessageHandler RawMessageHandler() const;
  // The page's host methods; parts of the desktop add theirs before the
  // main window shows a page (SetMainWindow adds the browsers', the
  // login's, the updates' and the native services').
  HostMethods& Methods() const { return *host_methods_; }
  const std::shared_ptr<transport::RawTransportManager>& Transport() const { return transport_; }

  // Keeps the window application.
  void Bind(std::shared_ptr<shell::Application> application);
  // Makes `window` the main window: its closing runs BeforeClose, its
  // geometry is recorded, the page-script hooks (SetEvalJS,
  // SetFrontendEvalHook) answer from its page, the crash handler's hooks
  // reach it, and, once the window application is bound and a data folder
  // is set, its page's browser sessions and the browser instances' window
  // operator start; their methods, and the host services', join Methods().
  void SetMainWindow(shell::WindowPtr window);
  // The main window's geometry as saved (or the default).
  shell::Geometry SavedGeometry() const;

  // The main window is closing: its session is told to close (it still
  // gets its close event), the window state is saved, and the window
  // application's loop ends.
  void BeforeClose();
  // Ends every window session without close events, ends the back end's
  // run and waits for it at most kShutdownBound, then reports how it went
  // (the log and standard error), and ends the crash session: the next
  // start finds no record of this run. Returns the exit code: 0.
  int Shutdown();
  // Shows, restores and focuses the main window.
  void FocusMainWindow();
  // Records the main window's geometry and saves it kGeometrySaveDelay
  // after the last change.
  void RecordWindowGeometry(const shell::Geometry& geometry);
  // Runs `script` in the main window's page; its JSON value decoded (the
  // raw text when it is not JSON). "desktop: not started" without a main
  // window.
  zarvo::base::Result<zarvo::schema::Any> EvalJS(const wc::ContextPtr& ctx, std::string_view script);
  // A line for the log ring, or the standard log without one.
  void DesktopLog(std::string_view level, std::string_view message,
                  const std::map<std::string, zarvo::schema::Any>& fields = {});

 private:
  explicit App(AppOptions options);
  void LoadWindowState();
  void FlushWindowState();
  void MarkBrowsersShuttingDown();
  void InstallCrashHooks(const shell::WindowPtr& window);

  const AppOptions options_;
  wc::Clock& clock_;
  const std::shared_ptr<transport::RawTransportManager> transport_;
  // Set by New before the object is shared, then never changed.
  std::shared_ptr<HostMethods> host_methods_;

  mutable std::mutex mu_;
  std::shared_ptr<shell::Application> application_;  // guarded by mu_
  shell::WindowPtr window_;                          // guarded by mu_
  WindowState state_;                                // guarded by mu_
  wc::Timer save_timer_;                             // guarded by mu_
  std::uint64_t save_epoch_ = 0;                     // guarded by mu_
  std::shared_ptr<Browsers> browsers_;               // guarded by mu_
  std::shared_ptr<HostServices> host_services_;      // guarded by mu_
};

}  // namespace quillnest::desktop::app
