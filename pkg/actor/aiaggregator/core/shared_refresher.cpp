// The one refresher of the data all pools of a manager share.
#include "pkg/actor/aiaggregator/core/shared_refresher.h"

#include <algorithm>
#include <utility>

#include "pkg/actor/aiaggregator/core/names.h"
#include "pkg/actor/aimanager/api.h"
#include "pkg/llmclient/client_stack.h"
#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/no_destructor.h"

namespace quillnest::aiaggregator {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

namespace {

// The refreshers that have a pool, by manager and clock. An entry whose
// refresher is gone is replaced at the next Join.
struct Registry {
  std::mutex mu;
  std::map<std::pair<std::string, const wc::Clock*>, std::weak_ptr<SharedRefresher>> by_key;  // guarded by mu
};

Registry& Refreshers() {
  static zb::NoDestructor<Registry> registry;
  return *registry;
}

}  // namespace

SharedRefresher::SharedRefresher(wa::ClockPtr clock)
    : clock_(clock ? std::move(clock) : wa::RealClock()),
      steps_{{kStatsRefreshInterval, &SharedRefresher::RefreshStats},
             {kUsageRefreshInterval, &SharedRefresher::RefreshUsage},
             {kAssignmentRefreshInterval, &SharedRefresher::RefreshAssignments}} {}

std::shared_ptr<SharedRefresher::Membership> SharedRefresher::Join(const std::string& manager_id,
                                                                   const wa::ClockPtr& clock, Member member) {
  std::shared_ptr<SharedRefresher> r;
  {
    Registry& reg = Refreshers();
    std::lock_guard lk(reg.mu);
    std::weak_ptr<SharedRefresher>& slot = reg.by_key[{manager_id, clock ? clock.get() : nullptr}];
    r = slot.lock();
    if (!r) {
      r = std::make_shared<SharedRefresher>(clock);
      slot = r;
    }
    // Entries of refreshers that are gone go with the next join.
    std::erase_if(reg.by_key, [](const auto& entry) { return entry.second.expired(); });
  }
  const std::uint64_t id = r->Add(std::move(member));
  return std::make_shared<Membership>(std::move(r), id);
}

void SharedRefresher::Membership::Leave() {
  std::call_once(left_, [this] { refresher_->Remove(id_); });
}

std::uint64_t SharedRefresher::Add(Member member) {
  std::lock_guard lk(mu_);
  const std::uint64_t id = next_id_++;
  members_.emplace(id, std::move(member));
  if (!scheduled_) {
    scheduled_ = true;
    wc::Go([r = shared_from_this()] { Run(r); });
  }
  return id;
}

void SharedRefresher::Remove(std::uint64_t id) {
  wc::Timer pending;
  {
    std::unique_lock lk(mu_);
    members_.erase(id);
    if (!members_.empty()) return;
    pending = std::exchange(timer_, wc::Timer());
    // The last pool's lifecycle has ended, so a refresh reading through it
    // fails at once instead of waiting out its time limit.
    wc::BlockingScope blocking;
    idle_.wait(lk, [this] { return !running_; });
  }
  // Stopped before it fired: no refresh is queued any more, unless a pool
  // joined meanwhile and needs one.
  if (pending.Stop()) {
    std::lock_guard lk(mu_);
    if (members_.empty()) {
      scheduled_ = false;
    } else {
      wc::Go([r = shared_from_this()] { Run(r); });
    }
  }
}

void SharedRefresher::Run(const std::shared_ptr<SharedRefresher>& r) {
  {
    std::lock_guard lk(r->mu_);
    if (r->members_.empty()) {
      r->scheduled_ = false;
      return;
    }
    r->running_ = true;
  }
  const std::chrono::nanoseconds wait = r->RunDueSteps();
  std::lock_guard lk(r->mu_);
  r->running_ = false;
  if (r->members_.empty()) {
    r->scheduled_ = false;
    r->idle_.notify_all();
    return;
  }
  // The timer's callback only hands the refresh to a task, so a slow one
  // never holds the clock's timer thread. Stopping the timer releases the
  // callback and with it this refresher.
  r->timer_ = r->clock_->AfterFunc(wait, [r] { wc::Go([r] { Run(r); }); });
}

std::chrono::nanoseconds SharedRefresher::RunDueSteps() {
  wc::MonoTime now = clock_->MonotonicNow();
  for (Step& s : steps_) {
    if (now < s.due) continue;
    (this->*s.run)();
    s.due = now + s.period;
  }
  now = clock_->MonotonicNow();
  std::chrono::nanoseconds wait = std::chrono::nanoseconds::max();
  for (const Step& s : steps_) wait = std::min(wait, std::chrono::nanoseconds(s.due - now));
  return std::max(wait, std::chrono::nanoseconds(0));
}

std::optional<SharedRefresher::Member> SharedRefresher::AnyMember() const {
  std::lock_guard lk(mu_);
  for (const auto& [id, m] : members_) {
    if (m.lifecycle && !m.lifecycle->Done().IsSet() && !m.ctx.expired()) return m;
  }
  return std::nullopt;
}

void SharedRefresher::RefreshStats() {
  const std::optional<Member> m = AnyMember();
  if (!m) return;
  const std::weak_ptr<wa::Context> weak_ctx = m->ctx;
  const aistatsquery::Service svc(
      [weak_ctx]() -> zb::Result<wa::RefPtr> {
        wa::ContextPtr ctx = weak_ctx.lock();
        wa::RefPtr ref = ctx ? ctx->LookupService(kStatsServiceName) : nullptr;
        if (!ref) return zb::Fail(zb::Error(std::string(kErrStatsUnavailable)));
        return ref;
      },
      kRefreshTimeout, *clock_);
  auto [ctx, cancel] = wc::WithTimeout(m->lifecycle, kRefreshTimeout, *clock_);
  zb::Result<std::map<aistatsquery::Key, aistatsquery::Stats>> got = svc.QueryAllAggregates(ctx);
  cancel();
  if (got) stats_->Store(std::move(*got));
}

void SharedRefresher::RefreshUsage() { stats_->StoreProviderUsage(llmclient::DefaultProviderGate().Snapshot()); }

void SharedRefresher::RefreshAssignments() {
  const std::optional<Member> m = AnyMember();
  if (!m || !m->manager) return;
  auto [ctx, cancel] = wc::WithTimeout(m->lifecycle, kRefreshTimeout, *clock_);
  zb::Result<wa::CallPtr> call = m->manager->Invoke(ctx, aimanager::kCallProviderAssignments, zs::Any());
  if (call) {
    zb::Result<zs::Any> v = (*call)->Final(ctx);
    (void)(*call)->Close();
    if (v) assignments_->Store(AssignmentCounts(*v));
  }
  cancel();
}

}  // namespace quillnest::aiaggregator
