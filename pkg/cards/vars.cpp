// The card vocabulary: lookups over the tables of the header.
#include "pkg/cards/vars.h"

#include <algorithm>

#include "pkg/cards/cardstore_data.h"
#include "zarvo/base/no_destructor.h"
#include "zarvo/base/text.h"

namespace quillnest::cards {

using zarvo::base::ToLowerAscii;
using zarvo::base::TrimSpace;

namespace {

std::string Fold(std::string_view s) { return ToLowerAscii(TrimSpace(s)); }

}  // namespace

std::string NormalizeCardType(std::string_view type) {
  std::string t = Fold(type);
  if (t == "goal" || t == "plan" || t == "kanban-task") return std::string(kCardTypeTask);
  if (t == "note" || t == "comment" || t == "knowledge" || t.empty()) return std::string(kCardTypeWiki);
  if (t == "reminder") return std::string(kCardTypeScheduler);
  return t;
}

std::string LegacyCardTypeFromTags(std::span<const std::string> tags) {
  static constexpr std::string_view kTypeTags[] = {
      "goal", "plan", "skill", "prompt", "concept", "callable", "capability_module"};
  for (const std::string& tag : tags) {
    std::string t = Fold(tag);
    if (std::find(std::begin(kTypeTags), std::end(kTypeTags), t) != std::end(kTypeTags)) return t;
  }
  return {};
}

const StatusAliasTable& BuiltinStatusAliases() {
  static zarvo::base::NoDestructor<StatusAliasTable> table([] {
    StatusAliasTable t;
    for (const StatusAlias& a : kTaskStatusAliases) t.emplace(a.alias, a.status);
    return t;
  }());
  return *table;
}

bool IsCanonicalTaskStatus(std::string_view status) {
  return std::any_of(kTaskStatuses.begin(), kTaskStatuses.end(),
                     [&](const TaskStatusInfo& s) { return s.status == status; });
}

std::string NormalizeTaskStatus(std::string_view status) {
  std::string t = Fold(status);
  if (IsCanonicalTaskStatus(t)) return t;
  const StatusAliasTable& aliases = BuiltinStatusAliases();
  if (auto it = aliases.find(t); it != aliases.end()) return it->second;
  return std::string(status);
}

std::string CanonicalTaskStatus(std::string_view status, const StatusAliasTable& aliases) {
  std::string t = Fold(status);
  if (IsCanonicalTaskStatus(t)) return t;
  if (auto it = aliases.find(t); it != aliases.end() && IsCanonicalTaskStatus(it->second)) return it->second;
  return std::string(kStatusBacklog);
}

StatusAliasTable ResolveTaskStatusAliases(std::span<const CardRecord> cards) {
  StatusAliasTable table = BuiltinStatusAliases();
  for (const CardRecord& card : cards) {
    if (card.Title != kTaskStatusMapCardID || !card.Data) continue;
    if (auto it = card.Data->find(kTaskStatusMapAliasesKey); it != card.Data->end()) {
      ParseAliasEntries(it->second, table);
    }
  }
  return table;
}

void ParseAliasEntries(const DataValue& value, StatusAliasTable& table) {
  switch (value.kind) {
    case DataValue::Kind::kFlowList:
    case DataValue::Kind::kStringList:
      for (const std::string& entry : value.items) AddAliasEntry(entry, table);
      break;
    case DataValue::Kind::kString:
      for (std::string_view entry : zarvo::base::Split(value.text, '\n')) AddAliasEntry(entry, table);
      break;
    case DataValue::Kind::kBool:
    case DataValue::Kind::kMap: break;
  }
}

void AddAliasEntry(std::string_view entry, StatusAliasTable& table) {
  const std::size_t colon = entry.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  std::string alias = Fold(entry.substr(0, colon));
  std::string target = Fold(entry.substr(colon + 1));
  if (alias.empty() || target.empty()) return;
  table.insert_or_assign(std::move(alias), std::move(target));
}

std::optional<int> TaskPriorityRank(std::string_view priority) {
  const std::string p = ToLowerAscii(priority);
  if (p == "high" || p == "urgent" || p == "p0") return 0;
  if (p == "medium" || p == "normal" || p == "p1") return 1;
  if (p == "low" || p == "p2") return 2;
  return std::nullopt;
}

std::string RepairTaskPriority(std::string_view priority) {
  const std::string p = Fold(priority);
  if (p == "hi") return "high";
  if (p == "mid" || p == "normal" || p == "moderate") return "medium";
  if (p == "asap" || p == "crit" || p == "blocker" || p == "blocking" || p == "critical") return "urgent";
  return std::string(priority);
}

}  // namespace quillnest::cards
