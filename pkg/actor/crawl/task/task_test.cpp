// The crawl task model: validation, states, frontier order, depth and
// domain scope, and the stored form.
#include "pkg/actor/crawl/task/task.h"

#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "zarvo/transport/json.h"

namespace quillnest::crawl {
namespace {

using Strings = std::vector<std::string>;

// MaxPages is set because Validate refuses 0. The other fields pass at their defaults.
Config Cfg(Strings seeds) {
  Config c;
  c.Seeds = std::move(seeds);
  c.MaxPages = 10;
  return c;
}

TEST(ConfigTest, ValidationFailsAtTheFirstBrokenRule) {
  struct Case {
    const char* name;
    Config cfg;
    std::string want;
  };
  // Starts from a valid configuration and edits one field, so the expected message can come from
  // that field alone.
  auto with = [](auto edit) {
    Config c = Cfg({"http://a.test/"});
    edit(c);
    return c;
  };
  const Case cases[] = {
      {"no seeds", Cfg({}), "crawl: seeds must contain at least one URL"},
      {"empty seed", Cfg({"a", "", "b"}), "crawl: seeds must not contain empty URLs"},
      {"local file", Cfg({"file:///etc/passwd"}), R"(crawl: seed "file:///etc/passwd" must be an http(s) URL)"},
      {"browser page", Cfg({"http://a.test/", "chrome://settings"}),
       R"(crawl: seed "chrome://settings" must be an http(s) URL)"},
      {"bare host", Cfg({"a.test"}), R"(crawl: seed "a.test" must be an http(s) URL)"},
      {"depth", with([](Config& c) { c.MaxDepth = -1; }), "crawl: max_depth must be >= 0"},
      {"pages", with([](Config& c) { c.MaxPages = 0; }), "crawl: max_pages must be > 0"},
      {"mode", with([](Config& c) { c.Mode = "Performance"; }),
       R"(crawl: mode "Performance" is not recognized (hidden_window, performance))"},
      {"rate", with([](Config& c) { c.RateLimit = -1; }), "crawl: rate_limit must be >= 0"},
      {"schema", with([](Config& c) { c.ExtractSchema = "Other"; }),
       R"(crawl: extract.schema "Other" is not supported in v1 (BrowserCrawlPageResult))"},
  };
  for (const auto& c : cases) {
    zarvo::base::Status st = c.cfg.Validate();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.want) << c.name;
  }
  // Scheme and host may be written in upper case.
  EXPECT_TRUE(Cfg({"HTTPS://A.test/x"}).Validate());
}

TEST(TaskTest, NewTaskDropsRepeatedSeedsAndNormalisesTheMode) {
  Config c = Cfg({"http://a.test/", "http://a.test/", "http://b.test/"});
  // Validate would refuse this spelling. NewTask does not validate and falls back to
  // hidden_window.
  c.Mode = "Performance";
  Task t = NewTask("crawl-0", c);
  EXPECT_EQ(t.Frontier, (Strings{"http://a.test/", "http://b.test/"}));
  EXPECT_EQ(t.Cfg.Mode, "hidden_window");
  EXPECT_EQ(t.State, "running");
  EXPECT_FALSE(t.CrawledURLs.has_value());
  EXPECT_EQ(t.CreatedAt, t.UpdatedAt);
  c.Mode = "performance";
  EXPECT_EQ(NewTask("crawl-1", c).Cfg.Mode, "performance");
}

TEST(TaskTest, TransitionsFollowTheTable) {
  Task t = NewTask("crawl-0", Cfg({"http://a.test/"}));
  const auto before = t.UpdatedAt;
  // The task is already running, so this succeeds without a change, and the next line finds the
  // old time.
  ASSERT_TRUE(t.Transition("running", "x"));
  EXPECT_EQ(t.UpdatedAt, before);

  ASSERT_TRUE(t.Transition("awaiting_login", ""));
  zarvo::base::Status st = t.Transition("done", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), R"(crawl: invalid transition from "awaiting_login" to "done")");
  EXPECT_EQ(t.State, "awaiting_login");

  ASSERT_TRUE(t.MarkFailed(""));
  EXPECT_EQ(t.Error, "unknown error");
  // The target equals the current state, but the terminal check comes before the same-state
  // shortcut.
  st = t.Transition("failed", "again");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), R"(crawl: cannot transition from terminal state "failed")");

  Task c = NewTask("crawl-1", Cfg({"http://a.test/"}));
  // Set beforehand to show that an empty cancel reason replaces an old error.
  c.Error = "kept";
  ASSERT_TRUE(c.Cancel(""));
  EXPECT_EQ(c.Error, "");
  Task d = NewTask("crawl-2", Cfg({"http://a.test/"}));
  ASSERT_TRUE(d.MarkDone());
  st = d.MarkDone();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), R"(crawl: cannot transition from terminal state "done")");
}

TEST(TaskTest, AVisitQueuesNewWebLinksInPageOrder) {
  Task t = NewTask("crawl-0", Cfg({"http://h.test/a"}));
  auto first = t.PopFrontier();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->url, "http://h.test/a");
  t.RecordCrawl(first->url,
                {"/b", "b#x", "mailto:x@h.test", "JavaScript:alert(1)", "tel:1", "file:///etc/passwd",
                 "view-source:http://h.test/", "http://h.test/a", "/b"},
                first->depth);
  EXPECT_EQ(t.Frontier, (Strings{"http://h.test/b", "http://h.test/b#x"}));
  EXPECT_EQ(t.FrontierDepth, (std::vector<std::int32_t>{1, 1}));
  EXPECT_EQ(*t.CrawledURLs, (Strings{"http://h.test/a"}));
  EXPECT_EQ(t.ResultCursor, 1);
  // This check also pops "/b", so the next line sees "b#x".
  EXPECT_FALSE(t.PopFrontier() == std::nullopt);
  EXPECT_EQ(t.PopFrontier()->url, "http://h.test/b#x");
  EXPECT_EQ(t.PopFrontier(), std::nullopt);
}

TEST(TaskTest, RecordingAnAddressNeverPoppedTakesItOutOfTheFrontier) {
  Task t = NewTask("crawl-0", Cfg({"http://h.test/a", "http://h.test/b"}));
  // Recorded without a pop: the visit itself has to take the address and its depth out of the
  // middle of the queue.
  t.RecordCrawl("http://h.test/b", {}, 0);
  EXPECT_EQ(t.Frontier, (Strings{"http://h.test/a"}));
  EXPECT_EQ(t.FrontierDepth.size(), 1u);
  EXPECT_EQ(*t.CrawledURLs, (Strings{"http://h.test/b"}));
}

// The same visits with and without a kept set of seen addresses, and their
// replay from what each visit queued, give the same task.
TEST(TaskTest, AKeptSeenSetAndAReplayGiveTheSameTaskAsPlainVisits) {
  // The three tasks are copies of one start, so any later difference comes from the way the visits
  // are recorded.
  const Task start = NewTask("crawl-0", Cfg({"http://h.test/", "http://h.test/b"}));
  Task plain = start, kept = start, replayed = start;
  // Nothing is crawled yet, so the queued seeds are the whole set that PopFrontier and RecordCrawl
  // expect.
  std::unordered_set<std::string> seen(start.Frontier.begin(), start.Frontier.end());
  struct Visit {
    bool pop;  // popped first, as the engine does; else recorded from outside
    const char* url;
    Strings links;
  };
  // After the first visit the frontier is /b, /a. Recording /a from outside removes it and adds
  // /c, the visit to /b leaves /c, /d, and the one to /c leaves /d, /e. Repeated, queued and
  // crawled links appear among them, so those ways of being skipped are covered.
  const Visit visits[] = {
      {true, "http://h.test/", {"/a", "/b", "/a", "/"}},
      {false, "http://h.test/a", {"/c", "/b"}},
      {true, "http://h.test/b", {"/c", "/d", "/"}},
      {true, "http://h.test/c", {"/a", "/b", "/e"}},
  };
  for (const Visit& v : visits) {
    SCOPED_TRACE(v.url);
    // An address recorded from outside was not popped, so it has no depth of its own and counts as
    // 0.
    std::int32_t depth = 0;
    if (v.pop) {
      auto a = plain.PopFrontier();
      auto b = kept.PopFrontier(&seen);
      auto c = replayed.PopFrontier();
      ASSERT_TRUE(a && b && c);
      ASSERT_EQ(a->url, v.url);
      depth = a->depth;
    }
    plain.RecordCrawl(v.url, v.links, depth);
    const std::size_t queued = kept.RecordCrawl(v.url, v.links, depth, &seen);
    // The count returned by RecordCrawl marks how many entries at the end of the frontier are new.
    // Those and their depths are what the replay gets. After the first visit, that is just /a at
    // depth 1.
    replayed.ReplayCrawl(v.url, Strings(kept.Frontier.end() - static_cast<std::ptrdiff_t>(queued), kept.Frontier.end()),
                         std::vector<std::int32_t>(kept.FrontierDepth.end() - static_cast<std::ptrdiff_t>(queued),
                                                   kept.FrontierDepth.end()));
    for (const Task* t : {&kept, &replayed}) {
      EXPECT_EQ(t->Frontier, plain.Frontier);
      EXPECT_EQ(t->FrontierDepth, plain.FrontierDepth);
      EXPECT_EQ(t->CrawledURLs, plain.CrawledURLs);
      EXPECT_EQ(t->ResultCursor, plain.ResultCursor);
    }
    // Checks the kept set after each visit against one built afresh from the crawled and the
    // queued addresses. An entry too many would block a link, and one too few would queue it
    // twice.
    std::unordered_set<std::string> want(plain.CrawledURLs->begin(), plain.CrawledURLs->end());
    want.insert(plain.Frontier.begin(), plain.Frontier.end());
    EXPECT_EQ(seen, want);
  }
  EXPECT_EQ(plain.Frontier, (Strings{"http://h.test/d", "http://h.test/e"}));
}

TEST(TaskTest, SameDomainMatchesTheWholeHostWithItsPort) {
  // The seed's host is in mixed case, so the matches below also depend on lowering it.
  Config c = Cfg({"http://Example.TEST/start"});
  c.SameDomain = true;
  Task t = NewTask("crawl-0", c);
  struct Case {
    const char* link;
    bool in;
  };
  // A change of scheme keeps a link in scope, while another port, a subdomain or another host puts
  // it out. The relative link takes the host of its base.
  const Case cases[] = {
      {"http://example.test/x", true},      {"https://example.test/y", true},    {"/relative", true},
      {"http://example.test:8080/", false}, {"http://sub.example.test/", false}, {"http://other.test/", false},
  };
  for (const auto& k : cases) EXPECT_EQ(t.IsInDomain("http://example.test/start", k.link), k.in) << k.link;
  Config off = c;
  off.SameDomain = false;
  EXPECT_TRUE(NewTask("crawl-1", off).IsInDomain("http://example.test/", "http://other.test/"));
}

TEST(TaskTest, MaxDepthBoundsHowFarLinksAreFollowed) {
  Config c = Cfg({"http://h.test/"});
  c.MaxDepth = 1;
  Task t = NewTask("crawl-0", c);
  auto seed = t.PopFrontier();
  t.RecordCrawl(seed->url, {"/one"}, seed->depth);
  auto one = t.PopFrontier();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->depth, 1);
  // This page has depth 1, so its link would have depth 2, above the bound of 1, and the frontier
  // stays empty.
  t.RecordCrawl(one->url, {"/two"}, one->depth);
  EXPECT_TRUE(t.Frontier.empty());

  c.MaxDepth = 0;  // no bound
  Task u = NewTask("crawl-1", c);
  // Depth 5 is passed in directly, and the link still gets in with depth 6, since 0 sets no bound.
  // The seed was not popped, so recording it also removes it from the frontier.
  u.RecordCrawl("http://h.test/", {"/one"}, 5);
  EXPECT_EQ(u.Frontier, (Strings{"http://h.test/one"}));
  EXPECT_EQ(u.FrontierDepth, (std::vector<std::int32_t>{6}));
}

TEST(TaskTest, StoredFormKeepsItsKeysAndOldTasksReadWithDepthZero) {
  Task t = NewTask("crawl-3", Cfg({"http://h.test/"}));
  const std::string json = *zarvo::transport::MarshalJSON(t);
  // These keys are what stored tasks rely on. The null stands for a task without a visit, as
  // opposed to an empty list.
  for (const char* key : {R"("id":"crawl-3")", R"("crawled_urls":null)", R"("frontier":["http://h.test/"])",
                          R"("max_pages":10)", R"("mode":"hidden_window")", R"("result_cursor":0)"}) {
    EXPECT_NE(json.find(key), std::string::npos) << key << " in " << json;
  }
  // The stored text has no frontier_depth, so the depth list is shorter than the frontier when
  // PopFrontier is called. It fills in zeros first, then removes one entry from both, which leaves
  // one in each.
  Task old;
  ASSERT_TRUE(zarvo::transport::UnmarshalJSON(
      R"({"id":"crawl-1","config":{"seeds":["http://h.test/"],"max_pages":5},"state":"running",)"
      R"("frontier":["http://h.test/a","http://h.test/b"],"crawled_urls":["http://h.test/"]})",
      old));
  auto next = old.PopFrontier();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->depth, 0);
  EXPECT_EQ(old.Frontier.size(), old.FrontierDepth.size());
}

}  // namespace
}  // namespace quillnest::crawl
