// The desktop host's application object.
#include "pkg/desktop/app/app.h"

#include <cstdio>

#include <fmt/format.h>

#include "pkg/actor/agent/api.h"
#include "pkg/debug/routes.h"
#include "pkg/desktop/app/browsers.h"
#include "pkg/desktop/app/host_methods.h"
#include "pkg/desktop/app/host_services.h"
#include "pkg/desktop/browser/sessions.h"
#include "pkg/desktop/native/crash.h"
#include "pkg/logging/ring.h"
#include "pkg/logging/std_logger.h"
#include "pkg/persist/errors.h"
#include "pkg/persist/persist.h"
#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/gateway/server.h"
#include "zarvo/transport/json.h"

namespace quillnest::desktop::app {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;

ZARVO_RECORD_DEFINE(WindowState, "desktop", ZARVO_FIELD(X, "X", R"(json:"x")"), ZARVO_FIELD(Y, "Y", R"(json:"y")"),
                    ZARVO_FIELD(Width, "Width", R"(json:"width")"), ZARVO_FIELD(Height, "Height", R"(json:"height")"),
                    ZARVO_FIELD(Maximised, "Maximised", R"(json:"maximised")"));

// The match is exact, so any other spelling, "Release" included, falls to the last row and gets
// lab mode, internal tag and multiple instances. The rows are filled by position, so a new flag
// needs its value in the same place in all three.
std::map<std::string, bool> GetFeatureFlags(std::string_view build_type) {
  struct Row {
    bool auto_update, crash_report, lab_mode, internal_tag, multi_instance;
  };
  const Row row = build_type == "release" ? Row{true, true, false, false, false}
                  : build_type == "beta"  ? Row{false, true, true, true, false}
                                          : Row{false, false, true, true, true};
  return {{"autoUpdate", row.auto_update},
          {"crashReport", row.crash_report},
          {"labMode", row.lab_mode},
          {"internalTag", row.internal_tag},
          {"multiInstance", row.multi_instance}};
}

// Construction is split in two because weak pointers to the app exist only once a shared_ptr owns
// it; the constructor itself could not hand one to the host methods.
std::shared_ptr<App> App::New(AppOptions options) {
  std::shared_ptr<App> app(new App(std::move(options)));
  HostMethodsOptions m;
  m.main_window_name = std::string(kMainWindowName);
  m.allowed_origins = app->options_.allowed_origins;
  // The app owns the host methods, which own this callback, so a strong pointer would keep the app
  // alive for ever. The result is false, and the job is not queued, when the app is gone, no
  // application is bound yet, or the application refuses the post.
  m.post_to_ui = [weak = std::weak_ptr<App>(app)](std::function<void()> job) {
    auto self = weak.lock();
    if (!self) return false;
    std::shared_ptr<shell::Application> application;
    {
      std::lock_guard lk(self->mu_);
      application = self->application_;
    }
    return application && application->Post(std::move(job));
  };
  app->host_methods_ = std::make_shared<HostMethods>(std::move(m));
  app->LoadWindowState();
  return app;
}

namespace {

std::shared_ptr<transport::RawTransportManager> MakeTransport(const AppOptions& o) {
  transport::RawTransportOptions t;
  t.runtime = o.runtime;
  t.allowed_origins = o.allowed_origins;
  t.env = o.transport_env;
  return transport::RawTransportManager::New(std::move(t));
}

}  // namespace

// The initialisers read options_, not the parameter, which has been moved from by then. This
// relies on options_ being declared before clock_ and transport_, since members are initialised in
// declaration order.
App::App(AppOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : wc::RealClock()),
      transport_(MakeTransport(options_)) {}

// A save still waiting for its timer is dropped here, not written; BeforeClose is what writes the
// last state. A callback that has already fired finds its weak pointer expired and returns.
App::~App() {
  std::lock_guard lk(mu_);
  save_timer_.Stop();
}

// Three receivers are tried in order: the overlay's calls, the host methods, then the transport,
// which gets whatever the first two did not claim. The handler shares ownership of the host
// methods but holds the app weakly, so after the app is gone only the overlay step drops out.
shell::RawMessageHandler App::RawMessageHandler() const {
  return [weak = weak_from_this(), methods = host_methods_, inner = transport_->RawMessageHandler()](
             const transport::TransportWindowPtr& window, std::string_view message,
             const transport::MessageOrigin& origin) {
    // The screenshot overlay's window has calls of its own.
    if (auto self = weak.lock()) {
      std::shared_ptr<HostServices> host_services;
      {
        std::lock_guard lk(self->mu_);
        host_services = self->host_services_;
      }
      if (host_services && host_services->HandleOverlayMessage(window, message, origin)) return;
    }
    if (methods->HandleRawMessage(window, message, origin)) return;
    inner(window, message, origin);
  };
}

// Has to come before SetMainWindow, which looks at the application once: without one it starts
// neither the browsers nor the host services, and a later Bind does not make up for it.
void App::Bind(std::shared_ptr<shell::Application> application) {
  std::lock_guard lk(mu_);
  application_ = std::move(application);
}

void App::SetMainWindow(shell::WindowPtr window) {
  std::shared_ptr<shell::Application> application;
  {
    std::lock_guard lk(mu_);
    window_ = window;
    application = application_;
  }
  // Browser windows need both an application and a data folder; the host services further down
  // need only the application.
  if (application && !options_.data_dir.empty()) {
    BrowsersOptions b;
    b.application = application;
    b.main_window = window;
    b.runtime = options_.runtime;
    b.data_dir = options_.data_dir;
    // Browsers is owned by the app, so its log callback must not own the app in return. Messages
    // that arrive after the app is gone are dropped.
    std::weak_ptr<App> weak_app = weak_from_this();
    b.log = [weak_app](std::string_view level, std::string_view message, const std::map<std::string, std::string>& f) {
      auto self = weak_app.lock();
      if (!self) return;
      std::map<std::string, zs::Any> fields;
      for (const auto& [k, v] : f) fields.emplace(k, zs::Any(v));
      self->DesktopLog(level, message, fields);
    };
    auto browsers = Browsers::Start(std::move(b));
    browsers->RegisterHostMethods(*host_methods_);
    // Taken only for the assignment: Start and RegisterHostMethods run without mu_, so a log call
    // they make, or a callback that locks mu_, cannot deadlock here.
    std::lock_guard lk(mu_);
    browsers_ = std::move(browsers);
  }
  if (application) {
    HostServicesOptions h;
    h.application = application;
    h.main_window = window;
    // The first allowed origin counts as the page's own, so the order of that list matters; an
    // empty list gives an empty origin.
    h.page_origin = options_.allowed_origins.empty() ? std::string() : options_.allowed_origins.front();
    h.boot_crash_report_json = options_.boot_crash_report_json;
    std::weak_ptr<App> weak_app = weak_from_this();
    h.log = [weak_app](std::string_view level, std::string_view message, const std::map<std::string, std::string>& f) {
      auto self = weak_app.lock();
      if (!self) return;
      std::map<std::string, zs::Any> fields;
      for (const auto& [k, v] : f) fields.emplace(k, zs::Any(v));
      self->DesktopLog(level, message, fields);
    };
    auto host_services = HostServices::Start(std::move(h));
    host_services->RegisterHostMethods(*host_methods_);
    std::lock_guard lk(mu_);
    host_services_ = std::move(host_services);
  }
  InstallCrashHooks(window);
  std::weak_ptr<App> weak = weak_from_this();
  window->OnClosing([weak] {
    if (auto self = weak.lock()) self->BeforeClose();
  });
  window->OnGeometryChange([weak](const shell::Geometry& g) {
    if (auto self = weak.lock()) self->RecordWindowGeometry(g);
  });
  // This hook and the agent's below are set outside the app and can outlive it. They hold it
  // weakly and answer with the same "not started" error that EvalJS gives when there is no main
  // window.
  debug::SetEvalJS([weak](const wc::ContextPtr& ctx, const std::string& script) -> zb::Result<zs::Any> {
    auto self = weak.lock();
    if (!self) return zb::Fail(std::string(shell::kErrNotStarted));
    return self->EvalJS(ctx, script);
  });
  agent::SetFrontendEvalHook([weak](const wc::ContextPtr& ctx, std::string_view script) -> zb::Result<zs::Any> {
    auto self = weak.lock();
    if (!self) return zb::Fail(std::string(shell::kErrNotStarted));
    return self->EvalJS(ctx, script);
  });
}

void App::InstallCrashHooks(const shell::WindowPtr& window) {
  if (!options_.crash_handler) return;
  // A local class of a member: it reaches the app's members as this
  // function does. Holds the app and the window weakly.
  class AppCrashHooks final : public native::CrashHooks {
   public:
    AppCrashHooks(std::weak_ptr<App> app, std::weak_ptr<shell::Window> window)
        : app_(std::move(app)), window_(std::move(window)) {}

    // A panic may come on the UI thread, where dispatching must not wait.
    void Emit(std::string_view name, std::string data) override {
      // The task takes a strong pointer to the window, so the window lasts until the event has
      // been dispatched even if everyone else lets go of it.
      if (auto w = window_.lock())
        wc::Go([w, name = std::string(name), data = std::move(data)]() mutable {
          w->DispatchEvent(name, std::move(data));
        });
    }
    // Browsers is looked up when the panic happens, not when the hooks are installed; it is null
    // when no data folder was set, and then there is nothing to hide.
    void SuppressBrowsers() override {
      auto self = app_.lock();
      if (!self) return;
      std::shared_ptr<Browsers> browsers;
      {
        std::lock_guard lk(self->mu_);
        browsers = self->browsers_;
      }
      if (browsers) browsers->Sessions().SetOverlaySuppressed(true);
    }
    void Dialog(std::string_view title, std::string_view message, std::string_view button) override {
      auto self = app_.lock();
      if (!self) return;
      std::shared_ptr<shell::Application> application;
      {
        std::lock_guard lk(self->mu_);
        application = self->application_;
      }
      if (!application) return;
      // Owned copies, because the wait below can end with the loop while the posted job still
      // exists; views into the caller's text could dangle by then.
      const std::string t(title), m(message), b(button);
      // Posting and then waiting on the UI thread would block the very thread that has to show the
      // dialog, so here it runs directly.
      if (application->OnUIThread()) {
        native::RunMessageDialog(t, m, b);
        return;
      }
      // Shown on the UI thread; the panicking thread waits until it is
      // closed, or until the loop has ended.
      const wc::Signal closed;
      // A refused post means nobody will ever notify `closed`, so the function returns instead of
      // waiting.
      if (!application->Post([t, m, b, closed] {
            native::RunMessageDialog(t, m, b);
            closed.Notify();
          }))
        return;
      // If the loop ends before it reaches the job, the dialog never runs; this second source of
      // the signal keeps the panicking thread from hanging. It is removed after the wait so that
      // no callback stays behind on the application's signal.
      const auto gone = application->Ended().OnNotify([closed] { closed.Notify(); });
      {
        const wc::BlockingScope blocking;
        closed.Wait();
      }
      application->Ended().RemoveOnNotify(gone);
    }

   private:
    const std::weak_ptr<App> app_;
    const std::weak_ptr<shell::Window> window_;
  };
  options_.crash_handler->SetHooks(std::make_shared<AppCrashHooks>(weak_from_this(), window));
}

shell::Geometry App::SavedGeometry() const {
  std::lock_guard lk(mu_);
  return shell::Geometry{state_.X, state_.Y, state_.Width, state_.Height, state_.Maximised};
}

void App::LoadWindowState() {
  if (!options_.store) return;
  // Loaded into a local first, so a failed read cannot leave state_ half filled: it keeps the
  // defaults, position -1, -1 and size 0 by 0.
  WindowState loaded;
  zb::Status st = options_.store->Load(kWindowStateName, loaded);
  if (!st) {
    // A missing document is normal at a first start and passes silently; other failures are
    // logged, and the app starts with the default geometry either way.
    if (!st.error().Is(persist::ErrStateNotExist)) {
      DesktopLog(logging::kLevelWarn, kLogLoadWindowStateFailed, {{"error", st.error().Text()}});
    }
    return;
  }
  std::lock_guard lk(mu_);
  state_ = loaded;
}

// Each change restarts the delay, so a drag ends in one save: changes at 0, 300 and 600 ms give a
// single write at about 1000 ms.
void App::RecordWindowGeometry(const shell::Geometry& g) {
  std::lock_guard lk(mu_);
  if (g.maximised) {
    // A maximised window keeps the place and size it goes back to.
    state_.Maximised = true;
  } else {
    state_ = WindowState{g.x, g.y, g.width, g.height, false};
  }
  save_timer_.Stop();
  // Stop may come too late for a callback that has already fired and is waiting for mu_. The
  // number tells it apart: a callback made with epoch 1 finds 2 after the next change and leaves
  // the save to the newer timer.
  const std::uint64_t epoch = ++save_epoch_;
  std::weak_ptr<App> weak = weak_from_this();
  save_timer_ = clock_.AfterFunc(kGeometrySaveDelay, [weak, epoch] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lk(self->mu_);
      if (self->save_epoch_ != epoch) return;
    }
    // The save is file work: not on the timer's thread.
    wc::Go([self] { self->FlushWindowState(); });
  });
}

void App::FlushWindowState() {
  if (!options_.store) return;
  // The state is copied under the lock and saved after it is released, so a slow write does not
  // hold up geometry events. What is written is the state at this moment, not the one that started
  // the timer.
  WindowState state;
  {
    std::lock_guard lk(mu_);
    state = state_;
  }
  if (zb::Status st = options_.store->Save(kWindowStateName, state); !st) {
    DesktopLog(logging::kLevelWarn, "save window state failed", {{"error", st.error().Text()}});
  }
}

// The order counts: the session is signalled while the loop still runs, the state is written
// before Quit, and Quit comes last. Without an application the rest still happens, so the document
// is written even if no geometry was ever recorded.
void App::BeforeClose() {
  transport_->SignalCloseSessionByName(std::string(kMainWindowName));
  // Instance windows that go with the program come back at its next start.
  MarkBrowsersShuttingDown();
  std::shared_ptr<shell::Application> application;
  {
    std::lock_guard lk(mu_);
    save_timer_.Stop();
    // Makes a timer callback that has fired but not yet checked its epoch give up, since the save
    // below already covers it.
    ++save_epoch_;
    application = application_;
  }
  FlushWindowState();
  if (application) application->Quit();
}

void App::MarkBrowsersShuttingDown() {
  std::shared_ptr<Browsers> browsers;
  {
    std::lock_guard lk(mu_);
    browsers = browsers_;
  }
  if (browsers) browsers->MarkShuttingDown();
}

// Helpers are stopped and sessions closed before the root context is cancelled, and only then does
// the wait begin. Running out of time is no error to the caller: it changes the log level and the
// texts, while the return value stays 0.
int App::Shutdown() {
  MarkBrowsersShuttingDown();
  std::shared_ptr<HostServices> host_services;
  {
    std::lock_guard lk(mu_);
    host_services = host_services_;
  }
  if (host_services) host_services->Stop();
  // Taken before the sessions are closed, so the reported time covers closing and cancelling as
  // well as the wait. It uses the same clock as the wait, which keeps both consistent under a test
  // clock.
  const wc::MonoTime start = clock_.MonotonicNow();
  transport_->SignalCloseAll();
  if (options_.cancel_root) options_.cancel_root();
  const bool done = options_.run_done.WaitFor(kShutdownBound, clock_);
  const wc::Duration elapsed = clock_.MonotonicNow() - start;
  const std::string took = wendrel::gateway::Server::DurationText(elapsed);
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  DesktopLog(done ? logging::kLevelInfo : logging::kLevelWarn, done ? kLogShutdownCompleted : kLogShutdownTimedOut,
             {{"elapsed_ms", static_cast<std::int64_t>(elapsed_ms)}});
  const std::string line = done ? fmt::format(kFmtShutdownCompleted, took) : fmt::format(kFmtShutdownTimedOut, took);
  if (options_.print_stderr) {
    options_.print_stderr(line);
  } else {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
  // Runs after a timeout too, so a back end that was slow to stop is not taken for a crash at the
  // next start.
  if (options_.end_crash_session) options_.end_crash_session();
  return 0;
}

void App::FocusMainWindow() {
  shell::WindowPtr window;
  {
    std::lock_guard lk(mu_);
    window = window_;
  }
  if (window) window->Focus();
}

zb::Result<zs::Any> App::EvalJS(const wc::ContextPtr& ctx, std::string_view script) {
  shell::WindowPtr window;
  {
    std::lock_guard lk(mu_);
    window = window_;
  }
  if (!window) return zb::Fail(std::string(shell::kErrNotStarted));
  zb::Result<std::string> text = window->EvalJS(ctx, script);
  if (!text) return zb::Fail(text.error());
  zs::Any value;
  // Text that does not parse is a result, not a failure: `{"a":1}` comes back as an object, while
  // a bare word comes back as a string holding that word. Errors are kept for a missing window or
  // a script call that failed.
  if (zarvo::transport::UnmarshalJSON(*text, value)) return value;
  return zs::Any(std::move(*text));
}

// Without a ring only the message is printed; the level and the fields are lost. It reads no state
// guarded by mu_, and callers release that lock before they log.
void App::DesktopLog(std::string_view level, std::string_view message, const std::map<std::string, zs::Any>& fields) {
  if (!options_.ring) {
    logging::StandardLogger().Print(fmt::format(kFmtDesktopLog, message));
    return;
  }
  logging::LogEntry entry;
  entry.Timestamp = clock_.Now().UTC().FormatRFC3339Nano();
  entry.Level = std::string(level);
  entry.Message = std::string(message);
  entry.Fields = fields;
  options_.ring->Append(std::move(entry));
}

}  // namespace quillnest::desktop::app
