// Counting the work under way and trimming the allocator once it rests.
#include "pkg/util/idle_trim.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <utility>

#include "wendrel/concurrency/runner.h"
#include "zarvo/base/no_destructor.h"

namespace quillnest::util {

namespace wc = wendrel::concurrency;

namespace {

std::int64_t StatmResident() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return 0;
  long long size = 0;
  long long resident = 0;
  const int read = std::fscanf(f, "%lld %lld", &size, &resident);
  std::fclose(f);
  if (read != 2) return 0;
  return static_cast<std::int64_t>(resident) * ::sysconf(_SC_PAGESIZE);
}

}  // namespace

// The shared state. `mu` guards every member but `options`, which never
// changes; no callback (the trim, its report) runs while it is held.
struct IdleTrim::Busy::Core : std::enable_shared_from_this<Core> {
  explicit Core(Options o) : options(std::move(o)) {}

  void Begin() {
    std::lock_guard lk(mu);
    ++busy;
    ++spell;
    timer.Stop();
  }

  void End(OnTrim on_trim) {
    std::lock_guard lk(mu);
    if (--busy > 0 || stopped) return;
    on_idle = std::move(on_trim);
    // Armed under the lock: AfterFunc never calls back from inside itself.
    timer = options.clock->AfterFunc(options.delay, [self = shared_from_this(), armed = spell] { self->Fire(armed); });
  }

  void Fire(std::uint64_t armed) {
    OnTrim report;
    {
      std::lock_guard lk(mu);
      // Work began since the wait was armed: its own end arms the next.
      if (busy > 0 || armed != spell || stopped) return;
      report = std::move(on_idle);
      ++trims;
    }
    options.run([self = shared_from_this(), report = std::move(report)] {
      Report r;
      r.resident_before = self->options.resident();
      self->options.trim();
      r.resident_after = self->options.resident();
      if (report) report(r);
    });
  }

  void Stop() {
    std::lock_guard lk(mu);
    stopped = true;
    timer.Stop();
  }

  const Options options;
  std::mutex mu;
  int busy = 0;
  std::uint64_t spell = 0;  // advanced by every Begin: a wait armed before it does nothing
  wc::Timer timer;
  OnTrim on_idle;  // the report of the work whose end armed the wait
  std::int64_t trims = 0;
  bool stopped = false;
};

IdleTrim::Busy::Busy(Busy&& other) noexcept
    : core_(std::move(other.core_)), on_trim_(std::move(other.on_trim_)) {}

IdleTrim::Busy& IdleTrim::Busy::operator=(Busy&& other) noexcept {
  if (this == &other) return *this;
  if (core_) core_->End(std::move(on_trim_));
  core_ = std::move(other.core_);
  on_trim_ = std::move(other.on_trim_);
  return *this;
}

IdleTrim::Busy::~Busy() {
  if (core_) core_->End(std::move(on_trim_));
}

IdleTrim::IdleTrim(Options options) {
  if (options.clock == nullptr) options.clock = &wc::RealClock();
  if (!options.trim) {
    options.trim = [] {
#if defined(__GLIBC__)
      (void)::malloc_trim(0);
#endif
    };
  }
  if (!options.resident) options.resident = StatmResident;
  if (!options.run) options.run = [](std::function<void()> job) { wc::Go(std::move(job)); };
  core_ = std::make_shared<Busy::Core>(std::move(options));
}

IdleTrim::~IdleTrim() { core_->Stop(); }

IdleTrim& IdleTrim::Process() {
  static zarvo::base::NoDestructor<IdleTrim> process(Options{});
  return *process;
}

IdleTrim::Busy IdleTrim::Begin(OnTrim on_trim) {
  core_->Begin();
  return Busy(core_, std::move(on_trim));
}

std::int64_t IdleTrim::Trims() const {
  std::lock_guard lk(core_->mu);
  return core_->trims;
}

}  // namespace quillnest::util
