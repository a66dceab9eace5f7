// The agent registry: snapshot, positional access, lookup with repair from
// the stored copy, the run states agents report, the versioned list state
// the page reads, the filtered listing agents use as a tool, a project's
// report of a running agent actor, and the usage-statistics actor's id.
#include "pkg/actor/workspace/registry/registry_wing.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/workspace/core/errors.h"
#include "pkg/actor/workspace/core/workspace_core.h"
#include "pkg/actor/workspace/lifecycle/agent_lifecycle.h"
#include "pkg/actor/workspace/kinds/kinds.h"
#include "pkg/actor/workspace/kinds/kinds_wing.h"
#include "pkg/actor/workspace/registry/registry.h"
#include "pkg/panicprobe/guard.h"
#include "pkg/persist/unsaved.h"
#include "pkg/policy/roles.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/ref.h"
#include "wendrel/id/actor_id.h"
#include "zarvo/base/text.h"
#include "zarvo/identity/canonical_id.h"

namespace quillnest::workspace {

namespace zb = zarvo::base;
using zb::Result;
using zb::Status;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;

namespace {

constexpr std::string_view kDeleting = "deleting";
constexpr std::string_view kConversationPrefix = "actor:";

bool UnitsEqual(const std::optional<domain::ModelUnit>& a, const std::optional<domain::ModelUnit>& b) {
  if (!a || !b) return !a && !b;
  return std::tie(a->Model, a->Provider, a->ThinkLevel) == std::tie(b->Model, b->Provider, b->ThinkLevel);
}

bool ModesEqual(const std::optional<domain::AgentModeState>& a, const std::optional<domain::AgentModeState>& b) {
  if (!a || !b) return !a && !b;
  return std::tie(a->BoundTaskCardID, a->ActiveWorkflowMapCardID, a->ActiveWorkflowWorktreeID, a->MemoryMounted) ==
         std::tie(b->BoundTaskCardID, b->ActiveWorkflowMapCardID, b->ActiveWorkflowWorktreeID, b->MemoryMounted);
}

bool PoliciesEqual(const std::optional<domain::CompactionPolicy>& a, const std::optional<domain::CompactionPolicy>& b) {
  if (!a || !b) return !a && !b;
  return std::tie(a->Enabled, a->Strategy, a->TriggerKind, a->BudgetMode, a->TokenBudget, a->RecentWindow,
                  a->MaxSummaryTokens) == std::tie(b->Enabled, b->Strategy, b->TriggerKind, b->BudgetMode,
                                                   b->TokenBudget, b->RecentWindow, b->MaxSummaryTokens) &&
         UnitsEqual(a->SummaryUnit, b->SummaryUnit);
}

auto RuntimeTie(const domain::AgentRuntimeState& r) {
  return std::tie(r.State, r.ActiveTurnRef, r.Error, r.ApprovalPending, r.PlanApprovalPending, r.AskUserPending,
                  r.GoalSubmitPending, r.CurrentTaskSummary, r.BoundTaskCardID, r.ActiveWorkflowMapCardID,
                  r.ActiveWorkflowWorktreeID, r.LastActivity, r.LastTurnCompletedAt, r.LastAccessedAt, r.ThinkLevel,
                  r.WorktreeID, r.WorktreeStatus, r.WorktreeName, r.MemoryMounted, r.PermissionMode);
}

bool RuntimesEqual(const std::optional<domain::AgentRuntimeState>& a,
                   const std::optional<domain::AgentRuntimeState>& b) {
  if (!a || !b) return !a && !b;
  return RuntimeTie(*a) == RuntimeTie(*b);
}

auto ChildTie(const domain::AgentChildRef& c) {
  return std::tie(c.ID, c.ActorID, c.ParentAgentID, c.DisplayName, c.AgentKind, c.LifecycleScope, c.Status,
                  c.ConversationTarget, c.ToolUseID, c.LastActivity);
}

bool ChildrenEqual(const std::vector<domain::AgentChildRef>& a, const std::vector<domain::AgentChildRef>& b) {
  return std::equal(
      a.begin(), a.end(), b.begin(), b.end(),
      [](const domain::AgentChildRef& x, const domain::AgentChildRef& y) { return ChildTie(x) == ChildTie(y); });
}

auto ItemTie(const domain::AgentListItem& i) {
  return std::tie(i.ID, i.ActorID, i.DisplayName, i.AgentKind, i.ProjectID, i.LoadState, i.ThinkLevel, i.Title,
                  i.LastActivity, i.Degraded, i.DegradedReason, i.ParentAgentID, i.LifecycleScope, i.BoundAppID,
                  i.BoundAppSlot, i.ConversationTarget, i.DeletionStatus, i.PermissionMode, i.CanDelete);
}

bool ItemsEqual(const domain::AgentListItem& a, const domain::AgentListItem& b) {
  // The composer history is never filled by the workspace, and its record
  // carries no field to compare.
  return ItemTie(a) == ItemTie(b) && ModesEqual(a.Mode, b.Mode) && ModelSlotsEqual(a.Primary, b.Primary) &&
         ModelSlotsEqual(a.Fast, b.Fast) && ModelSlotsEqual(a.Execution, b.Execution) &&
         ModelSlotsEqual(a.Review, b.Review) && ModelSlotsEqual(a.Summary, b.Summary) &&
         PoliciesEqual(a.CompactionPolicy, b.CompactionPolicy) && RuntimesEqual(a.Runtime, b.Runtime) &&
         a.ComposerHistory.size() == b.ComposerHistory.size() && ChildrenEqual(a.Children, b.Children);
}

domain::AgentChildRef ChildRefOf(const domain::AgentRef& a) {
  domain::AgentChildRef c;
  c.ID = a.ID;
  c.ActorID = a.ActorID;
  c.ParentAgentID = a.ParentAgentID;
  c.DisplayName = a.DisplayName;
  c.AgentKind = a.AgentKind;
  c.LifecycleScope = a.LifecycleScope;
  c.Status = a.Status;
  if (!a.ActorID.empty()) c.ConversationTarget = std::string(kConversationPrefix) + a.ActorID;
  return c;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string CallerID(const wa::PureContextPtr& ctx) {
  wa::RefPtr caller = ctx->Caller();
  return caller ? caller->ID().String() : std::string();
}

domain::AgentRuntimeState RuntimeFromReport(const domain::WorkspaceAgentStatusUpdateReq& r) {
  domain::AgentRuntimeState s;
  s.State = r.State;
  s.ActiveTurnRef = r.ActiveTurnRef;
  s.Error = r.Error;
  s.ApprovalPending = r.ApprovalPending;
  s.PlanApprovalPending = r.PlanApprovalPending;
  s.AskUserPending = r.AskUserPending;
  s.GoalSubmitPending = r.GoalSubmitPending;
  s.CurrentTaskSummary = r.CurrentTaskSummary;
  s.BoundTaskCardID = r.BoundTaskCardID;
  s.ActiveWorkflowMapCardID = r.ActiveWorkflowMapCardID;
  s.ActiveWorkflowWorktreeID = r.ActiveWorkflowWorktreeID;
  s.LastActivity = r.LastActivity;
  s.LastTurnCompletedAt = r.LastTurnCompletedAt;
  s.ThinkLevel = r.ThinkLevel;
  s.WorktreeID = r.WorktreeID;
  s.WorktreeStatus = r.WorktreeStatus;
  s.WorktreeName = r.WorktreeName;
  s.MemoryMounted = r.MemoryMounted;
  s.PermissionMode = r.PermissionMode;
  return s;
}

// Applies a report to the agent's entry; sets the marks of what changed.
void ApplyReport(domain::AgentRef& a, const domain::WorkspaceAgentStatusUpdateReq& r, bool& registry_changed,
                 bool& mode_changed) {
  auto set = [](std::string& field, const std::string& value, bool& mark) {
    if (field == value) return;
    field = value;
    mark = true;
  };
  set(a.Title, r.Title, registry_changed);
  set(a.Status, r.State, registry_changed);
  if (!r.LastActivity.empty()) set(a.LastActivity, r.LastActivity, registry_changed);
  if (r.Primary && !ModelSlotsEqual(a.Primary, r.Primary)) {
    a.Primary = r.Primary;  // a copy: the entry shares nothing with the request
    registry_changed = true;
  }

  if (!a.Mode) a.Mode.emplace();
  domain::AgentModeState& m = *a.Mode;
  const std::string previous_map = m.ActiveWorkflowMapCardID;
  set(m.BoundTaskCardID, r.BoundTaskCardID, mode_changed);
  set(m.ActiveWorkflowMapCardID, r.ActiveWorkflowMapCardID, mode_changed);
  // The workflow ended: its worktree goes too, unless the report names a
  // new one.
  if (!previous_map.empty() && r.ActiveWorkflowMapCardID.empty() && !m.ActiveWorkflowWorktreeID.empty()) {
    m.ActiveWorkflowWorktreeID.clear();
    mode_changed = true;
  }
  if (!r.ActiveWorkflowWorktreeID.empty()) set(m.ActiveWorkflowWorktreeID, r.ActiveWorkflowWorktreeID, mode_changed);
  if (m.MemoryMounted != r.MemoryMounted) {
    m.MemoryMounted = r.MemoryMounted;
    mode_changed = true;
  }

  if (!r.Error.empty()) {
    if (a.LoadState != "error") {
      a.LoadState = "error";
      mode_changed = true;
    }
  } else if (a.LoadState == "error") {
    a.LoadState = "loaded";
    mode_changed = true;
  }
}

}  // namespace

RegistryWing::RegistryWing(WorkspaceCore& core, const KindsWing& kinds, const ProjectsWing& projects,
                           AgentFactory agent_factory, Sources& sources)
    : core_(core),
      actor_id_(core.actor_id),
      random_(core.random),
      kinds_(&kinds),
      projects_(&projects),
      agent_factory_(std::move(agent_factory)),
      sources_(sources) {}

RegistryWing::~RegistryWing() = default;

std::vector<domain::AgentRef> RegistryWing::AgentRegistrySnapshot() const { return core_.AgentRegistrySnapshot(); }

void RegistryWing::AddHandlers(HandlerMap& h) {
  AddAgentHandlers(h);
  AddSpawnHandlers(h);
  AddCoordinatorHandlers(h);
}

// Shared rules ------------------------------------------------------------------------

bool ModelSlotsEqual(const std::optional<domain::ModelSlot>& a, const std::optional<domain::ModelSlot>& b) {
  if (!a || !b) return !a && !b;
  return std::equal(a->Candidates.begin(), a->Candidates.end(), b->Candidates.begin(), b->Candidates.end(),
                    [](const domain::ModelRef& x, const domain::ModelRef& y) {
                      return x.Kind == y.Kind && x.AggregatorID == y.AggregatorID && UnitsEqual(x.Unit, y.Unit);
                    });
}

std::optional<domain::ModelSlot> PinnedUnitSlotFromUnitString(std::string_view unit) {
  const std::size_t bar = unit.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  const std::string_view provider = unit.substr(0, bar);
  const std::string_view model = unit.substr(bar + 1);
  if (provider.empty() || model.empty() || model.find('|') != std::string_view::npos) return std::nullopt;
  domain::ModelRef ref;
  ref.Kind = "unit";
  ref.Unit = domain::ModelUnit{.Model = std::string(model), .Provider = std::string(provider), .ThinkLevel = ""};
  domain::ModelSlot slot;
  slot.Candidates.push_back(std::move(ref));
  return slot;
}

bool AgentListItemsEqual(const std::vector<domain::AgentListItem>& a, const std::vector<domain::AgentListItem>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), ItemsEqual);
}

AgentListDiff DiffAgentLists(const std::vector<domain::AgentListItem>* published,
                             const std::vector<domain::AgentListItem>& next) {
  AgentListDiff out;
  const bool aligned =
      published != nullptr && published->size() <= next.size() &&
      std::equal(published->begin(), published->end(), next.begin(),
                 [](const domain::AgentListItem& a, const domain::AgentListItem& b) { return a.ID == b.ID; });
  out.full = !aligned;
  for (std::size_t i = 0; i < next.size(); ++i) {
    if (out.full || i >= published->size() || !ItemsEqual((*published)[i], next[i])) out.changed.push_back(i);
  }
  return out;
}

domain::WorkspaceAgentListState AgentListStateChange(const domain::WorkspaceAgentListState* previous,
                                                     const domain::WorkspaceAgentListState& next) {
  domain::WorkspaceAgentListState out;
  out.Version = next.Version;
  out.DataFolderRefusal = next.DataFolderRefusal;
  const AgentListDiff diff = DiffAgentLists(previous != nullptr ? &previous->Items : nullptr, next.Items);
  out.Full = diff.full;
  for (std::size_t i : diff.changed) out.Items.push_back(next.Items[i]);
  return out;
}

// Registry operations -------------------------------------------------------------------

domain::AgentRef RegistryWing::AgentAt(int index) const {
  return core_.ReadAgents([index](const AgentsView& v) -> domain::AgentRef {
    if (index < 0 || static_cast<std::size_t>(index) >= v.list.size()) return {};
    return v.list[static_cast<std::size_t>(index)];
  });
}

domain::AgentRef RegistryWing::MutateAgentAt(int index, const std::function<void(domain::AgentRef&)>& change) {
  return core_.EditAgents([&](AgentsEdit& e) -> domain::AgentRef {
    if (index < 0 || static_cast<std::size_t>(index) >= e.list.size()) return {};
    domain::AgentRef& a = e.list[static_cast<std::size_t>(index)];
    change(a);
    return a;
  });
}

std::pair<domain::AgentRef, bool> RegistryWing::FindAgentRef(std::string_view key) {
  auto find = [key](const std::vector<domain::AgentRef>& list) -> const domain::AgentRef* {
    for (const domain::AgentRef& a : list) {
      if (a.ActorID == key || a.ID == key) return &a;
    }
    return nullptr;
  };
  if (std::optional<domain::AgentRef> live =
          core_.ReadAgents([&](const AgentsView& v) -> std::optional<domain::AgentRef> {
            if (const domain::AgentRef* a = find(v.list)) return *a;
            return std::nullopt;
          })) {
    return {std::move(*live), true};
  }
  // Not in memory: the stored registry may still hold it.
  Result<std::vector<domain::AgentRef>> stored = sources_.StoredRegistry();
  if (!stored) return {domain::AgentRef{}, false};
  const domain::AgentRef* a = find(*stored);
  if (!a) return {domain::AgentRef{}, false};
  HealAgentRef(*a);
  return {*a, true};
}

void RegistryWing::HealAgentRef(const domain::AgentRef& ref) {
  const bool added = core_.EditAgents([&](AgentsEdit& e) {
    for (const domain::AgentRef& a : e.list) {
      if (a.ID == ref.ID || (!ref.ActorID.empty() && a.ActorID == ref.ActorID)) return false;
    }
    e.list.push_back(ref);
    return true;
  });
  if (!added) return;
  (void)sources_.SaveRegistry();  // a failure leaves the repaired entry in memory
}

std::pair<wa::RefPtr, bool> RegistryWing::LookupAgentRef(const wa::PureContextPtr& ctx, std::string_view actor_id) {
  Result<zarvo::identity::CanonicalID> id = zarvo::identity::ParseCanonicalID(actor_id);
  if (!id) return {nullptr, false};
  wa::RefPtr ref = ctx->LookupID(wendrel::id::From(*id));
  return {ref, ref != nullptr};
}

std::string RegistryWing::SystemMetaProjectActorID() const {
  return core_.ReadMounts([](const std::vector<domain::ProjectRef>& mounts) -> std::string {
    for (const domain::ProjectRef& p : mounts) {
      if (p.System) return p.ActorID;
    }
    return {};
  });
}

bool RegistryWing::CanDeleteAgentRef(const domain::AgentRef& ref) const {
  if (!ref.BoundAppID.empty()) return false;
  auto [config, found] = kinds_->FindAgentKindConfig(ref.AgentKind);
  return found && config.UserCreatable;
}

// The list state ----------------------------------------------------------------------

void RegistryWing::FillAgentListItem(domain::AgentListItem& i, const domain::AgentRef& a,
                                     const std::map<std::string, domain::AgentRuntimeState>& runtime) {
  // Every field but the children is assigned over the last fill's values
  // rather than built anew: their strings keep their room, so that filling
  // the list of a thousand agents again allocates next to nothing.
  i.ID = a.ID;
  i.ActorID = a.ActorID;
  i.DisplayName = a.DisplayName;
  i.AgentKind = a.AgentKind;
  i.ProjectID = a.ProjectID;
  if (a.LoadState.empty()) {
    i.LoadState = "unloaded";
  } else {
    i.LoadState = a.LoadState;
  }
  i.Mode = a.Mode;
  i.Primary = a.Primary;
  i.Fast = a.Fast;
  i.Execution = a.Execution;
  i.Review = a.Review;
  i.Summary = a.Summary;
  i.Title = a.Title;
  i.LastActivity = a.LastActivity;
  i.CompactionPolicy = a.CompactionPolicy;
  i.Degraded = a.Degraded;
  i.DegradedReason = a.DegradedReason;
  i.ComposerHistory.clear();
  i.ParentAgentID = a.ParentAgentID;
  i.LifecycleScope = a.LifecycleScope;
  i.DeletionStatus = a.DeletionStatus;
  i.BoundAppID = a.BoundAppID;
  i.BoundAppSlot = a.BoundAppSlot;
  if (a.ActorID.empty()) {
    i.ConversationTarget.clear();
  } else {
    i.ConversationTarget = kConversationPrefix;
    i.ConversationTarget += a.ActorID;
  }
  i.ThinkLevel.clear();
  i.PermissionMode.clear();
  auto rt = a.ActorID.empty() ? runtime.end() : runtime.find(a.ActorID);
  if (rt != runtime.end()) {
    if (!rt->second.ThinkLevel.empty()) i.ThinkLevel = rt->second.ThinkLevel;
    i.PermissionMode = rt->second.PermissionMode;
    i.Runtime = rt->second;
  } else if (!a.Status.empty()) {
    i.Runtime = domain::AgentRuntimeState{};
    i.Runtime->State = a.Status;
  } else {
    i.Runtime.reset();
  }
}

void RegistryWing::FillAgentListItemsLocked(std::vector<domain::AgentListItem>& items) {
  std::size_t n = 0;
  core_.ReadAgents([&](const AgentsView& v) {
    std::unordered_map<std::string_view, std::vector<domain::AgentChildRef>> children;
    std::size_t live = 0;
    for (const domain::AgentRef& a : v.list) {
      if (a.DeletionStatus == kDeleting) continue;
      ++live;
      if (!a.ParentAgentID.empty()) children[a.ParentAgentID].push_back(ChildRefOf(a));
    }
    items.resize(live);
    for (const domain::AgentRef& a : v.list) {
      if (a.DeletionStatus == kDeleting) continue;
      domain::AgentListItem& i = items[n++];
      auto ch = a.ActorID.empty() ? children.end() : children.find(a.ActorID);
      if (ch != children.end()) {
        i.Children = std::move(ch->second);
      } else {
        i.Children.clear();
      }
      FillAgentListItem(i, a, v.runtime);
    }
    // What the list holds as of now: every write counted so far, and the
    // entries touched by them, are taken in.
    std::lock_guard tlk(touched_mu_);
    touched_.clear();
    touched_writes_ = 0;
    touched_overflow_ = false;
    taken_writes_ = v.writes;
  });
  std::vector<domain::AgentListItem*> all;
  all.reserve(items.size());
  for (domain::AgentListItem& i : items) all.push_back(&i);
  SetCanDelete(all);
}

void RegistryWing::SetCanDelete(const std::vector<domain::AgentListItem*>& items) const {
  // Whether the user may delete an agent depends on its kind alone (and on
  // an app binding), so each kind is resolved once per fill.
  std::unordered_map<std::string, bool> deletable_kind;
  for (domain::AgentListItem* i : items) {
    auto it = deletable_kind.find(i->AgentKind);
    if (it == deletable_kind.end()) {
      auto [config, found] = kinds_->FindAgentKindConfig(i->AgentKind);
      it = deletable_kind.emplace(i->AgentKind, found && config.UserCreatable).first;
    }
    i->CanDelete = i->BoundAppID.empty() && it->second;
  }
}

void RegistryWing::NoteTouched(const AgentsEdit& edit, std::string_view actor_or_id) {
  std::lock_guard lk(touched_mu_);
  if (edit.Counted()) ++touched_writes_;
  if (touched_overflow_) return;
  if (touched_.size() >= kMaxTouched) {
    // Nobody took them in for a while: the next take-in compares them all.
    touched_overflow_ = true;
    touched_.clear();
    return;
  }
  touched_.emplace_back(actor_or_id);
}

std::optional<AgentListDiff> RegistryWing::TakeInTouchedLocked() {
  if (!list_published_ || unheard_changes_) return std::nullopt;
  // The entries to refill, each with the position of its published item;
  // past the end for the one entry a creation appended.
  struct Target {
    std::size_t position;
    domain::AgentListItem item;
  };
  std::vector<Target> targets;
  // False when the touched entries alone cannot tell what changed.
  const bool taken = core_.ReadAgents([&](const AgentsView& v) {
    std::vector<std::string> touched;
    {
      std::lock_guard tlk(touched_mu_);
      // Every counted write since the last take-in must be one of the
      // touched entries': any other may have added, removed or moved an
      // entry, or changed one nobody named.
      if (touched_overflow_ || v.writes - taken_writes_ != touched_writes_) return false;
      touched.swap(touched_);
      touched_writes_ = 0;
      taken_writes_ = v.writes;
    }
    // The touched entries, named by id or actor id, and their parents, whose
    // child lists show them.
    std::vector<const domain::AgentRef*> entries;
    auto add = [&](const domain::AgentRef* a) {
      if (std::find(entries.begin(), entries.end(), a) == entries.end()) entries.push_back(a);
    };
    std::size_t live = 0;
    const domain::AgentRef* last_live = nullptr;
    for (const domain::AgentRef& a : v.list) {
      if (a.DeletionStatus == kDeleting) continue;
      ++live;
      last_live = &a;
    }
    // A key no entry shows (an agent reporting before its creation put its
    // actor id in the registry) changed no item; an entry that went was
    // removed by a write of its own, which the count above caught. Giving
    // up below leaves the whole comparison to the caller, whose fill takes
    // in every write again.
    for (const std::string& key : touched) {
      for (const domain::AgentRef& a : v.list) {
        if (a.ID != key && a.ActorID != key) continue;
        // An entry marked for deletion leaves the list: a whole comparison.
        if (a.DeletionStatus == kDeleting) return false;
        add(&a);
        if (a.ParentAgentID.empty()) continue;
        for (const domain::AgentRef& p : v.list) {
          if (p.ActorID == a.ParentAgentID && p.DeletionStatus != kDeleting) add(&p);
        }
      }
    }
    for (const domain::AgentRef* a : entries) {
      Target t;
      if (auto at = published_at_.find(a->ID); at != published_at_.end()) {
        t.position = at->second;
      } else if (a == last_live && live == published_items_.size() + 1) {
        t.position = published_items_.size();
      } else {
        return false;
      }
      for (const domain::AgentRef& c : v.list) {
        if (!a->ActorID.empty() && c.ParentAgentID == a->ActorID && c.DeletionStatus != kDeleting) {
          t.item.Children.push_back(ChildRefOf(c));
        }
      }
      FillAgentListItem(t.item, *a, v.runtime);
      targets.push_back(std::move(t));
    }
    return true;
  });
  if (!taken) return std::nullopt;
  std::vector<domain::AgentListItem*> items;
  items.reserve(targets.size());
  for (Target& t : targets) items.push_back(&t.item);
  SetCanDelete(items);
  std::sort(targets.begin(), targets.end(), [](const Target& a, const Target& b) { return a.position < b.position; });
  AgentListDiff diff;
  for (Target& t : targets) {
    if (t.position == published_items_.size()) {
      published_at_.emplace(t.item.ID, t.position);
      published_items_.push_back(std::move(t.item));
    } else if (!ItemsEqual(published_items_[t.position], t.item)) {
      published_items_[t.position] = std::move(t.item);
    } else {
      continue;
    }
    diff.changed.push_back(t.position);
  }
  return diff;
}

RegistryWing::ListTakeIn RegistryWing::TakeInAgentListLocked(bool full, bool compare_all) {
  std::optional<AgentListDiff> touched = full || compare_all ? std::nullopt : TakeInTouchedLocked();
  // Every comparison takes a number, kept only when something changed:
  // versions grow, and may skip.
  std::string refusal = persist::DataFolderRefusal();
  const std::int32_t version = agent_list_version_.fetch_add(1) + 1;
  ListTakeIn out;
  if (touched) {
    out.diff = std::move(*touched);
    out.changed = !out.diff.changed.empty() || refusal != published_refusal_;
  } else {
    FillAgentListItemsLocked(fill_items_);
    unheard_changes_ = false;
    out.diff = DiffAgentLists(list_published_ ? &published_items_ : nullptr, fill_items_);
    if (full && !out.diff.full) {
      out.diff.full = true;
      out.diff.changed.resize(fill_items_.size());
      for (std::size_t i = 0; i < out.diff.changed.size(); ++i) out.diff.changed[i] = i;
    }
    out.changed = out.diff.full || !out.diff.changed.empty() || refusal != published_refusal_;
    if (!out.changed) return out;
    if (out.diff.full) {
      published_items_.swap(fill_items_);
      published_at_.clear();
      for (std::size_t i = 0; i < published_items_.size(); ++i) published_at_.emplace(published_items_[i].ID, i);
    } else {
      // The fill's items that differ change places with the published ones;
      // those past the end join them.
      for (std::size_t i : out.diff.changed) {
        if (i < published_items_.size()) {
          std::swap(published_items_[i], fill_items_[i]);
        } else {
          published_at_.emplace(fill_items_[i].ID, i);
          published_items_.push_back(fill_items_[i]);
        }
      }
    }
  }
  if (!out.changed) return out;
  list_published_ = true;
  published_version_ = version;
  published_refusal_ = std::move(refusal);
  return out;
}

domain::WorkspaceAgentListState RegistryWing::AgentListChangeLocked(const AgentListDiff& diff) const {
  domain::WorkspaceAgentListState out;
  out.Version = published_version_;
  out.Full = diff.full;
  out.DataFolderRefusal = published_refusal_;
  out.Items.reserve(diff.changed.size());
  for (std::size_t i : diff.changed) out.Items.push_back(published_items_[i]);
  return out;
}

RegistryWing::ListStatePtr RegistryWing::PutHeldAgentListLocked(std::shared_ptr<const zs::Any>* event) {
  // The state is built inside the event payload that can carry it and held
  // through that payload, so that emitting a full list of 1,000 agents
  // hands the event bus this one value instead of a copy.
  auto payload = std::make_shared<zs::Any>(domain::WorkspaceAgentListStateEvent{});
  domain::WorkspaceAgentListState* state = &payload->Get<domain::WorkspaceAgentListStateEvent>()->State;
  state->Version = published_version_;
  state->Full = true;
  state->Items = published_items_;
  state->DataFolderRefusal = published_refusal_;
  ListStatePtr held(std::shared_ptr<const zs::Any>(payload), state);
  agent_list_release_.Release(agent_list_snapshot_.Put(held));
  if (event) *event = std::move(payload);
  return held;
}

domain::WorkspaceAgentListState RegistryWing::BuildAgentListState(bool full) {
  std::lock_guard lk(agent_list_mu_);
  (void)TakeInAgentListLocked(full, true);
  return *PutHeldAgentListLocked();
}

domain::WorkspaceAgentListState RegistryWing::PublishAgentListChange(const wa::PureContextPtr& ctx) {
  domain::WorkspaceAgentListState change;
  std::shared_ptr<const zs::Any> whole;
  {
    // One comparison at a time: a slower one must not publish an older list
    // over a newer one.
    std::lock_guard lk(agent_list_mu_);
    const ListTakeIn in = TakeInAgentListLocked(false, false);
    if (!in.changed) {
      // Nothing new since the published version: no event, and no items
      // to tell.
      domain::WorkspaceAgentListState unchanged;
      unchanged.Version = published_version_;
      return unchanged;
    }
    change = AgentListChangeLocked(in.diff);
    if (in.diff.full) {
      (void)PutHeldAgentListLocked(&whole);
    } else {
      // The whole state is copied from the published items when it is read.
      agent_list_snapshot_.MarkStale();
    }
  }
  if (whole) {
    if (Status st = ctx->EmitSharedEvent(kEventAgentListState, std::move(whole)); !st) {
      sources_.LogError(msg::kEmitAgentListStateFailed, st.error());
    }
  } else {
    EmitAgentListStateValue(ctx, change);
  }
  return change;
}

void RegistryWing::EmitAgentListState(const wa::PureContextPtr& ctx, bool full) { EmitAgentList(ctx, full, true); }

void RegistryWing::EmitAgentListChange(const wa::PureContextPtr& ctx) { EmitAgentList(ctx, false, false); }

void RegistryWing::EmitAgentList(const wa::PureContextPtr& ctx, bool full, bool compare_all) {
  // Asked before the lock is taken. One who subscribes just after misses
  // this event as one subscribing after the emit would, and the state it
  // then reads takes in the registry first.
  const bool heard = ctx->HasEventReceivers(kEventAgentListState);
  std::shared_ptr<const zs::Any> whole;
  domain::WorkspaceAgentListState change;
  {
    std::lock_guard lk(agent_list_mu_);
    if (!heard) {
      // Nobody to tell: the comparison with the registry waits for a reader.
      unheard_changes_ = true;
      agent_list_snapshot_.MarkStale();
      return;
    }
    const ListTakeIn in = TakeInAgentListLocked(full, compare_all);
    if (!in.changed) return;
    if (in.diff.full) {
      (void)PutHeldAgentListLocked(&whole);
    } else {
      change = AgentListChangeLocked(in.diff);
      agent_list_snapshot_.MarkStale();
    }
  }
  if (!whole) {
    EmitAgentListStateValue(ctx, change);
    return;
  }
  // The payload is the held state itself, never changed once built: every
  // subscription shares it instead of the event copying a thousand items.
  if (Status st = ctx->EmitSharedEvent(kEventAgentListState, std::move(whole)); !st) {
    sources_.LogError(msg::kEmitAgentListStateFailed, st.error());
  }
}

void RegistryWing::EmitAgentListStateValue(const wa::PureContextPtr& ctx,
                                           const domain::WorkspaceAgentListState& state) {
  if (Status st = ctx->EmitEvent(kEventAgentListState, domain::WorkspaceAgentListStateEvent{state}); !st) {
    sources_.LogError(msg::kEmitAgentListStateFailed, st.error());
  }
}

RegistryWing::ListStatePtr RegistryWing::CurrentAgentListState() {
  return agent_list_snapshot_.Current(agent_list_mu_, [this] {
    if (unheard_changes_ || !list_published_) (void)TakeInAgentListLocked(false, true);
    return PutHeldAgentListLocked();
  });
}

domain::WorkspaceAgentListState RegistryWing::AgentListStateValue() {
  ListStatePtr held = CurrentAgentListState();
  domain::WorkspaceAgentListState out;
  if (held) {
    out = *held;
  } else {
    out.Full = true;
  }
  // The held list may be older than the data folder's last write.
  out.DataFolderRefusal = persist::DataFolderRefusal();
  return out;
}

// The usage-statistics actor -------------------------------------------------------------

void RegistryWing::ResolveAistats(const wa::ContextPtr& ctx) {
  wa::RefPtr ref = ctx->LookupService(kServiceAistats);
  if (!ref) {
    ctx->Logger()->Warn(msg::kAistatsNotFound);
    return;
  }
  const std::string id = ref->ID().String();
  aistats_snap_.store(std::make_shared<const AistatsState>(AistatsState{ref, id}));
  ctx->Logger()->Info(msg::kAistatsResolved, {"actorID", id});
}

// Calls -------------------------------------------------------------------------------

domain::AgentRefListResp RegistryWing::HandleListAgents(const domain::WorkspaceListAgentsReq& req) {
  domain::AgentRefListResp out;
  const std::string query = Lower(req.Query);
  std::string project = req.ProjectID;
  std::unordered_map<std::string, std::string> project_names;
  // The projects are read first, apart from the registry: they only name
  // what the listing shows.
  core_.ReadMounts([&](const std::vector<domain::ProjectRef>& mounts) {
    if (!project.empty()) {
      auto by_id =
          std::find_if(mounts.begin(), mounts.end(), [&](const domain::ProjectRef& p) { return p.ActorID == project; });
      if (by_id == mounts.end()) {
        auto by_name = std::find_if(mounts.begin(), mounts.end(), [&](const domain::ProjectRef& p) {
          return p.Name == project && !p.ActorID.empty();
        });
        if (by_name != mounts.end()) project = by_name->ActorID;
      }
    }
    for (const domain::ProjectRef& p : mounts) {
      if (!p.ActorID.empty() && !p.Name.empty()) project_names.emplace(p.ActorID, p.Name);
    }
  });
  // A parent filter: the named parent, else the caller's own children; the
  // caller's children without a caller select nothing.
  std::optional<std::string> parent;
  if (!req.ParentAgentID.empty()) {
    parent = req.ParentAgentID;
  } else if (req.ChildrenOnly) {
    if (req.CallerAgentID.empty()) return out;
    parent = req.CallerAgentID;
  }
  core_.ReadAgents([&](const AgentsView& v) {
    for (const domain::AgentRef& a : v.list) {
      if (!project.empty() && a.ProjectID != project) continue;
      if (parent && a.ParentAgentID != *parent) continue;
      if (!query.empty() && Lower(a.DisplayName).find(query) == std::string::npos &&
          Lower(a.Title).find(query) == std::string::npos) {
        continue;
      }
      domain::AgentRef kept = a;
      if (kept.ProjectName.empty()) {
        if (auto it = project_names.find(kept.ProjectID); it != project_names.end()) kept.ProjectName = it->second;
      }
      if (!kept.ActorID.empty()) {
        if (auto it = v.runtime.find(kept.ActorID); it != v.runtime.end()) {
          if (!it->second.State.empty()) kept.Status = it->second.State;
          if (!it->second.ActiveTurnRef.empty()) kept.ActiveTurnRef = it->second.ActiveTurnRef;
          if (!it->second.LastActivity.empty()) kept.LastActivity = it->second.LastActivity;
        }
      }
      if (!req.CallerAgentID.empty() && req.CallerAgentID == kept.ActorID) kept.DisplayName += " (self)";
      out.Items.push_back(std::move(kept));
    }
  });
  return out;
}

Result<domain::WorkspaceAgentListState> RegistryWing::HandleAgentStatusUpdate(
    const wa::PureContextPtr& ctx, const domain::WorkspaceAgentStatusUpdateReq& req) {
  // Only the agent itself reports its state: anyone else could mark it
  // failed, or close a workflow's task card through the sub-map owner.
  const std::string caller = CallerID(ctx);
  if (caller.empty() || caller != req.AgentActorID) {
    return zb::Fail(fmt::format("workspace.agent_status_update: caller {} is not agent {}", caller, req.AgentActorID));
  }
  domain::AgentRuntimeState next = RuntimeFromReport(req);
  std::optional<domain::AgentRuntimeState> previous;
  std::optional<domain::AgentRef> before;
  bool registry_changed = false;
  bool mode_changed = false;
  // The runtime map is no part of the projected agent list: a report that
  // leaves the agent's entry as it was must not make the workspace read and
  // publish the whole list again, as every delta of a busy agent's answer
  // would. The edit counts as a write only once the entry changes.
  core_.EditAgentsUncounted([&](AgentsEdit& e) {
    auto it = e.runtime.find(req.AgentActorID);
    if (it != e.runtime.end()) {
      previous = it->second;
      next.LastAccessedAt = it->second.LastAccessedAt;
    }
    e.runtime.insert_or_assign(req.AgentActorID, next);
    auto entry = std::find_if(e.list.begin(), e.list.end(),
                              [&](const domain::AgentRef& a) { return a.ActorID == req.AgentActorID; });
    if (entry != e.list.end()) {
      before = *entry;
      // The first report also gives the entry its (empty) mode.
      const bool had_mode = entry->Mode.has_value();
      ApplyReport(*entry, req, registry_changed, mode_changed);
      if (registry_changed || mode_changed || !had_mode) e.NoteWrite();
    }
    NoteTouched(e, req.AgentActorID);
  });
  if (registry_changed || mode_changed) sources_.ScheduleFlush(ctx);
  if (before) NoteAgentLifecycle(ctx, ctx->Clock()->Now(), previous, next, *before);
  sources_.NotifySubMapOwner(ctx, req.AgentActorID, req.State, req.ActiveWorkflowMapCardID, req.Error);
  sources_.SweepSubMaps(ctx);
  return PublishAgentListChange(ctx);
}

domain::WorkspaceAgentListState RegistryWing::HandleAgentAccess(const wa::PureContextPtr& ctx,
                                                                const domain::WorkspaceAgentAccessReq& req) {
  const std::string now = ctx->Clock()->Now().UTC().FormatRFC3339();
  // Only the run state is written, which is no part of the projected agent
  // list: an uncounted edit, so that the workspace does not read and
  // publish the whole list again for a page's access stamp.
  core_.EditAgentsUncounted([&](AgentsEdit& e) {
    auto it = e.runtime.find(req.AgentActorID);
    if (it == e.runtime.end()) {
      domain::AgentRuntimeState fresh;
      for (const domain::AgentRef& a : e.list) {
        if (a.ActorID != req.AgentActorID) continue;
        fresh.State = a.Status;
        fresh.LastActivity = a.LastActivity;
        break;
      }
      it = e.runtime.emplace(req.AgentActorID, std::move(fresh)).first;
    }
    it->second.LastAccessedAt = now;
    NoteTouched(e, req.AgentActorID);
  });
  return PublishAgentListChange(ctx);
}

Result<domain::WorkspaceAgentLoadedResp> RegistryWing::HandleAgentLoaded(const wa::PureContextPtr& ctx,
                                                                         const domain::WorkspaceAgentLoadedReq& req) {
  if (req.AgentID.empty() || req.ActorID.empty()) return zb::Fail(std::string(msg::kAgentLoadedIdsRequired));
  const std::string caller = CallerID(ctx);
  const bool admin = ctx->Identity().Role.Text() == policy::kRoleAdmin;
  // Set when the entry took the actor; an entry that is gone changes nothing.
  Result<bool> recorded = core_.EditAgents([&](AgentsEdit& e) -> Result<bool> {
    auto it =
        std::find_if(e.list.begin(), e.list.end(), [&](const domain::AgentRef& a) { return a.ID == req.AgentID; });
    if (it == e.list.end()) return false;
    // Only the agent's own project confirms its actor: anyone else could
    // point the entry at another actor and redirect its messages.
    if (!admin && (caller.empty() || caller != it->ProjectID)) {
      return zb::Fail(fmt::format("workspace.agent_loaded: caller {} is not the project of agent {}", caller,
                                  zb::Quote(req.AgentID)));
    }
    it->ActorID = req.ActorID;
    it->Degraded = false;
    it->DegradedReason.clear();
    it->LoadState = "loaded";
    NoteTouched(e, req.AgentID);
    return true;
  });
  if (!recorded) return zb::Fail(recorded.error());
  if (!*recorded) return domain::WorkspaceAgentLoadedResp{};
  sources_.SaveAll();
  sources_.EmitAgentsChanged(ctx);
  EmitAgentListState(ctx, false);
  return domain::WorkspaceAgentLoadedResp{};
}

domain::WorkspaceAistatsActorIdResp RegistryWing::HandleAistatsActorID(const wa::PureContextPtr& ctx) {
  std::shared_ptr<const AistatsState> held = aistats_snap_.load();
  if (held && held->ref && !held->id.empty()) return {.ActorID = held->id, .Error = ""};
  if (wa::RefPtr ref = ctx->LookupService(kServiceAistats)) {
    const std::string id = ref->ID().String();
    aistats_snap_.store(std::make_shared<const AistatsState>(AistatsState{ref, id}));
    return {.ActorID = id, .Error = ""};
  }
  return {.ActorID = "", .Error = std::string(msg::kAistatsUnavailable)};
}

void RegistryWing::AddAgentHandlers(HandlerMap& h) {
  h.emplace("workspace.agents", [this](const wa::PureContextPtr&) -> domain::AgentRefListResp {
    return domain::AgentRefListResp{AgentRegistrySnapshot()};
  });
  h.emplace("workspace.list_agents",
            [this](const wa::PureContextPtr&, domain::WorkspaceListAgentsReq req) -> domain::AgentRefListResp {
              return HandleListAgents(req);
            });
  h.emplace("workspace.agent_list_state",
            [this](const wa::PureContextPtr&) -> domain::WorkspaceAgentListState { return AgentListStateValue(); });
  h.emplace("workspace.agent_status_update",
            [this](const wa::PureContextPtr& c, domain::WorkspaceAgentStatusUpdateReq req)
                -> Result<domain::WorkspaceAgentListState> { return HandleAgentStatusUpdate(c, req); });
  h.emplace(
      "workspace.agent_access",
      [this](const wa::PureContextPtr& c, domain::WorkspaceAgentAccessReq req) -> domain::WorkspaceAgentListState {
        return HandleAgentAccess(c, req);
      });
  h.emplace("workspace.agent_loaded",
            [this](const wa::PureContextPtr& c,
                   domain::WorkspaceAgentLoadedReq req) -> Result<domain::WorkspaceAgentLoadedResp> {
              return panicprobe::Guard(
                  c, "workspace.agent_loaded", req,
                  [&]() -> Result<domain::WorkspaceAgentLoadedResp> { return HandleAgentLoaded(c, req); });
            });
  h.emplace("workspace.aistats_actor_id", [this](const wa::PureContextPtr& c) -> domain::WorkspaceAistatsActorIdResp {
    return HandleAistatsActorID(c);
  });
}

// The coordinator -----------------------------------------------------------------------
//
// The two questions about the one coordinator agent, and the start's rule
// that keeps that coordinator unique and global.

namespace {

constexpr std::string_view kCallLookup = "workspace.coordinator_lookup";
constexpr std::string_view kCallPeek = "workspace.coordinator_peek";
// The operation name of the lookup's error texts.
constexpr std::string_view kOpLookup = "workspace.coordinator.lookup";
constexpr std::string_view kCoordinatorKind = "coordinator";
// Kinds of which at most one agent exists, outside any project.
constexpr std::array<std::string_view, 1> kProcessUniqueKinds{kCoordinatorKind};

}  // namespace

Result<domain::WorkspaceCoordinatorLookupResp> RegistryWing::HandleCoordinatorLookup(const wa::PureContextPtr& ctx) {
  const std::vector<domain::AgentRef> registry = AgentRegistrySnapshot();
  auto it = std::find_if(registry.begin(), registry.end(),
                         [](const domain::AgentRef& a) { return a.AgentKind == kCoordinatorKind; });
  if (it == registry.end()) return domain::WorkspaceCoordinatorLookupResp{};
  if (it->LoadState == kAgentLoaded && !it->ActorID.empty())
    return domain::WorkspaceCoordinatorLookupResp{true, it->DisplayName, it->ActorID};
  Result<domain::AgentRef> loaded = LoadAgentByID(ctx, it->ID);
  if (!loaded) return zb::Fail(zb::Wrapf(loaded.error(), "{}: load coordinator: {}", kOpLookup, loaded.error()));
  return domain::WorkspaceCoordinatorLookupResp{true, loaded->DisplayName, loaded->ActorID};
}

domain::WorkspaceCoordinatorLookupResp RegistryWing::HandleCoordinatorPeek() {
  std::shared_ptr<const domain::WorkspaceAgentListState> list = CurrentAgentListState();
  if (!list) return {};
  for (const domain::AgentListItem& i : list->Items) {
    if (i.AgentKind != kCoordinatorKind) continue;
    return {true, i.DisplayName, i.LoadState == kAgentLoaded ? i.ActorID : std::string()};
  }
  return {};
}

bool RegistryWing::NormalizeGlobalSystemAgents() {
  return core_.EditAgents([](AgentsEdit& e) {
    std::vector<domain::AgentRef>& agents = e.list;
    bool changed = false;
    for (std::string_view kind : kProcessUniqueKinds) {
      int chosen = -1;
      for (std::size_t i = 0; i < agents.size(); ++i) {
        if (agents[i].AgentKind != kind) continue;
        if (chosen < 0) chosen = static_cast<int>(i);
        if (agents[i].ProjectID.empty()) {
          chosen = static_cast<int>(i);
          break;
        }
      }
      if (chosen < 0) continue;
      std::vector<domain::AgentRef> kept;
      kept.reserve(agents.size());
      for (std::size_t i = 0; i < agents.size(); ++i) {
        domain::AgentRef& a = agents[i];
        if (a.AgentKind != kind) {
          kept.push_back(std::move(a));
        } else if (static_cast<int>(i) == chosen) {
          if (!a.ProjectID.empty()) {
            a.ProjectID.clear();
            changed = true;
          }
          kept.push_back(std::move(a));
        } else {
          changed = true;
        }
      }
      agents = std::move(kept);
    }
    return changed;
  });
}

void RegistryWing::AddCoordinatorHandlers(HandlerMap& h) {
  h.emplace(kCallLookup, [this](const wa::PureContextPtr& c) -> Result<domain::WorkspaceCoordinatorLookupResp> {
    return HandleCoordinatorLookup(c);
  });
  h.emplace(kCallPeek, [this](const wa::PureContextPtr&) -> domain::WorkspaceCoordinatorLookupResp {
    return HandleCoordinatorPeek();
  });
}

}  // namespace quillnest::workspace
