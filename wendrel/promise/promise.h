// Promises: the awaited outcome of work that runs on a task of its own.
//
// An executor receives a resolve and a reject function and settles the
// promise once; the first settlement wins and later ones are ignored. A
// promise is a shared handle: copies refer to the same outcome, every
// operation is safe from any thread, and any number of threads may wait.
//
//   auto p = wendrel::promise::Async<int>([](auto resolve, auto reject) {
//     resolve(42);
//   });
//   Result<int> r = p.Await();
//
// Whatever the executor (or a Then/Catch function) throws becomes a
// rejection: a thrown zarvo::base::Error as it is, anything else as
// "panic: <what>". Continuations (Then, Catch, Any, AsCallback, resolving with
// another promise) are driven by callback: no thread waits for the source to
// settle, and the continuation then runs as a job on the default runner.
#pragma once

#include <fmt/format.h>

#include <any>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/function.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/concurrency/wait_for.h"
#include "zarvo/base/error.h"

namespace wendrel::promise {

using concurrency::Duration;
using zarvo::base::Error;
using zarvo::base::Result;

// Rejection of a promise whose timed wait ran out (AwaitTimeOut).
extern const Error& kTimeout;  // "timeout"
// What Await returns, without waiting, when the promise's work waits,
// directly or through others, on the awaiting lane or task: it could never
// settle.
extern const Error& kErrAwaitCycle;  // "promise: the awaited work is waiting on its awaiter"

template <class T>
class Promise;
template <class T>
class Resolver;
template <class T>
class Rejecter;

// The work of a promise.
template <class T>
using Executor = concurrency::MoveOnlyFunction<void(Resolver<T>, Rejecter<T>)>;

namespace detail {

// The rejection for a fault caught from a promise's work.
Error PanicError(std::exception_ptr fault);

template <class T>
struct State {
  std::mutex mu;
  bool pending = true;   // accepts a resolve or reject
  Executor<T> executor;  // moved out when the work starts
  std::optional<T> result;
  std::optional<Error> err;
  bool handle_panic = true;
  Duration elapse{0};
  bool cal_time = false;
  bool started = false;
  bool settled = false;
  concurrency::Signal done;  // set once settled; result and err never change after
  // The work's task in the wait-for relation: its task runs as this node,
  // and an awaiter waits on it.
  concurrency::WaitNode node;
};

}  // namespace detail

template <class T>
class Promise {
  static_assert(!std::is_void_v<T> && !std::is_reference_v<T>, "a promise holds a value");
  static_assert(std::is_copy_constructible_v<T>, "every waiter receives a copy of the value");

 public:
  using value_type = T;

  // A pending promise whose work has not started yet; Async, Await or a
  // chaining operation starts it. (The free function Async starts at once.)
  explicit Promise(Executor<T> executor) : state_(std::make_shared<detail::State<T>>()) {
    state_->executor = std::move(executor);
  }

  // Starts the work on a task of its own unless it was started before.
  void Async() const;

  // Waits until the promise settles. Work that has not started yet runs
  // right here, on the awaiting thread, instead of on a task of its own
  // that this thread would only wait for.
  Result<T> Await() const;
  // As Await, but waits at most `d`; past it the promise is rejected with
  // kTimeout for every waiter, and a late outcome of the work is dropped.
  Result<T> AwaitTimeOut(Duration d, concurrency::Clock& clock = concurrency::RealClock()) const;
  // Calls `cb` with the outcome on a task of its own once the promise has
  // settled. Does not start the work.
  void AsCallback(concurrency::MoveOnlyFunction<void(Result<T>)> cb) const;

  // Settles with `value` unless settled already.
  void Resolve(T value) const;
  // Adopts the outcome of `other` (starting it): this promise settles as
  // `other` does, unless it is settled by other means first.
  void Resolve(const Promise<T>& other) const;
  // Settles with an error unless settled already.
  void Reject(const Error& err) const;
  // Settles with an error whose text is `value` printed.
  template <class V>
  requires(!std::is_convertible_v<const V&, Error> && fmt::is_formattable<V>::value) void Reject(const V& value) const {
    Reject(Error(fmt::format("{}", value)));
  }

  // A promise of fn(value), or of this promise's error.
  template <class F>
  auto Then(F fn) const;
  Promise<T> ThenTyped(concurrency::MoveOnlyFunction<T(const T&)> fn) const;
  // A promise of this promise's value, or of fn(error) when it is rejected.
  template <class F>
  Promise<T> Catch(F fn) const;
  Promise<T> CatchTyped(concurrency::MoveOnlyFunction<T(const Error&)> fn) const;
  // The same outcome as a promise of "any value".
  Promise<std::any> Any() const;

  // Set once the promise has settled.
  concurrency::Signal Done() const { return state_->done; }
  // How long the last timed wait took (0 unless CalTime was called first).
  Duration Elapse() const;
  // Times later waits (see Elapse).
  Promise<T> CalTime() const;
  // With `on` false, a fault of the work is also reported to the runner's
  // panic hook; it becomes a rejection either way.
  Promise<T> HandlePanic(bool on) const;

 private:
  template <class>
  friend class Promise;

  explicit Promise(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  // A pending promise that counts as started and has no work of its own: a
  // continuation settles it.
  static Promise Running() {
    auto state = std::make_shared<detail::State<T>>();
    state->started = true;
    return Promise(std::move(state));
  }

  void Settle(std::optional<T> value, std::optional<Error> err) const;
  // Runs the executor, if it is still there, on the calling thread.
  void RunWork() const;
  void Fault(std::exception_ptr fault, bool handle_panic) const;
  Result<T> Outcome() const;
  // Runs step(source state, next) as a job once this promise has settled.
  template <class U, class Step>
  Promise<U> Continue(Step step) const;

  std::shared_ptr<detail::State<T>> state_;
};

// The resolve function handed to an executor.
template <class T>
class Resolver {
 public:
  explicit Resolver(Promise<T> promise) : promise_(std::move(promise)) {}
  void operator()(T value) const { promise_.Resolve(std::move(value)); }
  void operator()(const Promise<T>& other) const { promise_.Resolve(other); }

 private:
  Promise<T> promise_;
};

// The reject function handed to an executor: an Error, or any printable value.
template <class T>
class Rejecter {
 public:
  explicit Rejecter(Promise<T> promise) : promise_(std::move(promise)) {}
  template <class V>
  void operator()(const V& value) const {
    promise_.Reject(value);
  }

 private:
  Promise<T> promise_;
};

// A promise of `executor`'s outcome, started at once. T is named, or "any
// value" by default.
template <class T = std::any>
Promise<T> Async(std::type_identity_t<Executor<T>> executor) {
  Promise<T> p(std::move(executor));
  p.Async();
  return p;
}

// A promise whose work only rejects with `err`.
template <class T = std::any>
Promise<T> Reject(Error err) {
  return Async<T>([err = std::move(err)](Resolver<T>, Rejecter<T> reject) { reject(err); });
}

// ---------------------------------------------------------------------------
// Implementation.

template <class T>
void Promise<T>::Async() const {
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    if (state_->started) return;
    state_->started = true;
  }
  concurrency::Go([self = *this] {
    const concurrency::ScopedWaitNode as_node(&self.state_->node);
    self.RunWork();
  });
}

template <class T>
void Promise<T>::RunWork() const {
  Executor<T> executor;
  bool handle_panic = true;
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    executor = std::move(state_->executor);
    handle_panic = state_->handle_panic;
  }
  if (!executor) return;
  try {
    executor(Resolver<T>(*this), Rejecter<T>(*this));
  } catch (...) {
    Fault(std::current_exception(), handle_panic);
  }
}

template <class T>
Result<T> Promise<T>::Await() const {
  bool run_here = false;
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    run_here = !state_->started;
    state_->started = true;
  }
  bool timed;
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    timed = state_->cal_time;
  }
  const auto start = std::chrono::steady_clock::now();
  // In the awaiter's name: the awaiter is blocked on it all along.
  if (run_here) RunWork();
  if (!state_->done.IsSet()) {
    const concurrency::WaitScope waiting(&state_->node);
    if (waiting.Refused()) return std::unexpected(kErrAwaitCycle);
    state_->done.Wait();
  }
  if (timed) {
    const auto took = std::chrono::steady_clock::now() - start;
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->elapse = took;
  }
  return Outcome();
}

template <class T>
Result<T> Promise<T>::AwaitTimeOut(Duration d, concurrency::Clock& clock) const {
  Async();
  bool timed;
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    timed = state_->cal_time;
  }
  auto start = clock.MonotonicNow();
  bool settled = state_->done.WaitFor(d, clock);
  if (timed) {
    auto took = clock.MonotonicNow() - start;
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->elapse = took;
  }
  if (!settled) Reject(kTimeout);
  // The outcome that won: the time-out, or a settlement that beat it by a hair.
  return Outcome();
}

template <class T>
void Promise<T>::AsCallback(concurrency::MoveOnlyFunction<void(Result<T>)> cb) const {
  state_->done.OnNotify([self = *this, cb = std::move(cb)]() mutable {
    concurrency::Go([self, cb = std::move(cb)]() mutable { cb(self.Outcome()); });
  });
}

template <class T>
void Promise<T>::Resolve(T value) const {
  if constexpr (std::is_same_v<T, std::any>) {
    if (const auto* other = std::any_cast<Promise<std::any>>(&value)) {
      Resolve(*other);
      return;
    }
  }
  Settle(std::move(value), std::nullopt);
}

template <class T>
void Promise<T>::Resolve(const Promise<T>& other) const {
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    if (!state_->pending) return;
  }
  other.Async();
  other.state_->done.OnNotify([self = *this, other] {
    const auto& src = *other.state_;  // settled: never changes again
    if (src.err) {
      self.Reject(*src.err);
    } else {
      self.Resolve(*src.result);
    }
  });
}

template <class T>
void Promise<T>::Reject(const Error& err) const {
  Settle(std::nullopt, err);
}

template <class T>
void Promise<T>::Settle(std::optional<T> value, std::optional<Error> err) const {
  // Pinned: a waiter woken by the settlement may drop the last other handle.
  const std::shared_ptr<detail::State<T>> keep = state_;
  {
    std::lock_guard<std::mutex> lk(keep->mu);
    if (!keep->pending) return;
    keep->result = std::move(value);
    keep->err = std::move(err);
    keep->pending = false;
    keep->settled = true;
  }
  keep->done.Notify();
}

template <class T>
void Promise<T>::Fault(std::exception_ptr fault, bool handle_panic) const {
  if (!handle_panic) concurrency::DefaultRunner().ReportPanic(concurrency::DescribePanic(fault));
  Reject(detail::PanicError(fault));
}

template <class T>
Result<T> Promise<T>::Outcome() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  if (state_->err) return std::unexpected(*state_->err);
  return *state_->result;
}

template <class T>
template <class U, class Step>
Promise<U> Promise<T>::Continue(Step step) const {
  Promise<U> next = Promise<U>::Running();
  Async();
  state_->done.OnNotify([self = *this, next, step = std::move(step)]() mutable {
    concurrency::Go([self, next, step = std::move(step)]() mutable {
      bool handle_panic;
      {
        std::lock_guard<std::mutex> lk(next.state_->mu);
        handle_panic = next.state_->handle_panic;
      }
      try {
        step(static_cast<const detail::State<T>&>(*self.state_), next);  // settled: read-only
      } catch (...) {
        next.Fault(std::current_exception(), handle_panic);
      }
    });
  });
  return next;
}

template <class T>
template <class F>
auto Promise<T>::Then(F fn) const {
  using U = std::decay_t<std::invoke_result_t<F&, const T&>>;
  return Continue<U>([fn = std::move(fn)](const detail::State<T>& src, const Promise<U>& next) mutable {
    if (src.err) {
      next.Reject(*src.err);
    } else {
      next.Resolve(fn(*src.result));
    }
  });
}

template <class T>
Promise<T> Promise<T>::ThenTyped(concurrency::MoveOnlyFunction<T(const T&)> fn) const {
  return Then(std::move(fn));
}

template <class T>
template <class F>
Promise<T> Promise<T>::Catch(F fn) const {
  return Continue<T>([fn = std::move(fn)](const detail::State<T>& src, const Promise<T>& next) mutable {
    if (src.err) {
      next.Resolve(fn(*src.err));
    } else {
      next.Resolve(*src.result);
    }
  });
}

template <class T>
Promise<T> Promise<T>::CatchTyped(concurrency::MoveOnlyFunction<T(const Error&)> fn) const {
  return Catch(std::move(fn));
}

template <class T>
Promise<std::any> Promise<T>::Any() const {
  return Continue<std::any>([](const detail::State<T>& src, const Promise<std::any>& next) {
    if (src.err) {
      next.Reject(*src.err);
    } else {
      next.Resolve(std::any(*src.result));
    }
  });
}

template <class T>
Duration Promise<T>::Elapse() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->elapse;
}

template <class T>
Promise<T> Promise<T>::CalTime() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  state_->cal_time = true;
  return *this;
}

template <class T>
Promise<T> Promise<T>::HandlePanic(bool on) const {
  std::lock_guard<std::mutex> lk(state_->mu);
  state_->handle_panic = on;
  return *this;
}

}  // namespace wendrel::promise
