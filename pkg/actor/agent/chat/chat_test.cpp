// The message entry point through the running agent: what a message becomes
// by the agent's state, the goal condition, the commands and command turns,
// the deferred turn start on the fake clock, peer messages, the reads as a
// client calls them, and the whole road through the real AI manager and
// pool over the loopback fake provider.
#include "pkg/actor/agent/chat/chat.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/actor/agent/agent_calls.h"
#include "pkg/actor/agent/chat/chat_reads.h"
#include "pkg/actor/agent/chat/chat_wing.h"
#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/core/refused_save.h"
#include "pkg/actor/agent/session/agent_chat.h"
#include "pkg/actor/agent/testing/agent_fixture.h"
#include "pkg/actor/agent/turn/turn_engine.h"
#include "pkg/domain/step_fold.h"
#include "pkg/domain/turn_lifecycle.h"
#include "pkg/llmclient/testing/fake_provider.h"
#include "pkg/persist/testing/refusing_store.h"
#include "pkg/actor/agent/run/run_wing.h"
#include "wendrel/concurrency/testing/sync.h"

namespace quillnest::agent::chat {
namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
using context::testing::AgentContainer;

// Runs `f` on the session with its mutex held. The plain `auto` return type makes the result a
// value, copied before the lock is released, so a test can go on using it while the agent works.
template <class F>
auto Locked(Actor& a, F f) {
  std::lock_guard lock(a.Session().Mutex());
  return f(a.Session());
}

domain::Turn TurnRecord(std::string id, std::string role, std::string state) {
  domain::Turn t;
  t.ID = std::move(id);
  t.Role = std::move(role);
  t.State = std::move(state);
  return t;
}

domain::AgentChatSubmitReq Text(std::string text) {
  domain::AgentChatSubmitReq r;
  r.Text = std::move(text);
  return r;
}

// Tells a generated id from the ids that name a turn, such as "user-turn-...". The command test
// uses it to show that a reply came without a turn.
bool IsHex32(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Keeps the order in which the events were recorded, so back() is the latest one. An event of the
// right kind whose payload has another type is left out, not reported.
std::vector<domain::TurnEvent> TurnEvents(AgentContainer& c) {
  std::vector<domain::TurnEvent> out;
  for (const auto& [kind, payload] : c.Events()) {
    if (kind != domain::kTurnEventKind) continue;
    if (const auto* e = payload.Get<domain::TurnEvent>()) out.push_back(*e);
  }
  return out;
}

std::vector<domain::StepEvent> StepEvents(AgentContainer& c) {
  std::vector<domain::StepEvent> out;
  for (const auto& [kind, payload] : c.Events()) {
    if (kind != domain::kStepEventKind) continue;
    if (const auto* e = payload.Get<domain::StepEvent>()) out.push_back(*e);
  }
  return out;
}

// Drives the handlers on the agent's owner queue, mostly without a provider behind them. Submit
// and Receive go in the way a message does, ActiveTurn puts the session into a chosen state
// beforehand, and the small readers take the session's lock through Locked, so they can be called
// between steps from the test's own thread.
class ChatTest : public ::testing::Test {
 protected:
  void SetUp() override { c.Spawn(); }
  // chat_submit on the owner queue with a recording context.
  zb::Result<domain::AgentChatSubmitResp> Submit(const domain::AgentChatSubmitReq& req) {
    // Starts as an error, so a callback that did not run fails the test instead of passing for an
    // empty reply.
    zb::Result<domain::AgentChatSubmitResp> got = zb::Fail(zb::Error("not run"));
    c.Run([&](const wa::ContextPtr& ctx) { got = HandleChatSubmit(ctx, c.Agent()->Chat(), req); });
    return got;
  }
  zb::Status Receive(const domain::AgentMessageReceiveReq& req) {
    zb::Status got = zb::Fail(zb::Error("not run"));
    c.Run([&](const wa::ContextPtr& ctx) { got = HandleReceiveMessage(ctx, c.Agent()->Chat(), req); });
    return got;
  }
  // Sets the session to one assistant turn `turn-1` in `state` as the active
  // turn, with `engine` running (or none).
  void ActiveTurn(std::string state, std::shared_ptr<turn::TurnEngine> engine) {
    Locked(*c.Agent(), [&](session::AgentSession& s) {
      std::vector<domain::Turn> turns = s.Record().Turns().Turns.ToVector();
      // An earlier turn-1 is removed first, so a test can call this repeatedly and still have a
      // single record of that id, the last in the list.
      std::erase_if(turns, [](const domain::Turn& t) { return t.ID == "turn-1"; });
      s.Record().Turns().Turns = std::move(turns);
      s.Record().Turns().Turns.push_back(TurnRecord("turn-1", "assistant", state));
      // The head is an index into the turns, so the turn just added is the size less one. Tests
      // compare it later with the new last index to see whether a message moved it.
      s.Record().Turns().ActiveHead = static_cast<std::int32_t>(s.Record().Turns().Turns.size()) - 1;
      s.SetActiveTurnRef("turn-1");
      // Messages queued by an earlier call would otherwise be counted again for the new turn-1.
      s.Document().pending_submits.clear();
    });
    c.Agent()->SetTurnEngine(std::move(engine));
  }
  // Runs the scheduled start of `turn`, which fails for good (no pool).
  void StartFails(const std::string& turn) {
    StartTurnInternalReq start;
    start.TurnName = turn;
    // With the retries already used up the start is not deferred again but fails at once, which
    // ends the wait for it without moving the clock.
    start.Retries = kStartRetryLimit;
    c.Run([&](const wa::ContextPtr& ctx) { HandleStartTurnInternal(ctx, c.Agent()->Chat(), start); });
  }
  std::string StatusState() {
    return Locked(*c.Agent(), [](session::AgentSession& s) { return s.Record().Status().State; });
  }
  domain::Turn LastTurn() {
    return Locked(*c.Agent(), [](session::AgentSession& s) { return s.Record().Turns().Turns.back(); });
  }
  domain::Step LastStep() {
    return Locked(*c.Agent(), [](session::AgentSession& s) { return s.Record().Steps().back(); });
  }
  std::size_t TurnCount() {
    return Locked(*c.Agent(), [](session::AgentSession& s) { return s.Record().Turns().Turns.size(); });
  }
  // An engine that is made but not run: it has just the turn id and the two flags that decide what
  // becomes of a message. Accepting means it takes messages in; cancelled means it no longer holds
  // a new turn back.
  static std::shared_ptr<turn::TurnEngine> Engine(bool accepting, bool cancelled) {
    turn::TurnEngineSetup setup;
    setup.turn_id = "turn-1";
    auto e = std::make_shared<turn::TurnEngine>(std::move(setup));
    e->SetAcceptingInjects(accepting);
    if (cancelled) e->Cancel();
    return e;
  }

  // Without a manager no aggregator can be reached, so a start is deferred or fails and no model
  // is asked. With the fake clock a retry waits until the test advances the time.
  AgentContainer c{/*with_manager=*/false, /*fake_runtime_clock=*/true};
};

TEST_F(ChatTest, AMessageNeedsContentAndAnImageAloneIsAnImageOnlyTurnWithoutTitle) {
  zb::Result<domain::AgentChatSubmitResp> none = Submit({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), kErrInputRequired);

  domain::AgentChatSubmitReq image;
  image.Images.push_back(domain::ImageEntry{"https://x/a.png", "a", "image/png"});
  zb::Result<domain::AgentChatSubmitResp> got = Submit(image);
  ASSERT_TRUE(got) << got.error().Text();
  // rfind with position 0 looks at the start of the string alone, so a result of 0 means that the
  // id begins with the prefix.
  EXPECT_EQ(got->TurnActorID.rfind("turn-", 0), 0u);
  EXPECT_EQ(got->MessageID.rfind("user-turn-", 0), 0u);
  EXPECT_FALSE(got->Timestamp.empty());
  const domain::Step step = LastStep();
  ASSERT_EQ(step.Content.size(), 1u);
  // The one content block is the image: no empty text block may be put beside it.
  EXPECT_NE(step.Content[0].Type, "text");
  EXPECT_EQ(StatusState(), domain::kTurnRunning);
  EXPECT_EQ(c.LogCount(kLogTitleSkipped), 0);  // no text: no title inference

  ASSERT_TRUE(Submit([] {
    domain::AgentChatSubmitReq r = Text("hello");
    r.Title = "Given";
    return r;
  }()));
  EXPECT_EQ(c.LogCount(kLogTitleSkipped), 0);  // a title of its own
  ASSERT_TRUE(Submit(Text("hello")));
  // The skip is logged once the message has qualified for a title and no model is found for it.
  // The log therefore stands in for the inference here: 1 means it was tried, and an unchanged
  // count means it was not wanted.
  EXPECT_EQ(c.LogCount(kLogTitleSkipped), 1);  // would infer, but no fast target
  // Set in the document directly, since without a model no title can be inferred in this fixture.
  Locked(*c.Agent(), [](session::AgentSession& s) { s.Document().title = "Kept"; });
  ASSERT_TRUE(Submit(Text("hello again")));
  EXPECT_EQ(c.LogCount(kLogTitleSkipped), 1);  // an existing title
}

// The title task hands its title to the agent through the planner, which
// refuses a call that ends without a value: "title_set" answers with one.
TEST_F(ChatTest, TheTitleCallAnswersWithAValue) {
  zb::Result<SetTitleResp> got = c.Call<SetTitleResp>("title_set", zarvo::schema::Any(SetTitleReq{"Login fix"}));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(c.Agent()->Title(), "Login fix");
}

// The same kind of message raises the skip count in the fixture's agent, so a count of 0 here
// comes from the role and not from the missing model.
TEST(ChatCoordinatorTest, ACoordinatorNeverInfersATitle) {
  AgentContainer c{false, true};
  c.Spawn("coordinator");
  c.Run([&](const wa::ContextPtr& ctx) { ASSERT_TRUE(HandleChatSubmit(ctx, c.Agent()->Chat(), Text("hi"))); });
  EXPECT_EQ(c.LogCount(kLogTitleSkipped), 0);
}

TEST_F(ChatTest, WhatAMessageBecomesByTheAgentsState) {
  // Each row gives the state of turn-1 and of its engine, then what must follow. A message is
  // queued for turn-1, becomes a user turn that waits, or starts a turn. The row with the
  // cancelled engine is the special one: a turn is started and named in the reply, yet turn-1
  // stays "running" and neither head nor status moves.
  struct Case {
    std::string name;
    std::string state;
    bool engine, accepting, cancelled;
    bool pending;             // queued as a pending submit of turn-1
    bool turn_actor;          // the reply names the started turn
    std::string turn1_after;  // turn-1's state afterwards
    bool head_moves;
  } cases[] = {
      {"accepting engine", "running", true, true, false, true, false, "running", false},
      {"finishing engine", "running", true, false, false, false, false, "running", false},
      {"waiting behind engine", "waiting", true, false, false, false, true, "completed", true},
      {"waiting", "waiting", false, false, false, false, true, "completed", true},
      {"paused after restart", "paused", false, false, false, true, false, "paused", false},
      {"cancelled engine", "running", true, false, true, false, true, "running", false},
      {"other state, no engine", "running", false, false, false, false, true, "cancelled", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The status is emptied along with the turns, so that a "running" found at the end of a case
    // was set by that case.
    Locked(*c.Agent(), [](session::AgentSession& s) {
      s.Record().Turns().Turns.clear();
      s.Record().Status().State.clear();
    });
    // The engine flags count only for rows that have an engine; for the others they are ignored
    // and a null pointer is set.
    ActiveTurn(k.state, k.engine ? Engine(k.accepting, k.cancelled) : nullptr);
    const std::size_t before = TurnCount();
    zb::Result<domain::AgentChatSubmitResp> got = Submit(Text("next"));
    ASSERT_TRUE(got) << got.error().Text();
    // The lookup adds an empty entry when turn-1 has none. That does no harm to the next case,
    // because ActiveTurn clears the whole map.
    const auto pending =
        Locked(*c.Agent(), [](session::AgentSession& s) { return s.Document().pending_submits["turn-1"]; });
    EXPECT_EQ(pending.size(), k.pending ? 1u : 0u);
    if (k.pending) {
      // A queued message has no turn of its own yet, so the reply carries the id of the queued
      // entry, by which it can be found again, and the number of turns stays as it was.
      EXPECT_EQ(got->MessageID, pending.at(0).ID);
      EXPECT_EQ(got->Idx, 0);
      EXPECT_EQ(TurnCount(), before);
    } else {
      EXPECT_EQ(got->MessageID.rfind("user-turn-", 0), 0u);
      EXPECT_EQ(TurnCount(), before + 1);
    }
    // Empty both for a queued message and for a user turn that waits: the reply names a turn just
    // when one was started for this message.
    EXPECT_EQ(!got->TurnActorID.empty(), k.turn_actor);
    const std::string turn1 = Locked(*c.Agent(), [](session::AgentSession& s) {
      for (const auto& t : s.Record().Turns().Turns) {
        if (t.ID == "turn-1") return t.State;
      }
      return std::string();
    });
    EXPECT_EQ(turn1, k.turn1_after);
    const std::int32_t head =
        Locked(*c.Agent(), [](session::AgentSession& s) { return s.Record().Turns().ActiveHead; });
    if (k.head_moves) {
      EXPECT_EQ(head, static_cast<std::int32_t>(TurnCount()) - 1);
    }
    // Head and status are checked against the same column: where the head moves the status becomes
    // running, and where it stays the status remains as cleared above.
    EXPECT_EQ(StatusState() == domain::kTurnRunning, k.head_moves);
    // Takes the engine away again, so the next row begins without one.
    c.Agent()->SetTurnEngine(nullptr);
  }
  // The superseded turn of the last case was asked to cancel.
  EXPECT_EQ(c.LogCount(kLogCancelPaused), 1);
  // The counts run over all rows. The two "waiting" rows each complete their turn, with and
  // without an engine, and the row with the finishing engine is the one that logs a finishing
  // turn.
  EXPECT_EQ(c.LogCount(kLogFinalizeWaiting), 2);
  EXPECT_EQ(c.LogCount(kLogTurnFinishing), 1);
}

// The engine still takes messages as the message comes, but its turn ends
// before the message is queued (the completion has cleared the active turn
// and taken up the messages queued for it): a message queued for that turn
// now would never be taken up. It becomes a user turn that waits for the
// engine's run to end.
TEST_F(ChatTest, AMessageForATurnThatHasJustEndedIsNotQueuedBehindIt) {
  // Builds the moment in between: the engine still says it accepts, while the turn is "completed"
  // and, with the next line, no longer the active one.
  ActiveTurn("completed", Engine(/*accepting=*/true, /*cancelled=*/false));
  Locked(*c.Agent(), [](session::AgentSession& s) { s.SetActiveTurnRef({}); });
  const std::size_t before = TurnCount();
  zb::Result<domain::AgentChatSubmitResp> got = Submit(Text("just too late"));
  ASSERT_TRUE(got) << got.error().Text();
  // The whole map is looked at, not just turn-1, so the message may not be queued under any id.
  EXPECT_TRUE(Locked(*c.Agent(), [](session::AgentSession& s) { return s.Document().pending_submits.empty(); }));
  EXPECT_EQ(got->MessageID.rfind("user-turn-", 0), 0u);
  // No turn is named, since the engine is still there and its run has to end first.
  EXPECT_TRUE(got->TurnActorID.empty());
  EXPECT_EQ(TurnCount(), before + 1);
  EXPECT_EQ(LastStep().Content.at(0).Text, "just too late");
  c.Agent()->SetTurnEngine(nullptr);
}

// Two messages before the first one's turn has begun (two sessions sending
// at once): the second waits as a user turn instead of starting a turn
// beside the first, until that start has run.
TEST_F(ChatTest, AMessageWhileATurnIsAboutToStartWaitsForIt) {
  zb::Result<domain::AgentChatSubmitResp> one = zb::Fail(zb::Error("not run"));
  zb::Result<domain::AgentChatSubmitResp> two = zb::Fail(zb::Error("not run"));
  // Both messages go in within one callback on the owner queue, so the start scheduled by the
  // first cannot run between them.
  c.Run([&](const wa::ContextPtr& ctx) {
    one = HandleChatSubmit(ctx, c.Agent()->Chat(), Text("one"));
    two = HandleChatSubmit(ctx, c.Agent()->Chat(), Text("two"));
  });
  ASSERT_TRUE(one && two);
  EXPECT_FALSE(one->TurnActorID.empty());
  EXPECT_TRUE(two->TurnActorID.empty());
  EXPECT_EQ(two->MessageID.rfind("user-turn-", 0), 0u);
  // One start for two messages, and one message that found a turn on its way: together they show
  // that the second took the waiting road.
  EXPECT_EQ(c.LogCount(kLogStartingTurn), 1);
  EXPECT_EQ(c.LogCount(kLogTurnFinishing), 1);

  // Once the start has run (and failed, without a pool), a message starts
  // a turn again.
  StartFails(one->TurnActorID);
  zb::Result<domain::AgentChatSubmitResp> three = Submit(Text("three"));
  ASSERT_TRUE(three) << three.error().Text();
  EXPECT_FALSE(three->TurnActorID.empty());
}

TEST_F(ChatTest, TheStartDefersWhileNoAggregatorIsReachableThenFails) {
  // Through the agent's own calls: the start is retried on the clock with
  // growing delays, the owner queue answering meanwhile.
  zb::Result<domain::AgentChatSubmitResp> sent =
      c.Call<domain::AgentChatSubmitResp>(kCallChatSubmit, zarvo::schema::Any(Text("hello")));
  ASSERT_TRUE(sent) << sent.error().Text();
  std::chrono::milliseconds advanced{0};
  bool answered_meanwhile = false;
  // Each step moves the clock, then waits for the owner queue to have
  // handled what the step delivered.
  for (int i = 0; i < 400 && StatusState() != domain::kTurnFailed; ++i) {
    c.Clock().Advance(std::chrono::milliseconds(100));
    advanced += std::chrono::milliseconds(100);
    // The empty callback is a barrier: it returns after the owner queue has reached it, so the
    // status read next is up to date.
    c.Run([](const wa::ContextPtr&) {});
    // At the sixth step, 600 ms in, the start is still being retried. The call names a message
    // that does not exist because only the fact that an answer comes matters.
    if (i == 5) {
      domain::AgentChatCancelPendingReq cancel;
      cancel.MessageID = "none";
      answered_meanwhile =
          c.Call<domain::AgentChatCancelPendingResp>(session::kCallChatCancelPending, zarvo::schema::Any(cancel))
              .has_value();
    }
  }
  EXPECT_EQ(StatusState(), domain::kTurnFailed);
  // Ten deferrals of 200, 400, 800, 1,600 and six times 3,000 ms.
  EXPECT_GE(advanced, std::chrono::milliseconds(21000));
  // The sum of the delays is exact, and the clock moves in steps of 100 ms, so the failure may
  // show at most one step late.
  EXPECT_LE(advanced, std::chrono::milliseconds(21100));
  EXPECT_TRUE(answered_meanwhile);
}

TEST_F(ChatTest, AStartFailsForGoodAtTheRetryLimitOrOnOtherErrorsAndSkipsACancelledTurn) {
  domain::TurnInput input;
  input.Text = "go";
  c.Run([&](const wa::ContextPtr& ctx) {
    // Three retries are below the limit, so the missing aggregator leads to one more deferral and
    // to no failure.
    HandleStartTurnInternal(ctx, c.Agent()->Chat(), StartTurnInternalReq{input, "turn-8", 3});
  });
  EXPECT_EQ(c.LogCount(kLogDeferStart), 1);
  EXPECT_EQ(c.LogCount(kLogStartFailed), 0);

  // Made the active turn so that the failure has a reference to clear; the check for an empty one
  // below would otherwise prove nothing.
  c.Agent()->SetActiveTurnRef("turn-9");
  c.Run([&](const wa::ContextPtr& ctx) {
    HandleStartTurnInternal(ctx, c.Agent()->Chat(), StartTurnInternalReq{input, "turn-9", kStartRetryLimit});
  });
  EXPECT_EQ(c.LogCount(kLogDeferStart), 1);
  EXPECT_EQ(c.LogCount(kLogStartFailed), 1);
  EXPECT_EQ(StatusState(), domain::kTurnFailed);
  EXPECT_EQ(c.Agent()->GetActiveTurnRef(), "");
  const std::vector<domain::TurnEvent> events = TurnEvents(c);
  // Exactly one event over both starts, so the deferral of turn-8 announced nothing.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Kind, domain::kTurnEventFailed);
  EXPECT_EQ(events[0].TurnID, "turn-9");
  EXPECT_NE(events[0].Payload.at("error").Get<std::string>()->find("no aggregator available"), std::string::npos);
  // The key must be there even though the turn never ran, with an empty text for the time.
  EXPECT_EQ(*events[0].Payload.at("startedAt").Get<std::string>(), "");

  Locked(*c.Agent(), [](session::AgentSession& s) {
    // A turn cancelled while its start was still waiting. With 0 retries used the start would
    // normally be deferred, so the abort shows that the recorded state is looked at first.
    s.Record().Turns().Turns.push_back(TurnRecord("turn-7", "assistant", "cancelled"));
  });
  c.Run([&](const wa::ContextPtr& ctx) {
    HandleStartTurnInternal(ctx, c.Agent()->Chat(), StartTurnInternalReq{input, "turn-7", 0});
  });
  EXPECT_EQ(c.LogCount(kLogStartAborted), 1);
  EXPECT_EQ(c.LogCount(kLogStartFailed), 1);
}

TEST_F(ChatTest, CommandsAnswerOrRecordTurnsOfTheirOwn) {
  // Without steps "/compact" is answered by the kit.
  zb::Result<domain::AgentChatSubmitResp> empty_compact = Submit(Text("/compact"));
  ASSERT_TRUE(empty_compact) << empty_compact.error().Text();
  EXPECT_TRUE(IsHex32(empty_compact->MessageID)) << empty_compact->MessageID;
  // Replies without a turn are numbered among themselves: 0 for the first and 1 for "/help" after
  // it, while the number of turns stays 0.
  EXPECT_EQ(empty_compact->Idx, 0);
  EXPECT_EQ(TurnCount(), 0u);
  zb::Result<domain::AgentChatSubmitResp> help = Submit(Text("/help"));
  ASSERT_TRUE(help);
  EXPECT_TRUE(IsHex32(help->MessageID));
  EXPECT_EQ(help->Idx, 1);
  EXPECT_TRUE(help->TurnActorID.empty());
  EXPECT_EQ(TurnCount(), 0u);

  // A second slash makes it ordinary text. It reaches the turn with both slashes, as an unknown
  // command word also reaches it unchanged.
  zb::Result<domain::AgentChatSubmitResp> slashes = Submit(Text("//x"));
  ASSERT_TRUE(slashes);
  EXPECT_FALSE(slashes->TurnActorID.empty());
  EXPECT_EQ(LastTurn().UserInput, "//x");
  StartFails(slashes->TurnActorID);  // as it begins before the next message
  zb::Result<domain::AgentChatSubmitResp> unknown = Submit(Text("/nosuchword and more"));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->TurnActorID.empty());
  EXPECT_EQ(LastTurn().UserInput, "/nosuchword and more");

  const std::size_t turns = TurnCount();
  // The steps are there by now, so what keeps "/recompact" from making a turn is the lack of
  // summaries.
  ASSERT_TRUE(Submit(Text("/recompact")));  // steps but no summaries
  EXPECT_EQ(TurnCount(), turns);

  zb::Result<domain::AgentChatSubmitResp> compact = Submit(Text("/compact"));
  ASSERT_TRUE(compact);
  EXPECT_TRUE(compact->TurnActorID.empty());
  domain::Turn t = LastTurn();
  // Unlike a plain message, the command is answered with the id of its own turn, and that turn has
  // the role "user" and no turn actor.
  EXPECT_EQ(compact->MessageID, t.ID);
  EXPECT_EQ(t.Role, "user");
  EXPECT_EQ(t.State, domain::kTurnRunning);
  // The turn is recorded once, already running, so its first revision holds both times and they
  // are equal.
  EXPECT_EQ(t.Revision, 1);
  EXPECT_EQ(t.StartedAt, t.Timestamp);
  EXPECT_EQ(TurnEvents(c).back().Kind, domain::kTurnEventStarted);

  // Empty entries are enough: they get "/recompact" past the check that stopped it above, and show
  // afterwards that both lists were dropped.
  Locked(*c.Agent(), [](session::AgentSession& s) {
    s.Record().Raw().SummarySegments.push_back(domain::SummarySegment{});
    s.Record().Raw().CompactionEvents.push_back(domain::CompactionEvent{});
  });
  ASSERT_TRUE(Submit(Text("/recompact")));
  EXPECT_EQ(LastTurn().State, domain::kTurnRunning);
  Locked(*c.Agent(), [](session::AgentSession& s) {
    EXPECT_TRUE(s.Record().Raw().SummarySegments.empty());
    EXPECT_TRUE(s.Record().Raw().CompactionEvents.empty());
  });

  zb::Result<domain::AgentChatSubmitResp> dream = Submit(Text("/dream"));
  ASSERT_TRUE(dream);
  t = LastTurn();
  // "/dream" is already over when its call returns, unlike "/compact", whose turn is still running
  // at this point.
  EXPECT_EQ(t.State, domain::kTurnCompleted);
  const std::string dream_step = t.ID + "-dream";
  // The text shown at the start is looked for in the events, because by now the step holds the
  // final text in its place.
  bool opened = false;
  for (const domain::StepEvent& e : StepEvents(c)) {
    if (e.StepID == dream_step && e.Kind == domain::kStepOpened && e.Block && e.Block->Text == kDreamingText) {
      opened = true;
    }
  }
  EXPECT_TRUE(opened);
  const domain::Step step = LastStep();
  EXPECT_EQ(step.ID, dream_step);
  EXPECT_TRUE(step.Closed);
  ASSERT_EQ(step.Content.size(), 1u);
  // Without a provider the dream cannot succeed. The turn still counts as completed, and the
  // failure is told in the text of its closed step.
  EXPECT_EQ(step.Content[0].Text, kDreamFailedText);

  // "/clear" with words after it clears as "/clear" does: no turn, an empty reply.
  zb::Result<domain::AgentChatSubmitResp> cleared = Submit(Text("/clear everything please"));
  ASSERT_TRUE(cleared) << cleared.error().Text();
  EXPECT_TRUE(cleared->MessageID.empty());
  EXPECT_TRUE(cleared->TurnActorID.empty());
  EXPECT_EQ(TurnCount(), 0u);
}

// The text the refusing store answers with; the test expects to find it again, word for word, in
// the error of the call.
constexpr std::string_view kReadOnly = "write agent document: Read-only file system";

// While the store refuses to save, "/compact", "/recompact" and "/dream"
// fail with the store's error and leave no turn behind: nothing is shown
// started, and the summaries "/recompact" drops stay.
TEST(ChatRefusedSaveTest, ACommandTurnTheStoreRefusesFailsItsCallAndIsTakenBack) {
  // A shared flag, held by the test and by the store inside the agent. It starts as false so that
  // the agent can be spawned and given a turn with saving in order.
  auto refuse = std::make_shared<std::atomic<bool>>(false);
  AgentContainer c{/*with_manager=*/false, /*fake_runtime_clock=*/true};
  c.Spawn("coder", [refuse](Actor::Config& cfg) {
    // Wraps the store the container has already set up, so that saves reach the usual place while
    // the flag is down.
    cfg.store = std::make_shared<persist::testing::RefusingStore>(cfg.store, refuse, std::string(kReadOnly));
  });
  // One user turn with a step, without which "/compact" would be answered at once and would try to
  // save no turn.
  c.Run([&](const wa::ContextPtr& ctx) {
    domain::TurnInput in;
    in.Text = "hello";
    (void)session::CreateUserTurn(ctx, c.Agent()->Session(), in);
  });
  // Something for "/recompact" to drop, so that the comparison shows it being kept when the save
  // is refused.
  Locked(*c.Agent(), [](session::AgentSession& s) {
    s.Record().Raw().SummarySegments.push_back(domain::SummarySegment{});
    s.Record().Raw().CompactionEvents.push_back(domain::CompactionEvent{});
  });
  // Puts the head, the numbers of summaries and events, and the ids of turns and steps into one
  // string. One comparison then finds any of them changed, and the message of a failed check shows
  // what differs.
  const auto state = [&] {
    return Locked(*c.Agent(), [](session::AgentSession& s) {
      const session::SessionRecord& r = std::as_const(s.Record());
      std::string out = fmt::format("head {} segments {} events {}", r.Turns().ActiveHead,
                                    r.Raw().SummarySegments.size(), r.Raw().CompactionEvents.size());
      for (const domain::Turn& t : r.Turns().Turns) out += " turn " + t.ID + " " + t.State;
      for (const domain::Step& st : r.Steps()) out += " step " + st.ID;
      return out;
    });
  };
  for (const std::string_view command : {"/compact", "/recompact", "/dream"}) {
    const std::string before = state();
    const std::size_t events = c.Events().size();
    // Refusing lasts just for the one command, so each round of the loop begins with a store that
    // saves.
    refuse->store(true);
    zb::Result<domain::AgentChatSubmitResp> got = zb::Fail(zb::Error("not run"));
    c.Run(
        [&](const wa::ContextPtr& ctx) { got = HandleChatSubmit(ctx, c.Agent()->Chat(), Text(std::string(command))); });
    refuse->store(false);
    ASSERT_FALSE(got) << command;
    EXPECT_EQ(got.error().Text(), fmt::format(fmt::runtime(kFmtChangeNotSaved), kPrefixChatSubmit, kReadOnly))
        << command;
    // Compared with the state taken in the same round, so a turn or step left behind by one
    // command is reported under that command.
    EXPECT_EQ(state(), before) << command;
    const std::vector<std::pair<std::string, zarvo::schema::Any>> seen = c.Events();
    EXPECT_EQ(seen.size(), events) << command << ": nothing is announced";
  }
}

// The word after the slash picks the card and is taken off the text. "/project-wiki summarize the
// notes" leaves "summarize the notes" as a turn; "/memory" leaves nothing, so the mode is mounted
// and the reply stays empty.
TEST_F(ChatTest, ABundleOrModeSlashMountsItsCardAndTheRestContinues) {
  struct Case {
    std::string text;
    std::string card;
    std::string continues;  // the user turn's text; empty: no turn
  } cases[] = {
      {"/project-wiki summarize the notes", "builtin:bundle:project-wiki", "summarize the notes"},
      {"/memory", "builtin:mode:memory", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    const std::size_t before = TurnCount();
    zb::Result<domain::AgentChatSubmitResp> got = Submit(Text(k.text));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(c.Agent()->Mounted().CardRefEnabled(k.card));
    if (k.continues.empty()) {
      EXPECT_TRUE(got->MessageID.empty());
      EXPECT_TRUE(got->TurnActorID.empty());
      EXPECT_EQ(TurnCount(), before);
    } else {
      EXPECT_FALSE(got->TurnActorID.empty());
      EXPECT_EQ(LastTurn().UserInput, k.continues);
    }
  }
}

TEST_F(ChatTest, AGoalSlashMountsGoalModeAndTheWordsBecomeTheCondition) {
  domain::AgentChatSubmitReq req = Text("/goal make the tests pass");
  // The image is there to be left out: a goal's step holds the text of the condition and nothing
  // else.
  req.Images.push_back(domain::ImageEntry{"https://x/a.png", "a", "image/png"});
  zb::Result<domain::AgentChatSubmitResp> got = Submit(req);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(got->TurnActorID.empty());
  Locked(*c.Agent(), [](session::AgentSession& s) {
    ASSERT_TRUE(s.Record().Raw().Goal);
    EXPECT_EQ(s.Record().Raw().Goal->Condition, "make the tests pass");
    EXPECT_EQ(s.Record().Raw().Goal->MaxTurns, kDefaultGoalMaxTurns);
  });
  const domain::Step step = LastStep();
  // The mark by which the step can be told from one made by an ordinary message, whose text would
  // look the same.
  EXPECT_EQ(step.Meta, kMetaGoalSubmit);
  ASSERT_EQ(step.Content.size(), 1u);  // the text alone
  EXPECT_EQ(step.Content[0].Text, "make the tests pass");
}

TEST_F(ChatTest, PeerMessagesCarryTheirSenderAndStayInTheMailbox) {
  struct Case {
    std::string id, name, meta;
  } cases[] = {{"", "", "agent"}, {"a1", "Scout", "agent|a1|Scout"}, {"", "Scout", "agent||Scout"}};
  int n = 0;
  // No engine is set in these rounds, so each message becomes a step of its own, and the sender
  // tag can be read from the last one.
  for (const Case& k : cases) {
    domain::AgentMessageReceiveReq req;
    req.FromAgentID = k.id;
    req.FromName = k.name;
    req.Text = "ping " + std::to_string(n);
    req.MessageType = "chat";
    ASSERT_TRUE(Receive(req));
    ++n;
    EXPECT_EQ(LastStep().Meta, k.meta);
    EXPECT_EQ(StatusState(), domain::kTurnRunning);
  }
  // A running turn takes it as a pending submit.
  ActiveTurn("running", Engine(true, false));
  const std::size_t before = TurnCount();
  domain::AgentMessageReceiveReq req;
  req.Text = "queued";
  ASSERT_TRUE(Receive(req));
  EXPECT_EQ(TurnCount(), before);
  EXPECT_EQ(Locked(*c.Agent(), [](session::AgentSession& s) { return s.Document().pending_submits["turn-1"].size(); }),
            1u);
  // A waiting turn is completed first.
  c.Agent()->SetTurnEngine(nullptr);
  ActiveTurn("waiting", nullptr);
  ASSERT_TRUE(Receive(req));
  // The completed turn no longer counts as active, and the start for the new message has not run,
  // so the reference is empty.
  EXPECT_EQ(c.Agent()->GetActiveTurnRef(), "");
  // A non-paused turn without an engine is cancelled first, then the new
  // turn starts.
  ActiveTurn("running", nullptr);
  ASSERT_TRUE(Receive(req));
  // This log counts cancellations that did not work. At 0, together with the state "cancelled"
  // below, it shows that the old turn was really ended.
  EXPECT_EQ(c.LogCount(kLogPeerCancelFailed), 0);
  EXPECT_EQ(Locked(*c.Agent(),
                   [](session::AgentSession& s) {
                     for (const auto& t : s.Record().Turns().Turns) {
                       if (t.ID == "turn-1") return t.State;
                     }
                     return std::string();
                   }),
            "cancelled");

  // Three messages from the table and one for each of the three states after it. The mailbox keeps
  // them whatever became of them, the queued one included.
  EXPECT_EQ(Locked(*c.Agent(), [](session::AgentSession& s) { return s.Document().mailbox.size(); }), 6u);
  zb::Result<domain::AgentMessageListResp> mailbox = c.Call<domain::AgentMessageListResp>(kCallMessageList);
  ASSERT_TRUE(mailbox) << mailbox.error().Text();
  ASSERT_EQ(mailbox->Items.size(), 6u);
  // The order of arrival is kept, so entry 1 is the second row of the table, the one with both id
  // and name.
  EXPECT_EQ(mailbox->Items[1].FromAgentID, "a1");
  EXPECT_EQ(mailbox->Items[1].FromName, "Scout");
  EXPECT_EQ(mailbox->Items[1].ToAgentID, context::testing::kAgentID);
  EXPECT_TRUE(IsHex32(mailbox->Items[1].ID));
  c.Run([&](const wa::ContextPtr& ctx) { HandleMessageClear(ctx, c.Agent()->Chat()); });
  // The second call meets an empty mailbox and has to get through as well.
  c.Run([&](const wa::ContextPtr& ctx) { HandleMessageClear(ctx, c.Agent()->Chat()); });
  EXPECT_EQ(Locked(*c.Agent(), [](session::AgentSession& s) { return s.Document().mailbox.size(); }), 0u);
  // The saved document keeps the key even when the list is empty.
  EXPECT_NE(c.Document().find("\"mailbox\""), std::string::npos);
}

TEST_F(ChatTest, TheSnapshotListsTheRunningTurnsMessagesAfterTheSessions) {
  ASSERT_TRUE(Submit(Text("first")));
  std::shared_ptr<turn::TurnEngine> engine = Engine(true, false);
  domain::ChatMessage partial;
  partial.Role = "assistant";
  partial.Content.push_back(domain::ContentBlock{});
  partial.Content[0].Type = "text";
  partial.Content[0].Text = "working on it";
  // Stands for an answer still being written: the engine holds it, the session's own steps do not.
  engine->AppendMessage(partial);
  c.Agent()->SetTurnEngine(engine);
  c.Agent()->TakeSnapshot();
  // The one message is the submitted text. An engine alone is not enough to add its messages; the
  // session must also name an active turn.
  EXPECT_EQ(c.Agent()->Snapshot()->messages.size(), 1u);  // no active turn: nothing of the engine
  c.Agent()->SetActiveTurnRef("turn-1");
  c.Agent()->TakeSnapshot();
  const auto& messages = c.Agent()->Snapshot()->messages;
  ASSERT_EQ(messages.size(), 2u);
  // The numbering goes on from the session's last message, so readers that ask by index see one
  // continuous list.
  EXPECT_EQ(messages[1].Idx, 1);
  ASSERT_EQ(messages[1].Content.size(), 1u);
  EXPECT_EQ(messages[1].Content[0].Text, "working on it");
  c.Agent()->SetTurnEngine(nullptr);
}

// Two agents in one application, each with a store of its own. The sender is spawned by hand
// because the container holds just the receiving agent, and the message goes as a call between
// actors instead of through the fixture's Receive.
TEST(ChatPeerTest, OneAgentsMessageReachesAnotherWhichStartsATurnForIt) {
  AgentContainer c{/*with_manager=*/false, /*fake_runtime_clock=*/true};
  c.Spawn();
  persist::testing::TempDir dir;
  Actor::Config cfg;
  cfg.identity = session::Identity{"ffeeddccbbaa99887766554433221100", "Sender", "coder", false};
  cfg.workspace_id = "ws-1";
  persist::PersistConfig pc;
  pc.DataDir = dir / ".actors";
  pc.Prefix = std::string(session::kAgentStorePrefix);
  cfg.store = *persist::New(pc);
  cfg.actor_data_dir = dir / ".actors";
  // Lets the test get hold of the actor that the factory makes. The outer pointer is shared with
  // the factory, so it stays valid whenever that runs.
  auto holder = std::make_shared<std::shared_ptr<Actor>>();
  auto sender = c.App()->Spawn(wa::Props([cfg, holder] {
                                 auto a = std::make_shared<Actor>(cfg);
                                 *holder = a;
                                 return a;
                               })
                                   .WithRole("system")
                                   .WithPlanner(),
                               "sender");
  ASSERT_TRUE(sender) << sender.error().Text();
  // The pointer is tested first, since it stays null until the factory has run, and only then the
  // end of the start.
  ASSERT_TRUE(wendrel::app::testing::Eventually([&] { return *holder && (*holder)->StartDone().IsSet(); }));

  domain::AgentMessageReceiveReq req;
  req.FromAgentID = (*holder)->ActorID();
  req.FromName = (*holder)->DisplayName();
  req.Text = "can you review my change?";
  req.MessageType = "chat";
  req.Timestamp = "2026-12-27T10:00:00Z";
  zb::Result<zarvo::schema::Any> sent =
      c.App()
          ->InvokeAsCaller(*sender, c.AgentRef(), kCallMessageReceive, zarvo::schema::Any(req))
          ->Final(wendrel::concurrency::Background());
  // The call may end without a value, which shows as end of stream and counts as success here; any
  // other error fails the test.
  ASSERT_TRUE(sent || sent.error().Is(zb::kEOF)) << sent.error().Text();

  Locked(*c.Agent(), [&](session::AgentSession& s) {
    ASSERT_EQ(s.Document().mailbox.size(), 1u);
    EXPECT_EQ(s.Document().mailbox[0].FromAgentID, "ffeeddccbbaa99887766554433221100");
    // The time given by the sender is kept, not replaced by the time of arrival.
    EXPECT_EQ(s.Document().mailbox[0].Timestamp, "2026-12-27T10:00:00Z");
    ASSERT_FALSE(s.Record().Steps().empty());
    EXPECT_EQ(s.Record().Steps().back().Meta, "agent|ffeeddccbbaa99887766554433221100|Sender");
    EXPECT_EQ(s.Record().Turns().Turns.back().UserInput, "can you review my change?");
    EXPECT_EQ(s.Record().Status().State, domain::kTurnRunning);
  });
}

TEST_F(ChatTest, ReadsAnswerFromTheSnapshotAndMessageReadIsNotForClients) {
  ASSERT_TRUE(Submit(Text("first")));
  ASSERT_TRUE(Submit(Text("second")));
  zb::Result<domain::AgentMessagesListResp> list =
      c.Call<domain::AgentMessagesListResp>(kCallMessagesList, zarvo::schema::Any(domain::AgentMessagesListReq{}));
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(list->Messages.size(), 2u);
  domain::AgentMessagesListReq before;
  // The bound itself is excluded, so Idx 1 leaves the first message alone, with nothing before it.
  before.BeforeIdx = 1;
  list = c.Call<domain::AgentMessagesListResp>(kCallMessagesList, zarvo::schema::Any(before));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Messages.size(), 1u);
  EXPECT_EQ(list->Messages[0].Idx, 0);
  EXPECT_FALSE(list->HasMore);
  // Only the workspace relays conversation reads, after its check.
  for (const CallRow& row : CallTable()) {
    if (row.call_id == kCallMessageRead) {
      EXPECT_EQ(row.visibility, wa::kVisibilityInternal);
    }
    if (row.call_id == kCallMessagesList) {
      EXPECT_EQ(row.visibility, wa::kVisibilityPublic);
    }
  }
  zb::Result<domain::AgentMessageReadResp> read =
      c.Call<domain::AgentMessageReadResp>(kCallMessageRead, zarvo::schema::Any(domain::AgentMessageReadReq{}));
  ASSERT_TRUE(read) << read.error().Text();
  ASSERT_EQ(read->Items.size(), 2u);
  // Newest first, the opposite order to the message list.
  EXPECT_EQ(read->Items[0].Content, "second");
}

// A unit of the fake provider. The provider name differs from test to test, which keeps their
// pools apart.
domain::ManualCallableUnit UnitOf(std::string provider) {
  domain::ManualCallableUnit u{};
  u.Model = "m1";
  u.ProviderName = std::move(provider);
  u.MaxContextLength = 64000;
  return u;
}

// With a manager and a pool the start succeeds. RunTurns is not called, so the turn is merely
// noted in Runs(), and the single script is left for the title.
TEST(ChatRoadTest, AMessageRunsThroughTheTurnStartAndGetsATitleFromTheFastPool) {
  llmclient::testing::FakeProvider& fake = llmclient::testing::FakeProvider::Shared();
  fake.Reset();
  AgentContainer c{/*with_manager=*/true};
  c.Pool("system", {UnitOf("chatroad")});
  c.Spawn();
  fake.Script(llmclient::testing::IgnoresForcedToolChoiceScript("Login bug fix"));
  zb::Result<domain::AgentChatSubmitResp> sent =
      c.Call<domain::AgentChatSubmitResp>(kCallChatSubmit, zarvo::schema::Any(Text("please fix the login bug")));
  ASSERT_TRUE(sent) << sent.error().Text();
  ASSERT_TRUE(wendrel::app::testing::Eventually([&] { return !c.Agent()->Runs().empty(); }));
  const domain::TurnStartReq run = c.Agent()->Runs().at(0);
  // The turn named in the reply is the very one that is started, so a client can follow it from
  // the first answer on.
  EXPECT_EQ(run.TurnID, sent->TurnActorID);
  EXPECT_EQ(run.Input.Text, "please fix the login bug");
  ASSERT_TRUE(wendrel::app::testing::Eventually([&] { return c.Agent()->Title() == "Login bug fix"; }));

  // The title now rides on every turn's input, whatever the request says.
  domain::AgentChatSubmitReq again = Text("and the logout one");
  again.Title = "Other";
  // Without an engine in the way the second message starts a turn of its own instead of being held
  // back.
  c.Agent()->SetTurnEngine(nullptr);
  ASSERT_TRUE(c.Call<domain::AgentChatSubmitResp>(kCallChatSubmit, zarvo::schema::Any(again)));
  ASSERT_TRUE(wendrel::app::testing::Eventually([&] { return c.Agent()->Runs().size() == 2; }));
  // "Other" from the request is not used: the title the agent already has goes before it.
  EXPECT_EQ(c.Agent()->Runs().at(1).Input.Title, "Login bug fix");
}

TEST(ChatRoadTest, AMessageRunsToItsAnswerThroughThePool) {
  llmclient::testing::FakeProvider& fake = llmclient::testing::FakeProvider::Shared();
  fake.Reset();
  AgentContainer c{/*with_manager=*/true};
  c.Pool("system", {UnitOf("chatrun")});
  c.Spawn();
  // From here on the turns are really run, where the test above just noted them.
  c.RunTurns();
  fake.Script(llmclient::testing::IgnoresForcedToolChoiceScript("Hello from the model."));
  domain::AgentChatSubmitReq req = Text("say hello");
  req.Title = "Greeting";  // no title inference: the one script is the turn's
  zb::Result<domain::AgentChatSubmitResp> sent =
      c.Call<domain::AgentChatSubmitResp>(kCallChatSubmit, zarvo::schema::Any(req));
  ASSERT_TRUE(sent) << sent.error().Text();
  const std::string turn = sent->TurnActorID;
  // A turn not found yet counts as not finished, so the poll goes on until the run has recorded
  // its end.
  ASSERT_TRUE(wendrel::app::testing::Eventually([&] {
    return Locked(*c.Agent(), [&](session::AgentSession& s) {
      for (const domain::Turn& t : s.Record().Turns().Turns) {
        if (t.ID == turn) return t.State == domain::kTurnCompleted;
      }
      return false;
    });
  }));
  const bool answered = Locked(*c.Agent(), [&](session::AgentSession& s) {
    for (const domain::Step& st : s.Record().Steps()) {
      // Steps of other turns and the user's own text are passed over, so the answer must belong to
      // the turn that was started.
      if (st.TurnID != turn || st.Role != "assistant") continue;
      for (const domain::ContentBlock& b : st.Content) {
        if (b.Text == "Hello from the model.") return true;
      }
    }
    return false;
  });
  EXPECT_TRUE(answered);
  // One request for the whole turn: neither a title nor a second round went to the provider.
  EXPECT_EQ(fake.Requests().size(), 1u);
}

// A message that comes after the turn was made running but before its run
// has published the engine waits for that turn instead of cancelling it as
// a paused one; it runs after that turn, or, when the user cancels the
// starting turn meanwhile, once the stale run has found that out.
TEST(ChatRoadTest, AMessageWhileTheRunIsStillStartingWaitsForTheTurn) {
  struct Case {
    std::string name;
    bool cancel_first;
    std::string first_state;
  } cases[] = {
      {"runs after it", false, std::string(domain::kTurnCompleted)},
      {"starting turn cancelled", true, std::string(domain::kTurnCancelled)},
  };
  for (const Case& tc : cases) {
    llmclient::testing::FakeProvider& fake = llmclient::testing::FakeProvider::Shared();
    fake.Reset();
    AgentContainer c{/*with_manager=*/true};
    c.Pool("system", {UnitOf("chathold")});
    c.Spawn();
    // The first run is held before it builds its engine.
    auto hold = std::make_shared<wendrel::concurrency::testing::Gate>();
    hold->Close();
    auto first = std::make_shared<std::atomic<bool>>(true);
    c.RunTurns([hold, first](domain::TurnStartReq&) {
      // exchange hands back the old value, true for the first run alone, so the second run does
      // not stop at the gate.
      if (first->exchange(false)) hold->Pass();
    });
    // The scripts are used in order. A first run that was cancelled asks for nothing, so its
    // script is left out; otherwise the second turn would get the wrong answer.
    if (!tc.cancel_first) fake.Script(llmclient::testing::IgnoresForcedToolChoiceScript("First answer."));
    fake.Script(llmclient::testing::IgnoresForcedToolChoiceScript("Second answer."));
    auto send = [&](std::string text) {
      domain::AgentChatSubmitReq req = Text(std::move(text));
      req.Title = "Held";  // no title inference: the scripts are the turns'
      return c.Call<domain::AgentChatSubmitResp>(kCallChatSubmit, zarvo::schema::Any(req));
    };
    zb::Result<domain::AgentChatSubmitResp> one = send("one");
    ASSERT_TRUE(one) << tc.name << ": " << one.error().Text();
    // Waits until the run stands at the gate. Without this the second message might arrive before
    // the run has begun and test another state.
    ASSERT_TRUE(hold->AwaitEntered(1)) << tc.name;
    ASSERT_EQ(c.Agent()->GetActiveTurnRef(), one->TurnActorID) << tc.name;
    zb::Result<domain::AgentChatSubmitResp> two = send("two");
    ASSERT_TRUE(two) << tc.name << ": " << two.error().Text();
    EXPECT_TRUE(two->TurnActorID.empty()) << tc.name << ": the message waits as a user turn";
    if (tc.cancel_first) {
      // The cancel comes while the run is still held, so the run learns of it after the gate
      // opens.
      c.Run([&](const wa::ContextPtr& ctx) { ASSERT_TRUE(c.Agent()->Run().HandleTurnCancel(ctx)); });
    }
    hold->Open();
    auto state_of = [&](const std::string& id) {
      return Locked(*c.Agent(), [&](session::AgentSession& s) {
        for (const domain::Turn& t : s.Record().Turns().Turns) {
          if (t.ID == id) return t.State;
        }
        return std::string();
      });
    };
    ASSERT_TRUE(wendrel::app::testing::Eventually([&] {
      const std::vector<domain::TurnStartReq> runs = c.Agent()->Runs();
      // The size is tested first, so runs[1] is read only once the second run exists.
      return runs.size() == 2 && state_of(runs[1].TurnID) == domain::kTurnCompleted;
    })) << tc.name;
    EXPECT_EQ(state_of(one->TurnActorID), tc.first_state) << tc.name;
    EXPECT_EQ(c.Agent()->Runs().at(1).Input.Text, "two") << tc.name;
    // One request when the first turn was cancelled, so its run gave up before asking the model;
    // two when both turns were answered.
    EXPECT_EQ(fake.Requests().size(), tc.cancel_first ? 1u : 2u) << tc.name;
  }
}

TEST(ChatRoadTest, AFailingFastPoolFallsBackOnceToTheSystemPool) {
  llmclient::testing::FakeProvider& fake = llmclient::testing::FakeProvider::Shared();
  fake.Reset();
  AgentContainer c{/*with_manager=*/true};
  c.Pool("system", {UnitOf("chatsys")});
  c.Pool("fastp", {UnitOf("chatfast")});
  c.Spawn("coder", [](Actor::Config& cfg) {
    domain::ModelRef ref;
    ref.Kind = "aggregator";
    // Points the fast slot at the second pool, so a title asks "fastp" first and has "system" to
    // fall back on.
    ref.AggregatorID = "fastp";
    cfg.slots.fast.Candidates.push_back(ref);
  });
  // The order of the scripts is the order of the tries: the refusal meets the fast pool, the title
  // the system pool.
  fake.Script(R"({"status":400,"body":"{\"error\":{\"message\":\"bad request\"}}"})");
  fake.Script(llmclient::testing::IgnoresForcedToolChoiceScript("Fallback title"));
  // A command answers without a turn, so only the title reaches the provider.
  ASSERT_TRUE(c.Call<domain::AgentChatSubmitResp>(kCallChatSubmit, zarvo::schema::Any(Text("/help me"))));
  ASSERT_TRUE(wendrel::app::testing::Eventually([&] { return c.Agent()->Title() == "Fallback title"; }));
  // One failed try and one fallback. A second try at the fast pool, or a request by a turn, would
  // make it more.
  EXPECT_EQ(fake.Requests().size(), 2u);
}

}  // namespace
}  // namespace quillnest::agent::chat
