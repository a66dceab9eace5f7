// The agent's read-only snapshot queries and its pause and resume, called
// through the registered calls of a running agent with a fake workspace.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/actor/agent/agent.h"
#include "pkg/actor/agent/handoffs/browser.h"
#include "pkg/actor/agent/core/queries.h"
#include "pkg/actor/agent/core/stats.h"
#include "pkg/actor/agent/testing/session_fixture.h"
#include "pkg/actor/agent/testing/agent_harness.h"
#include "pkg/actor/agent/testing/calls_container.h"
#include "pkg/actor/agent/testing/file_agent.h"
#include "pkg/actor/agent/turn/turn_engine.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/inspect.h"
#include "pkg/domain/gen/agent_lifecycle.h"
#include "pkg/persist/persist.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/app.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent {
// Named: the folder's tests are compiled together in one unit.
namespace calls_test {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using persist::testing::TempDir;
using wendrel::app::testing::Eventually;
using wendrel::app::testing::MustRegister;
using wendrel::app::testing::Scripted;

using testing::AgentConfig;
using testing::kActorID;

using Container = testing::CallsContainer;

void AddTurn(Actor& a, std::string id, std::string state) {
  std::lock_guard lock(a.Session().Mutex());
  domain::Turn t;
  t.ID = std::move(id);
  t.Role = "assistant";
  t.State = std::move(state);
  a.Session().Record().Turns().Turns.push_back(std::move(t));
}

// ---- Snapshot queries ----

TEST(AgentQueriesTest, AFreshAgentAnswersEmptyResultsWithoutFailing) {
  TempDir dir;
  Container c;
  c.Spawn(AgentConfig(dir));
  auto status = c.Call<domain::TurnStatus>("turn_status");
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->Turn.ID, "");
  EXPECT_EQ(status->Turn.State, "");
  auto budget = c.Call<domain::TurnContextBudgetPayload>("context_budget");
  ASSERT_TRUE(budget) << budget.error().Text();
  EXPECT_EQ(budget->EstimatedTokens, 0);
  EXPECT_EQ(budget->ContextWindowSize, 0);
  EXPECT_EQ(budget->TokenBudget, 0);
  auto session = c.Call<domain::AgentGetSessionResp>("session_get");
  ASSERT_TRUE(session) << session.error().Text();
  EXPECT_TRUE(session->Turns.empty());
  EXPECT_FALSE(session->ActiveTurn);
  auto middleware = c.Call<TurnMiddlewareResp>("turn_middleware");
  ASSERT_TRUE(middleware) << middleware.error().Text();
  EXPECT_TRUE(middleware->Entries.empty());
}

TEST(AgentQueriesTest, InspectPagesAreTheSixViewsInOrder) {
  TempDir dir;
  Container c;
  c.Spawn(AgentConfig(dir));
  auto pages = c.Call<domain::InspectPagesResp>("inspect_pages");
  ASSERT_TRUE(pages) << pages.error().Text();
  std::vector<std::string> got;
  for (const domain::InspectPage& p : pages->Items) got.push_back(p.ID + "|" + p.Label + "|" + p.Icon);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "prompt-context|Prompt Context|FileText", "compiled-prompt|Compiled Prompt|Send",
                     "turn-history|Turn History|MessageSquare", "compaction-snapshot|Compaction|Layers",
                     "context-budget|Context Budget|BarChart3", "component-snapshot|Components|Database"}));
}

TEST(AgentQueriesTest, TheRunningTurnShowsItsStatusAndBudgetAndAnAnswerIsACopy) {
  TempDir dir;
  Container c;
  c.Spawn(AgentConfig(dir));
  Actor& a = c.Agent();
  AddTurn(a, "turn-1", "completed");
  AddTurn(a, "turn-2", "running");
  a.SetActiveTurnRef("turn-2");
  {
    std::lock_guard lock(a.Session().Mutex());
    session::LiveTurnStatus& status = a.Session().Record().Status();
    status.TurnID = "turn-2";
    status.State = "running";
    status.ContextBudget = domain::TurnContextBudgetPayload{1200, 8000, 6000};
  }
  a.TakeSnapshot();

  auto session = c.Call<domain::AgentGetSessionResp>("session_get");
  ASSERT_TRUE(session) << session.error().Text();
  ASSERT_EQ(session->Turns.size(), 2u);
  EXPECT_EQ(session->Turns[1].ID, "turn-2");
  ASSERT_TRUE(session->ActiveTurn);
  EXPECT_EQ(session->ActiveTurn->Turn.ID, "turn-2");
  EXPECT_EQ(session->ActiveTurn->Turn.State, "running");

  auto budget = c.Call<domain::TurnContextBudgetPayload>("context_budget");
  ASSERT_TRUE(budget) << budget.error().Text();
  EXPECT_EQ(budget->EstimatedTokens, 1200);
  EXPECT_EQ(budget->ContextWindowSize, 8000);
  EXPECT_EQ(budget->TokenBudget, 6000);
  auto status = c.Call<domain::TurnStatus>("turn_status");
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->Turn.ID, "turn-2");

  // A caller changing its answer changes neither the session nor the next answer.
  session->Turns.push_back(domain::Turn{});
  EXPECT_EQ(a.Snapshot()->turns().size(), 2u);
  {
    std::lock_guard lock(a.Session().Mutex());
    EXPECT_EQ(a.Session().Record().Turns().Turns.size(), 2u);
  }
  auto again = c.Call<domain::AgentGetSessionResp>("session_get");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Turns.size(), 2u);

  // With no active turn the answer carries none.
  a.SetActiveTurnRef("");
  {
    std::lock_guard lock(a.Session().Mutex());
    a.Session().Record().Status() = session::LiveTurnStatus{};
  }
  a.TakeSnapshot();
  auto idle = c.Call<domain::AgentGetSessionResp>("session_get");
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->Turns.size(), 2u);
  EXPECT_FALSE(idle->ActiveTurn);
}

// ---- Pause and resume ----

TEST(AgentPauseResumeTest, AnIdleAgentWithoutAWorkflowSendsNothing) {
  TempDir dir;
  Container c;
  c.Spawn(AgentConfig(dir));
  auto paused = c.Call<domain::AgentPauseResp>("agent_pause", zs::Any(domain::AgentPauseReq{"other", "why", "caller"}));
  ASSERT_TRUE(paused) << paused.error().Text();
  EXPECT_FALSE(paused->Sent);
}

TEST(AgentPauseResumeTest, ARunningTurnIsPausedAsTheUsersPauseDoes) {
  TempDir dir;
  Container c;
  c.Spawn(AgentConfig(dir));
  turn::TurnEngineSetup setup;
  setup.turn_id = "turn-1";
  auto engine = std::make_shared<turn::TurnEngine>(std::move(setup));
  c.Agent().SetTurnEngine(engine);
  c.Agent().SetActiveTurnRef("turn-1");
  auto paused = c.Call<domain::AgentPauseResp>("agent_pause", zs::Any(domain::AgentPauseReq{}));
  ASSERT_TRUE(paused) << paused.error().Text();
  EXPECT_TRUE(paused->Sent);
  EXPECT_TRUE(engine->PauseRequested());
  c.Agent().SetTurnEngine(nullptr);
}

// The whole workflow's pause is tried (the fake workspace lists no agents,
// so it fails, with the agent's prefix); its success is shown beside the
// workflow's other tests.
TEST(AgentPauseResumeTest, AWaitingWorkflowIsPausedAsAWhole) {
  TempDir dir;
  Container c;
  c.Spawn(AgentConfig(dir));
  {
    std::lock_guard lock(c.Agent().Session().Mutex());
    domain::ActiveWorkflow wf;
    wf.MapCardID = "map-1";
    c.Agent().Session().Record().Raw().ActiveWorkflow = wf;
    c.Agent().Session().Record().Status().State = "waiting";
  }
  auto paused = c.Call<domain::AgentPauseResp>("agent_pause", zs::Any(domain::AgentPauseReq{}));
  ASSERT_FALSE(paused);
  EXPECT_TRUE(paused.error().Text().starts_with("agent.agent_pause: agent.workflow_pause_all: list agents: "))
      << paused.error().Text();
}

TEST(AgentPauseResumeTest, ResumeFailsAsTheTurnResumeDoesWithItsOwnPrefix) {
  TempDir dir;
  Container c;
  c.Spawn(AgentConfig(dir));
  auto resumed = c.Call<domain::AgentResumeResp>("agent_resume", zs::Any(domain::AgentResumeReq{}));
  ASSERT_FALSE(resumed);
  EXPECT_TRUE(resumed.error().Text().starts_with("agent.agent_resume: ")) << resumed.error().Text();
}

// ---- Usage statistics ----

// A statistics service answering every query with `resp` and keeping the
// requests it was sent.
struct FakeStats {
  std::mutex mu;
  std::vector<domain::AIStatsQueryReq> queries;
  domain::AIStatsQueryResp resp;

  Container::OnStart Start() {
    return [this](const wa::ContextPtr& ctx) -> zb::Status {
      if (zb::Status st = ctx->RegisterDomain(kAIStatsService).Expose(); !st) return st;
      MustRegister(ctx, kCallAIStatsQuery, [this](wa::PureContextPtr, domain::AIStatsQueryReq req) {
        std::lock_guard lock(mu);
        queries.push_back(req);
        return resp;
      });
      return {};
    };
  }
};

domain::AIStatsRecord Record(std::string provider, std::string model, std::string response_model) {
  domain::AIStatsRecord r;
  r.Provider = std::move(provider);
  r.Model = std::move(model);
  r.ResponseModel = std::move(response_model);
  return r;
}

TEST(AgentStatsTest, SessionStatsAreTheServicesCountersWithTheHitRateAndTheNewestModel) {
  const struct {
    std::string name;
    std::int64_t input, creation, cache_read;
    std::vector<domain::AIStatsRecord> records;
    std::string session;
    double rate;
    std::string provider, model, scope, scope_id;
  } cases[] = {
      {"no records", 0, 0, 0, {}, "", 0, "", "", "agent", std::string(kActorID)},
      {"hit rate", 100, 0, 300, {}, "", 0.75, "", "", "agent", std::string(kActorID)},
      {"response model wins",
       10,
       0,
       0,
       {Record("p0", "m0", "r0"), Record("p1", "m1", "r1")},
       "s-1",
       0,
       "p1",
       "r1",
       "session",
       "s-1"},
      {"else the model", 10, 0, 0, {Record("p1", "m1", "")}, "", 0, "p1", "m1", "agent", std::string(kActorID)},
  };
  for (const auto& tc : cases) {
    TempDir dir;
    Container c;
    FakeStats stats;
    stats.resp.Counters.InputTokens = tc.input;
    stats.resp.Counters.CacheCreationInputTokens = tc.creation;
    stats.resp.Counters.CacheReadInputTokens = tc.cache_read;
    stats.resp.Records = tc.records;
    c.AddService(std::string(kAIStatsService), stats.Start());
    c.Spawn(AgentConfig(dir));
    domain::AgentSessionStatsReq req;
    req.SessionID = tc.session;
    req.Since = "2026-01-01T00:00:00Z";
    req.Limit = 50;
    auto got = c.Call<domain::AgentSessionStatsResp>("session_stats", zs::Any(req));
    ASSERT_TRUE(got) << tc.name << ": " << got.error().Text();
    EXPECT_EQ(got->Counters.InputTokens, tc.input) << tc.name;
    EXPECT_DOUBLE_EQ(got->CacheHitRate, tc.rate) << tc.name;
    EXPECT_EQ(got->LatestProvider, tc.provider) << tc.name;
    EXPECT_EQ(got->LatestModel, tc.model) << tc.name;
    std::lock_guard lock(stats.mu);
    ASSERT_EQ(stats.queries.size(), 1u) << tc.name;
    EXPECT_EQ(stats.queries[0].Scope, tc.scope) << tc.name;
    EXPECT_EQ(stats.queries[0].ScopeID, tc.scope_id) << tc.name;
    EXPECT_EQ(stats.queries[0].Since, "2026-01-01T00:00:00Z") << tc.name;
    EXPECT_EQ(stats.queries[0].Limit, 50) << tc.name;
  }
}

TEST(AgentStatsTest, WithoutTheServiceSessionStatsFail) {
  TempDir dir;
  Container c;
  c.Spawn(AgentConfig(dir));
  auto got = c.Call<domain::AgentSessionStatsResp>("session_stats", zs::Any(domain::AgentSessionStatsReq{}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), kErrAIStatsUnavailable);
}

struct CostFixture {
  CostFixture() { ctx->services[std::string(kAIStatsService)] = stats; }
  std::size_t Asked() const { return stats->Calls().size(); }
  void Answer(std::vector<domain::AIStatsCostRate> rates) {
    domain::AIStatsCostListResp resp;
    resp.Rates = std::move(rates);
    stats->replies[std::string(kCallAIStatsCostList)] = zs::Any(resp);
  }
  std::shared_ptr<wc::testing::FakeClock> clock = std::make_shared<wc::testing::FakeClock>();
  std::shared_ptr<session::testing::RecordingContext> ctx = std::make_shared<session::testing::RecordingContext>();
  std::shared_ptr<testing::FakeRef> stats = std::make_shared<testing::FakeRef>();
  CostRates rates{clock};
};

domain::AIStatsCostRate Rate(double input) {
  domain::AIStatsCostRate r;
  r.CostInput = input;
  r.CostOutput = 2 * input;
  domain::AIStatsCostTier tier;
  tier.InputTokensAbove = 200000;
  tier.CostInput = 3 * input;
  r.Tiers.push_back(tier);
  return r;
}

TEST(AgentCostRateTest, AModelWithoutARateIsAskedForEveryTimeAndNeverCached) {
  CostFixture f;
  f.Answer({});
  EXPECT_FALSE(f.rates.For(f.ctx, "p", "m"));
  EXPECT_FALSE(f.rates.For(f.ctx, "p", "m"));
  EXPECT_EQ(f.Asked(), 2u);
  // Nothing to ask: not found, without a call.
  f.ctx->services.clear();
  EXPECT_FALSE(f.rates.For(f.ctx, "p", "m"));
  EXPECT_EQ(f.Asked(), 2u);
}

TEST(AgentCostRateTest, StoringAnyRateKeepsEveryCachedRateFreshForFiveMinutesFromThen) {
  CostFixture f;
  f.Answer({Rate(1), Rate(9)});
  std::optional<llmclient::CostRate> first = f.rates.For(f.ctx, "p", "a");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->input, 1);  // the first rate only
  EXPECT_EQ(first->output, 2);
  ASSERT_EQ(first->tiers.size(), 1u);
  EXPECT_EQ(first->tiers[0].input_tokens_above, 200000);
  EXPECT_EQ(first->tiers[0].input, 3);
  ASSERT_EQ(f.Asked(), 1u);
  const auto [call, payload] = f.stats->Calls()[0];
  EXPECT_EQ(call, kCallAIStatsCostList);
  ASSERT_NE(payload.Get<domain::AIStatsCostListReq>(), nullptr);
  EXPECT_EQ(payload.Get<domain::AIStatsCostListReq>()->Model, "a");

  f.clock->Advance(std::chrono::minutes(4));
  ASSERT_TRUE(f.rates.For(f.ctx, "p", "b"));
  EXPECT_EQ(f.Asked(), 2u);
  // Six minutes after the first fetch, two after the second: still fresh.
  f.clock->Advance(std::chrono::minutes(2));
  ASSERT_TRUE(f.rates.For(f.ctx, "p", "a"));
  EXPECT_EQ(f.Asked(), 2u);
  // Past five minutes after the second fetch the whole cache has expired.
  f.clock->Advance(std::chrono::minutes(3) + std::chrono::seconds(1));
  ASSERT_TRUE(f.rates.For(f.ctx, "p", "a"));
  EXPECT_EQ(f.Asked(), 3u);
}

// ---- Hand-offs ----

TEST(AgentHandoffTest, AddressesAreNormalisedAndPathsStayInsideTheProjectRoot) {
  TempDir dir;
  const std::filesystem::path root = std::filesystem::path(dir / "proj");
  std::filesystem::create_directories(root / "docs");
  std::filesystem::create_directories(std::filesystem::path(dir / "outside"));
  std::ofstream(root / "docs" / "a.txt") << "x";
  std::ofstream(std::filesystem::path(dir / "outside") / "secret") << "x";
  // A link inside the root that points out of it.
  std::filesystem::create_directory_symlink(std::filesystem::path(dir / "outside"), root / "link");
  const ProjectRootFn with_root = [&] { return root.string(); };
  const struct {
    std::string text;
    std::string want;  // the address, or the error text
    bool fails = false;
  } cases[] = {
      {" https://93.184.216.34/a ", "https://93.184.216.34/a"},
      {"about:blank", "about:blank"},
      {"", ""},
      {"C:\\Work\\a.txt", "file:///C:/Work/a.txt"},
      {"/tmp/x.html", "file:///tmp/x.html"},
      {"docs/a.txt", "file://" + (root / "docs" / "a.txt").string()},
      {"../outside/secret", R"(open_global_browser: path "../outside/secret" escapes project root)", true},
      {"link/secret", R"(open_global_browser: path "link/secret" escapes project root)", true},
      {"readme.md", "readme.md"},
      {"docs/missing.txt", "docs/missing.txt"},
      // This machine and its network, however the address spells them.
      {"http://127.0.0.1:8080/",
       R"(open_global_browser: address "http://127.0.0.1:8080/" is on this machine or its local network)", true},
      {"http://0x7f.1/", R"(open_global_browser: address "http://0x7f.1/" is on this machine or its local network)",
       true},
      {"localhost:3000", R"(open_global_browser: address "localhost:3000" is on this machine or its local network)",
       true},
  };
  for (const auto& tc : cases) {
    zb::Result<std::string> got = ResolveGlobalBrowserURL(tc.text, with_root);
    if (tc.fails) {
      ASSERT_FALSE(got) << tc.text;
      EXPECT_EQ(got.error().Text(), tc.want);
    } else {
      ASSERT_TRUE(got) << tc.text << ": " << got.error().Text();
      EXPECT_EQ(*got, tc.want) << tc.text;
    }
  }
  // Without a root a relative path is passed on as typed.
  EXPECT_EQ(*ResolveGlobalBrowserURL("../outside/secret", [] { return std::string(); }), "../outside/secret");
  zb::Result<std::string> bad = ResolveGlobalBrowserURL("a%zz", with_root);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with(R"(open_global_browser: invalid URL "a%zz": )")) << bad.error().Text();
}

TEST(AgentHandoffTest, TheGlobalBrowserGetsTheNormalisedAddressAndOnlyItsOwnAnswerCounts) {
  for (bool typed : {true, false}) {
    TempDir dir;
    Container c;
    auto asked = std::make_shared<std::vector<std::string>>();
    auto mu = std::make_shared<std::mutex>();
    c.AddService(std::string(kBrowserManagerService), [=](const wa::ContextPtr& ctx) -> zb::Status {
      if (zb::Status st = ctx->RegisterDomain(kBrowserManagerService).Expose(); !st) return st;
      auto record = [=](const std::string& url) {
        std::lock_guard lock(*mu);
        asked->push_back(url);
      };
      if (typed) {
        MustRegister(ctx, kCallBrowserOpenGlobal, [=](wa::PureContextPtr, domain::BrowserManagerOpenGlobalReq req) {
          record(req.URL);
          return domain::BrowserManagerOpenGlobalResp{true, req.URL, ""};
        });
      } else {  // an answer of another type
        MustRegister(ctx, kCallBrowserOpenGlobal, [=](wa::PureContextPtr, domain::BrowserManagerOpenGlobalReq req) {
          record(req.URL);
          return domain::SshShellOpenResp{"s-1", true, ""};
        });
      }
      return {};
    });
    c.Spawn(AgentConfig(dir));
    auto got = c.Call<domain::AgentOpenGlobalBrowserResp>(
        "open_global_browser", zs::Any(domain::AgentOpenGlobalBrowserReq{"C:\\Work\\page.html"}));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Opened, typed);
    EXPECT_EQ(got->URL, typed ? "file:///C:/Work/page.html" : "");
    EXPECT_EQ(got->Error, typed ? "" : std::string(kErrBrowserUnexpected));
    std::lock_guard lock(*mu);
    EXPECT_EQ(*asked, (std::vector<std::string>{"file:///C:/Work/page.html"}));
  }
  TempDir dir;
  Container c;
  c.Spawn(AgentConfig(dir));
  auto missing = c.Call<domain::AgentOpenGlobalBrowserResp>(
      "open_global_browser", zs::Any(domain::AgentOpenGlobalBrowserReq{"https://93.184.216.34"}));
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_EQ(missing->Error, kErrBrowserNoService);
  auto empty = c.Call<domain::AgentOpenGlobalBrowserResp>("open_global_browser",
                                                          zs::Any(domain::AgentOpenGlobalBrowserReq{"  "}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Error, kErrBrowserURLRequired);
}

TEST(AgentHandoffTest, AThumbnailAnswersTheCheckedAddressAndADrivePathWithoutItsLeadingSlash) {
  TempDir dir;
  Container c;
  c.Spawn(AgentConfig(dir));
  const struct {
    std::string url, want_url, want_path, want_error;
  } cases[] = {
      {"C:\\Work\\shot.png", "file:///C:/Work/shot.png", "C:/Work/shot.png", ""},
      {"/tmp/shot.png", "file:///tmp/shot.png", "/tmp/shot.png", ""},
      {"https://93.184.216.34", "https://93.184.216.34", "", ""},
      {" ", "", "", std::string(kErrThumbnailURLRequired)},
  };
  for (const auto& tc : cases) {
    auto got = c.Call<domain::AgentShowPageThumbnailResp>("show_page_thumbnail",
                                                          zs::Any(domain::AgentShowPageThumbnailReq{tc.url, "Title"}));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->URL, tc.want_url) << tc.url;
    EXPECT_EQ(got->FilePath, tc.want_path) << tc.url;
    EXPECT_EQ(got->Error, tc.want_error) << tc.url;
  }
}

TEST(AgentHandoffTest, AConnectedSessionOfTheHostIsReusedAndOtherwiseOneIsOpened) {
  TempDir dir;
  Container c;
  auto opened = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  c.AddService(std::string(kSshManagerService), [=](const wa::ContextPtr& ctx) -> zb::Status {
    if (zb::Status st = ctx->RegisterDomain(kSshManagerService).Expose(); !st) return st;
    MustRegister(ctx, kCallSshSessionList, [](wa::PureContextPtr, domain::SshSessionListReq) {
      domain::SshSessionListResp resp;
      resp.Items = {{"s-0", "h1", "one", "", "", false, "", ""}, {"s-2", "h2", "two", "", "", true, "", ""}};
      return resp;
    });
    MustRegister(ctx, kCallSshShellOpen, [=](wa::PureContextPtr, domain::SshShellOpenReq req) {
      std::lock_guard lock(*mu);
      opened->push_back(req.HostID);
      return domain::SshShellOpenResp{"s-9", true, ""};
    });
    return {};
  });
  c.Spawn(AgentConfig(dir));
  auto reused =
      c.Call<domain::AgentOpenSshSessionResp>("open_ssh_session", zs::Any(domain::AgentOpenSshSessionReq{"h2"}));
  ASSERT_TRUE(reused) << reused.error().Text();
  EXPECT_EQ(reused->SessionID, "s-2");
  EXPECT_EQ(reused->HostID, "h2");
  EXPECT_TRUE(reused->Connected);
  EXPECT_EQ(reused->HostName, "");
  {
    std::lock_guard lock(*mu);
    EXPECT_TRUE(opened->empty());
  }
  auto fresh =
      c.Call<domain::AgentOpenSshSessionResp>("open_ssh_session", zs::Any(domain::AgentOpenSshSessionReq{"h1"}));
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_EQ(fresh->SessionID, "s-9");
  EXPECT_TRUE(fresh->Connected);
  {
    std::lock_guard lock(*mu);
    EXPECT_EQ(*opened, (std::vector<std::string>{"h1"}));
  }
  auto no_host = c.Call<domain::AgentOpenSshSessionResp>("open_ssh_session", zs::Any(domain::AgentOpenSshSessionReq{}));
  ASSERT_TRUE(no_host);
  EXPECT_EQ(no_host->Error, kErrSshHostRequired);
}

// ---- Scheduled cards ----

bool SchedulerModeMounted(Container& c) {
  auto list = c.Call<domain::AgentComponentListResp>("component_list", zs::Any(domain::AgentComponentListReq{}));
  if (!list) return false;
  for (const domain::AgentComponentMount& m : list->Items) {
    if (m.CardID == "builtin:mode:scheduler" && m.Enabled) return true;
  }
  return false;
}

std::vector<std::string> Entries(const std::vector<domain::ActiveSchedulerEntry>& list) {
  std::vector<std::string> out;
  for (const domain::ActiveSchedulerEntry& e : list) out.push_back(e.SchedulerCardID + ":" + e.SchedulerName);
  return out;
}

TEST(AgentSchedulerTest, BindingTwiceKeepsOneEntryAndTheLastUnbindUnmountsTheMode) {
  TempDir dir;
  Container c;
  c.Spawn(AgentConfig(dir));
  auto bind = [&](std::string id, std::string name) {
    return c.Call<domain::AgentSchedulerBindResp>("scheduler_bind", zs::Any(domain::AgentSchedulerBindReq{id, name}));
  };
  auto unbind = [&](std::string id) {
    return c.Call<domain::AgentSchedulerUnbindResp>("scheduler_unbind", zs::Any(domain::AgentSchedulerUnbindReq{id}));
  };
  auto first = bind("card-1", "nightly");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(Entries(first->ActiveScheduler), (std::vector<std::string>{"card-1:nightly"}));
  EXPECT_TRUE(SchedulerModeMounted(c));
  auto again = bind("card-1", "hourly");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(Entries(again->ActiveScheduler), (std::vector<std::string>{"card-1:hourly"}));
  auto second = bind("card-2", "");
  ASSERT_TRUE(second);
  EXPECT_EQ(Entries(second->ActiveScheduler), (std::vector<std::string>{"card-1:hourly", "card-2:"}));

  auto one_left = unbind("card-1");
  ASSERT_TRUE(one_left) << one_left.error().Text();
  EXPECT_EQ(Entries(one_left->ActiveScheduler), (std::vector<std::string>{"card-2:"}));
  EXPECT_TRUE(SchedulerModeMounted(c));
  auto none_left = unbind("card-2");
  ASSERT_TRUE(none_left) << none_left.error().Text();
  EXPECT_TRUE(none_left->ActiveScheduler.empty());
  EXPECT_FALSE(SchedulerModeMounted(c));

  // A mode mounted by hand goes with an unbind from the empty list too.
  domain::AgentComponentMountReq mount;
  mount.CardID = "builtin:mode:scheduler";
  mount.Enabled = true;
  mount.Scope = "user";
  ASSERT_TRUE(c.Call<domain::AgentComponentMountResp>("component_mount", zs::Any(mount)));
  EXPECT_TRUE(SchedulerModeMounted(c));
  ASSERT_TRUE(unbind("never-bound"));
  EXPECT_FALSE(SchedulerModeMounted(c));

  auto no_bind = bind("", "x");
  ASSERT_FALSE(no_bind);
  EXPECT_EQ(no_bind.error().Text(), "agent.scheduler_bind: SchedulerCardId is required");
  auto no_unbind = unbind("");
  ASSERT_FALSE(no_unbind);
  EXPECT_EQ(no_unbind.error().Text(), "agent.scheduler_unbind: SchedulerCardId is required");
}

}  // namespace calls_test
}  // namespace quillnest::agent
