// A browser window on WebKitGTK: one top-level window with a web view on a
// profile of its own (one WebKitWebsiteDataManager per profile folder, its
// cookies kept in the folder, with the shared disk cache and the
// instance's proxy), serving both the session host and the window
// operator.
//
// Navigation ids and command tokens are counted here, over the web view's
// load-changed and load-failed signals: each load the view starts takes
// the next id, and the token of the host command (load, reload, back,
// forward) it carries out, or 0 when the page started it. A command that
// starts no load within kNoNavigationWait is reported as started false. A
// load the view cancels because another replaced it is not reported as
// completed: the one that replaced it is.
//
// Threads. Every GTK and WebKit call runs on the shell's UI thread. The
// window's reports (WebWindowEvents) run one after another, in the order
// the view gave them, on jobs of the runner, never on the UI thread: the
// host's handlers may wait on actors and on the UI thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/browserinstance/api.h"
#include "pkg/desktop/browser/sessions.h"
#include "pkg/desktop/browser/window_operator.h"
#include "zarvo/base/error.h"

namespace quillnest::desktop::shell {
class Application;
}

namespace quillnest::desktop::browser {

struct WebWindowSignals;

// How long a host command may take to start a load before it counts as
// having started none.
inline constexpr wc::Duration kNoNavigationWait = std::chrono::seconds(3);
// How long a cookie store read or write may take.
inline constexpr wc::Duration kCookieWait = std::chrono::seconds(10);

inline constexpr std::string_view kErrCookieTimeout = "desktop: cookie store did not answer in time";

struct WebWindowOptions {
  std::string name;
  std::string title;
  std::string url;
  Rect rect;  // width or height below 1: 1024x768
  bool maximised = false;
  bool hidden = false;    // made hidden and kept off the taskbar
  bool decorated = true;  // false: a borderless window laid over the page
  std::string profile_dir;
  std::string cache_dir;                  // empty: the profile's own
  std::vector<std::string> browser_args;  // the proxy arguments are read
  bool page_scripts = true;
};

// Reports of the window; each may be empty.
struct WebWindowEvents {
  std::function<void(const NavStarting&)> on_starting;
  std::function<void(const NavCompleted&)> on_completed;
  std::function<void(std::string_view message)> on_message;  // with kMessagePrefix
  std::function<void()> on_geometry;
  std::function<void()> on_closing;  // the user closes it
};

class WebWindow final : public SessionWindow,
                        public OperatorWindow,
                        public browserinstance::ExternalWindow,
                        public std::enable_shared_from_this<WebWindow> {
 public:
  static zarvo::base::Result<std::shared_ptr<WebWindow>> New(std::shared_ptr<shell::Application> app,
                                                             WebWindowOptions options, WebWindowEvents events);
  ~WebWindow() override;

  // SessionWindow and OperatorWindow.
  void LoadURL(const std::string& url) override;
  void GoBack() override;
  void GoForward() override;
  void Reload() override;
  void Show() override;
  void Hide() override;
  void Move(const Rect& rect) override;
  void Close() override;
  // The title and the history as the view's last signals left them,
  // without waiting for the UI thread; the shown address waits for it.
  std::string Title() override;
  std::string SourceURL() override;
  HistoryState History() override;
  void RunScript(const std::string& script) override;
  WindowPlace Place() override;
  zarvo::base::Result<std::vector<domain::BrowserCookieEntry>> ReadCookies() override;
  bool WriteCookie(const domain::BrowserCookieEntry& cookie) override;
  // ExternalWindow.
  void ExecJS(const std::string& script) override { RunScript(script); }

  const std::string& Name() const { return options_.name; }
  // Set once the window has gone.
  bool Closed() const;

  struct Native;  // the GTK side, UI thread only

 private:
  friend struct WebWindowSignals;
  WebWindow(std::shared_ptr<shell::Application> app, WebWindowOptions options, WebWindowEvents events);
  // Queues a report; reports run in order on the runner.
  void Report(std::function<void()> report);
  void DrainReports();
  // Issues a host command on the UI thread with a fresh token.
  void Command(std::function<void(Native&)> issue, bool history_move, bool forward);

  const std::shared_ptr<shell::Application> app_;
  const WebWindowOptions options_;
  const WebWindowEvents events_;
  std::unique_ptr<Native> native_;  // UI thread only

  mutable std::mutex mu_;  // guards everything below
  std::vector<std::function<void()>> reports_;
  bool draining_ = false;
  WindowPlace place_;
  bool closed_ = false;
  // The view's title and history as its last signals left them.
  std::string title_;
  HistoryState history_;
};
using WebWindowPtr = std::shared_ptr<WebWindow>;

}  // namespace quillnest::desktop::browser
