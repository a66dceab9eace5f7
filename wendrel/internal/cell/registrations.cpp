/*
 * Stores the names, event declarations and timer declarations a cell collects, the lists under one
 * mutex and the two maps under a reader/writer lock. A change of the services or the event
 * declarations moves the version while the lock is held, then runs the hook after the inner scope
 * has released it. The hook may therefore read these registrations back without blocking on its
 * own change. Readers get copies, which later changes do not touch.
 */
#include "wendrel/internal/cell/registrations.h"

#include <atomic>
#include <utility>

namespace wendrel::internal::cell {

void Registrations::NoteChanged() { version_.fetch_add(1, std::memory_order_acq_rel); }

// Duplicates are kept: adding "a" twice lists it twice and moves the version twice.
void Registrations::AddService(std::string name) {
  {
    std::lock_guard<concurrency::SmallMutex> lk(lists_mu_);
    services_.push_back(std::move(name));
    NoteChanged();
  }
  TellChanged();
}

// Child services and domains are outside what the version counts, so neither adder moves it or
// runs the hook.
void Registrations::AddChildService(std::string name) {
  std::lock_guard<concurrency::SmallMutex> lk(lists_mu_);
  child_services_.push_back(std::move(name));
}

void Registrations::AddDomain(std::string name) {
  std::lock_guard<concurrency::SmallMutex> lk(lists_mu_);
  domains_.push_back(std::move(name));
}

std::vector<std::string> Registrations::Services() const {
  std::lock_guard<concurrency::SmallMutex> lk(lists_mu_);
  return services_;
}

std::vector<std::string> Registrations::ChildServices() const {
  std::lock_guard<concurrency::SmallMutex> lk(lists_mu_);
  return child_services_;
}

std::vector<std::string> Registrations::Domains() const {
  std::lock_guard<concurrency::SmallMutex> lk(lists_mu_);
  return domains_;
}

std::vector<std::string> Registrations::TakeServices() {
  std::vector<std::string> services;
  {
    std::lock_guard<concurrency::SmallMutex> lk(lists_mu_);
    // The swap leaves the member empty, so a second call returns an empty list, yet still moves
    // the version and runs the hook. Domains stay.
    services.swap(services_);
    child_services_.clear();
    NoteChanged();
  }
  TellChanged();
  return services;
}

void Registrations::SetEventMeta(std::string kind, EventMetaEntry entry) {
  {
    std::unique_lock<concurrency::SmallSharedMutex> lk(meta_mu_);
    // A later declaration of the same kind replaces the earlier one whole, and counts as a change
    // even when both are equal.
    event_meta_.insert_or_assign(std::move(kind), std::move(entry));
    NoteChanged();
  }
  TellChanged();
}

std::map<std::string, const zarvo::schema::NativeType*> Registrations::EventMeta() const {
  std::shared_lock<concurrency::SmallSharedMutex> lk(meta_mu_);
  std::map<std::string, const zarvo::schema::NativeType*> out;
  for (const auto& [kind, entry] : event_meta_) out.emplace(kind, entry.PayloadType);
  return out;
}

std::map<std::string, EventMetaEntry, std::less<>> Registrations::EventDecls() const {
  std::shared_lock<concurrency::SmallSharedMutex> lk(meta_mu_);
  return event_meta_;
}

void Registrations::SetTimerMeta(std::string call_id, TimerMetaEntry entry) {
  std::unique_lock<concurrency::SmallSharedMutex> lk(meta_mu_);
  timer_meta_.insert_or_assign(std::move(call_id), std::move(entry));
}

std::optional<TimerMetaEntry> Registrations::TimerMeta(std::string_view call_id) const {
  std::shared_lock<concurrency::SmallSharedMutex> lk(meta_mu_);
  // The map's transparent comparator lets the string_view be looked up without building a string.
  auto it = timer_meta_.find(call_id);
  if (it == timer_meta_.end()) return std::nullopt;
  return it->second;
}

}  // namespace wendrel::internal::cell
