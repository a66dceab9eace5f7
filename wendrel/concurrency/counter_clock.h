// A wall clock read off the processor's time-stamp counter.
//
// The runtime reads the wall clock for every call it serves (when it was
// queued, when it ended). The system's reading (clock_gettime through the
// vDSO) costs about 20 ns here, most of it the ordering fence before its
// counter read, which also holds up the work in flight around it: on the
// one-way message path that fence was about 8% of the receiving thread's
// time. This clock reads the counter without a fence and scales it from an
// anchor, a counter value and the wall time it stands for.
//
// What it guarantees:
//   - a reading is the system's wall time to within what the system clock
//     drifts from the counter's rate in one renewal period (50 ms): a few
//     nanoseconds on a steady clock, tens of microseconds while NTP slews
//     it hard;
//   - every renewal (the first reading past the period's end does it)
//     compares the line with the system clock and, when they differ by less
//     than a millisecond, slews: the new line starts where the old one ends
//     and is aimed to meet the system clock at the end of the next period
//     (after a sudden small difference, which the rate measured over that
//     period also holds, within two), so readings never step back (by more
//     than the few nanoseconds the renewal itself takes, between two
//     threads);
//   - a greater difference (the system clock was set, the machine slept) is
//     followed at once, at that renewal: readings then step as the system
//     clock did;
//   - until the counter's rate is known (the first 10 ms after the first
//     reading), when the counter cannot be trusted (the kernel keeps its own
//     time with another source, or the machine is not x86-64), and whenever
//     the counter runs backwards or at a rate out of range, readings are
//     the system clock's own.
//
// Safe from any thread. A reading takes no lock and writes nothing; the
// anchor is published under a sequence count (odd while a renewal writes
// it), and the one thread that wins renewing_ renews it while the others
// go on with the current line (or, with none, read the system clock).
#pragma once

#include <atomic>
#include <cstdint>

namespace wendrel::concurrency {

class CounterClock {
 public:
  static constexpr std::int64_t kNsPerSecond = 1'000'000'000;

  // Where the counter and the system's wall time (nanoseconds since the
  // Unix epoch) are read; tests give their own.
  struct Sources {
    std::uint64_t (*counter)() = nullptr;
    std::int64_t (*wall_ns)() = nullptr;
  };
  struct Periods {
    std::int64_t renew_ns = 50'000'000;      // how long one line is used
    std::int64_t calibrate_ns = 10'000'000;  // the first rate is measured over this much
    std::int64_t step_ns = 1'000'000;        // a difference past this is followed, not slewed
  };

  // `trusted` false: every reading is the system clock's.
  CounterClock(Sources sources, bool trusted, Periods periods);
  CounterClock(Sources sources, bool trusted) : CounterClock(sources, trusted, Periods{}) {}
  CounterClock(const CounterClock&) = delete;
  CounterClock& operator=(const CounterClock&) = delete;

  // The process's clock, on the real counter and CLOCK_REALTIME; trusted
  // when the kernel itself keeps time with the counter.
  static CounterClock& Process();
  // Whether the kernel keeps its time with the time-stamp counter (its
  // current clock source is "tsc"), on x86-64.
  static bool KernelUsesCounter();

  // Nanoseconds since the Unix epoch.
  std::int64_t NowNs() {
    const std::uint64_t now = sources_.counter();
    Line line;
    if (ReadLine(line) && line.mult != 0 && now >= line.at && now < line.until) {
      return line.ns + Scale(now - line.at, line.mult);
    }
    return Renew();
  }

  // `ticks` of the counter in nanoseconds at `mult` (nanoseconds per tick,
  // 32.32 fixed point).
  static std::int64_t Scale(std::uint64_t ticks, std::uint64_t mult) {
    return static_cast<std::int64_t>((static_cast<Wide>(ticks) * mult) >> 32);
  }

 private:
  __extension__ typedef unsigned __int128 Wide;

  // A line: the reading at counter value c is ns + (c - at) * mult, for c
  // in [at, until). mult 0: no line.
  struct Line {
    std::uint64_t at = 0;
    std::int64_t ns = 0;
    std::uint64_t mult = 0;
    std::uint64_t until = 0;
  };
  // One consistent read of the published line; false while a renewal
  // publishes it.
  bool ReadLine(Line& line) const {
    const std::uint32_t seq = seq_.load(std::memory_order_acquire);
    line.at = anchor_counter_.load(std::memory_order_acquire);
    line.ns = anchor_ns_.load(std::memory_order_acquire);
    line.mult = mult_.load(std::memory_order_acquire);
    line.until = renew_at_.load(std::memory_order_acquire);
    return (seq & 1U) == 0 && seq_.load(std::memory_order_relaxed) == seq;
  }

  // Off the fast path: no line yet, past the period, mid-renewal, or the
  // counter ran backwards. Renews the line when no other thread does.
  std::int64_t Renew();
  // With renewing_ held: reads a pair and renews the line from it.
  std::int64_t RenewHeld();
  // With renewing_ held: drops the line and measures the rate afresh from
  // the pair (`counter`, `ns`), read `gap` ticks apart; gives `ns`.
  std::int64_t Restart(std::uint64_t counter, std::int64_t ns, std::uint64_t gap);
  // Tries at reading a close pair in one renewal.
  static constexpr int kPairTries = 4;
  // The current line, if a reading at `now` may use it; else the system
  // clock. For readers that find another thread renewing.
  std::int64_t OnLine(std::uint64_t now);
  // Publishes a new line; only the thread holding renewing_ calls it.
  void Publish(const Line& line);

  const Sources sources_;
  const bool trusted_;
  const Periods periods_;

  // The published line (see Line), under seq_.
  std::atomic<std::uint32_t> seq_{0};
  std::atomic<std::uint64_t> anchor_counter_{0};
  std::atomic<std::int64_t> anchor_ns_{0};
  std::atomic<std::uint64_t> mult_{0};
  std::atomic<std::uint64_t> renew_at_{0};

  // Held by the thread that renews; the fields below are its alone.
  std::atomic<bool> renewing_{false};
  // The last pair read off the system clock and the counter together; the
  // counter's rate is measured between two of them.
  bool paired_ = false;
  std::uint64_t pair_counter_ = 0;
  std::int64_t pair_ns_ = 0;
  std::uint64_t pair_gap_ = 0;  // how far apart its counter readings were
};

}  // namespace wendrel::concurrency
