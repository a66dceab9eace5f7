// The navigation state of one embedded browser session, and the pure rules
// that move it: host navigations, the web view's starting and completed
// events, the watchdog's verdict, and the document comparison they share.
//
// The web view reports navigations by ids of its own; the host binds each
// to the navigation record it started (or to an "in-page" record for one
// the page started itself), so that a late completion of a navigation that
// was replaced is recognised and dropped instead of overwriting the state.
// Nothing here locks: the session host calls these with its lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/browser.h"
#include "wendrel/concurrency/clock.h"
#include "zarvo/base/time.h"

namespace quillnest::desktop::browser {

namespace wc = wendrel::concurrency;

// Navigation sources.
inline constexpr std::string_view kSourceOpen = "open";
inline constexpr std::string_view kSourceAddressBar = "address-bar";
inline constexpr std::string_view kSourceBackForward = "back-forward";
inline constexpr std::string_view kSourceInPage = "in-page";

// Navigation statuses; empty before the first navigation (shown as idle).
inline constexpr std::string_view kStatusLoading = "loading";
inline constexpr std::string_view kStatusLoaded = "loaded";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusIdle = "idle";

// Error codes of a failed navigation.
inline constexpr std::string_view kErrWebErrorPrefix = "web_error_";
inline constexpr std::string_view kErrNavigationFailed = "navigation_failed";
inline constexpr std::string_view kErrWatchdogTimeout = "navigation_watchdog_timeout";

// How many entries an instance's history keeps.
inline constexpr std::size_t kHistoryLimit = 500;

// The navigation in flight.
struct PendingNav {
  std::uint64_t id = 0;       // the session's navigation counter when made
  std::string requested_url;  // empty for history moves and in-page ones
  std::string source;
  std::uint64_t native_nav_id = 0;  // the web view's id once bound
  std::uint64_t command_token = 0;  // the host command's token once bound
  bool superseded = false;
  wc::MonoTime started_at{};
  bool reissued = false;
  int watchdog_exts = 0;
};

struct NavState {
  std::string confirmed_url;  // of the last successful navigation
  std::optional<PendingNav> pending;
  std::uint64_t navigation_id = 0;
  std::uint64_t native_nav_id = 0;
  std::uint64_t last_seen_native_nav_id = 0;
  std::string status;
  std::string last_error;
  std::string attempted_url;
  bool nav_adopted = false;  // the last completion was adopted
};

// The host starts a navigation (a new session's start URL, the address
// bar, a history move with an empty url): a new pending record, "loading".
void BeginHostNavigation(NavState& s, std::string_view source, std::string_view url, wc::MonoTime now);

// The web view started navigation `nav_id`; `token` is the host command it
// carries out (0: the page started it). A redirect changes only the
// highest id seen; a navigation of the page's own supersedes the pending
// one.
void OnNavigationStarting(NavState& s, std::uint64_t nav_id, std::uint64_t token, bool redirected, wc::MonoTime now);

// A host command started no navigation: the pending record goes, and
// "loading" becomes "loaded" with a confirmed URL, else "idle".
void OnNoNavigationStarted(NavState& s);

// A completion of navigation `nav_id` (0: unknown); true when it belongs
// to the navigation in flight and was applied. A completion of a replaced
// navigation is not applied.
bool CommitNavigation(NavState& s, std::uint64_t nav_id, std::string_view url, bool success, std::int32_t web_error);

// Whether a page's own report of its address and title may be taken.
bool AcceptInjectedMeta(const NavState& s, std::string_view url);

enum class WatchdogVerdict { kLanded, kReissue, kExtend, kFail };
// What the watchdog does with a navigation still loading after its time,
// given the address the window shows (`source`).
WatchdogVerdict NavWatchdogVerdict(std::string_view source, std::string_view requested, std::string_view confirmed,
                                   bool reissued, int watchdog_exts);

// The comparable form of an address: no fragment, host in lower case
// without a default port, drive letters of file addresses in the path and
// in lower case, no trailing slashes on paths.
std::string NormaliseDocumentURL(std::string_view url);
// Whether two addresses name the same document. A port other than the
// scheme's default tells two documents apart: it names another server.
bool SameDocument(std::string_view a, std::string_view b);

// `history` with a visit of `url` at `when` (UTC, seconds): a visit of the
// last entry's address only renews it; empty and internal addresses are
// not kept; the newest kHistoryLimit entries stay.
std::vector<domain::BrowserHistoryEntry> AppendBrowserHistory(std::vector<domain::BrowserHistoryEntry> history,
                                                              std::string_view url, std::string_view title,
                                                              zarvo::base::Time when);

}  // namespace quillnest::desktop::browser
