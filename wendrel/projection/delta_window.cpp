/*
 * Keeps the newest updates in a vector used as a ring: Push appends until capacity_ is reached and
 * then overwrites the slot at head_, and Since walks from head_ to return them oldest first. The
 * bounds oldest_ and latest_ are stored beside the ring and change under the same exclusive lock.
 */
#include "wendrel/projection/delta_window.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace wendrel::projection {

DeltaWindow::DeltaWindow(int capacity) : capacity_(capacity > 0 ? capacity : kDefaultDeltaCap) {}

void DeltaWindow::Push(std::shared_ptr<const Update> update) {
  if (update == nullptr) return;
  std::unique_lock lk(mu_);
  // Read before `update` is moved into the ring, as it is needed afterwards.
  const std::uint64_t version = update->Version;
  for (std::shared_ptr<const Update>& held : buf_) {
    const bool replaced = std::any_of(held->Delta.begin(), held->Delta.end(),
                                      [&](const auto& entry) { return update->Delta.contains(entry.first); });
    if (!replaced) continue;
    // Callers of Since may still hold the old object, so a copy takes its slot. A delta left with
    // no components stays, which keeps its version in the sequence.
    auto kept = std::make_shared<Update>();
    kept->Kind = held->Kind;
    kept->Version = held->Version;
    kept->PrevVersion = held->PrevVersion;
    for (const auto& [name, view] : held->Delta) {
      if (!update->Delta.contains(name)) kept->Delta.emplace(name, view);
    }
    held = std::move(kept);
  }
  if (count_ < capacity_) {
    // Until the window is full it has never wrapped: the oldest is at 0.
    buf_.push_back(std::move(update));
    if (count_++ == 0) oldest_ = version;
  } else {
    buf_[head_] = std::move(update);
    head_ = (head_ + 1) % capacity_;
    // After the step head_ is the oldest slot; with a capacity of 1 that is the update just
    // stored.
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

void DeltaWindow::Clear() {
  std::vector<std::shared_ptr<const Update>> held;  // freed once the lock is let go
  std::unique_lock lk(mu_);
  held.swap(buf_);
  head_ = 0;
  count_ = 0;
  oldest_ = latest_;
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
