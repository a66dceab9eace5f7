// The steps of a turn and its step events: queued by the phases, published
// in order at every commit, the hooks told after each event is committed.
#include "pkg/actor/agent/turn/step_log.h"

#include <utility>

#include <fmt/format.h>

#include "pkg/domain/step_fold.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::agent::turn {

namespace zb = zarvo::base;

namespace {

// Keeps two records, each under its own mutex: a table of steps in first-seen order, and a queue
// of numbered step events. Emit and EmitChildProgress only queue; Flush takes the whole queue,
// publishes each event and then calls the hooks for it. EmitImmediate flushes first and then sends
// its own event without queueing it. Changing a step through Upsert emits nothing, while
// CloseRemainingOpen both updates the table and queues the matching events, which still need a
// Flush.
bool StepClosed(const domain::TurnAction& step) {
  return step.State == "completed" || step.State == "failed" || step.State == "cancelled";
}

}  // namespace

std::string_view ShortStepKind(std::string_view kind) {
  if (kind == "turn_start") return "start";
  if (kind == "llm_call") return "llm";
  if (kind == "reasoning") return "reasoning";
  if (kind == "tool_call") return "tool";
  if (kind == "error") return "err";
  return "step";
}

// Turn "t1", kind "tool_call" and seq 7 give "t1-tool-007". Three digits are a minimum width, so
// 1234 is written in full. InitialStepSeqForTurn reads the number back from this form.
std::string StepID(std::string_view turn_id, std::string_view kind, std::int64_t seq) {
  return fmt::format("{}-{}-{:03d}", turn_id, ShortStepKind(kind), seq);
}

domain::TurnAction NewStep(std::int64_t seq, std::string_view turn_id, std::string_view kind, std::string_view title) {
  domain::TurnAction step;
  step.ID = StepID(turn_id, kind, seq);
  step.Kind = std::string(kind);
  step.Title = std::string(title);
  step.State = "running";
  step.Seq = seq;
  return step;
}

domain::StepEvent NewStepEvent(std::string_view kind, std::string_view step_id, std::string_view turn_id) {
  domain::StepEvent event;
  event.Kind = std::string(kind);
  event.StepID = std::string(step_id);
  event.TurnID = std::string(turn_id);
  return event;
}

// Finds the highest sequence number already used in the ids of this turn's steps, or 0 when there
// is none, so numbering can go on above it. For "t1-tool-007" the prefix "t1-" is cut off, the
// text after the last dash is "007", and the result is 7. Ids whose last part is not all digits
// are skipped.
std::int64_t InitialStepSeqForTurn(zarvo::base::ListRef<domain::Step> steps, std::string_view turn_id) {
  const std::string prefix = std::string(turn_id) + "-";
  std::int64_t highest = 0;
  for (const domain::Step& step : steps) {
    if (step.TurnID != turn_id || !step.ID.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(step.ID).substr(prefix.size());
    const std::size_t dash = rest.rfind('-');
    if (dash == std::string_view::npos) continue;
    const std::string_view tail = rest.substr(dash + 1);
    std::int64_t n = 0;
    bool digits = !tail.empty();
    for (char c : tail) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      n = n * 10 + (c - '0');
    }
    if (digits && n > highest) highest = n;
  }
  return highest;
}

StepLog::StepLog(const TurnHooks& hooks, std::string meta, bool suppress_emit, wendrel::actor::ClockPtr clock,
                 wendrel::actor::LoggerPtr logger)
    : hooks_(hooks),
      meta_(std::move(meta)),
      suppress_emit_(suppress_emit),
      clock_(std::move(clock)),
      logger_(std::move(logger)) {}

std::string StepLog::NowStamp() const { return clock_->Now().UTC().FormatRFC3339Nano(); }

// The step type is tested before the role, so an injected message counts as "user" whatever role
// it carries. An unknown role gives an empty string.
std::string StepLog::DefaultMeta(const domain::StepEvent& event) const {
  if (event.StepType == "user_inject") return "user";
  if (event.Role == "tool" || event.Role == "assistant") return meta_.empty() ? "agent" : meta_;
  if (event.Role == "user") return "user";
  if (event.Role == "system") return "system";
  return "";
}

// A Meta set by the caller is kept, but Time is always overwritten with the current time.
void StepLog::Finish(domain::StepEvent& event) const {
  if (event.Meta.empty()) event.Meta = DefaultMeta(event);
  event.Time = NowStamp();
}

void StepLog::Emit(domain::StepEvent event) {
  Finish(event);
  std::lock_guard lk(events_mu_);
  // Numbered and queued under one lock, so the queue order is the EventSeq order even when several
  // threads emit.
  event.EventSeq = ++event_seq_;
  if (event.Kind == domain::kStepOpened) {
    // Only an opened step draws a Seq here, and without one from the hook the event keeps its own.
    // The hook runs with `events_mu_` held, so it must not call back into the event queue.
    if (std::optional<std::int64_t> seq = hooks_.steps->NextSeq()) event.Seq = *seq;
  }
  events_.push_back(std::move(event));
}

// Unlike Emit, this leaves Time and Seq as the caller set them and fills in only Meta and the
// queue number.
void StepLog::EmitChildProgress(domain::StepEvent event) {
  if (event.Meta.empty()) event.Meta = DefaultMeta(event);
  std::lock_guard lk(events_mu_);
  event.EventSeq = ++event_seq_;
  events_.push_back(std::move(event));
}

// Tries again at once, without a pause, and returns the status of the last attempt. The same
// payload is offered each time.
zb::Status StepLog::Publish(const Ctx& ctx, const domain::StepEvent& event, int attempts) const {
  const zarvo::schema::Any payload(event);
  zb::Status st;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    st = ctx->EmitEvent(kStepEventKind, payload);
    if (st) break;
  }
  return st;
}

zb::Status StepLog::Flush(const Ctx& ctx, std::vector<domain::StepEvent>* dropped_events) {
  std::vector<domain::StepEvent> events;
  {
    std::lock_guard lk(events_mu_);
    // Taking the queue by swap frees the lock before the bus and hooks are called. Events emitted
    // meanwhile go into the emptied queue and wait for the next flush.
    events.swap(events_);
  }
  // An empty queue also skips the progress and after-flush hooks below.
  if (events.empty()) return {};
  // Each event is committed (on the bus, or kept by the agent alone for a
  // child) before any hook sees it, so a retried publication never repeats
  // a hook; one the bus keeps refusing is dropped, so that it cannot hold
  // back the events after it.
  std::optional<zb::Error> dropped;
  for (const domain::StepEvent& event : events) {
    if (!suppress_emit_) {
      if (zb::Status st = Publish(ctx, event, kStepPublishAttempts); !st) {
        logger_->Error(kLogStepEmitFailed, {"err", st.error().Text(), "kind", event.Kind});
        // Only the first error is returned, but `dropped_events` receives every dropped event, and
        // the loop goes on to the later ones.
        if (!dropped) dropped = zb::Wrapf(st.error(), "emit step {}: {}", event.Kind, st.error().Text());
        if (dropped_events != nullptr) dropped_events->push_back(event);
        continue;
      }
    }
    // Also reached when `suppress_emit_` is set: the step hooks still see the event, and only
    // publishing and forwarding are left out.
    hooks_.steps->OnStepEvent(event);
    if (event.Kind == domain::kStepBlockAppended && event.Block && event.Block->Type == "tool_result") {
      hooks_.steps->OnToolResult(ctx, event);
    }
    if (!suppress_emit_) hooks_.steps->ForwardEvent(ctx, kStepEventKind, event);
  }
  hooks_.steps->OnFlushProgress(ctx);
  hooks_.steps->AfterFlush();
  if (dropped) return zb::Fail(*dropped);
  return {};
}

zb::Status StepLog::EmitImmediate(const Ctx& ctx, domain::StepEvent event) {
  // What is queued goes out first; an event the flush had to drop is logged
  // there and does not keep this one from the user.
  (void)Flush(ctx);
  {
    std::lock_guard lk(events_mu_);
    // Numbered after the flush, so this event ranks above those just sent. A failed publication
    // still uses up its number, and a retried call takes a new one. `suppress_emit_` is not
    // consulted here, so the event goes to the bus in either case.
    event.EventSeq = ++event_seq_;
  }
  Finish(event);
  const bool interaction = event.Kind == domain::kStepInteractionRequested;
  if (interaction) {
    if (std::optional<std::int64_t> seq = hooks_.steps->NextSeq()) event.Seq = *seq;
  }
  // One offer: a caller that must reach the user retries the whole call.
  if (zb::Status st = Publish(ctx, event, 1); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "emitStepImmediate emit {}: {}", event.Kind, st.error().Text()));
  }
  hooks_.steps->OnStepEvent(event);
  if (interaction) {
    // Called before the checkpoint, so whatever the hook records about the request can be part of
    // that save.
    hooks_.input->OnInteractionRequested(ctx, event.TurnID, event.StepID, event.RequestID, event.InteractionType,
                                         event.Task);
    // A refused save fails the turn at its next commit, which saves again.
    (void)hooks_.steps->Checkpoint(ctx);
  }
  hooks_.steps->ForwardEvent(ctx, kStepEventKind, event);
  hooks_.steps->AfterForcedFlush();
  return {};
}

std::size_t StepLog::Queued() const {
  std::lock_guard lk(events_mu_);
  return events_.size();
}

void StepLog::Upsert(domain::TurnAction step) {
  std::lock_guard lk(steps_mu_);
  // The first Upsert of an id fixes its place in the order and fills a missing start time. Later
  // ones replace the whole step, so a caller changing one field should start from the copy ByID
  // returns, or the other fields are lost.
  if (!by_id_.contains(step.ID)) {
    order_.push_back(step.ID);
    if (step.StartedAt.empty()) step.StartedAt = NowStamp();
  }
  std::string id = step.ID;
  by_id_[id] = std::move(step);
}

std::optional<domain::TurnAction> StepLog::ByID(std::string_view id) const {
  std::lock_guard lk(steps_mu_);
  auto it = by_id_.find(std::string(id));
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> StepLog::Order() const {
  std::lock_guard lk(steps_mu_);
  return order_;
}

// Closes what is still open in step order. When a cancelled turn has an open "llm_call" and an
// open "tool_call", the first becomes "cancelled" with a closed event and the second "failed" with
// an error event. A second call finds them closed and adds nothing.
void StepLog::CloseRemainingOpen(std::string_view turn_id, bool cancelled) {
  std::vector<domain::StepEvent> events;
  std::vector<wendrel::actor::LogArgs> leftovers;
  {
    std::lock_guard lk(steps_mu_);
    for (const std::string& id : order_) {
      auto it = by_id_.find(id);
      if (it == by_id_.end() || StepClosed(it->second)) continue;
      domain::TurnAction& step = it->second;
      leftovers.push_back({"stepID", id, "kind", step.Kind, "state", step.State, "cancelled", cancelled});
      domain::StepEvent event;
      event.StepID = id;
      event.TurnID = std::string(turn_id);
      if (cancelled && (step.Kind == "llm_call" || step.Kind == "reasoning")) {
        step.State = "cancelled";
        event.Kind = std::string(domain::kStepClosed);
      } else {
        step.State = "failed";
        // An error already recorded on the step is more specific than the general text, so it is
        // kept.
        if (step.Error.empty()) step.Error = std::string(kTextStepStillOpen);
        event.Kind = std::string(domain::kStepError);
        event.Error = step.Error;
      }
      events.push_back(std::move(event));
    }
  }
  // Logging and Emit wait until `steps_mu_` is released, so the step lock is never held while Emit
  // takes the event lock.
  for (const wendrel::actor::LogArgs& fields : leftovers) logger_->Warn(kLogClosingLeftover, fields);
  for (domain::StepEvent& event : events) Emit(std::move(event));
}

}  // namespace quillnest::agent::turn
