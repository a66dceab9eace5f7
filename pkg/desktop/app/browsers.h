// The desktop's browsers: the embedded sessions the page lays over its
// browser panel and the window operator that browser instances drive,
// both on real WebKit windows, wired to the main window and to the
// running back end.
//
// The page asks for sessions through the host's call channel
// (host_methods.h): the methods "browser.open", "browser.navigate",
// "browser.back", "browser.forward", "browser.reload", "browser.move",
// "browser.hide" and "browser.close" name their session by "id";
// "browser.overlay" hides or shows every session's window. A failed
// request is logged and answered with its error. Events about sessions go
// to the main window's page only.
//
// Threads: the main window's callbacks come on the UI thread and are
// handed, in order, to a job of their own; everything else runs on the
// caller's job.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/desktop/shell/shell.h"
#include "pkg/desktop/transport/raw_transport_manager.h"
#include "zarvo/base/error.h"

namespace quillnest::desktop::browser {
class SessionHost;
class DesktopWindowOperator;
}  // namespace quillnest::desktop::browser

namespace quillnest::desktop::app {

class HostMethods;

// The methods' names.
inline constexpr std::string_view kMethodBrowserOpen = "browser.open";
inline constexpr std::string_view kMethodBrowserNavigate = "browser.navigate";
inline constexpr std::string_view kMethodBrowserBack = "browser.back";
inline constexpr std::string_view kMethodBrowserForward = "browser.forward";
inline constexpr std::string_view kMethodBrowserReload = "browser.reload";
inline constexpr std::string_view kMethodBrowserMove = "browser.move";
inline constexpr std::string_view kMethodBrowserHide = "browser.hide";
inline constexpr std::string_view kMethodBrowserClose = "browser.close";
inline constexpr std::string_view kMethodBrowserOverlay = "browser.overlay";

// Fixed texts.
inline constexpr std::string_view kErrNoSessionID = "desktop: the request names no browser session";

struct BrowsersOptions {
  std::shared_ptr<shell::Application> application;
  shell::WindowPtr main_window;
  // Finds "browsermanager"; may be null (nothing is synced).
  std::shared_ptr<transport::TransportRuntime> runtime;
  std::string data_dir;  // as configured
  std::function<void(std::string_view level, std::string_view message, const std::map<std::string, std::string>&)> log;
};

class Browsers : public std::enable_shared_from_this<Browsers> {
 public:
  // Builds the session host and the operator and follows the main window.
  static std::shared_ptr<Browsers> Start(BrowsersOptions options);
  ~Browsers();

  // Adds the page's methods about sessions.
  void RegisterHostMethods(HostMethods& methods);
  // From now on windows closed keep their instances open.
  void MarkShuttingDown();

  browser::SessionHost& Sessions() const { return *sessions_; }
  const std::shared_ptr<browser::DesktopWindowOperator>& Operator() const { return operator_; }

 private:
  explicit Browsers(BrowsersOptions options);
  void Follow();
  void Serial(std::function<void()> job);

  const BrowsersOptions options_;
  std::shared_ptr<browser::SessionHost> sessions_;
  std::shared_ptr<browser::DesktopWindowOperator> operator_;

  std::mutex mu_;  // guards the queue below
  std::vector<std::function<void()>> queue_;
  bool draining_ = false;
  shell::Geometry last_geometry_;  // guarded by mu_
  // Each session's pane inside the page, to follow the main window's moves.
  std::map<std::string, std::array<int, 4>> page_rects_;  // guarded by mu_
};

}  // namespace quillnest::desktop::app
