// The mount lists and the calls that change and read them: mounting with
// checks and required dependencies, unmounting with the protection and mode
// hooks, enabling and disabling, listing, and the modes' own operations
// ("modes_unload_all", switching a mode on and off).
#include "pkg/actor/agent/components/agent_component.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "pkg/actor/agent/components/errors.h"
#include "pkg/actor/agent/components/remote.h"
#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/agentkit/card_assets.h"
#include "zarvo/base/text.h"

namespace quillnest::agent::components {

namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;

constexpr std::string_view kCoordinatorKind = "coordinator";
constexpr std::string_view kKindMode = "mode";
// Fallback test for a mode in CardIsMode, used when the card has no descriptor to name its kind.
constexpr std::string_view kPrefixMode = "builtin:mode:";

std::string Q(std::string_view s) { return zb::Quote(s); }

// The message formats arrive as string_view parameters, so fmt cannot check them at compile time.
// A format whose placeholders do not fit the arguments throws fmt::format_error when the message
// is built.
template <class... Args>
zb::Error Err(std::string_view format, Args&&... args) {
  return zb::Error(fmt::format(fmt::runtime(format), std::forward<Args>(args)...));
}

// An asset is matched by its Title, which is compared with the card id. Assets that failed to
// load, an unknown card and a mode with an empty flow all give nullopt, which ConflictingFlowMode
// takes as "no conflict possible".
std::optional<std::string> BuiltinModeFlow(std::string_view card_id) {
  const zb::Result<std::vector<agentkit::CardAsset>>& assets = agentkit::BuiltinAssets();
  if (!assets) return std::nullopt;
  for (const agentkit::CardAsset& a : *assets) {
    if (a.Title != card_id) continue;
    if (a.Flow.empty()) return std::nullopt;
    return a.Flow;
  }
  return std::nullopt;
}

std::vector<std::string> RequiredDependencies(const domain::ComponentDescriptor& d) {
  std::vector<std::string> out;
  for (const domain::ComponentDependency& dep : d.Dependencies) {
    if (dep.Required) out.push_back(dep.CardID);
  }
  return out;
}

// The scope of the first entry of a card: its ref, or its mount while no
// refs exist; none when the card has no entry.
std::optional<std::string> EntryScope(const MountLists& l, std::string_view card_id) {
  if (l.card_refs) {
    for (const domain::CardRef& r : *l.card_refs) {
      if (r.ID == card_id) return r.Scope;
    }
    return std::nullopt;
  }
  for (const domain::AgentComponentMount& m : l.mounts) {
    if (m.CardID == card_id) return m.Scope;
  }
  return std::nullopt;
}

const domain::AgentComponentMount* FindMount(const std::vector<domain::AgentComponentMount>& mounts,
                                             std::string_view card_id) {
  for (const domain::AgentComponentMount& m : mounts) {
    if (m.CardID == card_id) return &m;
  }
  return nullptr;
}

}  // namespace

// The first mount of a card wins: an enabled mount followed by a disabled one with the same CardID
// gives one enabled ref. Mounts without a card id and those of scope kScopeKindConfig get no ref,
// so they are gone once the mounts are rebuilt from the refs.
std::vector<domain::CardRef> CardRefsFromMounts(const std::vector<domain::AgentComponentMount>& mounts) {
  std::vector<domain::CardRef> refs;
  std::set<std::string> seen;
  for (const domain::AgentComponentMount& m : mounts) {
    if (m.CardID.empty() || m.Scope == kScopeKindConfig || !seen.insert(m.CardID).second) continue;
    domain::CardRef r;
    r.ID = m.CardID;
    r.Source = m.Kind;
    r.Scope = m.Scope;
    r.Order = m.Order;
    r.Disabled = !m.Enabled;
    refs.push_back(std::move(r));
  }
  return refs;
}

// A ref holds no title, icon, visual or times, so a rebuilt mount has the card id as its title and
// the rest at their defaults. MountNoting fills in the card it mounts, and HandleList takes those
// fields from the descriptors. An empty scope becomes kScopeUser, but duplicate refs are not
// merged.
std::vector<domain::AgentComponentMount> MountsFromCardRefs(const std::vector<domain::CardRef>& refs) {
  std::vector<domain::AgentComponentMount> mounts;
  for (const domain::CardRef& r : refs) {
    if (r.ID.empty()) continue;
    domain::AgentComponentMount m;
    m.MountID = r.ID;
    m.CardID = r.ID;
    m.Kind = r.Source;
    m.Enabled = !r.Disabled;
    m.Order = r.Order;
    m.Scope = r.Scope.empty() ? std::string(kScopeUser) : r.Scope;
    m.Title = r.ID;
    mounts.push_back(std::move(m));
  }
  return mounts;
}

Components::Components(session::AgentSession& session, wa::ClockPtr clock, std::atomic<bool>& tools_refresh, Host& host)
    : session_(session),
      clock_(clock ? std::move(clock) : wa::RealClock()),
      tools_refresh_(tools_refresh),
      host_(host) {
  // Readers dereference the result of Lists() without a null check, so there must be a snapshot
  // from the start. It stays empty until PublishLists runs, directly or through a first edit.
  lists_ = std::make_shared<const MountLists>();
}

// The lock covers only the copy of the pointer. The snapshot itself is const and is replaced as a
// whole, so a caller may keep reading its version while an edit publishes the next one.
std::shared_ptr<const MountLists> Components::Lists() const {
  std::lock_guard lock(lists_mu_);
  return lists_;
}

// Copies both lists in one session read, so they belong together. This is the session's current
// state, while Lists() gives the last published snapshot. TakeBack compares the revision stored
// here with the one its caller saw.
MountLists Components::Read() const {
  MountLists l;
  session_.Read([&](const session::SessionRecord&, const session::DocumentState& doc) {
    l.mounts = doc.component_mounts;
    l.card_refs = doc.card_refs;
  });
  l.revision = revision_.load();
  return l;
}

// The copy is built before the lock is taken, so readers of Lists() wait only for the pointer to
// be swapped.
void Components::PublishLists() {
  auto lists = std::make_shared<const MountLists>(Read());
  std::lock_guard lock(lists_mu_);
  lists_ = std::move(lists);
}

// The session is written first, because PublishLists reads the new snapshot back from it. Called
// from Modify, which holds edits_mu_.
void Components::Write(MountLists lists) {
  session_.StoreMounts(std::move(lists.mounts), std::move(lists.card_refs));
  PublishLists();
}

std::string Components::Now() const {
  // Whole seconds: the session's form without its fraction.
  std::string now = session_.Now();
  // With "10:20:30.125Z" the dot is at index 8 and the digits end at index 12, so four characters
  // go and "10:20:30Z" is left. The zone suffix survives because only digits are skipped.
  const std::size_t dot = now.find('.');
  if (dot == std::string::npos) return now;
  std::size_t end = dot + 1;
  while (end < now.size() && now[end] >= '0' && now[end] <= '9') ++end;
  return now.erase(dot, end - dot);
}

// Holds edits_mu_ from the read to the write, so two edits cannot overwrite each other's lists.
// The edit works on a copy: returning false drops whatever it did to it. The edit must not call
// Modify itself, as that would lock edits_mu_ again, and Bump and Invalidate are left to the
// caller.
bool Components::Modify(const std::function<bool(MountLists&)>& edit) {
  std::lock_guard lock(edits_mu_);
  MountLists l = Read();
  if (!edit(l)) return false;
  Write(std::move(l));
  return true;
}

// For edits that need no save here: it neither calls Save nor sets tools_refresh_, unlike
// Epilogue. An edit that returns false triggers none of the steps below.
bool Components::EditLists(const wa::PureContextPtr& ctx, const std::function<bool(MountLists&)>& edit) {
  if (!Modify(edit)) return false;
  Bump();
  Invalidate(ctx);
  host_.Publish();
  return true;
}

// Answers from the published snapshot, so an edit is visible here as soon as its Modify has
// returned. While no refs exist they are derived by the same rules as in CardRefsFromMounts, so a
// config mount counts as not enabled. The first entry of the card decides.
bool Components::CardRefEnabled(std::string_view card_id) const {
  std::shared_ptr<const MountLists> l = Lists();
  const std::vector<domain::CardRef> derived =
      l->card_refs ? std::vector<domain::CardRef>{} : CardRefsFromMounts(l->mounts);
  const std::vector<domain::CardRef>& refs = l->card_refs ? *l->card_refs : derived;
  for (const domain::CardRef& r : refs) {
    if (r.ID == card_id) return !r.Disabled;
  }
  return false;
}

std::optional<domain::ComponentDescriptor> Components::Describe(const wa::PureContextPtr& ctx,
                                                                std::string_view card_id) const {
  return ComponentDescriptorOf(ctx, card_id, clock_);
}

// The scope is tested first because asking for the descriptor may wait. A card without a
// descriptor does not count as protected, whatever its scope.
bool Components::Protected(const wa::PureContextPtr& ctx, std::string_view card_id, std::string_view scope) const {
  if (scope != kScopeBuiltin) return false;
  std::optional<domain::ComponentDescriptor> d = Describe(ctx, card_id);
  return d && d->Protected;
}

// Runs after the lists have changed, since the memory sync reads the new state through
// CardRefEnabled. A failed save undoes nothing here: the status is still pushed and the error goes
// back to the caller, which decides whether to call TakeBack.
zb::Status Components::Epilogue(const wa::ContextPtr& ctx, bool memory_sync) {
  Bump();
  Invalidate(ctx);
  tools_refresh_.exchange(true);
  if (memory_sync) host_.MemorySync(ctx, CardRefEnabled(kMemoryModeCard), false);
  (void)Modify([](MountLists& l) {
    // The first epilogue of a session that has only mounts turns them into refs. From then on the
    // refs lead, and edits take their refs branch and rebuild the mounts from them. Existing refs
    // are left alone.
    if (l.card_refs) return false;
    l.card_refs = CardRefsFromMounts(l.mounts);
    return true;
  });
  host_.Publish();
  zb::Status saved = host_.Save(ctx);
  host_.PushStatus(ctx);
  return saved;
}

// Must be taken before a call's first change, as TakeBack puts back exactly this. Goal, workflow
// and scheduler belong to it because OnModeUnmounted may clear them along with the mount.
Components::Before Components::Remember() const {
  Before b;
  b.lists = Read();
  session_.Read([&](const session::SessionRecord& rec, const session::DocumentState&) {
    const domain::RawSession& raw = rec.Raw();
    b.goal = raw.Goal;
    b.workflow = raw.ActiveWorkflow;
    b.scheduler = raw.ActiveScheduler;
  });
  return b;
}

zb::Error Components::TakeBack(const wa::ContextPtr& ctx, const Before& before, std::int32_t revision,
                               std::string_view call, const zb::Error& cause) {
  const bool restored = Modify([&](MountLists& l) {
    // The caller passes the revision it saw after its own changes. If that was 7 and the lists now
    // read 8, another change has come in between; restoring would wipe it out, so nothing is
    // touched and only the error is returned.
    if (l.revision != revision) return false;  // a newer change came
    l = before.lists;
    // What an unmounted mode cleared, unless something was set since.
    session_.RestoreModeOwnedState({before.goal, before.workflow, before.scheduler});
    return true;
  });
  // The restored lists go through the same steps as any change, but are not saved again. The
  // memory sync must follow the restore, because it asks whether the memory mode is enabled now.
  if (restored) {
    Bump();
    Invalidate(ctx);
    tools_refresh_.exchange(true);
    host_.MemorySync(ctx, CardRefEnabled(kMemoryModeCard), false);
    host_.Publish();
    host_.PushStatus(ctx);
  }
  return ChangeNotSaved(call, cause);
}

zb::Result<domain::AgentComponentMountResp> Components::HandleMount(const wa::ContextPtr& ctx,
                                                                    const domain::AgentComponentMountReq& req,
                                                                    std::string_view call) {
  const Before before = Remember();
  std::set<std::string> visited;
  std::optional<zb::Error> refused;
  zb::Result<domain::AgentComponentMount> mount =
      MountNoting(ctx, req.CardID, req.Enabled, req.Order, req.Scope, visited, refused);
  // `refused` holds a failed save and takes back the whole call, dependencies included. A plain
  // mount error does not: if a dependency cannot be mounted, the card's own mount stays applied.
  // The save error is tested first, so it wins when both are set.
  if (refused) return zb::Fail(TakeBack(ctx, before, revision_.load(), call, *refused));
  if (!mount) return zb::Fail(mount.error());
  domain::AgentComponentMountResp resp;
  resp.Mount = std::move(*mount);
  return resp;
}

// Takes nothing back itself: a caller that finds `refused` set has to restore the earlier lists,
// as HandleMount does.
zb::Result<domain::AgentComponentMount> Components::MountInternal(const wa::ContextPtr& ctx, std::string_view card_id,
                                                                  bool enabled, std::int32_t order,
                                                                  std::string_view scope,
                                                                  std::set<std::string>& visited,
                                                                  std::optional<zb::Error>& refused) {
  return MountNoting(ctx, card_id, enabled, order, scope, visited, refused);
}

zb::Result<domain::AgentComponentMount> Components::MountNoting(const wa::ContextPtr& ctx, std::string_view card_id,
                                                                bool enabled, std::int32_t order,
                                                                std::string_view scope_in,
                                                                std::set<std::string>& visited,
                                                                std::optional<zb::Error>& refused) {
  // These checks come before the first change, so a card refused by one of them leaves the lists
  // as they were.
  if (card_id.empty()) return zb::Fail(zb::Error(std::string(kErrMountCardRequired)));
  if (card_id == kWearableBundleCard &&
      (session_.Who().kind != kCoordinatorKind || agentkit::IsDevOnlyBundle(card_id))) {
    return zb::Fail(zb::Error(std::string(kErrMountWearable)));
  }
  if (std::optional<std::string> active = ConflictingFlowMode(card_id)) {
    return zb::Fail(Err(kErrMountFlow, Q(card_id), Q(*active)));
  }
  if (!Describe(ctx, card_id)) return zb::Fail(Err(kErrMountUnavailable, Q(card_id)));
  // A card already met in this call is not mounted twice, which ends dependency cycles. Say A is
  // mounted with `enabled` false while its entry is disabled, and its dependency B requires A: A
  // is still not enabled, so it comes back here and its current mount is returned.
  if (!visited.insert(std::string(card_id)).second) {
    const MountLists l = Read();
    const domain::AgentComponentMount* m = FindMount(l.mounts, card_id);
    return m ? *m : domain::AgentComponentMount{};
  }
  // Entering the worktree comes before the edit, so a failure leaves the card unmounted.
  if (card_id == kWorktreeModeCard) {
    if (zb::Status st = EnterWorktreeMode(ctx); !st) {
      return zb::Fail(zb::Error::Wrap(fmt::format(fmt::runtime(kErrMountWrap), st.error().Text()), st.error()));
    }
  }
  std::optional<domain::ComponentDescriptor> d = Describe(ctx, card_id);
  if (!d) return zb::Fail(Err(kErrMountUnavailable, Q(card_id)));

  // Apply the mount.
  const std::string scope = scope_in.empty() ? std::string(kScopeUser) : std::string(scope_in);
  // Taken before the edit, so that the session is not asked for the time while edits_mu_ is held.
  const std::string now = Now();
  domain::AgentComponentMount result;
  (void)Modify([&](MountLists& l) {
    if (l.card_refs) {
      auto it = std::find_if(l.card_refs->begin(), l.card_refs->end(),
                             [&](const domain::CardRef& r) { return r.ID == card_id; });
      if (it != l.card_refs->end()) {
        // `enabled` can only switch an existing entry on; false leaves its flag as it is. Order
        // and scope are overwritten either way, so mounting a card again moves it to the scope of
        // the latest call.
        if (enabled) it->Disabled = false;
        it->Order = order;
        it->Scope = scope;
        if (!d->Ref.Kind.empty()) it->Source = d->Ref.Kind;
      } else {
        domain::CardRef r;
        r.ID = std::string(card_id);
        r.Source = d->Ref.Kind;
        r.Scope = scope;
        r.Order = order;
        l.card_refs->push_back(std::move(r));
      }
      l.mounts = MountsFromCardRefs(*l.card_refs);
      // The rebuild above left every mount with bare fields, so the descriptor's title, icon and
      // visual are put back for this card. The result is copied after that, so the caller gets the
      // full mount.
      for (domain::AgentComponentMount& m : l.mounts) {
        if (m.CardID != card_id) continue;
        m.Title = d->Title;
        m.Icon = d->Icon;
        m.Visual = d->Visual;
        m.Kind = d->Ref.Kind;
        m.UpdatedAt = now;
        result = m;
        break;
      }
    } else {
      auto it = std::find_if(l.mounts.begin(), l.mounts.end(),
                             [&](const domain::AgentComponentMount& m) { return m.CardID == card_id; });
      if (it != l.mounts.end()) {
        if (enabled) it->Enabled = true;
        it->Order = order;
        it->Scope = scope;
        it->Title = d->Title;
        it->Icon = d->Icon;
        it->Visual = d->Visual;
        it->Kind = d->Ref.Kind;
        it->UpdatedAt = now;
        result = *it;
      } else {
        domain::AgentComponentMount m;
        m.MountID = ctx->NewID().String();
        m.CardID = std::string(card_id);
        m.Kind = d->Ref.Kind;
        m.Enabled = true;
        m.Order = order;
        m.Scope = scope;
        m.Title = d->Title;
        m.Icon = d->Icon;
        m.Visual = d->Visual;
        m.MountedAt = now;
        m.UpdatedAt = now;
        result = m;
        l.mounts.push_back(std::move(m));
      }
    }
    return true;
  });

  // A failed dependency leaves the card's own mount applied; it still gets
  // its epilogue so that the revision, the snapshot and the document follow.
  zb::Status deps = MountDependenciesNoting(ctx, card_id, visited, refused);
  // Each dependency has run its own epilogue by now, so mounting A with one missing dependency B
  // saves twice, for B and then for A. Only the first save error is kept, and it stays set even if
  // a later save succeeds, so HandleMount still takes everything back.
  if (zb::Status saved = Epilogue(ctx, true); !saved && !refused) refused = saved.error();
  if (!deps) return zb::Fail(deps.error());
  return result;
}

zb::Status Components::MountDependencies(const wa::ContextPtr& ctx, std::string_view card_id,
                                         std::set<std::string>& visited, std::optional<zb::Error>& refused) {
  return MountDependenciesNoting(ctx, card_id, visited, refused);
}

zb::Status Components::MountDependenciesNoting(const wa::ContextPtr& ctx, std::string_view card_id,
                                               std::set<std::string>& visited, std::optional<zb::Error>& refused) {
  std::optional<domain::ComponentDescriptor> d = Describe(ctx, card_id);
  if (!d) return zb::Fail(Err(kErrUnresolved, Q(card_id)));
  for (const std::string& dep : RequiredDependencies(*d)) {
    // An enabled dependency keeps its scope and order. A missing or disabled one is mounted with
    // order 0 and kScopeDependency, which also replaces the scope of a disabled entry. The first
    // failure ends the loop, and dependencies mounted before it stay.
    if (CardRefEnabled(dep)) continue;
    zb::Result<domain::AgentComponentMount> m = MountNoting(ctx, dep, true, 0, kScopeDependency, visited, refused);
    if (!m) {
      return zb::Fail(zb::Error::Wrap(
          fmt::format(fmt::runtime(kErrMountDependency), Q(dep), Q(card_id), m.error().Text()), m.error()));
    }
  }
  return {};
}

zb::Result<domain::AgentComponentUnmountResp> Components::HandleUnmount(const wa::ContextPtr& ctx,
                                                                        std::string_view card_id, bool confirm) {
  if (card_id.empty()) return zb::Fail(zb::Error(std::string(kErrUnmountCardRequired)));
  if (zb::Status st = RequireWorktreeUnmountConfirm(card_id, confirm); !st) return zb::Fail(st.error());
  const Before before = Remember();
  if (card_id == kWorktreeModeCard && confirm) {
    if (zb::Status st = ExitWorktreeMode(ctx); !st) return zb::Fail(st.error());
  }
  // The protection check asks for the card's descriptor, which may wait, so
  // it runs outside the edit; the removal then applies only while the entry
  // still has the scope that was checked (a skill mount of a running turn
  // may have changed it meanwhile), else the checks run again.
  for (bool stale = true; stale;) {
    std::optional<std::string> scope = EntryScope(Read(), card_id);
    if (!scope) return zb::Fail(Err(kErrUnmountNotMounted, Q(card_id)));
    if (Protected(ctx, card_id, *scope)) return zb::Fail(Err(kErrUnmountProtected, Q(card_id)));
    stale = false;
    (void)Modify([&](MountLists& l) {
      // Example: the scope checked was kScopeUser, and before the edit the entry became
      // kScopeBuiltin. The edit then changes nothing, and the next round runs the protection check
      // against the new scope. If the entry has vanished, the next round reports it as not
      // mounted.
      if (EntryScope(l, card_id) != scope) {
        stale = true;
        return false;
      }
      if (l.card_refs) {
        std::erase_if(*l.card_refs, [&](const domain::CardRef& r) { return r.ID == card_id; });
        l.mounts = MountsFromCardRefs(*l.card_refs);
      } else {
        std::erase_if(l.mounts, [&](const domain::AgentComponentMount& m) { return m.CardID == card_id; });
        // Removing a card while only mounts exist also creates the refs, so later edits work on
        // the refs.
        l.card_refs = CardRefsFromMounts(l.mounts);
      }
      return true;
    });
  }
  Bump();
  Invalidate(ctx);
  tools_refresh_.exchange(true);
  // Comes before the save, so the mode's cleared state and its removed dependencies go into the
  // same save as the unmount. If that save fails, TakeBack restores all of it from `before`.
  OnModeUnmounted(ctx, card_id, confirm);
  host_.Publish();
  zb::Status saved = host_.Save(ctx);
  if (!saved) return zb::Fail(TakeBack(ctx, before, revision_.load(), kPrefixComponentUnmount, saved.error()));
  host_.PushStatus(ctx);
  domain::AgentComponentUnmountResp resp;
  resp.CardID = std::string(card_id);
  return resp;
}

zb::Result<domain::AgentComponentSetEnabledResp> Components::HandleSetEnabled(
    const wa::ContextPtr& ctx, const domain::AgentComponentSetEnabledReq& req) {
  // As for an unmount: checked outside the edit, applied while the entry
  // still has the checked scope.
  const Before before = Remember();
  for (bool stale = true; stale;) {
    // An empty card id is treated like a card without an entry and gives the same "not mounted"
    // error.
    std::optional<std::string> scope = req.CardID.empty() ? std::nullopt : EntryScope(Read(), req.CardID);
    if (!scope) return zb::Fail(Err(kErrSetEnabledNotMounted, Q(req.CardID)));
    // Protection blocks only disabling; a protected card may be enabled at any time.
    if (!req.Enabled && Protected(ctx, req.CardID, *scope)) {
      return zb::Fail(Err(kErrSetEnabledProtected, Q(req.CardID)));
    }
    // Enabling a flow mode would leave two modes of one flow enabled.
    if (req.Enabled && !CardRefEnabled(req.CardID)) {
      if (std::optional<std::string> active = ConflictingFlowMode(req.CardID)) {
        return zb::Fail(Err(kErrSetEnabledFlow, Q(req.CardID), Q(*active)));
      }
    }
    const std::string now = Now();
    stale = false;
    (void)Modify([&](MountLists& l) {
      if (EntryScope(l, req.CardID) != scope) {
        stale = true;
        return false;
      }
      if (l.card_refs) {
        for (domain::CardRef& r : *l.card_refs) {
          if (r.ID == req.CardID) {
            r.Disabled = !req.Enabled;
            break;
          }
        }
        l.mounts = MountsFromCardRefs(*l.card_refs);
      } else {
        // The mounts are changed in place and no refs are made here, because the Epilogue below
        // derives them from these mounts.
        for (domain::AgentComponentMount& m : l.mounts) {
          if (m.CardID == req.CardID) {
            m.Enabled = req.Enabled;
            m.UpdatedAt = now;
            break;
          }
        }
      }
      return true;
    });
  }
  if (zb::Status saved = Epilogue(ctx, true); !saved) {
    return zb::Fail(TakeBack(ctx, before, revision_.load(), kPrefixComponentSetEnabled, saved.error()));
  }
  domain::AgentComponentSetEnabledResp resp;
  const MountLists after = Read();
  if (const domain::AgentComponentMount* m = FindMount(after.mounts, req.CardID)) resp.Mount = *m;
  return resp;
}

domain::AgentComponentListResp Components::HandleList(const wa::PureContextPtr& ctx) const {
  std::shared_ptr<const MountLists> l = Lists();
  domain::AgentComponentListResp resp;
  // Without refs the stored mounts are returned as they are, and no descriptor is asked for.
  if (!l->card_refs) {
    resp.Items = l->mounts;
    return resp;
  }
  for (const domain::CardRef& r : *l->card_refs) {
    // The ref decides flag, order and scope, and the stored mount supplies the remaining fields.
    // The descriptor then overrides kind, title, icon and visual; without one the stored values
    // stay, which for a rebuilt mount means the card id as title.
    const domain::AgentComponentMount* found = FindMount(l->mounts, r.ID);
    domain::AgentComponentMount m = found ? *found : domain::AgentComponentMount{};
    m.CardID = r.ID;
    m.Enabled = !r.Disabled;
    m.Order = r.Order;
    m.Scope = r.Scope;
    if (m.MountID.empty()) m.MountID = r.ID;
    if (std::optional<domain::ComponentDescriptor> d = Describe(ctx, r.ID)) {
      m.Kind = d->Ref.Kind;
      m.Title = d->Title;
      m.Icon = d->Icon;
      m.Visual = d->Visual;
    }
    resp.Items.push_back(std::move(m));
  }
  return resp;
}

bool Components::EnsureCardMounted(const wa::ContextPtr& ctx, std::string_view card_id, std::string_view scope,
                                   bool want) {
  // False means "nothing to do" and not "unmount".
  if (!want) return false;
  const std::string now = Now();
  const bool changed = Modify([&](MountLists& l) {
    if (l.card_refs) {
      auto it = std::find_if(l.card_refs->begin(), l.card_refs->end(),
                             [&](const domain::CardRef& r) { return r.ID == card_id; });
      if (it != l.card_refs->end()) {
        // An enabled card is left untouched and reported as unchanged, so repeated calls cause no
        // new revision. The scope argument applies only to a new entry; a disabled one is switched
        // on and keeps its scope.
        if (!it->Disabled) return false;
        it->Disabled = false;
      } else {
        domain::CardRef r;
        r.ID = std::string(card_id);
        r.Scope = std::string(scope);
        l.card_refs->push_back(std::move(r));
      }
      l.mounts = MountsFromCardRefs(*l.card_refs);
    } else {
      auto it = std::find_if(l.mounts.begin(), l.mounts.end(),
                             [&](const domain::AgentComponentMount& m) { return m.CardID == card_id; });
      if (it != l.mounts.end()) {
        if (it->Enabled) return false;
        it->Enabled = true;
      } else {
        domain::AgentComponentMount m;
        m.MountID = std::string(card_id);
        m.CardID = std::string(card_id);
        m.Scope = std::string(scope);
        m.Enabled = true;
        m.MountedAt = m.UpdatedAt = now;
        l.mounts.push_back(std::move(m));
      }
      l.card_refs = CardRefsFromMounts(l.mounts);
    }
    return true;
  });
  // Publishing and saving are left to the caller, so that several cards can share one save, as in
  // HandleBindApp.
  if (!changed) return false;
  Bump();
  Invalidate(ctx);
  return true;
}

// ---- Modes ----

std::optional<std::string> Components::ConflictingFlowMode(std::string_view card_id) const {
  std::optional<std::string> flow = BuiltinModeFlow(card_id);
  if (!flow) return std::nullopt;
  std::shared_ptr<const MountLists> l = Lists();
  // While only mounts exist no conflict is reported, as the search goes over the refs.
  if (!l->card_refs) return std::nullopt;
  for (const domain::CardRef& r : *l->card_refs) {
    if (r.ID == card_id || r.Disabled) continue;
    // `flow` holds a value at this point, so cards without a flow, whose result is nullopt, never
    // match. The card itself was skipped above, so a mode does not conflict with its own entry.
    if (BuiltinModeFlow(r.ID) == flow) return r.ID;
  }
  return std::nullopt;
}

bool Components::CardIsMode(const wa::PureContextPtr& ctx, std::string_view card_id) const {
  if (std::optional<domain::ComponentDescriptor> d = Describe(ctx, card_id)) return d->Ref.Kind == kKindMode;
  return card_id.starts_with(kPrefixMode);
}

bool Components::EnsureModeActive(const wa::ContextPtr& ctx, std::string_view card_id) {
  std::optional<domain::ComponentDescriptor> d = Describe(ctx, card_id);
  if (!d) return false;
  bool changed = false;
  // The conflicting mode goes first, together with its required cards. A card that both modes
  // require is removed by this step and mounted again by the next; in the other order the new mode
  // would lose it.
  if (std::optional<std::string> active = ConflictingFlowMode(card_id)) changed |= DeactivateMode(ctx, *active);
  for (const std::string& dep : RequiredDependencies(*d)) changed |= EnsureCardMounted(ctx, dep, kScopeUser, true);
  changed |= EnsureCardMounted(ctx, card_id, kScopeUser, true);
  return changed;
}

bool Components::DeactivateMode(const wa::PureContextPtr& ctx, std::string_view card_id) {
  std::vector<std::string> removal{std::string(card_id)};
  if (std::optional<domain::ComponentDescriptor> d = Describe(ctx, card_id)) {
    for (std::string& dep : RequiredDependencies(*d)) removal.push_back(std::move(dep));
  }
  // One edit removes the mode and its required cards, so readers do not see the mode gone with its
  // cards still mounted. Entries of scope kScopeBuiltin stay. The mode's goal, workflow or
  // scheduler is not cleared here; OnModeUnmounted does that.
  if (!RemoveModeMountedCards(removal)) return false;
  Bump();
  Invalidate(ctx);
  return true;
}

bool Components::RemoveModeMountedCards(const std::vector<std::string>& card_ids) {
  return Modify([&](MountLists& l) {
    bool removed = false;
    for (const std::string& id : card_ids) {
      if (l.card_refs) {
        // Takes the first entry outside the builtin scope for each id. An id without one is
        // skipped, and the result is true if at least one id was removed.
        auto it = std::find_if(l.card_refs->begin(), l.card_refs->end(),
                               [&](const domain::CardRef& r) { return r.ID == id && r.Scope != kScopeBuiltin; });
        if (it == l.card_refs->end()) continue;
        l.card_refs->erase(it);
        l.mounts = MountsFromCardRefs(*l.card_refs);
      } else {
        auto it = std::find_if(l.mounts.begin(), l.mounts.end(), [&](const domain::AgentComponentMount& m) {
          return m.CardID == id && m.Scope != kScopeBuiltin;
        });
        if (it == l.mounts.end()) continue;
        l.mounts.erase(it);
        l.card_refs = CardRefsFromMounts(l.mounts);
      }
      removed = true;
    }
    return removed;
  });
}

void Components::OnModeUnmounted(const wa::ContextPtr& ctx, std::string_view card_id, bool delete_memory) {
  if (card_id == kMemoryModeCard) {
    // Only a confirmed unmount deletes what the memory stored.
    host_.MemorySync(ctx, false, delete_memory);
    return;
  }
  if (card_id == kWorktreeModeCard) return;
  // HandleUnmount comes here for every card, not only for modes. At most one of the three flags is
  // true, and for any other card all are false, while the required cards below are removed all the
  // same.
  session_.ForgetModeOwnedState(card_id == kGoalModeCard, card_id == kWorkflowModeCard, card_id == kSchedulerModeCard);
  std::optional<domain::ComponentDescriptor> d = Describe(ctx, card_id);
  if (!d) return;
  for (const std::string& dep : RequiredDependencies(*d)) RemoveModeMountedCards({dep});
  Bump();
  Invalidate(ctx);
}

zb::Result<domain::AgentModesUnloadAllResp> Components::HandleModesUnloadAll(const wa::ContextPtr& ctx) {
  domain::AgentModesUnloadAllResp resp;
  const Before before = Remember();
  // `before` is a copy, so the loops below can change the live lists while the ids come from a
  // fixed state.
  const MountLists& l = before.lists;
  std::vector<std::string> enabled;
  if (l.card_refs) {
    for (const domain::CardRef& r : *l.card_refs) {
      if (!r.Disabled) enabled.push_back(r.ID);
    }
  } else {
    for (const domain::AgentComponentMount& m : l.mounts) {
      if (m.Enabled) enabled.push_back(m.CardID);
    }
  }
  for (const std::string& id : enabled) {
    if (CardIsMode(ctx, id)) resp.Unloaded.push_back(id);
  }
  for (const std::string& id : resp.Unloaded) {
    DeactivateMode(ctx, id);
    // Passing false keeps what the memory has stored, as nobody confirmed its deletion here.
    OnModeUnmounted(ctx, id, false);
  }
  // Without an enabled mode nothing was changed, so the call ends without a new revision or a
  // save.
  if (resp.Unloaded.empty()) return resp;
  Bump();
  Invalidate(ctx);
  tools_refresh_.exchange(true);
  host_.Publish();
  zb::Status saved = host_.Save(ctx);
  if (!saved) return zb::Fail(TakeBack(ctx, before, revision_.load(), kPrefixModesUnloadAll, saved.error()));
  host_.PushStatus(ctx);
  return resp;
}

}  // namespace quillnest::agent::components
