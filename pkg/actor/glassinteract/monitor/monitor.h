// The agent monitor: turns the workspace's successive agent lists into the
// running agents and a short history of agents that finished, for the idle
// frame. In memory only; every start begins empty.
#pragma once

#include <chrono>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/workspace_part1.h"
#include "zarvo/base/time.h"

namespace quillnest::glassinteract::monitor {

inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kFailed = "failed";
// Finished agents are remembered this long after they finished.
inline constexpr std::chrono::minutes kHistoryKeep{30};

struct FinishedAgent {
  std::string ActorID;
  std::string DisplayName;
  std::string Title;
  std::string Outcome;  // kCompleted or kFailed
  zarvo::base::Time FinishedAt;
};

// Whether the item's runtime says it is running a turn.
bool Running(const domain::AgentListItem& item);

// Thread-safe: updates take the write lock, queries the read lock, and no
// lock is held while anything else is called. Results are copies.
class Monitor {
 public:
  // Takes `items` as the complete list: an agent that was running and is
  // not now (or is gone) is recorded as finished; an agent finishing the
  // same way again within the keep time refreshes its entry in place.
  void Update(std::int32_t version, bool full, const std::vector<domain::AgentListItem>& items, zarvo::base::Time now);
  // Running agents other than the coordinator, by display name.
  std::vector<domain::AgentListItem> Active() const;
  // The history, last recorded first.
  std::vector<FinishedAgent> RecentHistory() const;
  // True unless the first coordinator listed is running.
  bool CoordinatorIdle() const;
  // The first coordinator's display name, "coordinator" when it has none.
  std::string CoordinatorDisplayName() const;

 private:
  void Record(const domain::AgentListItem& item, std::string_view outcome, zarvo::base::Time now);
  const domain::AgentListItem* Coordinator() const;

  mutable std::shared_mutex mu_;
  // All guarded by mu_.
  std::int32_t version_ = 0;
  bool full_ = false;
  std::vector<domain::AgentListItem> items_;
  zarvo::base::Time updated_at_;
  std::vector<FinishedAgent> history_;  // in the order recorded
};

}  // namespace quillnest::glassinteract::monitor
