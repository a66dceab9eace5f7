// What an actor registered with its cell, apart from its handlers: the
// services and domains it exposes, its children and watchers, and the event
// kinds and timers it declared. Written by the actor's contexts and the
// system lane, read by the container and the destroy step.
//
// Safe from any thread. Each group has its own lock and takes no other;
// nothing is called while one is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "wendrel/actor/kinds.h"
#include "wendrel/concurrency/small_mutex.h"
#include "wendrel/internal/cell/ref_set.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::internal::cell {

// An event kind the actor registered.
struct EventMetaEntry {
  const zarvo::schema::NativeType* PayloadType = nullptr;
  actor::Visibility Visibility = actor::kVisibilityInternal;
  actor::HandlerMode Mode = actor::kStateful;
  std::string Loop;
};

// A timer the actor registered: how its self-calls run.
struct TimerMetaEntry {
  actor::HandlerMode Mode = actor::kStateful;
  std::string Loop;
};

class Registrations {
 public:
  void AddService(std::string name);
  void AddChildService(std::string name);
  void AddDomain(std::string name);
  std::vector<std::string> Services() const;
  std::vector<std::string> ChildServices() const;
  std::vector<std::string> Domains() const;
  // Empties the service lists, returning the global services.
  std::vector<std::string> TakeServices();

  RefSet& Children() { return children_; }
  const RefSet& Children() const { return children_; }
  RefSet& Watchers() { return watchers_; }
  const RefSet& Watchers() const { return watchers_; }

  void SetEventMeta(std::string kind, EventMetaEntry entry);
  // Kind to payload type.
  std::map<std::string, const zarvo::schema::NativeType*> EventMeta() const;
  // A copy of every declaration, by kind.
  std::map<std::string, EventMetaEntry, std::less<>> EventDecls() const;
  void SetTimerMeta(std::string call_id, TimerMetaEntry entry);
  std::optional<TimerMetaEntry> TimerMeta(std::string_view call_id) const;

  // A count of this cell's own changes of its services and event
  // declarations; moves on inside the lock guarding the change.
  std::uint64_t Version() const { return version_.load(std::memory_order_acquire); }
  // Called after every move of Version, once the lock guarding the change
  // is released, before the changing call returns. Set before the
  // registrations are shared (the cell sets it as it is made).
  void SetChangeHook(std::function<void()> hook) { hook_ = std::move(hook); }

 private:
  // Moves Version on. REQUIRES: the lock guarding the change held.
  void NoteChanged();
  // Runs the change hook. REQUIRES: no lock of this object held.
  void TellChanged() const {
    if (hook_) hook_();
  }

  std::atomic<std::uint64_t> version_{0};
  std::function<void()> hook_;  // set once before the registrations are shared
  mutable concurrency::SmallMutex lists_mu_;
  std::vector<std::string> services_;        // guarded by lists_mu_
  std::vector<std::string> child_services_;  // guarded by lists_mu_
  std::vector<std::string> domains_;         // guarded by lists_mu_
  RefSet children_;                          // has its own lock
  RefSet watchers_;                          // has its own lock
  mutable concurrency::SmallSharedMutex meta_mu_;
  std::map<std::string, EventMetaEntry, std::less<>> event_meta_;  // guarded by meta_mu_
  std::map<std::string, TimerMetaEntry, std::less<>> timer_meta_;  // guarded by meta_mu_
};

}  // namespace wendrel::internal::cell
