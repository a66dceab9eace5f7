// The component snapshot: built from the published mount lists, one
// descriptor lookup per enabled component, published by one atomic store,
// and copied with live agent-chat tools on every read.
#include <fmt/format.h>

#include <algorithm>

#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/components/errors.h"
#include "pkg/actor/agent/components/remote.h"
#include "pkg/actor/agent/session/agent_session.h"
#include "zarvo/base/text.h"

namespace quillnest::agent::components {

namespace {

namespace wa = wendrel::actor;

constexpr std::string_view kPrefixPrompt = "prompt:";
constexpr std::string_view kPrefixSkill = "skill:";
constexpr std::string_view kPrefixExtSkill = "ext-skill:";
constexpr std::string_view kBoundAppPromptPrefix = "prompt:bound-app:";
constexpr std::int32_t kBoundAppPriority = -900;
constexpr std::string_view kPermissionAdmin = "admin";

bool IsSkill(const domain::AgentComponentMount& m) {
  return m.Kind == "skill" || m.CardID.starts_with(kPrefixSkill) || m.CardID.starts_with(kPrefixExtSkill);
}

}  // namespace

domain::AgentComponentSnapshot Components::Build(const wa::PureContextPtr& ctx) {
  domain::AgentComponentSnapshot snap;
  std::shared_ptr<const MountLists> lists = Lists();
  snap.Revision = lists->revision;
  snap.TurnID = session_.Read(
      [](const session::SessionRecord& rec, const session::DocumentState&) { return rec.Status().TurnID; });
  // The configured prompt components come first, with the cards of enabled
  // "prompt:" mounts left out since those come through their own mounts.
  {
    std::set<std::string> excluded;
    for (const domain::AgentComponentMount& m : lists->mounts) {
      if (m.Enabled && m.CardID.starts_with(kPrefixPrompt)) excluded.insert(m.CardID);
    }
    for (domain::ComponentPromptContribution& p : host_.ConfiguredPrompts(ctx, excluded)) {
      snap.Prompts.push_back(std::move(p));
    }
  }
  const session::BoundApp bound = session_.GetBoundApp();
  if (!bound.id.empty() && !bound.prompt.empty()) {
    domain::ComponentPromptContribution p;
    p.ID = std::string(kBoundAppPromptPrefix) + bound.id;
    p.Title = "Bound App Prompt";
    p.Text = bound.prompt;
    p.Placement = "system";
    p.Priority = kBoundAppPriority;
    snap.Prompts.push_back(std::move(p));
  }
  snap.Mounts = lists->mounts;
  std::stable_sort(snap.Mounts.begin(), snap.Mounts.end(),
                   [](const domain::AgentComponentMount& a, const domain::AgentComponentMount& b) {
                     if (a.Order != b.Order) return a.Order < b.Order;
                     return a.CardID < b.CardID;
                   });
  std::set<std::string> visited;
  // The walk appends dependency mounts; only the sorted mounts are walked.
  const std::vector<domain::AgentComponentMount> walk = snap.Mounts;
  for (const domain::AgentComponentMount& m : walk) {
    if (!m.Enabled || IsSkill(m) || m.CardID.starts_with(kPrefixAgentChat)) continue;
    AppendComponent(ctx, snap, m.CardID, visited, {});
  }
  AnnotateTools(snap);
  return snap;
}

void Components::AppendComponent(const wa::PureContextPtr& ctx, domain::AgentComponentSnapshot& snap,
                                 const std::string& card_id, std::set<std::string>& visited, std::string_view parent) {
  if (!visited.insert(card_id).second) return;
  std::optional<domain::ComponentDescriptor> d = Describe(ctx, card_id);
  if (!d) {
    domain::ComponentDiagnostic diag;
    diag.CardID = card_id;
    diag.Level = "error";
    diag.Message = fmt::format(fmt::runtime(kDiagUnresolved), zarvo::base::Quote(card_id));
    snap.Diagnostics.push_back(std::move(diag));
    return;
  }
  const bool mounted = std::any_of(snap.Mounts.begin(), snap.Mounts.end(),
                                   [&](const domain::AgentComponentMount& m) { return m.CardID == card_id; });
  if (!parent.empty() && !mounted) {
    domain::AgentComponentMount m;
    m.CardID = card_id;
    m.Enabled = true;
    m.Scope = std::string(kScopeDependency);
    m.MountedAt = "virtual";
    snap.Mounts.push_back(std::move(m));
  }
  for (const domain::ComponentDependency& dep : d->Dependencies) {
    if (dep.Required) AppendComponent(ctx, snap, dep.CardID, visited, card_id);
  }
  for (domain::AgentComponentMount& m : snap.Mounts) {
    if (m.CardID != card_id) continue;
    m.Kind = d->Ref.Kind;
    m.Version = d->Ref.Version;
    m.Title = d->Title;
    m.Icon = d->Icon;
  }
  for (domain::ComponentPromptContribution& p : d->Prompts) snap.Prompts.push_back(std::move(p));
  for (domain::ComponentToolContribution& t : d->Tools) snap.Tools.push_back(std::move(t));
}

void Components::AnnotateTools(domain::AgentComponentSnapshot& snap) const {
  if (snap.Tools.empty()) return;
  const std::shared_ptr<const std::map<std::string, domain::CallableInterface>> shared = host_.Callables();
  static const std::map<std::string, domain::CallableInterface> kNone;
  const std::map<std::string, domain::CallableInterface>& universe = shared ? *shared : kNone;
  std::set<std::string> reported;
  for (const domain::ComponentToolContribution& t : snap.Tools) {
    if (t.CallableID.empty() || reported.contains(t.CallableID)) continue;
    auto it = universe.find(t.CallableID);
    std::string_view format, reason, level;
    if (it == universe.end()) {
      format = kDiagCallableNotFound;
      reason = kReasonCallableNotFound;
      level = "error";
    } else if (it->second.Permission == kPermissionAdmin) {
      format = kDiagAdmin;
      reason = kReasonAdminVisibility;
      level = "warning";
    } else {
      continue;
    }
    domain::ComponentDiagnostic diag;
    diag.CardID = t.CardID;
    diag.Level = std::string(level);
    diag.Message = fmt::format(fmt::runtime(format), zarvo::base::Quote(t.CallableID), zarvo::base::Quote(t.CardID));
    diag.Reason = std::string(reason);
    snap.Diagnostics.push_back(std::move(diag));
    reported.insert(t.CallableID);
  }
}

domain::AgentComponentSnapshot Components::Resolve(const wa::PureContextPtr& ctx) {
  std::shared_ptr<const Published> pub = LoadSnapshot();
  if (!pub) {
    const std::uint64_t generation = generation_.load();
    auto built = std::make_shared<const Published>(Published{Build(ctx), generation});
    // Publish only into an empty slot and only when no invalidation came
    // meanwhile: that invalidation's own build is the newer one.
    std::lock_guard lock(publish_mu_);
    if (generation_.load() == generation && !snapshot_) snapshot_ = built;
    pub = built;
  }
  return WithLiveAgentChatTools(ctx, pub->snapshot);
}

void Components::Invalidate(const wa::PureContextPtr& ctx) {
  const std::uint64_t generation = generation_.fetch_add(1) + 1;
  {
    std::lock_guard lock(publish_mu_);
    snapshot_.reset();
  }
  host_.Cleared();
  auto built = std::make_shared<const Published>(Published{Build(ctx), generation});
  {
    std::lock_guard lock(publish_mu_);
    if (generation_.load() == generation) snapshot_ = std::move(built);
  }
  host_.Rebuilt(ctx);
}

std::shared_ptr<const Components::Published> Components::LoadSnapshot() const {
  std::lock_guard lock(publish_mu_);
  return snapshot_;
}

domain::AgentComponentSnapshot Components::PublishedSnapshot() const {
  std::shared_ptr<const Published> pub = LoadSnapshot();
  return pub ? pub->snapshot : domain::AgentComponentSnapshot{};
}

}  // namespace quillnest::agent::components
