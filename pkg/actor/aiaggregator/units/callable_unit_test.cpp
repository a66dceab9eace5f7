/*
 * Checks how units are built and filtered against a fixed clock, so that the edges of windows and
 * cooldowns can be hit to the second. Table rows hold an input and the expected answer, and a
 * failing row prints its name or unit id. The nested pool checks also write to the pool health
 * registry that the tested code reads, so their steps depend on their order.
 */
#include "pkg/actor/aiaggregator/units/callable_unit.h"

#include <gtest/gtest.h>

#include "zarvo/transport/json.h"

// Records are written with designated initializers that name only the
// fields a case sets; the rest are meant to stay empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::aiaggregator {
namespace {

namespace zb = zarvo::base;

// This is 2023-11-14T22:13:20Z, which lies between the 2020 and 2099 expiries of the token-plan
// rows.
const zb::Time kNow = zb::Time::Unix(1'700'000'000);

CallableUnit Unit(std::string provider, std::string model) {
  CallableUnit u;
  u.ProviderName = std::move(provider);
  u.Model = std::move(model);
  // Set after both moves, because Key() reads ProviderName and Model from the unit. Modality stays
  // empty, which ChatUnits accepts.
  u.ID = u.Key();
  return u;
}

TEST(UnitFromPoolEntryTest, IdsFlagsAndDroppedHealth) {
  domain::ManualCallableUnit nested;
  nested.AggregatorID = "pool2";
  // Disabled comes from configuration and is not a health field, so it must survive the
  // conversion.
  nested.Disabled = true;
  EXPECT_EQ(UnitFromPoolEntry(nested, false).ID, "agg:pool2");
  EXPECT_TRUE(UnitFromPoolEntry(nested, false).Disabled);

  domain::ManualCallableUnit e;
  e.ProviderName = "A";
  e.Model = "gpt-x";
  e.Protocol = "openai";
  e.ReasoningEffort = "high";
  // The four health fields set from here have no counterpart in CallableUnit, and the exact JSON
  // below would show any trace of them.
  e.CooldownUntil = 99;
  e.HealthState = "cooling_down";
  e.HealthReason = "rate_limit";
  e.RecoveryMode = "cooldown";
  e.IsTokenPlan = true;
  e.TokenPlanRemainingPct = 40;
  const CallableUnit u = UnitFromPoolEntry(e, false);
  EXPECT_EQ(u.ID, "A::gpt-x");
  EXPECT_FALSE(u.IsReasoning);
  EXPECT_FALSE(u.OnDemand);
  // Comparing the whole text also fixes the omission rules: endpoint is written even when empty,
  // while the optional fields that are false, zero or empty disappear.
  EXPECT_EQ(*zarvo::transport::MarshalJSON(u),
            R"({"id":"A::gpt-x","model":"gpt-x","endpoint":"","providerName":"A","protocol":"openai",)"
            R"("reasoningEffort":"high","isTokenPlan":true,"tokenPlanRemainingPct":40})");
  // Reasoning by configuration, by name or by what the unit was seen to do.
  EXPECT_TRUE(UnitFromPoolEntry(e, true).IsReasoning);
  e.Model = "deepseek-reasoner";
  EXPECT_TRUE(UnitFromPoolEntry(e, false).IsReasoning);
}

TEST(UnitOnDemandTest, MarkedOnDemand) {
  domain::AIManagerProviderResolveModelResp r;
  r.Endpoint = "http://x";
  r.Protocol = "openai";
  r.MaxTokens = 100;
  r.DisableUntil = 5;
  const CallableUnit u = UnitOnDemand("P", "m", r);
  EXPECT_EQ(u.ID, "P::m");
  EXPECT_TRUE(u.OnDemand);
  EXPECT_EQ(u.Endpoint, "http://x");
  EXPECT_EQ(u.DisableUntil, 5);
}

TEST(ChatUnitsTest, KeepsUnitsThatCanServeChatNow) {
  // Modality excludes nothing but "image", so the video row is expected to pass.
  struct Case {
    std::string name;
    std::string modality;
    bool disabled;
    std::int64_t disable_until;
    bool chat;
  } cases[] = {
      {"plain", "", false, 0, true},
      {"image", "image", false, 0, false},
      {"video", "video", false, 0, true},
      {"disabled", "chat", true, 0, false},
      {"window ends this second", "chat", false, kNow.UnixSeconds(), true},
      {"window ends next second", "chat", false, kNow.UnixSeconds() + 1, false},
      {"negative window", "chat", false, -5, true},
  };
  for (const Case& c : cases) {
    CallableUnit u = Unit("p", c.name);
    u.Modality = c.modality;
    u.Disabled = c.disabled;
    u.DisableUntil = c.disable_until;
    EXPECT_EQ(ChatUnits({u}, kNow).size(), c.chat ? 1u : 0u) << c.name;
  }
}

TEST(UnitAvailableTest, HealthWindowsAndPins) {
  HealthTable health;
  health["p::cool"] = {
      .provider = "p", .model = "cool", .state = "cooling_down", .cooldown_until = kNow.Add(std::chrono::seconds(10))};
  health["p::off"] = {.provider = "p", .model = "off", .state = "disabled"};
  health["p::ok"] = {.provider = "p", .model = "ok", .state = "healthy"};
  struct Case {
    CallableUnit unit;
    zb::Time at;
    bool available;
    bool pinned;
  } cases[] = {
      {Unit("p", "none"), kNow, true, true},  {Unit("p", "ok"), kNow, true, true},
      {Unit("p", "cool"), kNow, false, true}, {Unit("p", "cool"), kNow.Add(std::chrono::seconds(10)), true, true},
      {Unit("p", "off"), kNow, false, false},
  };
  // The "cool" unit is asked twice: at kNow its 10 second cooldown stops only the unpinned check,
  // and 10 seconds later it stops neither. "none" has no health record and passes both.
  for (const Case& c : cases) {
    EXPECT_EQ(UnitAvailable(health, c.at, c.unit), c.available) << c.unit.ID;
    EXPECT_EQ(PinnedUnitSelectable(health, c.at, c.unit), c.pinned) << c.unit.ID;
  }
  // The table calls this unit healthy, so only the 60 second window can refuse it; pinning does
  // not lift a window.
  CallableUnit window = Unit("p", "ok");
  window.DisableUntil = kNow.UnixSeconds() + 60;
  EXPECT_FALSE(UnitAvailable(health, kNow, window));
  EXPECT_FALSE(PinnedUnitSelectable(health, kNow, window));

  // A nested pool by the shared pool health alone.
  CallableUnit nested;
  nested.ID = "agg:unit-test-pool";
  nested.AggregatorID = "unit-test-pool";
  EXPECT_TRUE(UnitAvailable(health, kNow, nested));
  // The registration outlives this test, so another test using the same pool id in this process
  // could be affected by it. The check before this line must run while the pool is still
  // unregistered.
  llmclient::RegisterAggregatorUnavailableUntil("unit-test-pool", kNow.Add(std::chrono::seconds(30)));
  EXPECT_FALSE(UnitAvailable(health, kNow, nested));
  EXPECT_FALSE(PinnedUnitSelectable(health, kNow, nested));
  EXPECT_TRUE(UnitAvailable(health, kNow.Add(std::chrono::seconds(30)), nested));
  EXPECT_EQ(FilterAvailableUnits({Unit("p", "cool"), Unit("p", "ok"), Unit("p", "off")}, health, kNow).size(), 1u);
}

TEST(TokenPlanExhaustedTest, RemainingShareAndExpiry) {
  struct Case {
    std::string name;
    bool plan;
    std::int32_t remaining;
    std::string expires;
    bool exhausted;
  } cases[] = {
      {"no plan", false, 0, "", false},
      {"nothing left, future expiry", true, 0, "2099-01-01T00:00:00Z", true},
      {"share left, past expiry", true, 5, "2020-01-01T00:00:00Z", true},
      {"share left, unparsable expiry", true, 5, "soon", false},
      {"share left, future expiry", true, 5, "2099-01-01T00:00:00+02:00", false},
      {"share left, no expiry", true, 5, "", false},
  };
  // The row without a plan has 0 percent left and is still not exhausted, because IsTokenPlan is
  // tested first. With "soon" the expiry drops out and the 5 percent left decides.
  for (const Case& c : cases) {
    CallableUnit u = Unit("p", "m");
    u.IsTokenPlan = c.plan;
    u.TokenPlanRemainingPct = c.remaining;
    u.TokenPlanExpiresAt = c.expires;
    EXPECT_EQ(TokenPlanExhausted(u, kNow), c.exhausted) << c.name;
  }
}

}  // namespace
}  // namespace quillnest::aiaggregator
