// Seeding, migration, reconciliation and metadata restore of the built-in
// component mounts (see builtin_seed.h).
#include "pkg/actor/agent/skills/builtin_seed.h"

#include <algorithm>
#include <map>
#include <set>

#include "pkg/actor/agent/skills/skills.h"
#include "pkg/agentkit/card_assets.h"
#include "pkg/version/version.h"

namespace quillnest::agent::skills {

namespace {

std::optional<std::string_view> Successor(std::string_view id) {
  for (const auto& [old_id, new_id] : agentkit::kCardIDAliases) {
    if (old_id == id) return new_id;
  }
  return std::nullopt;
}

void Decorate(domain::AgentComponentMount& m, const domain::ComponentDescriptor& d) {
  m.Kind = d.Ref.Kind;
  m.Title = d.Title;
  m.Icon = d.Icon;
  m.Visual = d.Visual;
}

// The mounts rebuilt from the references, each with its descriptor's
// display fields and, when `now` is given, both times.
std::vector<domain::AgentComponentMount> Rebuild(const std::vector<domain::CardRef>& refs, const DescribeFn& describe,
                                                 const std::string* now) {
  std::vector<domain::AgentComponentMount> mounts = components::MountsFromCardRefs(refs);
  for (domain::AgentComponentMount& m : mounts) {
    if (std::optional<domain::ComponentDescriptor> d = describe(m.CardID)) Decorate(m, *d);
    if (now) m.MountedAt = m.UpdatedAt = *now;
  }
  return mounts;
}

bool Contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

bool DevBuild() { return version::Channel() == "dev"; }

std::vector<std::string> BuiltinCardsToSeed(const domain::AgentKindConfig& config, const SeedAgent& agent) {
  std::vector<std::string> out;
  for (const std::string& id : config.DefaultBundleIDs) {
    if (!agentkit::IsDevOnlyBundle(id, agent.dev_build)) out.push_back(id);
  }
  const bool read_only = agentkit::IsReadOnlyAgentKind(agent.kind);
  if (read_only) return out;
  if (!agent.parent_agent_id.empty()) out.push_back(std::string(kAgentChatPrefix) + agent.parent_agent_id);
  for (const std::string& id : agent.extra_bundle_ids) {
    if (agentkit::IsDevOnlyBundle(id, agent.dev_build) || Contains(out, id)) continue;
    out.push_back(id);
  }
  return out;
}

std::pair<std::vector<domain::CardRef>, bool> MigrateRenamedCardRefs(std::vector<domain::CardRef> refs,
                                                                     const DescribeFn& builtin) {
  std::set<std::string> present;
  for (const domain::CardRef& r : refs) present.insert(r.ID);
  std::vector<domain::CardRef> out;
  bool changed = false;
  for (domain::CardRef& r : refs) {
    const std::optional<std::string_view> next = Successor(r.ID);
    if (!next) {
      out.push_back(std::move(r));
      continue;
    }
    changed = true;
    if (present.contains(std::string(*next))) continue;
    const std::optional<domain::ComponentDescriptor> d = builtin(*next);
    if (!d) continue;
    domain::CardRef moved;
    moved.ID = std::string(*next);
    moved.Source = d->Ref.Kind;
    moved.Scope = r.Scope;
    present.insert(moved.ID);
    out.push_back(std::move(moved));
  }
  return {std::move(out), changed};
}

std::pair<std::vector<domain::AgentComponentMount>, bool> MigrateRenamedComponentMounts(
    std::vector<domain::AgentComponentMount> mounts, const std::string& now, const DescribeFn& builtin) {
  std::set<std::string> present;
  for (const domain::AgentComponentMount& m : mounts) present.insert(m.CardID);
  std::vector<domain::AgentComponentMount> out;
  bool changed = false;
  for (domain::AgentComponentMount& m : mounts) {
    const std::optional<std::string_view> next = Successor(m.CardID);
    if (!next) {
      out.push_back(std::move(m));
      continue;
    }
    changed = true;
    if (present.contains(std::string(*next))) continue;
    const std::optional<domain::ComponentDescriptor> d = builtin(*next);
    if (!d) continue;
    m.CardID = std::string(*next);
    Decorate(m, *d);
    m.UpdatedAt = now;
    present.insert(m.CardID);
    out.push_back(std::move(m));
  }
  return {std::move(out), changed};
}

bool SeedBuiltinLists(components::MountLists& l, const std::vector<std::string>& to_seed,
                      const std::vector<std::string>& extra_bundle_ids, const std::string& now,
                      const DescribeFn& describe, const DescribeFn& builtin,
                      const std::function<std::string()>& new_id) {
  bool changed = false;
  if (l.card_refs) {
    auto [refs, migrated] = MigrateRenamedCardRefs(std::move(*l.card_refs), builtin);
    l.card_refs = std::move(refs);
    if (migrated) {
      l.mounts = Rebuild(*l.card_refs, describe, &now);
      changed = true;
    }
  } else {
    auto [mounts, migrated] = MigrateRenamedComponentMounts(std::move(l.mounts), now, builtin);
    l.mounts = std::move(mounts);
    changed = migrated;
  }
  auto scope_of = [&](const std::string& id) {
    return std::string(Contains(extra_bundle_ids, id) ? kScopeProject : components::kScopeBuiltin);
  };
  if (l.card_refs) {
    bool added = false;
    for (const std::string& id : to_seed) {
      // A disabled reference counts as present: seeding never re-enables.
      if (std::any_of(l.card_refs->begin(), l.card_refs->end(), [&](const domain::CardRef& r) { return r.ID == id; })) {
        continue;
      }
      const std::optional<domain::ComponentDescriptor> d = describe(id);
      if (!d) continue;
      domain::CardRef r;
      r.ID = id;
      r.Source = d->Ref.Kind;
      r.Scope = scope_of(id);
      l.card_refs->push_back(std::move(r));
      added = true;
    }
    if (added) l.mounts = Rebuild(*l.card_refs, describe, &now);
    return changed || added;
  }
  // Checked against the list before this round, so an id listed twice is
  // seeded twice here; the later derivation of references keeps one.
  std::set<std::string> had;
  for (const domain::AgentComponentMount& m : l.mounts) had.insert(m.CardID);
  for (const std::string& id : to_seed) {
    if (had.contains(id)) continue;
    const std::optional<domain::ComponentDescriptor> d = describe(id);
    if (!d) continue;
    domain::AgentComponentMount m;
    m.MountID = new_id ? new_id() : id;
    m.CardID = id;
    m.Enabled = true;
    m.Scope = scope_of(id);
    Decorate(m, *d);
    m.MountedAt = m.UpdatedAt = now;
    l.mounts.push_back(std::move(m));
    changed = true;
  }
  return changed;
}

bool ReconcileBuiltinBundleLists(components::MountLists& l, const domain::AgentKindConfig& config, bool dev_build,
                                 const DescribeFn& describe) {
  if (config.Kind.empty()) return false;
  std::set<std::string> allowed;
  for (const std::string& id : config.DefaultBundleIDs) {
    if (!agentkit::IsDevOnlyBundle(id, dev_build)) allowed.insert(id);
  }
  auto stale = [&](const std::string& id, const std::string& scope) {
    if (scope != components::kScopeBuiltin || allowed.contains(id)) return false;
    const std::optional<domain::ComponentDescriptor> d = describe(id);
    return d && d->Ref.Kind == kKindBundle;
  };
  std::size_t removed = 0;
  if (l.card_refs) {
    removed = std::erase_if(*l.card_refs, [&](const domain::CardRef& r) { return stale(r.ID, r.Scope); });
    if (removed > 0) l.mounts = Rebuild(*l.card_refs, describe, nullptr);
  } else {
    removed = std::erase_if(l.mounts, [&](const domain::AgentComponentMount& m) { return stale(m.CardID, m.Scope); });
  }
  return removed > 0;
}

bool RestoreMountMetadataLists(components::MountLists& l, const std::string& now, const DescribeFn& describe) {
  bool changed = false;
  if (l.card_refs) {
    std::map<std::string, domain::AgentComponentMount> previous;
    for (const domain::AgentComponentMount& m : l.mounts) previous.emplace(m.CardID, m);
    std::vector<domain::AgentComponentMount> mounts = components::MountsFromCardRefs(*l.card_refs);
    for (domain::AgentComponentMount& m : mounts) {
      auto it = previous.find(m.CardID);
      const domain::AgentComponentMount before = it == previous.end() ? domain::AgentComponentMount{} : it->second;
      m.MountID = before.MountID;
      m.MountedAt = before.MountedAt;
      m.UpdatedAt = before.UpdatedAt;
      if (std::optional<domain::ComponentDescriptor> d = describe(m.CardID)) {
        Decorate(m, *d);
      } else if (IsSkillCardID(m.CardID)) {
        m.Kind = std::string(kKindSkill);
        m.Title = SkillMountTitle(m.CardID);
      }
      if (m.MountID.empty()) m.MountID = m.CardID;
      if (m.MountedAt.empty()) m.MountedAt = now;
      if (m.UpdatedAt.empty()) m.UpdatedAt = now;
      if (m.Kind != before.Kind || m.Title != before.Title || m.Icon != before.Icon || m.MountID != before.MountID ||
          m.MountedAt != before.MountedAt || m.UpdatedAt != before.UpdatedAt) {
        changed = true;
      }
    }
    l.mounts = std::move(mounts);
    return changed;
  }
  for (domain::AgentComponentMount& m : l.mounts) {
    bool filled = false;
    if (m.Scope.empty()) {
      m.Scope = std::string(components::kScopeUser);
      filled = true;
    }
    // Only a mount with an empty field asks for its descriptor: a lookup can
    // be another actor's call.
    const bool wanting = m.Kind.empty() || m.Title.empty() || m.Icon.empty();
    std::optional<domain::ComponentDescriptor> d = wanting ? describe(m.CardID) : std::nullopt;
    if (d) {
      if (m.Kind.empty() && !d->Ref.Kind.empty()) {
        m.Kind = d->Ref.Kind;
        filled = true;
      }
      if (m.Title.empty() && !d->Title.empty()) {
        m.Title = d->Title;
        filled = true;
      }
      if (m.Icon.empty() && !d->Icon.empty()) {
        m.Icon = d->Icon;
        m.Visual = d->Visual;
        filled = true;
      }
    } else if (IsSkillCardID(m.CardID)) {
      if (m.Kind.empty()) {
        m.Kind = std::string(kKindSkill);
        filled = true;
      }
      if (m.Title.empty()) {
        m.Title = SkillMountTitle(m.CardID);
        filled = true;
      }
    }
    if (filled) {
      m.UpdatedAt = now;
      changed = true;
    }
  }
  return changed;
}

}  // namespace quillnest::agent::skills
