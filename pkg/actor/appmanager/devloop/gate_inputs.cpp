// The collectors of the gates' inputs.
#include "pkg/actor/appmanager/devloop/gate_inputs.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "pkg/actor/appmanager/lifecycle/calls.h"
#include "pkg/actor/appmanager/packages/hash.h"
#include "pkg/actor/appmanager/project/reader.h"
#include "pkg/actor/project/api.h"
#include "pkg/codegen/generate/generate.h"
#include "pkg/codegen/sdk_workspace/sdk_workspace.h"
#include "pkg/codegen/vendor/vendor.h"
#include "pkg/domain/gen/filesystem.h"
#include "zarvo/base/text.h"

namespace quillnest::appmanager::devloop {
namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace fs = std::filesystem;

// Gathers what the gates judge from three places: the project actor's file calls, the local disk
// and the plug-in host. ProjectCaller goes through List and ReadText and hands failures back as
// errors, as ListPluginCallables does. The vendor, frontend and bundle collectors return no error:
// a failure there becomes an empty value, a page left out or an error text for the gates to weigh.
// Nothing is kept between calls.
constexpr std::string_view kCallListPlugins = "pluginhost.list_plugins";

// What the dev loop reads of the plug-in host's listing.
struct ListedPlugin {
  std::string ID;
  std::vector<std::string> Callables;
};
ZARVO_RECORD(ListedPlugin, "appmanager", ZARVO_FIELD(ID, "ID", R"(json:"ID")"),
             ZARVO_FIELD(Callables, "Callables", R"(json:"Callables")"));
struct ListedPlugins {
  std::vector<ListedPlugin> Plugins;
};
ZARVO_RECORD(ListedPlugins, "appmanager", ZARVO_FIELD(Plugins, "Plugins", R"(json:"Plugins")"));
struct EmptyRequest {};
// The call takes no arguments, so the record has no fields; it is registered as "listPluginsReq"
// of "pluginhost" rather than under its C++ name.
ZARVO_RECORD_AS(EmptyRequest, "listPluginsReq", "pluginhost");

// Sends one list request in the system role and parses the text reply into lines. `what` prefixes
// only a failed call; a reply that is not a string gets its own message naming the type received.
zb::Result<std::vector<project::ListLine>> List(const wa::PureContextPtr& ctx, const wa::RefPtr& project,
                                                const std::string& folder, int depth, std::string_view what) {
  domain::FileSystemListReq req;
  req.Path = folder;
  req.Depth = depth;
  req.NoIgnore = true;
  zb::Result<zarvo::schema::Any> got =
      lifecycle::CallAs(ctx, project, quillnest::project::kCallList, req, lifecycle::kRoleSystem);
  if (!got) return zb::Fail(zb::Wrapf(got.error(), "{}: {}", what, got.error().Text()));
  const std::string* text = got->Get<std::string>();
  if (!text) return zb::Fail(fmt::format("unexpected project.list response type {}", got->TypeName()));
  return project::ParseListLines(*text);
}

std::string ReadDisk(const fs::path& p, bool& ok) {
  std::ifstream in(p, std::ios::binary);
  // Taken right after opening, so an empty file gives "" with ok true and can be told apart from
  // one that could not be opened.
  ok = static_cast<bool>(in);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

zb::Result<std::string> ProjectCaller::ReadText(const std::string& path) const {
  return project::ReadProjectFile(ctx_, project_, path);
}

zb::Result<ProjectCaller::AppDef> ProjectCaller::ResolveSingleAppDef(const std::string& app_folder) const {
  zb::Result<std::vector<project::ListLine>> lines = List(ctx_, project_, app_folder, 1, "list project root");
  if (!lines) return zb::Fail(lines.error());
  std::vector<std::string> found;
  for (const project::ListLine& l : *lines) {
    if (!l.is_dir && l.name.ends_with(".appdef")) found.push_back(l.name);
  }
  // The listing's order must not show in the error text below, so the names are sorted before they
  // are joined.
  std::sort(found.begin(), found.end());
  if (found.empty()) return zb::Fail("no .appdef file found in project root");
  if (found.size() > 1) {
    std::string joined;
    for (const std::string& f : found) joined += (joined.empty() ? "" : ", ") + f;
    return zb::Fail(
        fmt::format("multiple .appdef files found: {}; gate requires a single authoritative .appdef", joined));
  }
  // Listed names are relative to app_folder, so a hit such as "sub/x.appdef" still gives a full
  // path here.
  zb::Result<std::string> text = ReadText(app_folder + "/" + found[0]);
  if (!text) return zb::Fail(zb::Wrapf(text.error(), "read {}: {}", found[0], text.error().Text()));
  return AppDef{*text, codegen::generate::AppDefHash(*text)};
}

zb::Result<std::map<std::string, std::string>> ProjectCaller::CollectGoSourceFiles(
    const std::string& app_folder) const {
  zb::Result<std::vector<project::ListLine>> lines = List(ctx_, project_, app_folder, -1, "list project files");
  if (!lines) return zb::Fail(lines.error());
  std::map<std::string, std::string> out;
  for (const project::ListLine& l : *lines) {
    // The prefix is tested on the relative path, so "vendor-sdk/a.go" is skipped while
    // "web/vendor-sdk/a.go" is kept. Go test files count as sources too.
    if (l.is_dir || !l.name.ends_with(".go") || l.name.starts_with("vendor-sdk/")) continue;
    zb::Result<std::string> text = ReadText(app_folder + "/" + l.name);
    // One unreadable file fails the whole collection, so a caller never gets a partial set of
    // sources.
    if (!text) return zb::Fail(zb::Wrapf(text.error(), "read {}: {}", l.name, text.error().Text()));
    out[l.name] = std::move(*text);
  }
  return out;
}

std::string HashString(std::string_view text) { return packages::Sha256Hex(text); }

std::pair<std::string, std::string> CollectVendorGateInputs(const std::string& root, const std::string& app_folder) {
  std::string stamp = codegen::vendor::ReadVendorStamp(app_folder);
  // An empty stamp stands for no SDK copy; returning here also spares the workspace and digest
  // work.
  if (stamp.empty()) return {};
  zb::Result<std::string> sdk = codegen::sdk::EnsureDevSDKWorkspace(root);
  // The stamp is kept and the digest left empty, a pair that CheckVendorGate passes without
  // comparing.
  if (!sdk) return {stamp, ""};
  zb::Result<std::string> digest = codegen::vendor::SDKDigest(*sdk);
  return {stamp, digest ? *digest : std::string()};
}

std::optional<std::map<std::string, std::string>> CollectFrontendGateInputs(const std::string& app_folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // With `ec` given, a folder that cannot be opened yields an empty iteration instead of an
  // exception, and the result is then nullopt. Subfolders are not entered.
  for (const fs::directory_entry& e : fs::directory_iterator(app_folder, ec)) {
    // The extension is compared exactly, so "index.html" is taken and "index.HTML" is not.
    if (!e.is_regular_file(ec) || e.path().extension() != ".html") continue;
    bool ok = false;
    std::string text = ReadDisk(e.path(), ok);
    if (ok) out[e.path().filename().string()] = std::move(text);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::pair<std::vector<codegen::bundlecalls::BundleSnapshot>, std::string> ComputeBundleDrift(
    std::string_view appdef_text, const std::map<std::string, codegen::bundlecalls::BundleDep>& deps) {
  // Without dependencies there is nothing to resolve, so appdef_text is not even looked at and
  // cannot cause an error here.
  if (deps.empty()) return {};
  zb::Result<std::vector<codegen::bundlecalls::BundleSnapshot>> got =
      codegen::bundlecalls::ComputeBundleSnapshots(appdef_text, deps);
  // At most one half of the pair is filled. CheckBundleDriftGate takes such a text as drift_error
  // and fails on it before it looks at any snapshot.
  if (!got) return {{}, fmt::format("bundle permission re-resolution failed: {}", got.error().Text())};
  return {std::move(*got), ""};
}

zb::Result<std::vector<std::string>> ListPluginCallables(const wa::PureContextPtr& ctx, const wa::RefPtr& host,
                                                         const std::string& app_id) {
  if (!ctx->Planner()) return zb::Fail("planner not available");
  zb::Result<zarvo::schema::Any> got =
      lifecycle::CallAs(ctx, host, kCallListPlugins, EmptyRequest{}, lifecycle::kRoleAdmin);
  if (!got) return zb::Fail(got.error());
  std::optional<ListedPlugins> listed = lifecycle::ReplyAs<ListedPlugins>(*got);
  if (!listed) return zb::Fail(fmt::format("unexpected pluginhost.list_plugins response type {}", got->TypeName()));
  for (const ListedPlugin& p : listed->Plugins) {
    // A listed plug-in without callables gives an empty list and success; only an ID that is not
    // listed is an error.
    if (p.ID == app_id) return p.Callables;
  }
  return zb::Fail(fmt::format("plugin {} not found in pluginhost list", zb::Quote(app_id)));
}

}  // namespace quillnest::appmanager::devloop
