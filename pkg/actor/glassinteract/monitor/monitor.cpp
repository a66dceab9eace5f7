// The agent monitor's comparison of successive agent lists.
#include "pkg/actor/glassinteract/monitor/monitor.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace quillnest::glassinteract::monitor {

namespace zb = zarvo::base;

namespace {

constexpr std::string_view kCoordinatorKind = "coordinator";

}  // namespace

bool Running(const domain::AgentListItem& item) { return item.Runtime && item.Runtime->State == "running"; }

void Monitor::Record(const domain::AgentListItem& item, std::string_view outcome, zb::Time now) {
  for (FinishedAgent& f : history_) {
    if (f.ActorID == item.ActorID && f.Outcome == outcome) {
      f.FinishedAt = now;
      f.DisplayName = item.DisplayName;
      f.Title = item.Title;
      return;
    }
  }
  history_.push_back({item.ActorID, item.DisplayName, item.Title, std::string(outcome), now});
}

void Monitor::Update(std::int32_t version, bool full, const std::vector<domain::AgentListItem>& items, zb::Time now) {
  std::unique_lock lk(mu_);
  std::unordered_map<std::string_view, const domain::AgentListItem*> previous;
  previous.reserve(items_.size());
  for (const domain::AgentListItem& it : items_) previous.emplace(it.ActorID, &it);
  for (const domain::AgentListItem& it : items) {
    auto found = previous.find(it.ActorID);
    if (found == previous.end()) continue;
    if (Running(*found->second) && !Running(it)) {
      const bool failed = it.Runtime && it.Runtime->State == "failed";
      Record(it, failed ? kFailed : kCompleted, now);
    }
    previous.erase(found);
  }
  // Agents no longer listed: one that was running did not end well.
  for (const domain::AgentListItem& it : items_) {
    if (previous.contains(it.ActorID) && Running(it)) Record(it, kFailed, now);
  }
  version_ = version;
  full_ = full;
  items_ = items;
  updated_at_ = now;
  const zb::Time cutoff = now.Add(-std::chrono::duration_cast<std::chrono::nanoseconds>(kHistoryKeep));
  std::erase_if(history_, [&](const FinishedAgent& f) { return !(f.FinishedAt > cutoff); });
}

std::vector<domain::AgentListItem> Monitor::Active() const {
  std::shared_lock lk(mu_);
  std::vector<domain::AgentListItem> out;
  for (const domain::AgentListItem& it : items_) {
    if (Running(it) && it.AgentKind != kCoordinatorKind) out.push_back(it);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.DisplayName < b.DisplayName; });
  return out;
}

std::vector<FinishedAgent> Monitor::RecentHistory() const {
  std::shared_lock lk(mu_);
  return {history_.rbegin(), history_.rend()};
}

const domain::AgentListItem* Monitor::Coordinator() const {
  for (const domain::AgentListItem& it : items_) {
    if (it.AgentKind == kCoordinatorKind) return &it;
  }
  return nullptr;
}

bool Monitor::CoordinatorIdle() const {
  std::shared_lock lk(mu_);
  const domain::AgentListItem* c = Coordinator();
  return !(c && Running(*c));
}

std::string Monitor::CoordinatorDisplayName() const {
  std::shared_lock lk(mu_);
  const domain::AgentListItem* c = Coordinator();
  return c && !c->DisplayName.empty() ? c->DisplayName : std::string(kCoordinatorKind);
}

}  // namespace quillnest::glassinteract::monitor
