// A counting semaphore whose waits end when the caller's context ends.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

namespace quillnest::llmclient::internal {

// Always held by shared_ptr: a context's done callback may wake it after the
// waiter has returned.
class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  explicit Semaphore(int size) : available_(size) {}

  // Takes one slot, or fails with the context's error when it ends first.
  zarvo::base::Status Acquire(const wendrel::concurrency::ContextPtr& ctx) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (available_ > 0) {
        --available_;
        return {};
      }
    }
    const wendrel::concurrency::Signal done = ctx->Done();
    std::weak_ptr<Semaphore> weak = weak_from_this();
    const auto id = done.OnNotify([weak] {
      if (auto self = weak.lock()) {
        std::lock_guard<std::mutex> lk(self->mu_);
        self->cv_.notify_all();
      }
    });
    std::unique_lock<std::mutex> lk(mu_);
    {
      const wendrel::concurrency::BlockingScope blocking;
      cv_.wait(lk, [&] { return available_ > 0 || done.IsSet(); });
    }
    if (available_ > 0) {
      --available_;
      lk.unlock();
      done.RemoveOnNotify(id);
      return {};
    }
    lk.unlock();
    done.RemoveOnNotify(id);
    return std::unexpected(ctx->Err().value_or(wendrel::concurrency::kCanceled));
  }

  void Release() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      ++available_;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;  // guarded by mu_
  int available_;               // guarded by mu_
};

}  // namespace quillnest::llmclient::internal
