// The background renewal loop on the runtime's clock.
#include "pkg/actor/cloudaccount/sync_loop.h"

#include <utility>

#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/runner.h"

namespace quillnest::cloudaccount {

namespace wc = wendrel::concurrency;

std::shared_ptr<SyncLoop> SyncLoop::Start(wendrel::actor::ClockPtr clock, wc::Duration period, Pass pass) {
  auto loop = std::make_shared<SyncLoop>(std::move(clock), period, std::move(pass));
  {
    std::lock_guard lk(loop->mu_);
    loop->busy_ = true;  // the first pass counts from now, so Stop waits for it
  }
  wc::Go([loop] { loop->Fire(); });
  return loop;
}

SyncLoop::SyncLoop(wendrel::actor::ClockPtr clock, wc::Duration period, Pass pass)
    : clock_(std::move(clock)), period_(period), pass_(std::move(pass)) {
  auto [ctx, cancel] = wc::WithCancel(wc::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

SyncLoop::~SyncLoop() { cancel_(); }

void SyncLoop::Fire() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) {
      busy_ = false;
      idle_.notify_all();
      return;
    }
    busy_ = true;
  }
  pass_(ctx_);
  std::lock_guard lk(mu_);
  busy_ = false;
  if (!stopped_) {
    // The timer holds the loop only weakly, so a loop nobody stops still
    // goes with its owner.
    timer_ = clock_->AfterFunc(period_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Fire();
    });
  }
  idle_.notify_all();
}

void SyncLoop::Stop() {
  cancel_();
  const wc::BlockingScope blocking;
  std::unique_lock lk(mu_);
  stopped_ = true;
  timer_.Stop();
  timer_ = {};
  idle_.wait(lk, [this] { return !busy_; });
}

}  // namespace quillnest::cloudaccount
