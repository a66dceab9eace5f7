/*
 * Boots a workspace over scripted projects and a fake clock, then makes calls through the
 * workspace call ids and checks replies, exact error texts and attempt counts. Each test calls
 * Boot before its first call, and any change to how often the meta project refuses must be made
 * before that call too. The scripted handlers and the fixture share one ProjectCalls, whose
 * atomics and mutex let the test read what the projects recorded. A call that is retried goes
 * through CallDriven, which advances the clock while the call waits on another thread; the others
 * use the plain Call.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/actor/workspace/testing/workspace_fixture.h"
#include "pkg/domain/gen/project_component.h"
#include "pkg/domain/gen/project_wiki_part1.h"
#include "pkg/domain/gen/project_wiki_part5.h"
#include "pkg/domain/session_records.h"

namespace quillnest::workspace {
namespace {

constexpr std::string_view kOne = "11111111111111111111111111111111";
constexpr std::string_view kTwo = "22222222222222222222222222222222";
constexpr std::string_view kThree = "33333333333333333333333333333333";
// Keys not in the record's order: a reply decoded and encoded again would
// come back reordered.
constexpr std::string_view kRawCard = R"({"Raw":"# one","Id":"c1"})";

// What the stand-in projects were asked.
struct ProjectCalls {
  // Counts every arrival at the meta project's list handler, refused or answered. CallDriven also
  // watches it to see that a retry has happened.
  std::atomic<int> list_attempts{0};
  std::atomic<int> meta_starred{0};
  std::atomic<int> unregistered{2};  // list calls refused as not registered
  std::mutex mu;
  std::string got_card_id;  // guarded by mu
};

// The meta project (at /p/meta) answers the wiki calls; a user project
// (/p/<name>) answers its starred cards and a card read as raw JSON.
ProjectFactory StandIns(std::shared_ptr<ProjectCalls> calls) {
  // The closures hold their own shared pointer to the counters, so these live as long as any
  // project that may still write to them. The path decides which handlers a project registers when
  // it starts.
  return [calls](const std::string& path, bool) -> wa::ActorPtr {
    auto p = std::make_shared<wt::ScriptedActor>("project", std::make_shared<wt::Journal>());
    p->on_start = [calls, path](const wa::ContextPtr& ctx) -> zb::Status {
      if (path == "/p/meta") {
        wt::MustRegister(
            ctx, "project.wiki_list_cards",
            [calls](const wa::PureContextPtr&, domain::WikiListCardsReq req) -> Result<domain::WikiListCardsResp> {
              ++calls->list_attempts;
              // fetch_sub gives the value before the decrement. Starting from 2, the first two
              // calls see 2 and 1 and are refused, and the third sees 0 and is answered; later
              // calls see negative values and are answered as well.
              if (calls->unregistered.fetch_sub(1) > 0) {
                // The handler is registered and only imitates the refusal. The words "not
                // registered" are what the forward looks for when it decides to retry.
                return zb::Fail(std::string(R"(wendrel.cell: call ID "project.wiki_list_cards" not registered)"));
              }
              domain::WikiListCardsResp out;
              // Echoes the request, so a test can tell that its fields arrived unchanged.
              out.Tree = req.RootID;
              return out;
            });
        wt::MustRegister(ctx, "project.wiki_get_card", [](const wa::PureContextPtr&, domain::WikiGetCardReq) {
          return domain::WikiListCardsResp{};  // not the reply the call gives
        });
        wt::MustRegister(ctx, "project.wiki_search_card_content",
                         [](const wa::PureContextPtr&,
                            domain::WikiSearchCardContentReq) -> Result<domain::WikiSearchCardContentResp> {
                           return zb::Fail(std::string("index broken"));
                         });
        wt::MustRegister(ctx, "project.wiki_get_starred",
                         [calls](const wa::PureContextPtr&, domain::WikiGetStarredReq) {
                           // Counted to show that listing starred cards leaves the meta project
                           // out.
                           ++calls->meta_starred;
                           return domain::WikiStarredResp{{"meta-card"}};
                         });
        return {};
      }
      // "c2" comes before "c1" on purpose: a list that was sorted on the way would fail the order
      // check.
      const std::vector<std::string> starred =
          path == "/p/one" ? std::vector<std::string>{"c2", "c1"} : std::vector<std::string>{"c9"};
      wt::MustRegister(
          ctx, "project.wiki_get_starred",
          [starred](const wa::PureContextPtr&, domain::WikiGetStarredReq) { return domain::WikiStarredResp{starred}; });
      // Takes a typed request although the forward sends JSON bytes, so a correct ID here shows
      // that the payload was decoded on arrival.
      wt::MustRegister(ctx, "project.wiki_get_card", [calls](const wa::PureContextPtr&, domain::WikiGetCardReq req) {
        std::lock_guard lk(calls->mu);
        calls->got_card_id = req.ID;
        return zs::Any(zs::RawJSON(std::string(kRawCard)));
      });
      return {};
    };
    return p;
  };
}

class SystemWikiTest : public WorkspaceTest {
 protected:
  // The ASSERT checks in here return from Boot alone, so after a failed one the test body still
  // runs on.
  void Boot(bool with_meta = true) {
    // The doubled braces are fmt escapes for single ones. The array is left open so that the meta
    // project can be appended, and the closing bracket is added when the file is written. "three"
    // sits between "One" and "two", so a stopped project has a running one after it.
    std::string mounts = fmt::format(R"([{{"Name":"One","Path":"/p/one","Root":true,"ActorId":"{}"}},)"
                                     R"({{"Name":"three","Path":"/p/three","Root":true,"ActorId":"{}"}},)"
                                     R"({{"Name":"two","Path":"/p/two","Root":true,"ActorId":"{}"}})",
                                     kOne, kThree, kTwo);
    if (with_meta) {
      mounts += fmt::format(R"(,{{"Name":"workspace","Path":"/p/meta","Root":false,"ActorId":"{}","System":true}})",
                            kSystemProjectID);
    }
    WriteFile(Doc("rmounts"), mounts + "]");
    BootOptions o;
    o.clock = clock_;
    o.project_factory = StandIns(calls_);
    w_ = std::make_unique<BootedWorkspace>(dir_.path(), o);
    ASSERT_TRUE(w_->Started()) << w_->SpawnError();
    // The project "three" has stopped.
    wa::ContextPtr ctx = ActorTestPeer::Ctx(w_->actor());
    const wendrel::id::ActorID three = *wendrel::id::Parse(kThree);
    ASSERT_TRUE(ctx->Destroy(ctx->LookupID(three)));
    // Waits until the lookup finds nothing, so that no test can still reach the project while it
    // is shutting down.
    ASSERT_TRUE(wt::Eventually([&] { return ctx->LookupID(three) == nullptr; }));
  }
  // Makes the call and moves the clock on while it waits, so that its
  // retries run.
  template <class T>
  zb::Result<T> CallDriven(std::string_view call_id, const zs::Any& payload) {
    std::atomic<bool> done{false};
    // Not atomic: the caller thread writes it before setting done, and it is returned only after
    // the join.
    zb::Result<T> out = zb::Fail(std::string("not answered"));
    std::thread caller([&] {
      out = w_->Call<T>(call_id, payload);
      done = true;
    });
    while (!done) {
      // Read before the clock moves, so an attempt set off by the advance is never mistaken for an
      // old one.
      const int seen = calls_->list_attempts.load();
      // One step equals one retry delay. If the retry was not yet waiting when the clock moved,
      // the wait below runs out after 200 ms of real time and the next pass advances again.
      clock_->Advance(std::chrono::milliseconds(500));
      (void)wt::Eventually([&] { return done || calls_->list_attempts.load() > seen; }, std::chrono::milliseconds(200));
    }
    caller.join();
    return out;
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<ProjectCalls> calls_ = std::make_shared<ProjectCalls>();
  std::unique_ptr<BootedWorkspace> w_;
};

TEST_F(SystemWikiTest, ACallMadeBeforeTheMetaProjectRegisteredItSucceedsOnceItDoes) {
  Boot();
  domain::WikiListCardsReq req;
  req.RootID = "root-7";
  auto got = CallDriven<domain::WikiListCardsResp>("workspace.wiki_list_cards", req);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Tree, "root-7");
  // Two refusals and one answer.
  EXPECT_EQ(calls_->list_attempts.load(), 3);
}

TEST_F(SystemWikiTest, RetriesStopAfterTwentyOneAttempts) {
  // Far more refusals than the 21 attempts allowed, so the limit ends the call and not an answer.
  calls_->unregistered = 1000;
  Boot();
  auto got = CallDriven<domain::WikiListCardsResp>("workspace.wiki_list_cards", domain::WikiListCardsReq{});
  ASSERT_FALSE(got);
  // The error of the last attempt comes back, wrapped once and not once per attempt.
  EXPECT_EQ(got.error().Text(),
            R"(system.wiki: forward project.wiki_list_cards: wendrel.handler.error: wendrel.cell: call ID )"
            R"("project.wiki_list_cards" not registered)");
  EXPECT_EQ(calls_->list_attempts.load(), 21);
}

// Nothing advances the clock here, so a retry would be left waiting; getting an answer shows that
// neither failure is retried.
TEST_F(SystemWikiTest, OtherErrorsAndOtherReplyTypesComeBackAtOnce) {
  Boot();
  auto search = w_->Call<domain::WikiSearchCardContentResp>("workspace.wiki_search_card_content",
                                                            domain::WikiSearchCardContentReq{});
  ASSERT_FALSE(search);
  EXPECT_EQ(search.error().Text(),
            "system.wiki: forward project.wiki_search_card_content: wendrel.handler.error: index broken");
  auto card = w_->Call<domain::WikiGetCardResp>("workspace.wiki_get_card", domain::WikiGetCardReq{});
  ASSERT_FALSE(card);
  EXPECT_EQ(card.error().Text(), "system.wiki.get_card: unexpected response type");
}

// Without the mount marked System there is no meta project id, and the call fails before any
// lookup or retry.
TEST_F(SystemWikiTest, WithoutAMetaProjectTheSystemWikiIsNotAvailable) {
  Boot(false);
  auto got = w_->Call<domain::WikiListCardsResp>("workspace.wiki_list_cards", domain::WikiListCardsReq{});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "system.wiki: system meta project not available");
}

TEST_F(SystemWikiTest, AForwardNeedsTheRoleAndAReadOnlyCallAndReturnsTheReplyByteForByte) {
  Boot();
  domain::ProjectWikiForwardReq req;
  // Differs from the mounted name "One" in letter case only.
  req.ProjectID = "ONE";
  req.Callable = "project.wiki_get_card";
  req.Payload = zs::RawJSON(R"({"Id":"c1"})");
  auto got = w_->Call<domain::ProjectWikiForwardResp>("workspace.project_wiki_forward", req, "admin");
  ASSERT_TRUE(got) << got.error().Text();
  // Compared as text and not as parsed JSON, because the unusual key order is what shows that
  // nothing was encoded again.
  EXPECT_EQ(got->Result.text(), kRawCard);
  {
    std::lock_guard lk(calls_->mu);
    EXPECT_EQ(calls_->got_card_id, "c1");
  }
  struct Case {
    std::string role, callable, project, error;
  };
  // The second case breaks two rules at once, role and callable, and expects the role error, which
  // pins the order of the checks. "administrator" shows that a role must match in full and not
  // just begin with "admin".
  const std::vector<Case> cases{
      {"admin", "project.wiki_create_card", "one",
       R"(project.wiki.forward: callable "project.wiki_create_card" is not a whitelisted read-only project.wiki_* call)"},
      {"agent", "project.wiki_create_card", "one",
       R"(project.wiki.forward: forbidden: requires system or admin role, got "agent")"},
      {"administrator", "project.wiki_get_card", "one",
       R"(project.wiki.forward: forbidden: requires system or admin role, got "administrator")"},
      {"system", "project.wiki_get_card", "", "project.wiki.forward: project id is empty"},
      {"system", "project.wiki_get_card", "nope", R"(project.wiki.forward: project "nope" not found)"},
      {"system", "project.wiki_get_card", "three", R"(project.wiki.forward: project actor for "three" not running)"},
  };
  for (const Case& c : cases) {
    req.Callable = c.callable;
    req.ProjectID = c.project;
    auto refused = w_->Call<domain::ProjectWikiForwardResp>("workspace.project_wiki_forward", req, c.role);
    ASSERT_FALSE(refused) << c.role << " " << c.callable;
    EXPECT_EQ(refused.error().Text(), c.error);
  }
}

TEST_F(SystemWikiTest, StarredCardsComeFromEveryRunningUserProjectInMountOrder) {
  Boot();
  auto got = w_->Call<domain::WikiListStarredResp>("workspace.wiki_list_starred", domain::WikiListStarredReq{});
  ASSERT_TRUE(got) << got.error().Text();
  std::vector<std::string> items;
  for (const auto& e : got->Items) items.push_back(e.ProjectID + " " + e.ProjectName + " " + e.CardID);
  // "One" gives two cards in its own order, the stopped "three" gives none, and "two" still
  // follows it.
  EXPECT_EQ(items, (std::vector<std::string>{std::string(kOne) + " One c2", std::string(kOne) + " One c1",
                                             std::string(kTwo) + " two c9"}));
  EXPECT_EQ(calls_->meta_starred.load(), 0);
  // A stopped project is skipped silently, so even with "three" down no warning is expected.
  EXPECT_FALSE(w_->logged().Has("wiki_list_starred")) << w_->logged().All();
}

}  // namespace
}  // namespace quillnest::workspace
