// User turns and pending submits.
#include "pkg/actor/agent/session/agent_chat.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/actor/agent/session/packed_chunk.h"
#include "pkg/actor/agent/session/sender.h"
#include "pkg/domain/conversation.h"
#include "pkg/domain/step_fold.h"
#include "wendrel/actor/logger.h"

namespace quillnest::agent::session {
namespace {

constexpr std::string_view kUserStepType = "text";

// An empty tag and an explicit kRoleUser are the same sender; without this, grouping would put
// them in two groups.
std::string TagOf(const std::string& meta) { return meta.empty() ? std::string(domain::kRoleUser) : meta; }

domain::ContentBlock TextBlock(std::string text) {
  domain::ContentBlock b;
  b.Type = std::string(domain::kBlockText);
  b.Text = std::move(text);
  return b;
}

// Appends one block per image, in the order given; only the URL and the MIME type are carried
// over.
void AppendImages(std::vector<domain::ContentBlock>& out, const std::vector<domain::ImageEntry>& images) {
  for (const domain::ImageEntry& image : images) {
    domain::ContentBlock b;
    b.Type = std::string(domain::kBlockImage);
    b.ImageURL = image.URL;
    b.MimeType = image.MimeType;
    out.push_back(std::move(b));
  }
}

// An attachment becomes a line of text with its name and MIME type; nothing else of the entry goes
// into the block.
void AppendAttachments(std::vector<domain::ContentBlock>& out,
                       const std::vector<domain::AttachmentEntry>& attachments) {
  for (const domain::AttachmentEntry& a : attachments)
    out.push_back(TextBlock(fmt::format(kAttachmentLine, a.Name, a.MimeType)));
}

// The non-empty texts of the submits, joined by line feeds.
std::string JoinTexts(const std::vector<domain::PendingSubmit>& submits) {
  std::string text;
  bool first = true;
  for (const domain::PendingSubmit& s : submits) {
    // Submits without text, such as those with only images, add no empty line: "a", "" and "b"
    // give "a\nb". The `first` flag, not the position, decides on the line feed, so a leading
    // empty text leaves none either.
    if (s.Text.empty()) continue;
    if (!first) text += '\n';
    text += s.Text;
    first = false;
  }
  return text;
}

// The id of the turn that messages queue for and are taken from: the
// active turn reference when it names a turn (`require_record`) or is set
// at all, else the turn at ActiveHead; none when ActiveHead is out of range.
// REQUIRES: the session lock held.
std::optional<std::string> QueueTurnLocked(AgentSession& session, bool require_record, bool* from_head) {
  // `from_head` is written only when an id is returned, so callers test the result before they
  // read it.
  const std::string ref = session.GetActiveTurnRef();
  const TurnRecords& session_turns = std::as_const(session.Record()).Turns();
  const auto& turns = session_turns.Turns;
  if (!ref.empty()) {
    // Read through the outlines, newest first: the turn named is most
    // often a recent one, and packed chunks stay packed.
    bool known = false;
    // With three turns the loop looks at indexes 2, 1 and 0 and stops at the first match; with no
    // turns it does not run.
    for (std::size_t i = turns.size(); i-- > 0 && !known;) known = OutlineAt(turns, i).id == ref;
    if (known || !require_record) {
      *from_head = false;
      return ref;
    }
  }
  const std::int32_t head = session_turns.ActiveHead;
  // An empty list ends here too, since a head of 0 is not below a size of 0.
  if (head < 0 || static_cast<std::size_t>(head) >= turns.size()) return std::nullopt;
  *from_head = true;
  return turns[static_cast<std::size_t>(head)].ID;
}

}  // namespace

// The id comes from the next turn order, so it has to be formed before AllocTurnOrderLocked takes
// that order for the same turn. The session lock must be held from here until the turn is
// appended, or two turns could get one id.
std::string NextUserTurnIDLocked(AgentSession& session) {
  return fmt::format(kUserTurnIDFormat, session.NextTurnOrderLocked());
}

// Requires the session lock. The turn and its single step share one id, one timestamp and one
// sequence number, which is how the withdrawals find both again. Nothing is announced or saved
// here: CreateUserTurn announces at once, while the other callers return the made turn so that it
// can still be withdrawn.
UserTurn MakeUserTurnLocked(AgentSession& session, const domain::TurnInput& input) {
  SessionRecord& record = session.Record();
  domain::RawSession& raw = record.Raw();
  UserTurn out;
  out.id = NextUserTurnIDLocked(session);
  // The turn gets the old value and the counter moves on: with NextIdx at 5 the turn is 5 and the
  // next one 6. A withdrawal does not turn the counter back, so a withdrawn number leaves a gap.
  out.idx = raw.NextIdx++;

  std::vector<domain::ContentBlock> blocks;
  // The text comes first, then images, then attachment lines. Input with none of these gives a
  // step without content, for which AnnounceUserTurn sends only the closing event.
  if (!input.Text.empty()) blocks.push_back(TextBlock(input.Text));
  AppendImages(blocks, input.Images);
  AppendAttachments(blocks, input.Attachments);
  const std::string now = session.Now();

  domain::Step& step = out.step;
  step.ID = out.id;
  step.TurnID = out.id;
  step.Role = std::string(domain::kRoleUser);
  step.Type = std::string(kUserStepType);
  step.Closed = true;
  step.Content = std::move(blocks);
  step.Timestamp = now;
  step.Seq = record.AllocSeq();
  step.Meta = TagOf(input.Meta);

  domain::Turn& turn = out.turn;
  turn.ID = out.id;
  turn.Role = std::string(domain::kRoleUser);
  turn.State = std::string(domain::kTurnCompleted);
  turn.UserInput = input.Text;
  turn.Timestamp = now;
  turn.Seq = step.Seq;
  turn.TurnOrder = session.AllocTurnOrderLocked();
  turn.UserAttachments = input.Attachments;
  turn.UserImages = input.Images;

  session.TurnOrderByIDLocked().InsertOrAssign(out.id, turn.TurnOrder);
  record.AppendTurn(turn);
  record.AppendStep(step);
  return out;
}

// The lock covers only the making of the turn and is released before the events go out, so
// emitting does not hold up others who need the session.
UserTurn CreateUserTurn(const wendrel::actor::ContextPtr& ctx, AgentSession& session, const domain::TurnInput& input) {
  UserTurn made;
  {
    std::lock_guard lock(session.Mutex());
    made = MakeUserTurnLocked(session, input);
  }
  AnnounceUserTurn(ctx, session, made);
  return made;
}

void AnnounceUserTurn(const wendrel::actor::ContextPtr& ctx, AgentSession& session, const UserTurn& made) {
  // The step is in the list already: the events only announce it. The
  // opening carries the step's own number, so the page and a restart place
  // it alike.
  const domain::Step& step = made.step;
  // The first block travels inside the opening event and the others follow one by one: a step with
  // three blocks gives one opening, two appended blocks and one closing. The results of the emits
  // are dropped, since the step itself is already stored.
  if (!step.Content.empty()) {
    domain::StepEvent opened;
    opened.Kind = std::string(domain::kStepOpened);
    opened.StepID = step.ID;
    opened.TurnID = step.TurnID;
    opened.StepType = step.Type;
    opened.Role = step.Role;
    opened.Block = step.Content.front();
    opened.OriginMessageID = step.ID;
    opened.Meta = step.Meta;
    opened.Seq = step.Seq;
    (void)session.EmitActorStepEvent(ctx, opened);
    for (std::size_t i = 1; i < step.Content.size(); ++i) {
      domain::StepEvent appended;
      appended.Kind = std::string(domain::kStepBlockAppended);
      appended.StepID = step.ID;
      appended.TurnID = step.TurnID;
      appended.Block = step.Content[i];
      (void)session.EmitActorStepEvent(ctx, appended);
    }
  }
  domain::StepEvent closed;
  closed.Kind = std::string(domain::kStepClosed);
  closed.StepID = step.ID;
  closed.TurnID = step.TurnID;
  (void)session.EmitActorStepEvent(ctx, closed);
}

// Makes the turn, reads the head and moves it under one lock, so that `head_before` and
// `head_made` describe the same change. WithdrawUserTurnAtHead needs both to undo it.
HeadUserTurn MakeUserTurnAtHead(AgentSession& session, const domain::TurnInput& input, bool move_head) {
  std::lock_guard lock(session.Mutex());
  HeadUserTurn out;
  out.made = MakeUserTurnLocked(session, input);
  const auto& turns = std::as_const(session.Record()).Turns();
  out.head_before = turns.ActiveHead;
  // The new turn is the last in the list: after four turns it is the fifth, at index 4. Without
  // `move_head` both heads are equal, and setting the head changes nothing.
  out.head_made = move_head ? static_cast<std::int32_t>(turns.Turns.size()) - 1 : out.head_before;
  session.Record().SetActiveHead(out.head_made);
  // Read after the user turn has taken its own order, so the name carries the order that follows
  // it.
  out.answer_name = fmt::format("turn-{}", session.NextTurnOrderLocked());
  return out;
}

// Undoes MakeUserTurnAtHead. The turn's removal and the head's return happen under one lock, so no
// other holder of the lock sees a head that still points at the removed turn.
void WithdrawUserTurnAtHead(AgentSession& session, const HeadUserTurn& made) {
  std::lock_guard lock(session.Mutex());
  WithdrawUserTurnLocked(session, made.made);
  // Unless a newer change moved it.
  if (std::as_const(session.Record()).Turns().ActiveHead == made.head_made) {
    session.Record().SetActiveHead(made.head_before);
  }
}

UserTurn MakeUserTurn(AgentSession& session, const domain::TurnInput& input) {
  std::lock_guard lock(session.Mutex());
  return MakeUserTurnLocked(session, input);
}

void WithdrawUserTurn(AgentSession& session, const UserTurn& made) {
  std::lock_guard lock(session.Mutex());
  WithdrawUserTurnLocked(session, made);
}

// Returns what was taken out, the user's own step first and then the steps of `turn_name` in list
// order, so the caller still has them after the removal.
std::vector<domain::Step> WithdrawUserTurnAndSteps(AgentSession& session, const UserTurn& made,
                                                   std::string_view turn_name) {
  std::vector<domain::Step> withdrawn{made.step};
  std::lock_guard lock(session.Mutex());
  WithdrawUserTurnLocked(session, made);
  SessionRecord& record = session.Record();
  std::vector<domain::Step> kept;
  // Each remaining step goes to exactly one of the two lists, and both keep their order. The
  // user's step is no longer among them, so it is not returned twice.
  for (const domain::Step& s : record.Steps()) (s.TurnID == turn_name ? withdrawn : kept).push_back(s);
  // A size of 1 means only the user's step was withdrawn, and that one is already removed; the
  // list is not written again.
  if (withdrawn.size() > 1) record.ReplaceSteps(std::move(kept));
  return withdrawn;
}

// Takes back a goal together with the user turn made for it, or leaves both alone. It acts only
// while the session still holds a goal with the same condition and no counted turns; a goal that
// was cleared, replaced by another condition or already counted a turn keeps its state.
void WithdrawGoalTurn(AgentSession& session, const HeadUserTurn& made, const domain::SessionGoal& goal) {
  std::lock_guard lock(session.Mutex());
  std::optional<domain::SessionGoal>& now = session.Record().Raw().Goal;
  if (!now || now->Condition != goal.Condition || now->TurnCount != 0) return;
  now.reset();
  WithdrawUserTurnLocked(session, made.made);
  session.Record().SetActiveHead(made.head_before);
}

// Makes the user turn of a command and always moves the head to it. Unlike MakeUserTurnLocked it
// takes only text and tag from the input, and the step always has one text block, even an empty
// one. With `recompact` it also sets the summaries aside in the result, for WithdrawCommandTurn to
// put back.
CommandUserTurn MakeCommandTurn(AgentSession& session, const domain::TurnInput& input, bool running, bool recompact) {
  std::lock_guard lock(session.Mutex());
  SessionRecord& record = session.Record();
  CommandUserTurn out;
  out.recompact = recompact;
  UserTurn& made = out.made;
  made.id = NextUserTurnIDLocked(session);
  made.idx = record.Raw().NextIdx++;
  const std::string now = session.Now();
  domain::Step& step = made.step;
  step.ID = made.id;
  step.TurnID = made.id;
  step.Role = std::string(domain::kRoleUser);
  step.Type = std::string(kUserStepType);
  step.Closed = true;
  step.Content.push_back(TextBlock(input.Text));
  step.Timestamp = now;
  step.Seq = record.AllocSeq();
  step.Meta = input.Meta.empty() ? std::string(domain::kRoleUser) : input.Meta;

  domain::Turn& turn = made.turn;
  turn.ID = made.id;
  turn.Role = std::string(domain::kRoleUser);
  turn.UserInput = input.Text;
  turn.Timestamp = now;
  turn.Seq = step.Seq;
  turn.TurnOrder = session.AllocTurnOrderLocked();
  // A running command starts at revision 1 with its start time; one that is not running is stored
  // as completed right away.
  if (running) {
    turn.State = std::string(domain::kTurnRunning);
    turn.Revision = 1;
    turn.StartedAt = now;
  } else {
    turn.State = std::string(domain::kTurnCompleted);
  }
  record.AppendTurn(turn);
  record.AppendStep(step);
  const auto& turns = std::as_const(record).Turns();
  out.head_before = turns.ActiveHead;
  out.head_made = static_cast<std::int32_t>(turns.Turns.size()) - 1;
  record.SetActiveHead(out.head_made);
  if (recompact) {
    out.segments_before = std::move(record.Raw().SummarySegments);
    out.events_before = std::move(record.Raw().CompactionEvents);
    // Copied after the command's own step was appended, so this list contains that step too.
    // WithdrawCommandTurn relies on removing it after the list is put back.
    out.steps_before = record.Steps().ToVector();
    // A moved-from list is valid but its content is not specified. Clearing makes both surely
    // empty, which is what WithdrawCommandTurn later takes as the sign that nothing newer was
    // written.
    record.Raw().SummarySegments.clear();
    record.Raw().CompactionEvents.clear();
  }
  return out;
}

// Takes the made turn by value because the saved summaries and steps are moved out of it; a
// withdrawal uses it up.
void WithdrawCommandTurn(AgentSession& session, CommandUserTurn made) {
  std::lock_guard lock(session.Mutex());
  SessionRecord& record = session.Record();
  // The summaries and the step list they were folded into, unless a newer
  // change replaced the summaries meanwhile.
  if (made.recompact && record.Raw().SummarySegments.empty() && record.Raw().CompactionEvents.empty()) {
    record.Raw().SummarySegments = std::move(made.segments_before);
    record.Raw().CompactionEvents = std::move(made.events_before);
    record.ReplaceSteps(std::move(made.steps_before));
  }
  // Has to come after the step list is put back: that list holds the command's step, and
  // withdrawing first would bring the step back without its turn.
  WithdrawUserTurnLocked(session, made.made);
  // Unless a newer change moved it.
  if (std::as_const(record).Turns().ActiveHead == made.head_made) record.SetActiveHead(made.head_before);
}

// Requires the session lock. Removes the turn, its step and its entry in the order index, each
// only if still present, so a second call changes nothing. The active head is left to the callers,
// and the numbers already drawn are not given back.
void WithdrawUserTurnLocked(AgentSession& session, const UserTurn& made) {
  // The made turn and step were appended: the last ones of their ids.
  SessionRecord& record = session.Record();
  const auto& turns = std::as_const(record).Turns().Turns;
  const auto turn = std::find_if(turns.rbegin(), turns.rend(), [&](const domain::Turn& t) { return t.ID == made.id; });
  if (turn != turns.rend()) {
    // Turns the reverse position into a forward index. With five turns and the match in the last
    // one, the distance to rend is 5 and the index 4; a match in the first gives 1 and 0.
    const auto index = static_cast<std::ptrdiff_t>(turns.rend() - turn) - 1;
    record.Turns().Turns.Erase(static_cast<std::size_t>(index), static_cast<std::size_t>(index) + 1);
  }
  const auto& steps = record.Steps();
  const auto step =
      std::find_if(steps.rbegin(), steps.rend(), [&](const domain::Step& s) { return s.ID == made.step.ID; });
  if (step != steps.rend()) {
    std::vector<domain::Step> rest = steps.ToVector();
    // The same conversion from reverse to forward position as for the turn, here on a copy of the
    // list, which then replaces the stored one.
    rest.erase(rest.begin() + (static_cast<std::ptrdiff_t>(steps.rend() - step) - 1));
    record.ReplaceSteps(std::move(rest));
  }
  session.TurnOrderByIDLocked().Erase(made.id);
}

namespace {

// The new id names the submit in the queue, in the answer to the sender and in a later cancel
// request.
domain::PendingSubmit PendingOf(const wendrel::actor::ContextPtr& ctx, AgentSession& session,
                                const domain::TurnInput& input) {
  domain::PendingSubmit submit;
  submit.ID = ctx->NewID().String();
  submit.Text = input.Text;
  submit.Timestamp = session.Now();
  submit.Attachments = input.Attachments;
  submit.Images = input.Images;
  submit.Meta = TagOf(input.Meta);
  return submit;
}

// Takes a queued submit back out of the queue of `turn`, wherever it now
// stands there; a submit taken up meanwhile is gone already.
void UnqueueLocked(AgentSession& session, const std::string& turn, const std::string& id) {
  auto& queue = session.Document().pending_submits;
  const auto entry = queue.find(turn);
  if (entry == queue.end()) return;
  std::erase_if(entry->second, [&](const domain::PendingSubmit& s) { return s.ID == id; });
  // A turn with nothing queued has no entry at all; cancelling and consuming keep the same rule.
  if (entry->second.empty()) queue.erase(entry);
}

// Saves a submit just queued for `turn`: one the store refuses is taken
// back out of the queue, and the store's error returned.
zarvo::base::Result<domain::AgentChatSubmitResp> SaveQueued(const wendrel::actor::ContextPtr& ctx,
                                                            AgentSession& session, const std::string& turn,
                                                            const domain::PendingSubmit& submit) {
  // Must be called without the session lock, since the failure path takes it again. The submit is
  // already in the queue while the save runs.
  if (zarvo::base::Status saved = session.Save(ctx); !saved) {
    {
      std::lock_guard lock(session.Mutex());
      UnqueueLocked(session, turn, submit.ID);
    }
    return zarvo::base::Fail(saved.error());
  }
  ctx->Logger()->Info(kLogQueuedPendingSubmit, {"turn", turn, "psID", submit.ID});
  domain::AgentChatSubmitResp resp;
  resp.MessageID = submit.ID;
  resp.Timestamp = submit.Timestamp;
  return resp;
}

}  // namespace

std::optional<zarvo::base::Result<domain::AgentChatSubmitResp>> QueuePendingSubmitWhileActive(
    const wendrel::actor::ContextPtr& ctx, AgentSession& session, std::string_view turn_id,
    const domain::TurnInput& input) {
  domain::PendingSubmit submit;
  {
    std::lock_guard lock(session.Mutex());
    // None means that the turn is not the active one and nothing was queued, so the caller has to
    // handle the input another way; a failed save is a result with an error instead. The check and
    // the queuing share one lock, so the active turn cannot change between them for anyone who
    // takes the lock.
    if (turn_id.empty() || session.GetActiveTurnRef() != turn_id) return std::nullopt;
    submit = PendingOf(ctx, session, input);
    session.Document().pending_submits[std::string(turn_id)].push_back(submit);
  }
  return SaveQueued(ctx, session, std::string(turn_id), submit);
}

zarvo::base::Result<domain::AgentChatSubmitResp> QueuePendingSubmit(const wendrel::actor::ContextPtr& ctx,
                                                                    AgentSession& session,
                                                                    const domain::TurnInput& input) {
  domain::PendingSubmit submit;
  std::string turn;
  {
    std::lock_guard lock(session.Mutex());
    bool from_head = false;
    // A reference that names no recorded turn is passed over here in favour of the turn at the
    // head, so the submit is queued under a turn the record knows.
    const std::optional<std::string> queued_for = QueueTurnLocked(session, /*require_record=*/true, &from_head);
    if (!queued_for) {
      const std::int32_t head = std::as_const(session.Record()).Turns().ActiveHead;
      ctx->Logger()->Warn(kLogQueueNoActiveTurn, {"activeHead", head});
      // Not an error: the answer succeeds with an empty MessageID, and only the log tells that
      // nothing was queued.
      return domain::AgentChatSubmitResp{};
    }
    turn = *queued_for;
    submit.ID = ctx->NewID().String();
    submit.Text = input.Text;
    submit.Timestamp = session.Now();
    submit.Attachments = input.Attachments;
    submit.Images = input.Images;
    submit.Meta = TagOf(input.Meta);
    session.Document().pending_submits[turn].push_back(submit);
  }
  return SaveQueued(ctx, session, turn, submit);
}

// Looks for the submit in the queues of all turns, since the request names only the message. The
// removal counts once it is saved; when the save fails, the submit is put back and the error
// returned. The snapshot is refreshed on every way out, including the early refusal of an empty
// id.
zarvo::base::Result<domain::AgentChatCancelPendingResp> HandleCancelPendingSubmit(
    const wendrel::actor::ContextPtr& ctx, AgentSession& session, const domain::AgentChatCancelPendingReq& req) {
  if (req.MessageID.empty()) {
    session.RefreshSnapshot();
    return zarvo::base::Fail(std::string(kErrMessageIDRequired));
  }
  std::optional<std::string> turn;
  domain::PendingSubmit cancelled;
  std::size_t position = 0;
  {
    std::lock_guard lock(session.Mutex());
    auto& queue = session.Document().pending_submits;
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      auto& list = it->second;
      auto found =
          std::find_if(list.begin(), list.end(), [&](const domain::PendingSubmit& s) { return s.ID == req.MessageID; });
      if (found == list.end()) continue;
      // Position, submit and turn are kept before anything is erased, because the failure path
      // needs all three to restore the queue.
      position = static_cast<std::size_t>(found - list.begin());
      cancelled = std::move(*found);
      list.erase(found);
      turn = it->first;
      if (list.empty()) queue.erase(it);
      // The search must end here: the entry may just have been erased, and its iterator could not
      // be advanced.
      break;
    }
  }
  domain::AgentChatCancelPendingResp resp;
  if (turn) {
    if (zarvo::base::Status saved = session.Save(ctx); !saved) {
      // The submit goes back where it stood, as the store still holds it.
      {
        std::lock_guard lock(session.Mutex());
        std::vector<domain::PendingSubmit>& list = session.Document().pending_submits[*turn];
        // The queue may have changed while the save ran. A submit that stood at position 2 goes
        // back there if the list is long enough, and to the end, position 1, if one entry is left.
        // A list that was erased is created again by the lookup above.
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(std::min(position, list.size())), std::move(cancelled));
      }
      session.RefreshSnapshot();
      return zarvo::base::Fail(saved.error());
    }
    ctx->Logger()->Info(kLogCancelledPendingSubmit, {"psID", req.MessageID, "turn", *turn});
    resp.Cancelled = true;
  } else {
    // Not finding the submit is no failure: it may have been taken up already. Nothing is saved,
    // and Cancelled is not set.
    ctx->Logger()->Debug(kLogCancelPendingNotFound, {"psID", req.MessageID});
  }
  session.RefreshSnapshot();
  return resp;
}

// Takes the whole queue of one turn and makes each sender's submits into one injected step and one
// chat message. The messages are returned for the caller to pass on, while the steps are applied
// to the session and announced here. With no turn or no queue the result is empty.
std::vector<domain::ChatMessage> ConsumePendingSubmits(const wendrel::actor::ContextPtr& ctx, AgentSession& session) {
  std::vector<domain::PendingSubmit> submits;
  std::string turn_ref;
  {
    // The entry is taken whole under the lock: a cancel that comes later
    // finds nothing and answers false, as for any message already taken.
    std::lock_guard lock(session.Mutex());
    bool from_head = false;
    const std::optional<std::string> key = QueueTurnLocked(session, /*require_record=*/false, &from_head);
    if (!key) return {};
    auto& queue = session.Document().pending_submits;
    auto it = queue.find(*key);
    if (it == queue.end()) return {};
    submits = std::move(it->second);
    queue.erase(it);
    // Submits found through the head and not through the active reference get steps with an empty
    // TurnID.
    if (!from_head) turn_ref = *key;
  }

  std::vector<domain::ChatMessage> messages;
  for (PendingGroup& group : GroupPendingSubmitsByMeta(submits)) {
    std::vector<domain::ContentBlock> blocks = MergePendingGroupContent(group.submits);
    // A group is created together with its first submit, so front() exists. All events of the
    // group use this id, which makes them one step.
    const std::string& step_id = group.submits.front().ID;
    // One number for the step: drawn before the opening is applied and
    // repeated by the group's further openings, so the stored step and
    // every published opening agree and the counter moves once.
    const std::int64_t seq = session.AllocSeq();
    // Every event is applied to the session before it is announced, so the stored step is never
    // behind what has been published.
    const auto record = [&](domain::StepEvent event) {
      session.ApplyStepEvent(event);
      (void)session.EmitActorStepEvent(ctx, event);
    };
    // There is one opening per submit, all with the same step, number and first block and
    // differing only in OriginMessageID. Two submits of one sender thus give two openings of one
    // step, and each queued message can be matched by its own id.
    for (const domain::PendingSubmit& submit : group.submits) {
      domain::StepEvent opened;
      opened.Kind = std::string(domain::kStepOpened);
      opened.StepID = step_id;
      opened.TurnID = turn_ref;
      opened.StepType = std::string(domain::kStepTypeUserInject);
      opened.Role = std::string(domain::kRoleAssistant);
      // MergePendingGroupContent never returns an empty list, so front() is valid even for submits
      // without any content.
      opened.Block = blocks.front();
      opened.OriginMessageID = submit.ID;
      opened.Meta = group.meta;
      opened.Seq = seq;
      record(std::move(opened));
    }
    for (std::size_t i = 1; i < blocks.size(); ++i) {
      domain::StepEvent appended;
      appended.Kind = std::string(domain::kStepBlockAppended);
      appended.StepID = step_id;
      appended.TurnID = turn_ref;
      appended.Block = blocks[i];
      appended.OriginMessageID = step_id;
      record(std::move(appended));
    }
    domain::StepEvent closed;
    closed.Kind = std::string(domain::kStepClosed);
    closed.StepID = step_id;
    closed.TurnID = turn_ref;
    closed.OriginMessageID = step_id;
    record(std::move(closed));

    domain::ChatMessage message;
    // The message has the user role although its step is stored under the assistant role.
    message.Role = std::string(domain::kRoleUser);
    message.Content = std::move(blocks);
    // Only a tag that parses as a sender gets the prefix; for any other tag the content stays as
    // merged.
    if (std::optional<Sender> sender = ParseSenderMeta(group.meta)) {
      ApplyPeerSenderPrefix(&message, sender->kind, sender->id, sender->name);
    }
    messages.push_back(std::move(message));
  }
  return messages;
}

// Groups stand in the order in which their tags first appear, and submits keep their order within
// a group. Tags user, peer, user give two groups: the first and third submit, then the second. The
// map only holds each tag's index, so its sorting does not affect the result.
std::vector<PendingGroup> GroupPendingSubmitsByMeta(const std::vector<domain::PendingSubmit>& submits) {
  std::vector<PendingGroup> groups;
  std::map<std::string, std::size_t> at;
  for (const domain::PendingSubmit& s : submits) {
    const std::string tag = TagOf(s.Meta);
    auto [it, fresh] = at.emplace(tag, groups.size());
    if (fresh) groups.push_back(PendingGroup{tag, {}});
    groups[it->second].submits.push_back(s);
  }
  return groups;
}

// All texts come first, joined in one block, followed by each submit's images and attachment lines
// in turn. An image is therefore no longer next to the text it was sent with.
std::vector<domain::ContentBlock> MergePendingGroupContent(const std::vector<domain::PendingSubmit>& submits) {
  std::vector<domain::ContentBlock> blocks;
  if (std::string text = JoinTexts(submits); !text.empty()) blocks.push_back(TextBlock(std::move(text)));
  for (const domain::PendingSubmit& s : submits) {
    AppendImages(blocks, s.Images);
    AppendAttachments(blocks, s.Attachments);
  }
  // Keeps the list from being empty, which ConsumePendingSubmits relies on when it reads the first
  // block.
  if (blocks.empty()) blocks.push_back(TextBlock(""));
  return blocks;
}

// Turns queued submits into inputs for new turns, one for each sender tag. It groups as
// ConsumePendingSubmits does but keeps text, images and attachments apart, since
// MakeUserTurnLocked builds the blocks itself. A group without text gives an input with an empty
// Text.
std::vector<domain::TurnInput> PendingSubmitsToTurnInputs(const std::vector<domain::PendingSubmit>& submits) {
  std::vector<domain::TurnInput> inputs;
  for (const PendingGroup& group : GroupPendingSubmitsByMeta(submits)) {
    domain::TurnInput in;
    in.Text = JoinTexts(group.submits);
    for (const domain::PendingSubmit& s : group.submits) {
      in.Attachments.insert(in.Attachments.end(), s.Attachments.begin(), s.Attachments.end());
      in.Images.insert(in.Images.end(), s.Images.begin(), s.Images.end());
    }
    in.Meta = group.meta;
    inputs.push_back(std::move(in));
  }
  return inputs;
}

}  // namespace quillnest::agent::session
