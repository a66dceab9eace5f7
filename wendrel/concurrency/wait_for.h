// The wait-for relation: who waits on whom right now, so that a wait that
// could never end is refused at once instead of hanging until a deadline.
//
// A WaitNode is something that runs work one piece at a time and may block
// in the middle of it: a lane of a cell, or a task of its own (a stateless
// call, a promise's work, a streaming handler). The thread that runs a piece
// of a node's work says so with a ScopedWaitNode; a task started for a node
// carries its node with it, never a thread-local it might lose.
//
// Edges go from a node to the node that will end its wait. There are two
// kinds:
//   firm         the node's thread is blocked right now on the target (a
//                WaitScope: reading a call's answer, awaiting a promise)
//   provisional  the node sent a call that the target serves and has not
//                yet said whether it will wait for it (a PendingWait). It
//                becomes firm when the node starts to wait for the answer,
//                and goes away when the answer is read without waiting, when
//                the node's current piece of work ends, or when the handle
//                is dropped. A call whose answer is read by callback thus
//                never counts as a wait.
//
// Admission (a cell queuing a call that its sender will wait for) asks
// Admit, on the sender's thread, before queuing:
//   - a path of firm edges from the target back to the sender: the call
//     could never be served while the sender waits; it is refused;
//   - no path at all, even through provisional edges: admitted, and the
//     sender's provisional edge to the target is published under the same
//     lock, so of two calls crossing each other at the same moment the
//     second always sees the first;
//   - a path only through provisional edges: the answer depends on whether
//     their senders will wait, so admission waits until they decide (each
//     decision is made on a running thread: wait, read, move on, or finish
//     the piece of work). Should one of those senders itself be held in
//     admission, neither could decide, and the call is refused.
// A waiter (WaitScope) refuses only a firm cycle; since every edge changes
// under one lock, no cycle of firm edges can ever form.
//
// Nodes are compared by address and never dereferenced by the relation
// itself except to describe them for warnings while they wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

namespace wendrel::concurrency {

class WaitNode {
 public:
  WaitNode() = default;
  ~WaitNode();
  WaitNode(const WaitNode&) = delete;
  WaitNode& operator=(const WaitNode&) = delete;

  // True while the node's running work waits on something (firm edges).
  bool Waiting() const { return firm_.load(std::memory_order_acquire) != 0; }

  // How refusal texts name the node, e.g. `lane "owner" of actor 1f..`. Set
  // once, before the node runs work; unset, the node is "a task".
  void SetDescription(std::function<std::string()> describe) { describe_ = std::move(describe); }
  std::string Describe() const;

  // The id of the call the node's work serves right now (null: none), so
  // that warnings name blocked calls. The work keeps the text alive and
  // unchanged until it sets another; it is read only while the node waits,
  // that is while its thread is parked inside that very call.
  void SetRunningCall(const std::string* call_id) { running_call_.store(call_id, std::memory_order_release); }

 private:
  friend struct WaitRelation;
  // Edges out of this node, by kind; changed under the relation's lock, read
  // without it for the common "this node waits on nothing" answer.
  mutable std::atomic<std::uint32_t> firm_{0};
  mutable std::atomic<std::uint32_t> provisional_{0};
  // True once the relation keeps an entry for the node's edges, which the
  // node's destruction takes out; changed under the relation's lock.
  mutable std::atomic<bool> listed_{false};
  std::atomic<const std::string*> running_call_{nullptr};
  std::function<std::string()> describe_;
};

// The node whose work the calling thread runs; null outside.
const WaitNode* CurrentWaitNode();

// Sets the calling thread's node for the guard's lifetime: one piece of the
// node's work (a lane entry, a task). At its end the node's provisional
// edges go away: the piece that sent those calls no longer runs, so it can
// no longer wait for them.
class ScopedWaitNode {
 public:
  explicit ScopedWaitNode(const WaitNode* node);
  ~ScopedWaitNode();
  ScopedWaitNode(const ScopedWaitNode&) = delete;
  ScopedWaitNode& operator=(const ScopedWaitNode&) = delete;

 private:
  const WaitNode* node_;
  const WaitNode* saved_;
};

// A provisional edge from a sender's node to the node serving its call.
// Dropped by Drop, by destruction, when a WaitScope takes it over, or when
// the sender's piece of work ends. Safe from any thread.
class PendingWait {
 public:
  PendingWait() = default;
  ~PendingWait() { Drop(); }
  PendingWait(PendingWait&& o) noexcept;
  PendingWait& operator=(PendingWait&& o) noexcept;
  PendingWait(const PendingWait&) = delete;
  PendingWait& operator=(const PendingWait&) = delete;

  void Drop();

 private:
  friend struct WaitRelation;
  friend class WaitScope;
  std::uint64_t id_ = 0;  // 0: holds nothing
};

// Decides whether the calling node may send a call served by `target` and
// then wait for it (see the header comment; may block while senders on a
// provisional path decide, but never past the end of `ctx`, the sender's
// context; null: no end). Outside any node, or for a null target, always
// admitted with an empty PendingWait. The caller keeps `target` alive for
// the call.
struct Admission {
  bool refused = false;
  // Set when `ctx` ended while the admission waited: the call must not be
  // sent, and its caller is answered with this error.
  std::optional<zarvo::base::Error> ended;
  PendingWait pending;  // the provisional edge, when admitted inside a node
};
Admission Admit(const WaitNode* target, const ContextPtr& ctx = nullptr);

// True when `target` is the calling node or waits on it along firm edges:
// work queued behind `target` could never start while the caller waits.
// Publishes nothing. False outside any node.
bool WaitsOnCaller(const WaitNode* target);

// A blocking wait of the calling node on `target` (null: nothing to
// publish). Publishes a firm edge unless that would close a cycle; then
// nothing is published and Refused() is true: the caller must not block.
// `pending`, when given, is the provisional edge of the same call, dropped
// in the same step. `call_id`, when given, names the call waited for in
// warnings; the caller keeps it alive and unchanged while the scope lives.
class WaitScope {
 public:
  explicit WaitScope(const WaitNode* target, PendingWait* pending = nullptr, const std::string* call_id = nullptr);
  ~WaitScope();
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;

  bool Refused() const { return refused_; }

 private:
  const WaitNode* from_ = nullptr;
  const WaitNode* target_ = nullptr;
  std::uint64_t id_ = 0;  // the published edge; 0 when none
  bool refused_ = false;
};

// A firm edge from a node whose work has not started yet: a streaming
// call's own task, queued behind the lane that will start it, waits on that
// lane meanwhile. Refused (empty, `refused` set) when `to` already waits on
// `from`. The returned handle drops the edge.
PendingWait HoldQueuedWait(const WaitNode* from, const WaitNode* to, bool& refused);

// Hand-over of the node a call's own task runs as, from the lane entry that
// starts the call to the code that starts the task, on the entry's thread.
// A guard: the node is offered for its lifetime; TakeTaskNode takes it once.
class ScopedTaskNode {
 public:
  explicit ScopedTaskNode(std::shared_ptr<WaitNode> node);
  ~ScopedTaskNode();
  ScopedTaskNode(const ScopedTaskNode&) = delete;
  ScopedTaskNode& operator=(const ScopedTaskNode&) = delete;

 private:
  std::shared_ptr<WaitNode> saved_;
};
// The offered node (null when none) and forgets it.
std::shared_ptr<WaitNode> TakeTaskNode();

// What can run a call queued on it on the thread of the call's waiting
// sender (a serial lane, when the call is next and the lane idle), so that a
// sender about to block runs the call instead of keeping its thread blocked
// while another one runs it.
class ServesInPlace {
 public:
  // Runs the queued call `ticket` now, on this thread, when that is sound;
  // true when it ran.
  virtual bool ServeInPlace(std::uint64_t ticket) = 0;

 protected:
  ~ServesInPlace() = default;
};

// One call run on its sender's thread (served in place, or a brief call),
// for as long as it runs: each one nests inside its sender's on the same
// stack, so past a fixed depth Allowed() is false and the call takes the
// usual way to another thread.
class InPlaceNesting {
 public:
  InPlaceNesting();
  ~InPlaceNesting();
  InPlaceNesting(const InPlaceNesting&) = delete;
  InPlaceNesting& operator=(const InPlaceNesting&) = delete;

  bool Allowed() const { return allowed_; }

 private:
  bool allowed_;
};

// Hand-over of "which node serves the call just sent" from the receiving
// cell to the sender, on the sender's thread: the in-process delivery queues
// a call on the sender's own thread, and the sender keeps the node and the
// provisional edge with the call's reply queue.
struct ServedBy {
  // Kept alive with the call, so that a reader never names a node that is
  // gone (a stateless call's node ends with its task).
  std::shared_ptr<const WaitNode> node;
  PendingWait pending;
  // What may run the call in place, kept alive by `node`, and the call's
  // ticket there; null when nothing can.
  ServesInPlace* in_place = nullptr;
  std::uint64_t ticket = 0;
};
void NoteServedBy(std::shared_ptr<const WaitNode> node, PendingWait pending, ServesInPlace* in_place = nullptr,
                  std::uint64_t ticket = 0);
// What was noted since the last take (empty when nothing) and forgets it.
ServedBy TakeServedBy();

// What waits on what, for warnings about threads that are all blocked: one
// "<waiter> waits on <target>" line per wait ("may wait on" for a call sent
// and not yet waited for), naming the calls involved where known (`call
// "a.outer" on lane "owner" of actor 1f..`), then each chain of blocked
// calls, from a waiter nobody waits on, as one "blocked calls: ..." line.
std::string DescribeWaits();

// The one text for a call refused because it would close a wait cycle;
// `target` describes the node it would wait on, as WaitNode::Describe does.
std::string CycleRefusal(std::string_view call_id, std::string_view target);

}  // namespace wendrel::concurrency
