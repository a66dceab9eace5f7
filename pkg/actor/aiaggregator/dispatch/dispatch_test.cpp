// Streamed dispatch end to end: the real AI manager spawns the real pool
// actors, whose model calls go to the loopback fake provider; stand-ins for
// the statistics and diagnostics services record what they are sent. Time
// is a fake clock the tests move (idle windows, pool marks).
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include <thread>

#include "pkg/actor/aiaggregator/actor.h"
#include "pkg/actor/aiaggregator/pool.h"
#include "pkg/actor/aiaggregator/testing/pool_harness.h"
#include "pkg/actor/aimanager/aimanager.h"
#include "pkg/actor/aimanager/api.h"
#include "pkg/domain/gen/oracle.h"
#include "pkg/llmclient/client_stack.h"
#include "pkg/llmclient/errors.h"
#include "pkg/llmclient/event_queue.h"
#include "pkg/llmclient/health.h"
#include "pkg/llmclient/protocols.h"
#include "pkg/llmclient/testing/fake_provider.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/invoke/call.h"
#include "zarvo/transport/json.h"

namespace quillnest::aiaggregator {
namespace {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using llmclient::testing::ChatScript;
using testing::As;
using testing::kFinish;
using testing::Refuse;
using wendrel::app::testing::Eventually;
using wendrel::app::testing::Journal;
using wendrel::app::testing::Scripted;

const std::string kText = R"({"choices":[{"index":0,"delta":{"content":"hi"}}]})";
const std::string kUsage = R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})";

std::string Answer() { return ChatScript({kText, kUsage, kFinish}); }

struct Outcome {
  std::vector<std::string> kinds;  // "resolved_unit:provider/model" for announcements
  std::string error;               // empty on a clean end
  std::vector<domain::AggregatorChunk> chunks;
};

// Records what the stand-in services received. mu guards all.
struct Received {
  std::mutex mu;
  std::vector<domain::AIStatsRecord> records;
  std::vector<domain::OracleReportDiagnosticReq> diagnostics;

  std::size_t Records() {
    std::lock_guard lk(mu);
    return records.size();
  }
  std::size_t Diagnostics() {
    std::lock_guard lk(mu);
    return diagnostics.size();
  }
};

class DispatchTest : public testing::PoolHarness {
 protected:
  DispatchTest() {
    auto got = received;
    (void)*b.app->Spawn(Scripted("aistats", std::make_shared<Journal>(),
                                 [got](wa::testing::ScriptedActor& a) {
                                   a.on_start = [got](const wa::ContextPtr& ctx) -> zb::Status {
                                     if (zb::Status st = ctx->RegisterDomain("aistats").Expose(); !st) return st;
                                     zb::Result<wc::CancelFunc> sub =
                                         ctx->SubscribeEventKind(kEventStatsRecord, [got](const wa::EventEnvelope& ev) {
                                           domain::AIStatsRecord r = As<domain::AIStatsRecord>(ev.Payload);
                                           std::lock_guard lk(got->mu);
                                           got->records.push_back(std::move(r));
                                         });
                                     if (!sub) return zb::Fail(sub.error());
                                     return {};
                                   };
                                 }),
                        "aistats");
    (void)*b.app->Spawn(Scripted("oracle", std::make_shared<Journal>(),
                                 [got](wa::testing::ScriptedActor& a) {
                                   a.on_start = [got](const wa::ContextPtr& ctx) -> zb::Status {
                                     if (zb::Status st = ctx->RegisterDomain(kOracleServiceName).Expose(); !st)
                                       return st;
                                     return ctx->Register(kCallOracleReportDiagnostic,
                                                          [got](const wa::PureContextPtr&,
                                                                domain::OracleReportDiagnosticReq d) -> zb::Status {
                                                            std::lock_guard lk(got->mu);
                                                            got->diagnostics.push_back(std::move(d));
                                                            return {};
                                                          });
                                   };
                                 }),
                        "oracle");
  }

  // A provider of the "openai" kind at the fake provider, and a pool "p"
  // over `units` (provider, model) with the fallback strategy, so that
  // units are tried in list order.
  void Pool(const std::vector<std::pair<std::string, std::string>>& units, int max_concurrency = 0) {
    std::vector<domain::ManualCallableUnit> pool;
    for (const auto& [p, m] : units) pool.push_back(U(p, m));
    PoolHarness::Pool("p", pool, max_concurrency, "P");
  }

  std::shared_ptr<Actor> PoolActor() { return PoolHarness::PoolActor("p"); }

  wa::CallPtr Start(const domain::SendSessionMessageReq& req) { return PoolHarness::Start("p", kCallDispatch, req); }

  static Outcome Read(const wa::CallPtr& call) {
    Outcome out;
    for (;;) {
      zb::Result<zs::Any> v = call->Next(wc::Background());
      if (!v) {
        if (!v.error().Is(zb::kEOF)) {
          out.error = wendrel::app::testing::WithoutHandlerErrorPrefix(v.error().Text());
        }
        return out;
      }
      domain::AggregatorChunk c = As<domain::AggregatorChunk>(*v);
      out.kinds.push_back(c.ResolvedUnit ? c.Kind + ":" + c.ResolvedUnit->Provider + "/" + c.ResolvedUnit->Model
                                         : c.Kind);
      out.chunks.push_back(std::move(c));
    }
  }

  Outcome Dispatch(domain::SendSessionMessageReq req) { return Read(Start(req)); }

  static domain::SendSessionMessageReq Request() {
    domain::SendSessionMessageReq r{};
    r.SessionID = "s1";
    r.WorkspaceID = "w1";
    r.AgentID = "agent";
    r.SlotKind = "main";
    domain::ChatMessage m{};
    m.Role = "user";
    domain::ContentBlock b{};
    b.Type = "text";
    b.Text = "hello";
    m.Content.push_back(b);
    r.Messages.push_back(m);
    return r;
  }

  std::shared_ptr<Received> received = std::make_shared<Received>();
};

zb::Error Rejection(int status) {
  llmclient::UpstreamError up;
  up.status_code = status;
  up.message = "rejected";
  return up.ToError();
}

TEST_F(DispatchTest, CleanStreamAnnouncesTheUnitRelaysAndRecordsOnce) {
  const std::string a = Unique("clean");
  Pool({{a, "m1"}, {a, "m2"}});
  // A failure below the cooldown threshold, which the provider's success
  // report clears in the manager.
  const zb::Error down = Rejection(500);
  llmclient::RecordFailure(a, "m2", &down);
  ASSERT_EQ(llmclient::HealthSnapshot().at(a + "::m2").consecutive_failures, 1);
  fake.Script(Answer());
  Outcome out = Dispatch(Request());
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.kinds, (std::vector<std::string>{"resolved_unit:" + a + "/m1", "text_delta", "usage"}));
  ASSERT_EQ(out.chunks.size(), 3u);
  EXPECT_EQ(out.chunks[1].Text, "hi");
  ASSERT_TRUE(out.chunks[2].Usage);
  EXPECT_EQ(out.chunks[2].Usage->TotalTokens, 5);
  EXPECT_EQ(out.chunks[2].Usage->MaxContextLength, 4096);
  ASSERT_TRUE(Eventually([&] { return received->Records() == 1; }));
  {
    std::lock_guard lk(received->mu);
    const domain::AIStatsRecord& r = received->records[0];
    EXPECT_EQ(r.Provider, a);
    EXPECT_EQ(r.Model, "m1");
    EXPECT_EQ(r.ErrorCode, "");
    EXPECT_EQ(r.ID.size(), 36u);
    EXPECT_EQ(r.SessionID, "s1");
  }
  // The agent's slot is reported as given to the provider.
  ASSERT_TRUE(Eventually([&] {
    zb::Result<zs::Any> v = b.app->InvokeAsCaller(nullptr, manager, aimanager::kCallProviderAssignments, zs::Any())
                                ->Final(wc::Background());
    return v && As<aimanager::ProviderAssignmentsResp>(*v).Counts[a] == 1;
  }));
  EXPECT_EQ(fake.Requests().at(0).path, "/v1/chat/completions");
  EXPECT_TRUE(Eventually([&] { return llmclient::HealthSnapshot().at(a + "::m2").consecutive_failures == 0; }));

  // Without a workspace nothing is recorded.
  fake.Script(Answer());
  domain::SendSessionMessageReq bare = Request();
  bare.WorkspaceID.clear();
  EXPECT_EQ(Dispatch(bare).error, "");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(received->Records(), 1u);
}

TEST_F(DispatchTest, ACutBeforeOutputRotatesAndAfterOutputEnds) {
  const std::string a = Unique("cut");
  Pool({{a, "m1"}, {a, "m2"}});
  fake.Script(ChatScript({kUsage}, false));
  fake.Script(Answer());
  Outcome rotated = Dispatch(Request());
  EXPECT_EQ(rotated.error, "");
  EXPECT_EQ(rotated.kinds, (std::vector<std::string>{"resolved_unit:" + a + "/m1", "usage",
                                                     "resolved_unit:" + a + "/m2", "text_delta", "usage"}));
  EXPECT_EQ(AskedModels(), (std::vector<std::string>{"m1", "m2"}));

  fake.Reset();
  fake.Script(ChatScript({kText}, false));
  Outcome cut = Dispatch(Request());
  EXPECT_EQ(cut.kinds, (std::vector<std::string>{"resolved_unit:" + a + "/m1", "text_delta"}));
  EXPECT_NE(cut.error.find("aiaggregator.dispatch: stream [provider=" + a + " model=m1 endpoint=" + fake.BaseURL() +
                           "/v1]: llmclient: stream closed unexpectedly"),
            std::string::npos)
      << cut.error;
  EXPECT_EQ(AskedModels().size(), 1u);

  // Reasoning reached the caller too, so a reasoning-only answer cut off
  // is not tried again elsewhere.
  fake.Reset();
  fake.Script(ChatScript({R"({"choices":[{"index":0,"delta":{"reasoning_content":"thinking"}}]})"}, false));
  Outcome thought = Dispatch(Request());
  EXPECT_EQ(thought.kinds, (std::vector<std::string>{"resolved_unit:" + a + "/m1", "reasoning_delta"}));
  EXPECT_TRUE(thought.error.ends_with("llmclient: stream closed unexpectedly")) << thought.error;
  EXPECT_EQ(AskedModels().size(), 1u);
}

// A provider client that does not say when its stream was cut: the error
// event that ends a body cut short is left out, so the stream just closes.
// The answer is read whole when the stream opens (scripts are short).
class QuietCutClient final : public llmclient::Client {
 public:
  explicit QuietCutClient(llmclient::ClientPtr inner) : inner_(std::move(inner)) {}

  zb::Result<llmclient::StreamPtr> Stream(const wc::ContextPtr& ctx, llmclient::Request request) override {
    zb::Result<llmclient::StreamPtr> in = inner_->Stream(ctx, std::move(request));
    if (!in) return in;
    auto out = std::make_unique<Buffered>();
    while (std::optional<llmclient::Event> ev = (*in)->Events().Pop()) {
      if (ev->kind == llmclient::kind::kError && ev->err && ev->err->Is(llmclient::ErrStreamClosedUnexpectedly)) {
        continue;
      }
      out->events.Push(std::move(*ev));
    }
    out->telemetry = (*in)->Telemetry();
    (void)(*in)->Close();
    out->events.Close();
    return llmclient::StreamPtr(std::move(out));
  }

 private:
  struct Buffered final : llmclient::Stream {
    llmclient::EventQueue events{256};
    llmclient::RequestTelemetry telemetry;
    zb::Status Close() override { return {}; }
    llmclient::EventQueue& Events() override { return events; }
    llmclient::RequestTelemetry Telemetry() override { return telemetry; }
  };
  const llmclient::ClientPtr inner_;
};

// A stream that closes with neither a terminal event nor an error is cut:
// before any output the pool moves on, after output the call fails; the
// unit's attempt counts as a failure, never as a success.
TEST_F(DispatchTest, AStreamClosingWithoutItsEndIsACut) {
  const std::string a = Unique("quiet");
  {
    std::lock_guard lk(mu);
    // Called with mu held, by the manager's spawn of the pool.
    fake_pool = [this] {
      llmclient::Registry protocols;
      protocols.MustRegister({std::string(llmclient::protocol::kOpenAI),
                              [openai = llmclient::NewOpenAIFactory()](std::string_view base, std::string_view key) {
                                return std::make_shared<QuietCutClient>(openai(base, key));
                              },
                              nullptr});
      auto pool = std::make_shared<Actor>(std::move(protocols));
      actors.push_back(pool);
      return pool;
    };
  }
  Pool({{a, "m1"}, {a, "m2"}});

  // Closed after a usage chunk only: nothing reached the caller, so m2
  // answers instead.
  fake.Script(ChatScript({kUsage}, false));
  fake.Script(Answer());
  Outcome rotated = Dispatch(Request());
  EXPECT_EQ(rotated.error, "");
  EXPECT_EQ(rotated.kinds, (std::vector<std::string>{"resolved_unit:" + a + "/m1", "usage",
                                                     "resolved_unit:" + a + "/m2", "text_delta", "usage"}));
  EXPECT_EQ(AskedModels(), (std::vector<std::string>{"m1", "m2"}));
  // m1's attempt is recorded as the failure it was.
  const auto recorded = [&](std::size_t n) {
    std::vector<std::string> out;
    if (!Eventually([&] { return received->Records() == n; })) return out;
    std::lock_guard lk(received->mu);
    for (const domain::AIStatsRecord& r : received->records) out.push_back(r.Model + ":" + r.ErrorMessage);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(recorded(2), (std::vector<std::string>{"m1:llmclient: stream closed unexpectedly", "m2:"}));

  // Closed after text: the caller has part of an answer, and is told so.
  fake.Reset();
  fake.Script(ChatScript({kText, kUsage}, false));
  Outcome cut = Dispatch(Request());
  EXPECT_EQ(cut.kinds, (std::vector<std::string>{"resolved_unit:" + a + "/m1", "text_delta", "usage"}));
  EXPECT_NE(cut.error.find("aiaggregator.dispatch: stream [provider=" + a + " model=m1 endpoint=" + fake.BaseURL() +
                           "/v1]: llmclient: stream closed unexpectedly"),
            std::string::npos)
      << cut.error;
  EXPECT_EQ(AskedModels().size(), 1u);
  EXPECT_EQ(recorded(3), (std::vector<std::string>{"m1:llmclient: stream closed unexpectedly",
                                                   "m1:llmclient: stream closed unexpectedly", "m2:"}));
}

TEST_F(DispatchTest, EveryCandidateFailingExhaustsThePool) {
  const std::string a = Unique("a"), c = Unique("c");
  Pool({{a, "m1"}, {c, "m2"}}, 2);
  fake.Script(Refuse(429, "slow down a"));
  fake.Script(Refuse(429, "slow down c"));
  Outcome out = Dispatch(Request());
  EXPECT_TRUE(out.kinds.empty());
  EXPECT_TRUE(out.error.ends_with("slow down c: aiaggregator: pool exhausted, no failover candidates")) << out.error;
  EXPECT_NE(out.error.find("stream open [provider=" + c + " model=m2"), std::string::npos) << out.error;
  // Failed opens hold no gate slot.
  EXPECT_EQ(llmclient::DefaultProviderGate().Snapshot().at(a).inflight, 0);
  EXPECT_EQ(llmclient::DefaultProviderGate().Snapshot().at(c).inflight, 0);
  // Each unit fell out of health once: one diagnostic each, and a record of
  // each failure.
  ASSERT_TRUE(Eventually([&] { return received->Diagnostics() == 2 && received->Records() == 2; }));
  {
    std::lock_guard lk(received->mu);
    // Diagnostics and records are sent on tasks of their own, so they may
    // arrive in either order.
    std::set<std::string> messages;
    for (const auto& d : received->diagnostics) {
      EXPECT_EQ(d.Severity, "warning");
      messages.insert(d.Message);
    }
    EXPECT_EQ(messages, (std::set<std::string>{"[short_cooldown/rate_limit] slow down a",
                                               "[short_cooldown/rate_limit] slow down c"}));
    for (const auto& r : received->records) {
      EXPECT_EQ(r.ErrorCode, "rate_limit");
      EXPECT_EQ(r.StopReason, "error");
    }
  }
  // With every unit cooling down the pool is marked unavailable, and says
  // why it cannot serve, naming each unit's reason; no further diagnostic is
  // sent.
  EXPECT_FALSE(llmclient::IsAggregatorAvailable("p", clock->Now()));
  Outcome again = Dispatch(Request());
  EXPECT_EQ(again.error, "aiaggregator.dispatch: aiaggregator: all matching units are cooling down or disabled: " + a +
                             "/m1 cooling_down (rate_limit), " + c + "/m2 cooling_down (rate_limit)");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(received->Diagnostics(), 2u);
}

TEST_F(DispatchTest, OpenFailuresFollowTheFailoverFlagAndTheStopBudget) {
  struct Case {
    const char* name;
    std::vector<std::string> scripts;
    std::size_t asked;
    std::string error_part;  // empty: the third unit answers
  };
  const std::string deprecated = "The model has been deprecated";
  const std::string quota = "You exceeded your current quota";
  const Case cases[] = {
      {"400 then 400 ends", {Refuse(400, "bad field"), Refuse(400, "bad field")}, 2, "http 400"},
      {"400 then 404 moves on twice", {Refuse(400, "bad field"), Refuse(404, "no route"), Answer()}, 3, ""},
      {"429 leaves the budget alone", {Refuse(429, "busy"), Refuse(400, "bad"), Answer()}, 3, ""},
      {"401 moves on", {Refuse(401, "bad key"), Answer()}, 2, ""},
      {"403 quota moves on", {Refuse(403, quota), Answer()}, 2, ""},
      {"deprecated 404 moves on", {Refuse(404, deprecated), Answer()}, 2, ""},
      {"429 with Retry-After moves on", {Refuse(429, "later", R"({"Retry-After":"7"})"), Answer()}, 2, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh providers per case: unit health is shared by the whole process.
    // And a pool of its own: a pool applies its pushes in no fixed order, so
    // a late push of the last case's configuration could replace this one's.
    const std::string tag = Unique("case" + std::to_string(n++));
    const std::string pool = "p-" + tag;
    PoolHarness::Pool(pool, {U(tag, "m1"), U(tag, "m2"), U(tag, "m3")}, 0, "P");
    fake.Reset();
    for (const std::string& s : c.scripts) fake.Script(s);
    Outcome out = Read(PoolHarness::Start(pool, kCallDispatch, Request()));
    EXPECT_EQ(fake.Requests().size(), c.asked);
    if (c.error_part.empty()) {
      EXPECT_EQ(out.error, "");
      EXPECT_EQ(out.kinds.front(), "resolved_unit:" + tag + "/m" + std::to_string(c.asked));
    } else {
      EXPECT_NE(out.error.find(c.error_part), std::string::npos) << out.error;
      EXPECT_EQ(out.error.find("pool exhausted"), std::string::npos) << out.error;
    }
  }
}

TEST_F(DispatchTest, FailoverSkipsRefusedUnitsAndTakesCoolingOnesLast) {
  const std::string a = Unique("skip");
  Pool({{a, "m1"}, {a, "m2"}, {a, "m3"}});
  const zb::Error refused = Rejection(401), busy = Rejection(429);
  llmclient::RecordFailure(a, "m2", &refused);
  llmclient::RecordFailure(a, "m3", &busy);
  ASSERT_EQ(llmclient::HealthSnapshot().at(a + "::m2").state, "disabled");
  fake.Script(Refuse(429, "busy"));
  fake.Script(Answer());
  Outcome out = Dispatch(Request());
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(AskedModels(), (std::vector<std::string>{"m1", "m3"}));
}

TEST_F(DispatchTest, ACancelledCallNeverFailsOver) {
  const std::string a = Unique("cancel");
  Pool({{a, "m1"}, {a, "m2"}}, 4);
  fake.Script(R"({"stall_headers_ms":3000,"status":500})");
  wa::CallPtr call = Start(Request());
  ASSERT_TRUE(AwaitRequests(1));
  call->Cancel();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(fake.Requests().size(), 1u) << "no other unit was tried";
  ASSERT_TRUE(Eventually([&] { return llmclient::DefaultProviderGate().Snapshot().at(a).inflight == 0; }));
}

TEST_F(DispatchTest, StreamsWaitingOnTheirProviderHoldNoThreadAndACancelFreesThem) {
  struct Case {
    const char* name;
    std::string script;
    bool first_chunk;  // the stream has sent its first chunk before it stalls
  };
  const Case cases[] = {
      {"before its headers", R"({"stall_headers_ms":30000,"frames":[{"data":"[DONE]"}]})", false},
      {"after its first chunk", ChatScript({kText}, false, R"("hold_ms":30000)"), true},
  };
  constexpr int kStreams = 16;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = Unique("stalled" + std::to_string(n++));
    Pool({{a, "m1"}}, kStreams + 4);
    fake.Reset();
    const auto blocked = [] { return wc::DefaultRunner().Metrics().blocked; };
    const std::size_t before = blocked();
    for (int i = 0; i < kStreams; ++i) fake.Script(c.script);
    std::vector<wa::CallPtr> calls;
    for (int i = 0; i < kStreams; ++i) calls.push_back(Start(Request()));
    ASSERT_TRUE(AwaitRequests(kStreams));
    if (c.first_chunk) {
      for (const wa::CallPtr& call : calls) {
        for (const char* want : {"resolved_unit", "text_delta"}) {
          zb::Result<zs::Any> v = call->Next(wc::Background());
          ASSERT_TRUE(v) << v.error().Text();
          EXPECT_EQ(As<domain::AggregatorChunk>(*v).Kind, want);
        }
      }
    }
    // Every stream waits on its provider: neither the pool nor the
    // transport holds a thread for it.
    EXPECT_TRUE(Eventually([&] { return blocked() < before + kStreams / 2; }))
        << blocked() << " threads blocked, " << before << " before the streams";
    EXPECT_EQ(llmclient::DefaultProviderGate().Snapshot().at(a).inflight, kStreams);
    for (const wa::CallPtr& call : calls) call->Cancel();
    ASSERT_TRUE(Eventually([&] { return llmclient::DefaultProviderGate().Snapshot().at(a).inflight == 0; }));
  }
}

TEST_F(DispatchTest, PinnedRequestsStayOnTheirUnit) {
  const std::string a = Unique("pin");
  Pool({{a, "m1"}, {a, "m2"}});
  domain::SendSessionMessageReq pinned = Request();
  domain::ModelUnit m2{};
  m2.Model = "m2";
  m2.Provider = a;
  pinned.Unit = m2;
  pinned.UnitPinned = true;
  fake.Script(Refuse(429, "busy"));
  Outcome failed = Dispatch(pinned);
  EXPECT_TRUE(failed.error.starts_with("aiaggregator.dispatch: stream open [provider=" + a + " model=m2 endpoint="))
      << failed.error;
  EXPECT_EQ(AskedModels(), (std::vector<std::string>{"m2"}));

  // An image the model refuses: the same unit once more, images replaced.
  fake.Reset();
  domain::SendSessionMessageReq image = pinned;
  m2.Model = "m1";
  image.Unit = m2;
  image.Messages[0].ID = "msg7";
  domain::ContentBlock img{};
  img.Type = "image";
  img.ImageURL = "data:image/png;base64,AAAA";
  image.Messages[0].Content.push_back(img);
  const std::string refusal = Refuse(400, "This model does not support image input");
  fake.Script(refusal);
  fake.Script(Answer());
  Outcome retried = Dispatch(image);
  EXPECT_EQ(retried.error, "");
  ASSERT_EQ(fake.Requests().size(), 2u);
  EXPECT_NE(fake.Requests()[0].body.find("data:image/png"), std::string::npos);
  EXPECT_EQ(fake.Requests()[1].body.find("data:image/png"), std::string::npos);
  EXPECT_NE(fake.Requests()[1].body.find("image omitted: this model does not support image input"), std::string::npos);
  EXPECT_NE(fake.Requests()[1].body.find("[image ref: msg:msg7:1]"), std::string::npos);

  // A unit named but not pinned, which the pool cannot give: the pool's own
  // choice instead.
  fake.Reset();
  fake.Script(Answer());
  domain::SendSessionMessageReq loose = Request();
  domain::ModelUnit gone{};
  gone.Model = "gone";
  gone.Provider = a;
  loose.Unit = gone;
  Outcome chosen = Dispatch(loose);
  EXPECT_EQ(chosen.error, "");
  EXPECT_EQ(chosen.kinds.front(), "resolved_unit:" + a + "/m1");
}

TEST_F(DispatchTest, IdleWindowsCutStalledStreams) {
  struct Case {
    const char* name;
    std::string script;
    bool submit_tool;
    bool first_event;                   // wait for the first chunk before moving time
    std::chrono::seconds quiet, fires;  // still running after `quiet`, ended after `fires` more
    std::string error_start;
  };
  const Case cases[] = {
      {"before the first event", R"({"stall_ms":4000,"frames":[{"data":"[DONE]"}]})", false, false,
       std::chrono::seconds(179), std::chrono::seconds(1), "aiaggregator.dispatch: stream [provider="},
      {"with a plan to submit", R"({"stall_ms":4000,"frames":[{"data":"[DONE]"}]})", true, false,
       std::chrono::seconds(899), std::chrono::seconds(1), "aiaggregator.dispatch: stream [provider="},
      {"between events",
       R"({"delay_ms":4000,"split":[)" + std::to_string(kText.size() + 8) + R"(,1000],"frames":[{"data":)" + kText +
           R"(},{"data":"[DONE]"}]})",
       true, true, std::chrono::seconds(89), std::chrono::seconds(1), "aiaggregator.dispatch: stream [provider="},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A pool of its own per case: a late push of the last case's
    // configuration could otherwise replace this one's.
    const std::string tag = Unique("idle" + std::to_string(n++));
    const std::string pool = "p-" + tag;
    PoolHarness::Pool(pool, {U(tag, "m1")}, 0, "P");
    fake.Reset();
    fake.Script(c.script);
    domain::SendSessionMessageReq req = Request();
    if (c.submit_tool) {
      domain::ToolSpec t{};
      t.Name = "plan_submit";
      req.Tools.push_back(t);
    }
    wa::CallPtr call = PoolHarness::Start(pool, kCallDispatch, req);
    std::atomic<bool> ended{false};
    Outcome out;
    std::thread reader([&] {
      out = Read(call);
      ended = true;
    });
    ASSERT_TRUE(AwaitRequests(1));
    if (c.first_event) {
      // The first event has passed the watchdog once the caller sees it.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    clock->Advance(c.quiet);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(ended);
    clock->Advance(c.fires);
    reader.join();
    EXPECT_TRUE(out.error.starts_with(c.error_start)) << out.error;
    EXPECT_TRUE(out.error.ends_with("llmclient: stream idle timeout")) << out.error;
  }
}

TEST_F(DispatchTest, TheWatchdogFiringDuringAnOpenFailsThatUnit) {
  const std::string a = Unique("stall");
  Pool({{a, "m1"}, {a, "m2"}});
  fake.Script(R"({"stall_headers_ms":4000,"status":500})");
  fake.Script(Answer());
  wa::CallPtr call = Start(Request());
  ASSERT_TRUE(AwaitRequests(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  clock->Advance(kIdleFirstWindow);
  Outcome out = Read(call);
  // The next unit runs under the cancelled dispatch and fails as cancelled.
  EXPECT_TRUE(out.error.starts_with("aiaggregator.dispatch: stream open [provider=" + a + " model=m2")) << out.error;
  ASSERT_TRUE(Eventually([&] { return received->Records() >= 1; }));
  std::lock_guard lk(received->mu);
  EXPECT_EQ(received->records[0].Model, "m1");
  EXPECT_EQ(received->records[0].ErrorCode, "timeout");
}

TEST_F(DispatchTest, NestedUnitsSendNoFailureReportOrDiagnostic) {
  const std::string a = Unique("nest");
  Pool({{a, "m1"}});
  std::shared_ptr<Actor> pool = PoolActor();
  CallableUnit nested;
  nested.ID = "agg:child";
  nested.AggregatorID = "child";
  const zb::Error err("http 500: down");
  pool->Internals().ApplyStreamOpenFailure(&nested, &err, llmclient::ClassifyStreamOpenError(&err));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(received->Diagnostics(), 0u);
  // A pool with a usable unit clears its own mark.
  EXPECT_TRUE(llmclient::IsAggregatorAvailable("p", clock->Now()));
}

}  // namespace
}  // namespace quillnest::aiaggregator
