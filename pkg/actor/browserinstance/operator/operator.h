// The window operator: the one seam through which browser instances and
// their registry reach a real browser (windows, profiles, cookie stores).
//
// Whoever owns browsers (the desktop host, or the headless browser client
// when no desktop window runs) installs an implementation once with
// SetWindowOperator. Callers fetch it afresh with GetWindowOperator before
// each use and skip their window work when none is installed.
//
// Guarantees of the installed operator as callers see it:
//   - every operation returns within 15 seconds of the operator's clock:
//     an inner call that takes longer is abandoned (it runs on to its end
//     and its result is dropped) and the caller gets "context deadline
//     exceeded" with an empty value;
//   - an exception thrown by the inner operator becomes the error
//     "browserinstance: operator panic recovered", never a crash;
//   - record arguments are copied, so an abandoned call never reads the
//     caller's memory.
//
// (The namespace is the instance actor's: "operator" is a C++ keyword.)
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/browser.h"
#include "pkg/domain/gen/browser_cookie.h"
#include "pkg/domain/gen/browseruse.h"
#include "zarvo/base/error.h"

namespace wendrel::concurrency {
class Clock;
}  // namespace wendrel::concurrency

namespace quillnest::browserinstance {

// Cookies grouped by the domain they were stored under; each entry still
// carries its own Domain.
using CookieMap = std::map<std::string, std::vector<domain::BrowserCookieEntry>>;

inline constexpr std::string_view kErrOperatorPanic = "browserinstance: operator panic recovered";
inline constexpr std::string_view kLogOperatorTimeout = "browserinstance: operator timeout";
inline constexpr std::chrono::seconds kOperatorTimeout{15};

// The instance id of the shared tab inside the desktop's main window.
inline constexpr std::string_view kGlobalInstanceID = "global";

// A browser window someone else created and that the operator only adopts.
class ExternalWindow {
 public:
  virtual ~ExternalWindow() = default;
  virtual void Close() = 0;
  virtual void ExecJS(const std::string& script) = 0;
};

// What an observation carries besides the page's address, title and
// elements. The defaults give the whole observation.
struct ObserveOptions {
  // The page's image. Capturing it costs more than reading the rest of the
  // page, so a caller that never looks at it (a crawl) leaves it out.
  bool screenshot = true;
};

// The operations on browsers, keyed by instance id alone. Implementations
// must accept concurrent calls, for different ids and for the same id.
class WindowOperator {
 public:
  virtual ~WindowOperator() = default;

  // Closes the id's window when one exists; the profile stays.
  virtual zarvo::base::Status Close(const std::string& id) = 0;
  // Opens (or reuses and re-addresses) the id's window for `cfg`.
  virtual zarvo::base::Status Create(const std::string& id, const domain::BrowserInstanceConfig& cfg) = 0;
  // Removes the id's persistent profile.
  virtual zarvo::base::Status DeleteProfile(const std::string& id) = 0;
  // Every cookie of the id's profile; works without an open window.
  virtual zarvo::base::Result<CookieMap> ExportCookies(const std::string& id) = 0;
  // Stores each entry as a cookie; the count of cookies actually stored.
  virtual zarvo::base::Result<std::int64_t> ImportCookies(const std::string& id, const CookieMap& cookies) = 0;
  // Loads `url` in the id's window; fails when the id has no window.
  virtual zarvo::base::Status Navigate(const std::string& id, const std::string& url) = 0;
  // A fresh observation of the id's page (nullopt: none).
  virtual zarvo::base::Result<std::optional<domain::BrowserPageObservation>> Observe(const std::string& id) = 0;
  // The same, shaped by `options`. An operator that cannot leave parts out
  // (or has none to leave) answers with the whole observation.
  virtual zarvo::base::Result<std::optional<domain::BrowserPageObservation>> Observe(const std::string& id,
                                                                                     const ObserveOptions& options) {
    (void)options;
    return Observe(id);
  }
  // From now on `id` names an existing window.
  virtual zarvo::base::Status RegisterExternal(const std::string& id, std::shared_ptr<ExternalWindow> window) = 0;
  // Keeps a new configuration for the id's window without recreating it.
  virtual zarvo::base::Status UpdateConfig(const std::string& id, const domain::BrowserInstanceConfig& cfg) = 0;
  // One page action; a refused action comes back inside the response.
  virtual zarvo::base::Result<std::optional<domain::BrowserUseResp>> Use(const std::string& id,
                                                                         const domain::BrowserUseReq& req) = 0;
};

// Installs `op` behind the time-limiting adapter; nullptr empties the slot.
// `clock` times the 15 s limit (the real clock unless a test drives it);
// it must outlive the installation.
void SetWindowOperator(std::shared_ptr<WindowOperator> op);
void SetWindowOperator(std::shared_ptr<WindowOperator> op, wendrel::concurrency::Clock& clock);

// The installed operator (always the adapter) or nullptr.
std::shared_ptr<WindowOperator> GetWindowOperator();

// The proxy mode a configuration really means: "none", "custom" (a proxy
// text is set) or "system".
std::string EffectiveProxyMode(const domain::BrowserInstanceConfig& cfg);

// Whether going from `prev` to `next` needs the window created again.
bool ProxyChanged(const domain::BrowserInstanceConfig& prev, const domain::BrowserInstanceConfig& next);

}  // namespace quillnest::browserinstance
