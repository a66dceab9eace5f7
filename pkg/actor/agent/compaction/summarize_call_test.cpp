// The summarizer call from a running agent to a scripted aggregator: the
// request it sends, the reply or error it hands back, and its time-out on
// the agent's clock.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "pkg/actor/agent/compaction/rounds.h"
#include "pkg/actor/agent/testing/agent_fixture.h"
#include "pkg/agentkit/mechanism_prompts.h"
#include "wendrel/concurrency/testing/sync.h"

namespace quillnest::agent::compaction {
namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
using context::testing::AgentContainer;

// What the scripted aggregator answers and saw.
struct Script {
  // The handler and the test body may run on different threads, so both take this lock to reach
  // the recorded requests.
  std::mutex mu;
  std::optional<zb::Result<domain::SummarizeResp>> answer;  // none: never answers while the gate is shut
  std::vector<domain::SendSessionMessageReq> seen;          // guarded by mu, as is answer
  std::shared_ptr<wendrel::concurrency::testing::Gate> gate = std::make_shared<wendrel::concurrency::testing::Gate>();
};

// The handler holds the script by shared pointer, so the script lives as long as the handler may
// still use it.
wa::RefPtr SpawnAggregator(AgentContainer& c, const std::shared_ptr<Script>& script) {
  return c.SpawnScripted("aiaggregator", [script](const wa::ContextPtr& ctx) -> zb::Status {
    wendrel::app::testing::MustRegister(
        ctx, kSummarizeCall,
        [script](wa::PureContextPtr, domain::SendSessionMessageReq req) -> zb::Result<domain::SummarizeResp> {
          std::optional<zb::Result<domain::SummarizeResp>> answer;
          {
            std::lock_guard lock(script->mu);
            script->seen.push_back(std::move(req));
            // The answer is copied out so that the lock is free before the gate: waiting there
            // with mu held would block a test that wants to read the script.
            answer = script->answer;
          }
          if (answer) return *answer;
          script->gate->Pass();
          // Reached without a scripted answer once the gate lets the handler through; the time-out
          // test opens it only after the caller has given up.
          return zb::Fail(zb::Error("released"));
        });
    return {};
  });
}

SummarizeRequest Request(AgentContainer& c) {
  SummarizeRequest req;
  req.session_id = "compaction-00112233445566778899aabbccddeeff";
  req.unit = domain::ModelUnit{"m1", "prov", "low"};
  req.system = std::string(agentkit::CompactionL1SummaryPrompt);
  req.input = "user: hello\n";
  req.timeout = std::chrono::seconds(60);
  // The request points at the container's clock, so the 60 seconds pass only when a test advances
  // it, and the container must outlive the call.
  req.clock = &c.Clock();
  return req;
}

TEST(SummarizeCallTest, SendsOneUserMessageAndReturnsTheReplyOrItsError) {
  struct Case {
    const char* name;
    zb::Result<domain::SummarizeResp> answer;
    zb::Result<std::string> want;
  } cases[] = {
      {"text", domain::SummarizeResp{"<summary>kept</summary>"}, std::string("<summary>kept</summary>")},
      {"error", zb::Fail(zb::Error("model returned no text")), zb::Fail(zb::Error("model returned no text"))},
  };
  for (Case& c : cases) {
    AgentContainer box;
    auto script = std::make_shared<Script>();
    // Set before the agent is spawned and any request can arrive, so no lock is taken.
    script->answer = c.answer;
    wa::RefPtr aggregator = SpawnAggregator(box, script);
    box.Spawn();
    // Starts as an error, so a run that never made the call cannot pass: "not run" lacks the
    // "summarizer: " prefix the error case expects.
    zb::Result<std::string> got = zb::Fail(zb::Error("not run"));
    box.Run(
        [&](const wa::ContextPtr& ctx) { got = SummarizeViaPlan(ctx, ctx->LookupID(aggregator->ID()), Request(box)); });
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      // The runtime marks an error a handler returned; the cause's own text stays whole.
      EXPECT_TRUE(got.error().Text().starts_with("summarizer: ")) << got.error().Text();
      EXPECT_TRUE(got.error().Text().ends_with(c.want.error().Text())) << got.error().Text();
    }
    std::lock_guard lock(script->mu);
    // Exactly one request in both cases: an error from the aggregator is handed back, not tried
    // again.
    ASSERT_EQ(script->seen.size(), 1u) << c.name;
    const domain::SendSessionMessageReq& req = script->seen[0];
    EXPECT_EQ(req.SessionID, "compaction-00112233445566778899aabbccddeeff");
    EXPECT_EQ(req.Title, "compaction");
    EXPECT_EQ(req.System, agentkit::CompactionL1SummaryPrompt);
    ASSERT_TRUE(req.Unit);
    EXPECT_EQ(req.Unit->Model, "m1");
    EXPECT_EQ(req.Unit->ThinkLevel, "low");
    ASSERT_EQ(req.Messages.size(), 1u);
    EXPECT_EQ(req.Messages[0].Role, "user");
    ASSERT_EQ(req.Messages[0].Content.size(), 1u);
    EXPECT_EQ(req.Messages[0].Content[0].Type, "text");
    EXPECT_EQ(req.Messages[0].Content[0].Text, "user: hello\n");
    EXPECT_TRUE(req.SlotKind.empty());
  }
}

TEST(SummarizeCallTest, ASilentAggregatorEndsAtTheTimeOutOnTheAgentsClock) {
  AgentContainer box;
  auto script = std::make_shared<Script>();
  // Closed before the run starts; an open gate would let the handler answer "released" at once and
  // no time-out would be seen.
  script->gate->Close();
  wa::RefPtr aggregator = SpawnAggregator(box, script);
  box.Spawn();
  std::mutex mu;
  std::optional<zb::Result<std::string>> got;
  // StartRun leaves the run going while the test body continues, which it must do to move the
  // clock.
  wa::CallPtr call = box.StartRun([&](const wa::ContextPtr& ctx) {
    // The result goes to a local first, so mu is not held during the blocked call; the test takes
    // mu meanwhile to see that got is still empty.
    zb::Result<std::string> r = SummarizeViaPlan(ctx, ctx->LookupID(aggregator->ID()), Request(box));
    std::lock_guard lock(mu);
    got = std::move(r);
  });
  // The clock may move only once the request has reached the handler, otherwise the time could
  // pass before the call is waiting.
  script->gate->AwaitEntered(1);
  // Stops at 59.999 seconds, the last millisecond before the limit; the next advance reaches 60
  // exactly.
  box.Clock().Advance(std::chrono::seconds(60) - std::chrono::milliseconds(1));
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(got);  // still waiting
  }
  box.Clock().Advance(std::chrono::milliseconds(1));
  // Waits for the run to end, after which got has been written. The end of the stream counts as a
  // normal finish.
  zb::Result<zarvo::schema::Any> done = call->Final(wendrel::concurrency::Background());
  EXPECT_TRUE(done || done.error().Is(zb::kEOF)) << done.error().Text();
  std::lock_guard lock(mu);
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().Text(), "summarizer timeout: context deadline exceeded");
  EXPECT_TRUE(got->error().Is(wendrel::concurrency::kDeadlineExceeded));
  // Lets the handler, still held at the gate, return.
  script->gate->Open();
}

}  // namespace
}  // namespace quillnest::agent::compaction
