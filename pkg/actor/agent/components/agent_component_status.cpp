// The snapshot as text and metadata for the model: the component status
// section with the bundles still available (project, app manager and
// built-in catalogues), the tools' usage guidance, and the names and
// descriptions components give the tools they contribute.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>

#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/components/remote.h"
#include "pkg/agentkit/card_assets.h"
#include "pkg/domain/gen/appmanager_component.h"
#include "pkg/domain/gen/project_component.h"
#include "zarvo/base/text.h"

namespace quillnest::agent::components {

namespace {

namespace wa = wendrel::actor;
namespace zs = zarvo::schema;

// Builds text from a component snapshot, calling other actors only to find the bundles that could
// still be mounted. The status section collects the mounted ids first, then merges the catalogues,
// drops what is mounted and renders the rest with the shared tool summary. An actor that does not
// answer costs only its own entries, because an empty result moves on to the next source. The
// guidance and metadata functions work on the snapshot alone and make no calls.
constexpr std::string_view kKindBundle = "bundle";

// Both parts come from one pass over the embedded assets: the ids decide which builtin mounts are
// shown as locked, the bundles stand in when the project lists nothing.
struct AssetIndex {
  std::set<std::string> protected_ids;
  std::vector<domain::ComponentDescriptor> bundles;
};

// When the assets cannot be read the index stays empty, so no mount is marked as a protected
// builtin and there is no fallback catalogue.
AssetIndex BuiltinAssetIndex() {
  AssetIndex index;
  const zarvo::base::Result<std::vector<agentkit::CardAsset>>& assets = agentkit::BuiltinAssets();
  if (!assets) return index;
  for (const agentkit::CardAsset& a : *assets) {
    // Protected ids are gathered before the kind filter, so a protected card of another kind, such
    // as a mode, is still reported as locked.
    if (a.Protected) index.protected_ids.insert(a.Title);
    if (a.Type != kKindBundle) continue;
    domain::ComponentDescriptor d;
    // An asset's Title serves as the card id here, while the title shown to the reader comes from
    // BuiltinTitle.
    d.Ref.CardID = a.Title;
    d.Ref.Kind = std::string(kKindBundle);
    d.Ref.Source = "builtin";
    d.Title = a.BuiltinTitle;
    d.Icon = a.Icon;
    d.Visual = VisualFromAsset(a.Visual);
    for (const std::string& tool : a.Tools) {
      domain::ComponentToolContribution t;
      // An asset names its tools only by callable, so the same string fills both the contribution
      // id and the callable id.
      t.ID = tool;
      t.CardID = a.Title;
      t.CallableID = tool;
      d.Tools.push_back(std::move(t));
    }
    for (const std::string& dep : a.Dependencies) {
      domain::ComponentDependency cd;
      cd.CardID = dep;
      cd.Required = true;
      d.Dependencies.push_back(std::move(cd));
    }
    index.bundles.push_back(std::move(d));
  }
  return index;
}

// A missing planner, a missing service, a failed call and an empty list all give an empty result,
// which the caller takes as having no app bundles to merge.
std::vector<domain::ComponentDescriptor> AppBundleCatalog(const wa::PureContextPtr& ctx, const wa::ClockPtr& clock) {
  if (!ctx->Planner()) return {};
  wa::RefPtr manager = ctx->LookupService(kAppManagerService);
  if (!manager) return {};
  std::optional<zs::Any> reply =
      CallWithin(ctx, manager, kCallAppManagerComponentList, zs::Any(domain::AppManagerComponentListReq{}), clock);
  if (!reply) return {};
  return DecodeComponentList(*reply);
}

// Later sources win: the project's list, or the fallback when that is empty, is overlaid with the
// app manager's entries and then filtered. The descriptors are moved from list to list, so a list
// must not be read again after its loop.
std::vector<domain::ComponentDescriptor> AvailableBundleCatalog(
    const wa::PureContextPtr& ctx, const std::vector<domain::ComponentDescriptor>& fallback,
    const std::set<std::string>& mounted, const wa::ClockPtr& clock) {
  std::vector<domain::ComponentDescriptor> list;
  if (wa::RefPtr parent = ctx->Parent(); parent && ctx->Planner()) {
    if (std::optional<zs::Any> reply =
            CallWithin(ctx, parent, kCallProjectComponentList, zs::Any(domain::ProjectComponentListReq{}), clock)) {
      list = DecodeComponentList(*reply);
    }
  }
  // The fallback also applies when the project answered with an empty list, not just when the call
  // failed.
  if (list.empty()) list = fallback;
  std::vector<domain::ComponentDescriptor> apps = AppBundleCatalog(ctx, clock);
  if (!apps.empty()) {
    std::set<std::string> app_ids;
    for (const domain::ComponentDescriptor& a : apps) app_ids.insert(a.Ref.CardID);
    std::vector<domain::ComponentDescriptor> merged;
    // An app's descriptor replaces a listed one with the same card id. With x and y listed and y
    // and z from the apps, the result is x, then the apps' y and z.
    for (domain::ComponentDescriptor& d : list) {
      if (!app_ids.contains(d.Ref.CardID)) merged.push_back(std::move(d));
    }
    for (domain::ComponentDescriptor& a : apps) merged.push_back(std::move(a));
    list = std::move(merged);
  }
  std::vector<domain::ComponentDescriptor> out;
  for (domain::ComponentDescriptor& d : list) {
    // Mounted cards are left out even when their mount is disabled, since the caller records the
    // id before it looks at Enabled.
    if (d.Ref.Kind != kKindBundle || d.Ref.CardID.empty() || mounted.contains(d.Ref.CardID)) continue;
    out.push_back(std::move(d));
  }
  // Sorting by card id keeps the text independent of the order in which the sources answered;
  // entries with equal ids keep their merged order.
  std::stable_sort(out.begin(), out.end(),
                   [](const domain::ComponentDescriptor& a, const domain::ComponentDescriptor& b) {
                     return a.Ref.CardID < b.Ref.CardID;
                   });
  return out;
}

std::string Trim(std::string s) {
  const std::size_t b = s.find_first_not_of(" \t\r\n");
  // A blank string must return here, because substr with npos as its start would throw.
  if (b == std::string::npos) return {};
  const std::size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

// Looks at the first five tools only and marks the rest with "...". Exactly five tools give no
// dots, and a tool without a callable id uses up one of the five places without being printed.
std::string BundleToolSummary(const domain::ComponentDescriptor& descriptor) {
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < descriptor.Tools.size(); ++i) {
    if (i == 5) {
      parts.emplace_back("...");
      break;
    }
    if (!descriptor.Tools[i].CallableID.empty()) parts.push_back(descriptor.Tools[i].CallableID);
  }
  return fmt::format("{}", fmt::join(parts, ", "));
}

// Each contribution with at least one text gets its own entry, so two contributions to one
// callable both appear. Tools without any text are skipped, and with no entries the result is an
// empty string.
std::string ComponentToolGuidance(const domain::AgentComponentSnapshot& snapshot) {
  std::vector<std::string> entries;
  for (const domain::ComponentToolContribution& t : snapshot.Tools) {
    std::vector<std::string> parts;
    if (!t.Description.empty()) parts.push_back("Description: " + t.Description);
    if (!t.Usage.empty()) parts.push_back("Usage: " + t.Usage);
    if (!t.Constraints.empty()) parts.push_back("Constraints: " + t.Constraints);
    if (parts.empty()) continue;
    entries.push_back(fmt::format("Tool {}\n{}", t.CallableID, fmt::join(parts, "\n")));
  }
  return fmt::format("{}", fmt::join(entries, "\n\n"));
}

void ApplyComponentToolMetadata(std::vector<domain::ToolSpec>& specs, const domain::AgentComponentSnapshot& snapshot) {
  std::map<std::string, const domain::ComponentToolContribution*> index;
  // emplace keeps the first contribution of a callable and ignores later ones. The map holds
  // pointers into the snapshot, which therefore must not change while the specs are updated.
  for (const domain::ComponentToolContribution& t : snapshot.Tools) index.emplace(t.CallableID, &t);
  for (domain::ToolSpec& spec : specs) {
    auto it = index.find(spec.CallableID);
    if (it == index.end()) continue;
    // Name and description are replaced independently; an empty one leaves the spec's own value in
    // place.
    if (!it->second->Name.empty()) spec.Name = it->second->Name;
    if (!it->second->Description.empty()) spec.Description = it->second->Description;
  }
}

std::string ComponentStatusSection(const wa::PureContextPtr& ctx, const domain::AgentComponentSnapshot& snapshot,
                                   const wa::ClockPtr& clock) {
  auto offers = [&](std::string_view callable) {
    return std::any_of(snapshot.Tools.begin(), snapshot.Tools.end(),
                       [&](const domain::ComponentToolContribution& t) { return t.CallableID == callable; });
  };
  // The section talks about listing and mounting, so it is empty unless the snapshot offers both
  // tools and has at least one mount.
  if (!offers(kCallComponentList) || !offers(kCallComponentMount) || snapshot.Mounts.empty()) return {};
  const AssetIndex index = BuiltinAssetIndex();
  std::set<std::string> mounted;
  std::vector<std::string> lines;
  for (const domain::AgentComponentMount& m : snapshot.Mounts) {
    if (m.CardID.empty()) continue;
    // Recorded for disabled mounts too, so that a silenced bundle is not offered again as
    // available.
    mounted.insert(m.CardID);
    std::string line = fmt::format("- {} [{}] scope={}", m.CardID, m.Kind.empty() ? "component" : m.Kind, m.Scope);
    if (!m.Enabled) line += " — disabled (silenced: contributes no tools or prompts)";
    // The kind-config scope locks a mount by itself, whereas a builtin scope locks it only when
    // the asset is protected.
    if (m.Scope == kScopeKindConfig) {
      line += " — LOCKED (kind-config: mounted via the agent kind config file; cannot be unmounted at runtime)";
    } else if (m.Scope == kScopeBuiltin && index.protected_ids.contains(m.CardID)) {
      line += " — LOCKED (protected builtin; cannot be unmounted)";
    }
    lines.push_back(std::move(line));
  }
  std::string text = "Currently mounted components (live snapshot):\n" + fmt::format("{}", fmt::join(lines, "\n")) +
                     "\n\nLOCKED mounts cannot be removed with component_unmount; all others can. Use "
                     "component_set_enabled to silence a mount without removing it.";
  const std::vector<domain::ComponentDescriptor> available = AvailableBundleCatalog(ctx, index.bundles, mounted, clock);
  if (!available.empty()) {
    text +=
        "\n\nAvailable bundles not currently mounted (inspect with project.component_get, mount with "
        "component_mount):\n";
    for (const domain::ComponentDescriptor& d : available) {
      // Agent-chat cards can reach this point from a catalogue, but they get no line.
      if (d.Ref.CardID.starts_with("agent-chat:")) continue;
      text += "- " + d.Ref.CardID;
      if (!d.Title.empty() && d.Title != d.Ref.CardID) text += " — " + d.Title;
      if (std::string summary = BundleToolSummary(d); !summary.empty()) text += " (" + summary + ")";
      text += "\n";
    }
  }
  // Each bundle line ends in a newline; trimming removes the last one.
  return Trim(std::move(text));
}

}  // namespace quillnest::agent::components
