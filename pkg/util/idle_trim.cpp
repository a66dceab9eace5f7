// Counting the work under way and trimming the allocator once it rests.
#include "pkg/util/idle_trim.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <vector>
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
      std::vector<std::function<void()>> releases;
      {
        std::lock_guard lk(self->mu);
        for (const auto& [id, release] : self->releases) releases.push_back(release);
      }
      for (const std::function<void()>& release : releases) release();
      releases.clear();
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

  std::uint64_t Subscribe(std::function<void()> release) {
    std::lock_guard lk(mu);
    releases.emplace(++next_release, std::move(release));
    return next_release;
  }

  void Unsubscribe(std::uint64_t id) {
    std::function<void()> gone;  // freed once the lock is let go
    std::lock_guard lk(mu);
    if (auto it = releases.find(id); it != releases.end()) {
      gone = std::move(it->second);
      releases.erase(it);
    }
  }

  const Options options;
  std::mutex mu;
  std::map<std::uint64_t, std::function<void()>> releases;  // by subscription
  std::uint64_t next_release = 0;
  int busy = 0;
  std::uint64_t spell = 0;  // advanced by every Begin: a wait armed before it does nothing
  wc::Timer timer;
  OnTrim on_idle;  // the report of the work whose end armed the wait
  std::int64_t trims = 0;
  bool stopped = false;
};

IdleTrim::Busy::Busy(Busy&& other) noexcept : core_(std::move(other.core_)), on_trim_(std::move(other.on_trim_)) {}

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

IdleTrim::Subscription::Subscription(Subscription&& other) noexcept
    : core_(std::move(other.core_)), id_(std::exchange(other.id_, 0)) {}

IdleTrim::Subscription& IdleTrim::Subscription::operator=(Subscription&& other) noexcept {
  if (this == &other) return *this;
  if (auto core = core_.lock(); core && id_ != 0) core->Unsubscribe(id_);
  core_ = std::move(other.core_);
  id_ = std::exchange(other.id_, 0);
  return *this;
}

IdleTrim::Subscription::~Subscription() {
  if (auto core = core_.lock(); core && id_ != 0) core->Unsubscribe(id_);
}

IdleTrim::Subscription IdleTrim::OnIdle(std::function<void()> release) {
  return Subscription(core_, core_->Subscribe(std::move(release)));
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
