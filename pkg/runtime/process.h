// What the process entry does to the process itself before anything else
// runs: leave the terminal it was started from, set the allocator up, and
// hold the heap under a soft memory limit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "wendrel/concurrency/clock.h"
#include "pkg/envvars/envvars.h"

namespace quillnest::runtime {

// The variable that keeps the terminal in a build that would leave it.
inline constexpr std::string_view kKeepConsoleEnv = envvars::kKeepConsole;

// Whether a process of `build_type` leaves its terminal: every build but
// "dev" does, unless `keep_console` (QUILLNEST_KEEP_CONSOLE; null when
// unset) is non-empty. This is decided once, at the start of the process;
// nothing later leaves the terminal again.
bool ShouldDetachConsole(std::string_view build_type, const char* keep_console);

// Leaves the controlling terminal and points the standard streams that were
// on a terminal at /dev/null, so that closing the terminal neither ends the
// program nor blocks its writes. Streams redirected to a file or a pipe (a
// service manager's journal, a test harness) stay as they are. Call it
// before any thread starts.
void DetachConsole();

// Sets the allocator up for a long-running program of many threads: call it
// first thing in main, before any thread starts. Does nothing outside glibc.
//
// The threads' caches of freed blocks are limited to the smallest sizes, a
// setting glibc reads only from the environment as a process starts
// (GLIBC_TUNABLES). When it is missing, the process starts itself again in
// place with it set: the same process id, arguments and open files. The
// environment is then put back as it was, so the program's children start
// with the user's settings. If the restart fails, the process runs on
// without the setting; a user's own thread-cache settings are kept.
void TuneAllocator();

// What TuneAllocator does with the GLIBC_TUNABLES value it finds (null:
// unset).
struct TunablesStep {
  enum class Kind {
    kNone,      // the user set the thread caches themselves: leave them be
    kRestart,   // start again with `value` set
    kGiveBack,  // started again: the children get `value` (empty: unset)
  };
  Kind kind = Kind::kNone;
  std::string value;
};
TunablesStep PlanTunables(const char* current);

// The process's soft memory limit. The heap has no collector that could
// work harder near a limit; the allocator's counterpart is handing memory
// it holds but no longer uses back to the system. So every `interval` the
// resident size is read, and while it is above the limit the allocator is
// trimmed. No allocation ever fails because of the limit: it is soft.
//
// Below the limit the allocator is trimmed too once the free memory it
// holds has grown by `free_growth_bytes` since the lowest figure seen after
// the last trim: work that ended (agents gone idle or unloaded) gives its
// memory back, while memory that is freed and taken again at once (a busy
// program) costs no trim at each check.
//
// The free figure misses one kind of growth: pages a trim gave back that
// are taken and freed again (a busy program churning through its heap) come
// back resident while the free figure stays as it was, and a long session
// whose data stays the same size grows its resident size that way for good.
// So the allocator is also trimmed once the resident size less the heap in
// use has grown by `slack_growth_bytes` since the lowest such figure after
// the last trim.
//
// Neither growth rule fires when work simply ends: the last turns of busy
// agents free what they held, the free figure rises by less than its margin
// and the pages stay resident while the program sits idle. So the allocator
// is trimmed too once the heap in use has fallen by `settle_drop_bytes`
// below its highest figure since the last trim and then held still (moved
// by less than a quarter of that) over one interval: memory comes back a
// few seconds after the work ends, and a busy heap, whose figure keeps
// moving, is left alone. A trim is a walk over the free lists, at most one
// per interval.
//
// Thread-safe. The checks run as timer callbacks on `clock` and end with
// Stop (or the destructor).
class SoftMemoryLimit {
 public:
  struct Options {
    std::int64_t limit_bytes = 0;  // <= 0: no checks at all
    wendrel::concurrency::Duration interval = std::chrono::seconds(5);
    wendrel::concurrency::Clock* clock = nullptr;              // null: the real clock
    std::int64_t free_growth_bytes = std::int64_t{64} << 20;   // <= 0: no trim for freed memory
    std::int64_t slack_growth_bytes = std::int64_t{32} << 20;  // <= 0: no trim for resident memory not in use
    std::int64_t settle_drop_bytes = std::int64_t{8} << 20;    // <= 0: no trim once the heap settles lower
    // The resident size in bytes (null: /proc/self/statm), the free memory
    // the allocator holds (null: mallinfo2's free bytes), the heap in use
    // (null: mallinfo2's bytes in use, mapped blocks included) and the trim
    // (null: malloc_trim); tests replace them.
    std::function<std::int64_t()> resident;
    std::function<std::int64_t()> held_free;
    std::function<std::int64_t()> in_use;
    std::function<void()> trim;
  };

  static std::shared_ptr<SoftMemoryLimit> Start(Options options);
  ~SoftMemoryLimit();
  SoftMemoryLimit(const SoftMemoryLimit&) = delete;
  SoftMemoryLimit& operator=(const SoftMemoryLimit&) = delete;

  // No check runs after this returns, except one already under way.
  void Stop();
  // Trims once, now, whatever the figures say: for the end of the program's
  // start-up, whose passing memory (the settings, cards and catalogues it
  // parsed) is freed before the first check and so never seen falling from
  // a peak. Nothing after Stop, or without a limit.
  void TrimNow();
  // How often the heap was trimmed so far.
  std::int64_t Trims() const;

 private:
  explicit SoftMemoryLimit(Options options);
  void Arm();
  void Check();

  const Options options_;
  mutable std::mutex mu_;
  wendrel::concurrency::Timer timer_;  // guarded by mu_
  bool stopped_ = false;               // guarded by mu_
  std::int64_t trims_ = 0;             // guarded by mu_
  // The lowest free figure seen since the last trim; read and written only
  // by Check, which never runs twice at once.
  std::int64_t free_floor_ = -1;
  // The lowest figure of resident bytes not in use since the last trim; as
  // free_floor_, only Check touches it.
  std::int64_t slack_floor_ = -1;
  // The highest heap in use since the last trim and the figure of the
  // previous check; as free_floor_, only Check touches them.
  std::int64_t in_use_peak_ = -1;
  std::int64_t in_use_last_ = -1;
  std::weak_ptr<SoftMemoryLimit> self_;
};

// The resident size of this process in bytes, from /proc/self/statm; 0 when
// it cannot be read.
std::int64_t ResidentBytes();

}  // namespace quillnest::runtime
