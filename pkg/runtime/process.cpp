// Leaving the terminal and the soft memory limit.
#include "pkg/runtime/process.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>

namespace quillnest::runtime {

namespace wc = wendrel::concurrency;

bool ShouldDetachConsole(std::string_view build_type, const char* keep_console) {
  if (build_type == "dev") return false;
  return keep_console == nullptr || *keep_console == '\0';
}

void DetachConsole() {
  // Give up the controlling terminal: a hang-up of the terminal then no
  // longer reaches this process. Opening /dev/tty fails when there is none.
  if (const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC); tty >= 0) {
    ::ioctl(tty, TIOCNOTTY);
    ::close(tty);
  }
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::isatty(fd) == 1) ::dup2(null, fd);
  }
  ::close(null);
}

void TuneAllocator() {
#if defined(__GLIBC__)
  // Blocks of a megabyte or more (request bodies, large answers) get pages
  // of their own that go back to the system when freed. Left to itself the
  // allocator raises that threshold after the first large free, and a burst
  // of large bodies then stays in its heaps for good.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // A few heaps shared by all threads: with one per thread (up to eight per
  // core) a burst of threads leaves a heap behind each, which the allocator
  // never gives back.
  mallopt(M_ARENA_MAX, 8);
#endif
}

std::int64_t ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return 0;
  long long size = 0;
  long long resident = 0;
  const int read = std::fscanf(f, "%lld %lld", &size, &resident);
  std::fclose(f);
  if (read != 2) return 0;
  return static_cast<std::int64_t>(resident) * ::sysconf(_SC_PAGESIZE);
}

// SoftMemoryLimit --------------------------------------------------------------

std::shared_ptr<SoftMemoryLimit> SoftMemoryLimit::Start(Options options) {
  if (!options.clock) options.clock = &wc::RealClock();
  if (!options.resident) options.resident = ResidentBytes;
  if (!options.trim) options.trim = [] { ::malloc_trim(0); };
  if (!options.held_free) {
    options.held_free = []() -> std::int64_t {
#if defined(__GLIBC__)
      return static_cast<std::int64_t>(::mallinfo2().fordblks);
#else
      return 0;
#endif
    };
  }
  if (!options.in_use) {
    options.in_use = []() -> std::int64_t {
#if defined(__GLIBC__)
      const struct mallinfo2 m = ::mallinfo2();
      return static_cast<std::int64_t>(m.uordblks + m.hblkhd);
#else
      return 0;
#endif
    };
  }
  std::shared_ptr<SoftMemoryLimit> limit(new SoftMemoryLimit(std::move(options)));
  limit->self_ = limit;
  if (limit->options_.limit_bytes > 0) {
    std::lock_guard lk(limit->mu_);
    limit->Arm();
  }
  return limit;
}

SoftMemoryLimit::SoftMemoryLimit(Options options) : options_(std::move(options)) {}

SoftMemoryLimit::~SoftMemoryLimit() { Stop(); }

// REQUIRES: mu_ held.
void SoftMemoryLimit::Arm() {
  if (stopped_) return;
  // The callback holds the limit weakly: a limit nobody keeps simply ends.
  timer_ = options_.clock->AfterFunc(options_.interval, [weak = self_] {
    if (auto self = weak.lock()) self->Check();
  });
}

void SoftMemoryLimit::Check() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
  }
  // Read and trim outside the lock: the trim may take a while on a big heap.
  const std::int64_t resident = options_.resident();
  bool trim = resident > options_.limit_bytes;
  if (options_.free_growth_bytes > 0) {
    const std::int64_t held = options_.held_free();
    if (free_floor_ < 0 || held < free_floor_) free_floor_ = held;
    trim = trim || held - free_floor_ >= options_.free_growth_bytes;
  }
  if (options_.slack_growth_bytes > 0) {
    const std::int64_t slack = std::max<std::int64_t>(resident - options_.in_use(), 0);
    if (slack_floor_ < 0 || slack < slack_floor_) slack_floor_ = slack;
    trim = trim || slack - slack_floor_ >= options_.slack_growth_bytes;
  }
  if (options_.settle_drop_bytes > 0) {
    const std::int64_t in_use = options_.in_use();
    in_use_peak_ = std::max(in_use_peak_, in_use);
    const bool still = in_use_last_ >= 0 && std::abs(in_use - in_use_last_) < options_.settle_drop_bytes / 4;
    in_use_last_ = in_use;
    trim = trim || (still && in_use_peak_ - in_use >= options_.settle_drop_bytes);
  }
  if (trim) {
    options_.trim();
    // A trim returns pages but leaves the free figure as it was: growth is
    // counted from here on, for both figures.
    free_floor_ = options_.free_growth_bytes > 0 ? options_.held_free() : -1;
    slack_floor_ =
        options_.slack_growth_bytes > 0 ? std::max<std::int64_t>(options_.resident() - options_.in_use(), 0) : -1;
    // The heap settles from its figure now: only a fall from a new peak
    // calls for the next trim.
    in_use_peak_ = options_.settle_drop_bytes > 0 ? options_.in_use() : -1;
    std::lock_guard lk(mu_);
    ++trims_;
  }
  std::lock_guard lk(mu_);
  Arm();
}

void SoftMemoryLimit::Stop() {
  wc::Timer timer;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    timer = timer_;
  }
  timer.Stop();
}

void SoftMemoryLimit::TrimNow() {
  {
    std::lock_guard lk(mu_);
    if (stopped_ || options_.limit_bytes <= 0) return;
  }
  // The checks' floors are left to them: a trim only lowers the figures
  // they track, and each check takes the lower figure as its new floor.
  options_.trim();
  std::lock_guard lk(mu_);
  ++trims_;
}

std::int64_t SoftMemoryLimit::Trims() const {
  std::lock_guard lk(mu_);
  return trims_;
}

}  // namespace quillnest::runtime
