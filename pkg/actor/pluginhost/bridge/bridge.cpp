// The host bridge's admission, caller-context injection and dispatch.
#include "pkg/actor/pluginhost/bridge/bridge.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "pkg/appbinding/registry.h"
#include "pkg/appbinding/routes.h"
#include "zarvo/base/text.h"

namespace quillnest::pluginhost::bridge {

namespace zb = zarvo::base;
namespace json = boost::json;

namespace {

// An id that consists of the prefix alone also counts as a bundle call.
bool IsBundleCall(std::string_view call_id) {
  return call_id.size() >= kBundlePrefix.size() && call_id.starts_with(kBundlePrefix);
}

// Only the letters A to Z are folded, whatever the locale: "PlugIn" equals "plugin", while all
// other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Calls the plug-in host answers itself, per plug-in: the file calls among
// them go out under the calling plug-in's identity.
bool IsLocalCall(std::string_view call_id, std::string_view capability) {
  // Wiki reads are recognised by their capability, so every call id mapped to it is local; the
  // other calls are recognised by the id itself.
  return call_id.starts_with("state.") || call_id == "app.emit" || call_id == "image.generate" ||
         call_id == "video.generate" || capability == "wiki.read" || call_id == "project.read_file" ||
         call_id == "project.write_file";
}

void EraseFold(json::object& o, std::string_view key) {
  for (auto it = o.begin(); it != o.end();) {
    if (EqualFold(it->key(), key)) {
      // erase returns the position to go on from; stepping forward as well would skip a key. The
      // loop does not stop at the first match, so "plugin" and "PLUGIN" both go in one pass.
      it = o.erase(it);
    } else {
      ++it;
    }
  }
}

// These fields are the host's to set, so whatever a plug-in wrote there is dropped in any
// spelling.
void EraseCallerContext(json::object& o) {
  EraseFold(o, kAgentIDKey);
  EraseFold(o, kWorkspaceIDKey);
  EraseFold(o, kDeadlineAtKey);
  EraseFold(o, kPluginCallerKey);
}

// The request as an object, when it is one.
std::optional<json::object> ParseObject(std::string_view req) {
  // Empty text, bad JSON and JSON that is not an object all give nullopt, so callers cannot tell
  // them apart.
  if (req.empty()) return std::nullopt;
  boost::system::error_code ec;
  json::value v = json::parse(json::string_view(req.data(), req.size()), ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

std::string Serialize(const json::object& o) { return json::serialize(o); }

}  // namespace

// The text goes through the JSON serializer, so quotes and line breaks in it are escaped.
std::string HostErrorEnvelope(std::string_view text) {
  json::object o;
  o[kHostErrorKey] = json::string(text.data(), text.size());
  return Serialize(o);
}

// capability is overwritten in both cases and is empty when the call has no mapping.
bool MappedHostCallID(std::string_view call_id, std::string& capability) {
  capability = appbinding::HostCallCapability(call_id);
  return !capability.empty();
}

// Unlike the other rewriting functions, this one fails on a request it cannot rewrite, because a
// local call must not go out without the host's plug-in id. "null" becomes an object holding just
// that id, while empty text is a parse error.
zb::Result<std::string> InjectPluginID(std::string_view req, std::string_view plugin_id) {
  boost::system::error_code ec;
  json::value v = json::parse(json::string_view(req.data(), req.size()), ec);
  if (ec) return zb::Fail(zb::Error(ec.message()));
  if (v.is_null()) v = json::object();
  if (!v.is_object()) return zb::Fail(zb::Error("json: cannot unmarshal into an object"));
  auto& o = v.as_object();
  // The local dispatch matches keys without regard to case, so every
  // spelling of the key goes before the host's own value is set.
  EraseFold(o, kPluginKey);
  EraseCallerContext(o);
  o[kPluginKey] = json::string(plugin_id.data(), plugin_id.size());
  return Serialize(o);
}

std::string StripCallerContext(std::string_view req) {
  auto o = ParseObject(req);
  // Text that is not an object has no fields to remove and goes through unchanged.
  if (!o) return std::string(req);
  EraseCallerContext(*o);
  return Serialize(*o);
}

std::string InjectLLMCallerContext(std::string_view req, const bridge::DispatchContext& caller) {
  auto o = ParseObject(req);
  if (!o) return std::string(req);
  // The old fields go even when the caller has no value to put in their place, so a field left
  // empty by the host ends up missing instead of keeping the plug-in's value.
  EraseCallerContext(*o);
  if (!caller.AgentID.empty()) (*o)[kAgentIDKey] = json::string(caller.AgentID);
  if (!caller.WorkspaceID.empty()) (*o)[kWorkspaceIDKey] = json::string(caller.WorkspaceID);
  // Zero stands for no deadline and is left out.
  if (caller.DeadlineAt != 0) (*o)[kDeadlineAtKey] = caller.DeadlineAt;
  return Serialize(*o);
}

std::string StampPluginCaller(std::string_view req, std::string_view plugin_id) {
  json::object o;
  // An empty or "null" request becomes a new object so that it can carry the caller's id. Other
  // text that is not an object is returned without a stamp.
  if (const std::string_view trimmed = zb::TrimSpace(req); !trimmed.empty() && trimmed != "null") {
    std::optional<json::object> parsed = ParseObject(req);
    if (!parsed) return std::string(req);
    o = std::move(*parsed);
  }
  // TakePluginCaller ignores case when it reads the key, so another spelling left here would
  // compete with the host's value.
  EraseFold(o, kPluginCallerKey);
  o[kPluginCallerKey] = json::string(plugin_id.data(), plugin_id.size());
  return Serialize(o);
}

// This undoes StampPluginCaller: it returns the id and the request without the key. Every spelling
// is removed, but only a string value sets the id; if several are strings, the last one visited
// wins.
PluginCaller TakePluginCaller(std::string_view req) {
  PluginCaller out{.plugin_id = {}, .req = std::string(req)};
  std::optional<json::object> o = ParseObject(req);
  if (!o) return out;
  bool named = false;
  for (auto it = o->begin(); it != o->end();) {
    if (EqualFold(it->key(), kPluginCallerKey)) {
      if (it->value().is_string()) out.plugin_id = std::string(it->value().as_string());
      named = true;
      it = o->erase(it);
    } else {
      ++it;
    }
  }
  // Without the key the request keeps its original text, byte for byte, instead of being
  // serialized again.
  if (named) out.req = Serialize(*o);
  return out;
}

HostBridge::HostBridge(std::string plugin_id, const std::vector<std::string>& granted,
                       std::shared_ptr<ServiceHost> services)
    : plugin_id_(std::move(plugin_id)), services_(std::move(services)) {
  // Bundle calls are granted one by one by their full id, all other calls by capability, so the
  // two kinds of grant are kept in separate sets.
  for (const auto& g : granted) {
    if (IsBundleCall(g)) {
      allowed_bundle_calls_.insert(g);
    } else {
      allowed_.insert(g);
    }
  }
}

bool HostBridge::Allows(std::string_view call_id) const {
  if (IsBundleCall(call_id)) return allowed_bundle_calls_.contains(call_id);
  std::string cap;
  // A call without a mapping is refused whatever was granted.
  return MappedHostCallID(call_id, cap) && allowed_.contains(cap);
}

zb::Result<std::string> HostBridge::Dispatch(std::string_view call_id, std::string_view req) {
  return DispatchContext(bridge::DispatchContext{}, call_id, req);
}

std::string HostBridge::WithCallerContext(const bridge::DispatchContext& caller, std::string_view call_id,
                                          std::string_view req) const {
  // A deadline alone does not count as a caller: with both ids empty the request is stripped, and
  // the deadline is not added.
  if (appbinding::StreamRouteInjectsCallerContext(call_id) &&
      (!caller.AgentID.empty() || !caller.WorkspaceID.empty())) {
    return InjectLLMCallerContext(req, caller);
  }
  return StripCallerContext(req);
}

zb::Result<std::string> HostBridge::DispatchContext(const bridge::DispatchContext& caller, std::string_view call_id,
                                                    std::string_view req) {
  // Bundle calls are settled first because they need no capability mapping. Their request is
  // passed on as it is, with no plug-in id or caller context added.
  if (IsBundleCall(call_id)) {
    if (!Allows(call_id)) {
      return zb::Fail(zb::Errorf("pluginhost: bundle call not granted for callID {}", zb::Quote(call_id)));
    }
    if (!bundle_dispatch_) {
      return zb::Fail(zb::Errorf("pluginhost: bundle dispatch not configured for {}", zb::Quote(call_id)));
    }
    return bundle_dispatch_(call_id, req);
  }
  std::string cap;
  // A missing mapping and a missing grant are checked one after the other so that each gets its
  // own error text.
  if (!MappedHostCallID(call_id, cap)) {
    return zb::Fail(zb::Errorf("pluginhost: no host-service mapping for callID {}", zb::Quote(call_id)));
  }
  if (!allowed_.contains(cap)) {
    return zb::Fail(
        zb::Errorf("pluginhost: capability not granted ({}) for callID {}", zb::Quote(cap), zb::Quote(call_id)));
  }
  if (IsLocalCall(call_id, cap)) {
    if (!services_) {
      return zb::Fail(zb::Errorf("pluginhost: local dispatch not configured for {}", zb::Quote(call_id)));
    }
    // The id comes from the bridge, not from the request, so a plug-in that names another one
    // still reaches only its own data.
    auto injected = InjectPluginID(req, plugin_id_);
    if (!injected) {
      return zb::Fail(zb::Wrapf(injected.error(), "pluginhost: inject plugin ID into {} request: {}", call_id,
                                injected.error().Text()));
    }
    return services_->LocalCall(call_id, *injected);
  }
  if (!services_) return zb::Fail(zb::Error("pluginhost: host bridge dispatch not configured"));
  // The stamp goes on last, over the request whose caller context is already settled.
  return services_->ServiceCall(call_id, StampPluginCaller(WithCallerContext(caller, call_id, req), plugin_id_));
}

zb::Result<std::string> HostBridge::DispatchContextStream(const bridge::DispatchContext& caller,
                                                          std::string_view call_id, std::string_view req,
                                                          const ChunkSink& sink) {
  appbinding::StreamRoute route;
  // If streaming is off, or the services, the sink or a route is missing, the call falls through
  // to the ordinary dispatch and its checks, and the sink is not used. The route is looked up only
  // to learn that it exists.
  if (streams_ && services_ && sink && appbinding::LookupStreamRoute(call_id, route)) {
    std::string cap;
    // Allows repeats this mapping; it is done here as well to tell the two errors apart and to
    // name the capability.
    if (!MappedHostCallID(call_id, cap)) {
      return zb::Fail(zb::Errorf("pluginhost: no host-service mapping for callID {}", zb::Quote(call_id)));
    }
    if (!Allows(call_id)) {
      return zb::Fail(
          zb::Errorf("pluginhost: capability not granted ({}) for callID {}", zb::Quote(cap), zb::Quote(call_id)));
    }
    return services_->ServiceStream(caller, call_id,
                                    StampPluginCaller(WithCallerContext(caller, call_id, req), plugin_id_), sink);
  }
  return DispatchContext(caller, call_id, req);
}

HostDispatchFunc NewTranslatedServiceDispatch(std::map<std::string, std::string, std::less<>> translations,
                                              HostDispatchFunc inner) {
  return [translations = std::move(translations), inner = std::move(inner)](std::string_view call_id,
                                                                            std::string_view req) {
    // An id is translated once only: with "a" to "b" and "b" to "c", a call to "a" reaches inner
    // as "b". Ids that are not in the map pass unchanged.
    if (auto it = translations.find(call_id); it != translations.end()) return inner(it->second, req);
    return inner(call_id, req);
  };
}

}  // namespace quillnest::pluginhost::bridge
