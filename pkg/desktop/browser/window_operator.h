// The desktop's window operator: the browser windows that browser instances
// open, navigate, observe, act on and read cookies from, one window per
// instance id, each on the instance's own profile folder.
//
// Each window's place, size, address, title and page state are kept in the
// instance's configuration and handed to the browser registry
// ("browsermanager.internal_update_state") 400 ms after the last change,
// so a burst of moves gives one sync with the last geometry. A window the
// user closes is stored as closed; one closed by the host's shutdown stays
// open and comes back at the next start.
//
// Locks. mu_ guards the window map, the observe queues and the navigation
// waiters; each record's own mu guards its configuration and timers. No
// code holds mu_ while it waits for a record's lock, and neither is held
// while a window waits for its UI thread, an event is sent or the registry
// is called. The snapshot store has a reader-writer lock of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/browserinstance/api.h"
#include "pkg/desktop/browser/sessions.h"
#include "pkg/domain/gen/browser.h"
#include "pkg/domain/gen/browser_cookie.h"
#include "pkg/domain/gen/browseruse.h"
#include "wendrel/concurrency/clock.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"

namespace quillnest::desktop::browser {

// Waits.
inline constexpr wc::Duration kGeometrySyncDelay = std::chrono::milliseconds(400);
inline constexpr wc::Duration kObserveTimeout = std::chrono::seconds(15);
inline constexpr wc::Duration kUseTimeout = std::chrono::seconds(15);
inline constexpr wc::Duration kUseNavigateWait = std::chrono::seconds(10);
// Positions at or below this mean a minimised window, whose last normal
// place is kept.
inline constexpr int kMinimisedPosition = -9999;

// The hidden window that reads an instance's cookie store when it has no
// window of its own.
inline constexpr std::string_view kCookieWindowName = "cookie-access";
inline constexpr int kCookieWindowWidth = 800;
inline constexpr int kCookieWindowHeight = 600;

// Fixed texts.
inline constexpr std::string_view kFmtWindowNotFound = "desktop: browser window {} not found";
inline constexpr std::string_view kFmtObserveTimeout = "desktop: observe {}: timeout";
inline constexpr std::string_view kFmtObserveScriptError = "desktop: observe {}: script error";
inline constexpr std::string_view kFmtCreateProfileDir = "desktop: create browser profile dir for {}: {}";
inline constexpr std::string_view kFmtCookieWindow = "desktop: create hidden cookie window {}: {}";
inline constexpr std::string_view kFmtUnexpectedWindow =
    "desktop: register external window {}: unexpected window type {}";
inline constexpr std::string_view kFmtInvalidInstanceID = "desktop: invalid browser instance id {}";
inline constexpr std::string_view kErrWindowNil = "desktop: browser window is nil";
inline constexpr std::string_view kUseTimeoutMessage = "browser.use: timeout";
inline constexpr std::string_view kUseTimeoutCode = "timeout";

// A window's place as the window manager reports it.
struct WindowPlace {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximised = false;
};

// What the operator needs of one of its windows. LoadURL, RunScript and
// Close only post to the UI thread; Place and the cookie calls may wait
// for it (never under the operator's locks).
class OperatorWindow {
 public:
  virtual ~OperatorWindow() = default;
  virtual void LoadURL(const std::string& url) = 0;
  virtual void RunScript(const std::string& script) = 0;
  virtual void Close() = 0;
  virtual WindowPlace Place() = 0;
  // Every cookie of the window's store.
  virtual zarvo::base::Result<std::vector<domain::BrowserCookieEntry>> ReadCookies() = 0;
  // Stores `cookie`; false when the store refused it.
  virtual bool WriteCookie(const domain::BrowserCookieEntry& cookie) = 0;
};
using OperatorWindowPtr = std::shared_ptr<OperatorWindow>;

struct OperatorWindowSpec {
  std::string name;
  std::string title;
  std::string url;
  WindowPlace place;
  bool hidden = false;
  // Page scripts (observe, use, page reports); off for the cookie window.
  bool page_scripts = true;
  std::string profile_dir;
  std::vector<std::string> browser_args;
};

// The last page snapshot of a window.
struct PageSnapshot {
  std::string URL;
  std::string Title;
  std::string Text;
  std::string HTML;
  std::string Cookies;
  std::map<std::string, std::string> LocalStorage;
  std::map<std::string, std::string> SessionStorage;
  zarvo::base::Time CapturedAt;
};

struct BrowserUseResult {
  bool Success = false;
  std::string Message;
  std::string ObservationID;
};

// Page snapshots by window name and the callbacks waiting for use results.
// Callbacks are removed before they are called, and called without the
// lock, so each runs at most once.
class SnapshotStore {
 public:
  void Set(const std::string& name, PageSnapshot snapshot);
  std::optional<PageSnapshot> Get(const std::string& name) const;
  // The returned function removes the registration.
  std::function<void()> RegisterCallback(const std::string& observation_id,
                                         std::function<void(const BrowserUseResult&)> callback);
  // Calls and removes the callback of `result.ObservationID`; false when
  // none was registered.
  bool Deliver(const BrowserUseResult& result);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, PageSnapshot> snapshots_;                                  // guarded by mu_
  std::map<std::string, std::function<void(const BrowserUseResult&)>> callbacks_;  // guarded by mu_
};

// A signal closed once; defined with the operator.
struct OneShot;

struct WindowOperatorOptions {
  // Makes an operator window; null: none can be made.
  std::function<zarvo::base::Result<OperatorWindowPtr>(const OperatorWindowSpec&)> make_window;
  // Sends one event to the main window's page only.
  std::function<void(std::string_view name, std::string data_json)> emit;
  // Hands a configuration to the browser registry; its outcome is ignored.
  // Called from a job of its own.
  std::function<void(const domain::BrowserInstanceConfig&)> sync_state;
  std::function<void(std::function<void()>)> go;  // null: the process's runner
  wc::Clock* clock = nullptr;                     // null: the real clock
  std::string data_dir;
  std::vector<std::string> browser_args;
};

class DesktopWindowOperator final : public browserinstance::WindowOperator,
                                    public std::enable_shared_from_this<DesktopWindowOperator> {
 public:
  static std::shared_ptr<DesktopWindowOperator> New(WindowOperatorOptions options);
  ~DesktopWindowOperator() override;

  // --- browserinstance::WindowOperator ------------------------------------------
  zarvo::base::Status Close(const std::string& id) override;
  zarvo::base::Status Create(const std::string& id, const domain::BrowserInstanceConfig& cfg) override;
  zarvo::base::Status DeleteProfile(const std::string& id) override;
  zarvo::base::Result<browserinstance::CookieMap> ExportCookies(const std::string& id) override;
  zarvo::base::Result<std::int64_t> ImportCookies(const std::string& id,
                                                  const browserinstance::CookieMap& cookies) override;
  zarvo::base::Status Navigate(const std::string& id, const std::string& url) override;
  zarvo::base::Result<std::optional<domain::BrowserPageObservation>> Observe(const std::string& id) override;
  // Only windows the desktop made are taken: they must be OperatorWindows.
  zarvo::base::Status RegisterExternal(const std::string& id,
                                       std::shared_ptr<browserinstance::ExternalWindow> window) override;
  zarvo::base::Status UpdateConfig(const std::string& id, const domain::BrowserInstanceConfig& cfg) override;
  zarvo::base::Result<std::optional<domain::BrowserUseResp>> Use(const std::string& id,
                                                                 const domain::BrowserUseReq& req) override;

  // Forgets the window under `name` without closing it.
  void RemoveWindow(const std::string& name);
  // From now on closing windows keep their instances open.
  void MarkShuttingDown();

  // --- What an operator window reports ------------------------------------------
  void OnMessage(const std::string& name, std::string_view message);
  void OnNavigationCompleted(const std::string& name);
  void OnGeometryChange(const std::string& name);
  void OnWindowClosing(const std::string& name);
  // A page's report of its address and title.
  void OnPageReport(const std::string& name, const std::string& url, const std::string& title);

  // --- Reading ------------------------------------------------------------------
  std::optional<domain::BrowserInstanceConfig> ConfigOf(const std::string& name) const;
  std::optional<PageSnapshot> SnapshotOf(const std::string& name) const { return snapshots_.Get(name); }
  bool HasWindow(const std::string& name) const;

 private:
  struct Record;
  using RecordPtr = std::shared_ptr<Record>;

  explicit DesktopWindowOperator(WindowOperatorOptions options);

  RecordPtr Find(const std::string& name) const;
  zarvo::base::Status CreateWindowLocked(const std::string& name, bool hidden,
                                         const domain::BrowserInstanceConfig& cfg);
  // The window of `name`, or a hidden one on its profile made for the
  // caller; the release function closes a window made for it.
  zarvo::base::Result<std::pair<OperatorWindowPtr, std::function<void()>>> CookieWindow(const std::string& name);
  void SyncState(const domain::BrowserInstanceConfig& cfg);
  void FlushPageState(const std::string& name);
  void RestorePageState(const OperatorWindowPtr& window, const domain::BrowserPageState& ps);
  // Adds `signal` to the name's waiters; the function removes it again.
  std::function<void()> RegisterNavWaiter(const std::string& name, const std::shared_ptr<OneShot>& signal);
  void Go(std::function<void()> job);
  std::string NewObservationID();

  const WindowOperatorOptions options_;
  wc::Clock& clock_;
  SnapshotStore snapshots_;

  mutable std::mutex mu_;
  std::map<std::string, RecordPtr> windows_;  // guarded by mu_
  bool shutting_down_ = false;                // guarded by mu_
  // Observe requests waiting for the page, by observation id.
  std::map<std::string, std::function<void(std::optional<domain::BrowserPageObservation>)>>
      observe_callbacks_;  // guarded by mu_
  // Callers waiting for a window's next navigation completion.
  std::map<std::string, std::vector<std::pair<std::uint64_t, std::shared_ptr<OneShot>>>>
      nav_waiters_;                     // guarded by mu_
  std::uint64_t next_waiter_ = 0;       // guarded by mu_
  std::uint64_t next_observation_ = 0;  // guarded by mu_
};

}  // namespace quillnest::desktop::browser
