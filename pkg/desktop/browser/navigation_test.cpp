/*
 * Drives the navigation rules without a window or a clock. Most of the state tests start from
 * Bound, which plays a host navigation and its start report, and then feed in further starts and
 * completions to see which are applied. The watchdog verdict and the address comparison are
 * checked as tables, the history by appending to one list.
 */
#include "pkg/desktop/browser/navigation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillnest::desktop::browser {
namespace {

const wc::MonoTime kNow{};

// A session whose host navigation to `url` was bound to web-view id 7.
NavState Bound(const std::string& url) {
  NavState s;
  BeginHostNavigation(s, kSourceAddressBar, url, kNow);
  // The token 100 is not 0, so the start counts as the host's own command and binds id 7 to the
  // pending record.
  OnNavigationStarting(s, 7, 100, false, kNow);
  return s;
}

TEST(Navigation, BoundHostNavigationCompletes) {
  NavState s = Bound("http://a/");
  ASSERT_TRUE(s.pending);
  EXPECT_EQ(s.pending->native_nav_id, 7u);
  EXPECT_EQ(s.pending->command_token, 100u);
  EXPECT_TRUE(CommitNavigation(s, 7, "http://a/", true, 0));
  EXPECT_EQ(s.status, kStatusLoaded);
  EXPECT_EQ(s.confirmed_url, "http://a/");
  EXPECT_FALSE(s.pending);
}

TEST(Navigation, RedirectKeepsThePendingNavigation) {
  NavState s = Bound("http://a/");
  // A copy, so that a record replaced by mistake would show as a changed id.
  const PendingNav before = *s.pending;
  OnNavigationStarting(s, 9, 0, true, kNow);
  ASSERT_TRUE(s.pending);
  EXPECT_EQ(s.pending->id, before.id);
  EXPECT_EQ(s.pending->native_nav_id, 7u);
  EXPECT_EQ(s.last_seen_native_nav_id, 9u);
  EXPECT_EQ(s.status, kStatusLoading);
}

TEST(Navigation, PageNavigationSupersedesAndTheOldCompletionIsDropped) {
  NavState s = Bound("http://a/");
  OnNavigationStarting(s, 8, 0, false, kNow);  // a link clicked in the page
  ASSERT_TRUE(s.pending);
  EXPECT_EQ(s.pending->source, kSourceInPage);
  EXPECT_EQ(s.pending->native_nav_id, 8u);
  EXPECT_EQ(s.native_nav_id, 8u);
  // State and record are both bound to 8 by now, so 7 neither matches nor can be adopted.
  EXPECT_FALSE(CommitNavigation(s, 7, "http://a/", true, 0));
  EXPECT_EQ(s.status, kStatusLoading);
  EXPECT_TRUE(s.confirmed_url.empty());
  EXPECT_TRUE(CommitNavigation(s, 8, "http://b/", true, 0));
  EXPECT_EQ(s.confirmed_url, "http://b/");
}

TEST(Navigation, UnboundPendingAdoptsAnotherId) {
  NavState s = Bound("http://a/");
  // This leaves the state's native_nav_id at 7, so 12 below is a mismatch and takes the adopting
  // branch. On a fresh state that id would be 0, and the completion would pass without the adopted
  // flag.
  ASSERT_TRUE(CommitNavigation(s, 7, "http://a/", true, 0));
  BeginHostNavigation(s, kSourceAddressBar, "http://c/", kNow);  // never bound
  EXPECT_TRUE(CommitNavigation(s, 12, "http://c/", true, 0));
  EXPECT_TRUE(s.nav_adopted);
  EXPECT_EQ(s.native_nav_id, 12u);
  // A bound pending navigation does not adopt.
  NavState t = Bound("http://a/");
  // The record of `t` already carries id 7, so the completion of 12 is turned away.
  EXPECT_FALSE(CommitNavigation(t, 12, "http://x/", true, 0));
  EXPECT_FALSE(t.nav_adopted);
}

TEST(Navigation, FailuresCarryTheirCodeAndAddress) {
  struct Case {
    std::string url;
    std::int32_t web_error;
    std::string want_error;
    std::string want_attempted;
  };
  const std::vector<Case> cases = {
      {"http://a/x", 0, "navigation_failed", "http://a/x"},
      {"", 302, "web_error_302", "http://a/"},  // the requested address
      {"http://b/", -1, "web_error_-1", "http://b/"},
  };
  for (const Case& c : cases) {
    NavState s = Bound("http://a/");
    // The id matches in each case, so the failure is applied and the table varies the address and
    // code only. The code -1 shows that a negative one is written out as well.
    ASSERT_TRUE(CommitNavigation(s, 7, c.url, false, c.web_error));
    EXPECT_EQ(s.status, kStatusFailed);
    EXPECT_EQ(s.last_error, c.want_error);
    EXPECT_EQ(s.attempted_url, c.want_attempted);
  }
}

TEST(Navigation, LateCompletionAfterWatchdogFailure) {
  NavState s = Bound("http://a/");
  // The watchdog gave up: pending cleared, still bound to 7.
  s.pending.reset();
  s.status = kStatusFailed;
  // Without a pending record nothing can adopt 9; 7 is still the bound id, so its late completion
  // counts.
  EXPECT_FALSE(CommitNavigation(s, 9, "http://a/", false, 0));
  EXPECT_TRUE(CommitNavigation(s, 7, "http://a/late", false, 0));
  EXPECT_EQ(s.attempted_url, "http://a/late");
}

TEST(Navigation, NoNavigationStarted) {
  NavState fresh;
  BeginHostNavigation(fresh, kSourceBackForward, "", kNow);
  OnNoNavigationStarted(fresh);
  // No address was ever confirmed, so "loading" falls back to "idle"; the second half has one and
  // returns to "loaded".
  EXPECT_EQ(fresh.status, kStatusIdle);
  EXPECT_FALSE(fresh.pending);

  NavState s = Bound("http://a/");
  ASSERT_TRUE(CommitNavigation(s, 7, "http://a/", true, 0));
  BeginHostNavigation(s, kSourceBackForward, "", kNow);
  OnNoNavigationStarted(s);
  EXPECT_EQ(s.status, kStatusLoaded);
}

TEST(Navigation, InjectedMetaOnlyForTheShownDocument) {
  NavState s = Bound("http://a/");
  EXPECT_FALSE(AcceptInjectedMeta(s, "http://a/"));  // still loading
  ASSERT_TRUE(CommitNavigation(s, 7, "http://a/p", true, 0));
  // A report without an address cannot be compared and is taken once nothing is loading.
  EXPECT_TRUE(AcceptInjectedMeta(s, ""));
  // Host case and fragment do not tell documents apart, so this is still the page shown.
  EXPECT_TRUE(AcceptInjectedMeta(s, "http://A/p#top"));
  EXPECT_FALSE(AcceptInjectedMeta(s, "http://a/q"));
}

TEST(NavWatchdogVerdict, Table) {
  struct Case {
    std::string source, requested, confirmed;
    bool reissued;
    int exts;
    WatchdogVerdict want;
  };
  // The fourth row has no requested address, as with a history move: the verdict is still
  // kReissue, and it is up to the caller that there is nothing to load again. In the last row all
  // addresses are empty, so neither comparison is made and the wait is extended.
  const std::vector<Case> cases = {
      {"http://a/x#f", "http://a/x", "", false, 0, WatchdogVerdict::kLanded},
      {"http://a/old", "http://a/new", "http://a/old", false, 0, WatchdogVerdict::kReissue},
      {"http://a/old", "http://a/new", "http://a/old", true, 0, WatchdogVerdict::kFail},
      {"http://a/old", "", "http://a/old", false, 0, WatchdogVerdict::kReissue},
      {"about:blank", "http://a/new", "", false, 0, WatchdogVerdict::kExtend},
      {"about:blank", "http://a/new", "", false, 1, WatchdogVerdict::kFail},
      {"", "", "", false, 0, WatchdogVerdict::kExtend},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NavWatchdogVerdict(c.source, c.requested, c.confirmed, c.reissued, c.exts), c.want)
        << c.source << " " << c.requested;
  }
}

TEST(SameDocument, Table) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // The pairs cover what normalising removes (case of the host, default ports, fragments, trailing
  // slashes, the two spellings of a drive) and what it must keep: other ports and the query.
  const std::vector<Case> cases = {
      {"http://Example.com/a/", "http://example.com/a#x", true},
      {"http://example.com", "http://example.com/", true},
      {"http://example.com:80/a", "http://example.com/a", true},
      {"https://example.com:443/", "https://example.com/", true},
      {"http://127.0.0.1:8001/", "http://127.0.0.1:8002/", false},
      {"http://a/x?q=1", "http://a/x?q=2", false},
      {"file://C:/dir/f.html", "file:///c:/dir/f.html", true},
      {"file:///D:/x", "file:///d:/x", true},
      {"not a url/", "not a url", true},
      {"", "", true},
      {"", "http://a/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SameDocument(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(AppendBrowserHistory, RenewsSkipsAndBounds) {
  // The nanoseconds must not reach the entry. 1700000000 is 22:13:20 UTC, so the renewal five
  // seconds later reads 22:13:25.
  const auto t0 = zarvo::base::Time::Unix(1700000000, 123456789);
  std::vector<domain::BrowserHistoryEntry> h;
  h = AppendBrowserHistory(h, "about:srcdoc", "x", t0);
  h = AppendBrowserHistory(h, "", "x", t0);
  EXPECT_TRUE(h.empty());
  h = AppendBrowserHistory(h, "http://a/", "A", t0);
  h = AppendBrowserHistory(h, "http://a/", "A2", t0.Add(std::chrono::seconds(5)));
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].Title, "A2");
  EXPECT_EQ(h[0].VisitedAt, "2023-11-14T22:13:25Z");
  // With the entry already there this makes 601 visits; the newest 500 stay, numbers 100 to 599.
  for (int i = 0; i < 600; ++i) h = AppendBrowserHistory(h, "http://a/" + std::to_string(i), "", t0);
  ASSERT_EQ(h.size(), kHistoryLimit);
  EXPECT_EQ(h.back().URL, "http://a/599");
  EXPECT_EQ(h.front().URL, "http://a/100");
}

}  // namespace
}  // namespace quillnest::desktop::browser
