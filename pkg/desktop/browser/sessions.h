// The session host: the embedded browser sessions that the desktop lays
// over the page's browser panel, each a web-view window of its own named
// by a session id.
//
// It keeps every session's navigation state from hanging (a watchdog that
// commits lost completions, re-issues dropped loads or fails them with a
// clear code), shows a session's window only while the page wants it and
// the main window is shown, not being resized and not covered by one of
// the page's overlays, and reports every change to the main window's page
// as "browser:" events. Those events go to the main window only: the
// session windows show other sites, which must see nothing meant for the
// page.
//
// Threads. Every entry point may be called from any thread but the
// window's UI thread; the window calls (SessionWindow) it makes under its
// lock only post work to the UI thread, and the calls that wait for the UI
// thread (the title, the shown address, the history) are made without it.
// mu_ guards the session map and every session's fields; events are sent
// and registry syncs made only after it is released. The operator's
// registration hooks are called under it (lock order: mu_ before the
// operator's own lock), so they never call back into the host.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/desktop/browser/navigation.h"
#include "pkg/domain/gen/browser.h"
#include "wendrel/concurrency/clock.h"
#include "zarvo/base/error.h"

namespace quillnest::desktop::browser {

// Session kinds.
inline constexpr std::string_view kKindGlobal = "global";
inline constexpr std::string_view kKindIndependent = "independent";

// Event names sent to the page; the per-session ones end in the session id.
inline constexpr std::string_view kEventState = "browser:state:";
inline constexpr std::string_view kEventPageLoaded = "browser:page-loaded:";
inline constexpr std::string_view kEventNavigationError = "browser:navigation-error:";
inline constexpr std::string_view kEventNavigated = "browser:navigated:";
inline constexpr std::string_view kEventPageInfo = "browser:page-info:";
inline constexpr std::string_view kEventHistoryState = "browser:history-state:";
inline constexpr std::string_view kEventShown = "browser:shown:";
inline constexpr std::string_view kEventLayoutChanging = "browser:layout-changing";
inline constexpr std::string_view kEventLayoutSettled = "browser:layout-settled";

// The prefix of the messages a session window's page posts to the host.
inline constexpr std::string_view kMessagePrefix = "quillnest-browser:";

// Timers.
inline constexpr wc::Duration kNavWatchdog = std::chrono::seconds(15);
inline constexpr wc::Duration kPaintFallback = std::chrono::milliseconds(1500);
inline constexpr wc::Duration kPageStateFlush = std::chrono::milliseconds(400);
// A pending navigation older than this is loaded again when its window is
// first shown: a hidden web view may have dropped it.
inline constexpr wc::Duration kReissueOnShowAge = std::chrono::seconds(5);
// A user resize of the main window is a burst of size changes; it has
// ended once none came for this long.
inline constexpr wc::Duration kResizeQuiet = std::chrono::milliseconds(300);

// Fixed texts.
inline constexpr std::string_view kErrNotBound = "desktop: app not bound";
inline constexpr std::string_view kFmtNoSession = "desktop: browser session {} not found";
inline constexpr std::string_view kLogWatchdogLanded = "browser nav watchdog: committed lost completion from Source";
inline constexpr std::string_view kLogWatchdogStuckHistory =
    "browser nav watchdog: stuck back/forward navigation resolved as failed";
inline constexpr std::string_view kLogWatchdogFailed = "browser nav watchdog: resolved stuck loading as failed";
inline constexpr std::string_view kLogReissued = "browser nav: re-issued dropped navigation";
inline constexpr std::string_view kLogAdopted = "browser nav: adopted unbound stale NavigationCompleted";
inline constexpr std::string_view kLogReregisterFailed = "re-register global browser window failed";

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  friend bool operator==(const Rect&, const Rect&) = default;
};

struct HistoryState {
  bool can_back = false;
  bool can_forward = false;
};

// What the host needs of a session window. LoadURL, GoBack, GoForward,
// Reload, Show, Hide, Move, SetDarkScheme, RunScript and Close must not
// wait for the UI thread (the host calls them under its lock); Title,
// SourceURL and History may. Navigations the host starts are reported back
// through OnNavigationStarting with the command's token.
class SessionWindow {
 public:
  virtual ~SessionWindow() = default;
  virtual void LoadURL(const std::string& url) = 0;
  virtual void GoBack() = 0;
  virtual void GoForward() = 0;
  virtual void Reload() = 0;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void Move(const Rect& rect) = 0;
  virtual void Close() = 0;
  virtual std::string Title() = 0;
  virtual std::string SourceURL() = 0;
  virtual HistoryState History() = 0;
  virtual void SetDarkScheme(bool /*dark*/) {}
  virtual void RunScript(const std::string& /*script*/) {}
};
using SessionWindowPtr = std::shared_ptr<SessionWindow>;

// What a new session window is made from.
struct SessionWindowSpec {
  std::string id;
  std::string kind;
  std::string url;
  Rect rect;
  std::string profile_dir;
  // The process's browser arguments, then the instance's proxy and, for an
  // independent session, the shared disk cache.
  std::vector<std::string> browser_args;
};

// One "starting" report of the web view.
struct NavStarting {
  std::uint64_t nav_id = 0;
  std::uint64_t token = 0;
  bool redirected = false;
  bool started = true;  // false: a host command started no navigation
};

// One "completed" report of the web view.
struct NavCompleted {
  std::uint64_t nav_id = 0;
  std::string url;
  bool success = true;
  std::int32_t web_error = 0;
};

using LogFields = std::map<std::string, std::string>;

struct SessionHostOptions {
  // Makes (and shows nothing of) a session window; null: sessions cannot
  // be opened ("desktop: app not bound").
  std::function<zarvo::base::Result<SessionWindowPtr>(const SessionWindowSpec&)> make_window;
  // Sends one event to the main window's page (and nowhere else). May block
  // while the page is busy; never called under the host's lock.
  std::function<void(std::string_view name, std::string data_json)> emit;
  // Hands an independent session's configuration to the browser registry
  // ("browsermanager.internal_update_state"); may wait up to 5 s; its
  // outcome is not wanted. Null: nothing is synced.
  std::function<void(const domain::BrowserInstanceConfig&)> sync_state;
  // The registry's configuration of an instance ("browsermanager.list");
  // nullopt when unknown. Null: none is known.
  std::function<std::optional<domain::BrowserInstanceConfig>(const std::string& id)> instance_config;
  // The window operator's registration of the shared "global" window.
  // Null hooks: no operator.
  std::function<zarvo::base::Status(const std::string& name, const SessionWindowPtr& window)> register_external;
  std::function<void(const std::string& name)> remove_window;
  // Warnings and errors; may be null.
  std::function<void(std::string_view level, std::string_view message, const LogFields& fields)> log;
  // Runs a job of its own (the re-open replay, re-issued loads); null: the
  // process's runner.
  std::function<void(std::function<void()>)> go;
  wc::Clock* clock = nullptr;  // null: the real clock
  // The configured data folder (profiles and the shared cache go below it)
  // and the process's own browser arguments.
  std::string data_dir;
  std::vector<std::string> browser_args;
};

class SessionHost : public std::enable_shared_from_this<SessionHost> {
 public:
  static std::shared_ptr<SessionHost> New(SessionHostOptions options);
  ~SessionHost();
  SessionHost(const SessionHost&) = delete;
  SessionHost& operator=(const SessionHost&) = delete;

  // --- What the page asks -----------------------------------------------------
  // Opens session `id` over `rect`, loading `start_url` when given, or moves
  // an open one there and replays its address, title and history to the
  // page. The session becomes the one wanted, every other one not.
  zarvo::base::Status Open(const std::string& id, std::string_view kind, const std::string& start_url,
                           const Rect& rect);
  zarvo::base::Status Navigate(const std::string& id, const std::string& url);
  zarvo::base::Status Back(const std::string& id);
  zarvo::base::Status Forward(const std::string& id);
  zarvo::base::Status Reload(const std::string& id);
  // Moves the session's window to `rect` (the panel moved).
  zarvo::base::Status Move(const std::string& id, const Rect& rect);
  // The page no longer shows the session (its tab left): hidden, kept.
  void Hide(const std::string& id);
  // Closes the session's window and forgets the session.
  void Close(const std::string& id);
  // The page's overlays and dialogs: every session window stays hidden
  // while suppressed.
  void SetOverlaySuppressed(bool suppressed);
  void SetDark(bool dark);

  // --- What the main window reports -------------------------------------------
  // Minimised or hidden (false), un-minimised or restored (true).
  void SetMainWindowActive(bool active);
  void MainWindowResizeStarted();
  void MainWindowResizeEnded();
  // The main window's size changed: a burst of these is a user resize,
  // ended kResizeQuiet after the last.
  void MainWindowResized();

  // --- What a session window reports ------------------------------------------
  void OnNavigationStarting(const std::string& id, const NavStarting& event);
  void OnNavigationCompleted(const std::string& id, const NavCompleted& event);
  // A message the page in the window posted (with kMessagePrefix).
  void OnMessage(const std::string& id, std::string_view message);
  // The window is closing (the user closed it, or it went).
  void OnWindowClosing(const std::string& id);

  // --- Reading ------------------------------------------------------------------
  // A copy of the session's navigation state.
  std::optional<NavState> StateOf(const std::string& id) const;
  bool IsShown(const std::string& id) const;
  std::vector<std::string> SessionIDs() const;

 private:
  struct Session;
  using SessionPtr = std::shared_ptr<Session>;
  // Events gathered under mu_ and sent once it is released.
  using Outbox = std::vector<std::pair<std::string, std::string>>;

  explicit SessionHost(SessionHostOptions options);

  SessionPtr FindLocked(const std::string& id) const;
  void ArmWatchdogLocked(const SessionPtr& s);
  void ArmPaintFallbackLocked(const SessionPtr& s);
  void ApplyVisibilityLocked(Outbox& out);
  bool ReissueLocked(const SessionPtr& s);
  void RefreshGlobalRegistrationLocked();
  std::string StateEventLocked(const Session& s) const;
  void BeginHostNavigationLocked(const SessionPtr& s, std::string_view source, const std::string& url);

  void OnWatchdog(const std::string& id);
  void MarkPainted(const std::string& id);
  void FlushPageState(const std::string& id, const Session* record);
  void EmitState(const std::string& id);
  void EmitHistoryState(const std::string& id);
  void Send(const Outbox& out);
  void Log(std::string_view level, std::string_view message, const LogFields& fields) const;
  void Go(std::function<void()> job);

  const SessionHostOptions options_;
  wc::Clock& clock_;

  mutable std::mutex mu_;
  std::map<std::string, SessionPtr> sessions_;  // guarded by mu_
  bool main_window_active_ = true;              // guarded by mu_
  bool main_window_resizing_ = false;           // guarded by mu_
  bool overlay_suppressed_ = false;             // guarded by mu_
  bool dark_ = false;                           // guarded by mu_
  wc::Timer resize_quiet_;                      // guarded by mu_
  std::uint64_t resize_epoch_ = 0;              // guarded by mu_
};

}  // namespace quillnest::desktop::browser
