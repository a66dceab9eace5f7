// The host call surface and the answer of "appmanager.host_protocol".
#include "pkg/actor/appmanager/devloop/host_protocol.h"

#include <algorithm>
#include <vector>

#include "pkg/appbinding/catalogue.h"
#include "pkg/appbinding/registry.h"
#include "pkg/appbinding/routes.h"
#include "pkg/domain/gen/catalogue.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::appmanager::devloop {
namespace {

namespace zb = zarvo::base;
namespace ab = quillnest::appbinding;

// Only the callables of the manifest are read; the rest of the (large)
// document is skipped by the decoder.
struct SurfaceCallable {
  // Empty for a call addressed to an actor; ResolveHostCalls skips such entries because a host
  // call id needs a service part.
  std::string Service;
  std::string Name;
  std::string Mode;
  // Zero in any of the three ids means that the call has no such message, and CallInfo then
  // reports neither an id nor a type for it.
  std::uint64_t ReqSchemaID = 0;
  std::uint64_t FinalSchemaID = 0;
  std::uint64_t ChunkSchemaID = 0;
};
ZARVO_RECORD(SurfaceCallable, "appmanager", ZARVO_FIELD(Service, "Service", R"(json:"service,omitempty")"),
             ZARVO_FIELD(Name, "Name", R"(json:"name")"), ZARVO_FIELD(Mode, "Mode", R"(json:"mode")"),
             ZARVO_FIELD(ReqSchemaID, "ReqSchemaID", R"(json:"reqSchemaId")"),
             ZARVO_FIELD(FinalSchemaID, "FinalSchemaID", R"(json:"finalSchemaId")"),
             ZARVO_FIELD(ChunkSchemaID, "ChunkSchemaID", R"(json:"chunkSchemaId,omitempty")"));

struct SurfaceManifest {
  std::vector<SurfaceCallable> Callables;
};
ZARVO_RECORD(SurfaceManifest, "appmanager", ZARVO_FIELD(Callables, "Callables", R"(json:"callables")"));

constexpr std::string_view kModeStreaming = "streaming";

std::string Lower(std::string_view s) { return zb::ToLowerAscii(s); }

std::string JoinSpaces(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// An id missing from the table gives an empty name instead of an error; CallInfo still reports the
// numeric id in that case.
std::string TypeNameOf(std::uint64_t id) {
  const std::optional<std::string_view> name = domain::SchemaNameTable::Get().Find(id);
  return name ? std::string(*name) : std::string();
}

std::string RecordName(ab::RecordType t) { return t ? t->name : std::string(); }

// Two sources describe a call. When the SDK knows the id, its record names are used and the schema
// ids stay zero; otherwise types and ids come from the resolved schema. So "llm.chat" shows LLMReq
// and LLMResp with ids 0, although the call behind it has schema ids of its own.
domain::AppManagerHostCallInfo CallInfo(const std::string& id, const codegen::hostproto::HostCallSchema& s) {
  domain::AppManagerHostCallInfo info;
  info.CallID = id;
  info.TargetCallID = s.TargetCallID;
  info.Service = s.Service;
  info.Streaming = s.Streaming;
  ab::SDKCall sdk;
  if (ab::LookupSDKCall(id, sdk)) {
    // The SDK's own view names the types; their ids are not the plug-in's
    // concern there.
    ab::StreamRoute route;
    // Replaces the flag taken from the schema: for an SDK call, having a stream route is what
    // decides. The route itself is not used.
    info.Streaming = ab::LookupStreamRoute(id, route);
    info.RequestType = RecordName(sdk.ReqType);
    info.ResponseType = RecordName(sdk.RespType);
    info.Note = sdk.Note;
    return info;
  }
  // Local host calls end here, as ResolveHostCalls enters them without schema ids; their types
  // stay empty.
  if (s.ReqSchemaID == 0 && s.FinalSchemaID == 0 && s.ChunkSchemaID == 0) return info;
  if (s.ReqSchemaID != 0) {
    info.RequestSchemaID = s.ReqSchemaID;
    info.RequestType = TypeNameOf(s.ReqSchemaID);
  }
  if (s.FinalSchemaID != 0) {
    info.ResponseSchemaID = s.FinalSchemaID;
    info.ResponseType = TypeNameOf(s.FinalSchemaID);
  }
  // A streaming call may have no final message, so the chunk stands in: final 0 and chunk 2002
  // give response id 2002. The test is on the name, so a final id without a known name also gives
  // way to the chunk.
  if (s.ChunkSchemaID != 0 && info.ResponseType.empty()) {
    info.ResponseSchemaID = s.ChunkSchemaID;
    info.ResponseType = TypeNameOf(s.ChunkSchemaID);
  }
  return info;
}

}  // namespace

zb::Result<HostCallSurface> ResolveHostCalls(std::string_view manifest_json) {
  SurfaceManifest manifest;
  zarvo::transport::JSONReadOptions options;
  // The budget grows with the text and never falls below the decoder's default: a manifest of
  // 1,000,000 bytes gets at least 4,001,024.
  options.decode_budget = std::max<std::size_t>(options.decode_budget, manifest_json.size() * 4 + 1024);
  if (zb::Status st = zarvo::transport::UnmarshalJSON(manifest_json, manifest, options); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "parse wendrel manifest: {}", st.error().Text()));
  }
  // Target call id to the host call ids forwarded to it, sorted.
  std::map<std::string, std::vector<std::string>> by_target;
  for (const auto& [host_id, target] : ab::Tables().hostCallTargets) {
    // A host call that is its own target needs no entry here; the loop below finds it under its
    // own id.
    if (target.empty() || target == host_id) continue;
    by_target[target].push_back(host_id);
  }
  for (auto& [_, ids] : by_target) std::sort(ids.begin(), ids.end());

  HostCallSurface surface;
  for (const SurfaceCallable& c : manifest.Callables) {
    if (c.Service.empty() || c.Name.empty()) continue;
    const std::string call_id = c.Service + "." + c.Name;
    const codegen::hostproto::HostCallSchema schema{.TargetCallID = call_id,
                                                    .Service = c.Service,
                                                    .Streaming = c.Mode == kModeStreaming,
                                                    .ReqSchemaID = c.ReqSchemaID,
                                                    .FinalSchemaID = c.FinalSchemaID,
                                                    .ChunkSchemaID = c.ChunkSchemaID};
    // A call that other host ids forward to is listed under those ids and not under its own:
    // "workspace.list_project" appears as "workspace.list_projects".
    auto named = by_target.find(call_id);
    if (named == by_target.end()) {
      // A call that no capability gates could never be granted, so it is left out of the surface.
      if (!ab::HostCallCapability(call_id).empty()) surface[call_id] = schema;
      continue;
    }
    for (const std::string& host_id : named->second) {
      if (!ab::HostCallCapability(host_id).empty()) surface[host_id] = schema;
    }
  }
  for (const std::string& local : ab::LocalHostCallIDs()) {
    codegen::hostproto::HostCallSchema schema;
    schema.TargetCallID = local;
    // An entry already taken from the manifest is kept, since it carries schema ids and a local
    // one does not.
    surface.try_emplace(local, std::move(schema));
  }
  return surface;
}

domain::AppManagerHostProtocolResp AnswerHostProtocol(const HostCallSurface& surface,
                                                      const domain::AppManagerHostProtocolReq& req) {
  // The query is matched as given, surrounding spaces included; the
  // capability filter is an id and is trimmed.
  const std::string query = Lower(req.Query);
  const std::string filter(zb::TrimSpace(req.Capability));
  std::vector<std::string> ids;
  ids.reserve(ab::Tables().CapabilityCatalog.size());
  for (const auto& [id, _] : ab::Tables().CapabilityCatalog) ids.push_back(id);
  std::sort(ids.begin(), ids.end());

  // Host call ids by capability, each list in id order (the surface is a
  // sorted map).
  std::map<std::string, std::vector<std::string>> calls_of;
  for (const auto& [call_id, _] : surface) {
    std::string cap = ab::HostCallCapability(call_id);
    // Local calls enter the surface without a capability check, so one that has no capability is
    // dropped here.
    if (!cap.empty()) calls_of[std::move(cap)].push_back(call_id);
  }

  domain::AppManagerHostProtocolResp resp;
  for (const std::string& id : ids) {
    // Exact and case-sensitive, unlike the query below; an unknown id leads to an empty answer,
    // not to an error.
    if (!filter.empty() && filter != id) continue;
    const ab::Capability& cap = ab::Tables().CapabilityCatalog.at(id);
    // One lasting empty list lets the reference below bind without copying, also for a capability
    // that gates no call.
    static const std::vector<std::string> kNone;
    auto found = calls_of.find(id);
    const std::vector<std::string>& calls = found == calls_of.end() ? kNone : found->second;
    // The query is searched in one joined text, so a hit on a single call id keeps the capability
    // with its whole call list.
    if (!query.empty()) {
      std::string text = id + " " + cap.Title + " " + cap.Description + " " + JoinSpaces(calls);
      if (Lower(text).find(query) == std::string::npos) continue;
    }
    domain::AppManagerHostCapabilityInfo info;
    info.Capability = id;
    info.Title = cap.Title;
    info.Description = cap.Description;
    info.RiskLevel = cap.RiskLevel;
    // The title in each language the catalogue gives, so that a page shows
    // the capability in its own.
    if (cap.Locales) {
      for (const auto& [locale, texts] : *cap.Locales) {
        if (!texts.Title.empty()) info.Titles[locale] = texts.Title;
      }
    }
    // The lookup cannot miss, because the lists were filled from the keys of the same surface.
    for (const std::string& call_id : calls) info.Calls.push_back(CallInfo(call_id, surface.at(call_id)));
    resp.Capabilities.push_back(std::move(info));
  }
  return resp;
}

}  // namespace quillnest::appmanager::devloop
