// Dispatch: from a call a lane took up (or a stateless call's own task) to
// the handler that serves it.
//
// What a Dispatcher guarantees for each call it is given:
//   - the call runs at most once, on the lane it was given, with the actor
//     and handler table it is handed (the cell's current life);
//   - a call that does not run (cancelled while it waited, denied by a
//     policy, no handler table, no handler) gets one error frame with the
//     fixed text and one end frame, and its cancel registration is closed;
//   - while the actor is marked failed, a call it has a handler for is not
//     run either: it gets the mark's cause the same way;
//   - a call whose handler was moved to a named lane after it was queued is
//     handed on to that lane instead of run on the wrong one;
//   - a fault in a handler is caught, answered "actor panic: <what>" and
//     reported to the owner's supervision once;
//   - every call that ran is timed in its lane's metrics, recorded as an
//     invoke-in started/ended pair and shown to the monitor, and the
//     owner's projection is refreshed after it.
// It has no lock and no state that changes after construction: any number
// of lanes and stateless tasks dispatch through one Dispatcher at once.
// No lock is held while actor code runs.
//
// What it needs from its cell comes in two ways: what is fixed (the
// cell's references, stores, answers and registry) in a DispatchConfig,
// and what changes or belongs to other parts of the cell (contexts, the
// script runtime, the named lanes, supervision, projection) through the
// DispatchOwner interface the cell implements.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "wendrel/actor/actor.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/definition.h"
#include "wendrel/actor/envelope.h"
#include "wendrel/actor/kinds.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/clock.h"
#include "wendrel/events/store.h"
#include "wendrel/id/identity.h"
#include "wendrel/internal/cell/answers.h"
#include "wendrel/internal/cell/fail_mark.h"
#include "wendrel/internal/cell/host.h"
#include "wendrel/internal/cell/lane.h"
#include "wendrel/internal/cell/lane_metrics.h"
#include "wendrel/internal/cell/reply_registry.h"
#include "wendrel/internal/handler/invoker_cache.h"
#include "wendrel/internal/handler/table.h"
#include "wendrel/service/policy_store.h"
#include "zarvo/base/error.h"

namespace wendrel::internal::cell {

// Whether `call_id` is one of the control calls that swap an actor's
// script ("_wendrel_.script_reload", "_wendrel_.script_replace").
bool IsControlCall(std::string_view call_id);

// The caller identity a call's headers name: with a non-empty (trimmed)
// "wendrel.caller_role", that role, the subject header and the kind header
// ("token" when empty, "app_certificate", anything else anonymous);
// otherwise the anonymous zero identity.
id::Identity IdentityFromHeaders(const message::Headers& headers);

// Whether `a` and `b` name the same lane. Asked several times for every
// call, mostly of the short constant names: compared in place, the
// constants themselves by address.
inline bool SameLane(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.data() == b.data()) return true;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The actor, its handler table and its lifecycle, read together: what a
// call runs with. A call's context ends with `lifecycle` (null: the one the
// cell holds when the context is made).
struct LifeRefs {
  actor::ActorPtr actor;
  handler::TablePtr handlers;
  concurrency::ContextPtr lifecycle{};
};

// What dispatch asks of the cell it serves. Each may be called from any
// lane or task at once.
class DispatchOwner {
 public:
  virtual ~DispatchOwner() = default;
  // The context handed to the handler of `call`, whose lifecycle ends with
  // `actor_lifecycle` (null: the cell's own); null without contexts. It may
  // take the caller's reference out of `call` (see ContextFactory).
  virtual actor::ContextPtr NewCallContext(handler::InvokeEnv& call,
                                           const concurrency::ContextPtr& actor_lifecycle) = 0;
  // What runs script handlers; null when none.
  virtual std::shared_ptr<ScriptRuntimeOwner> ScriptOwner() const = 0;
  // The mode of the named lane `lane`; none when no such lane is declared.
  virtual std::optional<actor::HandlerMode> LoopMode(std::string_view lane) const = 0;
  // Queues `item` on the named lane `lane`, answering it when the lane
  // refuses it.
  virtual void HandOn(std::string_view lane, LaneItem&& item) = 0;
  // The metrics of `lane`; lives as long as the cell.
  virtual LaneMetrics& MetricsOf(std::string_view lane) = 0;
  // After each call that ran: the projection of the actor's state.
  virtual void RefreshProjection() = 0;
  // A handler failed with `what`: recover, and let supervision decide.
  virtual void RecoverFromPanic(std::string_view what) = 0;
  // Applies a script control call ("_wendrel_.script_reload" or
  // "_wendrel_.script_replace", in `call`) with the definition it named
  // (null: none).
  virtual zarvo::base::Status ControlScript(const handler::InvokeEnv& call, std::shared_ptr<actor::Definition> def,
                                            bool drop_state) = 0;
};

// What a Dispatcher is built from; fixed once built. The container's parts
// (root, policies, codec, monitor, logger) are pointed at, not counted: the
// cell's environment holds them and outlives the dispatcher; each null
// pointer stands for a part that is absent.
struct DispatchConfig {
  actor::RefPtr self{};    // the actor's own reference; may be null
  actor::RefPtr parent{};  // may be null
  const actor::RefPtr* root = nullptr;
  const service::PolicyStore* policies = nullptr;  // none: every call is allowed
  concurrency::Clock* clock = nullptr;             // null: the real clock
  const actor::CodecPtr* codec = nullptr;
  handler::CallHooksPtr hooks{};  // shared by every call
  CallAnswersPtr answers{};
  std::shared_ptr<ReplyRegistry> replies{};
  events::CallRecorder call_events{};
  Monitor* monitor = nullptr;
  actor::Logger* logger = nullptr;   // none: nothing is logged
  const FailMark* failed = nullptr;  // the cell's; none: never failed
};

// What a lane's run knows of the time, so that its calls read the clock
// about once each rather than twice: a call that was queued before the
// run's last call ended starts when that one ended (the lane only took it
// up in between), and one its sender serves in place starts when it was
// queued (its sender only went on to serve it). Touched only by the run's
// serving thread; a new run starts from a fresh one.
struct RunClock {
  zarvo::base::Time last_end{};  // when the run's last call ended; zero before
};

// The references every call's environment holds that stay the same for a
// whole run (its actor, the cell's codec and call hooks): handed to each call
// and taken back once it ended in place, so that a run takes them once
// rather than counting each of them up and down for every call. A call that
// goes on past its entry (a stream, an answer given later) keeps them, and
// the next call takes its own. Touched only by the run's serving thread; a
// new run starts from a fresh one.
//
// Also the contexts of the run's last calls awaited by nobody that ended
// here and that nobody else holds, let go of together: such a call hands
// its sender's reference on to its context, and the sending thread writes
// that reference's count for every call it sends, so letting go of one
// context per call pulled that count over to the serving thread and back
// once per call. A batch at a time, the rest as the run ends (while it
// still holds its cell).
struct RunCallRefs {
  static constexpr std::size_t kEndedBatch = 16;

  actor::ActorPtr actor{};
  actor::CodecPtr codec{};
  handler::CallHooksPtr hooks{};
  std::vector<actor::PureContextPtr> ended{};
};

class Dispatcher {
 public:
  // `owner` must outlive the dispatcher (the cell owns both).
  Dispatcher(DispatchConfig config, DispatchOwner& owner);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Serves a call lane `lane` took up: answers it when it was cancelled
  // while queued, runs it otherwise (see Dispatch), and closes its cancel
  // registration unless the call goes on as a stream. `invokers`, when
  // given, is the lane's own (its serving thread's), kept across the calls
  // of a run; without it the handler is looked up in the table.
  // `clock` and `kept`, when given, are the run's (see RunClock and
  // RunCallRefs).
  void RunQueued(std::string_view lane, LaneItem& item, const LifeRefs& life, handler::InvokerCache* invokers = nullptr,
                 RunClock* clock = nullptr, RunCallRefs* kept = nullptr);
  // Serves a stateless call on its own task, as RunQueued does.
  void RunStateless(actor::Envelope& env, const LifeRefs& life);
  // Answers a call that was cancelled while it waited (queued or held) with
  // the cancel error instead of running it; true when it did.
  bool AnswerIfCancelled(const actor::Envelope& env) const;
  // "owner", "pure" or a named lane: where the call in `env` runs with
  // `invoker` (null: the owner lane). The view points into a constant, the
  // invoker or the envelope's headers.
  std::string_view ResolveLoop(const handler::Invoker* invoker, const actor::Envelope& env) const;
  // As above, for a handler of `mode` declared on lane `declared`; the view
  // may point into `declared`.
  std::string_view ResolveLoop(actor::HandlerMode mode, std::string_view declared, const actor::Envelope& env) const;

 private:
  // Runs the call in `env`, which it may take from: what it leaves is the
  // sender, the correlation id and the call id, which answers need. True
  // when the call goes on after it returns (a stream, or a call handed on
  // to a named lane), which then ends its own cancel registration. The
  // handler is found through `invokers` when given (a lane's), else looked
  // up in the table. `started`, when not zero, is when the call starts, and
  // `clock`, when given, learns when it ended.
  bool Dispatch(actor::Envelope& env, const LifeRefs& life, std::string_view on_lane,
                handler::InvokerCache* invokers = nullptr, zarvo::base::Time started = {}, RunClock* clock = nullptr,
                RunCallRefs* kept = nullptr);
  bool PolicyDenies(const actor::Envelope& env) const;
  bool FromInsider(const actor::Envelope& env) const;
  std::optional<std::string_view> SelfLoopOverride(const actor::Envelope& env) const;
  bool IsRegisteredLoop(std::string_view name) const;
  bool TimedInvoke(std::string_view lane, const handler::Invoker& invoker, const LifeRefs& life, actor::Envelope& env,
                   zarvo::base::Time started, RunClock* clock, RunCallRefs* kept);
  // `started` is when the call began; `ended` is set to when it ended
  // normally, and left alone when it failed.
  bool InvokeCall(const handler::Invoker& invoker, const LifeRefs& life, actor::Envelope& env,
                  zarvo::base::Time started, zarvo::base::Time& ended, RunCallRefs* kept);
  // Fills a fresh `call` with what `env` carries for the handler, taking from it;
  // the sender's reference too when `take_sender`. The run's references in
  // `kept` (may be null) move into the call when they match.
  void TakeCallEnv(actor::Envelope& env, const actor::ActorPtr& actor, handler::InvokeEnv& call, bool take_sender,
                   RunCallRefs* kept = nullptr) const;
  void HandleControlCall(const actor::Envelope& env, const actor::ActorPtr& actor);
  void EmitCallableEvent(actor::WatchKind kind, const handler::Invoker& invoker, const id::ActorID& caller,
                         zarvo::base::Time at) const;
  // The id text a log names the cell by.
  std::string LogID() const { return self_ ? self_->ID().String() : std::string("<nil>"); }
  void LogError(std::string_view msg, const actor::LogArgs& args,
                std::source_location at = std::source_location::current()) const;

  const actor::RefPtr self_;
  const actor::RefPtr parent_;
  const actor::RefPtr& root_;  // the container's, or an empty one
  const service::PolicyStore* const policies_;
  concurrency::Clock* const clock_;
  const actor::CodecPtr& codec_;  // the container's, or an empty one
  const handler::CallHooksPtr hooks_;
  const CallAnswersPtr answers_;
  const std::shared_ptr<ReplyRegistry> replies_;
  const events::CallRecorder call_events_;
  Monitor* const monitor_;
  actor::Logger* const logger_;
  const FailMark* const failed_;
  // For the monitor: the id text, made only when there is a monitor, and
  // empty without an id. Logs (only a panic writes one) make their own, and
  // name a cell without an id "<nil>" (LogID).
  const std::string cell_id_;
  DispatchOwner& owner_;
};

}  // namespace wendrel::internal::cell
