// Select registers one callback on each signal; the first to run records its
// index and wakes the waiter. The shared record outlives the call, because a
// callback may still be running when the waiter returns.
#include "wendrel/concurrency/select.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "wendrel/concurrency/blocking.h"

namespace wendrel::concurrency {

namespace {

// Made once per call and shared by that call's callbacks. `fired` is read and written only with
// `mu` held.
struct Waker {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::size_t> fired;
};

template <class WaitFn>
std::optional<std::size_t> SelectWith(std::span<const Signal> signals, WaitFn wait) {
  // A signal already set answers here with nothing registered; scanning upwards is what makes the
  // lowest index win.
  for (std::size_t i = 0; i < signals.size(); ++i) {
    if (signals[i].IsSet()) return i;
  }
  auto waker = std::make_shared<Waker>();
  std::vector<Signal::CallbackId> ids(signals.size(), 0);
  for (std::size_t i = 0; i < signals.size(); ++i) {
    ids[i] = signals[i].OnNotify([waker, i] {
      {
        std::lock_guard<std::mutex> lk(waker->mu);
        // A lower index may still replace a higher one until the waiter reads the record: if 2
        // fires, then 0, then 1, `fired` goes 2, 0 and stays 0.
        if (waker->fired && *waker->fired <= i) return;
        waker->fired = i;
      }
      waker->cv.notify_all();
    });
  }
  std::optional<std::size_t> result;
  {
    std::unique_lock<std::mutex> lk(waker->mu);
    wait(lk, *waker, waker);
    result = waker->fired;
  }
  // `mu` is released by now and the result already copied, so a callback that still runs changes
  // only the record, not the answer.
  for (std::size_t i = 0; i < signals.size(); ++i) signals[i].RemoveOnNotify(ids[i]);
  return result;
}

}  // namespace

std::size_t Select(std::span<const Signal> signals) {
  // The dereference relies on this wait returning only once `fired` holds an index.
  return *SelectWith(signals, [](std::unique_lock<std::mutex>& lk, Waker& w, const auto&) {
    // A callback may have run while the others were being registered; then there is nothing to
    // block on and no BlockingScope is opened.
    if (w.fired.has_value()) return;
    const BlockingScope blocking;
    w.cv.wait(lk, [&] { return w.fired.has_value(); });
  });
}

std::size_t Select(std::initializer_list<Signal> signals) {
  return Select(std::span<const Signal>(signals.begin(), signals.size()));
}

std::optional<std::size_t> SelectUntil(std::span<const Signal> signals, MonoTime deadline, Clock& clock) {
  return SelectWith(signals, [&](std::unique_lock<std::mutex>& lk, Waker& w, const std::shared_ptr<Waker>& keep) {
    // How the wait ended is not passed on: SelectWith reads `fired` afterwards, so it stays
    // nullopt only if no callback recorded an index.
    detail::WaitUntil(lk, w.cv, keep, deadline, clock, [&] { return w.fired.has_value(); });
  });
}

std::optional<std::size_t> SelectUntil(std::initializer_list<Signal> signals, MonoTime deadline, Clock& clock) {
  return SelectUntil(std::span<const Signal>(signals.begin(), signals.size()), deadline, clock);
}

std::optional<std::size_t> SelectFor(std::span<const Signal> signals, Duration d, Clock& clock) {
  // A huge `d` such as Duration::max() saturates to the latest time instead of wrapping into the
  // past.
  return SelectUntil(signals, AddSaturating(clock.MonotonicNow(), d), clock);
}

std::optional<std::size_t> SelectFor(std::initializer_list<Signal> signals, Duration d, Clock& clock) {
  return SelectFor(std::span<const Signal>(signals.begin(), signals.size()), d, clock);
}

}  // namespace wendrel::concurrency
