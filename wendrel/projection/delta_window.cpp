#include "wendrel/projection/delta_window.h"

#include <mutex>
#include <utility>

namespace wendrel::projection {

DeltaWindow::DeltaWindow(int capacity) : capacity_(capacity > 0 ? capacity : kDefaultDeltaCap) {}

void DeltaWindow::Push(std::shared_ptr<const Update> update) {
  if (update == nullptr) return;
  std::unique_lock lk(mu_);
  const std::uint64_t version = update->Version;
  if (count_ < capacity_) {
    // Until the window is full it has never wrapped: the oldest is at 0.
    buf_.push_back(std::move(update));
    if (count_++ == 0) oldest_ = version;
  } else {
    buf_[head_] = std::move(update);
    head_ = (head_ + 1) % capacity_;
    oldest_ = buf_[head_]->Version;
  }
  latest_ = version;
}

std::vector<std::shared_ptr<const Update>> DeltaWindow::Since(std::uint64_t version, int limit) const {
  std::shared_lock lk(mu_);
  std::vector<std::shared_ptr<const Update>> out;
  for (int i = 0; i < count_; ++i) {
    const auto& u = buf_[(head_ + i) % capacity_];
    if (u->Version <= version) continue;
    out.push_back(u);
    if (limit > 0 && static_cast<int>(out.size()) == limit) break;
  }
  return out;
}

std::uint64_t DeltaWindow::OldestVersion() const {
  std::shared_lock lk(mu_);
  return oldest_;
}

std::uint64_t DeltaWindow::LatestVersion() const {
  std::shared_lock lk(mu_);
  return latest_;
}

int DeltaWindow::Len() const {
  std::shared_lock lk(mu_);
  return count_;
}

}  // namespace wendrel::projection
