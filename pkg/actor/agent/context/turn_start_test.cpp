// The turn start, the context window and thinking, and the live budget:
// tables for the pure rules, the rest through the running agent beside the
// real AI manager and pool actors over the loopback fake provider.
#include "pkg/actor/agent/context/turn_start.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "pkg/actor/agent/testing/agent_fixture.h"
#include "pkg/actor/agent/context/project_info.h"
#include "pkg/domain/step_fold.h"
#include "pkg/domain/turn_lifecycle.h"
#include "pkg/actor/agent/run/run_wing.h"

namespace quillnest::agent::context {
namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
using testing::AgentContainer;

// Both names for a behavior have their own row, and any mode outside the four, the empty string
// included, falls through to "confirm". The last row starts with "memory_save" already in the
// kind's list, so a plain append would show up as a second entry.
TEST(TurnPermissionPolicyTest, ModesMapToBehaviorsAndTheMemoryModeAddsItsToolOnce) {
  struct Case {
    std::string mode;
    std::vector<std::string> kind_tools;
    bool memory;
    std::string want_behavior;
    std::vector<std::string> want_tools;
  };
  for (const Case& c : std::vector<Case>{
           {"autopilot", {}, false, "bypass", {}},
           {"auto", {}, false, "bypass", {}},
           {"allow-all", {}, false, "allow", {}},
           {"yolo", {"read_file"}, false, "allow", {"read_file"}},
           {"permission", {}, false, "confirm", {}},
           {"", {}, false, "confirm", {}},
           {"permission", {"read_file"}, true, "confirm", {"read_file", "memory_save"}},
           {"permission", {"memory_save"}, true, "confirm", {"memory_save"}},
       }) {
    const TurnPermissionPolicy p = BuildTurnPermissionPolicy(c.mode, c.kind_tools, c.memory);
    EXPECT_EQ(p.DefaultBehavior, c.want_behavior) << c.mode;
    EXPECT_EQ(p.AutoAllowTools, c.want_tools) << c.mode;
    // The builder leaves the approver unset in every mode, so an empty id holds for each row.
    EXPECT_EQ(p.ApproverAgentId, "");
  }
}

// A registry entry for the unit's provider and model settles the answer alone. The "odd" entry has
// neither of the two modes the resolver acts on, and the result is 0 and "" even though the unit
// asks for "high". The think level counts only without an entry, and there "none" means no effort.
TEST(ResolveThinkingTest, RegistryFirstThenTheUnitsThinkLevel) {
  // The values are mode, effort and budget. The 999 beside "effort" and the "high" beside "other"
  // are bait: a resolver that copied fields without checking the mode would return them.
  const std::map<std::string, domain::ThinkingLevel> registry = {
      {ThinkingRegistryKey("p", "budgeted"), {"budget", "", 4096}},
      {ThinkingRegistryKey("p", "effortful"), {"effort", "medium", 999}},
      {ThinkingRegistryKey("p", "odd"), {"other", "high", 10}},
  };
  struct Case {
    std::string name;
    std::optional<domain::ModelUnit> unit;
    std::int32_t want_budget;
    std::string want_effort;
  };
  for (const Case& c : std::vector<Case>{
           {"no unit", std::nullopt, 0, ""},
           {"registry budget", domain::ModelUnit{"budgeted", "p", "high"}, 4096, ""},
           {"registry effort", domain::ModelUnit{"effortful", "p", ""}, 0, "medium"},
           {"registry other mode", domain::ModelUnit{"odd", "p", "high"}, 0, ""},
           {"none without an entry", domain::ModelUnit{"plain", "p", "none"}, 0, ""},
           {"think level without an entry", domain::ModelUnit{"plain", "p", "high"}, 0, "high"},
           {"another provider has no entry", domain::ModelUnit{"budgeted", "q", ""}, 0, ""},
       }) {
    domain::TurnInput in;
    in.Unit = c.unit;
    const Thinking got = ResolveThinking(in, registry);
    // Budget and effort are compared in every row, because a result carrying both would give the
    // engine two settings at once.
    EXPECT_EQ(got.budget, c.want_budget) << c.name;
    EXPECT_EQ(got.effort, c.want_effort) << c.name;
  }
}

TEST(CtxWindowWarningsTest, TheKeyIsReasonModelAndProvider) {
  CtxWindowWarnings w;
  // The object remembers the keys it has seen, so the order of these calls matters: true means the
  // key is new and the caller should log.
  EXPECT_TRUE(w.WarnCtxWindowOnce("m", "p", "high", "zero"));
  EXPECT_FALSE(w.WarnCtxWindowOnce("m", "p", "low", "zero"));  // the think level is no part of the key
  // Same model and provider as before, but another reason makes a new key.
  EXPECT_TRUE(w.WarnCtxWindowOnce("m", "p", "", "unresolved"));
  EXPECT_TRUE(w.WarnCtxWindowOnce("m", "q", "", "zero"));
  EXPECT_TRUE(w.WarnCtxWindowOnce("n", "p", "", "zero"));
}

// A pool unit with only the fields the window lookup uses. A window of 0 stands for a unit that
// reports none, which is how the tests provoke the zero-window warning.
domain::ManualCallableUnit U(std::string model, std::string provider, std::int32_t window) {
  domain::ManualCallableUnit u{};
  u.Model = std::move(model);
  u.ProviderName = std::move(provider);
  u.MaxContextLength = window;
  return u;
}

// A name no other test of this process uses: unit health is process-wide.
std::string Unique(std::string_view base) {
  // The counter runs on across tests in the process, so two calls with the same base in one test
  // still differ. The name comes from the running test, and current_test_info() is null outside
  // one, so call this only from a test body or a fixture's construction.
  static std::atomic<int> n{0};
  return std::string(base) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
         std::to_string(n++);
}

// Builds a turn to be written straight into the record, so that a test can begin from a paused or
// completed turn without driving the lifecycle there first.
domain::Turn TurnRecord(std::string id, std::string role, std::string state = "", std::int64_t order = 0,
                        std::string started = "") {
  domain::Turn t;
  t.ID = std::move(id);
  t.Role = std::move(role);
  t.State = std::move(state);
  t.TurnOrder = order;
  t.StartedAt = std::move(started);
  return t;
}

// A closed text step attached to a turn. The role matters to the turn start: "system" steps under
// the last user turn move to the new turn, others stay.
domain::Step StepOf(std::string id, std::string role, std::string turn) {
  domain::Step s;
  s.ID = std::move(id);
  s.Role = std::move(role);
  s.Type = "text";
  s.TurnID = std::move(turn);
  s.Closed = true;
  domain::ContentBlock b;
  b.Type = "text";
  // Reads s.ID and not id, which was moved from above.
  b.Text = "note " + s.ID;
  s.Content.push_back(b);
  return s;
}

// With nullopt the turn start has to pick the unit itself, from the primary slot.
domain::TurnInput Input(std::optional<domain::ModelUnit> unit) {
  domain::TurnInput in;
  in.Text = "go";
  in.Unit = std::move(unit);
  return in;
}

// The container records step events and turn events in one list, so both the kind and the payload
// type are checked. Copies are returned, so a caller can hold them while more events arrive.
std::vector<domain::TurnEvent> TurnEvents(AgentContainer& c) {
  std::vector<domain::TurnEvent> out;
  for (const auto& [kind, payload] : c.Events()) {
    if (kind != domain::kTurnEventKind) continue;
    if (const auto* e = payload.Get<domain::TurnEvent>()) out.push_back(*e);
  }
  return out;
}

// Keeps the order of publication, so comparing against a whole list checks order and absence of
// extra events together.
std::vector<std::string> Kinds(const std::vector<domain::TurnEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Kind);
  return out;
}

// One session lock for a read or change of the agent's session.
template <class F>
auto Locked(Actor& a, F f) {
  std::lock_guard lock(a.Session().Mutex());
  // The plain auto return type gives the caller a copy, even when f returns a reference into the
  // record, so nothing guarded by the mutex is read after it is released.
  return f(a.Session().Record());
}

// An agent beside a real manager, with a provider name of its own. A test calls Start first, since
// the agent exists only after the spawn.
class TurnStartTest : public ::testing::Test {
 protected:
  // The pool "system" over `units`, then the agent.
  void Start(std::vector<domain::ManualCallableUnit> units) {
    c.Pool("system", std::move(units));
    c.Spawn();
  }
  zb::Result<std::string> StartTurn(std::string name, domain::TurnInput input) {
    // Preset to a failure, so a closure that is not run reads as a failed start and not as a
    // success.
    zb::Result<std::string> got = zb::Fail(zb::Error("not run"));
    // The start needs the agent's own context, hence the detour through Run. The closure captures
    // locals by reference and must therefore be finished when Run returns.
    c.Run([&](const wa::ContextPtr& ctx) { got = c.Agent()->Run().StartTurnWithName(ctx, name, input); });
    return got;
  }
  // Without the manager there is no aggregator, and a start ends in kErrNoAggregator before it
  // touches the session.
  AgentContainer c{/*with_manager=*/true};
  const std::string provider = Unique("prov");
};

TEST_F(TurnStartTest, AFreshStartOpensItsStartStepMovesTheLastUserTurnsNotesAndSendsOneRun) {
  Start({U("m-big", provider, 200000)});
  Locked(*c.Agent(), [](session::SessionRecord& rec) {
    rec.Turns().Turns = {TurnRecord("u-0", "user"), TurnRecord("u-1", "user")};
    rec.Turns().ActiveHead = 1;  // as a chat submit leaves it: at the newest turn
    rec.AppendStep(StepOf("s-0", "system", "u-0"));
    rec.AppendStep(StepOf("s-1", "system", "u-1"));
    rec.AppendStep(StepOf("s-2", "system", "u-1"));
    // Steps s-3 to s-40 are 38 more, 41 in all with the three notes. The start step is then number
    // 42, which shows the zero padding in "turn-5-start-042".
    for (int i = 3; i < 41; ++i) rec.AppendStep(StepOf("s-" + std::to_string(i), "user", "u-1"));
  });
  // The empty provider matches the first pool unit with this model.
  domain::TurnInput in = Input(domain::ModelUnit{"m-big", "", ""});
  // A nonzero budget makes the start skip ResolveThinking, so this value has to arrive at the run
  // unchanged.
  in.ThinkingBudget = 2048;
  zb::Result<std::string> got = StartTurn("turn-5", in);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "turn-5");

  Locked(*c.Agent(), [&](session::SessionRecord& rec) {
    // An ASSERT inside this lambda leaves only the lambda; the test body goes on after it. It
    // still keeps the index 41 below from running past the end.
    ASSERT_EQ(rec.Steps().size(), 42u);
    const domain::Step& start = rec.Steps()[41];
    EXPECT_EQ(start.ID, "turn-5-start-042");
    EXPECT_EQ(start.Role, "assistant");
    EXPECT_EQ(start.Type, "turn_start");
    EXPECT_TRUE(start.Content.empty());
    const std::string json = *zarvo::transport::MarshalJSON(zarvo::schema::Any(start));
    EXPECT_NE(json.find(R"("Content":[])"), std::string::npos) << json;  // an empty list, not absent
    EXPECT_TRUE(start.Closed);
    EXPECT_EQ(start.TurnID, "turn-5");
    EXPECT_EQ(start.Meta, "agent|" + std::string(testing::kAgentID) + "|Scout");
    EXPECT_EQ(rec.Steps()[0].TurnID, "u-0");  // an older user turn's note stays
    EXPECT_EQ(rec.Steps()[1].TurnID, "turn-5");
    EXPECT_EQ(rec.Steps()[2].TurnID, "turn-5");
    EXPECT_EQ(rec.Steps()[3].TurnID, "u-1");  // only system steps move
    const session::LiveTurnStatus& st = rec.Status();
    EXPECT_EQ(st.State, "running");
    EXPECT_EQ(st.TurnID, "turn-5");
    // The count is taken after the start step was appended, so it includes it: 41 + 1.
    EXPECT_EQ(st.StartStepCount, 42);
    ASSERT_TRUE(st.ContextBudget);
    EXPECT_EQ(st.ContextBudget->EstimatedTokens, 0);
    EXPECT_EQ(st.ContextBudget->ContextWindowSize, 200000);
    // The policy's 65 is a percentage of the window: 200000 * 65 / 100 = 130000.
    EXPECT_EQ(st.ContextBudget->TokenBudget, 130000);
  });
  EXPECT_EQ(c.Agent()->GetActiveTurnRef(), "turn-5");

  // The moved notes and the start step are announced under the new turn.
  std::vector<std::string> opened;
  for (const auto& [kind, payload] : c.Events()) {
    const auto* e = payload.Get<domain::StepEvent>();
    // Get gives null for a payload of another type, so e is tested before its fields are read.
    if (e && e->Kind == domain::kStepOpened && e->TurnID == "turn-5") opened.push_back(e->StepID);
  }
  // The moved notes come before the start step, in their recorded order. s-0 is absent because it
  // belongs to an older user turn.
  EXPECT_EQ(opened, (std::vector<std::string>{"s-1", "s-2", "turn-5-start-042"}));
  // The first budget is stored in the live status without an event, so the lifecycle change is the
  // only turn event of a start.
  EXPECT_EQ(Kinds(TurnEvents(c)), (std::vector<std::string>{"turn.started"}));

  // The start sends "agent_run" to the agent and returns without waiting for it, so the run has to
  // be polled for.
  ASSERT_TRUE(wendrel::app::testing::Eventually([&] { return c.Agent()->Runs().size() == 1; }));
  const domain::TurnStartReq run = c.Agent()->Runs()[0];
  EXPECT_EQ(run.TurnID, "turn-5");
  EXPECT_EQ(run.Input.Text, "go");
  EXPECT_EQ(run.Input.ThinkingBudget, 2048);  // given: kept, no effort added
  EXPECT_EQ(run.Input.ReasoningEffort, "");
  EXPECT_EQ(run.CompiledContext.ContextWindowSize, 200000);
  ASSERT_TRUE(run.CompiledContext.CompactionPolicy);
  EXPECT_EQ(run.CompiledContext.CompactionPolicy->TokenBudget, 65);
  EXPECT_EQ(run.CompiledContext.Messages.size(), 41u);  // every step but the start step
  // The turn's tool surface: without a topology, the agent's own
  // descriptions of its kind's bundle calls and its own tools.
  ASSERT_TRUE(run.CompiledContext.Capabilities);
  std::vector<std::string> tools;
  for (const domain::ToolSpec& t : run.CompiledContext.Capabilities->PrimitiveTools) tools.push_back(t.Name);
  // Only a few names are looked for, so tools added to the surface later do not break the check.
  for (std::string_view want : {"plan_submit", "agent_skill_use", "fork_explore", "recognize_image"}) {
    EXPECT_NE(std::find(tools.begin(), tools.end(), want), tools.end()) << want;
  }
  std::shared_ptr<const CompiledTurn> last;
  {
    // The mutex guards both `last` and the handed messages. The compiled turn is const behind a
    // shared pointer, so copying the pointer here is enough to read it after the unlock.
    std::lock_guard lock(c.Agent()->TurnPreparation().mu);
    last = c.Agent()->TurnPreparation().last;
    // The messages went to the run beside the call; none wait any longer.
    EXPECT_TRUE(c.Agent()->TurnPreparation().handed_messages.empty());
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(last->token_budget, 130000);
  EXPECT_EQ(last->permission.DefaultBehavior, "confirm");
  // The agent keeps the turn's name and policy, not its history beside the run's.
  EXPECT_EQ(last->req.TurnID, run.TurnID);
  // The start moves the request into the call and puts back a fresh one holding just the turn id.
  EXPECT_TRUE(last->req.CompiledContext.Messages.empty());
}

// A kind saved after the agent read it (at its start) rules the next turn:
// the turn's auto-allowed tools are the saved ones.
TEST_F(TurnStartTest, ATurnRunsOnTheKindAsLastSaved) {
  domain::AgentKindConfig kind;
  kind.Kind = "coder";
  kind.AutoAllowTools = {"project.write", "project.edit"};
  // Saved before the spawn, so the agent starts up with this first list.
  c.SetKindConfig(kind);
  Start({U("m-big", provider, 200000)});
  kind.AutoAllowTools = {"project.grep"};
  // Changed behind the running agent. The new list reaches the turn only because the start drops
  // the cached kind before reading it; a drop placed after the read would still yield the two old
  // tools.
  c.SetKindConfig(kind);
  ASSERT_TRUE(StartTurn("turn-1", Input(domain::ModelUnit{"m-big", "", ""})));
  std::lock_guard lock(c.Agent()->TurnPreparation().mu);
  ASSERT_TRUE(c.Agent()->TurnPreparation().last);
  // The whole list is compared: the old tools are gone, and "memory_save" is not added while the
  // memory mode is off.
  EXPECT_EQ(c.Agent()->TurnPreparation().last->permission.AutoAllowTools, std::vector<std::string>{"project.grep"});
}

// What the turn is told: its card context split into instructions (the
// synthesized environment card among the resolved ones), its hot context and
// its project root (none here: the agent has no parent project).
TEST_F(TurnStartTest, TheTurnCarriesItsInstructionsHotContextAndProjectRoot) {
  domain::AgentKindConfig kind;
  kind.Kind = "coder";
  kind.EnvironmentContext = {{"OS", "linux"}};
  c.SetKindConfig(kind);
  Start({U("m-big", provider, 200000)});
  ASSERT_TRUE(StartTurn("turn-1", Input(domain::ModelUnit{"m-big", "", ""})));
  ASSERT_TRUE(wendrel::app::testing::Eventually([&] { return c.Agent()->Runs().size() == 1; }));
  const domain::CompiledContext cc = c.Agent()->Runs()[0].CompiledContext;
  ASSERT_TRUE(cc.Instructions);
  // The date is taken from the container's clock, the one the agent runs on, and not from the
  // system clock, so the text matches whatever day the test runs.
  const std::string env = "Environment:\nCurrent date: " + LocalDate(c.Clock().Now().UnixSeconds()) + "\nOS: linux";
  const std::vector<std::string>& resolved = cc.Instructions->Resolved;
  EXPECT_NE(std::find(resolved.begin(), resolved.end(), env), resolved.end());
  // The environment card belongs with the resolved instructions; finding it in the base ones too
  // would mean the turn is told it twice.
  for (const std::string& base : cc.Instructions->Base) EXPECT_EQ(base.find("Environment:"), std::string::npos);
  EXPECT_TRUE(cc.HotContext.empty());
  EXPECT_EQ(cc.ProjectRoot, "");
}

TEST_F(TurnStartTest, TheNameOfAPausedTurnResumesItWithItsOrderAndStartTime) {
  Start({U("m1", provider, 64000)});
  Locked(*c.Agent(), [](session::SessionRecord& rec) {
    // A start resumes when the name it is given belongs to a paused turn. The order 7 differs from
    // the next free order 12, so a mix-up of the two would be visible.
    rec.Turns().Turns = {TurnRecord("turn-3", "assistant", "paused", 7, "2026-12-01T10:00:00Z")};
    rec.Raw().NextTurnOrder = 12;
  });
  zb::Result<std::string> got = StartTurn("turn-3", Input(domain::ModelUnit{"m1", provider, ""}));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(c.Agent()->GetActiveTurnOrder(), 7);
  Locked(*c.Agent(), [](session::SessionRecord& rec) {
    // The reset of the live status clears the start time, and the resume then puts the recorded
    // one back through ShowLiveTurn.
    EXPECT_EQ(rec.Status().StartedAt, "2026-12-01T10:00:00Z");
    EXPECT_EQ(rec.Raw().NextTurnOrder, 12);  // no order consumed
    EXPECT_EQ(rec.Turns().Turns.at(0).TurnOrder, 7);
  });
  EXPECT_EQ(Kinds(TurnEvents(c)), (std::vector<std::string>{"turn.resumed"}));
}

TEST_F(TurnStartTest, ARefusedStartClearsTheActiveTurnAndKeepsTheNewOrder) {
  Start({U("m1", provider, 64000)});
  Locked(*c.Agent(), [](session::SessionRecord& rec) {
    // A completed turn cannot be started again, so the lifecycle refuses the event after the start
    // has already marked the turn active.
    rec.Turns().Turns = {TurnRecord("turn-4", "assistant", "completed", 2)};
    rec.Raw().NextTurnOrder = 9;
  });
  zb::Result<std::string> got = StartTurn("turn-4", Input(domain::ModelUnit{"m1", provider, ""}));
  ASSERT_FALSE(got);
  // rfind with position 0 tests for a prefix, leaving the lifecycle's own reason after it open.
  // The quotes around the name come from the {:?} format.
  EXPECT_EQ(got.error().Text().rfind(R"(agent: start lifecycle rejected for turn "turn-4": )", 0), 0u)
      << got.error().Text();
  EXPECT_EQ(c.Agent()->GetActiveTurnRef(), "");
  // The order was taken before the lifecycle was asked and is not given back: 9 was used, 10 is
  // next.
  Locked(*c.Agent(), [](session::SessionRecord& rec) { EXPECT_EQ(rec.Raw().NextTurnOrder, 10); });
  // The refusal returns before the request is compiled or sent.
  EXPECT_TRUE(c.Agent()->Runs().empty());
}

// A child holds its parent's permission mode and maps it like any agent: no
// blanket "allow".
TEST(TurnStartChildTest, AChildsPolicyFollowsTheModeItHolds) {
  for (const auto& [mode, want] : std::vector<std::pair<std::string, std::string>>{
           {"autopilot", "bypass"}, {"permission", "confirm"}, {"yolo", "allow"}}) {
    // A new container per mode, because the mode is fixed in the configuration the agent is
    // spawned with.
    AgentContainer c(/*with_manager=*/true);
    const std::string provider = Unique("child");
    c.Pool("system", {U("m1", provider, 64000)});
    c.Spawn("explorer", [&mode](Actor::Config& cfg) {
      cfg.identity.child = true;
      cfg.permission_mode = mode;
    });
    zb::Result<std::string> got = zb::Fail(zb::Error("not run"));
    c.Run([&](const wa::ContextPtr& ctx) {
      got = c.Agent()->Run().StartTurnWithName(ctx, "turn-1", Input(domain::ModelUnit{"m1", provider, ""}));
    });
    ASSERT_TRUE(got) << got.error().Text();
    // Declared after the container, so the lock is released before the container and the mutex
    // inside it are destroyed at the end of the iteration.
    std::lock_guard lock(c.Agent()->TurnPreparation().mu);
    ASSERT_TRUE(c.Agent()->TurnPreparation().last);
    EXPECT_EQ(c.Agent()->TurnPreparation().last->permission.DefaultBehavior, want) << mode;
  }
}

TEST(TurnStartNoManagerTest, WithoutAnAggregatorNothingChanges) {
  AgentContainer c;
  c.Spawn();
  Locked(*c.Agent(), [](session::SessionRecord& rec) {
    rec.AppendStep(StepOf("s-0", "user", "u-1"));
    rec.Raw().NextTurnOrder = 4;
  });
  zb::Result<std::string> got = zb::Fail(zb::Error("not run"));
  // With an empty name a successful start would take the name and the order from the record, so an
  // unchanged counter proves that it stopped earlier.
  c.Run([&](const wa::ContextPtr& ctx) { got = c.Agent()->Run().StartTurnWithName(ctx, "", Input(std::nullopt)); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), kErrNoAggregator);
  EXPECT_EQ(c.Agent()->GetActiveTurnRef(), "");
  Locked(*c.Agent(), [](session::SessionRecord& rec) {
    EXPECT_EQ(rec.Steps().size(), 1u);
    // Unlike a refused lifecycle, this failure comes before ActivateStartingTurn, so no order is
    // used up.
    EXPECT_EQ(rec.Raw().NextTurnOrder, 4);
    EXPECT_TRUE(rec.Turns().Turns.empty());
  });
  EXPECT_TRUE(TurnEvents(c).empty());
}

TEST_F(TurnStartTest, TheWindowIsTheFirstMatchingUnitsAndAZeroWindowWarnsOnce) {
  const std::string other = Unique("other");
  // The order of the units is part of the test: m1 with window 0 stands before the other
  // provider's m1.
  Start({U("m1", provider, 0), U("m1", other, 64000), U("m2", provider, 32000)});
  struct Case {
    std::string model, provider, think;
    std::int32_t want;
  };
  c.Run([&](const wa::ContextPtr& ctx) {
    TurnPrepHost host = c.Agent()->Run().TurnPrep(ctx);
    // The resolver works from the cached aggregator references. StartTurnWithName refreshes them
    // itself; a direct call has to do so first.
    host.state->aggregators.RefreshAggRefs(ctx, *host.clock);
    for (const Case& k : std::vector<Case>{
             {"m1", "", "", 0},  // an empty provider matches the first unit with the model
             {"m1", other, "", 64000},
             {"m2", "", "", 32000},
             {"m1", provider, "high", 0},  // the same key as the first: no second warning
             {"m9", "", "", 0},
             {"m9", "", "low", 0},
             {"", "", "", 0},
         }) {
      EXPECT_EQ(ResolveUnitMaxContextLength(ctx, *host.clock, host.state->aggregators, {}, host.state->warnings,
                                            k.model, k.provider, k.think),
                k.want)
          << k.model << "/" << k.provider;
    }
  });
  EXPECT_EQ(c.LogCount(kWarnZeroWindow), 2);  // m1 with "" and with the provider are two keys
  // The two m9 rows differ only in think level and share one key. The row with the empty model
  // would be a second key, so the count of 1 also shows that it warns about nothing.
  EXPECT_EQ(c.LogCount(kWarnUnresolvedWindow), 1);

  // A start on the zero-window unit runs with the fallback window.
  zb::Result<std::string> got = StartTurn("", Input(domain::ModelUnit{"m1", provider, ""}));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "turn-1");
  ASSERT_TRUE(wendrel::app::testing::Eventually([&] { return c.Agent()->Runs().size() == 1; }));
  // The resolver gives 0 for this unit, and the start replaces any window below 1 with the
  // fallback.
  EXPECT_EQ(c.Agent()->Runs()[0].CompiledContext.ContextWindowSize, 128000);
  // The warning keys live as long as the agent, so the start meets a key already reported by the
  // table above.
  EXPECT_EQ(c.LogCount(kWarnZeroWindow), 2);
}

// A pool that does not answer its status query: the start waits for the
// 15 s limit on the agent's clock, then runs with the fallback window.
TEST(TurnStartSlowPoolTest, AStatusQueryPastItsLimitGivesTheFallbackWindow) {
  AgentContainer c;
  auto gate = std::make_shared<wendrel::concurrency::testing::Gate>();
  // Closed before the pool exists, so its status handler blocks in Pass until the end of the test.
  gate->Close();
  wa::RefPtr pool = c.SpawnScripted("slowpool", [gate](const wa::ContextPtr& ctx) -> zb::Status {
    wendrel::app::testing::MustRegister(ctx, kCallAggregatorStatus,
                                        [gate](wa::PureContextPtr) -> zb::Result<domain::AIAggregatorStatusResp> {
                                          gate->Pass();
                                          return domain::AIAggregatorStatusResp{};
                                        });
    return {};
  });
  c.Spawn();
  // -1 is distinct from the 0 of a failed lookup, so it can only mean that the resolver has not
  // returned yet.
  std::atomic<std::int32_t> window{-1};
  // StartRun and not Run: the test thread has to stay free to advance the clock while the lookup
  // waits.
  wa::CallPtr call = c.StartRun([&](const wa::ContextPtr& ctx) {
    TurnPrepHost host = c.Agent()->Run().TurnPrep(ctx);
    // There is no manager to supply aggregators here, so the reference to the scripted pool is set
    // by hand.
    host.state->aggregators.Set({{"system", ctx->LookupID(pool->ID())}});
    window.store(
        ResolveUnitMaxContextLength(ctx, *host.clock, host.state->aggregators, {}, host.state->warnings, "m1", "", ""));
  });
  // Waits until the query has reached the pool; advancing the clock earlier could spend the time
  // before there is a query to expire.
  gate->AwaitEntered(1);
  // One millisecond short of the limit and then exactly on it, which pins the limit from both
  // sides.
  c.Clock().Advance(kStatusQueryLimit - std::chrono::milliseconds(1));
  EXPECT_EQ(window.load(), -1);  // still waiting
  c.Clock().Advance(std::chrono::milliseconds(1));
  zb::Result<zarvo::schema::Any> done = call->Final(wendrel::concurrency::Background());
  // An end of stream is the normal close of a call without a reply, so it counts as success.
  EXPECT_TRUE(done || done.error().Is(zb::kEOF)) << done.error().Text();
  // The resolver itself reports 0 on a timeout; turning that into the fallback window is the turn
  // start's part.
  EXPECT_EQ(window.load(), 0);
  EXPECT_EQ(c.LogCount(kWarnUnresolvedWindow) + c.LogCount(kWarnZeroWindow), 0);  // a failed query warns nothing
  // Releases the handler still blocked in the gate, so the container can shut down.
  gate->Open();
}

TEST_F(TurnStartTest, ATurnSentWithoutAUnitRunsOnThePrimaryUnitWithItsWindow) {
  // m2 is listed first, so it is the unit the primary slot resolves to.
  Start({U("m2", provider, 32000), U("m1", provider, 64000)});
  {
    // Scoped so that the session lock is released before the start, which takes it itself.
    std::lock_guard lock(c.Agent()->Session().Mutex());
    c.Agent()->Session().Document().thinking_registry[ThinkingRegistryKey(provider, "m2")] = {"effort", "low", 0};
  }
  zb::Result<std::string> got = StartTurn("turn-9", Input(std::nullopt));
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(wendrel::app::testing::Eventually([&] { return c.Agent()->Runs().size() == 1; }));
  const domain::TurnStartReq run = c.Agent()->Runs()[0];
  ASSERT_TRUE(run.Input.Unit);
  EXPECT_EQ(run.Input.Unit->Model, "m2");
  EXPECT_EQ(run.Input.Unit->Provider, provider);
  // The window is looked up after the unit was filled in; resolved the other way round it would
  // not be that of m2.
  EXPECT_EQ(run.CompiledContext.ContextWindowSize, 32000);
  EXPECT_EQ(run.Input.ThinkingBudget, 0);  // the registry's effort level
  EXPECT_EQ(run.Input.ReasoningEffort, "low");
}

TEST_F(TurnStartTest, BudgetUpdatesAndUnitChangesPublishWhatChanged) {
  Start({U("m1", provider, 64000), U("m-big", provider, 200000)});
  ASSERT_TRUE(StartTurn("turn-1", Input(domain::ModelUnit{"m-big", provider, ""})));
  // The events of the start are counted here and cut off below, so only the later updates are
  // compared.
  const std::size_t after_start = TurnEvents(c).size();
  const auto budget = [&] {
    return Locked(*c.Agent(), [](session::SessionRecord& rec) { return *rec.Status().ContextBudget; });
  };
  c.Run([&](const wa::ContextPtr& ctx) {
    const TurnPrepHost host = c.Agent()->Run().TurnPrep(ctx);
    // Right after the start nothing is estimated: the change is silent.
    ApplyUnitChange(ctx, host, "turn-1", domain::ModelUnit{"m1", provider, ""});
    // A model no unit lists keeps window and budget.
    ApplyUnitChange(ctx, host, "turn-1", domain::ModelUnit{"gone", "nowhere", ""});
    // An estimate of 0 is ignored and publishes nothing.
    UpdateContextBudgetFromEstimate(ctx, host, "engine-turn", 0);
    UpdateContextBudgetFromEstimate(ctx, host, "engine-turn", 42000);
  });
  std::vector<domain::TurnEvent> events = TurnEvents(c);
  events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(after_start));
  // One budget event for four calls: the first change found no estimated tokens, the second no
  // window, and the zero estimate returned early.
  EXPECT_EQ(Kinds(events), (std::vector<std::string>{"turn.unit_changed", "turn.unit_changed", "turn.context_budget"}));
  ASSERT_EQ(events.size(), 3u);
  // Get returns null if the value is not a string; the empty text then fails the comparison
  // without dereferencing null.
  EXPECT_EQ(events[1].Payload.at("model").Get<std::string>() ? *events[1].Payload.at("model").Get<std::string>() : "",
            "gone");
  // An estimate is published under the turn id the engine passes, not under the active turn.
  EXPECT_EQ(events[2].TurnID, "engine-turn");
  ASSERT_TRUE(events[2].ContextBudget);
  EXPECT_EQ(events[2].ContextBudget->EstimatedTokens, 42000);
  EXPECT_EQ(events[2].ContextBudget->ContextWindowSize, 64000);
  // 65 percent of the window set by the first change: 64000 * 65 / 100 = 41600.
  EXPECT_EQ(events[2].ContextBudget->TokenBudget, 41600);
  // The live unit switches even when its window cannot be told, so the unit and the budget's
  // window can come from different models.
  Locked(*c.Agent(), [&](session::SessionRecord& rec) { EXPECT_EQ(rec.Status().Unit.Model, "gone"); });

  // Reported usage: input and cache tokens; a new window recomputes once.
  domain::UsageData usage;
  usage.InputTokens = 1000;
  usage.CacheReadInputTokens = 5000;
  usage.CacheCreationInputTokens = 200;
  // Differs from the current 64000, so the usage update recomputes the budget as well as the token
  // count.
  usage.MaxContextLength = 200000;
  c.Run([&](const wa::ContextPtr& ctx) {
    const TurnPrepHost host = c.Agent()->Run().TurnPrep(ctx);
    UpdateContextBudgetFromUsage(ctx, host, &usage);
    // A reply without usage returns at once and leaves the numbers of the call before it.
    UpdateContextBudgetFromUsage(ctx, host, nullptr);
  });
  // 1000 + 5000 + 200 = 6200, replacing the estimate of 42000 and not adding to it.
  EXPECT_EQ(budget().EstimatedTokens, 6200);
  EXPECT_EQ(budget().ContextWindowSize, 200000);
  EXPECT_EQ(budget().TokenBudget, 130000);
  events = TurnEvents(c);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Kind, "turn.context_budget");
  EXPECT_EQ(events.back().TurnID, "turn-1");  // the active turn
}

TEST(CalibrationTest, TheFirstSampleMakesTheCalibrationAndEverySampleIsSaved) {
  AgentContainer c;
  c.Spawn();
  c.Run([&](const wa::ContextPtr& ctx) {
    const TurnPrepHost host = c.Agent()->Run().TurnPrep(ctx);
    // A pair with an estimate of 0 does not count as a sample, yet the call still creates the
    // calibration and saves the document.
    CalibrateAndSave(ctx, host, {}, 0, 1300);
  });
  tokenest::CalibrationSnapshot snap;
  {
    std::lock_guard lock(c.Agent()->Session().Mutex());
    ASSERT_TRUE(c.Agent()->Session().Document().calibration);
    snap = c.Agent()->Session().Document().calibration->Snapshot();
  }
  EXPECT_EQ(snap.LatinCoef, 0.25);
  EXPECT_EQ(snap.CJKCoef, 1.5);
  EXPECT_EQ(snap.OtherCoef, 0.25);
  // The starting coefficients above are untouched because the pair was not counted.
  EXPECT_EQ(snap.Count, 0);
  // Reads the saved document and not the object in memory, which proves the write took place for
  // the uncounted pair too.
  EXPECT_NE(c.Document().find(R"("tokenCalibration":{"latinCoef":0.25,"cjkCoef":1.5)"), std::string::npos)
      << c.Document();

  c.Run([&](const wa::ContextPtr& ctx) {
    const TurnPrepHost host = c.Agent()->Run().TurnPrep(ctx);
    CalibrateAndSave(ctx, host, {}, 1000, 1300);
    CalibrateAndSave(ctx, host, {}, 500, 600);
  });
  {
    std::lock_guard lock(c.Agent()->Session().Mutex());
    snap = c.Agent()->Session().Document().calibration->Snapshot();
  }
  EXPECT_EQ(snap.Count, 2);
  // 1000 + 500 estimated and 1300 + 600 actual. The 1300 of the uncounted first pair is in neither
  // sum; with it the actual total would be 3200.
  EXPECT_EQ(snap.CumEstimatedTokens, 1500);
  EXPECT_EQ(snap.CumActualTokens, 1900);
}

}  // namespace
}  // namespace quillnest::agent::context
