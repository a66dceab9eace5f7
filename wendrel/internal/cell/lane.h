// A serial lane of a cell (owner, system or a named lane): the runtime's
// serial lane (concurrency/serial_lane.h) of call envelopes, served one at a
// time, in order, by a drain job on the runner; it holds a thread only while
// it has work.
//
// Cancels of calls on a call lane. A call lane (owner or named) holds the
// cancel registration of the calls it has, queued or running, without the
// cell's reply registry: a cancel finds a queued call in the queue and marks
// it (CancelQueued), and the lane answers it instead of running it. Taking a
// call out of the queue makes it, under the same lock, the lane's running
// call, whose targets (its context) the serving thread adds under that lock
// as they are made (AddRunningTarget, reached through the cell's call hooks
// on the serving thread); a cancel of the running call marks it there and
// cancels its targets, outside the lock. So a cancel either marks the queued
// call or stops the running one, or (when it came before its call reached
// the lane) is kept in the registry, which the serving thread looks at
// after the take. When the entry ends, the running call is over for its
// lane; a stream that goes on past its entry, and a call handed on to
// another lane, leave the lane before that (HandOverRunning, LeaveRunning),
// a stream into the registry.
//
// A lane can be held (Pause) and let go again (Open) without losing what is
// queued, which is how a cell keeps calls waiting until its actor has
// started, and how a restart makes sure the old actor's handler has returned
// before the new actor takes calls.
//
// A lane serves only while its cell lives: an entry it finds after the cell
// is gone (or still holds when it is destroyed) is handed to the lane's
// stranded-entry answer, which answers the caller instead of dropping it.
// A run of entries (one drain job's, until it finds nothing more to serve)
// holds the cell once, from its first entry to its end, rather than once
// per entry: the senders take and drop the same hold for every entry they
// send, and two threads writing one count per message slowed both.
//
// Wait-for. While a lane runs an entry, the running thread works as the
// lane's wait node (concurrency/wait_for.h): a call the entry sends and a
// wait it makes count in the lane's name, so the receiving cell can refuse a
// call that would have to wait for a lane that is itself waiting on it. The
// node is carried with the work: a task an entry starts, or a call held and
// queued later, is handed the node it runs as.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/serial_lane.h"
#include "wendrel/concurrency/wait_for.h"
#include "wendrel/actor/envelope.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/id/cor_id.h"
#include "wendrel/internal/cell/reply_registry.h"
#include "wendrel/internal/handler/table.h"

namespace wendrel::internal::cell {

// Who sent a call or cancel: the frame's From, else the sender's id.
id::ActorID CallerOf(const actor::Envelope& env);

// What a lane queues.
struct LaneItem {
  actor::Envelope env{};
  // Set when the caller cancelled the call before it ran: it is answered
  // "context canceled" instead of run.
  bool cancelled = false;
  // A streaming call's own task node, made at admission (or the node of a
  // call held by a restart): its caller waits on it, and until this entry
  // starts the task it waits on the lane.
  std::shared_ptr<concurrency::WaitNode> task_node{};
  // A wait on this lane on behalf of the entry's caller, held until the
  // entry ends: the streaming task's, or that of a call held by a restart
  // (whose sender waits on the held call's node).
  concurrency::PendingWait queued_wait{};
  // Its sender runs a lane's or task's work and will most likely serve the
  // call in place while it waits for the answer (SerialLane::WakeDeferred).
  bool sender_may_serve = false;
  // Set by the lane as it serves the entry: its sender serves it in place,
  // right after queueing it (Lane::ServeInPlace).
  bool served_in_place = false;
};

// A call's ticket for serving it in place is its correlation id: unique among
// the calls of this process, which are the only ones a local sender waits on.
class Lane : public concurrency::SerialLane<LaneItem>, public concurrency::ServesInPlace {
 public:
  // Runs one entry on the lane's job.
  using Body = std::function<void(LaneItem& item)>;
  // Answers an entry the lane cannot serve because its cell is gone.
  using Stranded = std::function<void(LaneItem& item)>;

  // A new lane, held: entries queue until Open. `capacity` 0 means
  // unbounded. The body runs only while `owner` is alive (each entry holds
  // it while it runs); `stranded` may be empty.
  static std::shared_ptr<Lane> New(std::string name, std::size_t capacity, concurrency::Runner* runner,
                                   std::weak_ptr<void> owner, Body body, Stranded stranded = {});
  // As New, for a lane that sees only a few entries in its life (a cell's
  // system lane: init, start, destroy): it carries nodes of its own for
  // its first entries, and queues them without the allocator.
  static std::shared_ptr<Lane> NewWithFirstNodes(std::string name, std::size_t capacity, concurrency::Runner* runner,
                                                 std::weak_ptr<void> owner, Body body, Stranded stranded = {});
  Lane(std::string name, std::size_t capacity, concurrency::Runner* runner, std::weak_ptr<void> owner, Body body,
       Stranded stranded);
  // Answers whatever is still queued.
  ~Lane() override;

  // Takes out every queued entry. On a held lane it first waits for the
  // entry running now to finish (unless called from that entry), so that
  // afterwards no entry of the lane runs.
  std::vector<LaneItem> TakeQueued();
  // The lane in the wait-for relation: each entry runs as this node, and a
  // call queued here is answered by it. Shares the lane's lifetime.
  std::shared_ptr<const concurrency::WaitNode> Node() const { return {shared_from_this(), &node_}; }
  // Serves the queued call with correlation id `ticket` on this thread, when
  // it is next and the lane idle (SerialLane::ServeFrontIf), unless this
  // thread already serves too many calls in place one inside another.
  bool ServeInPlace(std::uint64_t ticket) override;
  // Sets how refusal texts name this lane; before it serves.
  void DescribeAs(std::function<std::string()> describe) { node_.SetDescription(std::move(describe)); }
  // Runs `f` on the serving thread at the end of each run that served an
  // entry, while the run still holds the cell: what the body keeps for one
  // run is let go of there. Before it serves.
  void OnRunEnd(std::function<void()> f) { run_end_ = std::move(f); }
  // Makes this a call lane: it holds the cancel registration of the calls
  // it has, and looks in `calls` for what came before them (see the header
  // comment). Before it serves.
  void TrackCalls(std::shared_ptr<ReplyRegistry> calls) { calls_ = std::move(calls); }
  // The caller's cancel of call `cor`: marks it when it is queued here and
  // was sent by `from`, or stops it when it is the call running here (its
  // targets cancelled outside the lane's lock); true when it did either.
  bool CancelQueued(id::CorID cor, const id::ActorID& from);

  // The call lane tracking `calls` whose entry on this thread runs call
  // `cor` (the innermost one, for calls served in place); null when none.
  static Lane* RunningOn(id::CorID cor, const ReplyRegistry* calls);
  // Adds `target` to the running call's registration; cancels it at once
  // when the call was cancelled. On the serving thread (RunningOn).
  void AddRunningTarget(ReplyRegistry::Target target);
  // The call running on this thread's lane goes on past its entry (a
  // stream): its registration moves to the registry. No-op off a call lane.
  static void HandOverRunning();
  // The call running on this thread's lane goes to another lane: this lane
  // lets go of it; true when it was cancelled meanwhile. False off a call
  // lane.
  static bool LeaveRunning();

 private:
  // The running call's registration, which lock guards it: see the header
  // comment.
  struct RunningCall {
    Lane* lane = nullptr;
    id::CorID cor = 0;
  };
  static thread_local RunningCall tls_running_;
  // Set by ServeInPlace for the one entry it is about to serve; Serve takes
  // it, so entries served further in (nested calls) do not see it.
  static thread_local bool tls_in_place_;

  void Serve(LaneItem& item);
  void TakenLocked(LaneItem& item) override;
  void EndedLocked() override;
  void RunEnded() override;
  bool WakeDeferred(const LaneItem& item) const override { return item.sender_may_serve; }
  // Ends the running call's registration, under the lane's lock; true when
  // it was cancelled. Its targets go to `out`.
  bool EndRunning(id::ActorID& caller, std::vector<ReplyRegistry::Target>& out);

  const std::weak_ptr<void> owner_;
  const Body body_;
  const Stranded stranded_;
  std::function<void()> run_end_;  // set before serving
  // The cell, held by the current run; touched only by the serving thread.
  std::shared_ptr<void> pin_;
  concurrency::WaitNode node_;
  std::shared_ptr<ReplyRegistry> calls_;  // set before serving; null: not a call lane
  // The running call's registration, guarded by the lane's lock
  // (SerialLane's): its id (0 once its entry ended or it left the lane),
  // caller, whether it was cancelled (also read without the lock by the
  // serving thread, to answer a call cancelled right after its take), and
  // its targets.
  id::CorID taken_cor_ = 0;
  id::ActorID taken_caller_{};
  std::atomic<bool> taken_cancelled_{false};
  std::vector<ReplyRegistry::Target> taken_targets_;
  // The running call's first target (most calls have just one: their
  // context), which the serving thread adds without the lane's lock, since
  // the senders queueing on the lane hold that lock all the time: it fills
  // the slot, then marks it filled; a cancel marks the call cancelled (under
  // the lock), then looks at the mark. Both marks are sequentially
  // consistent, so at least one side sees the other's and cancels the
  // target (a second cancel does nothing). Only the serving thread writes
  // the slot, once per call, and it empties it under the lock; a cancel
  // reads it under the lock, and only once it is marked filled.
  ReplyRegistry::Target first_target_;
  std::atomic<bool> first_target_set_{false};
  // Targets of calls that ended, let go of outside the lock; touched only
  // by the thread that serves (the one that took the entry up last).
  std::vector<ReplyRegistry::Target> retired_;
};

}  // namespace wendrel::internal::cell
