// The manifest security rules, the dependency cycle walk, the bundle
// permission expansion and origin precedence.
#include "pkg/actor/appmanager/security/security.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "pkg/actor/appmanager/bundles/bundles.h"
#include "pkg/appbinding/bindings.h"
#include "pkg/appbinding/catalogue.h"
#include "zarvo/base/text.h"

namespace quillnest::appmanager::security {

namespace zb = zarvo::base;
using zb::Quote;

namespace {

constexpr std::string_view kPluginPrefix = "plugin.";

zb::Status Denied(std::string_view code, std::string detail) {
  return zb::Fail(appbinding::Deny(std::string(code), std::move(detail)));
}

std::string NotDeclaredDependency(std::string_view entry) {
  return fmt::format(
      "permission {} references a plugin that is not a declared dependency; add a dependency block for it",
      Quote(entry));
}

bool Declared(const std::vector<std::string>& permissions, std::string_view p) {
  return std::find(permissions.begin(), permissions.end(), p) != permissions.end();
}

zb::Status Visit(const state::RecordTable& records, const domain::AppManifest& candidate, const std::string& id,
                 std::vector<std::string>& path) {
  if (std::find(path.begin(), path.end(), id) != path.end()) {
    std::string joined;
    for (const std::string& p : path) joined += (joined.empty() ? "" : " -> ") + p;
    return Denied(kDeniedDependencyMissing, fmt::format("dependency cycle detected: {} -> {}", joined, id));
  }
  path.push_back(id);
  const std::vector<domain::AppDependency>* deps = nullptr;
  if (id == candidate.ID) {
    deps = &candidate.Dependencies;
  } else if (auto it = records.find(id); it != records.end()) {
    deps = &it->second.Manifest.Dependencies;
  }
  if (deps) {
    for (const domain::AppDependency& d : *deps) {
      if (zb::Status st = Visit(records, candidate, d.ID, path); !st) return st;
    }
  }
  path.pop_back();
  return {};
}

}  // namespace

zb::Status ValidateManifestSecurity(const state::RecordTable& records, const domain::AppManifest& m) {
  for (const std::string& p : m.Permissions) {
    if (p.empty() || p.starts_with(kPluginPrefix) || appbinding::IsKnownHostCapability(p)) continue;
    return Denied(
        kDeniedPermission,
        fmt::format(
            "manifest declares unknown host capability {}; see the host capability catalog for recognized values",
            Quote(p)));
  }
  for (const domain::AppCallableDescriptor& c : m.Callables) {
    if (!c.Permission.empty() && !Declared(m.Permissions, c.Permission)) {
      return Denied(kDeniedPermission,
                    fmt::format("callable {} requires undeclared permission {}", Quote(c.ID), Quote(c.Permission)));
    }
  }
  for (const domain::AppEventDescriptor& e : m.Events) {
    if (!e.Permission.empty() && !Declared(m.Permissions, e.Permission)) {
      return Denied(kDeniedPermission,
                    fmt::format("event {} requires undeclared permission {}", Quote(e.ID), Quote(e.Permission)));
    }
  }
  for (const std::string& p : m.Permissions) {
    if (!p.starts_with(kPluginPrefix)) continue;
    const bool named = std::any_of(m.Dependencies.begin(), m.Dependencies.end(), [&](const domain::AppDependency& d) {
      return p.starts_with(fmt::format("{}{}.", kPluginPrefix, d.ID));
    });
    if (!named) return Denied(kDeniedDependencyMissing, NotDeclaredDependency(p));
  }
  for (const domain::AppDependency& d : m.Dependencies) {
    auto it = records.find(d.ID);
    if (it == records.end()) return Denied(kDeniedDependencyMissing, "dependency not registered: " + d.ID);
    const state::AppRecord& reg = it->second;
    if (!d.Version.empty() && d.Version != reg.Manifest.Version) {
      return Denied(kDeniedDependencyMissing, fmt::format("dependency {} version {} does not match registered {}",
                                                          Quote(d.ID), Quote(d.Version), Quote(reg.Manifest.Version)));
    }
    if (!d.Hash.empty() && d.Hash != reg.PackageHash) {
      return Denied(kDeniedDependencyMissing, fmt::format("dependency {} hash mismatch", Quote(d.ID)));
    }
  }
  if (zb::Status st = DetectDependencyCycle(records, m); !st) return st;
  if (zb::Result<std::vector<std::string>> expanded = ExpandBundlePermissions(records, m); !expanded) {
    return zb::Fail(expanded.error());
  }
  for (const domain::AppSchemaRef& s : m.Schemas) {
    if (s.Name.empty()) return Denied(kDeniedManifestInvalid, "schema ref missing name");
  }
  for (const domain::AppEntrypoint& e : m.Entrypoints) {
    if (e.Kind.empty() || e.ID.empty()) return Denied(kDeniedManifestInvalid, "entrypoint requires kind and id");
  }
  return {};
}

zb::Status DetectDependencyCycle(const state::RecordTable& records, const domain::AppManifest& manifest) {
  std::vector<std::string> path;
  return Visit(records, manifest, manifest.ID, path);
}

zb::Result<std::vector<std::string>> ExpandBundlePermissions(const state::RecordTable& records,
                                                             const domain::AppManifest& m) {
  const bool any = std::any_of(m.Permissions.begin(), m.Permissions.end(),
                               [](const std::string& p) { return p.starts_with(kPluginPrefix); });
  if (!any) return m.Permissions;
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](std::string p) {
    if (seen.insert(p).second) out.push_back(std::move(p));
  };
  for (const std::string& entry : m.Permissions) {
    if (!entry.starts_with(kPluginPrefix)) {
      add(entry);
      continue;
    }
    // The declared dependency whose prefix begins the entry, leaving a name;
    // the longest id wins, the first declared among equals.
    const domain::AppDependency* dep = nullptr;
    for (const domain::AppDependency& d : m.Dependencies) {
      const std::string prefix = fmt::format("{}{}.", kPluginPrefix, d.ID);
      if (prefix.size() < entry.size() && entry.starts_with(prefix) && (!dep || d.ID.size() > dep->ID.size())) dep = &d;
    }
    if (!dep) return zb::Fail(Denied(kDeniedDependencyMissing, NotDeclaredDependency(entry)).error());
    const std::string name = entry.substr(kPluginPrefix.size() + dep->ID.size() + 1);
    auto it = records.find(dep->ID);
    if (it == records.end())
      return zb::Fail(Denied(kDeniedDependencyMissing, "dependency not registered: " + dep->ID).error());
    const domain::AppManifest& reg = it->second.Manifest;
    const std::map<std::string, std::vector<std::string>> slugs = bundles::BundleSlugMap(reg.Bundles);
    auto bundle = slugs.find(name);
    if (bundle == slugs.end()) {
      add(entry);
      continue;
    }
    const bool is_callable = std::any_of(reg.Callables.begin(), reg.Callables.end(),
                                         [&](const domain::AppCallableDescriptor& c) { return c.ID == name; });
    if (is_callable) {
      return zb::Fail(
          Denied(kDeniedPermission,
                 fmt::format("permission {} is ambiguous: {} is both a bundle and a callable of dependency {}; "
                             "rename one of them",
                             Quote(entry), Quote(name), Quote(dep->ID)))
              .error());
    }
    if (bundle->second.empty()) {
      return zb::Fail(
          Denied(kDeniedDependencyMissing,
                 fmt::format("permission {} grants nothing: bundle {} of dependency {} declares no callables",
                             Quote(entry), Quote(name), Quote(dep->ID)))
              .error());
    }
    for (const std::string& callable : bundle->second) add(fmt::format("{}{}.{}", kPluginPrefix, dep->ID, callable));
  }
  return out;
}

int OriginRank(std::string_view origin) {
  if (origin == "builtin") return 1;
  if (origin == "project") return 3;
  return 2;
}

zb::Status CheckOriginOverride(const state::RecordTable& records, std::string_view app_id, std::string_view origin) {
  auto it = records.find(std::string(app_id));
  if (it == records.end()) return {};
  std::string existing = it->second.Origin;
  if (existing != "builtin" && existing != "project") existing = "user";
  if (OriginRank(origin) < OriginRank(existing)) {
    return Denied(kDeniedPermission, fmt::format("app {} origin {} cannot override existing origin {}", Quote(app_id),
                                                 Quote(origin), Quote(existing)));
  }
  return {};
}

}  // namespace quillnest::appmanager::security
