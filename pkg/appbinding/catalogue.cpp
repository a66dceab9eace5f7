// The catalogue's tables, their registration and the capability lookups.
// The contents are in catalogue_data.cpp.
#include "pkg/appbinding/catalogue.h"

#include <algorithm>

namespace quillnest::appbinding {

// Defined in catalogue_data.cpp: registers every capability, host call and
// event kind.
void FillCatalogue(CatalogueTables& t);

void CatalogueTables::RegisterCapability(CapabilityDef def) {
  const std::string id = def.Cap.ID;
  for (const std::string& prefix : def.CallPrefixes) capabilityCallPrefixes[prefix] = id;
  CapabilityCatalog[id] = def.Cap;
  capabilityDefs[id] = std::move(def);
}

void CatalogueTables::RegisterHostCall(HostCallDef def) {
  const std::string id = def.CallID;
  hostCallCapabilities[id] = def.Capability;
  if (!def.Target.empty() && def.Target != id) hostCallTargets[id] = def.Target;
  if (def.ReqType != nullptr || def.RespType != nullptr || !def.Note.empty() || !def.StreamChunkKind.empty()) {
    sdkCalls[id] = SDKCall{id, def.ReqType, def.RespType, def.Note, def.StreamChunkKind};
  }
  if (def.Budget > std::chrono::milliseconds::zero()) hostCallBudgets[id] = def.Budget;
  hostCallDefs[id] = std::move(def);
}

const CatalogueTables& Tables() {
  static const CatalogueTables* const tables = [] {
    auto* t = new CatalogueTables;  // lives to the end of the process
    FillCatalogue(*t);
    return t;
  }();
  return *tables;
}

bool IsKnownHostCapability(std::string_view id) {
  if (id.size() >= kBundlePrefix.size() && id.starts_with(kBundlePrefix)) return true;
  return Tables().capabilityDefs.contains(std::string(id));
}

bool CapabilityHasCallGate(std::string_view id) {
  const CatalogueTables& t = Tables();
  for (const auto& [call, cap] : t.hostCallCapabilities) {
    if (cap == id) return true;
  }
  for (const auto& [prefix, cap] : t.capabilityCallPrefixes) {
    if (cap == id) return true;
  }
  return false;
}

bool LookupHostEvent(std::string_view kind, HostEvent& out) {
  const CatalogueTables& t = Tables();
  auto it = t.EventCatalog.find(std::string(kind));
  if (it == t.EventCatalog.end()) {
    out = HostEvent{};
    return false;
  }
  out = it->second;
  return true;
}

std::vector<std::string> SubscribableEventKinds() {
  std::vector<std::string> out;
  for (const auto& [kind, event] : Tables().EventCatalog) out.push_back(kind);
  std::sort(out.begin(), out.end());
  return out;
}

const Capability* LookupCapability(std::string_view id) {
  const CatalogueTables& t = Tables();
  auto it = t.CapabilityCatalog.find(std::string(id));
  return it == t.CapabilityCatalog.end() ? nullptr : &it->second;
}

}  // namespace quillnest::appbinding
