// Cancellation contexts: the first argument of every operation that may wait
// on another actor. A context ends when it is cancelled, when its deadline
// passes, or when its parent ends; its Done signal is then set and Err tells
// why.
//
// Ending travels from parent to child by callback on the parent's Done
// signal, and deadlines by a timer of the given clock: no thread waits on a
// context. Contexts are shared (ContextPtr) and safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/signal.h"
#include "zarvo/base/error.h"

namespace wendrel::concurrency {

// Err of a context that was cancelled (directly or through its parent).
extern const zarvo::base::Error& kCanceled;  // "context canceled"
// Err of a context whose deadline passed.
extern const zarvo::base::Error& kDeadlineExceeded;  // "context deadline exceeded"

// The interface; other objects (a call, an actor's lifecycle) may implement it
// or wrap and forward another context. Implementations must set the value
// returned by Err before setting Done, and never change it afterwards.
class Context {
 public:
  virtual ~Context();
  // Set once the context has ended; Signal::Never() for one that cannot end.
  virtual Signal Done() const = 0;
  // nullopt while running; kCanceled or kDeadlineExceeded (or an error that
  // wraps one of them) once ended.
  virtual std::optional<zarvo::base::Error> Err() const = 0;
  // The point on the monotonic time line at which the context ends by itself.
  virtual std::optional<MonoTime> Deadline() const = 0;
};

using ContextPtr = std::shared_ptr<const Context>;
// Ends the context it came with (Err = kCanceled) and releases its hold on the
// parent and its timer. Safe to call many times and from any thread.
using CancelFunc = std::function<void()>;

// The root context: never ends, no deadline.
ContextPtr Background();

// A child that also ends when its cancel function is called. A child of a
// context that has ended already is ended at once with the parent's error.
// A null parent counts as Background().
std::pair<ContextPtr, CancelFunc> WithCancel(ContextPtr parent);
// A child that also ends (Err = kDeadlineExceeded) when `clock`'s monotonic
// time reaches `deadline`. A parent deadline that comes first is kept. The
// clock must outlive the context.
std::pair<ContextPtr, CancelFunc> WithDeadline(ContextPtr parent, MonoTime deadline, Clock& clock = RealClock());
// WithDeadline at `timeout` from now.
std::pair<ContextPtr, CancelFunc> WithTimeout(ContextPtr parent, Duration timeout, Clock& clock = RealClock());

}  // namespace wendrel::concurrency
