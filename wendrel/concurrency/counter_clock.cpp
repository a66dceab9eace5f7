#include "wendrel/concurrency/counter_clock.h"

#include <time.h>

#include <cstdio>
#include <cstring>

#include "wendrel/concurrency/spin.h"

namespace wendrel::concurrency {

namespace {

// Rates a time-stamp counter may run at: 50 MHz to 20 GHz. A rate measured
// outside them means the counter or the system clock jumped.
constexpr std::uint64_t kMinMult = (std::uint64_t{1} << 32) / 20;
constexpr std::uint64_t kMaxMult = (std::uint64_t{1} << 32) * 20;

std::uint64_t ReadCounter() {
#if defined(__x86_64__)
  return __builtin_ia32_rdtsc();
#else
  return 0;
#endif
}

std::int64_t ReadWall() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * CounterClock::kNsPerSecond + ts.tv_nsec;
}

__extension__ typedef unsigned __int128 Wide;

// Nanoseconds per tick (32.32) measured as `ns` over `ticks`.
std::uint64_t MultOf(std::int64_t ns, std::uint64_t ticks) {
  return static_cast<std::uint64_t>((static_cast<Wide>(ns) << 32) / ticks);
}

// Ticks that `ns` nanoseconds take at `mult`.
std::uint64_t TicksOf(std::int64_t ns, std::uint64_t mult) {
  return static_cast<std::uint64_t>((static_cast<Wide>(ns) << 32) / mult);
}

// Whether a pair read `gap` ticks apart may measure over `since` ticks: its
// midpoint then errs by at most 1/32768 of the span (the two pairs of a
// measurement together, 61 ppm).
bool Close(std::uint64_t gap, std::uint64_t since) { return gap <= since / 32768; }

CounterClock::Periods Checked(CounterClock::Periods p) {
  // A slew must never run the line backwards: the difference it makes up
  // has to be smaller than the period it is made up over.
  if (p.renew_ns <= 0) p.renew_ns = CounterClock::Periods{}.renew_ns;
  if (p.calibrate_ns <= 0) p.calibrate_ns = CounterClock::Periods{}.calibrate_ns;
  if (p.step_ns <= 0 || p.step_ns >= p.renew_ns) p.step_ns = p.renew_ns / 2;
  return p;
}

CounterClock::Sources Filled(CounterClock::Sources s) {
  if (s.counter == nullptr) s.counter = ReadCounter;
  if (s.wall_ns == nullptr) s.wall_ns = ReadWall;
  return s;
}

}  // namespace

CounterClock::CounterClock(Sources sources, bool trusted, Periods periods)
    : sources_(Filled(sources)),
      trusted_(trusted && sources.counter != nullptr && sources.wall_ns != nullptr),
      periods_(Checked(periods)) {}

bool CounterClock::KernelUsesCounter() {
#if defined(__x86_64__)
  std::FILE* f = std::fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource", "r");
  if (f == nullptr) return false;
  char name[32] = {};
  const bool read = std::fgets(name, sizeof name, f) != nullptr;
  std::fclose(f);
  return read && std::strcmp(name, "tsc\n") == 0;
#else
  return false;
#endif
}

CounterClock& CounterClock::Process() {
  // Never destroyed: any thread may read the clock until the process ends.
  static CounterClock* clock = new CounterClock(Sources{ReadCounter, ReadWall}, KernelUsesCounter());
  return *clock;
}

std::int64_t CounterClock::Renew() {
  if (!trusted_) return sources_.wall_ns();
  if (renewing_.exchange(true, std::memory_order_acquire)) return OnLine(sources_.counter());
  const std::int64_t ns = RenewHeld();
  renewing_.store(false, std::memory_order_release);
  return ns;
}

std::int64_t CounterClock::OnLine(std::uint64_t now) {
  // Publishing takes a few stores; a reader that meets one waits it out.
  for (int i = 0; i < 64; ++i) {
    Line line;
    if (ReadLine(line)) {
      // Past the period's end is still the old line's time: the renewal
      // under way starts the new line where this one is then.
      if (line.mult != 0 && now >= line.at) return line.ns + Scale(now - line.at, line.mult);
      break;
    }
    detail::CpuRelax();
  }
  return sources_.wall_ns();
}

std::int64_t CounterClock::RenewHeld() {
  // The system clock's reading stands for the counter's midpoint around
  // it, as closely as the two counter readings are apart: a thread paused
  // in between (preempted, say) reads a pair that stands for nothing in
  // particular. The closest of a few tries is kept.
  std::uint64_t before = 0;
  std::uint64_t gap = ~std::uint64_t{0};
  std::int64_t wall = 0;
  for (int i = 0; i < kPairTries; ++i) {
    const std::uint64_t b = sources_.counter();
    const std::int64_t w = sources_.wall_ns();
    const std::uint64_t a = sources_.counter();
    if (a < b) return Restart(a, w, ~std::uint64_t{0});
    if (a - b < gap) {
      before = b;
      gap = a - b;
      wall = w;
    }
    if (paired_ && b > pair_counter_ && Close(gap, b - pair_counter_)) break;
  }
  const std::uint64_t counter = before + gap / 2;
  if (!paired_ || counter <= pair_counter_ || wall < pair_ns_) return Restart(counter, wall, gap);

  const std::int64_t since_ns = wall - pair_ns_;
  const std::uint64_t since_ticks = counter - pair_counter_;
  Line line;
  (void)ReadLine(line);                                                 // always whole: only this thread publishes
  if (line.mult == 0 && since_ns < periods_.calibrate_ns) return wall;  // keep measuring from the first pair
  if (!Close(gap, since_ticks)) {
    // This pair is too loose to measure with: the line goes on as it is
    // (without one, the system clock is read) until a reading pairs better.
    return line.mult != 0 ? line.ns + Scale(before + gap - line.at, line.mult) : wall;
  }
  if (!Close(pair_gap_, since_ticks)) return Restart(counter, wall, gap);  // the last pair was the loose one

  const std::uint64_t rate = MultOf(since_ns, since_ticks);
  if (rate < kMinMult || rate > kMaxMult) return Restart(counter, wall, gap);
  const std::uint64_t ticks = TicksOf(periods_.renew_ns, rate);
  pair_counter_ = counter;
  pair_ns_ = wall;
  pair_gap_ = gap;

  if (line.mult == 0) {
    // The first line starts at the system clock's reading.
    Publish({counter, wall, rate, counter + ticks});
    return wall;
  }
  const std::int64_t predicted = line.ns + Scale(counter - line.at, line.mult);
  const std::int64_t off = wall - predicted;
  if (off >= periods_.step_ns || off <= -periods_.step_ns) return Restart(counter, wall, gap);
  // Slew: go on from where the old line is, at the rate that makes up the
  // difference by the end of the next period.
  const std::uint64_t mult = MultOf(periods_.renew_ns + off, ticks);
  Publish({counter, predicted, mult, counter + ticks});
  return predicted + Scale(before + gap - counter, mult);
}

std::int64_t CounterClock::Restart(std::uint64_t counter, std::int64_t ns, std::uint64_t gap) {
  paired_ = true;
  pair_counter_ = counter;
  pair_ns_ = ns;
  pair_gap_ = gap;
  Publish(Line{});
  return ns;
}

void CounterClock::Publish(const Line& line) {
  const std::uint32_t seq = seq_.load(std::memory_order_relaxed);
  seq_.store(seq + 1, std::memory_order_relaxed);
  anchor_counter_.store(line.at, std::memory_order_release);
  anchor_ns_.store(line.ns, std::memory_order_release);
  mult_.store(line.mult, std::memory_order_release);
  renew_at_.store(line.until, std::memory_order_release);
  seq_.store(seq + 2, std::memory_order_release);
}

}  // namespace wendrel::concurrency
