// The mount table's cards and the automatic links of the card tree.
#include "pkg/actor/project/mounts/card_mounting.h"

#include <algorithm>
#include <set>
#include <utility>

#include "pkg/actor/project/cardcheck/card_metadata.h"
#include "pkg/cards/cardstore_data.h"
#include "zarvo/base/no_destructor.h"

namespace quillnest::project {

namespace zs = zarvo::schema;

namespace {

using Visual = std::map<std::string, zs::Any>;

Visual MakeVisual(std::string_view icon, std::string_view accent, std::string_view emphasis) {
  return Visual{{"icon", zs::Any(icon)}, {"accent", zs::Any(accent)}, {"emphasis", zs::Any(emphasis)}};
}

BuiltinCard Named(std::string_view id, std::vector<std::string> tags, BuiltinCardData data) {
  BuiltinCard c;
  c.Title = std::string(id);
  c.Tags = std::move(tags);
  c.Data = std::move(data);
  return c;
}

std::vector<BuiltinCard> NamedBuiltinCards() {
  std::vector<BuiltinCard> out;
  out.push_back(Named(kTocCardID, {}, {{std::string(kDataVisual), zs::Any(MakeVisual("list", "slate", "normal"))}}));
  out.push_back(Named("__builtin_skill__", {}, {}));
  out.push_back(
      Named("__builtin_plugin__", {}, {{std::string(kDataVisual), zs::Any(MakeVisual("plug", "slate", "normal"))}}));
  out.push_back(Named("__builtin_agent__", {}, {}));
  out.push_back(Named("__builtin_component__", {},
                      {{std::string(kDataVisual), zs::Any(MakeVisual("puzzle", "slate", "normal"))}}));
  out.push_back(Named("__builtin_prompt__", {"component"}, {}));
  return out;
}

bool MergesMountData(std::string_view id) { return id == "__builtin_skill__" || id == "__builtin_prompt__"; }

bool IsBuiltinID(std::string_view id) { return id.starts_with(kBuiltinIDPrefix); }

void AppendOnce(std::vector<std::string>& list, std::string_view id) {
  if (std::find(list.begin(), list.end(), id) == list.end()) list.emplace_back(id);
}

cards::DataValue ToDataValue(const zs::Any& v) {
  if (const std::string* s = v.Get<std::string>()) return cards::DataValue::String(*s);
  if (const std::vector<std::string>* l = v.Get<std::vector<std::string>>()) return cards::DataValue::StringList(*l);
  if (const std::vector<zs::Any>* l = v.Get<std::vector<zs::Any>>()) {
    std::vector<std::string> items;
    for (const zs::Any& e : *l) {
      if (const std::string* s = e.Get<std::string>()) items.push_back(*s);
    }
    return cards::DataValue::StringList(std::move(items));
  }
  return cards::DataValue::Bool(false);  // adds no alias
}

}  // namespace

BuiltinCardData MountData(const MountRow& row) {
  BuiltinCardData data;
  data.emplace(kDataBuiltinRole, zs::Any(kBuiltinRoleMount));
  data.emplace(kDataMountType, zs::Any(row.mount_type));
  data.emplace(kDataAutoMount, zs::Any(row.auto_mount));
  if (!row.mount_status.empty()) {
    data.emplace(kDataMountStatus, zs::Any(row.mount_status));
    for (const cards::TaskStatusInfo& s : cards::kTaskStatuses) {
      if (s.status == row.mount_status) {
        data.emplace(kDataVisual, zs::Any(Visual{{"accent", zs::Any(s.accent)}, {"icon", zs::Any(s.icon)}}));
      }
    }
    return data;
  }
  for (const cards::TypeCardVisual& v : cards::kTypeCardVisuals) {
    if (v.card_id == row.card_id) data.emplace(kDataVisual, zs::Any(MakeVisual(v.icon, v.accent, v.emphasis)));
  }
  return data;
}

void ApplyMountDataToNamedBuiltins(std::vector<BuiltinCard>& named) {
  for (const MountRow& row : kMountTable) {
    if (!MergesMountData(row.card_id)) continue;
    for (BuiltinCard& card : named) {
      if (card.Title != row.card_id) continue;
      for (auto& [k, v] : MountData(row)) card.Data.insert_or_assign(k, std::move(v));
    }
  }
}

std::vector<BuiltinCard> VirtualMountBuiltinCards() {
  std::vector<BuiltinCard> out;
  BuiltinCard task;
  task.Title = std::string(kTaskAggregatorCardID);
  task.Data.emplace(kDataBuiltinRole, zs::Any(kBuiltinRoleAggregator));
  task.Data.emplace(kDataVisual, zs::Any(Visual{{"accent", zs::Any("blue")},
                                                {"icon", zs::Any("layers")},
                                                {"emphasis", zs::Any("strong")},
                                                {"size", zs::Any(zs::Int(32))}}));
  out.push_back(std::move(task));
  std::set<std::string, std::less<>> seen{std::string(kTaskAggregatorCardID)};
  for (const MountRow& row : kMountTable) {
    if (MergesMountData(row.card_id) || !seen.emplace(row.card_id).second) continue;
    BuiltinCard card;
    card.Title = std::string(row.card_id);
    card.Data = MountData(row);
    if (!row.mount_status.empty()) card.Parent = std::string(kTaskAggregatorCardID);
    out.push_back(std::move(card));
  }
  return out;
}

const std::vector<BuiltinCard>& BuiltinCards() {
  // Seeding may run while another static is being destroyed.
  static zarvo::base::NoDestructor<std::vector<BuiltinCard>> cards([] {
    std::vector<BuiltinCard> all = NamedBuiltinCards();
    ApplyMountDataToNamedBuiltins(all);
    for (BuiltinCard& c : VirtualMountBuiltinCards()) all.push_back(std::move(c));
    return all;
  }());
  return *cards;
}

std::string MountTargetForCard(std::string_view type, std::string_view status, const cards::StatusAliasTable* aliases) {
  const std::string t = cards::NormalizeCardType(type);
  if (t == cards::kCardTypeTask) {
    const std::string canonical =
        cards::CanonicalTaskStatus(status, aliases ? *aliases : cards::BuiltinStatusAliases());
    for (const cards::TaskStatusInfo& s : cards::kTaskStatuses) {
      if (s.status == canonical) return std::string(s.card_id);
    }
    return "__builtin_backlog__";
  }
  for (const MountRow& row : kMountTable) {
    if (row.auto_mount && row.mount_status.empty() && row.mount_type == t) return std::string(row.card_id);
  }
  return {};
}

cards::StatusAliasTable ResolveItemStatusAliases(std::span<const domain::DadaVaveListItem> items) {
  cards::StatusAliasTable table = cards::BuiltinStatusAliases();
  for (const domain::DadaVaveListItem& item : items) {
    if (item.ID != cards::kTaskStatusMapCardID) continue;
    if (auto it = item.Data.find(std::string(cards::kTaskStatusMapAliasesKey)); it != item.Data.end()) {
      cards::ParseAliasEntries(ToDataValue(it->second), table);
    }
  }
  return table;
}

void ApplyTypeMounting(CardIndex& index, std::span<const domain::DadaVaveListItem> items) {
  const cards::StatusAliasTable aliases = ResolveItemStatusAliases(items);
  for (const domain::DadaVaveListItem& item : items) {
    if (IsBuiltinID(item.ID)) continue;
    const std::string target = MountTargetForCard(item.Type, item.Status, &aliases);
    if (target.empty() || target == item.ID) continue;
    std::vector<std::string>& children = index.children_of[target];
    if (std::find(children.begin(), children.end(), item.ID) != children.end()) continue;
    children.push_back(item.ID);
    index.parents_of[item.ID].push_back(target);
  }
}

void ApplyDefaultTocMounting(CardIndex& index, std::span<const domain::DadaVaveListItem> items) {
  if (!index.by_id.contains(kTocCardID)) return;
  for (const domain::DadaVaveListItem& item : items) {
    if (item.ID == kTocCardID || IsBuiltinID(item.ID) || item.Source == kSourceBuiltin) continue;
    if (cards::NormalizeCardType(item.Type) != cards::kCardTypeWiki || !item.Parent.empty() || item.Standalone) {
      continue;
    }
    if (item.Visibility == kVisibilityComponent || item.Visibility == kVisibilityRuntime) continue;
    if (auto it = index.parents_of.find(item.ID); it != index.parents_of.end() && !it->second.empty()) continue;
    AppendOnce(index.children_of[std::string(kTocCardID)], item.ID);
    index.parents_of[item.ID].push_back(std::string(kTocCardID));
  }
}

}  // namespace quillnest::project
