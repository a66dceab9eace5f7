// Opening an address in the shared global browser tab, and the address
// rules the page thumbnail shares (see browser.h).
#include "pkg/actor/agent/handoffs/browser.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "pkg/actor/agent/tools/browser_address.h"
#include "pkg/util/path.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/text.h"

namespace quillnest::agent {

namespace {

namespace fs = std::filesystem;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// Upper limit on waiting for the browser service to answer a single open request.
constexpr auto kHandOffTimeout = std::chrono::seconds(15);

std::string ForwardSlashes(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// A file address for an absolute path: "file://" before a path that starts
// with "/", "file:///" before a drive path.
std::string FileURL(std::string_view path) {
  std::string p = ForwardSlashes(path);
  return (p.starts_with("/") ? "file://" : "file:///") + p;
}

bool IsDrivePath(std::string_view t) { return t.size() >= 3 && t[1] == ':' && (t[2] == '\\' || t[2] == '/'); }

}  // namespace

// The helper takes the path first and the root second, the reverse of this function.
bool IsPathInside(std::string_view root, std::string_view path) { return util::PathWithin(path, root); }

// The order of the steps matters: refusals come first, then complete addresses, absolute paths,
// project files, and last a syntax check on what remains. Blank input is a success with an empty
// string, which each caller turns into its own error.
zb::Result<std::string> ResolveGlobalBrowserURL(std::string_view text, const ProjectRootFn& root_fn) {
  const std::string t(zb::TrimSpace(text));
  if (t.empty()) return std::string();
  if (std::optional<std::string> refused = tools::ReadBrowserAddress(t).refused) {
    return zb::Fail(fmt::format(kFmtAddressRefused, *refused));
  }
  // An address with one of these schemes is returned as typed; the match is case-sensitive.
  for (std::string_view scheme : {"http://", "https://", "file://", "about:"}) {
    if (t.starts_with(scheme)) return t;
  }
  // Absolute paths must be handled before the relative step, which looks for a slash and would
  // otherwise join them to the project root.
  if (IsDrivePath(t)) return "file:///" + ForwardSlashes(t);
  if (t.starts_with("/")) return "file://" + ForwardSlashes(t);
  if (t.find_first_of("/\\") != std::string::npos) {
    // The root is asked for only when the text contains a slash, so "example.com" never calls
    // root_fn. Without a root this step is skipped.
    if (const std::string root = root_fn ? root_fn() : std::string(); !root.empty()) {
      // Normalising resolves ".." before the check: with root "/p", "a/../b.html" becomes
      // "/p/b.html", while "../x" becomes "/x" and is refused.
      const std::string joined = (fs::path(root) / fs::path(t)).lexically_normal().string();
      if (!IsPathInside(root, joined)) return zb::Fail(fmt::format(kFmtPathEscapesRoot, zb::Quote(t)));
      // The error_code form doesn't throw on a file system error; the path then counts as not
      // found and falls through to the syntax check.
      std::error_code ec;
      if (fs::exists(joined, ec)) return FileURL(joined);
    }
  }
  // A bare host or relative path is a valid URI reference, so it passes and is returned as typed,
  // with no scheme added.
  if (t.find("://") == std::string::npos) {
    if (auto parsed = boost::urls::parse_uri_reference(t); !parsed) {
      return zb::Fail(fmt::format(kFmtInvalidURL, zb::Quote(t), parsed.error().message()));
    }
  }
  return t;
}

// Failures are reported through the response's Error field, and the checks run before the call so
// that each missing piece gets its own message.
domain::AgentOpenGlobalBrowserResp OpenGlobalBrowser(const wa::PureContextPtr& ctx,
                                                     const domain::AgentOpenGlobalBrowserReq& req,
                                                     const ProjectRootFn& root, wa::Clock& clock) {
  domain::AgentOpenGlobalBrowserResp resp;
  zb::Result<std::string> url = ResolveGlobalBrowserURL(req.URL, root);
  if (!url) {
    resp.Error = url.error().Text();
    return resp;
  }
  if (url->empty()) {
    resp.Error = std::string(kErrBrowserURLRequired);
    return resp;
  }
  wa::PlannerPtr planner = ctx->Planner();
  if (!planner) {
    resp.Error = std::string(kErrBrowserNoPlanner);
    return resp;
  }
  wa::RefPtr browser = ctx->LookupService(kBrowserManagerService);
  if (!browser) {
    resp.Error = std::string(kErrBrowserNoService);
    return resp;
  }
  domain::BrowserManagerOpenGlobalReq open;
  open.URL = *url;
  // The call is tied to the agent's lifecycle when there is one, and otherwise only to the
  // timeout.
  wc::ContextPtr life = ctx->Lifecycle();
  auto [limit, release] = wc::WithTimeout(life ? life : wc::Background(), kHandOffTimeout, clock);
  zb::Result<zs::Any> reply = planner->Call(limit, browser, kCallBrowserOpenGlobal, zs::Any(open)).Await();
  // Released as soon as the wait is over and before the reply is examined, so the early returns
  // below need no release of their own.
  release();
  if (!reply) {
    resp.Error = fmt::format(kFmtBrowserCallFailed, reply.error().Text());
    return resp;
  }
  // A reply that arrived may still hold another type, which is reported separately from a failed
  // call.
  const auto* opened = reply->Get<domain::BrowserManagerOpenGlobalResp>();
  if (!opened) {
    resp.Error = std::string(kErrBrowserUnexpected);
    return resp;
  }
  // The browser's own error is passed on together with its other fields, so a completed call can
  // still report a failure.
  resp.Opened = opened->Opened;
  resp.URL = opened->URL;
  resp.Error = opened->Error;
  return resp;
}

// Only resolves the address and fills in the response; no service is called, so no context is
// needed.
domain::AgentShowPageThumbnailResp ShowPageThumbnail(const domain::AgentShowPageThumbnailReq& req,
                                                     const ProjectRootFn& root) {
  domain::AgentShowPageThumbnailResp resp;
  zb::Result<std::string> url = ResolveGlobalBrowserURL(req.URL, root);
  if (!url) {
    resp.Error = url.error().Text();
    return resp;
  }
  if (url->empty()) {
    resp.Error = std::string(kErrThumbnailURLRequired);
    return resp;
  }
  resp.URL = *url;
  resp.Title = req.Title;
  if (std::string_view u = *url; u.starts_with("file://")) {
    std::string_view rest = u.substr(7);
    // "/C:/..." names a drive: the client wants the drive path itself.
    if (rest.size() > 2 && rest[0] == '/' && rest[2] == ':') rest.remove_prefix(1);
    resp.FilePath = std::string(rest);
  }
  return resp;
}

}  // namespace quillnest::agent
