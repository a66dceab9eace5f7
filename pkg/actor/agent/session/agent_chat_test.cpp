// Tests of user turns and pending submits over a session whose saves go to
// a real session folder in a temporary directory.
#include "pkg/actor/agent/session/agent_chat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/actor/agent/testing/session_fixture.h"
#include "pkg/actor/agent/session/storage.h"
#include "pkg/domain/step_fold.h"
#include "pkg/domain/turn_lifecycle.h"
#include "pkg/persist/persist.h"
#include "pkg/persist/testing/test_support.h"

namespace quillnest::agent::session::chat_test {
namespace {

using persist::testing::TempDir;
using testing::RecordingContext;

// 32 lowercase hexadecimal digits, the form Identity::actor_id requires. An empty id would disable
// persistence and leave the restart test with nothing to load.
constexpr std::string_view kActor = "0123456789abcdef0123456789abcdef";

// An agent's session whose saves write its folder, as the agent wires it.
struct Chat : AgentSession::Hooks {
  // Builds the parts in the order they depend on each other: the store, the session that calls
  // back into this object, then the storage that refers to both. The last steps load what the
  // folder holds, so a second Chat over the same directory stands for a restarted agent.
  explicit Chat(const TempDir& dir) : ctx(std::make_shared<RecordingContext>()) {
    persist::PersistConfig cfg;
    cfg.DataDir = dir / ".actors";
    cfg.Prefix = std::string(kAgentStorePrefix);
    store = *persist::New(cfg);
    // The null clock selects the real one. Passing `this` routes the session's saves and snapshots
    // to the overrides below. The base outlives the session, because members are destroyed before
    // the base class.
    session = std::make_unique<AgentSession>(Identity{std::string(kActor), "Scout", "coder", false}, nullptr, this);
    storage = std::make_unique<SessionStorage>(*session, store, SessionStorage::StoreBaseDir(*store, dir / ".actors"),
                                               nullptr);
    storage->LoadMailbox(ctx);
    storage->MarkStepsRebuilt();
  }
  // Counts the attempt before writing, so a save that the storage refuses is counted too.
  zarvo::base::Status Save(const wendrel::actor::ContextPtr& c) override {
    ++saves;
    return storage->SaveMailbox(c);
  }
  void TakeSnapshot() override { ++snapshots; }
  // Plants a running turn directly in the record instead of going through the lifecycle, so it
  // adds nothing to the save count, the snapshot count or the recorded events. SetActiveTurnRef
  // takes only the turn-reference lock, which may be taken while the session lock is held.
  void RunningTurn(std::string id = "turn-1") {
    std::lock_guard lock(session->Mutex());
    domain::Turn t;
    t.ID = id;
    t.Role = "assistant";
    t.State = "running";
    session->Record().Turns().Turns.push_back(t);
    session->SetActiveTurnRef(id);
  }
  // Keeps the payloads that are step events and skips the rest, so the tests can count and index
  // step events alone.
  std::vector<domain::StepEvent> Events() const {
    std::vector<domain::StepEvent> out;
    for (const auto& [kind, payload] : ctx->Events()) {
      if (const auto* e = payload.Get<domain::StepEvent>()) out.push_back(*e);
    }
    return out;
  }
  // Returns a copy, so checks can run after the lock is released. Session mutexes are not
  // recursive: a test that already holds the lock must not call this.
  std::map<std::string, std::vector<domain::PendingSubmit>> Queue() const {
    std::lock_guard lock(session->Mutex());
    return session->Document().pending_submits;
  }

  // The declaration order matters: members are destroyed in reverse, so the storage goes before
  // the session and the store it was built on.
  std::shared_ptr<RecordingContext> ctx;
  std::shared_ptr<persist::Persist> store;
  std::unique_ptr<AgentSession> session;
  std::unique_ptr<SessionStorage> storage;
  std::atomic<int> saves{0};
  std::atomic<int> snapshots{0};
};

// An empty `meta` is the plain case of the human user; the tests below expect it to come back as
// "user" once the input is queued.
domain::TurnInput Input(std::string text, std::string meta = "") {
  domain::TurnInput in;
  in.Text = std::move(text);
  in.Meta = std::move(meta);
  return in;
}

// One text, two images and one attachment give 1 + 2 + 1 = 4 blocks. They are announced by five
// events: the opening, which carries the first block, three appended blocks and the closing.
TEST(UserTurnTest, TextImagesAndAnAttachmentBecomeFourBlocksAnnouncedInOrder) {
  TempDir dir;
  Chat c(dir);
  {
    std::lock_guard lock(c.session->Mutex());
    // Starting the counter at 4 shows that the id and the order both come from it: the turn
    // becomes "user-turn-4" and the counter is left at 5.
    c.session->Record().Raw().NextTurnOrder = 4;
  }
  domain::TurnInput in = Input("look");
  in.Images = {domain::ImageEntry{"data:a", "", "image/png"}, domain::ImageEntry{"data:b", "", "image/jpeg"}};
  in.Attachments = {domain::AttachmentEntry{"notes.txt", "text/plain", "", 12}};
  in.Title = "not kept";
  const UserTurn made = CreateUserTurn(c.ctx, *c.session, in);

  EXPECT_EQ(made.id, "user-turn-4");
  EXPECT_EQ(made.turn.TurnOrder, 4);
  EXPECT_EQ(made.turn.State, "completed");
  EXPECT_EQ(made.turn.Role, "user");
  EXPECT_EQ(made.turn.UserInput, "look");
  // Sequence numbers have a counter of their own; raising the turn order to 4 leaves the first Seq
  // at 1.
  EXPECT_EQ(made.turn.Seq, 1);
  EXPECT_EQ(made.turn.UserImages.size(), 2u);
  const std::vector<domain::ContentBlock>& blocks = made.step.Content;
  // ASSERT stops the test here when the count is wrong, because the lines below index the blocks
  // without a check.
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0].Text, "look");
  EXPECT_EQ(blocks[1].ImageURL, "data:a");
  EXPECT_EQ(blocks[2].MimeType, "image/jpeg");
  EXPECT_EQ(blocks[3].Type, "text");
  // An attachment reaches the content as a line of text with its name and media type; its size,
  // 12, does not appear.
  EXPECT_EQ(blocks[3].Text, "[Attachment: notes.txt (text/plain)]");
  EXPECT_EQ(made.step.Meta, "user");
  EXPECT_TRUE(made.step.Closed);

  const std::vector<domain::StepEvent> events = c.Events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].Kind, "step.opened");
  EXPECT_EQ(events[0].Block->Text, "look");
  EXPECT_EQ(events[0].OriginMessageID, "user-turn-4");
  EXPECT_EQ(events[0].Seq, made.step.Seq) << "published where it is stored";
  // Event i matches block i because event 0, the opening, already carried block 0.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(events[i].Kind, "block.appended");
    EXPECT_EQ(events[i].Block->Type, blocks[i].Type);
  }
  EXPECT_EQ(events[4].Kind, "step.closed");

  // Record() and TurnOrderByIDLocked() require the session lock, so it is held from here to the
  // end of the test.
  std::lock_guard lock(c.session->Mutex());
  EXPECT_EQ(c.session->Record().Raw().NextTurnOrder, 5);
  // Find gives a pointer that is null for an unknown id, so this must hold before the next line
  // dereferences it.
  ASSERT_NE(c.session->TurnOrderByIDLocked().Find("user-turn-4"), nullptr);
  EXPECT_EQ(*c.session->TurnOrderByIDLocked().Find("user-turn-4"), 4);
  EXPECT_EQ(c.session->Record().Steps().size(), 1u);
  EXPECT_EQ(c.session->Record().Turns().Turns.size(), 1u);
  EXPECT_EQ(c.saves.load(), 0) << "the caller saves";
}

// With no first block to carry there is no "step.opened" event, so a listener must cope with a
// closing that had no opening. The id shows that a new session numbers its turns from 1.
TEST(UserTurnTest, AUserTurnWithoutContentAnnouncesOnlyItsClosing) {
  TempDir dir;
  Chat c(dir);
  const UserTurn made = CreateUserTurn(c.ctx, *c.session, Input(""));
  EXPECT_EQ(made.id, "user-turn-1");
  EXPECT_TRUE(made.step.Content.empty());
  const std::vector<domain::StepEvent> events = c.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Kind, "step.closed");
}

// No turn is active here. The call still succeeds; only the empty MessageID and the log entry tell
// that nothing was queued, so a caller has to look at the id.
TEST(PendingSubmitTest, AQueueWithoutATurnAnswersEmptyAndKeepsNothing) {
  TempDir dir;
  Chat c(dir);
  const domain::AgentChatSubmitResp resp = QueuePendingSubmit(c.ctx, *c.session, Input("hello")).value();
  EXPECT_EQ(resp.MessageID, "");
  EXPECT_TRUE(c.Queue().empty());
  EXPECT_EQ(c.saves.load(), 0);
  ASSERT_FALSE(c.ctx->Logs().empty());
  EXPECT_EQ(c.ctx->Logs().back().message, kLogQueueNoActiveTurn);
}

// Runs cancel through its outcomes: no id given, a queued id, the same id again, and an id the
// turn has already consumed. Only the first is an error; an id that is no longer queued answers
// false.
TEST(PendingSubmitTest, CancellingTwiceAnswersTrueThenFalseAndAnIdIsRequired) {
  TempDir dir;
  Chat c(dir);
  c.RunningTurn();
  const domain::AgentChatSubmitResp resp = QueuePendingSubmit(c.ctx, *c.session, Input("wait")).value();
  EXPECT_EQ(resp.MessageID.size(), 32u);
  EXPECT_FALSE(resp.Timestamp.empty());
  ASSERT_EQ(c.Queue().at("turn-1").size(), 1u);
  EXPECT_EQ(c.Queue().at("turn-1")[0].Meta, "user");

  domain::AgentChatCancelPendingReq req;
  EXPECT_EQ(HandleCancelPendingSubmit(c.ctx, *c.session, req).error().Text(), kErrMessageIDRequired);
  req.MessageID = resp.MessageID;
  EXPECT_TRUE(HandleCancelPendingSubmit(c.ctx, *c.session, req)->Cancelled);
  EXPECT_TRUE(c.Queue().empty()) << "an emptied list loses its entry";
  EXPECT_FALSE(HandleCancelPendingSubmit(c.ctx, *c.session, req)->Cancelled);
  // The two saves are the queueing and the cancel that removed something. The cancel without an id
  // and the repeated one write nothing.
  EXPECT_EQ(c.saves.load(), 2) << "queued, then cancelled once";
  EXPECT_EQ(c.snapshots.load(), 3) << "every way out";

  // One the running turn has taken is no longer queued.
  req.MessageID = QueuePendingSubmit(c.ctx, *c.session, Input("taken"))->MessageID;
  // Consuming takes the submit out of the queue, so its id, though valid, has nothing left to
  // cancel.
  EXPECT_EQ(ConsumePendingSubmits(c.ctx, *c.session).size(), 1u);
  EXPECT_FALSE(HandleCancelPendingSubmit(c.ctx, *c.session, req)->Cancelled);
}

// The inner block destroys the first Chat before the second is built, so only the folder and the
// noted id carry over.
TEST(PendingSubmitTest, QueuedSubmitsSurviveARestart) {
  TempDir dir;
  std::string id;
  {
    Chat c(dir);
    c.RunningTurn();
    domain::TurnInput in = Input("later");
    in.Attachments = {domain::AttachmentEntry{"a.md", "text/markdown", "", 1}};
    id = QueuePendingSubmit(c.ctx, *c.session, in)->MessageID;
  }
  // RunningTurn is not called on this one, so the entry under "turn-1" can only have come from
  // loading the folder.
  Chat again(dir);
  const auto queue = again.Queue();
  ASSERT_EQ(queue.count("turn-1"), 1u);
  ASSERT_EQ(queue.at("turn-1").size(), 1u);
  EXPECT_EQ(queue.at("turn-1")[0].ID, id);
  EXPECT_EQ(queue.at("turn-1")[0].Attachments.size(), 1u);
}

// Three submits from two senders become two steps. The user's "first" and "second" are joined
// although the peer's message arrived between them, and the groups keep the order of their first
// submit.
TEST(PendingSubmitTest, EachSenderGroupBecomesOneInjectedStepWithOneNumber) {
  TempDir dir;
  Chat c(dir);
  c.RunningTurn();
  {
    std::lock_guard lock(c.session->Mutex());
    // Starting at 10 makes the numbers traceable: the user's step takes 10, the peer's 11, and 12
    // is left. The three queueings draw none.
    c.session->Record().Raw().NextSeq = 10;
  }
  const std::string u1 = QueuePendingSubmit(c.ctx, *c.session, Input("first"))->MessageID;
  const std::string a1 = QueuePendingSubmit(c.ctx, *c.session, Input("from a peer", "agent|peer-1|Helper"))->MessageID;
  const std::string u2 = QueuePendingSubmit(c.ctx, *c.session, Input("second"))->MessageID;

  const std::vector<domain::ChatMessage> messages = ConsumePendingSubmits(c.ctx, *c.session);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].Role, "user");
  ASSERT_EQ(messages[0].Content.size(), 1u);
  EXPECT_EQ(messages[0].Content[0].Text, "first\nsecond") << "the user's, unprefixed";
  // The sender tag "agent|peer-1|Helper" supplies both the id and the name in the prefix, so the
  // model can tell a peer's words from the user's.
  EXPECT_EQ(messages[1].Content[0].Text,
            "[This message is from agent \"Helper\" (peer-1), not the human operator.]\n\nfrom a peer");
  EXPECT_TRUE(c.Queue().empty());

  std::lock_guard lock(c.session->Mutex());
  const auto& steps = c.session->Record().Steps();
  ASSERT_EQ(steps.size(), 2u);
  // A merged step takes the id of its group's first submit, so `u2` has no step of its own.
  EXPECT_EQ(steps[0].ID, u1);
  EXPECT_EQ(steps[0].Type, "user_inject");
  EXPECT_EQ(steps[0].Seq, 10);
  EXPECT_TRUE(steps[0].Closed);
  EXPECT_EQ(steps[0].Meta, "user");
  EXPECT_EQ(steps[1].ID, a1);
  EXPECT_EQ(steps[1].Seq, 11);
  EXPECT_EQ(steps[1].Meta, "agent|peer-1|Helper");
  EXPECT_EQ(c.session->Record().Raw().NextSeq, 12) << "one number per injected step";

  // Every queued id is tied to its step by an opening of its own, each
  // with the step's number.
  std::vector<std::string> origins;
  for (const domain::StepEvent& e : c.Events()) {
    if (e.Kind != "step.opened") continue;
    origins.push_back(e.OriginMessageID);
    // The opening for `u2` names the step `u1` that absorbed it, and so carries 10 as well.
    EXPECT_EQ(e.Seq, e.StepID == u1 ? 10 : 11);
    EXPECT_EQ(e.TurnID, "turn-1");
  }
  // The openings come group by group, not in order of arrival, which was u1, a1, u2.
  EXPECT_EQ(origins, (std::vector<std::string>{u1, u2, a1}));
}

TEST(PendingSubmitTest, AGroupWithoutContentGivesOneEmptyTextBlock) {
  std::vector<domain::PendingSubmit> submits(2);
  submits[0].ID = "p1";
  submits[1].ID = "p2";
  const std::vector<domain::ContentBlock> blocks = MergePendingGroupContent(submits);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].Type, "text");
  EXPECT_EQ(blocks[0].Text, "");

  submits[1].Attachments = {domain::AttachmentEntry{"x.pdf", "application/pdf", "", 1}};
  submits[0].Images = {domain::ImageEntry{"data:i", "", "image/png"}};
  const std::vector<domain::ContentBlock> some = MergePendingGroupContent(submits);
  // Two blocks, not three: the image and the attachment replace the empty text block.
  ASSERT_EQ(some.size(), 2u);
  EXPECT_EQ(some[0].Type, "image");
  EXPECT_EQ(some[1].Text, "[Attachment: x.pdf (application/pdf)]");
}

// An empty Meta and "user" name the same sender, so "a" and "c" are joined while the agent's "b",
// with its image, stays apart.
TEST(PendingSubmitTest, LeftoversBecomeOneTurnInputPerSender) {
  std::vector<domain::PendingSubmit> submits(3);
  submits[0].Text = "a";
  submits[1].Text = "b";
  submits[1].Meta = "agent|p|P";
  submits[1].Images = {domain::ImageEntry{"data:i", "", "image/png"}};
  submits[2].Text = "c";
  submits[2].Meta = "user";
  const std::vector<domain::TurnInput> inputs = PendingSubmitsToTurnInputs(submits);
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].Text, "a\nc");
  EXPECT_EQ(inputs[0].Meta, "user");
  EXPECT_EQ(inputs[1].Meta, "agent|p|P");
  EXPECT_EQ(inputs[1].Images.size(), 1u);
}

// A command turn the store refused goes, with the head it took; for
// "/recompact" the summaries it dropped come back unless newer ones came.
TEST(CommandTurnTest, ARefusedCommandTurnIsTakenBack) {
  // One row for each path through the withdrawal: nothing dropped, dropped and put back, dropped
  // but overtaken.
  struct Case {
    std::string name;
    bool recompact;
    bool newer_summaries;
    std::string summaries_after;  // the first summary's text, "" for none
  };
  const std::vector<Case> cases = {
      {"compact", false, false, "kept"},
      {"recompact", true, false, "kept"},
      {"recompact after newer summaries", true, true, "newer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty last argument is a null hooks pointer, so this session uses the hooks that do
    // nothing and no store is involved.
    AgentSession s({std::string(kActor), "Scout", "coder", false}, nullptr, {});
    domain::Turn earlier;
    earlier.ID = "turn-1";
    s.AppendTurnRecord(earlier);
    // Puts the head on the earlier turn, so the command turn visibly moves it to 1 and the
    // withdrawal has to return it to 0.
    s.MoveHeadTo(0);
    s.SetSummaries({domain::SummarySegment{0, 1, 1, "kept", 0, 0, ""}});
    CommandUserTurn made = MakeCommandTurn(s, Input("/compact"), /*running=*/true, c.recompact);
    s.Read([&](const SessionRecord& rec, const DocumentState&) {
      EXPECT_EQ(rec.Turns().ActiveHead, 1);
      EXPECT_EQ(rec.Turns().Turns.at(1).State, domain::kTurnRunning);
      // Only "/recompact" empties the summaries when its turn is made; a plain compact leaves them
      // in place.
      EXPECT_EQ(rec.Raw().SummarySegments.empty(), c.recompact);
    });
    // Stands for a change that lands between making the turn and withdrawing it. Putting "kept"
    // back over it would lose the newer summaries.
    if (c.newer_summaries) s.SetSummaries({domain::SummarySegment{0, 2, 1, "newer", 0, 0, ""}});
    WithdrawCommandTurn(s, std::move(made));
    s.Read([&](const SessionRecord& rec, const DocumentState&) {
      EXPECT_EQ(rec.Turns().Turns.size(), 1u);
      EXPECT_EQ(rec.Turns().ActiveHead, 0);
      EXPECT_TRUE(rec.Steps().empty());
      // Inside the lambda a failed ASSERT leaves only the lambda, which is enough to protect the
      // indexing on the next line.
      ASSERT_FALSE(rec.Raw().SummarySegments.empty());
      EXPECT_EQ(rec.Raw().SummarySegments[0].Text, c.summaries_after);
    });
  }
}

// A goal submitted with its first turn is taken back whole, unless another
// goal replaced it meanwhile.
TEST(GoalTurnTest, ARefusedGoalGoesWithItsTurnUnlessReplaced) {
  // Runs the same withdrawal twice; the only difference is whether another goal was installed
  // between making the turn and taking it back.
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "still ours");
    AgentSession s({std::string(kActor), "Scout", "coder", false}, nullptr, {});
    domain::SessionGoal goal;
    goal.Condition = "ship it";
    (void)s.ReplaceGoal(goal);
    const HeadUserTurn made = MakeUserTurnAtHead(s, Input("ship it"));
    if (replaced) {
      domain::SessionGoal other;
      other.Condition = "something else";
      (void)s.ReplaceGoal(other);
    }
    WithdrawGoalTurn(s, made, goal);
    s.Read([&](const SessionRecord& rec, const DocumentState&) {
      // With a replacement nothing is withdrawn: the other goal, the turn and its step all remain.
      // Without one all three go.
      EXPECT_EQ(rec.Raw().Goal.has_value(), replaced);
      EXPECT_EQ(rec.Turns().Turns.size(), replaced ? 1u : 0u);
      EXPECT_EQ(rec.Steps().size(), replaced ? 1u : 0u);
    });
  }
}

// A skill turn's withdrawal takes the steps its start added with it.
TEST(UserTurnTest, AWithdrawnTurnTakesItsStartsStepsAlong) {
  // `mount` belongs to "turn-1", the turn being withdrawn, and `other` to "turn-0", so the turn id
  // decides which of the two goes.
  AgentSession s({std::string(kActor), "Scout", "coder", false}, nullptr, {});
  const UserTurn made = MakeUserTurn(s, Input("/skill go"));
  domain::Step mount;
  mount.ID = "mount";
  mount.TurnID = "turn-1";
  s.AppendStep(mount);
  domain::Step other;
  other.ID = "other";
  other.TurnID = "turn-0";
  s.AppendStep(other);
  const std::vector<domain::Step> withdrawn = WithdrawUserTurnAndSteps(s, made, "turn-1");
  // The withdrawn steps come back to the caller with the user turn's own step first, followed by
  // the step added under "turn-1".
  ASSERT_EQ(withdrawn.size(), 2u);
  EXPECT_EQ(withdrawn[0].ID, made.step.ID);
  EXPECT_EQ(withdrawn[1].ID, "mount");
  s.Read([](const SessionRecord& rec, const DocumentState&) {
    ASSERT_EQ(rec.Steps().size(), 1u);
    EXPECT_EQ(rec.Steps()[0].ID, "other");
    EXPECT_TRUE(rec.Turns().Turns.empty());
  });
}

}  // namespace
}  // namespace quillnest::agent::session::chat_test
