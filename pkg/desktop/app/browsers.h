// The desktop's browsers: the embedded sessions the page lays over its
// browser panel and the window operator that browser instances drive,
// both on real WebKit windows, wired to the main window and to the
// running back end.
//
// The page asks for sessions over the main window's own message channel
// ("quillnest-browser-host:" followed by one JSON request); requests from
// any other window, from a frame or from an origin the application's pages
// do not come from are ignored. Events about sessions go to the main
// window's page only.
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

// The prefix of the page's requests about sessions.
inline constexpr std::string_view kBrowserRequestPrefix = "quillnest-browser-host:";

struct BrowsersOptions {
  std::shared_ptr<shell::Application> application;
  shell::WindowPtr main_window;
  // Finds "browsermanager"; may be null (nothing is synced).
  std::shared_ptr<transport::TransportRuntime> runtime;
  std::vector<std::string> allowed_origins;
  std::string data_dir;  // as configured
  std::function<void(std::string_view level, std::string_view message, const std::map<std::string, std::string>&)>
      log;
};

class Browsers : public std::enable_shared_from_this<Browsers> {
 public:
  // Builds the session host and the operator and follows the main window.
  static std::shared_ptr<Browsers> Start(BrowsersOptions options);
  ~Browsers();

  // Takes a raw message of the main window's page when it is a request
  // about sessions; false leaves it to the window channel's transport.
  bool HandleRawMessage(const transport::TransportWindowPtr& window, std::string_view message,
                        const transport::MessageOrigin& origin);
  // From now on windows closed keep their instances open.
  void MarkShuttingDown();

  browser::SessionHost& Sessions() const { return *sessions_; }
  const std::shared_ptr<browser::DesktopWindowOperator>& Operator() const { return operator_; }

 private:
  explicit Browsers(BrowsersOptions options);
  void Follow();
  void Serial(std::function<void()> job);
  void Handle(std::string_view request);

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
