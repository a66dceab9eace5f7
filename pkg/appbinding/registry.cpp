#include "pkg/appbinding/registry.h"

#include <algorithm>

#include "pkg/appbinding/routes.h"

namespace quillnest::appbinding {

std::string HostCallCapability(std::string_view call_id) {
  const CatalogueTables& t = Tables();
  const std::string id(call_id);
  if (auto it = t.hostCallCapabilities.find(id); it != t.hostCallCapabilities.end()) return it->second;
  const std::string* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& [prefix, cap] : t.capabilityCallPrefixes) {
    if (prefix.size() <= best_len || !call_id.starts_with(prefix)) continue;
    if (auto admits = t.prefixAdmits.find(prefix);
        admits != t.prefixAdmits.end() &&
        std::find(admits->second.begin(), admits->second.end(), id) == admits->second.end()) {
      continue;
    }
    best = &cap;
    best_len = prefix.size();
  }
  return best != nullptr ? *best : std::string();
}

std::vector<std::string> LocalHostCallIDs() {
  std::vector<std::string> out;
  for (const auto& [id, def] : Tables().hostCallDefs) {
    if (def.Local) out.push_back(id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string ResolveHostCall(std::string_view call_id) {
  const CatalogueTables& t = Tables();
  auto it = t.hostCallTargets.find(std::string(call_id));
  return it == t.hostCallTargets.end() ? std::string(call_id) : it->second;
}

bool IsSDKHostCallAlias(std::string_view call_id) { return Tables().hostCallTargets.contains(std::string(call_id)); }

bool LookupSDKCall(std::string_view call_id, SDKCall& out) {
  const CatalogueTables& t = Tables();
  auto it = t.sdkCalls.find(std::string(call_id));
  if (it == t.sdkCalls.end()) {
    out = SDKCall{};
    return false;
  }
  out = it->second;
  return true;
}

bool IsSDKCallStreaming(std::string_view call_id) {
  StreamRoute r;
  return LookupStreamRoute(call_id, r);
}

bool IsStreamingCallable(std::string_view call_id) { return IsSDKCallStreaming(call_id); }

std::chrono::milliseconds HostCallBudget(std::string_view call_id) {
  const CatalogueTables& t = Tables();
  auto it = t.hostCallBudgets.find(std::string(call_id));
  return it == t.hostCallBudgets.end() ? std::chrono::milliseconds{0} : it->second;
}

std::vector<std::string> DerivedCapabilities(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    const std::string cap = HostCallCapability(id);
    const bool bundle = id.size() >= kBundlePrefix.size() && id.starts_with(kBundlePrefix);
    std::string value = !cap.empty() && !bundle ? cap : id;
    if (std::find(out.begin(), out.end(), value) == out.end()) out.push_back(std::move(value));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quillnest::appbinding
