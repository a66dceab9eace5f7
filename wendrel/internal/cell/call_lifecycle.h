// The lifecycle contexts of an actor and of its calls.
//
// Every call whose handler looks at its lifecycle gets a child of the
// actor's lifecycle. A child made the ordinary way (concurrency::WithCancel)
// costs a context, its cancel function and a callback registered on the
// actor's Done signal, which all calls of the actor share. A call's
// lifecycle here is made by the call's context when first asked for, and the
// actor's lifecycle keeps its calls' lifecycles in a list linked through
// them, so a call costs the lifecycle, its own Done signal and a link, made
// and unmade under the actor lifecycle's lock, and nothing else.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/concurrency/small_mutex.h"
#include "zarvo/base/error.h"

namespace wendrel::internal::cell {

class CallLifecycle;

// An actor's lifecycle: ends on Cancel (Err = kCanceled), and ends every
// call lifecycle linked into it then, outside its lock. It has no deadline
// and no parent.
class ActorLifecycle final : public concurrency::Context {
 public:
  ActorLifecycle() = default;
  // With `done`, a fresh signal that nothing else sets, as its Done.
  explicit ActorLifecycle(concurrency::Signal done) : done_(std::move(done)) {}
  // Either way, keeping `anchor` alive while it lives: what the contexts of
  // the actor's calls need of their cell, which such a context then holds
  // through the one reference it keeps to this lifecycle (see Anchor).
  explicit ActorLifecycle(std::shared_ptr<const void> anchor) : anchor_(std::move(anchor)) {}
  ActorLifecycle(concurrency::Signal done, std::shared_ptr<const void> anchor)
      : done_(std::move(done)), anchor_(std::move(anchor)) {}

  concurrency::Signal Done() const override { return done_; }
  std::optional<zarvo::base::Error> Err() const override;
  std::optional<concurrency::MonoTime> Deadline() const override { return std::nullopt; }

  // Ends the lifecycle; later calls do nothing. Safe from any thread.
  void Cancel();
  // What it keeps alive (null: nothing), fixed when it is made.
  const void* Anchor() const { return anchor_.get(); }

 private:
  friend class CallLifecycle;

  concurrency::Signal done_;
  const std::shared_ptr<const void> anchor_;
  mutable concurrency::SmallMutex mu_;  // guards err_ and the list of linked calls
  std::optional<zarvo::base::Error> err_;
  CallLifecycle* first_ = nullptr;
};

// One call's lifecycle: ends on Cancel, or when its parent ends (with the
// parent's error). Linked into its parent when that is an actor lifecycle,
// else it listens to the parent's Done signal as any child context does.
// It is owned through shared pointers; Start is given the weak reference
// through which the parent's end reaches it.
class CallLifecycle final : public concurrency::Context {
 public:
  CallLifecycle() = default;
  // Unlinks it from its parent (or drops its callback there).
  ~CallLifecycle() override;
  CallLifecycle(const CallLifecycle&) = delete;
  CallLifecycle& operator=(const CallLifecycle&) = delete;

  concurrency::Signal Done() const override { return *done_; }
  std::optional<zarvo::base::Error> Err() const override;
  std::optional<concurrency::MonoTime> Deadline() const override;

  // Makes it a child of `parent` (null: Background()); once, before anyone
  // else sees it, and before any other call but its destruction. A parent
  // that has ended already ends it at once.
  void Start(concurrency::ContextPtr parent, std::weak_ptr<CallLifecycle> self);
  // Ends it with `err`; later calls do nothing. Safe from any thread.
  void Cancel(const zarvo::base::Error& err);

 private:
  friend class ActorLifecycle;

  // Takes it out of its actor lifecycle's list, if it is there.
  void Unlink();

  // Made by Start: most calls never start their lifecycle, and a signal
  // costs an allocation.
  std::optional<concurrency::Signal> done_;
  mutable concurrency::SmallMutex mu_;  // guards err_, parent_done_ and parent_cb_
  std::optional<zarvo::base::Error> err_;
  concurrency::ContextPtr parent_;         // set by Start
  std::shared_ptr<ActorLifecycle> actor_;  // the parent as an actor lifecycle; set by Start
  std::weak_ptr<CallLifecycle> self_;      // set by Start
  // The list links, guarded by actor_->mu_; linked_ says whether it is in
  // the list.
  CallLifecycle* prev_ = nullptr;
  CallLifecycle* next_ = nullptr;
  bool linked_ = false;
  // Another kind of parent: the callback on its Done signal (none for an
  // actor lifecycle, nor a copy of the never-set signal, which all threads
  // share).
  std::optional<concurrency::Signal> parent_done_;
  concurrency::Signal::CallbackId parent_cb_ = 0;
};

}  // namespace wendrel::internal::cell
