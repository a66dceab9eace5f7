#include "wendrel/internal/cell/admission.h"

#include <utility>

namespace wendrel::internal::cell {

std::shared_ptr<concurrency::WaitNode> AdmissionGate::ParkIfHeld(actor::Envelope& env,
                                                                 std::shared_ptr<concurrency::WaitNode> node) {
  // Most calls come while the gate is open: they pass without the lock. A
  // call that reads "open" just as a restart holds the gate is admitted as
  // it would be had it taken the lock just before the restart did.
  if (!held_.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard<concurrency::SmallMutex> lk(mu_);
  if (!held_.load(std::memory_order_relaxed)) return nullptr;
  std::shared_ptr<concurrency::WaitNode> made = on_park_ ? on_park_(env) : nullptr;
  if (!node) node = made ? std::move(made) : std::make_shared<concurrency::WaitNode>();
  parked_.push_back(Parked{std::move(env), node, 0});
  return node;
}

AdmissionGate::Entry AdmissionGate::EnterStateless() {
  // One atomic step checks the gate and counts the call: a restart that
  // holds the gate, or the end of the run that closes it, after this finds
  // the call counted and waits for it.
  switch (running_stateless_.Enter()) {
    case concurrency::GatedCount::Entry::kEntered: return Entry::kEntered;
    case concurrency::GatedCount::Entry::kHeld: return Entry::kHeld;
    case concurrency::GatedCount::Entry::kClosed: break;
  }
  return Entry::kClosed;
}

void AdmissionGate::CloseStateless() { running_stateless_.Close(); }

void AdmissionGate::Hold() {
  std::lock_guard<concurrency::SmallMutex> lk(mu_);
  held_.store(true, std::memory_order_release);
  running_stateless_.Hold();
}

std::optional<AdmissionGate::Parked> AdmissionGate::TakeParked(const Which& which) {
  std::lock_guard<concurrency::SmallMutex> lk(mu_);
  for (auto it = parked_.begin(); it != parked_.end(); ++it) {
    if (!which(it->env)) continue;
    std::optional<Parked> out(std::move(*it));
    parked_.erase(it);
    return out;
  }
  return std::nullopt;
}

concurrency::ContextPtr AdmissionGate::ContextOf(const Which& which) const {
  std::lock_guard<concurrency::SmallMutex> lk(mu_);
  for (const Parked& p : parked_) {
    if (which(p.env)) return p.env.Context;
  }
  return nullptr;
}

bool AdmissionGate::NoteWatch(const Which& which, concurrency::Signal::CallbackId watch) {
  std::lock_guard<concurrency::SmallMutex> lk(mu_);
  for (Parked& p : parked_) {
    if (!which(p.env)) continue;
    p.watch = watch;
    return true;
  }
  return false;
}

std::vector<AdmissionGate::Parked> AdmissionGate::Release() {
  std::vector<Parked> out;
  std::lock_guard<concurrency::SmallMutex> lk(mu_);
  held_.store(false, std::memory_order_release);
  running_stateless_.Release();
  out.swap(parked_);
  return out;
}

}  // namespace wendrel::internal::cell
