// Workflow folding of the flat card list.
#include "pkg/actor/project/wiki/workflow_fold.h"

#include <chrono>
#include <ctime>
#include <map>

#include <fmt/format.h>

#include "pkg/actor/project/wiki/wiki_cards.h"
#include "pkg/cards/vars.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;

namespace {

using IDSet = std::set<std::string, std::less<>>;

constexpr std::string_view kTypeScheduler = "scheduler";
constexpr std::string_view kStatusDone = "done";
// Bucket ids carry this prefix, and the filter's ExpandedBuckets has to hold the whole id, prefix
// included, for a bucket to open.
constexpr std::string_view kBucketPrefix = "__epic_bucket__:";
// The comparison with this limit is strict: a finished map idle for exactly seven days still
// counts as completed.
constexpr std::chrono::seconds kArchiveAfter{7 * 24 * 3600};

// The pointer leads into the item's own data and is good only while that item stays unchanged; a
// missing key gives null.
const zs::Any* DataAt(const domain::DadaVaveListItem& item, std::string_view key) {
  auto it = item.Data.find(std::string(key));
  return it == item.Data.end() ? nullptr : &it->second;
}

// Null stands for a missing key and for a value that is not text. An empty text comes back as a
// real pointer, a difference the owner and instance_of checks below rely on.
const std::string* DataText(const domain::DadaVaveListItem& item, std::string_view key) {
  const zs::Any* v = DataAt(item, key);
  return v == nullptr ? nullptr : v->Get<std::string>();
}

// The Standalone flag decides before the data is read. Otherwise the entry must be the boolean
// true or exactly the text "true"; other kinds and spellings leave the map an ordinary one.
bool IsTemplate(const domain::DadaVaveListItem& map) {
  if (map.Standalone) return true;
  const zs::Any* v = DataAt(map, "template");
  if (v == nullptr) return false;
  if (const bool* b = v->Get<bool>()) return *b;
  const std::string* s = v->Get<std::string>();
  return s != nullptr && *s == "true";
}

IDSet ToSet(const std::vector<std::string>& v) { return IDSet(v.begin(), v.end()); }

// The age in days, with fraction.
double AgeDays(const zb::Time& last, const zb::Time& now) {
  // The fraction matters at the bucket limits: 29.99 days must stay below 30 and not be rounded up
  // to it.
  return std::chrono::duration<double, std::ratio<86400>>(now.Sub(last)).count();
}

}  // namespace

// The readings go from strict to loose, and a text with a zone is settled by the first. A zoneless
// text gets a "Z" and is parsed again, so "2026-03-10T20:00" still fails for want of seconds.
std::optional<zb::Time> ParseCardTime(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (zb::Result<zb::Time> t = zb::Time::ParseRFC3339(text)) return *t;
  // A zone never follows here: the RFC 3339 reading above took those.
  if (text.size() > 10 && text[10] == 'T') {
    if (zb::Result<zb::Time> t = zb::Time::ParseRFC3339(std::string(text) + "Z")) return t->UTC();
    return std::nullopt;
  }
  if (text.size() == 10) {
    if (zb::Result<zb::Time> t = zb::Time::ParseRFC3339(std::string(text) + "T00:00:00Z")) return t->UTC();
  }
  return std::nullopt;
}

// The kind of bucket follows elapsed time, its name the local calendar. With now at
// 2026-03-10T20:00Z, activity ten days earlier is 2026-02-28T20:00Z, which at +05:30 is already
// 01:30 on March 1, so the id ends in "date:2026-03-01".
std::string ArchivedBucketID(const zb::Time& last, const zb::Time& now) {
  const std::time_t secs = static_cast<std::time_t>(last.UnixSeconds());
  std::tm local{};
  localtime_r(&secs, &local);
  const int year = local.tm_year + 1900;
  const double age = AgeDays(last, now);
  // Each limit belongs to the coarser bucket: exactly 30 days gives a month, exactly 365 a year.
  if (age < 30) return fmt::format("{}date:{:04}-{:02}-{:02}", kBucketPrefix, year, local.tm_mon + 1, local.tm_mday);
  if (age < 365) return fmt::format("{}month:{:04}-{:02}", kBucketPrefix, year, local.tm_mon + 1);
  return fmt::format("{}year:{:04}", kBucketPrefix, year);
}

// The texts are compared as they stand, without parsing, so one form and one zone across the list
// is what makes the greatest text the latest time. The table holds views into `items`, and the
// result is copied out before they could go stale.
std::string WorkflowLastActivity(std::span<const domain::DadaVaveListItem> items, const domain::DadaVaveListItem& map) {
  // The last item of each id counts, as a later duplicate would overwrite
  // an earlier one in a lookup table.
  std::map<std::string_view, std::string_view> modified;
  for (const domain::DadaVaveListItem& item : items) modified[item.ID] = item.Modified;
  std::string last = map.Modified;
  for (const std::string& id : WorkflowTaskIDs(items, map)) {
    auto it = modified.find(id);
    // Task ids with no item in the list are passed over, so the map's own time is the least that
    // can come back.
    if (it != modified.end() && it->second > last) last = std::string(it->second);
  }
  return last;
}

// The order of the checks is the precedence: a template stays a template even when done, done
// outranks an active owner, and an active owner outranks being an instance.
std::string ClassifyWorkflowCategory(const IDSet& agent_ids, std::span<const domain::DadaVaveListItem> items,
                                     const zb::Time& now, const domain::DadaVaveListItem& map) {
  if (IsTemplate(map)) return std::string(kWorkflowCategoryTemplate);
  if (map.Status == kStatusDone) {
    std::optional<zb::Time> last = ParseCardTime(WorkflowLastActivity(items, map));
    // A time that can't be read never archives a map; it stays completed.
    if (last && now.Sub(*last) > kArchiveAfter) return std::string(kWorkflowCategoryArchived);
    return std::string(kWorkflowCategoryCompleted);
  }
  if (const std::string* owner = DataText(map, "ownerAgentId");
      owner && !owner->empty() && agent_ids.contains(*owner)) {
    return std::string(kWorkflowCategoryInProgress);
  }
  // Only the presence of a text counts here, so an empty instance_of still makes the map planned.
  if (DataText(map, "instance_of") != nullptr) return std::string(kWorkflowCategoryPlanned);
  return std::string(kWorkflowCategoryToStart);
}

std::vector<domain::DadaVaveListItem> FilterWorkflowFoldVisible(std::vector<domain::DadaVaveListItem> items,
                                                                const domain::WikiWorkflowFilter* filter,
                                                                const zb::Time& now) {
  if (filter == nullptr) return items;
  const IDSet folded_maps = ToSet(filter->FoldedWorkflows);
  const IDSet folded_categories = ToSet(filter->FoldedCategories);
  const IDSet expanded = ToSet(filter->ExpandedBuckets);
  const IDSet agents = ToSet(filter->AgentIds);
  // Collected before any map is judged, because a scheduled card may come later in the list than
  // its runs.
  IDSet schedulers;
  for (const domain::DadaVaveListItem& item : items) {
    if (item.Type == kTypeScheduler) schedulers.insert(item.ID);
  }
  IDSet hidden;
  for (const domain::DadaVaveListItem& map : items) {
    if (map.Type != cards::kCardTypeWorkflow) continue;
    const std::string category = ClassifyWorkflowCategory(agents, items, now, map);
    // Folding by map id or category is final: the opened buckets are consulted only when neither
    // applies.
    bool folded = folded_maps.contains(map.ID) || folded_categories.contains(category);
    if (!folded && category == kWorkflowCategoryArchived) {
      if (std::optional<zb::Time> last = ParseCardTime(WorkflowLastActivity(items, map))) {
        folded = !expanded.contains(ArchivedBucketID(*last, now));
      }
    } else if (!folded && category == kWorkflowCategoryPlanned) {
      const std::string* owner = DataText(map, "scheduler_card_id");
      // ExpandedBuckets holds scheduled card ids beside the bucket ids. A run whose scheduled card
      // is not in the list stays open, since no listed card could unfold it.
      folded = owner != nullptr && !owner->empty() && schedulers.contains(*owner) && !expanded.contains(*owner);
    }
    if (!folded) continue;
    // A task shared by several maps is hidden as soon as one of them folds.
    for (std::string& id : WorkflowTaskIDs(items, map)) hidden.insert(std::move(id));
  }
  if (hidden.empty()) return items;
  // Removal waits until every map is judged, since the categories and last activities are worked
  // out from the full list.
  std::erase_if(items, [&](const domain::DadaVaveListItem& i) { return hidden.contains(i.ID); });
  return items;
}

}  // namespace quillnest::project
