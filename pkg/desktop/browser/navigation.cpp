// The navigation state machine of an embedded browser session.
#include "pkg/desktop/browser/navigation.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "pkg/desktop/browser/urls.h"
#include "zarvo/base/text.h"

namespace quillnest::desktop::browser {

namespace zb = zarvo::base;

// The state's native_nav_id keeps the earlier navigation's id, while the new record starts with 0.
// That 0 is how CommitNavigation tells a record not yet bound from a bound one.
void BeginHostNavigation(NavState& s, std::string_view source, std::string_view url, wc::MonoTime now) {
  ++s.navigation_id;
  s.pending = PendingNav{.id = s.navigation_id,
                         .requested_url = std::string(url),
                         .source = std::string(source),
                         .native_nav_id = 0,
                         .command_token = 0,
                         .superseded = false,
                         .started_at = now};
  s.status = kStatusLoading;
  s.last_error.clear();
  s.attempted_url.clear();
}

void OnNavigationStarting(NavState& s, std::uint64_t nav_id, std::uint64_t token, bool redirected, wc::MonoTime now) {
  // Redirects count here too, and an id that arrives out of order does not lower the mark.
  s.last_seen_native_nav_id = std::max(s.last_seen_native_nav_id, nav_id);
  if (redirected) return;
  if (token != 0) {
    // A token that finds no record changes nothing but the highest id seen; no record is made up
    // for it.
    if (s.pending && !s.pending->superseded) {
      s.pending->command_token = token;
      s.pending->native_nav_id = nav_id;
      s.native_nav_id = nav_id;
    }
    return;
  }
  // The page navigated by itself (a link, a script): that navigation is
  // what the window will show, whatever the host asked before.
  if (s.pending) s.pending->superseded = true;
  // The new number lets a caller that noted the old record's id notice the replacement, as the
  // session host's watchdog does.
  ++s.navigation_id;
  s.pending = PendingNav{.id = s.navigation_id,
                         .requested_url = {},
                         .source = std::string(kSourceInPage),
                         .native_nav_id = nav_id,
                         .command_token = 0,
                         .superseded = false,
                         .started_at = now};
  s.native_nav_id = nav_id;
  s.status = kStatusLoading;
  s.last_error.clear();
  s.attempted_url.clear();
}

void OnNoNavigationStarted(NavState& s) {
  s.pending.reset();
  // Only "loading" is rewritten; a "failed" status stands.
  if (s.status == kStatusLoading) s.status = s.confirmed_url.empty() ? kStatusIdle : kStatusLoaded;
}

bool CommitNavigation(NavState& s, std::uint64_t nav_id, std::string_view url, bool success, std::int32_t web_error) {
  // Cleared first, so the flag speaks of this completion alone, even of one that is dropped below.
  s.nav_adopted = false;
  // An id of 0 on either side passes. Bound to 7 with no record pending, a completion of 9 is
  // dropped here, while a late 7 still goes through and is applied.
  if (nav_id != 0 && s.native_nav_id != 0 && nav_id != s.native_nav_id) {
    // A completion of another navigation than the bound one: taken only by
    // a pending navigation that never learnt its web-view id.
    if (!s.pending || s.pending->superseded || s.pending->native_nav_id != 0) return false;
    s.pending->native_nav_id = nav_id;
    s.native_nav_id = nav_id;
    s.nav_adopted = true;
  }
  if (nav_id != 0 && s.pending && s.pending->superseded && s.pending->native_nav_id == nav_id) return false;
  // Read before the reset, as a failure that names no address reports the requested one instead.
  const std::string requested = s.pending ? s.pending->requested_url : std::string();
  s.pending.reset();
  if (success) {
    // A success without an address keeps the earlier confirmed URL.
    if (!url.empty()) s.confirmed_url = std::string(url);
    s.last_error.clear();
    s.attempted_url.clear();
    s.status = kStatusLoaded;
  } else {
    // 302 gives "web_error_302", 0 gives "navigation_failed". confirmed_url is left alone, so the
    // last good address stays known.
    s.last_error = web_error != 0 ? std::string(kErrWebErrorPrefix) + std::to_string(web_error)
                                  : std::string(kErrNavigationFailed);
    s.attempted_url = url.empty() ? requested : std::string(url);
    s.status = kStatusFailed;
  }
  return true;
}

bool AcceptInjectedMeta(const NavState& s, std::string_view url) {
  // While a load is under way, the report may still come from the page being left.
  if (s.status == kStatusLoading) return false;
  if (url.empty() || s.confirmed_url.empty()) return true;
  return SameDocument(url, s.confirmed_url);
}

WatchdogVerdict NavWatchdogVerdict(std::string_view source, std::string_view requested, std::string_view confirmed,
                                   bool reissued, int watchdog_exts) {
  // Asked before the confirmed address: a reload requests the confirmed one, so both match and it
  // must count as landed, not as dropped.
  if (!requested.empty() && SameDocument(requested, source)) return WatchdogVerdict::kLanded;
  if (!confirmed.empty() && SameDocument(confirmed, source)) {
    // The window still shows the page it had: the load was dropped.
    return reissued ? WatchdogVerdict::kFail : WatchdogVerdict::kReissue;
  }
  // The window shows neither address: with a count of 0 there is one more wait, from 1 on the
  // navigation fails.
  return watchdog_exts <= 0 ? WatchdogVerdict::kExtend : WatchdogVerdict::kFail;
}

namespace {

std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string NormaliseDocumentURL(std::string_view url) {
  if (url.empty()) return {};
  auto parsed = boost::urls::parse_uri_reference(url);
  // Text that does not parse, or has no scheme, is compared as it stands but for trailing slashes.
  if (!parsed || !parsed->has_scheme()) return TrimTrailingSlashes(std::string(url));
  const std::string scheme = zb::ToLowerAscii(parsed->scheme());
  std::string host = zb::ToLowerAscii(parsed->encoded_host());
  std::string path(parsed->encoded_path());
  std::string port(parsed->port());
  if (scheme == "file") {
    // "file://C:/x" names the drive, not a host.
    const bool drive_host = host.size() == 1 && IsAsciiLetter(host[0]);
    if (drive_host) {
      path = "/" + host + ":" + path;
      host.clear();
      port.clear();
    }
    if (path.size() >= 3 && path[0] == '/' && IsAsciiLetter(path[1]) && path[2] == ':') {
      if (path[1] >= 'A' && path[1] <= 'Z') path[1] = static_cast<char>(path[1] - 'A' + 'a');
    }
  }
  if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port.clear();
  // "/a/" becomes "/a", and "//" is trimmed to nothing and put back as "/".
  if (path.size() > 1) {
    path = TrimTrailingSlashes(std::move(path));
    if (path.empty()) path = "/";
  }
  // A web view shows "http://host" as "http://host/": the same document.
  if (path.empty() && parsed->has_authority() && (scheme == "http" || scheme == "https")) path = "/";
  std::string out = scheme + ":";
  if (parsed->has_authority()) {
    out += "//";
    if (parsed->has_userinfo()) out += std::string(parsed->encoded_userinfo()) + "@";
    out += host;
    if (!port.empty()) out += ":" + port;
  }
  out += path;
  if (parsed->has_query()) out += "?" + std::string(parsed->encoded_query());
  return out;
}

bool SameDocument(std::string_view a, std::string_view b) { return NormaliseDocumentURL(a) == NormaliseDocumentURL(b); }

std::vector<domain::BrowserHistoryEntry> AppendBrowserHistory(std::vector<domain::BrowserHistoryEntry> history,
                                                              std::string_view url, std::string_view title,
                                                              zb::Time when) {
  if (url.empty() || IsBrowserInternalURL(url)) return history;
  const std::string visited = zb::Time::Unix(when.UnixSeconds()).UTC().FormatRFC3339();
  if (!history.empty() && history.back().URL == url) {
    history.back().Title = std::string(title);
    history.back().VisitedAt = visited;
    return history;
  }
  domain::BrowserHistoryEntry entry;
  entry.URL = std::string(url);
  entry.Title = std::string(title);
  entry.VisitedAt = visited;
  history.push_back(std::move(entry));
  // Drops from the front, where the oldest entries are: 501 entries lose the first one.
  if (history.size() > kHistoryLimit) history.erase(history.begin(), history.end() - kHistoryLimit);
  return history;
}

}  // namespace quillnest::desktop::browser
