// Leaving the terminal and the soft memory limit.
#include "pkg/runtime/process.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/auxv.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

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

namespace {

// Each thread keeps the blocks it freed last for its next allocations of
// the same sizes. Those blocks stay off the free lists: they are neither
// merged with their free neighbours nor handed back to the system, and after
// a busy spell the caches of the program's many threads pin pages all over
// the heap. Only the smallest blocks, where the cache saves the most time,
// stay cached: in bench_long_sessions (20 agents, 3,000 turns) the program
// then holds about 10 MB less once every agent is unloaded (122-125 MB
// against 131-136 MB) and 13 MB less at idle, and a turn takes as long.
// Caching no block at all saves no more and makes a long session's turns
// slower.
constexpr std::string_view kTunablesVar = "GLIBC_TUNABLES";
constexpr std::string_view kThreadCacheTunables = "glibc.malloc.tcache";
constexpr std::string_view kSmallThreadCache = "glibc.malloc.tcache_max=128";

// This process's arguments as it was started, from /proc/self/cmdline.
std::vector<std::string> OwnArguments() {
  std::vector<std::string> args;
  std::FILE* f = std::fopen("/proc/self/cmdline", "re");
  if (f == nullptr) return args;
  std::string cur;
  for (int c; (c = std::fgetc(f)) != EOF;) {
    if (c == '\0') {
      args.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(c));
    }
  }
  std::fclose(f);
  return args;
}

void SetOrUnset(const std::string& value) {
  if (value.empty()) {
    ::unsetenv(kTunablesVar.data());
  } else {
    ::setenv(kTunablesVar.data(), value.c_str(), 1);
  }
}

}  // namespace

TunablesStep PlanTunables(const char* current) {
  const std::string_view have = current == nullptr ? std::string_view() : std::string_view(current);
  // A restart appends the setting last; finding it there means this is the
  // process started again.
  if (have == kSmallThreadCache) return {TunablesStep::Kind::kGiveBack, ""};
  if (have.size() > kSmallThreadCache.size() && have.ends_with(kSmallThreadCache) &&
      have[have.size() - kSmallThreadCache.size() - 1] == ':') {
    return {TunablesStep::Kind::kGiveBack, std::string(have.substr(0, have.size() - kSmallThreadCache.size() - 1))};
  }
  if (have.find(kThreadCacheTunables) != std::string_view::npos) return {};
  if (have.empty()) return {TunablesStep::Kind::kRestart, std::string(kSmallThreadCache)};
  return {TunablesStep::Kind::kRestart, std::string(have) + ":" + std::string(kSmallThreadCache)};
}

void TuneAllocator() {
#if defined(__GLIBC__)
  const char* current = std::getenv(kTunablesVar.data());
  const std::string before = current == nullptr ? std::string() : std::string(current);
  const TunablesStep step = PlanTunables(current);
  if (step.kind == TunablesStep::Kind::kGiveBack) SetOrUnset(step.value);
  // A program run with raised rights (set-user-id, file capabilities)
  // ignores such settings, and may find them dropped from its environment
  // as it starts: starting again would gain nothing and might never end.
  if (step.kind == TunablesStep::Kind::kRestart && ::getauxval(AT_SECURE) == 0) {
    std::vector<std::string> args = OwnArguments();
    if (!args.empty()) {
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::setenv(kTunablesVar.data(), step.value.c_str(), 1);
      ::execv("/proc/self/exe", argv.data());
      SetOrUnset(before);  // still here: run on as started
    }
  }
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
