// Running a turn and ending it: tables for the pure rules; the run, its
// callbacks and the completion through the running agent beside the real
// AI manager and pool actors over the loopback fake provider, with the
// services beyond the agent stood in for by recording doubles.
#include "pkg/actor/agent/children/child_turn.h"
#include "pkg/actor/agent/goal/goal_wing.h"
#include "pkg/actor/agent/run/turn_rules.h"
#include "pkg/actor/agent/run/turn_seat.h"
#include "pkg/actor/agent/run/turn_services.h"
#include "pkg/actor/agent/run/turn_texts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fmt/format.h>

#include "pkg/actor/agent/testing/agent_fixture.h"
#include "pkg/actor/agent/session/agent_chat.h"
#include "pkg/actor/agent/turn/turn_engine.h"
#include "pkg/actor/agent/turn/turn_hooks.h"
#include "pkg/domain/gen/project_part1.h"
#include "pkg/domain/step_fold.h"
#include "pkg/domain/turn_lifecycle.h"
#include "pkg/llmclient/testing/fake_provider.h"
#include "pkg/persist/testing/refusing_store.h"
#include "pkg/actor/agent/run/run_wing.h"

namespace quillnest::agent {
namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
using context::testing::AgentContainer;
using wendrel::app::testing::Eventually;

// Builds a closed step from {block type, text} pairs. The step's own Type stays "text" whatever
// its blocks are, so in these tests a compaction or tool step differs only by its role and block
// types. `seq` matters only where a test checks the number a turn's record takes from its steps.
domain::Step StepOf(std::string id, std::string role, std::vector<std::pair<std::string, std::string>> blocks,
                    std::int64_t seq = 0) {
  domain::Step s;
  s.ID = std::move(id);
  s.Role = std::move(role);
  s.Type = "text";
  s.Closed = true;
  s.Seq = seq;
  for (auto& [type, text] : blocks) {
    domain::ContentBlock b;
    b.Type = type;
    b.Text = text;
    s.Content.push_back(b);
  }
  return s;
}

// The row index wraps in both directions: 21 and -3 both land on row 9, as they do in a table of
// twelve rows (21 - 12 and -3 + 12). The second argument counts the turns already done, so 2 with
// a limit of 5 reads "turn 3 of 5". A limit of zero or less adds no suffix.
TEST(GoalContinueTextTest, RowsWrapAndALimitNamesTheTurnAboutToStart) {
  const std::string row9(kGoalContinueTexts[9]);
  EXPECT_EQ(GoalContinueText(9, 2, 5), row9 + " (turn 3 of 5)");
  EXPECT_EQ(GoalContinueText(21, 2, 5), row9 + " (turn 3 of 5)");
  // A plain C++ remainder of a negative index stays negative, so this row holds the lookup to
  // bringing -3 back into the table before it reads.
  EXPECT_EQ(GoalContinueText(-3, 0, 1), std::string(kGoalContinueTexts[9]) + " (turn 1 of 1)");
  EXPECT_EQ(GoalContinueText(0, 4, 0), std::string(kGoalContinueTexts[0]));
  EXPECT_EQ(GoalContinueText(11, 4, -1), std::string(kGoalContinueTexts[11]));
}

// The summary is gathered from the end of the steps back to the user step that opened the last
// exchange, yet its texts come out in reading order with a blank line between them. Text and
// tool_result blocks count; tool_use and thinking blocks do not.
TEST(SummarizeChildFromStepsTest, TextsOfTheLastExchangeInOrder) {
  struct Case {
    std::string name;
    std::vector<domain::Step> steps;
    std::string want;
  };
  // The second and third rows differ only in what follows the user step. With "new" after it, the
  // walk stops at the user step and "old" is left out; with nothing after it, the walk goes on
  // past it and returns "kept" rather than an empty summary.
  for (const Case& c : std::vector<Case>{
           {"two text blocks, then a tool result",
            {StepOf("u", "user", {{"text", "ask"}}),
             StepOf("a", "assistant", {{"text", "first"}, {"tool_use", "x"}, {"text", "second"}}),
             StepOf("t", "tool", {{"tool_result", "result"}})},
            "first\n\nsecond\n\nresult"},
           {"a user step ends the walk once text was taken",
            {StepOf("a0", "assistant", {{"text", "old"}}), StepOf("u", "user", {{"text", "ask"}}),
             StepOf("a1", "assistant", {{"text", "new"}})},
            "new"},
           {"a user step before any text is passed",
            {StepOf("a0", "assistant", {{"text", "kept"}}), StepOf("u", "user", {{"text", "ask"}})},
            "kept"},
           {"other roles and empty texts are left out",
            {StepOf("s", "system", {{"text", "note"}}), StepOf("a", "assistant", {{"text", ""}, {"thinking", "t"}})},
            ""},
           {"nothing", {}, ""},
       }) {
    EXPECT_EQ(SummarizeChildFromSteps(c.steps), c.want) << c.name;
  }
}

// The second argument is the index of the turn's first step. From 1, "before" falls outside the
// turn and "frame" is dropped because it holds a compaction block, which leaves "answer".
TEST(TurnStepsFromTest, CompactionStepsAreNotTheTurns) {
  const std::vector<domain::Step> steps = {StepOf("before", "user", {{"text", "x"}}),
                                           StepOf("frame", "assistant", {{"compaction", "summary"}}),
                                           StepOf("answer", "assistant", {{"text", "y"}})};
  std::vector<std::string> ids;
  for (const domain::Step& s : TurnStepsFrom(steps, 1)) ids.push_back(s.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"answer"}));
  // A start equal to the number of steps is a valid input, a turn that added none, and gives an
  // empty list.
  EXPECT_TRUE(TurnStepsFrom(steps, 3).empty());
}

// A command counts only at the very start of the text, alone or followed by an argument as in
// "/compact keep the plan". A doubled slash, a word before the command and an unlisted command
// such as "/help" are ordinary text that goes to the model.
TEST(CommandTurnTextTest, OnlyTheCommandsThatAnswerTheirOwnTurn) {
  for (std::string_view text : {"/dream", "/compact", "/compact keep the plan", "/recompact"}) {
    EXPECT_TRUE(IsCommandTurnText(text)) << text;
  }
  for (std::string_view text : {"/help", "dream", "//compact", "please /compact", ""}) {
    EXPECT_FALSE(IsCommandTurnText(text)) << text;
  }
}

// A callable is refused when its mount's scope is "kind-config" or empty. A callable that is
// missing from the map is allowed, so absence and an empty scope mean different things.
// "turn_assess" is allowed although it is mapped to "kind-config" here, because a turn must still
// be able to assess itself.
TEST(CallableScopeTest, ScopesOfTheMountThatBringsTheCallable) {
  const std::map<std::string, std::string> scopes = {{"project.read", "project"}, {"kc.tool", "kind-config"},
                                                     {"bare.tool", ""},           {"turn_assess", "kind-config"},
                                                     {"app.tool", "app"},         {"dep.tool", "dependency"}};
  struct Case {
    std::string callable;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"project.read", true},
                                         {"kc.tool", false},
                                         {"bare.tool", false},
                                         {"unknown.tool", true},
                                         {"turn_assess", true},
                                         {"app.tool", true},
                                         {"dep.tool", true}}) {
    EXPECT_EQ(CallableScopeAllowed(scopes, c.callable), c.want) << c.callable;
  }
}

// What the services beyond the agent saw.
struct Seen {
  std::mutex mu;  // guards everything below
  std::vector<std::string> calls;
  WorktreeCheck worktree;
  std::vector<domain::ForkResult> delivered;
  // A successful empty summary unless a test sets another. With this default
  // AChildDeliversItsTextAndEnds expects the turn's own text to be delivered, so an empty summary
  // does not replace it.
  zb::Result<std::string> explore_summary = std::string();
  int touches = 0;
  int route_records = 0;

  // Takes the mutex itself, and a std::mutex cannot be locked twice by one thread, so a double
  // must call this before it locks `mu` for its other fields.
  void Add(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
  // Returns a copy, so a test compares the list without holding the mutex while the agent may
  // still be adding to it.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

// A delegated child's services, recorded: its activity, summary and
// delivered result; its counters and parent's mode as the test sets them.
struct RecordingChild final : ChildTurnServices {
  explicit RecordingChild(std::shared_ptr<Seen> seen) : seen(std::move(seen)) {}
  // The seat of a child reads its permission mode through this;
  // AChildsHeartbeatStampsThroughALongBatchThenStops sets it to "auto" and expects the seat to
  // answer the same.
  std::optional<std::string> ParentPermissionMode() const override { return parent_mode; }
  void TouchActivity() override {
    std::lock_guard lock(seen->mu);
    ++seen->touches;
  }
  domain::ForkResult Counters() override { return counters; }
  zb::Result<std::string> RunExploreSummary(const wa::ContextPtr&, std::string_view text) override {
    // Recorded before the lock below is taken, since Add locks the same mutex.
    seen->Add(fmt::format("explore_summary [{}]", text));
    std::lock_guard lock(seen->mu);
    return seen->explore_summary;
  }
  // Kept apart from `calls` as the whole result, so that a test can check the summary, the
  // counters and the file changes one by one.
  void DeliverExploreComplete(const wa::ContextPtr&, const domain::ForkResult& r) override {
    std::lock_guard lock(seen->mu);
    seen->delivered.push_back(r);
  }
  const std::shared_ptr<Seen> seen;
  std::optional<std::string> parent_mode;  // nullopt: the child's own
  domain::ForkResult counters;
};

// The completion's goal, card and worktree calls, recorded; the worktree
// check answers what the test sets, the goal is cleared by the agent's own
// goal wing when `own_clear_goal`.
struct RecordingEnd final : TurnEndServices {
  RecordingEnd(std::shared_ptr<Seen> seen, AgentContainer& c) : seen(std::move(seen)), c(c) {}
  zb::Status ClearGoal(const wa::ContextPtr& ctx) override {
    // The agent's own goal wing changes the session and saves it, which
    // AnEndTheStoreRefusesIsNotToldAndRunsNothingOn needs so that the refusal strikes the goal's
    // end. Nothing is recorded on this path, so "clear_goal" is missing from that test's expected
    // calls. The other path records the call and leaves the goal in the session.
    if (own_clear_goal) return c.Agent()->Goal().ClearGoal(ctx);
    seen->Add("clear_goal");
    return {};
  }
  void EmitGoalCompletedStep(const wa::ContextPtr&, std::string_view turn, std::string_view reason) override {
    seen->Add(fmt::format("goal_completed {} [{}]", turn, reason));
  }
  zb::Status SetCardStatus(const wa::ContextPtr&, std::string_view card, std::string_view status,
                           std::string_view expected, const std::vector<std::string>& evidence) override {
    // The entry reads "wiki <card> <status> [<expected>] <evidence count>". "wiki card-9
    // pending_review [doing] 1" is a change made only from "doing" with one piece of evidence;
    // empty brackets mean that no present status was demanded.
    seen->Add(fmt::format("wiki {} {} [{}] {}", card, status, expected, evidence.size()));
    return {};
  }
  // Leaves no entry in `calls`, so a test that expects no calls after a rejected hand-off still
  // allows for the check itself.
  WorktreeCheck CheckWorktreeClean(const wa::ContextPtr&) override {
    std::lock_guard lock(seen->mu);
    return seen->worktree;
  }
  void FreezeReviewChangeset(const wa::ContextPtr&) override { seen->Add("freeze"); }
  void AutoMergeWorktree(const wa::ContextPtr&, std::string_view turn) override {
    seen->Add(fmt::format("merge {}", turn));
  }
  const std::shared_ptr<Seen> seen;
  // Bound while the fixture's container is not yet constructed, because the fixture declares it
  // after this double. The constructor may therefore only bind the reference; it is used once the
  // agent runs.
  AgentContainer& c;
  bool own_clear_goal = false;
};

// The agent's own routes, the units recorded counted.
struct CountingRoutes final : RouteServices {
  CountingRoutes(std::shared_ptr<Seen> seen, AgentContainer& c) : seen(std::move(seen)), c(c) {}
  std::vector<dispatch::DispatchTarget> ResolveTargets(const wa::PureContextPtr& ctx,
                                                       const domain::ModelSlot& slot) override {
    // Targets come from the agent itself, so a run in these tests reaches the pool and the fake
    // provider by the real routes.
    return c.Agent()->ResolveTargets(ctx, slot);
  }
  // Counts the route and answers true without passing it to the agent. The change of the turn's
  // unit that TheCallbacksReachTheAgent sees is therefore the seat's doing and not a result of
  // this call.
  bool RecordRouteUnit(const wa::ContextPtr&, const domain::ModelUnit&) override {
    std::lock_guard lock(seen->mu);
    ++seen->route_records;
    return true;
  }
  bool DemoteFailedRouteUnit(const wa::ContextPtr& ctx, const domain::ModelUnit& unit) override {
    return c.Agent()->DemoteFailedRouteUnit(ctx, unit);
  }
  const std::shared_ptr<Seen> seen;
  AgentContainer& c;
};

// The agent's own requests, unless the test scripts them: the system
// prompt's assembly cancelling the running turn, the in-turn compaction
// failing until `compact_ok` and compiling one user message.
struct ScriptedRequest final : RequestServices {
  explicit ScriptedRequest(AgentContainer& c) : c(c) {}
  std::pair<std::string, std::vector<domain::SystemContentBlock>> AssembleSystemPrompt(
      const domain::CompiledInstructions* instructions, const std::vector<domain::ContentBlock>& hot) override {
    if (!cancel_while_assembling) return c.Agent()->Run().Request().AssembleSystemPrompt(instructions, hot);
    // The user cancels while the request is being built.
    if (std::shared_ptr<turn::TurnEngine> e = c.Agent()->TurnEngine()) e->Cancel();
    return {};
  }
  domain::SharedMessages CompileDispatchMessages(const wa::PureContextPtr& ctx) const override {
    // Whether the pointer is null chooses between the agent and the script; the value behind it
    // only decides if the scripted compaction succeeds. A script still set to false therefore
    // compiles the scripted message too.
    if (!compact_ok) return c.Agent()->Run().Request().CompileDispatchMessages(ctx);
    // The message has neither an ID nor an index of its own, so the test can see which of the two
    // the seat fills in when it loads the compiled history into the engine.
    domain::ChatMessage m;
    m.Role = "user";
    return domain::Share({m});
  }
  zb::Status CompactAsStep(const wa::ContextPtr& ctx, std::string_view turn_id, std::string_view trigger,
                           std::string_view step_id) override {
    if (!compact_ok) return c.Agent()->Run().Request().CompactAsStep(ctx, turn_id, trigger, step_id);
    // Fails before the trigger is checked, so a failed attempt says nothing about the trigger; the
    // "auto" of an in-turn compaction is verified on the successful call.
    if (!compact_ok->load()) return zb::Fail(zb::Error("summarizer down"));
    EXPECT_EQ(trigger, "auto");
    return {};
  }
  AgentContainer& c;
  bool cancel_while_assembling = false;
  // Shared with the test, which flips it between two calls of the seat's Compact.
  std::shared_ptr<std::atomic<bool>> compact_ok;  // null: the agent's own compaction
};

// A pool entry for one model of one provider. Value initialisation leaves the fields that are not
// set here at zero or empty instead of indeterminate.
domain::ManualCallableUnit U(std::string model, std::string provider) {
  domain::ManualCallableUnit u{};
  u.Model = std::move(model);
  u.ProviderName = std::move(provider);
  u.MaxContextLength = 64000;
  return u;
}

// Joins the base, the running test's name and a counter that grows through the whole process, as
// in "prov-AStaleRunBuildsNoEngine-0". The name keeps tests from sharing a provider's state. It
// must be called while a test is current, since gtest has no test info outside one; a fixture
// member's initialiser meets that.
std::string Unique(std::string_view base) {
  static std::atomic<int> n{0};
  return std::string(base) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
         std::to_string(n++);
}

domain::Turn TurnRecord(std::string id, std::string role, std::string input = "", std::string state = "") {
  domain::Turn t;
  t.ID = std::move(id);
  t.Role = std::move(role);
  t.UserInput = std::move(input);
  t.State = std::move(state);
  return t;
}

domain::TurnTask Task(std::string id, std::string status) {
  domain::TurnTask t;
  t.ID = std::move(id);
  // Reads the ID from the task because the parameter has been moved from by now.
  t.Subject = "task " + t.ID;
  t.Status = std::move(status);
  return t;
}

// Runs `f` on the session's record under the session's mutex. The plain `auto` return type drops
// references, so what a test gets back is a copy that stays valid after the mutex is released.
template <class F>
auto Locked(Actor& a, F f) {
  std::lock_guard lock(a.Session().Mutex());
  return f(a.Session().Record());
}

// What the scripted project's reader takes.
struct ReadReq {
  // The field is spelled like the key in the tool's input schema and in the scripted call's
  // arguments; the three have to change together or the reader gets no path.
  std::string Path;
};
ZARVO_RECORD(ReadReq, "agentturntest", ZARVO_FIELD(Path, "Path", ""));

// Tests drive the agent in two ways. Some start a real turn with StartTurnWithName, let it run
// against the fake provider and wait for the run's log lines. Others use Session to write the
// state a finished turn would leave and Complete to hand the agent the result, so that the
// completion is tested without a model.
class TurnRunTest : public ::testing::Test {
 protected:
  void Start(std::function<void(Actor::Config&)> edit = {}) {
    // The pool offers the model "m1" under this test's own provider name before the agent is
    // spawned, so a turn started right away finds a target.
    c.Pool("system", {U("m1", provider)});
    c.Spawn("coder", [&](Actor::Config& cfg) {
      cfg.turn_services = services;
      // The test's edit comes last, so it can replace what was set before it and can wrap the
      // store the container has already put in the config.
      if (edit) edit(cfg);
    });
  }
  // The session as a completion finds it: `turns` with the last one the
  // active turn "turn-1", the head at `head`.
  void Session(std::vector<domain::Turn> turns, std::int32_t head,
               std::function<void(session::SessionRecord&)> more = {}) {
    Actor& a = *c.Agent();
    std::lock_guard lock(a.Session().Mutex());
    session::SessionRecord& rec = a.Session().Record();
    rec.Turns().Turns = std::move(turns);
    rec.Turns().ActiveHead = head;
    // The steps already in the session count as earlier than "turn-1". Those that `more` appends
    // afterwards lie past this mark and are the turn's own. A test that wants earlier steps as
    // well appends them in `more` and sets the mark again.
    rec.Status().StartStepCount = static_cast<int>(rec.Steps().size());
    rec.Status().TurnID = "turn-1";
    a.SetActiveTurnRef("turn-1");
    // Runs last and under the lock, so a test can override anything set above, as
    // AChildDeliversItsTextAndEnds does with the step count.
    if (more) more(rec);
  }
  domain::AgentTurnCompleteReq Done(std::string state = "completed", std::string decision = "") {
    domain::AgentTurnCompleteReq req;
    req.Turn.ID = "turn-1";
    req.Turn.State = std::move(state);
    // Without a decision the request carries no assessment at all, which is how a turn that
    // declared nothing arrives.
    if (!decision.empty()) {
      domain::TurnAssessment a;
      a.Decision = std::move(decision);
      // The surrounding spaces and the line break are there to be trimmed: the goal's closing step
      // is expected to say "[all done]".
      a.Reason = "  all done \n";
      a.Evidence = {"tests pass"};
      req.Turn.Assessment = a;
    }
    return req;
  }
  void Complete(const domain::AgentTurnCompleteReq& req) {
    // Calls the handler directly and expects success. The ASSERT leaves only the lambda, so a
    // failed completion marks the test failed but the code after Complete still runs. A test that
    // wants the completion's error goes through the container's Call instead.
    c.Run([&](const wa::ContextPtr& ctx) { ASSERT_TRUE(c.Agent()->Run().HandleTurnComplete(ctx, req)); });
  }
  // The texts of the turns started since the last call, in order.
  std::vector<std::string> Started(std::size_t want) {
    // Waits for at least `want` new runs but returns every run not yet reported. A start too many
    // that is already there then shows up as an extra text in the caller's comparison.
    EXPECT_TRUE(Eventually([&] { return c.Agent()->Runs().size() >= runs_seen + want; }));
    std::vector<std::string> out;
    const std::vector<domain::TurnStartReq> runs = c.Agent()->Runs();
    for (std::size_t i = runs_seen; i < runs.size(); ++i) out.push_back(runs[i].Input.Text);
    // Moves the mark past everything returned, so the next call reports later starts only, and a
    // final check of the run count against this mark proves that nothing else started.
    runs_seen = runs.size();
    return out;
  }
  // Returns a copy made under the session's mutex, or nullopt when no turn has the ID, so callers
  // test it before reading.
  std::optional<domain::Turn> Record(std::string_view id) {
    return Locked(*c.Agent(), [&](session::SessionRecord& rec) -> std::optional<domain::Turn> {
      for (const domain::Turn& t : rec.Turns().Turns) {
        if (t.ID == id) return t;
      }
      return std::nullopt;
    });
  }

  // The order of these members matters. The doubles come before the container, so they are
  // destroyed after it, and the agent can still reach them through the raw pointers in `services`
  // while it shuts down. They are built with a reference to a container that does not exist yet,
  // which holds as long as their constructors only store it.
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  RecordingChild child{seen};
  RecordingEnd end{seen, c};
  CountingRoutes routes{seen, c};
  ScriptedRequest request{c};
  std::shared_ptr<TurnServices> services = std::make_shared<TurnServices>(TurnServices{.request = &request,
                                                                                       .routes = &routes,
                                                                                       .turn_end = &end,
                                                                                       .dreams = nullptr,
                                                                                       .confirmations = {},
                                                                                       .children = &child});
  // A project whose reader answers "contents of <path>" and counts its
  // reads, offered to the turn as "project_read", and a model that reads
  // a.txt once, then answers "Read it.".
  void OfferAProjectReadOfATxt(std::shared_ptr<std::atomic<int>> reads) {
    // The counter is captured by value as a shared pointer, so the handler and the test keep the
    // same number alive independently of each other.
    c.SpawnScripted("project", [reads](const wa::ContextPtr& pc) -> zb::Status {
      wendrel::app::testing::MustRegister(pc, "project.read", [reads](wa::PureContextPtr, ReadReq req) {
        ++*reads;
        return std::string("contents of " + req.Path);
      });
      // The roots the turn judges the read's path against.
      wendrel::app::testing::MustRegister(pc, "project.info", [](wa::PureContextPtr) {
        return domain::ProjectInfoResp{{domain::ProjectInfoRoot{"proj", "/nonexistent-root/proj"}}};
      });
      return pc->RegisterDomain("project").Expose();
    });
    // The callback edits the start request before the turn runs. Setting the capabilities here
    // gives the model exactly one tool, whatever the agent would have compiled.
    c.RunTurns([](domain::TurnStartReq& req) {
      domain::ToolSpec read;
      // The model calls the tool by this name, with an underscore, and the turn maps it to the
      // callable "project.read" that the scripted project registered. The name must match the one
      // in the scripted reply below.
      read.Name = "project_read";
      read.CallableID = "project.read";
      read.ServiceName = "project";
      read.EffectKind = "none";
      read.InputSchema = R"({"type":"object","properties":{"Path":{"type":"string"}}})";
      req.CompiledContext.Capabilities = domain::CompiledCapabilities{{read}};
    });
    llmclient::testing::FakeProvider& fake = llmclient::testing::FakeProvider::Shared();
    // The fake provider is shared between tests, so replies left over from an earlier test have to
    // go before new ones are scripted.
    fake.Reset();
    // Replies are given out in the order they are scripted. The first ends with the finish reason
    // "tool_calls", which makes the turn run the tool and send a second request; the next reply
    // answers that one. The arguments are JSON inside a JSON string, hence the escaped quotes.
    fake.Script(llmclient::testing::ChatScript(
        {R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"project_read","arguments":"{\"Path\":\"a.txt\"}"}}]}}]})",
         R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"}));
    fake.Script(llmclient::testing::ChatScript({R"({"choices":[{"index":0,"delta":{"content":"Read it."}}]})",
                                                R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"}));
  }
  // Starts a turn for the user's "read a.txt"; its id.
  std::string StartTheReadTurn() {
    std::string turn;
    // The user's turn is recorded first and the run then started for the same input. The result is
    // dereferenced without a check because these tests expect the start to succeed; the outcome of
    // the run is read later from the turn's record.
    c.Run([&](const wa::ContextPtr& ctx) {
      domain::TurnInput in;
      in.Text = "read a.txt";
      (void)session::CreateUserTurn(ctx, c.Agent()->Session(), in);
      turn = *c.Agent()->Run().StartTurnWithName(ctx, "", in);
    });
    return turn;
  }

  // Declared after the doubles so that it is destroyed before them; the agent holds raw pointers
  // to them.
  AgentContainer c{/*with_manager=*/true};
  const std::string provider = Unique("prov");
  // How many of the agent's runs Started has already reported. Tests that never call it leave it
  // at zero, so comparing the run count with it means that nothing started.
  std::size_t runs_seen = 0;
};

TEST_F(TurnRunTest, ATurnRunsThroughThePoolAndIsRecordedOnce) {
  Start();
  c.RunTurns();
  llmclient::testing::FakeProvider& fake = llmclient::testing::FakeProvider::Shared();
  fake.Reset();
  fake.Script(llmclient::testing::ChatScript(
      {R"({"choices":[{"index":0,"delta":{"content":"Hello there."}}]})",
       R"({"choices":[],"usage":{"prompt_tokens":40,"completion_tokens":3,"total_tokens":43}})",
       R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"}));
  fake.Script(llmclient::testing::ChatScript({R"({"choices":[{"index":0,"delta":{"content":"Next."}}]})",
                                              R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"}));
  // Three leftovers are planted before the run: two answer flags and a switch to another unit.
  // This turn consumes none of them, so the checks at the end show that finishing a turn clears
  // them instead of passing them on.
  c.Agent()->PendingApproval().store(true);
  c.Agent()->PendingAskUser().store(true);
  c.Agent()->SetPendingChangeUnit(domain::ModelUnit{"m2", provider, ""});

  std::string turn;
  c.Run([&](const wa::ContextPtr& ctx) {
    domain::TurnInput in;
    in.Text = "hi";
    (void)session::CreateUserTurn(ctx, c.Agent()->Session(), in);
    // A second user turn waits behind the first.
    domain::TurnInput next;
    next.Text = "and then";
    (void)session::CreateUserTurn(ctx, c.Agent()->Session(), next);
    zb::Result<std::string> started = c.Agent()->Run().StartTurnWithName(ctx, "", in);
    ASSERT_TRUE(started) << started.error().Text();
    turn = *started;
  });
  // Two finished runs are awaited although the test starts only one; the second is the queued user
  // turn, which the agent must start by itself.
  ASSERT_TRUE(Eventually([&] { return c.LogCount(kLogRunFinished) == 2; }));
  // The waiting turn started at the end of the first run and ran after it:
  // the first run ended with a turn active, before the second began.
  std::vector<std::string> order;
  bool active_at_first_end = false;
  for (const session::testing::LogLine& l : c.Logs()) {
    if (l.message != kLogRunStarting && l.message != kLogRunFinished) continue;
    // With one entry in `order`, only the first start has been seen, so this is the first run's
    // finish line.
    if (l.message == kLogRunFinished && order.size() == 1) {
      // The log's arguments alternate between key and value, and the bound keeps a trailing key
      // without a value from being read past. Get gives null when the type differs, so the value
      // is tested before it is read.
      for (std::size_t i = 0; i + 1 < l.args.size(); i += 2) {
        const auto* key = l.args[i].Get<std::string>();
        const auto* value = l.args[i + 1].Get<bool>();
        if (key && *key == "activeTurnRef" && value) active_at_first_end = *value;
      }
    }
    order.push_back(std::string(l.message));
  }
  EXPECT_EQ(order, (std::vector<std::string>{std::string(kLogRunStarting), std::string(kLogRunFinished),
                                             std::string(kLogRunStarting), std::string(kLogRunFinished)}));
  EXPECT_TRUE(active_at_first_end);

  const std::optional<domain::Turn> rec = Record(turn);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->State, "completed");
  ASSERT_TRUE(rec->Usage);
  // The numbers are those of the usage chunk in the first script: 40 prompt tokens and 3
  // completion tokens.
  EXPECT_EQ(rec->Usage->InputTokens, 40);
  EXPECT_EQ(rec->Usage->OutputTokens, 3);
  ASSERT_EQ(rec->RequestStats.size(), 1u);
  EXPECT_NE(rec->Seq, 0);
  std::vector<domain::SessionRequestRecord> ledger;
  for (const domain::SessionRequestRecord& r : c.Agent()->Storage().RequestRecords()) {
    // The ledger covers the whole session, and the queued turn made a request of its own, so the
    // records are narrowed to the first turn before they are counted.
    if (r.TurnID == turn) ledger.push_back(r);
  }
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger[0].Kind, "llm");
  // The ledger and the turn's record share the request's ID, which is what ties the two together.
  EXPECT_EQ(ledger[0].ID, rec->RequestStats[0].ID);
  EXPECT_TRUE(c.Agent()->GetActiveTurnRef().empty());

  // The answer is a step of the turn, and the turn's files are written.
  const bool answered = Locked(*c.Agent(), [&](session::SessionRecord& r) {
    for (const domain::Step& s : r.Steps()) {
      if (s.TurnID != turn) continue;
      for (const domain::ContentBlock& b : s.Content) {
        if (b.Text == "Hello there.") return true;
      }
    }
    return false;
  });
  EXPECT_TRUE(answered);
  namespace fs = std::filesystem;
  EXPECT_TRUE(fs::exists(fs::path(c.Agent()->Storage().TurnsDir()) / (turn + ".json")));
  EXPECT_TRUE(fs::exists(fs::path(c.Agent()->Storage().StepsDir()) / (turn + ".jsonl")));

  // "step" and "turn" events went out from the run.
  int steps = 0;
  std::vector<std::string> turn_kinds;
  for (const auto& [kind, payload] : c.Events()) {
    if (const auto* e = payload.Get<domain::StepEvent>(); e && kind == "step" && e->TurnID == turn) ++steps;
    if (const auto* e = payload.Get<domain::TurnEvent>(); e && kind == domain::kTurnEventKind) {
      turn_kinds.push_back(e->Kind);
    }
  }
  EXPECT_GT(steps, 0);
  // One completion for each of the two turns; a turn completed twice would make it three.
  EXPECT_EQ(std::count(turn_kinds.begin(), turn_kinds.end(), "turn.completed"), 2);

  // The answer flags and the unit switch the turn did not take are gone.
  EXPECT_FALSE(c.Agent()->PendingApproval().load());
  EXPECT_FALSE(c.Agent()->PendingAskUser().load());
  EXPECT_FALSE(c.Agent()->TakePendingChangeUnit());
  // The engine belongs to a run and is gone once the run has ended, so a later caller finds null
  // and not a finished engine.
  EXPECT_FALSE(c.Agent()->TurnEngine());
  EXPECT_EQ(c.LogCount(kLogTurnCompleted), 2);
}

// A provider that refuses the turn's request: the turn fails with the
// provider's own words, and they reach the turn's record, its "turn.failed"
// event and a step of the turn, where the page shows why.
TEST_F(TurnRunTest, AProviderRefusalFailsTheTurnWithTheProvidersReason) {
  Start();
  c.RunTurns();
  llmclient::testing::FakeProvider& fake = llmclient::testing::FakeProvider::Shared();
  fake.Reset();
  // Scripted as a whole HTTP answer and not as a stream. The body is JSON inside a JSON string,
  // and its message is the part the turn has to report.
  fake.Script(R"({"status":401,"headers":{},"body":"{\"error\":{\"message\":\"invalid api key\"}}"})");
  std::string turn;
  c.Run([&](const wa::ContextPtr& ctx) {
    domain::TurnInput in;
    in.Text = "hi";
    (void)session::CreateUserTurn(ctx, c.Agent()->Session(), in);
    zb::Result<std::string> started = c.Agent()->Run().StartTurnWithName(ctx, "", in);
    ASSERT_TRUE(started) << started.error().Text();
    turn = *started;
  });
  ASSERT_TRUE(Eventually([&] { return c.LogCount(kLogRunFinished) == 1; }));
  // The status code followed by the message from the body. The checks below search for this text
  // instead of comparing whole strings, so wording around it may differ between the record, the
  // event and the step.
  constexpr std::string_view kReason = "http 401: invalid api key";

  const std::optional<domain::Turn> rec = Record(turn);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->State, "failed");
  EXPECT_NE(rec->Error.find(kReason), std::string::npos) << rec->Error;
  std::string event_error;
  for (const auto& [kind, payload] : c.Events()) {
    const auto* e = payload.Get<domain::TurnEvent>();
    if (!e || kind != domain::kTurnEventKind || e->TurnID != turn || e->Kind != domain::kTurnEventFailed) continue;
    // The payload holds values of any type; Get returns null for one that is not a string, so both
    // the key and the type are tested before the text is read.
    if (auto it = e->Payload.find("error"); it != e->Payload.end() && it->second.Get<std::string>()) {
      event_error = *it->second.Get<std::string>();
    }
  }
  EXPECT_NE(event_error.find(kReason), std::string::npos) << event_error;
  const std::string step_error = Locked(*c.Agent(), [&](session::SessionRecord& r) {
    for (const domain::Step& st : r.Steps()) {
      if (st.TurnID == turn && !st.Error.empty()) return st.Error;
    }
    return std::string();
  });
  EXPECT_NE(step_error.find(kReason), std::string::npos) << step_error;
}

constexpr std::string_view kReadOnly = "write agent document: Read-only file system";

// A turn that runs to its end while the store refuses its save fails with
// the store's error, in its record and its "turn.failed" event, instead of
// being shown completed and lost at the next start.
TEST_F(TurnRunTest, ATurnTheStoreCannotSaveFailsWithTheStoresError) {
  // Off while the agent starts, so its first saves go through, and switched on just before the
  // turn. The flag is shared with the store inside the agent, which lets the test turn the refusal
  // on and off from outside.
  auto refuse = std::make_shared<std::atomic<bool>>(false);
  Start([refuse](Actor::Config& cfg) {
    cfg.store = std::make_shared<persist::testing::RefusingStore>(cfg.store, refuse, std::string(kReadOnly));
  });
  c.RunTurns();
  llmclient::testing::FakeProvider& fake = llmclient::testing::FakeProvider::Shared();
  fake.Reset();
  fake.Script(llmclient::testing::ChatScript({R"({"choices":[{"index":0,"delta":{"content":"Hello there."}}]})",
                                              R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"}));
  refuse->store(true);
  std::string turn;
  c.Run([&](const wa::ContextPtr& ctx) {
    domain::TurnInput in;
    in.Text = "hi";
    (void)session::CreateUserTurn(ctx, c.Agent()->Session(), in);
    zb::Result<std::string> started = c.Agent()->Run().StartTurnWithName(ctx, "", in);
    ASSERT_TRUE(started) << started.error().Text();
    turn = *started;
  });
  // The run must be over before the store is opened again. Lifting the refusal earlier could let
  // the turn's save through, and the turn would then complete.
  ASSERT_TRUE(Eventually([&] { return c.LogCount(kLogRunFinished) == 1; }));
  refuse->store(false);
  // The expected text is built from the same format as the agent's. fmt::runtime is used because
  // the format is a named constant and not a literal checked at compile time.
  const std::string want = fmt::format(fmt::runtime(kFmtTurnNotSaved), kReadOnly);

  const std::optional<domain::Turn> rec = Record(turn);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->State, "failed");
  EXPECT_EQ(rec->Error, want);
  std::vector<std::string> kinds;
  std::string event_error;
  for (const auto& [kind, payload] : c.Events()) {
    const auto* e = payload.Get<domain::TurnEvent>();
    if (!e || kind != domain::kTurnEventKind || e->TurnID != turn) continue;
    kinds.push_back(e->Kind);
    if (auto it = e->Payload.find("error"); it != e->Payload.end() && it->second.Get<std::string>()) {
      event_error = *it->second.Get<std::string>();
    }
  }
  // Both counts matter: a completion told first and corrected by a failure would still have shown
  // the user a finished turn.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), domain::kTurnEventCompleted), 0);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), domain::kTurnEventFailed), 1);
  EXPECT_EQ(event_error, want);
}

TEST_F(TurnRunTest, ATurnCallsAProjectToolThenAnswers) {
  Start();
  auto reads = std::make_shared<std::atomic<int>>(0);
  OfferAProjectReadOfATxt(reads);
  const std::string turn = StartTheReadTurn();
  ASSERT_TRUE(Eventually([&] { return c.LogCount(kLogRunFinished) == 1; }));
  // Exactly one read: the second request carries the tool's result, and the model answers with
  // text instead of calling again.
  EXPECT_EQ(reads->load(), 1);
  const std::optional<domain::Turn> rec = Record(turn);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->State, "completed") << rec->Error;
  std::vector<std::string> texts;
  Locked(*c.Agent(), [&](session::SessionRecord& r) {
    for (const domain::Step& s : r.Steps()) {
      if (s.TurnID != turn) continue;
      for (const domain::ContentBlock& b : s.Content) {
        if (b.Type == "tool_result" || b.Type == "text") texts.push_back(b.Text);
      }
    }
  });
  EXPECT_NE(std::find(texts.begin(), texts.end(), "contents of a.txt"), texts.end());
  // The last text of the turn is the model's answer, which shows that the result was recorded
  // before it.
  EXPECT_EQ(texts.back(), "Read it.");
}

// A save the store refuses between a turn's steps fails the turn there with
// the store's error: the tool the model asked for is not run on a session
// that cannot be saved.
TEST_F(TurnRunTest, ACheckpointTheStoreRefusesFailsTheTurnBeforeItsTool) {
  auto refuse = std::make_shared<std::atomic<bool>>(false);
  Start([refuse](Actor::Config& cfg) {
    cfg.store = std::make_shared<persist::testing::RefusingStore>(cfg.store, refuse, std::string(kReadOnly));
  });
  auto reads = std::make_shared<std::atomic<int>>(0);
  OfferAProjectReadOfATxt(reads);
  // Switched on only after the project is offered, so the refusal falls on the turn. The model's
  // first reply already asks for the tool, and the checkpoint that comes before the tool runs is
  // what fails.
  refuse->store(true);
  const std::string turn = StartTheReadTurn();
  ASSERT_TRUE(Eventually([&] { return c.LogCount(kLogRunFinished) == 1; }));
  refuse->store(false);
  // The read count stays at zero: the tool's effects would otherwise exist without a session that
  // remembers them.
  EXPECT_EQ(reads->load(), 0);
  const std::optional<domain::Turn> rec = Record(turn);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->State, "failed");
  EXPECT_EQ(rec->Error, fmt::format(fmt::runtime(kFmtTurnNotSaved), kReadOnly));
}

// A store that, once armed, lets `pass` more saves through and then refuses
// every one with the given text, as a disk that fills up between two writes.
class FillingStore final : public persist::Persist {
 public:
  FillingStore(std::shared_ptr<persist::Persist> inner, std::string text)
      : inner_(std::move(inner)), text_(std::move(text)) {}
  // Arm(0) refuses the very next save, and Arm(2) takes two and refuses the third. The store then
  // goes on refusing until Disarm, which sets the count to -1, the value that lets every save pass
  // uncounted.
  void Arm(int pass) { left_.store(pass); }
  void Disarm() { left_.store(-1); }

  // Deletes and loads pass through without touching the count, so `pass` counts saves alone.
  zb::Status Delete(std::string_view name) override { return inner_->Delete(name); }
  zb::Status Load(std::string_view name, persist::ValueRef target) override { return inner_->Load(name, target); }
  zb::Status Save(std::string_view name, persist::ConstValueRef value) override {
    int left = left_.load();
    // The loop takes one from the count without losing a concurrent save. A failed exchange
    // reloads `left`, and the conditions are tested again, so a count that has meanwhile reached
    // zero refuses and one that was disarmed leaves the loop and saves. Armed with 2, saves see 2
    // and 1 and pass; the next sees 0.
    while (left >= 0) {
      if (left == 0) return zb::Fail(zb::Error(text_));
      if (left_.compare_exchange_weak(left, left - 1)) break;
    }
    return inner_->Save(name, value);
  }

 private:
  const std::shared_ptr<persist::Persist> inner_;
  const std::string text_;
  std::atomic<int> left_{-1};
};

// A change after a turn's end that the store refuses: the turn's record is
// not told ended well, a goal's end or review hand-off is taken back and
// not told, a turn made to run next is taken back and not run, and the
// completion answers the store's error.
TEST_F(TurnRunTest, AnEndTheStoreRefusesIsNotToldAndRunsNothingOn) {
  // The goal must really be cleared through the agent's goal wing, because the save that comes
  // with it is the one the second case refuses.
  end.own_clear_goal = true;
  std::shared_ptr<FillingStore> store;
  Start([&](Actor::Config& cfg) {
    store = std::make_shared<FillingStore>(cfg.store, std::string(kReadOnly));
    cfg.store = store;
  });
  c.RunTurns();
  const auto goal = [](std::int32_t max_turns, std::int32_t count) {
    domain::SessionGoal g;
    g.Condition = "ship it";
    g.Confirmed = true;
    g.MaxTurns = max_turns;
    g.TurnCount = count;
    g.BoundTaskCardID = "card-9";
    return g;
  };
  struct Case {
    std::string_view name;
    std::optional<domain::SessionGoal> goal;
    std::optional<WorktreeCheck> worktree;
    std::string decision;
    // With 1 the refusal falls on the turn's own end, so the record turns to "failed". With 2 the
    // record is already held as "completed" and the change after it is refused: the goal's end,
    // the hand-off, the message or the next goal turn.
    int pass;                        // the saves the store takes before it refuses
    std::string_view record;         // the turn's state told and held
    std::vector<std::string> calls;  // what the end asked of others
  };
  // In the goal's case the card is set to done before the goal is cleared, so that call remains in
  // the list. The closing step and the merge come after the refused save and must be absent. A
  // refused hand-off leaves the card and the changeset alone altogether.
  const Case cases[] = {
      {"the turn's record", std::nullopt, std::nullopt, "", 1, "failed", {}},
      {"the goal's end", goal(5, 0), std::nullopt, "complete_candidate", 2, "completed", {"wiki card-9 done [] 0"}},
      {"the review hand-off",
       goal(5, 0),
       WorktreeCheck{true, {}, std::nullopt},
       "ready_for_review",
       2,
       "completed",
       {}},
      {"the message about a dirty tree",
       goal(5, 0),
       WorktreeCheck{false, {"a"}, std::nullopt},
       "ready_for_review",
       2,
       "completed",
       {}},
      {"the next goal turn", goal(3, 1), std::nullopt, "", 2, "completed", {}},
  };
  const std::string not_saved = fmt::format(fmt::runtime(kFmtTurnNotSaved), kReadOnly);
  for (const Case& k : cases) {
    seen->calls.clear();
    if (k.worktree) seen->worktree = *k.worktree;
    // Every case starts from a freshly written session with two turns, so what a former case left
    // behind does not count.
    Session({TurnRecord("u-1", "user", "go"), TurnRecord("turn-1", "assistant", "", "running")}, 0,
            [&](session::SessionRecord& rec) { rec.Raw().Goal = k.goal; });
    // Armed only once the state is in place, so the saves counted are those of the completion.
    store->Arm(k.pass);
    // Sent as a call to the actor, not straight to the handler, so the test sees the error as a
    // caller of "turn_complete" would get it.
    zb::Result<zarvo::schema::Any> got =
        c.Call<zarvo::schema::Any>("turn_complete", zarvo::schema::Any(Done("completed", k.decision)));
    store->Disarm();
    ASSERT_FALSE(got) << k.name;
    EXPECT_NE(got.error().Text().find(fmt::format(fmt::runtime(kFmtChangeNotSaved), kPrefixTurnComplete, kReadOnly)),
              std::string::npos)
        << k.name << ": " << got.error().Text();

    const std::optional<domain::Turn> rec = Record("turn-1");
    ASSERT_TRUE(rec) << k.name;
    EXPECT_EQ(rec->State, k.record) << k.name;
    // The page reads the turn as it is held.
    std::string shown;
    // The snapshot is what readers outside the session's lock see. It has to agree with the
    // record, or the page would show an end that the store never took.
    if (std::shared_ptr<const session::SessionSnapshot> snap = c.Agent()->Snapshot()) {
      for (const domain::Turn& t : snap->turns()) {
        if (t.ID == "turn-1") shown = t.State;
      }
    }
    EXPECT_EQ(shown, k.record) << k.name;
    if (k.record == "failed") {
      EXPECT_EQ(rec->Error, not_saved) << k.name;
    }

    // Nothing after the end is told or kept that the store does not hold.
    EXPECT_EQ(seen->Calls(), k.calls) << k.name;
    Locked(*c.Agent(), [&](session::SessionRecord& r) {
      // Still the two turns the case began with: a turn appended for the message or for the next
      // goal turn has been removed again.
      EXPECT_EQ(r.Turns().Turns.size(), 2u) << k.name;
      ASSERT_EQ(r.Raw().Goal.has_value(), k.goal.has_value()) << k.name;
      if (k.goal) {
        // A hand-off that changed the status in memory must have put the old one back.
        EXPECT_EQ(r.Raw().Goal->Status, k.goal->Status) << k.name;
      }
    });
    EXPECT_EQ(c.Agent()->Runs().size(), runs_seen) << k.name;
  }
}

TEST_F(TurnRunTest, AStaleRunBuildsNoEngine) {
  Start();
  c.RunTurns();
  c.Run([&](const wa::ContextPtr& ctx) {
    // The first request names a turn that is not the active one, the second names none. Both are
    // answered with success and logged as stale: a run that has been overtaken is no error for its
    // sender.
    domain::TurnStartReq req;
    req.TurnID = "turn-gone";
    EXPECT_TRUE(c.Agent()->HandleRun(ctx, req));
    req.TurnID.clear();
    EXPECT_TRUE(c.Agent()->HandleRun(ctx, req));
  });
  EXPECT_EQ(c.LogCount(kLogRunStale), 2);
  EXPECT_EQ(c.LogCount(kLogRunFinished), 0);
  EXPECT_EQ(c.LogCount("turnEngine: run started"), 0);
  EXPECT_FALSE(c.Agent()->TurnEngine());
}

TEST_F(TurnRunTest, ACancelledRunIsNotCompletedHereAndStartsNothing) {
  // The cancel strikes while the engine exists but the first request is still being built, so no
  // reply has to be scripted for this test.
  request.cancel_while_assembling = true;
  Start();
  c.RunTurns();
  llmclient::testing::FakeProvider::Shared().Reset();
  c.Agent()->PendingApproval().store(true);
  std::string turn;
  c.Run([&](const wa::ContextPtr& ctx) {
    domain::TurnInput in;
    in.Text = "hi";
    (void)session::CreateUserTurn(ctx, c.Agent()->Session(), in);
    // A second user turn waits behind the first.
    domain::TurnInput next;
    next.Text = "then this";
    (void)session::CreateUserTurn(ctx, c.Agent()->Session(), next);
    turn = *c.Agent()->Run().StartTurnWithName(ctx, "", in);
  });
  ASSERT_TRUE(Eventually([&] { return c.LogCount(kLogRunCancelled) == 1; }));
  EXPECT_EQ(c.LogCount(kLogTurnCompleted), 0);
  EXPECT_EQ(c.LogCount(kLogRunFinished), 0);
  EXPECT_EQ(c.Agent()->Runs().size(), 1u);           // nothing started after it
  EXPECT_TRUE(c.Agent()->PendingApproval().load());  // kept: the cancel path ends the turn
  // The run leaves the state untouched, since another path ends a cancelled turn; completing it
  // here as well would end it twice.
  EXPECT_EQ(Record(turn)->State, "running");
  EXPECT_FALSE(c.Agent()->TurnEngine());
}

TEST_F(TurnRunTest, TheCallbacksReachTheAgent) {
  auto compact_ok = std::make_shared<std::atomic<bool>>(false);
  // Setting the pointer switches the compaction to the script, which fails until the value is made
  // true further down.
  request.compact_ok = compact_ok;
  Start();
  Locked(*c.Agent(), [&](session::SessionRecord& rec) {
    rec.Raw().Tasks = {Task("a", "pending"), Task("b", "in_progress"), Task("c", "completed"), Task("d", "cancelled")};
    rec.Status().Unit = domain::ModelUnit{"m1", provider, ""};
  });

  c.Run([&](const wa::ContextPtr& ctx) {
    // The seat is built directly on the actor's context without a run or an engine, which is
    // enough for the calls in this block.
    TurnSeat h(c.Agent()->Run(), ctx, "turn-1",
               {{"project.read", "project"}, {"kc.tool", "kind-config"}, {"bare.tool", ""}});
    EXPECT_TRUE(h.AllowsCallableScope("project.read"));
    EXPECT_FALSE(h.AllowsCallableScope("kc.tool"));
    EXPECT_FALSE(h.AllowsCallableScope("bare.tool"));
    EXPECT_TRUE(h.AllowsCallableScope("nobody.brings"));
    EXPECT_TRUE(h.AllowsCallableScope("turn_assess"));

    EXPECT_FALSE(h.HasProjectApproval("p1", "project.write"));
    // A grant is tied to the project and the callable together: "p1" has it afterwards and "p2"
    // does not.
    h.GrantPermission("p1", "project.write");
    EXPECT_TRUE(h.HasProjectApproval("p1", "project.write"));
    EXPECT_FALSE(h.HasProjectApproval("p2", "project.write"));

    EXPECT_FALSE(h.TakePendingToolsChange("m1"));
    // The flag is used up by the first take. Before it is set there is nothing to take, and a
    // second take finds nothing either, so the tools are refreshed once for each request to do so.
    c.Agent()->PendingToolsRefresh().store(true);
    EXPECT_TRUE(h.TakePendingToolsChange("m1"));
    EXPECT_FALSE(h.TakePendingToolsChange("m1"));

    std::vector<std::string> open;
    for (const domain::TurnTask& t : h.UnfinishedTasks()) open.push_back(t.ID);
    EXPECT_EQ(open, (std::vector<std::string>{"a", "b"}));

    // A unit already live only reorders the routes; another provider of the
    // model switches the turn's unit.
    h.OnResolvedUnit(domain::ModelUnit{"", "", ""});
    h.OnResolvedUnit(domain::ModelUnit{"m1", provider, ""});
    EXPECT_EQ(Locked(*c.Agent(), [](session::SessionRecord& r) { return r.Status().Unit.Provider; }), provider);
    h.OnResolvedUnit(domain::ModelUnit{"m1", "other-" + provider, ""});
    EXPECT_EQ(Locked(*c.Agent(), [](session::SessionRecord& r) { return r.Status().Unit.Provider; }),
              "other-" + provider);
    EXPECT_FALSE(h.StartToolHeartbeat());  // a child's only
    EXPECT_EQ(h.LivePermissionMode(), c.Agent()->PermissionMode());
  });
  {
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->route_records, 2);
  }
  int unit_changes = 0;
  for (const auto& [kind, payload] : c.Events()) {
    if (const auto* e = payload.Get<domain::TurnEvent>(); e && e->Kind == domain::kTurnEventUnitChanged) ++unit_changes;
  }
  EXPECT_EQ(unit_changes, 1);

  // Compaction inside the turn: a failure leaves the engine's history as it
  // was; a success replaces it with the compiled session.
  c.Run([&](const wa::ContextPtr& ctx) {
    turn::TurnEngineSetup setup;
    setup.turn_id = "turn-1";
    domain::ChatMessage first;
    first.ID = "m-1";
    first.Role = "user";
    // The next free index is 4, right after this message's 3. The checks below depend on these two
    // numbers.
    first.Idx = 3;
    setup.start_req.CompiledContext.Messages = {first};
    setup.start_req.CompiledContext.NextIdx = 4;
    domain::SummarySegment seg;
    seg.Text = "older";
    setup.start_req.CompiledContext.SummarySegments = {seg};
    // Declared before the seat, so it outlives the seat's raw pointer to it.
    auto engine = std::make_shared<turn::TurnEngine>(std::move(setup));
    engine->History().Load(engine->StartReq().CompiledContext,
                           domain::Share(engine->StartReq().CompiledContext.Messages), domain::ChatMessage{});
    TurnSeat h(c.Agent()->Run(), ctx, "turn-1", {});
    h.SetEngine(engine.get());

    // The failure is passed on in the summarizer's own words, and messages, numbering and
    // summaries all stay as loaded, so the turn could go on with its old history.
    zb::Status failed = h.Compact(ctx, "turn-1", "");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Text(), "summarizer down");
    EXPECT_EQ(engine->History().Messages().size(), 1u);
    EXPECT_EQ(engine->History().Messages()[0].ID, "m-1");
    EXPECT_EQ(engine->History().NextIdx(), 4);
    EXPECT_EQ(engine->History().SummarySegments().size(), 1u);

    compact_ok->store(true);
    ASSERT_TRUE(h.Compact(ctx, "turn-1", ""));
    const std::vector<domain::ChatMessage> now = engine->History().Messages();
    ASSERT_EQ(now.size(), 1u);
    // The compiled message came without an ID and was given one of 32 characters when it entered
    // the history.
    EXPECT_EQ(now[0].ID.size(), 32u);
    EXPECT_EQ(now[0].Idx, 0);  // kept as compiled, counted by the numbering
    // The numbering goes on from the old history instead of starting over: one message added to a
    // next index of 4 gives 5, although the message itself keeps index 0.
    EXPECT_EQ(engine->History().NextIdx(), 5);
    EXPECT_TRUE(engine->History().SummarySegments().empty());  // the session's
  });
}

TEST_F(TurnRunTest, AChildsHeartbeatStampsThroughALongBatchThenStops) {
  child.parent_mode = "auto";
  Start([](Actor::Config& cfg) {
    cfg.identity.child = true;
    cfg.parent_agent_id = "parent-agent";
    cfg.store = nullptr;
  });
  // Held outside the block because the heartbeat has to outlast the seat: the seat is gone when
  // the lambda returns, and the beats go on until this function is called.
  std::function<void()> stop;
  c.Run([&](const wa::ContextPtr& ctx) {
    TurnSeat h(c.Agent()->Run(), ctx, "turn-1", {});
    EXPECT_EQ(h.LivePermissionMode(), "auto");  // the parent's live mode
    stop = h.StartToolHeartbeat();
  });
  ASSERT_TRUE(stop);
  auto touches = [&] {
    std::lock_guard lock(seen->mu);
    return seen->touches;
  };
  // Forty beats in five minutes make an interval of 7.5 seconds, so 7.4 seconds stop just short of
  // the first beat. Each step below then passes exactly one beat: the first ends at 14.9 seconds
  // with one, the fortieth at 307.4 with forty.
  c.Clock().Advance(std::chrono::milliseconds(7400));
  EXPECT_EQ(touches(), 0);
  for (int i = 1; i <= 40; ++i) {  // five minutes of tool calls
    c.Clock().Advance(kChildHeartbeatInterval);
    if (i == 1) {
      EXPECT_EQ(touches(), 1);
    }
  }
  EXPECT_EQ(touches(), 40);
  stop();
  // Long enough for several more beats, so an unchanged count shows that the timer is really gone.
  c.Clock().Advance(std::chrono::seconds(60));
  EXPECT_EQ(touches(), 40);
}

TEST_F(TurnRunTest, CompletionOfAnotherTurnOnlyMovesFinishedTasks) {
  Start();
  Session({TurnRecord("u-1", "user", "go"), TurnRecord("turn-1", "assistant", "", "running")}, 0,
          [](session::SessionRecord& rec) {
            rec.Raw().Tasks = {Task("a", "pending"), Task("c", "completed"), Task("d", "cancelled")};
          });
  domain::AgentTurnCompleteReq other = Done();
  // The session's active turn is "turn-1". A completion for another turn may tidy the task list,
  // but it must not change the active turn, its state or its record.
  other.Turn.ID = "turn-0";
  Complete(other);
  Locked(*c.Agent(), [](session::SessionRecord& rec) {
    ASSERT_EQ(rec.Raw().Tasks.size(), 1u);
    // Completed and cancelled tasks move to the history, which is keyed by task ID; the pending
    // one stays for a turn still to come.
    EXPECT_EQ(rec.Raw().Tasks[0].ID, "a");
    EXPECT_EQ(rec.Raw().TaskHistory.size(), 2u);
    EXPECT_EQ(rec.Raw().TaskHistory.at("d").Status, "cancelled");
    EXPECT_EQ(rec.Turns().Turns.at(1).State, "running");
  });
  EXPECT_EQ(c.Agent()->GetActiveTurnRef(), "turn-1");
  EXPECT_EQ(c.LogCount(kLogTurnCompleted), 0);
}

TEST_F(TurnRunTest, TheRecordListsTheTasksAndTakesTheSeqOfItsFirstStep) {
  Start();
  Session({TurnRecord("u-1", "user", "go"), TurnRecord("turn-1", "assistant", "", "running")}, 0,
          [](session::SessionRecord& rec) {
            rec.Raw().Tasks = {Task("a", "pending"), Task("d", "cancelled")};
            // This step comes first with number 5 but is a compaction, so the record takes 7 from
            // the answer behind it.
            rec.AppendStep(StepOf("frame", "assistant", {{"compaction", "summary"}}, 5));
            rec.AppendStep(StepOf("answer", "assistant", {{"text", "done"}}, 7));
          });
  domain::AgentTurnCompleteReq req = Done();
  domain::UsageData usage;
  usage.InputTokens = 10;
  req.Turn.Usage = usage;
  for (std::string id : {"r1", "r2"}) {
    domain::TurnRequestStat stat;
    stat.ID = id;
    req.Turn.RequestStats.push_back(stat);
  }
  Complete(req);
  const std::optional<domain::Turn> rec = Record("turn-1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->State, "completed");
  EXPECT_EQ(rec->Seq, 7);
  // The record lists the cancelled task too, so the list is taken before the finished tasks move
  // to the history.
  ASSERT_EQ(rec->Tasks.size(), 2u);
  EXPECT_EQ(rec->Tasks[1].Status, "cancelled");
  Locked(*c.Agent(), [](session::SessionRecord& r) {
    EXPECT_EQ(r.Raw().TaskHistory.count("d"), 1u);
    // The head moves from the user's turn at index 0 to the finished turn at index 1; queued turns
    // are looked for after it.
    EXPECT_EQ(r.Turns().ActiveHead, 1);
  });
  const std::vector<domain::SessionRequestRecord> ledger = c.Agent()->Storage().RequestRecords();
  ASSERT_EQ(ledger.size(), 2u);
  EXPECT_EQ(ledger[0].ID, "r1");
  // The ledger numbers the requests in the order the turn reported them.
  EXPECT_LT(ledger[0].Seq, ledger[1].Seq);
  EXPECT_TRUE(c.Agent()->GetActiveTurnRef().empty());

  // A turn without steps gets a fresh number.
  Session({TurnRecord("u-1", "user", "go"), TurnRecord("turn-1", "assistant", "", "running")}, 0,
          [](session::SessionRecord& r) { r.Raw().NextSeq = 50; });
  Complete(Done());
  EXPECT_EQ(Record("turn-1")->Seq, 50);
}

TEST_F(TurnRunTest, UnderAWorkflowTheTurnWaitsAndAnUnknownStateCompletes) {
  Start();
  Session({TurnRecord("u-1", "user", "go"), TurnRecord("turn-1", "assistant", "", "running"),
           TurnRecord("u-2", "user", "queued")},
          0, [](session::SessionRecord& rec) {
            rec.Raw().ActiveWorkflow = domain::ActiveWorkflow{"map-1", ""};
          });
  // The request says "completed", but while a workflow is active the turn is kept as "waiting" and
  // stays the active one. Nothing may start beside it, neither the queued user turn nor a goal
  // turn.
  Complete(Done());
  EXPECT_EQ(Record("turn-1")->State, "waiting");
  EXPECT_EQ(c.Agent()->GetActiveTurnRef(), "turn-1");
  c.Run([&](const wa::ContextPtr& ctx) {
    c.Agent()->Run().MaybeAutoStartTurn(ctx);
    EXPECT_FALSE(c.Agent()->Run().StartNextGoalTurn(ctx));
  });
  EXPECT_TRUE(c.Agent()->Runs().empty());

  Session({TurnRecord("u-1", "user", "go"), TurnRecord("turn-1", "assistant", "", "running")}, 0,
          [](session::SessionRecord& rec) { rec.Raw().ActiveWorkflow.reset(); });
  // A state the completion does not know is recorded as "completed" and logged, so the turn does
  // not remain active for ever.
  Complete(Done("stopped"));
  EXPECT_EQ(Record("turn-1")->State, "completed");
  EXPECT_EQ(c.LogCount(kLogUnknownTerminal), 1);
}

TEST_F(TurnRunTest, WhatRunsNextInItsOrder) {
  Start();
  // The goal is confirmed and bound to a card, so both its continuation and its card changes can
  // be seen; the cases vary only the limit and the turns already counted.
  auto goal = [](std::int32_t max_turns, std::int32_t count) {
    domain::SessionGoal g;
    g.Condition = "ship it";
    g.Confirmed = true;
    g.MaxTurns = max_turns;
    g.TurnCount = count;
    g.BoundTaskCardID = "card-9";
    return g;
  };
  const std::vector<domain::Turn> plain = {TurnRecord("u-1", "user", "go"),
                                           TurnRecord("turn-1", "assistant", "", "running")};

  // Messages for the finished turn beat a queued user turn and the goal.
  Session({TurnRecord("u-1", "user", "go"), TurnRecord("u-2", "user", "queued"),
           TurnRecord("turn-1", "assistant", "", "running")},
          0, [&](session::SessionRecord& rec) { rec.Raw().Goal = goal(5, 0); });
  {
    std::lock_guard lock(c.Agent()->Session().Mutex());
    domain::PendingSubmit p;
    p.ID = "p1";
    p.Text = "one more thing";
    // Pending messages are keyed by the turn they were sent to, so only those for the finished
    // turn are promoted to a turn of their own.
    c.Agent()->Session().Document().pending_submits["turn-1"] = {p};
  }
  Complete(Done("completed", "complete_candidate"));
  EXPECT_EQ(Started(1), (std::vector<std::string>{"one more thing"}));
  // The assessment said the goal was complete, yet nothing was closed: with new input from the
  // user the goal has to wait.
  EXPECT_TRUE(seen->Calls().empty());
  EXPECT_EQ(c.LogCount(kLogResidualPromoted), 1);

  // A queued user turn beats the goal's completion and continuation.
  Session({TurnRecord("u-1", "user", "go"), TurnRecord("u-2", "user", "queued"),
           TurnRecord("turn-1", "assistant", "", "running")},
          0, [&](session::SessionRecord& rec) { rec.Raw().Goal = goal(5, 0); });
  Complete(Done("completed", "complete_candidate"));
  EXPECT_EQ(Started(1), (std::vector<std::string>{"queued"}));
  EXPECT_TRUE(seen->Calls().empty());

  // The goal completes.
  Session(plain, 0, [&](session::SessionRecord& rec) { rec.Raw().Goal = goal(5, 0); });
  Complete(Done("completed", "complete_candidate"));
  // The order is part of the check: the card first, then the goal, the step that tells it and last
  // the merge of the worktree. The card is set whatever its status was, with no evidence attached.
  EXPECT_EQ(seen->Calls(), (std::vector<std::string>{"wiki card-9 done [] 0", "clear_goal",
                                                     "goal_completed turn-1 [all done]", "merge turn-1"}));
  EXPECT_TRUE(c.Agent()->GetActiveTurnRef().empty());

  // Review hand-off with three dirty files: the agent is told and goes on.
  seen->calls.clear();
  seen->worktree = WorktreeCheck{false, {"a", "b", "c"}, std::nullopt};
  Session(plain, 0, [&](session::SessionRecord& rec) { rec.Raw().Goal = goal(5, 0); });
  Complete(Done("completed", "ready_for_review"));
  EXPECT_EQ(Started(1), (std::vector<std::string>{
                            "ready_for_review rejected: your worktree has uncommitted changes (3 files: a, b, "
                            "c). Commit all changes (git add/git commit) before declaring "
                            "ready_for_review again."}));
  EXPECT_TRUE(seen->Calls().empty());

  // A check that cannot be made is not clean.
  seen->worktree = WorktreeCheck{false, {}, zb::Error("git unavailable")};
  Session(plain, 0, [&](session::SessionRecord& rec) { rec.Raw().Goal = goal(5, 0); });
  Complete(Done("completed", "ready_for_review"));
  EXPECT_EQ(Started(1), (std::vector<std::string>{"ready_for_review rejected: could not check your worktree for "
                                                  "uncommitted changes (git unavailable). Declare ready_for_review "
                                                  "again once it can be checked."}));
  EXPECT_TRUE(seen->Calls().empty());
  // The rejected goal keeps its status; otherwise the agent would be told to try again on a goal
  // already handed over.
  EXPECT_NE(Locked(*c.Agent(), [](session::SessionRecord& r) { return r.Raw().Goal->Status; }), "ready_for_review");

  // A clean tree goes to review and starts nothing.
  seen->worktree = WorktreeCheck{true, {}, std::nullopt};
  Session(plain, 0, [&](session::SessionRecord& rec) { rec.Raw().Goal = goal(5, 0); });
  domain::AgentTurnCompleteReq review = Done("completed", "ready_for_review");
  // Outputs named in the assessment are copied to the goal, so they are still there when the
  // review begins.
  review.Turn.Assessment->Outputs["pr"] = zarvo::schema::Any(std::string("42"));
  Complete(review);
  // The card moves only if it is still "doing", and it takes the one piece of evidence along. The
  // changes are frozen after that, and neither a merge nor a cleared goal follows, since the goal
  // stays open for the review.
  EXPECT_EQ(seen->Calls(), (std::vector<std::string>{"wiki card-9 pending_review [doing] 1", "freeze"}));
  EXPECT_TRUE(c.Agent()->GetActiveTurnRef().empty());
  Locked(*c.Agent(), [](session::SessionRecord& r) {
    EXPECT_EQ(r.Raw().Goal->Status, "ready_for_review");
    EXPECT_EQ(r.Raw().Goal->Outputs.count("pr"), 1u);
  });

  // The next goal turn names the turn about to start; the last one starts none.
  seen->calls.clear();
  // The turn just ended is counted first, which takes the count from 1 to 2, and the message then
  // names the third of three turns.
  Session(plain, 0, [&](session::SessionRecord& rec) { rec.Raw().Goal = goal(3, 1); });
  Complete(Done());
  const std::vector<std::string> next = Started(1);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_TRUE(next[0].ends_with(" (turn 3 of 3)")) << next[0];
  EXPECT_EQ(Locked(*c.Agent(), [](session::SessionRecord& r) { return r.Raw().Goal->TurnCount; }), 2);
  // Counting the finished turn brings the count to the limit of 3, so no further turn starts.
  Session(plain, 0, [&](session::SessionRecord& rec) { rec.Raw().Goal = goal(3, 2); });
  Complete(Done());
  EXPECT_TRUE(c.Agent()->GetActiveTurnRef().empty());
  // A limit of zero starts no goal turn either; it does not mean an endless goal.
  Session(plain, 0, [&](session::SessionRecord& rec) { rec.Raw().Goal = goal(0, 0); });
  Complete(Done());
  EXPECT_TRUE(c.Agent()->GetActiveTurnRef().empty());
  EXPECT_EQ(c.Agent()->Runs().size(), runs_seen);
}

TEST_F(TurnRunTest, AutoStartNeverSendsACommandTurnToTheModel) {
  Start();
  for (std::string text : {"/dream", "/compact", "/recompact"}) {
    Session({TurnRecord("turn-1", "assistant", "", "running"), TurnRecord("u-1", "user", text)}, 1);
    // Session marks "turn-1" as active. It is cleared so that an active turn is not what keeps the
    // command from starting.
    c.Agent()->SetActiveTurnRef("");
    c.Run([&](const wa::ContextPtr& ctx) { c.Agent()->Run().MaybeAutoStartTurn(ctx); });
    EXPECT_TRUE(c.Agent()->GetActiveTurnRef().empty()) << text;
  }
  // After the head, the first user turn that is not a command starts.
  Session({TurnRecord("turn-0", "assistant", "", "completed"), TurnRecord("u-1", "user", "/compact"),
           TurnRecord("u-2", "user", "real work")},
          0);
  c.Agent()->SetActiveTurnRef("");
  c.Run([&](const wa::ContextPtr& ctx) { c.Agent()->Run().MaybeAutoStartTurn(ctx); });
  EXPECT_EQ(Started(1), (std::vector<std::string>{"real work"}));
  // One run in the whole test, so none of the three commands before it was started late.
  EXPECT_EQ(c.Agent()->Runs().size(), 1u);
}

TEST_F(TurnRunTest, AChildDeliversItsTextAndEnds) {
  child.counters.ReadCount = 4;
  Start([](Actor::Config& cfg) {
    cfg.identity.child = true;
    cfg.parent_agent_id = "parent-agent";
    cfg.store = nullptr;
  });
  const std::vector<domain::Step> earlier = {StepOf("a0", "assistant", {{"text", "looked around"}}, 1)};
  Session({TurnRecord("u-1", "user", "explore"), TurnRecord("turn-1", "assistant", "", "running")}, 0,
          [&](session::SessionRecord& rec) {
            for (const domain::Step& s : earlier) rec.AppendStep(s);
            // The mark is set again after the earlier step, so only the two steps appended below
            // belong to the turn.
            rec.Status().StartStepCount = static_cast<int>(rec.Steps().size());
            rec.AppendStep(StepOf("a1", "assistant", {{"text", "found it"}, {"text", "in main.cpp"}}, 2));
            rec.AppendStep(StepOf("t1", "tool", {{"tool_result", "int main()"}}, 3));
          });
  domain::AgentTurnCompleteReq req = Done();
  domain::TurnFileChange change;
  change.Path = "main.cpp";
  req.Turn.FileChanges = {change};
  Complete(req);
  {
    std::lock_guard lock(seen->mu);
    ASSERT_EQ(seen->delivered.size(), 1u);
    EXPECT_EQ(seen->delivered[0].Summary, "found it\n\nin main.cpp\n\nint main()");
    // The turn's own steps are counted, here the answer and the tool result; the earlier step is
    // not. The read count comes from the child's counters instead.
    EXPECT_EQ(seen->delivered[0].Iterations, 2);
    EXPECT_EQ(seen->delivered[0].ReadCount, 4);
    ASSERT_EQ(seen->delivered[0].FileChanges.size(), 1u);
    seen->delivered.clear();
  }
  EXPECT_EQ(seen->Calls(), (std::vector<std::string>{"explore_summary [found it\n\nin main.cpp\n\nint main()]"}));

  // A turn without text: the text of all the steps.
  seen->calls.clear();
  // All three steps now count as earlier, so the turn has no text of its own and the summary falls
  // back to the whole session. No user step lies among them, so the walk reaches back to the
  // first.
  Session({TurnRecord("u-1", "user", "explore"), TurnRecord("turn-1", "assistant", "", "running")}, 0);
  Complete(Done());
  {
    std::lock_guard lock(seen->mu);
    ASSERT_EQ(seen->delivered.size(), 1u);
    EXPECT_EQ(seen->delivered[0].Summary, "looked around\n\nfound it\n\nin main.cpp\n\nint main()");
    EXPECT_EQ(seen->delivered[0].Iterations, 0);
  }
  // The extra summary is asked for only when the turn itself produced text, not for the fallback.
  EXPECT_TRUE(seen->Calls().empty());
}

TEST_F(TurnRunTest, ADreamerSendsItsTextWithoutAnExploreSummary) {
  c.Pool("system", {U("m1", provider)});
  // Spawned here and not through Start, which always spawns a "coder"; the agent's kind is what
  // this test varies.
  c.Spawn("dreamer", [&](Actor::Config& cfg) {
    cfg.turn_services = services;
    cfg.identity.child = true;
    cfg.parent_agent_id = "parent-agent";
    cfg.store = nullptr;
  });
  Session({TurnRecord("u-1", "user", "dream"), TurnRecord("turn-1", "assistant", "", "running")}, 0,
          [](session::SessionRecord& rec) {
            rec.AppendStep(StepOf("a1", "assistant", {{"text", "dreamt"}}, 1));
          });
  Complete(Done());
  std::lock_guard lock(seen->mu);
  ASSERT_EQ(seen->delivered.size(), 1u);
  EXPECT_EQ(seen->delivered[0].Summary, "dreamt");
  // Read directly because the mutex is already held here; Calls would lock it a second time.
  EXPECT_TRUE(seen->calls.empty());
}

}  // namespace
}  // namespace quillnest::agent
