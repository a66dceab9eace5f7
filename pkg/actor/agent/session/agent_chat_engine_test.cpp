// The pending submits taken in by a real turn engine: its dispatch phase
// asks for them before each request, and the model sees them as user
// messages after the turn's own history, against a stand-in aggregator in
// the test container.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/actor/agent/testing/turn_fakes.h"
#include "pkg/actor/agent/dispatch/dispatch_stream.h"
#include "pkg/actor/agent/session/agent_chat.h"
#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/actor/agent/testing/planner_actor.h"
#include "pkg/actor/agent/turn/dispatch_phase.h"
#include "pkg/actor/agent/turn/turn_engine.h"
#include "pkg/domain/step_fold.h"
#include "wendrel/actor/options.h"
#include "wendrel/app/testing/test_actors.h"

namespace quillnest::agent::session::chat_engine_test {
namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
using wendrel::app::testing::Booted;
using wendrel::app::testing::Journal;
using wendrel::app::testing::Scripted;

// Answers every request with one line of text and keeps the requests.
struct Aggregator {
  std::mutex mu;
  std::vector<domain::SendSessionMessageReq> requests;  // guarded by mu

  wa::Props Props() {
    return Scripted("agg", std::make_shared<Journal>(), [this](wa::testing::ScriptedActor& a) {
      a.on_start = [this](const wa::ContextPtr& ctx) -> zb::Status {
        return ctx->Register(
            dispatch::kCallDispatch,
            [this](const wa::PureContextPtr&, domain::SendSessionMessageReq req, wa::EmitterPtr out) -> zb::Status {
              {
                std::lock_guard lk(mu);
                requests.push_back(std::move(req));
              }
              domain::AggregatorChunk text;
              text.Kind = "text_delta";
              text.Text = "Noted.";
              if (zb::Status st = out->Send(text); !st) return st;
              domain::AggregatorChunk stop;
              stop.Kind = "stop";
              stop.StopReason = "end_turn";
              return out->Send(stop);
            },
            {wa::Streaming<domain::AggregatorChunk>()});
      };
    });
  }
  std::vector<domain::SendSessionMessageReq> Requests() {
    std::lock_guard lk(mu);
    return requests;
  }
};

TEST(PendingInjectTest, TheRunningTurnTakesEachSenderGroupIntoItsNextRequest) {
  Booted b{{}};
  Aggregator agg;
  wa::RefPtr agg_ref = *b.app->Spawn(agg.Props(), "agg");
  wa::ContextPtr ctx = testing::SpawnPlannerActor(b, "agent", [](const wa::ContextPtr& c) {
    return c->RegisterEventKind(domain::kStepEventKind, zarvo::schema::Any(domain::StepEvent{}),
                                {wa::WithVisibility(wa::kVisibilityPublic)});
  });
  ASSERT_TRUE(ctx);

  AgentSession session(Identity{"0123456789abcdef0123456789abcdef", "Scout", "coder", false}, nullptr, {});
  {
    std::lock_guard lock(session.Mutex());
    domain::Turn t;
    t.ID = "t1";
    t.Role = "assistant";
    t.State = "running";
    session.Record().Turns().Turns.push_back(t);
    session.Record().Raw().NextSeq = 5;
  }
  session.SetActiveTurnRef("t1");
  domain::TurnInput mine;
  mine.Text = "and one more thing";
  domain::TurnInput peer;
  peer.Text = "tests are green";
  peer.Meta = "agent|peer-1|Helper";
  const std::string mine_id = QueuePendingSubmit(ctx, session, mine)->MessageID;
  const std::string peer_id = QueuePendingSubmit(ctx, session, peer)->MessageID;

  turn::TurnEngineSetup s;
  s.turn_id = "t1";
  s.workspace_id = "w1";
  s.agent_id = "a1";
  s.start_req.TurnID = "t1";
  s.start_req.Input.Text = "hello";
  domain::ChatMessage first;
  first.ID = "m1";
  first.Role = "user";
  domain::ContentBlock hello;
  hello.Type = "text";
  hello.Text = "hello";
  first.Content.push_back(hello);
  s.start_req.CompiledContext.Messages = {first};
  // The aggregator answers; the messages queued in the session join the turn.
  struct Agent final : agent::testing::NoTurnAgent {
    Agent(wa::RefPtr agg, wa::ContextPtr ctx, AgentSession& session)
        : agg(std::move(agg)), ctx(std::move(ctx)), session(session) {}
    std::vector<dispatch::DispatchTarget> ResolveTargets(const wa::PureContextPtr&, const domain::ModelSlot&) override {
      return {{agg, domain::ModelUnit{"served-model", "pv", ""}}};
    }
    std::vector<domain::ChatMessage> TakePendingSubmits() override { return ConsumePendingSubmits(ctx, session); }
    wa::RefPtr agg;
    wa::ContextPtr ctx;
    AgentSession& session;
  } agent(agg_ref, ctx, session);
  s.hooks = agent.Hooks();
  turn::DispatchPhaseOptions options;
  options.uniform = [] { return 0.0; };
  s.phases.dispatch = turn::MakeDispatchPhase(std::move(options));
  turn::TurnEngine engine(std::move(s));
  engine.InitTurnContext(ctx->Lifecycle());
  engine.InitHistoryFromCompiledContext(ctx);
  engine.InitTools();
  engine.Run(ctx);
  EXPECT_EQ(engine.LoopState(), turn::TurnLoopState::kCompleted) << engine.TurnError();

  const std::vector<domain::SendSessionMessageReq> sent = agg.Requests();
  ASSERT_EQ(sent.size(), 1u);
  const std::vector<domain::ChatMessage>& messages = sent[0].Messages;
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].Content.at(0).Text, "hello");
  EXPECT_EQ(messages[1].Role, "user");
  EXPECT_EQ(messages[1].Content.at(0).Text, "and one more thing") << "the user's own words, unprefixed";
  EXPECT_EQ(messages[2].Role, "user");
  EXPECT_NE(messages[2].Content.at(0).Text.find("\"Helper\" (peer-1)"), std::string::npos);
  EXPECT_NE(messages[2].Content.at(0).Text.find("tests are green"), std::string::npos);

  std::lock_guard lock(session.Mutex());
  EXPECT_TRUE(session.Document().pending_submits.empty()) << "taken once";
  const auto& steps = session.Record().Steps();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].ID, mine_id);
  EXPECT_EQ(steps[0].Seq, 5);
  EXPECT_EQ(steps[1].ID, peer_id);
  EXPECT_EQ(steps[1].Seq, 6);
  EXPECT_EQ(session.Record().Raw().NextSeq, 7);
}

}  // namespace
}  // namespace quillnest::agent::session::chat_engine_test
