// The ring of an actor's most recent projection deltas, from which a watcher
// that re-watches with the last version it saw is caught up.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "wendrel/projection/update.h"

namespace wendrel::projection {

// Window size used when none (or a size of 0 or less) is configured.
inline constexpr int kDefaultDeltaCap = 64;

// Safe from any thread: pushes take a write lock, readers a shared one. The
// updates held are shared and never modified.
//
// A delta held keeps only the components that no later delta held replaces:
// a watcher catching up applies the deltas in order and ends with the same
// components as one that saw every delta live, while the window holds at
// most one value of each component (a component that changes on every
// publish, as a long list does, is otherwise held once per delta).
class DeltaWindow {
 public:
  // `capacity` <= 0 means kDefaultDeltaCap.
  explicit DeltaWindow(int capacity);
  DeltaWindow(const DeltaWindow&) = delete;
  DeltaWindow& operator=(const DeltaWindow&) = delete;

  int Capacity() const { return capacity_; }
  // Appends `update`, overwriting the oldest one when the window is full;
  // the components it carries are dropped from the older deltas held (each
  // such delta is replaced by a copy without them).
  void Push(std::shared_ptr<const Update> update);
  // The held updates with Version above `version`, oldest first; at most
  // `limit` of them when `limit` > 0.
  std::vector<std::shared_ptr<const Update>> Since(std::uint64_t version, int limit) const;
  // Lets every held update go, as the program does once it rests: the
  // window then holds none, and reports the latest version as its oldest,
  // so that a watcher coming back from an earlier version is sent the
  // whole snapshot, as one from before the oldest held always is.
  void Clear();

  // The version of the oldest held update; 0 before the first, the latest
  // once cleared.
  std::uint64_t OldestVersion() const;
  std::uint64_t LatestVersion() const;  // version of the newest update pushed; 0 before the first
  int Len() const;                      // updates held

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<const Update>> buf_;  // grows up to capacity_
  const int capacity_;
  int head_ = 0;  // index of the oldest update once the window has wrapped
  int count_ = 0;
  std::uint64_t latest_ = 0;
  std::uint64_t oldest_ = 0;
};

}  // namespace wendrel::projection
