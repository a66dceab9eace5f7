// The prompt token probe from a running agent against a scripted aggregator
// that answers set usages, on the agent's fake clock.
#include "pkg/actor/agent/compaction/token_probe.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "pkg/actor/agent/testing/agent_fixture.h"
#include "wendrel/concurrency/testing/sync.h"

namespace quillnest::agent::compaction {
namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
using context::testing::AgentContainer;

// The handler in SetUp holds this by shared_ptr, so a call that still waits at the gate keeps its
// script alive. The handler writes `seen` and reads `usage` on its own thread of work while a test
// sets and checks them, hence the mutex.
struct ProbeScript {
  std::mutex mu;
  std::optional<domain::UsageData> usage;           // guarded by mu; none: silent while the gate is shut
  std::vector<domain::SendSessionMessageReq> seen;  // guarded by mu
  std::shared_ptr<wendrel::concurrency::testing::Gate> gate = std::make_shared<wendrel::concurrency::testing::Gate>();
};

// The three counts are the ones the probe adds up; the other fields of the usage keep their
// defaults.
domain::UsageData Usage(std::int64_t input, std::int64_t cache_read, std::int64_t cache_write) {
  domain::UsageData u;
  u.InputTokens = input;
  u.CacheReadInputTokens = cache_read;
  u.CacheCreationInputTokens = cache_write;
  return u;
}

domain::ModelRef UnitRef(std::string kind, std::string model, std::string provider) {
  domain::ModelRef r;
  r.Kind = std::move(kind);
  r.Unit = domain::ModelUnit{std::move(model), std::move(provider), ""};
  return r;
}

class TokenProbeTest : public ::testing::Test {
 protected:
  // The lambda captures a local copy of the shared_ptr and not `this`, so the scripted actor does
  // not depend on the fixture object. The agent is spawned after the aggregator it will ask.
  void SetUp() override {
    auto script = script_;
    aggregator_ = box_.SpawnScripted("aiaggregator", [script](const wa::ContextPtr& ctx) -> zb::Status {
      wendrel::app::testing::MustRegister(
          ctx, kProbeTokensCall,
          [script](wa::PureContextPtr, domain::SendSessionMessageReq req) -> zb::Result<domain::ProbeTokensResp> {
            // The usage is copied out under the lock and the gate is passed only after the lock is
            // released. A handler held at the gate therefore never keeps a test from taking `mu`.
            std::optional<domain::UsageData> usage;
            {
              std::lock_guard lock(script->mu);
              script->seen.push_back(std::move(req));
              usage = script->usage;
            }
            // Without a usage the call waits here for as long as the gate is closed, which is how
            // a test gets an aggregator that does not answer.
            if (!usage) {
              script->gate->Pass();
              return zb::Fail(zb::Error("released"));
            }
            return domain::ProbeTokensResp{*usage};
          });
      return {};
    });
    box_.Spawn();
  }
  // The host over a unit in the primary slot, the scripted aggregator and a
  // one-message prompt.
  ProbeHost Host(const wa::ContextPtr& ctx) {
    // Call this inside a Run or StartRun body, since the target is looked up through that body's
    // context. The host keeps plain pointers to `port_` and to the box's clock, both members of
    // the fixture.
    ProbeHost host;
    host.title = "Scout";
    host.primary.Candidates = {UnitRef("unit", "m1", "p1")};
    port_.target = ctx->LookupID(aggregator_->ID());
    host.port = &port_;
    host.clock = &box_.Clock();
    return host;
  }
  // The scripted aggregator and a one-message prompt.
  struct Port final : ProbePort {
    wa::RefPtr PrimaryTarget() override { return target; }
    ProbePrompt Prompt() override {
      ProbePrompt p;
      p.system = "sys";
      domain::ChatMessage m;
      m.Role = "user";
      p.messages.push_back(m);
      return p;
    }
    wa::RefPtr target;
  } port_;
  AgentContainer box_;
  std::shared_ptr<ProbeScript> script_ = std::make_shared<ProbeScript>();
  wa::RefPtr aggregator_;
};

TEST_F(TokenProbeTest, CountsInputAndCacheTokens) {
  struct Case {
    domain::UsageData usage;
    // The wanted count is the sum of the three fields: 100 + 20 + 3 gives 123, and cache reads
    // alone give 800. A sum of zero is an error and not a count of 0.
    zb::Result<std::int64_t> want;
  } cases[] = {
      {Usage(0, 800, 0), 800},
      {Usage(100, 20, 3), 123},
      {Usage(0, 0, 0), zb::Fail(zb::Error(std::string(kErrProbeZeroTokens)))},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(script_->mu);
      script_->usage = c.usage;
    }
    // The placeholder error makes a body that never ran fail the checks below, because its text
    // matches no expected result.
    zb::Result<std::int64_t> got = zb::Fail(zb::Error("not run"));
    box_.Run([&](const wa::ContextPtr& ctx) { got = ProbePromptTokens(ctx, Host(ctx), "turn-7"); });
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want.error().Text());
    }
  }
  // Each of the three cases sends one request, the zero count included. The first stands for all
  // of them, as the host and the prompt do not change between cases.
  std::lock_guard lock(script_->mu);
  ASSERT_EQ(script_->seen.size(), 3u);
  const domain::SendSessionMessageReq& req = script_->seen[0];
  EXPECT_EQ(req.SessionID, "turn-7");
  EXPECT_EQ(req.Title, "Scout");
  EXPECT_EQ(req.System, "sys");
  ASSERT_TRUE(req.Unit);
  EXPECT_EQ(req.Unit->Model, "m1");
  EXPECT_EQ(req.Messages.size(), 1u);
  EXPECT_TRUE(req.SlotKind.empty());
}

// The aggregator is reachable in each case, so the empty `seen` at the end shows that a missing
// unit is refused before a request goes out.
TEST_F(TokenProbeTest, WithoutAUnitNobodyIsAsked) {
  struct Case {
    const char* name;
    std::vector<domain::ModelRef> candidates;
  } cases[] = {
      {"no candidate", {}},
      {"auto only", {UnitRef("auto", "m1", "p1")}},
      {"unit without provider", {UnitRef("unit", "m1", "")}},
  };
  for (const Case& c : cases) {
    zb::Result<std::int64_t> got = zb::Fail(zb::Error("not run"));
    box_.Run([&](const wa::ContextPtr& ctx) {
      ProbeHost host = Host(ctx);
      host.primary.Candidates = c.candidates;
      got = ProbePromptTokens(ctx, host, "turn-1");
    });
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), kErrProbeNoUnit) << c.name;
  }
  std::lock_guard lock(script_->mu);
  EXPECT_TRUE(script_->seen.empty());
}

TEST(TokenProbeUnitTest, TheLiveStatusUnitComesFirst) {
  ProbeHost host;
  host.primary.Candidates = {UnitRef("unit", "m1", "p1")};
  host.status_unit = domain::ModelUnit{"live", "p2", ""};
  EXPECT_EQ(ProbeUnit(host)->Model, "live");
  // A status unit with a provider but no model does not count, and the choice falls back to the
  // slot's candidate "m1".
  host.status_unit = domain::ModelUnit{"", "p2", ""};
  EXPECT_EQ(ProbeUnit(host)->Model, "m1");
}

TEST_F(TokenProbeTest, NoReplyWithinThirtySecondsTimesOut) {
  script_->gate->Close();
  std::mutex mu;
  std::optional<zb::Result<std::int64_t>> got;
  wa::CallPtr run = box_.StartRun([&](const wa::ContextPtr& ctx) {
    zb::Result<std::int64_t> r = ProbePromptTokens(ctx, Host(ctx), "turn-1");
    std::lock_guard lock(mu);
    got = std::move(r);
  });
  // The clock is fake, so it may move only once the request has reached the handler. Advancing
  // earlier could pass the time before the probe has started to wait for its reply.
  script_->gate->AwaitEntered(1);
  // This stops at 29.999 s, one millisecond short of the limit, where the outer optional must
  // still be empty. The next advance reaches exactly 30 s and must end the probe.
  box_.Clock().Advance(kProbeLimit - std::chrono::milliseconds(1));
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(got);
  }
  box_.Clock().Advance(std::chrono::milliseconds(1));
  zb::Result<zarvo::schema::Any> done = run->Final(wendrel::concurrency::Background());
  EXPECT_TRUE(done || done.error().Is(zb::kEOF)) << done.error().Text();
  std::lock_guard lock(mu);
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().Text(), "probe: timeout: context deadline exceeded");
  // Lets the handler that is still held at the gate return, with its "released" error, after the
  // probe has already given up on it.
  script_->gate->Open();
}

}  // namespace
}  // namespace quillnest::agent::compaction
