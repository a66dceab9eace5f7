// The plug-in card source, and the service query the outside sources share.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/project/mounts/agent_external_card.h"
#include "pkg/actor/project/core/call_helpers.h"
#include "pkg/fileops/replace_file.h"
#include "pkg/actor/project/mounts/outside_cards.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/timeutil/timeutil.h"
#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/invoke/call.h"
#include "zarvo/transport/json.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace fs = std::filesystem;

namespace {

namespace pluginmsg {
constexpr std::string_view kInvalidID = "plugin external card: invalid id {}";
constexpr std::string_view kReadArchive = "plugin external card: read archive {}: {}";
constexpr std::string_view kNotFound = "plugin external card: plugin not found";
constexpr std::string_view kCreateDir = "plugin external card: create dir {}: {}";
constexpr std::string_view kWriteArchive = "plugin external card: write archive {}: {}";
constexpr std::string_view kDeleteArchive = "plugin external card: delete archive {}: {}";
constexpr std::string_view kDefaultInstalled =
    "---\nid: {}\ntags: [__builtin_plugin__, plugin, component, capability, installed]\ndata:\n  componentKind: "
    "capability\n  source: pluginhost\n  pluginId: {}\n---\n\n# {}\n\n- ID: {}\n- Version: {}\n- Namespace: {}\n- "
    "Status: {}\n";
constexpr std::string_view kDefaultDev =
    "---\nid: {}\ntags: [__builtin_plugin__, plugin, component, capability, dev]\ndata:\n  componentKind: "
    "capability\n  source: pluginhost\n  pluginId: {}\n---\n\n# {}\n\nDev plugin at {}\n";
}  // namespace pluginmsg

using AnyMap = std::map<std::string, zs::Any>;

struct PluginInfo {
  std::string id, name, version, ns, status, loaded_at;
};
struct DevApp {
  std::string name, path;
};

// A text member of a decoded JSON object; keys differing only in case
// count as the same, as the services' own decoders read them.
std::string Text(const AnyMap& m, std::string_view key) {
  for (const auto& [k, v] : m) {
    if (k.size() != key.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size(); ++i) same = same && std::tolower(k[i]) == std::tolower(key[i]);
    if (!same) continue;
    if (const auto* s = v.Get<std::string>()) return *s;
  }
  return {};
}

std::vector<PluginInfo> ListInstalledPlugins(const wa::PureContextPtr& ctx) {
  std::optional<zs::Any> reply = QueryServiceJSON(ctx, "pluginhost", "pluginhost.list_plugins");
  std::vector<PluginInfo> out;
  if (!reply) return out;
  const std::vector<zs::Any>* list = reply->Get<std::vector<zs::Any>>();
  if (const auto* obj = reply->Get<AnyMap>()) {
    if (auto it = obj->find("Plugins"); it != obj->end()) list = it->second.Get<std::vector<zs::Any>>();
  }
  if (list == nullptr) return out;
  for (const zs::Any& e : *list) {
    const auto* m = e.Get<AnyMap>();
    if (m == nullptr) continue;
    PluginInfo p{Text(*m, "ID"),        Text(*m, "Name"),   Text(*m, "Version"),
                 Text(*m, "Namespace"), Text(*m, "Status"), Text(*m, "LoadedAt")};
    // The zero time stands for "unknown".
    if (p.loaded_at.starts_with("0001-01-01")) p.loaded_at.clear();
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<DevApp> DevAppMounts(const wa::PureContextPtr& ctx) {
  std::optional<zs::Any> reply = QueryServiceJSON(ctx, "workspace", "workspace.list_project");
  std::vector<DevApp> out;
  if (!reply) return out;
  zb::Result<std::string> json = zarvo::transport::MarshalJSON(*reply);
  domain::ProjectRefListResp list;
  if (!json || !zarvo::transport::UnmarshalJSON(*json, list)) return out;
  for (const domain::ProjectRef& p : list.Items) {
    if (p.AppKind == "dev-app") out.push_back({p.Name, p.Path});
  }
  std::stable_sort(out.begin(), out.end(), [](const DevApp& a, const DevApp& b) {
    return SanitizePathSegment(a.name) < SanitizePathSegment(b.name);
  });
  return out;
}

std::string FindDevDir(const std::vector<DevApp>& apps, std::string_view name) {
  for (const DevApp& a : apps) {
    if (SanitizePathSegment(a.name) == name) return a.path;
  }
  return {};
}

bool HasPlugin(const std::vector<DevApp>& apps, const std::vector<PluginInfo>& plugins, std::string_view name) {
  if (!FindDevDir(apps, name).empty()) return true;
  return std::any_of(plugins.begin(), plugins.end(),
                     [&](const PluginInfo& p) { return SanitizePathSegment(p.id) == name; });
}

zb::Result<std::string> PluginNameFromID(std::string_view id) {
  auto invalid = [&] { return zb::Fail(zb::Error(fmt::format(pluginmsg::kInvalidID, id))); };
  if (!id.starts_with(kPluginCardPrefix)) return invalid();
  const std::string_view name = id.substr(kPluginCardPrefix.size());
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || SanitizePathSegment(name) != name) {
    return invalid();
  }
  return std::string(name);
}

std::string ArchiveFile(std::string_view folder, std::string_view name) {
  return (fs::path(std::string(folder)) / ("plugin-" + SanitizePathSegment(name) + ".md")).string();
}

// The file's text; none when it does not exist.
zb::Result<std::optional<std::string>> ReadArchive(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return std::optional<std::string>();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return zb::Fail(zb::Error(
        fmt::format(pluginmsg::kReadArchive, path, std::error_code(errno, std::generic_category()).message())));
  }
  std::ostringstream s;
  s << in.rdbuf();
  return std::optional<std::string>(s.str());
}

domain::DadaVaveListItem PluginItem(std::string id, std::vector<std::string> tags, std::string created,
                                    const std::string& now, std::string plugin_id) {
  domain::DadaVaveListItem item;
  item.ID = std::move(id);
  item.Type = "capability";
  item.Source = "pluginhost";
  item.Storage = "external";
  item.Visibility = "component";
  item.Protected = true;
  item.Tags = std::move(tags);
  item.Created = std::move(created);
  item.Modified = now;
  item.Data = {{"componentKind", zs::Any("capability")},
               {"source", zs::Any("pluginhost")},
               {"storage", zs::Any("external")},
               {"visibility", zs::Any("component")},
               {"protected", zs::Any(true)},
               {"pluginId", zs::Any(std::move(plugin_id))}};
  return item;
}

}  // namespace

std::optional<zs::Any> QueryServiceJSON(const wa::PureContextPtr& ctx, std::string_view service,
                                        std::string_view call_id, std::chrono::nanoseconds limit) {
  if (!ctx) return std::nullopt;
  wa::RefPtr ref = ctx->LookupService(service);
  if (!ref) return std::nullopt;
  auto [limited, release] = LimitedContextWithRelease(ctx, limit);
  std::optional<zs::Any> out;
  if (zb::Result<wa::CallPtr> call = ref->Invoke(limited, call_id, zs::Any()); call) {
    if (zb::Result<zs::Any> v = (*call)->Final(limited); v && !v->IsNil()) {
      std::string json;
      if (const zs::Bytes* b = v->Get<zs::Bytes>()) {
        json = b->str();
      } else if (zb::Result<std::string> j = zarvo::transport::MarshalJSON(*v); j) {
        json = std::move(*j);
      }
      zs::Any decoded;
      if (!json.empty() && zarvo::transport::UnmarshalJSON(json, decoded)) out = std::move(decoded);
    }
    (void)(*call)->Close();
  }
  release();
  return out;
}

PluginExternalCardProvider::PluginExternalCardProvider(std::string data_dir) : data_dir_(std::move(data_dir)) {}

std::string PluginExternalCardProvider::DataFolder(std::string_view name) const {
  return (fs::path(data_dir_) / "data" / "plugins" / std::string(name)).string();
}

zb::Result<std::vector<domain::DadaVaveListItem>> PluginExternalCardProvider::List(const wa::PureContextPtr& ctx) {
  const std::string now = ListingTime(ctx);
  std::map<std::string, domain::DadaVaveListItem> items;
  for (const PluginInfo& p : ListInstalledPlugins(ctx)) {
    const std::string id = std::string(kPluginCardPrefix) + SanitizePathSegment(p.id);
    const std::string created = p.loaded_at.empty() ? now : timeutil::ToLocalISO(p.loaded_at);
    items.insert_or_assign(id, PluginItem(id, {"plugin", "component", "capability", "installed"}, created, now, p.id));
  }
  for (const DevApp& a : DevAppMounts(ctx)) {
    const std::string name = SanitizePathSegment(a.name);
    if (name.empty() || name.starts_with('.')) continue;
    const std::string id = std::string(kPluginCardPrefix) + name;
    if (auto it = items.find(id); it != items.end()) {
      std::vector<std::string>& tags = it->second.Tags;
      if (std::find(tags.begin(), tags.end(), "dev") == tags.end()) tags.emplace_back("dev");
      continue;
    }
    items.emplace(id, PluginItem(id, {"plugin", "component", "capability", "dev"}, now, now, name));
  }
  std::vector<domain::DadaVaveListItem> out;
  for (auto& [id, item] : items) out.push_back(std::move(item));
  return out;
}

zb::Result<std::string> PluginExternalCardProvider::Get(const wa::PureContextPtr& ctx, std::string_view id) {
  zb::Result<std::string> name = PluginNameFromID(id);
  if (!name) return zb::Fail(name.error());
  const std::vector<DevApp> apps = DevAppMounts(ctx);
  const std::string dev = FindDevDir(apps, *name);
  if (!dev.empty()) {
    zb::Result<std::optional<std::string>> text = ReadArchive(ArchiveFile(dev, *name));
    if (!text) return zb::Fail(text.error());
    if (*text) return **text;
  }
  zb::Result<std::optional<std::string>> text = ReadArchive(ArchiveFile(DataFolder(*name), *name));
  if (!text) return zb::Fail(text.error());
  if (*text) return **text;
  const std::vector<PluginInfo> plugins = ListInstalledPlugins(ctx);
  if (!HasPlugin(apps, plugins, *name)) return zb::Fail(zb::Error(std::string(pluginmsg::kNotFound)));
  for (const PluginInfo& p : plugins) {
    if (SanitizePathSegment(p.id) == *name) {
      return fmt::format(pluginmsg::kDefaultInstalled, p.name, p.id, p.name, p.id, p.version, p.ns, p.status);
    }
  }
  return fmt::format(pluginmsg::kDefaultDev, *name, *name, *name, dev.empty() ? DataFolder(*name) : dev);
}

zb::Status PluginExternalCardProvider::Save(const wa::PureContextPtr& ctx, std::string_view id, std::string_view text) {
  zb::Result<std::string> name = PluginNameFromID(id);
  if (!name) return zb::Fail(name.error());
  const std::vector<DevApp> apps = DevAppMounts(ctx);
  if (!HasPlugin(apps, ListInstalledPlugins(ctx), *name)) return zb::Fail(zb::Error(std::string(pluginmsg::kNotFound)));
  const std::string dev = FindDevDir(apps, *name);
  const std::string folder = dev.empty() ? DataFolder(*name) : dev;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return zb::Fail(zb::Error(fmt::format(pluginmsg::kCreateDir, folder, ec.message())));
  fs::permissions(folder, fs::perms(0755), ec);
  const std::string path = ArchiveFile(folder, *name);
  if (zb::Status st = fileops::ReplaceFile(path, text, 0644); !st) {
    return zb::Fail(zb::Error::Wrap(fmt::format(pluginmsg::kWriteArchive, path, st.error().Text()), st.error()));
  }
  return {};
}

zb::Status PluginExternalCardProvider::Delete(const wa::PureContextPtr& ctx, std::string_view id) {
  zb::Result<std::string> name = PluginNameFromID(id);
  if (!name) return zb::Fail(name.error());
  std::vector<std::string> paths;
  if (std::string dev = FindDevDir(DevAppMounts(ctx), *name); !dev.empty()) paths.push_back(ArchiveFile(dev, *name));
  paths.push_back(ArchiveFile(DataFolder(*name), *name));
  for (const std::string& path : paths) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return zb::Fail(zb::Error(fmt::format(pluginmsg::kDeleteArchive, path, ec.message())));
    }
  }
  return {};
}

}  // namespace quillnest::project
