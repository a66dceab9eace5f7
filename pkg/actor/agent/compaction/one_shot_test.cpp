// One-shot completions through the agent's call table against a scripted
// aggregator, on the agent's fake clock.
#include "pkg/actor/agent/compaction/one_shot.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "pkg/actor/agent/compaction/rounds.h"
#include "pkg/actor/agent/testing/agent_fixture.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/testing/sync.h"

namespace quillnest::agent::compaction {
namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using context::testing::AgentContainer;

// Runs the agent's complete_message call end to end and checks what the aggregator is sent, what
// comes back, and what happens when no answer comes. The fixture spawns a scripted aggregator,
// then the agent, and points the agent at it. The state below is shared by the aggregator's
// handler and the test: the handler records each request, and with `silent` set it stops at the
// gate before answering. The test moves the clock by hand, so the two-minute limit passes without
// a real wait.
struct Aggregator {
  std::mutex mu;
  bool silent = false;                              // guarded by mu
  std::vector<domain::SendSessionMessageReq> seen;  // guarded by mu
  std::shared_ptr<wendrel::concurrency::testing::Gate> gate = std::make_shared<wendrel::concurrency::testing::Gate>();
};

// The agent beside a scripted aggregator that its summary slot resolves to.
class CompleteMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler captures this shared pointer by value and not the fixture, so the state lives as
    // long as the handler does.
    auto agg = agg_;
    wa::RefPtr ref = box_.SpawnScripted("aiaggregator", [agg](const wa::ContextPtr& ctx) -> zb::Status {
      wendrel::app::testing::MustRegister(
          ctx, kSummarizeCall,
          [agg](wa::PureContextPtr, domain::SendSessionMessageReq req) -> zb::Result<domain::SummarizeResp> {
            bool silent = false;
            {
              // Records the request and copies `silent` under the lock, then lets go: passing a
              // closed gate with the mutex held would keep everyone else from the shared state
              // until the gate opens.
              std::lock_guard lock(agg->mu);
              silent = agg->silent;
              agg->seen.push_back(req);
            }
            if (silent) agg->gate->Pass();
            return domain::SummarizeResp{"done: " + req.Messages.at(0).Content.at(0).Text};
          });
      return {};
    });
    box_.Spawn();
    // Has to follow both spawns, since the agent's own context looks the aggregator up by its id.
    box_.Run([&](const wa::ContextPtr& ctx) {
      box_.Agent()->TurnPreparation().aggregators.Set({{"system", ctx->LookupID(ref->ID())}});
    });
  }
  domain::CompleteMessageReq Req(std::string text, std::optional<domain::ModelUnit> unit = std::nullopt) {
    domain::CompleteMessageReq r;
    r.UserText = std::move(text);
    r.System = "be brief";
    r.Unit = std::move(unit);
    return r;
  }
  AgentContainer box_;
  std::shared_ptr<Aggregator> agg_ = std::make_shared<Aggregator>();
};

TEST_F(CompleteMessageTest, CompletesOneTextOnTheSummarySlot) {
  struct Case {
    const char* name;
    std::optional<domain::ModelUnit> unit;
    std::string model;
  } cases[] = {{"no unit", std::nullopt, ""}, {"unit", domain::ModelUnit{"m1", "p1", "high"}, "m1"}};
  for (const Case& c : cases) {
    zb::Result<domain::SummarizeResp> got =
        box_.Call<domain::SummarizeResp>(kCallCompleteMessage, zs::Any(Req("hello", c.unit)));
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->Text, "done: hello") << c.name;
    std::lock_guard lock(agg_->mu);
    // The calls run one after another, so the last request seen is this case's; the reference is
    // used only while the lock is held.
    const domain::SendSessionMessageReq& req = agg_->seen.back();
    EXPECT_TRUE(req.SessionID.starts_with("complete-")) << req.SessionID;
    // After the prefix comes an id of 32 characters.
    EXPECT_EQ(req.SessionID.size(), std::string("complete-").size() + 32);
    EXPECT_EQ(req.AgentID, context::testing::kAgentID);
    EXPECT_EQ(req.System, "be brief");
    EXPECT_EQ(req.SlotKind, "summary");
    ASSERT_TRUE(req.Unit) << c.name;  // always present, empty without one in the request
    EXPECT_EQ(req.Unit->Model, c.model);
    ASSERT_EQ(req.Messages.size(), 1u);
    EXPECT_EQ(req.Messages[0].Role, "user");
  }
}

TEST_F(CompleteMessageTest, AnEmptyTextFailsBeforeAnyoneIsAsked) {
  zb::Result<domain::SummarizeResp> got = box_.Call<domain::SummarizeResp>(kCallCompleteMessage, zs::Any(Req("")));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), kErrUserTextRequired);
  // An empty list shows that the failure came before any request went out.
  std::lock_guard lock(agg_->mu);
  EXPECT_TRUE(agg_->seen.empty());
}

TEST_F(CompleteMessageTest, NoReplyWithinTwoMinutesTimesOut) {
  {
    std::lock_guard lock(agg_->mu);
    agg_->silent = true;
  }
  // Closed before the call starts, or the handler could pass and answer.
  agg_->gate->Close();
  // Guards `got`, which the run writes and the test reads.
  std::mutex mu;
  std::optional<zb::Result<zs::Any>> got;
  // Asked from the agent's owner queue, as a client would ask its call.
  wa::CallPtr run = box_.StartRun([&](const wa::ContextPtr& ctx) {
    zb::Result<zs::Any> r =
        ctx->Planner()->Call(ctx->Lifecycle(), ctx->Self(), kCallCompleteMessage, zs::Any(Req("wait"))).Await();
    std::lock_guard lock(mu);
    got = std::move(r);
  });
  // Once the request is at the gate the limit is certain to be armed, since CompleteMessage sets
  // it before it starts the node. Advancing the clock earlier could move time before the limit
  // begins to count.
  agg_->gate->AwaitEntered(1);
  // Stops at 119,999 ms; the one millisecond added below makes 120,000 and reaches the limit.
  box_.Clock().Advance(kCompleteMessageLimit - std::chrono::milliseconds(1));
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(got);  // still waiting
  }
  box_.Clock().Advance(std::chrono::milliseconds(1));
  // Waits for the run to end, so that `got` is set before it is read; ending with kEOF is accepted
  // as well as a value.
  zb::Result<zs::Any> done = run->Final(wendrel::concurrency::Background());
  EXPECT_TRUE(done || done.error().Is(zb::kEOF)) << done.error().Text();
  std::lock_guard lock(mu);
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  // Compares only the end of the text, which leaves room for a prefix from the call path.
  EXPECT_TRUE(got->error().Text().ends_with(kErrCompleteTimeout)) << got->error().Text();
  // Lets the handler still held at the gate finish.
  agg_->gate->Open();
}

}  // namespace
}  // namespace quillnest::agent::compaction
