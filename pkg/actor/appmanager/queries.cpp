// The read-only calls (status list and get, bundle components) and the
// small helpers handlers share: caller identity and callable lookup.
#include <algorithm>

#include "pkg/actor/appmanager/bundles/bundles.h"
#include "pkg/actor/appmanager/impl.h"
#include "zarvo/base/text.h"

namespace quillnest::appmanager {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

// What the app declares comes from the manifest, what became of it from the record. `Dependencies`
// and `Dependents` stay empty here; `List` and `Get` fill them. `r` may be a default record, whose
// blank state `EffectiveState` turns into a reported one.
domain::AppStatus StatusFromRecord(const domain::AppManifest& m, const state::AppRecord& r) {
  domain::AppStatus s;
  s.ID = m.ID;
  s.Name = m.Name;
  s.Runtime = m.Runtime;
  s.State = state::EffectiveState(r.State);
  s.Version = m.Version;
  s.Namespace = m.Namespace;
  s.PackageHash = r.PackageHash;
  s.ArtifactHash = r.ArtifactHash;
  s.Generation = r.Generation;
  s.Error = r.Error;
  s.SchemaDescriptors = r.SchemaDescriptors;
  s.Callables = m.Callables;
  s.Events = m.Events;
  s.Bundles = m.Bundles;
  s.Entrypoints = m.Entrypoints;
  s.Permissions = m.Permissions;
  // Blank permissions are dropped here but stay in `Permissions`: {"fs.read", "", "app.state"}
  // grants {"app.state", "fs.read"}. Repeated ones are kept.
  for (const std::string& p : m.Permissions) {
    if (!p.empty()) s.GrantedCapabilities.push_back(p);
  }
  std::sort(s.GrantedCapabilities.begin(), s.GrantedCapabilities.end());
  s.BackendPort = static_cast<std::int32_t>(r.BackendPort.v);
  s.BackendURL = r.BackendUrl;
  s.SignedBy = r.Signer;
  s.Origin = r.Origin;
  return s;
}

domain::AppManagerListResp Actor::Impl::List() {
  // The statuses are made under `mu` straight from the tables: copying whole
  // records out first would copy their modules and assets too.
  domain::AppManagerListResp out;
  // The dependencies turned round in the same pass, which saves a scan of the whole table per app.
  // The set sorts the dependents and holds an app once even if it names a dependency twice.
  std::map<std::string, std::set<std::string>> dependents;
  {
    // Used for an app without a record. Being a named const object, it lets the conditional below
    // yield a reference; a temporary in its place would make the other branch copy the whole
    // record.
    static const state::AppRecord kNoRecord;
    std::lock_guard lk(mu);
    out.Items.reserve(apps.size());
    for (const auto& [id, m] : apps) {
      auto r = records.find(id);
      domain::AppStatus s = StatusFromRecord(m, r == records.end() ? kNoRecord : r->second);
      s.Dependencies = m.Dependencies;
      out.Items.push_back(std::move(s));
      for (const domain::AppDependency& d : m.Dependencies) {
        if (d.ID != id) dependents[d.ID].insert(id);
      }
    }
  }
  std::sort(out.Items.begin(), out.Items.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  for (domain::AppStatus& s : out.Items) {
    // Dependencies on ids that are not in `apps` also land in the map, but no status asks for
    // them.
    if (auto it = dependents.find(s.ID); it != dependents.end())
      s.Dependents.assign(it->second.begin(), it->second.end());
  }
  return out;
}

zb::Result<domain::AppManagerGetResp> Actor::Impl::Get(const std::string& id) {
  domain::AppManagerGetResp out;
  {
    static const state::AppRecord kNoRecord;
    std::lock_guard lk(mu);
    auto m = apps.find(id);
    if (m == apps.end()) return zb::Fail(zb::Errorf("appmanager: app {} not found", zb::Quote(id)));
    auto r = records.find(id);
    out.Status = StatusFromRecord(m->second, r == records.end() ? kNoRecord : r->second);
    out.Status.Dependencies = m->second.Dependencies;
  }
  // Called after the block above has released `mu`, because `DependentsOf` takes it itself. The
  // dependents therefore come from a second look at the tables.
  out.Status.Dependents = DependentsOf(id);
  return out;
}

std::vector<std::string> Actor::Impl::DependentsOf(const std::string& app_id) {
  std::lock_guard lk(mu);
  return DependentsOfLocked(app_id);
}

// The caller must hold `mu`. An app is added once however often it names `app_id`, and an unknown
// `app_id` gives an empty list, not an error.
std::vector<std::string> Actor::Impl::DependentsOfLocked(const std::string& app_id) {
  std::vector<std::string> out;
  for (const auto& [id, m] : apps) {  // byte order: the map's
    if (id == app_id) continue;
    if (std::any_of(m.Dependencies.begin(), m.Dependencies.end(),
                    [&](const domain::AppDependency& d) { return d.ID == app_id; })) {
      out.push_back(id);
    }
  }
  return out;
}

std::vector<domain::ComponentDescriptor> Actor::Impl::AppBundleDescriptors() {
  std::lock_guard lk(mu);
  // Holds pointers into `records`, so `mu` has to stay locked until `BundleDescriptors` has
  // returned. The manifest is the record's own copy, not the one in `apps`.
  std::vector<std::pair<std::string, const domain::AppManifest*>> live;
  for (const auto& [id, r] : records) {
    if (state::IsLiveState(r.State) && !r.Manifest.Bundles.empty()) live.emplace_back(id, &r.Manifest);
  }
  return bundles::BundleDescriptors(live);
}

zb::Result<domain::AppManagerComponentGetResp> Actor::Impl::ComponentGet(const std::string& card_id) {
  // The list is built anew for this call and lives until the loop ends, so the match can be moved
  // out of it.
  for (domain::ComponentDescriptor& d : AppBundleDescriptors()) {
    if (d.Ref.CardID == card_id) return domain::AppManagerComponentGetResp{.Component = std::move(d)};
  }
  return zb::Fail(
      zb::Errorf("appmanager: component {} not found (app bundles are virtual: the id exists only while its app "
                 "artifact is loaded)",
                 zb::Quote(card_id)));
}

CallerIdentity ResolveCallerWorkspace(const wa::PureContextPtr& ctx, std::string agent_id, std::string role,
                                      std::string project_id, std::string workspace_id) {
  // Four strings in the order agent, role, project, workspace: swapping two would still compile.
  CallerIdentity out{std::move(agent_id), std::move(role), std::move(project_id), std::move(workspace_id)};
  // A null context yields a zero identity and so takes the same path as a context without one.
  const wendrel::id::Identity id = ctx ? ctx->Identity() : wendrel::id::Identity{};
  if (ctx && !id.IsZero()) {
    if (!id.Subject.empty()) out.AgentID = id.Subject;
    if (!id.Role.Text().empty()) out.Role = id.Role.Text();
    // With a runtime identity the workspace passed in is dropped, while the project stays as
    // given: "P" and "W" become "P" and "".
    out.WorkspaceID.clear();
    return out;
  }
  // A role a caller merely claims grants nothing.
  out.Role.clear();
  return out;
}

// Ids are compared exactly, case included, and the first match wins. The descriptor is returned as
// a copy, so it does not depend on the manifest staying alive.
zb::Result<domain::AppCallableDescriptor> LookupCallable(const domain::AppManifest& manifest,
                                                         std::string_view callable_id) {
  for (const domain::AppCallableDescriptor& c : manifest.Callables) {
    if (c.ID == callable_id) return c;
  }
  return zb::Fail(
      zb::Errorf("appmanager: callable {} not found in app {}", zb::Quote(callable_id), zb::Quote(manifest.ID)));
}

}  // namespace quillnest::appmanager
