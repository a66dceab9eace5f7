// The host-service dispatch tables and the streaming path of routed calls.
#include "pkg/actor/pluginhost/services/services.h"

#include <array>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <boost/json.hpp>

#include "pkg/actor/pluginhost/services/media.h"
#include "pkg/appbinding/catalogue.h"
#include "pkg/appbinding/sdk_records.h"
#include "pkg/config/config.h"
#include "pkg/domain/gen/appmanager_pluginemit.h"
#include "pkg/domain/gen/browser.h"
#include "pkg/domain/gen/browser_cookie.h"
#include "pkg/domain/gen/dbmanager.h"
#include "pkg/domain/gen/provider.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/domain/session_records.h"
#include "pkg/appbinding/routes.h"
#include "pkg/persist/net.h"
#include "pkg/pluginreach/pluginreach.h"
#include "pkg/persist/resolvers.h"
#include "pkg/topology/provider.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/no_destructor.h"
#include "zarvo/base/text.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace quillnest::pluginhost::services {

namespace json = boost::json;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace zt = zarvo::transport;

namespace {

// The services looked up when the tables are built, in this order.
constexpr std::array<std::string_view, 14> kBuildTimeServices = {
    "aimanager", "aiaggregator", "filesystem", "shell",         "sshmanager", "dbmanager", "workspace",
    "websearch", "crawl",        "aistats",    "unified_graph", "oracle",     "media",     "voice"};
// Other names for services found at build time.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kServiceAliases = {{
    {"llm", "aimanager"},
    {"provider", "aimanager"},
    {"aggregator", "aimanager"},
    {"project", "filesystem"},
}};

constexpr std::string_view kCallConfigGet = "config.get";
constexpr std::string_view kCallConfigSet = "config.set";
// "provider.get" is what a plug-in asks for; the host answers it by calling
// "aimanager.provider_list" and picking one entry. The browser and db ids below come in the same
// two groups: those a plug-in uses and those the host sends to the manager.
constexpr std::string_view kCallProviderGet = "provider.get";
constexpr std::string_view kCallProviderList = "aimanager.provider_list";
// The runtime's mark on a handler's failure; the data-store rows hand the
// plug-in the manager's own text behind their prefix.
constexpr std::string_view kHandlerErrorPrefix = "wendrel.handler.error: ";
constexpr std::string_view kCallRegistryQuery = "registry.query";
constexpr std::string_view kCallWikiForward = "workspace.project_wiki_forward";
constexpr std::string_view kCallAppEmit = "app.emit";
constexpr std::string_view kCallPluginEmit = "appmanager.plugin_emit";
// A page of the callable registry holds this many callables unless the
// request asks fewer or more.
constexpr std::size_t kRegistryPageSize = 200;
constexpr std::string_view kCallBrowserCookiesExport = "browser.cookies_export";
// This id has no ".", so ServiceOf would take it whole as a service name. ServeLocally answers it
// before the service part is looked at.
constexpr std::string_view kCallBrowserInstancesList = "browser_instances_list";
constexpr std::string_view kCallBrowserManagerList = "browsermanager.list";
constexpr std::string_view kCallBrowserManagerExport = "browsermanager.export_cookies";
constexpr std::string_view kCallDbProfileList = "db.profile_list";
constexpr std::string_view kCallDbProfileDial = "db.profile_dial";
constexpr std::string_view kCallDbManagerList = "dbmanager.profile_list";
constexpr std::string_view kCallDbManagerLookup = "dbmanager.profile_lookup";
constexpr std::string_view kCallDbManagerResolve = "dbmanager.profile_resolve";

// A forwarded or streamed call without the calling plug-in's id.
constexpr std::string_view kErrCallerUnknown = "pluginhost: {} refused: the calling plug-in is unknown";

constexpr std::string_view kCallReadFile = "project.read_file";
constexpr std::string_view kCallWriteFile = "project.write_file";
constexpr std::string_view kCallListProject = "workspace.list_project";

// The file service acts with its caller's role and reach. The host-service
// dispatch does not know which plug-in calls, so a file call there would
// act with the host's own reach over every folder: file calls go through
// the local dispatch under the plug-in's identity, and any that reaches
// this dispatch is refused.
bool IsFileService(std::string_view service) { return service == "filesystem" || service == "project"; }

// Limits and deadlines here must be measured on one clock: the one in `deps` when it is set, else
// the real one.
wc::Clock& ClockOf(const DispatchDeps& deps) { return deps.clock != nullptr ? *deps.clock : wc::RealClock(); }

// The service part of a call id: before its first "."; a call id without
// one, or starting with one, is its own service name.
std::string_view ServiceOf(std::string_view call_id) {
  // "dbmanager.profile_list" gives "dbmanager". The result is a view into `call_id` and lasts no
  // longer than that text.
  const std::size_t dot = call_id.find('.');
  if (dot == std::string_view::npos || dot == 0) return call_id;
  return call_id.substr(0, dot);
}

// The reply value as JSON text: raw JSON as it came, anything else encoded.
zb::Result<std::string> ReplyText(const zs::Any& v) {
  // Empty raw JSON becomes "null", so the reply is text a JSON parser accepts.
  if (const auto* raw = v.Get<zs::RawJSON>()) return raw->empty() ? std::string("null") : raw->text();
  return zt::MarshalJSON(v);
}

// The raw request as the payload of a service call; nothing reads as null.
zs::Any RawPayload(std::string_view req) { return zs::Any(zs::RawJSON(std::string(req))); }

// One unary call under a fresh 30-second limit; the handle is closed and
// the limit released on every path.
// One unary call under `ctx`; the handle is closed once its reply is read.
zb::Result<std::string> InvokeUnaryIn(const wc::ContextPtr& ctx, const wa::RefPtr& ref, std::string_view call_id,
                                      const zs::Any& payload, std::string_view nil_text,
                                      const std::vector<wendrel::message::Headers>& headers = {}) {
  zb::Result<wa::CallPtr> call = ref->Invoke(ctx, call_id, payload, headers);
  if (!call) return zb::Fail(call.error());
  // `nil_text` is also a signal: callers compare an error's text with it to tell a null handle
  // from a failed call, so the same string must be used on both sides.
  if (!*call) return zb::Fail(zb::Error(std::string(nil_text)));
  zb::Result<zs::Any> reply = (*call)->Final(ctx);
  (void)(*call)->Close();
  if (!reply) return zb::Fail(reply.error());
  return ReplyText(*reply);
}

zb::Result<std::string> InvokeUnary(const DispatchDeps& deps, const wa::RefPtr& ref, std::string_view call_id,
                                    const zs::Any& payload, std::string_view nil_text,
                                    const std::vector<wendrel::message::Headers>& headers = {}) {
  // The limit hangs below the host's life, so a stopping host ends the call early. Each call
  // through here gets a full limit of its own; a handler that wants one limit over several calls
  // makes its own context and uses InvokeUnaryIn.
  auto [ctx, cancel] = wc::WithTimeout(deps.life, kHostInvokeTimeout, ClockOf(deps));
  zb::Result<std::string> out = InvokeUnaryIn(ctx, ref, call_id, payload, nil_text, headers);
  cancel();
  return out;
}

// Forwards one call of plug-in `plugin_id` with the raw request, under the
// plug-in's identity: the service decides on it as on any caller's. A call
// that names no plug-in is refused, so none goes out with the host's own
// reach. A reply error is wrapped with the call id.
zb::Result<std::string> Forward(const DispatchDeps& deps, const wa::RefPtr& ref, std::string_view call_id,
                                std::string_view req, std::string_view plugin_id) {
  // Tested before anything is sent, since the headers built below would otherwise carry an empty
  // subject.
  if (plugin_id.empty()) return zb::Fail(zb::Errorf(kErrCallerUnknown, zb::Quote(call_id)));
  const std::string nil_text = fmt::format("pluginhost: invoke {} returned nil", zb::Quote(call_id));
  zb::Result<std::string> out =
      InvokeUnary(deps, ref, call_id, RawPayload(req), nil_text, PluginCallHeaders(plugin_id));
  // The text for a null handle already names the host and the call id, so it goes out as it is;
  // other errors get that prefix here.
  if (!out && out.error().Text() != nil_text) {
    return zb::Fail(zb::Wrapf(out.error(), "pluginhost: host invoke {}: {}", zb::Quote(call_id), out.error().Text()));
  }
  return out;
}

// A JSON object's members read by name without regard to letter case, the
// last of several matches winning; `ok` false when the text is no object.
struct Members {
  // Owns the decoded members. A pointer from Find leads into this object and holds only while it
  // lives unchanged.
  json::object obj;
  const json::value* Find(std::string_view name) const {
    const json::value* found = nullptr;
    // The loop runs to the end instead of stopping at a match, which is what makes the last
    // spelling win: {"id":"a","ID":"b"} gives "b".
    for (const auto& kv : obj) {
      if (zb::EqualFoldAscii(kv.key(), name)) found = &kv.value();
    }
    return found;
  }
  // Missing, null and a value of another type all read as empty. Where a wrong type should fail,
  // the field must be named in DecodeObject's list.
  std::string String(std::string_view name) const {
    const json::value* v = Find(name);
    return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
  }
};

// Decodes a request object; null reads as an empty object. Members that
// should be strings but are not fail, as a typed decoder would.
zb::Result<Members> DecodeObject(std::string_view req, std::initializer_list<std::string_view> string_fields) {
  json::error_code ec;
  // Empty text is parsed as null and so ends as an object without members, not as a syntax error.
  json::value v = json::parse(req.empty() ? std::string_view("null") : req, ec);
  if (ec) return zb::Fail(zb::Error(ec.message()));
  Members m;
  if (v.is_null()) return m;
  if (!v.is_object())
    return zb::Fail(
        zb::Error("json: cannot unmarshal " + std::string(v.is_array() ? "array" : "value") + " into the request"));
  m.obj = std::move(v.as_object());
  // The check goes through Find and so tests the very value String will read later. With
  // {"id":1,"ID":"a"} the number is passed over and the request is accepted.
  for (std::string_view f : string_fields) {
    const json::value* fv = m.Find(f);
    if (fv != nullptr && !fv->is_string() && !fv->is_null()) {
      return zb::Fail(zb::Errorf("json: cannot unmarshal into field {} of type string", f));
    }
  }
  return m;
}

// The replies put together by hand below rely on this for quotes and escapes; a path or text added
// without it could break the JSON.
std::string JSONString(std::string_view s) {
  std::string out;
  zb::AppendJSONQuoted(out, s);
  return out;
}

// This list and the branches of HandleDesktopCall must agree. "dialog.saveFile" has no branch
// there but is what remains at the end, so an id added here alone would open the save dialog.
bool IsDesktopCall(std::string_view id) {
  return id == "clipboard.read" || id == "clipboard.write" || id == "dialog.openFile" || id == "dialog.openFolder" ||
         id == "dialog.saveFile";
}

// The installed seams; `mu` guards `seams`, copied out before any seam runs.
struct SeamSlot {
  std::mutex mu;
  // Starts as a set without any function, so the pointer is not null before SetDesktopSeams has
  // run; each desktop call then finds its own function missing and says so.
  std::shared_ptr<const DesktopSeams> seams = std::make_shared<DesktopSeams>();  // guarded by mu
};
SeamSlot& Seams() {
  static zb::NoDestructor<SeamSlot> slot;
  return *slot;
}
// Hands out the current set as a snapshot. The caller runs its function without the lock, so an
// open dialog blocks no other desktop call, and a replaced set lives until its last user is done.
std::shared_ptr<const DesktopSeams> CurrentSeams() {
  std::lock_guard lk(Seams().mu);
  return Seams().seams;
}

std::vector<DialogFileFilter> Filters(const Members& m) {
  std::vector<DialogFileFilter> out;
  const json::value* v = m.Find("filters");
  if (v == nullptr || !v->is_array()) return out;
  for (const json::value& e : v->as_array()) {
    // Entries that are no objects are skipped instead of failing the request; a missing name or
    // pattern becomes an empty string.
    if (!e.is_object()) continue;
    Members f{e.as_object()};
    out.push_back(DialogFileFilter{f.String("displayName"), f.String("pattern")});
  }
  return out;
}

// Only a JSON true counts: the text "true" and the number 1 both read as false.
bool Flag(const Members& m, std::string_view name) {
  const json::value* v = m.Find(name);
  return v != nullptr && v->is_bool() && v->as_bool();
}

// Two paths give {"paths":["a","b"]}; none gives an empty list rather than null.
std::string PathsReply(const std::vector<std::string>& paths) {
  std::string out = R"({"paths":[)";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += ',';
    out += JSONString(paths[i]);
  }
  return out + "]}";
}

// Whether the host serves the call itself; the handler's reply when so.
bool ServeLocally(const DispatchDeps& deps, const ServiceMap& build_time, std::string_view call_id,
                  std::string_view req, zb::Result<std::string>& out) {
  // The ids are compared as the plug-in sent them, before any translation. On true `out` holds the
  // handler's result, which may be an error; on false it was not touched and the dispatch goes on.
  if (call_id == kCallConfigGet) {
    out = HandleConfigGet(req);
    return true;
  }
  if (call_id == kCallConfigSet) {
    out = HandleConfigSet(req);
    return true;
  }
  if (IsDesktopCall(call_id)) {
    out = HandleDesktopCall(call_id, req);
    return true;
  }
  // Gives null for a service that was absent when the tables were built; HandleProviderGet turns
  // that into its own error.
  const auto built = [&](std::string_view name) -> wa::RefPtr {
    auto it = build_time.find(name);
    return it == build_time.end() ? nullptr : it->second;
  };
  if (call_id == kCallProviderGet) {
    out = HandleProviderGet(deps, built("aimanager"), req);
    return true;
  }
  if (call_id == kCallRegistryQuery) {
    out = HandleRegistryQuery(deps, req);
    return true;
  }
  if (call_id == kCallBrowserCookiesExport) {
    out = HandleBrowserCookiesExport(deps, req);
    return true;
  }
  if (call_id == kCallBrowserInstancesList) {
    out = HandleBrowserInstancesList(deps);
    return true;
  }
  // The data-store manager may start after the host: it is looked up at
  // call time (and cached once found) rather than only at build time.
  if (call_id == kCallDbProfileList) {
    out = HandleDbProfileList(deps, deps.cache->Find("dbmanager"));
    return true;
  }
  if (call_id == kCallDbProfileDial) {
    out = HandleDbProfileDial(deps, deps.cache->Find("dbmanager"), req);
    return true;
  }
  return false;
}

}  // namespace

wa::RefPtr ServiceCache::Find(std::string_view name) {
  {
    std::lock_guard lk(mu_);
    // The lock covers the map and not the lookup below. Two tasks may thus look up the same name
    // at once; both get an answer, and the later one stays in the map.
    if (auto it = refs_.find(name); it != refs_.end()) return it->second;
  }
  wa::RefPtr ref = lookup_ ? lookup_(name) : nullptr;
  // A failed lookup is not stored, so a service that starts later is found by the next call that
  // asks for it.
  if (ref) {
    std::lock_guard lk(mu_);
    refs_.insert_or_assign(std::string(name), ref);
  }
  return ref;
}

void ServiceCache::Seed(const ServiceMap& refs) {
  std::lock_guard lk(mu_);
  // Replaces entries of the same name, unlike an insert, which would keep the old ones.
  for (const auto& [name, ref] : refs) refs_.insert_or_assign(name, ref);
}

ServiceMap ServiceCache::BuildTimeMap() {
  ServiceMap out;
  if (!lookup_) return out;
  for (std::string_view name : kBuildTimeServices) {
    // Services that are not there yet are left out, so presence in this map means a usable
    // reference. The map is separate from the cache and is not updated later.
    if (wa::RefPtr ref = lookup_(name)) out.emplace(std::string(name), std::move(ref));
  }
  for (const auto& [alias, target] : kServiceAliases) {
    // An alias shares its target's reference and exists only when the target was found: without
    // "aimanager" there is no "llm", "provider" or "aggregator" either.
    if (auto it = out.find(target); it != out.end()) out.emplace(std::string(alias), it->second);
  }
  return out;
}

bridge::HostDispatchFunc BuildHostBridgeDispatch(const DispatchDeps& deps) {
  ServiceMap build_time = deps.cache->BuildTimeMap();
  // Puts the aliases into the cache as well, so a later Find("project") gets the filesystem's
  // reference without asking the lookup for a service of that name.
  deps.cache->Seed(build_time);
  std::map<std::string, std::string, std::less<>> translations;
  for (const auto& [from, to] : appbinding::Tables().hostCallTargets) {
    // A row without a target is left out; translating by it would replace the call id with an
    // empty one.
    if (!to.empty()) translations.emplace(from, to);
  }
  return [deps, build_time = std::move(build_time), translations = std::move(translations)](
             std::string_view call_id, std::string_view stamped) -> zb::Result<std::string> {
    // The calling plug-in, as its bridge stamped it; no handler sees the
    // stamp itself.
    const bridge::PluginCaller caller = bridge::TakePluginCaller(stamped);
    const std::string_view req = caller.req;
    appbinding::StreamRoute route;
    // Stream routes come first, even for a unary call. With no sink the chunks go just to the
    // route's aggregator, when it has one, and the plug-in gets the end result as a single reply.
    if (appbinding::LookupStreamRoute(call_id, route)) {
      return HandleHostBridgeStream(deps, bridge::DispatchContext{}, nullptr, deps.cache->Find(route.Service), route,
                                    call_id, req, caller.plugin_id);
    }
    zb::Result<std::string> local;
    if (ServeLocally(deps, build_time, call_id, req, local)) return local;
    std::string id(call_id);
    // The host's own calls have been handled by now; from here the translated id decides on the
    // service.
    if (auto it = translations.find(call_id); it != translations.end()) id = it->second;
    const std::string_view service = ServiceOf(id);
    // Tested on the translated id, so a call whose own name does not show it, but whose target is
    // a file service, is refused as well.
    if (IsFileService(service)) {
      return zb::Fail(
          zb::Errorf("pluginhost: {} refused: file calls are served only under the calling plug-in's "
                     "identity",
                     zb::Quote(id)));
    }
    // Covers a service that was not running when the tables were built: the cache looks it up now.
    // If it is still absent, control falls through to the error for an unavailable service.
    if (!build_time.contains(service)) {
      if (wa::RefPtr ref = deps.cache->Find(service)) return Forward(deps, ref, id, req, caller.plugin_id);
    }
    // A service found when the tables were built, under the same limits;
    // a translated id is translated once more when it is itself a source.
    if (auto it = translations.find(id); it != translations.end()) id = it->second;
    auto found = build_time.find(ServiceOf(id));
    if (found == build_time.end()) {
      return zb::Fail(
          zb::Errorf("pluginhost: host service {} not available for {}", zb::Quote(ServiceOf(id)), zb::Quote(id)));
    }
    return Forward(deps, found->second, id, req, caller.plugin_id);
  };
}

bridge::HostDispatchStreamFunc BuildHostBridgeDispatchStream(const DispatchDeps& deps, bridge::HostDispatchFunc unary) {
  return
      [deps, unary = std::move(unary)](const bridge::DispatchContext& caller, std::string_view call_id,
                                       std::string_view req, const bridge::ChunkSink& sink) -> zb::Result<std::string> {
        appbinding::StreamRoute route;
        // The route is looked up again here because only this path has a sink and the caller's
        // context to hand on.
        if (appbinding::LookupStreamRoute(call_id, route)) {
          const bridge::PluginCaller plugin = bridge::TakePluginCaller(req);
          // An empty sink is passed as null, which makes HandleHostBridgeStream skip the encoding
          // of chunks.
          return HandleHostBridgeStream(deps, caller, sink ? &sink : nullptr, deps.cache->Find(route.Service), route,
                                        call_id, plugin.req, plugin.plugin_id);
        }
        // The request goes on with its stamp still in it, since the unary dispatch takes the stamp
        // off itself.
        return unary(call_id, req);
      };
}

// Reads the deadline in milliseconds from the top level of the request; 0 means there is none, and
// text that cannot be read gives 0 too. 1500, 1500.9 and "1500" all give 1500, while "15x" and -5
// give 0. The key must match in letter case, unlike the members read through Members.
std::int64_t ParseDeadlineAt(std::string_view req) {
  json::error_code ec;
  json::value v = json::parse(req, ec);
  if (ec || !v.is_object()) return 0;
  const json::value* d = v.as_object().if_contains("__DeadlineAt");
  if (d == nullptr) return 0;
  std::int64_t ms = 0;
  if (d->is_int64()) {
    ms = d->as_int64();
  } else if (d->is_uint64()) {
    // A value too large for a signed number is held at the largest one instead of wrapping to a
    // negative and being taken for no deadline.
    ms = d->as_uint64() > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(d->as_uint64());
  } else if (d->is_double()) {
    const double f = std::trunc(d->as_double());
    // Written as a negation so that a value that compares false with everything is turned away as
    // well.
    if (!(f > 0)) return 0;
    // The bound lies a little below the largest 64-bit integer, about 9.22e18, so the conversion
    // that follows stays in range.
    ms = f >= 9.2e18 ? INT64_MAX : static_cast<std::int64_t>(f);
  } else if (d->is_string()) {
    const std::string text(d->as_string());
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it, so an old value would spoil the test
    // below. That test also asks that digits were read and that nothing follows them.
    errno = 0;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    ms = (errno != 0 || end == text.c_str() || *end != '\0') ? 0 : parsed;
  }
  return ms > 0 ? ms : 0;
}

std::pair<wc::ContextPtr, wc::CancelFunc> StreamBudgetContext(const DispatchDeps& deps, wc::ContextPtr parent,
                                                              std::string_view req, std::chrono::nanoseconds budget) {
  if (!parent) parent = wc::Background();
  wc::Clock& clock = ClockOf(deps);
  if (const std::int64_t at = ParseDeadlineAt(req); at > 0) {
    const std::int64_t now = clock.Now().UnixMilli();
    if (at > now) {
      // The caller's deadline only shortens the route's budget; a plug-in
      // cannot lift it, since the host alone sets "__DeadlineAt".
      const auto until = std::chrono::milliseconds(at - now) - kDeadlineMargin;
      // The smaller of the two wins. With 10 seconds left and a 30-second budget the limit is 10
      // seconds less the margin; with a minute left it is the budget, as long as the margin is
      // under 30 seconds.
      const auto limit = std::min<std::chrono::nanoseconds>(until, budget);
      return wc::WithTimeout(parent, limit, clock);
    }
  }
  // Under a parent that has already ended no timer is needed: the child context ends with it.
  if (parent->Err()) return wc::WithCancel(parent);
  return wc::WithTimeout(parent, budget, clock);
}

zb::Result<std::string> HandleHostBridgeStream(const DispatchDeps& deps, const bridge::DispatchContext& caller,
                                               const bridge::ChunkSink* sink, const wa::RefPtr& service,
                                               const appbinding::StreamRoute& route, std::string_view call_id,
                                               std::string_view req, std::string_view plugin_id) {
  // The reference comes straight from the cache and may be null, so it is tested before anything
  // else.
  if (!service) {
    return zb::Fail(zb::Errorf("pluginhost: {} service {} not available", call_id, zb::Quote(route.Service)));
  }
  if (plugin_id.empty()) return zb::Fail(zb::Errorf(kErrCallerUnknown, zb::Quote(call_id)));
  // A route without a budget of its own gets the limit of a unary call.
  const std::chrono::nanoseconds budget =
      route.Budget.count() > 0 ? std::chrono::nanoseconds(route.Budget) : std::chrono::nanoseconds(kHostInvokeTimeout);
  // The caller's context, when there is one, ties the stream to the invocation that asked for it;
  // otherwise only the host's life and the budget end it.
  wc::ContextPtr parent = caller.Parent ? caller.Parent : deps.life;
  auto [ctx, cancel] = StreamBudgetContext(deps, parent, req, budget);
  // Declared before the call's own guard, and destructors run in reverse: the call is closed first
  // and its context cancelled after that.
  struct Release {
    wc::CancelFunc f;
    ~Release() { f(); }
  } release{cancel};
  std::string body(req);
  // The deadline has been read from the original request above, so an adapter is free to drop that
  // member.
  if (route.AdaptReq) {
    zb::Result<std::string> adapted = route.AdaptReq(req);
    if (!adapted) {
      return zb::Fail(zb::Wrapf(adapted.error(), "pluginhost: {} adapt request: {}", call_id, adapted.error().Text()));
    }
    body = std::move(*adapted);
  }
  // Null for a route without an aggregator; the end of the stream then replies with the service's
  // final value.
  std::unique_ptr<appbinding::StreamAggregator> agg = route.Aggregate ? route.Aggregate() : nullptr;
  zb::Result<wa::CallPtr> started =
      service->Invoke(ctx, route.Callable, RawPayload(body), PluginCallHeaders(plugin_id));
  if (!started) return zb::Fail(started.error());
  if (!*started) return zb::Fail(zb::Errorf("pluginhost: {} invoke returned nil", call_id));
  const wa::CallPtr call = *started;
  struct CloseCall {
    wa::CallPtr c;
    ~CloseCall() { (void)c->Close(); }
  } close_call{call};
  // Waits for the service call to end before a failure is reported, so the
  // service is never left running behind the plug-in's back.
  const auto finish = [&](zb::Error err) -> zb::Result<std::string> {
    (void)call->Final(ctx);
    return zb::Fail(std::move(err));
  };
  while (true) {
    zb::Result<zs::Any> chunk = call->Next(ctx);
    if (!chunk) {
      // The end of the stream arrives as an error of the EOF kind. Any other error means the
      // stream itself failed, and it is returned at once without waiting for a final value.
      if (!chunk.error().Is(zb::kEOF)) {
        return zb::Fail(zb::Wrapf(chunk.error(), "pluginhost: {} stream: {}", call_id, chunk.error().Text()));
      }
      zb::Result<zs::Any> final_value = call->Final(ctx);
      // With an aggregator the reply is what it gathered from the chunks, and the final value read
      // above is not used for it.
      if (agg) return zt::MarshalJSON(agg->Terminal());
      if (!final_value || final_value->IsNil()) return std::string(bridge::kEmptyReply);
      // Bytes are taken as finished text; encoding them would wrap JSON a service has already
      // written in a second layer.
      if (const auto* bytes = final_value->Get<zs::Bytes>()) return bytes->str();
      zb::Result<std::string> text = ReplyText(*final_value);
      if (!text) {
        return zb::Fail(zb::Wrapf(text.error(), "pluginhost: {} marshal terminal: {}", call_id, text.error().Text()));
      }
      return text;
    }
    if (sink != nullptr) {
      // Noticed at the first chunk and not when the call starts, so a route without an encoder
      // still works for a stream without chunks or a caller without a sink.
      if (!route.Encode) return finish(zb::Errorf("pluginhost: {} encode chunk: no chunk encoder", call_id));
      zb::Result<appbinding::StreamChunkEnvelope> env = route.Encode(*chunk);
      if (!env) {
        return finish(zb::Wrapf(env.error(), "pluginhost: {} encode chunk: {}", call_id, env.error().Text()));
      }
      zb::Result<std::string> bytes = zt::MarshalJSON(*env);
      if (!bytes) {
        return finish(zb::Wrapf(bytes.error(), "pluginhost: {} marshal chunk: {}", call_id, bytes.error().Text()));
      }
      // The sink can stop the stream by returning an error, for instance when its consumer has
      // gone.
      if (zb::Status st = (*sink)(*bytes); !st) {
        return finish(
            zb::Wrapf(st.error(), "pluginhost: {} stream aborted by consumer: {}", call_id, st.error().Text()));
      }
    }
    if (agg) {
      // Comes after the sink, so a chunk the consumer refused does not reach the aggregate.
      if (zb::Status st = agg->Push(*chunk); !st) {
        return finish(zb::Wrapf(st.error(), "pluginhost: {} aggregate chunk: {}", call_id, st.error().Text()));
      }
    }
  }
}

void SetDesktopSeams(DesktopSeams seams) {
  // The set is replaced as a whole, so a caller must pass every function it wants to keep: members
  // left empty here are gone afterwards.
  auto next = std::make_shared<const DesktopSeams>(std::move(seams));
  std::lock_guard lk(Seams().mu);
  Seams().seams = std::move(next);
}

zb::Result<std::string> HandleDesktopCall(std::string_view call_id, std::string_view req) {
  const std::shared_ptr<const DesktopSeams> seams = CurrentSeams();
  const auto wrap = [&](const zb::Error& e) { return zb::Fail(zb::Wrapf(e, "pluginhost: {}: {}", call_id, e.Text())); };
  // Handled before the request is decoded, since reading takes no arguments; whatever the request
  // holds does not matter.
  if (call_id == "clipboard.read") {
    if (!seams->clipboard_reader) {
      return zb::Fail(zb::Error("pluginhost: clipboard.read: 当前运行环境没有原生剪贴板（仅桌面端可用）"));
    }
    zb::Result<ClipboardContent> c = seams->clipboard_reader();
    if (!c) return wrap(c.error());
    std::string out = std::string(R"({"hasImage":)") + (c->HasImage ? "true" : "false");
    // Empty data is left out of the reply while the two flags are sent in any case. With text "a"
    // and no image the reply is {"hasImage":false,"hasText":true,"text":"a"}.
    if (!c->PngB64.empty()) out += R"(,"pngB64":)" + JSONString(c->PngB64);
    out += std::string(R"(,"hasText":)") + (c->HasText ? "true" : "false");
    if (!c->Text.empty()) out += R"(,"text":)" + JSONString(c->Text);
    return out + "}";
  }
  // One list of string fields serves the four remaining calls, so a number as "title" fails a
  // clipboard write too, though that call does not use a title.
  zb::Result<Members> m = DecodeObject(req, {"pngB64", "text", "title", "defaultPath"});
  if (!m) return zb::Fail(zb::Wrapf(m.error(), "pluginhost: {} decode: {}", call_id, m.error().Text()));
  if (call_id == "clipboard.write") {
    const std::string png = m->String("pngB64");
    const std::string text = m->String("text");
    // Tested before the function itself, so an empty write gets the same answer on a machine with
    // a clipboard and on one without.
    if (png.empty() && text.empty()) {
      return zb::Fail(zb::Error("pluginhost: clipboard.write: pngB64 与 text 至少要提供一个"));
    }
    if (!seams->clipboard_writer) {
      return zb::Fail(zb::Error("pluginhost: clipboard.write: 当前运行环境没有原生剪贴板（仅桌面端可用）"));
    }
    if (zb::Status st = seams->clipboard_writer(png, text); !st) return wrap(st.error());
    return std::string(bridge::kEmptyReply);
  }
  if (call_id == "dialog.openFile") {
    if (!seams->file_picker) {
      return zb::Fail(zb::Error("pluginhost: dialog.openFile: 当前运行环境没有原生文件选择器（仅桌面端可用）"));
    }
    zb::Result<std::vector<std::string>> paths =
        seams->file_picker(Flag(*m, "multiple"), m->String("title"), Filters(*m));
    if (!paths) return wrap(paths.error());
    return PathsReply(*paths);
  }
  if (call_id == "dialog.openFolder") {
    if (!seams->folder_picker) {
      return zb::Fail(zb::Error("pluginhost: dialog.openFolder: 当前运行环境没有原生文件夹选择器（仅桌面端可用）"));
    }
    zb::Result<std::vector<std::string>> paths = seams->folder_picker(m->String("title"));
    if (!paths) return wrap(paths.error());
    if (paths->size() > 1) paths->resize(1);  // one folder at most
    return PathsReply(*paths);
  }
  if (!seams->file_save_picker) {
    return zb::Fail(zb::Error("pluginhost: dialog.saveFile: 当前运行环境没有原生保存文件对话框（仅桌面端可用）"));
  }
  zb::Result<std::string> path = seams->file_save_picker(m->String("title"), m->String("defaultPath"), Filters(*m));
  if (!path) return wrap(path.error());
  return R"({"path":)" + JSONString(*path) + "}";
}

zb::Result<std::string> HandleConfigGet(std::string_view req) {
  zb::Result<Members> m = DecodeObject(req, {"scope", "key"});
  if (!m) return zb::Fail(zb::Wrapf(m.error(), "pluginhost: config.get decode: {}", m.error().Text()));
  // Another scope, like an unknown key at the end, is answered with null and not with an error, so
  // a plug-in can ask for a setting this host does not have.
  if (m->String("scope") != "host") return std::string("null");
  const std::string key = m->String("key");
  if (key == "exe_dir") return JSONString(config::ExeDir());
  if (key == "data_dir") return JSONString(config::ResolveDataDir(config::Get().DataDir));
  if (key == "gateway_addr") return JSONString(config::GatewayAddr());
  if (key == "gateway_bind_addrs") {
    // Unset and empty differ in the reply: without a value it is null, with an empty list it is
    // [].
    const std::optional<std::vector<std::string>> addrs = config::Get().GatewayBindAddrs;
    if (!addrs) return std::string("null");
    std::string out = "[";
    for (std::size_t i = 0; i < addrs->size(); ++i) {
      if (i > 0) out += ',';
      out += JSONString((*addrs)[i]);
    }
    return out + "]";
  }
  return std::string("null");
}

// The request is not even decoded; the answer is the same for any key.
zb::Result<std::string> HandleConfigSet(std::string_view) {
  return zb::Fail(zb::Error("pluginhost: config.set is read-only via host bridge"));
}

zb::Result<std::string> HandleProviderGet(const DispatchDeps& deps, const wa::RefPtr& aimanager, std::string_view req) {
  zb::Result<Members> m = DecodeObject(req, {"id"});
  if (!m) return zb::Fail(zb::Wrapf(m.error(), "pluginhost: provider.get decode: {}", m.error().Text()));
  if (!aimanager) return zb::Fail(zb::Error("pluginhost: aimanager service not available for provider.get"));
  const std::string nil_text = "pluginhost: aimanager.provider_list invoke returned nil";
  // The manager is asked for the whole list, and the entry is picked here. The call goes out
  // without caller headers, unlike the forwarded calls of a plug-in.
  zb::Result<std::string> list = InvokeUnary(deps, aimanager, kCallProviderList, zs::Any(), nil_text);
  if (!list) {
    if (list.error().Text() == nil_text) return list;
    return zb::Fail(
        zb::Wrapf(list.error(), "pluginhost: provider.get: aimanager.provider_list: {}", list.error().Text()));
  }
  domain::ProviderListResp resp;
  if (zb::Status st = zt::UnmarshalJSON(*list, resp); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "pluginhost: provider.get decode list: {}", st.error().Text()));
  }
  const std::string id = m->String("id");
  for (const domain::Provider& p : resp.Items) {
    // The "id" of the request is compared with the provider's Name, letter case included, and the
    // first match wins. No match gives null and not an error.
    if (p.Name == id) return zt::MarshalJSON(p);
  }
  return std::string("null");
}

namespace {
// Returns a view into the error's own text, so the error must outlive it. Text without the prefix
// comes back whole.
std::string_view WithoutHandlerPrefix(const zb::Error& e) {
  std::string_view text = e.Text();
  if (text.starts_with(kHandlerErrorPrefix)) text.remove_prefix(kHandlerErrorPrefix.size());
  return text;
}
}  // namespace

std::string EndpointHost(std::string_view endpoint) {
  std::string_view rest = endpoint;
  if (const std::size_t at = rest.rfind("://"); at != std::string_view::npos) rest.remove_prefix(at + 3);
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (const std::size_t at = rest.rfind(':'); at != std::string_view::npos) rest = rest.substr(0, at);
  return std::string(zb::TrimSpace(rest));
}

// One header set with two entries, role and subject, built at the first use and shared by the
// calls the host makes as an administrator. The reference stays valid, so callers may pass it on
// without a copy.
const std::vector<wendrel::message::Headers>& AdminCallHeaders() {
  static zb::NoDestructor<const std::vector<wendrel::message::Headers>> headers(std::vector<wendrel::message::Headers>{
      {{std::string(wendrel::message::kHeaderCallerRole), "admin"},
       {std::string(wendrel::message::kHeaderCallerSubject), std::string(kAdminSubject)}}});
  return *headers;
}

zb::Result<std::string> HandleDbProfileList(const DispatchDeps& deps, const wa::RefPtr& dbmanager) {
  if (!dbmanager) return zb::Fail(zb::Error("pluginhost: dbmanager service not available for db.profile_list"));
  const std::string nil_text = fmt::format("{} invoke returned nil", kCallDbManagerList);
  // The manager's JSON is handed on without being decoded here, so its fields reach the plug-in as
  // the manager wrote them.
  zb::Result<std::string> list =
      InvokeUnary(deps, dbmanager, kCallDbManagerList, zs::Any(), nil_text, AdminCallHeaders());
  if (!list) {
    return zb::Fail(zb::Wrapf(list.error(), "pluginhost: db.profile_list: {}", WithoutHandlerPrefix(list.error())));
  }
  return list;
}

zb::Result<std::string> HandleDbProfileDial(const DispatchDeps& deps, const wa::RefPtr& dbmanager,
                                            std::string_view req) {
  zb::Result<Members> m = DecodeObject(req, {"id"});
  if (!m) return zb::Fail(zb::Wrapf(m.error(), "pluginhost: db.profile_dial decode: {}", m.error().Text()));
  // Blanks are an id like any other: the lookup answers whether it exists.
  const std::string id = m->String("id");
  if (id.empty()) return zb::Fail(zb::Error("pluginhost: db.profile_dial: id is required"));
  if (!dbmanager) return zb::Fail(zb::Error("pluginhost: dbmanager service not available for db.profile_dial"));
  // Makes one call to the manager and puts this handler's prefix on a failure. Each use gets a
  // full limit of its own, so the two calls below may together take twice as long as one.
  const auto call = [&](std::string_view call_id, const zs::Any& payload) -> zb::Result<std::string> {
    zb::Result<std::string> out =
        InvokeUnary(deps, dbmanager, call_id, payload, fmt::format("{} invoke returned nil", call_id));
    if (!out) {
      return zb::Fail(zb::Wrapf(out.error(), "pluginhost: db.profile_dial: {}", WithoutHandlerPrefix(out.error())));
    }
    return out;
  };

  // Two calls are needed because the lookup gives the profile, with its endpoint and tunnel, and
  // the resolve gives the credentials. The order lets an unknown id fail before any credential is
  // asked for.
  zb::Result<std::string> looked = call(kCallDbManagerLookup, zs::Any(domain::DbProfileLookupReq{.ID = id}));
  if (!looked) return zb::Fail(looked.error());
  domain::DbProfileLookupResp lookup;
  if (zb::Status st = zt::UnmarshalJSON(*looked, lookup); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "pluginhost: db.profile_dial decode lookup: {}", st.error().Text()));
  }
  zb::Result<std::string> resolved = call(kCallDbManagerResolve, zs::Any(domain::DbProfileResolveReq{.ID = id}));
  if (!resolved) return zb::Fail(resolved.error());
  domain::DbProfileResolveResp cred;
  if (zb::Status st = zt::UnmarshalJSON(*resolved, cred); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "pluginhost: db.profile_dial decode resolve: {}", st.error().Text()));
  }

  const domain::DbProfile& p = lookup.Profile;
  appbinding::DbProfileDialResp out;
  out.Backend = p.Backend;
  out.Endpoint = p.Endpoint;
  out.Database = p.Database;
  // The default when there is no tunnel. With one, DialAddr becomes the local end of the tunnel,
  // while Endpoint goes on naming the real server.
  out.DialAddr = p.Endpoint;
  if (!p.TunnelRef.empty()) {
    zb::Result<std::string> local = persist::ResolveTunnel(p.TunnelRef, p.Endpoint);
    if (!local) {
      return zb::Fail(zb::Wrapf(local.error(), "pluginhost: db.profile_dial: tunnel: {}", local.error().Text()));
    }
    out.DialAddr = std::move(*local);
  }
  // The SSH connection protects a tunnel, and a loopback endpoint never
  // leaves the machine; everything else is dialled over TLS.
  out.TLS = p.TunnelRef.empty() && !persist::IsLoopbackEndpoint(p.Endpoint);
  // The certificate has to match the host, so the port and any user part are removed: "db1:5432"
  // gives "db1". Without TLS the name stays empty.
  if (out.TLS) out.TLSServerName = EndpointHost(p.Endpoint);
  // Set just when there is a username to authenticate; a Mongo profile without one gets no
  // authentication source.
  if (p.Backend == "mongo" && !cred.Username.empty()) out.AuthSource = "admin";
  // `cred` is a local record used nowhere after this, so its strings are moved out.
  out.Username = std::move(cred.Username);
  out.Password = std::move(cred.Password);
  out.AccessKey = std::move(cred.AccessKey);
  out.Secret = std::move(cred.Secret);
  out.Token = std::move(cred.Token);
  return zt::MarshalJSON(out);
}

// Returns an error for a reserved profile and an empty, successful status for any other id. The
// cookie export passes the error on; the instance list uses the same status as a plain yes or no,
// so the two agree on what a plug-in sees.
zb::Status ReservedCookieProfileError(std::string_view id) {
  if (id == "global") {
    return zb::Fail(
        zb::Errorf("pluginhost: browser.cookies_export: {} is the shared host browser profile; only "
                   "independent instances are readable via browser.cookies.read",
                   zb::Quote(id)));
  }
  // The dash is part of the test: "app-notes" is reserved, "application" is not.
  if (id.starts_with("app-")) {
    return zb::Fail(
        zb::Errorf("pluginhost: browser.cookies_export: {} is an app panel profile; only independent "
                   "instances are readable via browser.cookies.read",
                   zb::Quote(id)));
  }
  return {};
}

// Both sides of the comparison go through this, so " .Shop.Test" and "shop.test" are the same
// domain. One leading dot is removed, and subdomains stay distinct: "a.shop.test" does not equal
// "shop.test".
std::string NormalizeCookieDomain(std::string_view domain) {
  std::string_view d = zb::TrimSpace(domain);
  if (d.starts_with('.')) d.remove_prefix(1);
  std::string out(d);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

zb::Result<std::string> HandleBrowserCookiesExport(const DispatchDeps& deps, std::string_view req) {
  zb::Result<Members> m = DecodeObject(req, {"Id", "Domain"});
  if (!m) return zb::Fail(zb::Wrapf(m.error(), "pluginhost: browser.cookies_export decode: {}", m.error().Text()));
  const std::string id = m->String("Id");
  if (id.empty()) return zb::Fail(zb::Error("pluginhost: browser.cookies_export: instance id is required"));
  // Turned away on the requested id alone, before the manager is called at all.
  if (zb::Status st = ReservedCookieProfileError(id); !st) return zb::Fail(st.error());
  const wa::RefPtr browsers = deps.cache->Find("browsermanager");
  if (!browsers) {
    return zb::Fail(zb::Error("pluginhost: browsermanager service not available for browser.cookies_export"));
  }
  // One limit covers both calls.
  auto [ctx, cancel] = wc::WithTimeout(deps.life, kHostInvokeTimeout, ClockOf(deps));
  struct Release {
    wc::CancelFunc f;
    ~Release() { f(); }
  } release{cancel};

  const std::string list_nil = fmt::format("pluginhost: {} invoke returned nil", kCallBrowserManagerList);
  // The list comes first because the plug-in may give a name where the export needs an id.
  zb::Result<std::string> listed = InvokeUnaryIn(ctx, browsers, kCallBrowserManagerList, zs::Any(), list_nil);
  if (!listed) {
    if (listed.error().Text() == list_nil) return listed;
    return zb::Fail(zb::Wrapf(listed.error(), "pluginhost: browser.cookies_export: browsermanager.list: {}",
                              listed.error().Text()));
  }
  domain::BrowserManagerListResp list;
  if (zb::Status st = zt::UnmarshalJSON(*listed, list); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "pluginhost: browser.cookies_export decode list: {}", st.error().Text()));
  }
  std::string matched;
  for (const domain::BrowserInstance& inst : list.Items) {
    // Id and name are tested together for each instance, so the first one in the manager's order
    // wins, be it by id or by name.
    if (inst.Config.ID == id || inst.Config.Name == id) {
      matched = inst.Config.ID;
      break;
    }
  }
  if (matched.empty()) {
    return zb::Fail(
        zb::Errorf("pluginhost: browser.cookies_export: instance {} not found; only managed independent "
                   "instances are readable via browser.cookies.read",
                   zb::Quote(id)));
  }
  // A name may lead to a reserved profile; it is refused under its id.
  if (zb::Status st = ReservedCookieProfileError(matched); !st) return zb::Fail(st.error());

  domain::BrowserManagerExportCookiesReq export_req;
  // The id from the list is sent, not the text of the request, which may have been a name.
  export_req.ID = matched;
  zb::Result<std::string> body = zt::MarshalJSON(export_req);
  if (!body) {
    return zb::Fail(zb::Wrapf(body.error(), "pluginhost: browser.cookies_export encode: {}", body.error().Text()));
  }
  const std::string export_nil = fmt::format("pluginhost: {} invoke returned nil", kCallBrowserManagerExport);
  // Made as an administrator but under the same context as the list: if the list took 10 of the 30
  // seconds, 20 are left for this.
  zb::Result<std::string> exported =
      InvokeUnaryIn(ctx, browsers, kCallBrowserManagerExport, RawPayload(*body), export_nil, AdminCallHeaders());
  if (!exported) {
    if (exported.error().Text() == export_nil) return exported;
    return zb::Fail(zb::Wrapf(exported.error(), "pluginhost: browser.cookies_export: browsermanager.export_cookies: {}",
                              exported.error().Text()));
  }
  domain::BrowserManagerExportCookiesResp cookies;
  if (zb::Status st = zt::UnmarshalJSON(*exported, cookies); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "pluginhost: browser.cookies_export decode resp: {}", st.error().Text()));
  }
  // A missing or blank domain means no filter, and the cookies are returned as exported.
  if (const std::string want = NormalizeCookieDomain(m->String("Domain")); !want.empty()) {
    decltype(cookies.Cookies) kept;
    for (auto& [key, entries] : cookies.Cookies) {
      std::vector<domain::BrowserCookieEntry> same;
      for (domain::BrowserCookieEntry& e : entries) {
        if (NormalizeCookieDomain(e.Domain) == want) same.push_back(std::move(e));
      }
      // A group without a matching cookie is dropped together with its key, so the reply has no
      // empty groups.
      if (!same.empty()) kept.emplace(key, std::move(same));
    }
    cookies.Cookies = std::move(kept);
  }
  return zt::MarshalJSON(cookies);
}

zb::Result<std::string> HandleBrowserInstancesList(const DispatchDeps& deps) {
  const wa::RefPtr browsers = deps.cache->Find("browsermanager");
  if (!browsers) {
    return zb::Fail(zb::Error("pluginhost: browsermanager service not available for browser.instances.list"));
  }
  const std::string nil_text = fmt::format("pluginhost: {} invoke returned nil", kCallBrowserManagerList);
  // A single call, so the plain helper with its own limit is enough here.
  zb::Result<std::string> listed = InvokeUnary(deps, browsers, kCallBrowserManagerList, zs::Any(), nil_text);
  if (!listed) {
    if (listed.error().Text() == nil_text) return listed;
    return zb::Fail(zb::Wrapf(listed.error(), "pluginhost: browser.instances.list: browsermanager.list: {}",
                              listed.error().Text()));
  }
  domain::BrowserManagerListResp list;
  if (zb::Status st = zt::UnmarshalJSON(*listed, list); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "pluginhost: browser.instances.list decode list: {}", st.error().Text()));
  }
  appbinding::BrowserInstancesListResp out;
  for (const domain::BrowserInstance& inst : list.Items) {
    // The shared profile and the app panels' profiles are not the plug-in's
    // to use: the cookie export refuses them, so they are not offered.
    if (!ReservedCookieProfileError(inst.Config.ID)) continue;
    // Filled by position: id, name, URL and title have to stay in the order of the record's
    // members.
    out.Items.push_back(
        appbinding::BrowserInstanceRef{inst.Config.ID, inst.Config.Name, inst.Config.URL, inst.Status.Title});
  }
  return zt::MarshalJSON(out);
}

namespace {
std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// The offset a cursor names: its decimal value, 0 when it is empty, not a
// number or negative, and never past `size`.
std::size_t CursorOffset(const std::string& cursor, std::size_t size) {
  // The cursor is text a plug-in sends back, so it can hold anything. With 100 entries "40" gives
  // 40, "250" gives 100, and "-1" or "4x" start again at 0.
  if (cursor.empty()) return 0;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(cursor.c_str(), &end, 10);
  if (errno != 0 || end == cursor.c_str() || *end != '\0' || v < 0) return 0;
  return static_cast<unsigned long long>(v) > size ? size : static_cast<std::size_t>(v);
}
}  // namespace

zb::Result<std::string> HandleRegistryQuery(const DispatchDeps& deps, std::string_view req) {
  appbinding::RegistryQueryReq q;
  // A blank request is read as {}, which asks for the first page without a filter.
  const std::string_view body = zb::TrimSpace(req).empty() ? std::string_view("{}") : req;
  if (zb::Status st = zt::UnmarshalJSON(body, q); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "pluginhost: registry.query decode: {}", st.error().Text()));
  }
  std::vector<const domain::CallableInterface*> all;
  // Keeps the snapshot alive until the reply is built: `all` and `kept` hold bare pointers into
  // its nodes.
  std::shared_ptr<const std::vector<topology::ActorNode>> nodes;
  if (deps.resources) {
    if (const std::shared_ptr<topology::TopologyProvider> topo = topology::PublishedProvider(*deps.resources)) {
      nodes = topo->SharedSnapshot();
    }
  }
  if (nodes) {
    for (const topology::ActorNode& n : *nodes) {
      for (const domain::CallableInterface& c : n.Callables) all.push_back(&c);
    }
  }
  // Paging needs a repeatable order. The stable sort leaves callables of the same name in snapshot
  // order, so the same snapshot gives the same pages.
  std::stable_sort(all.begin(), all.end(), [](const auto* a, const auto* b) { return a->Name < b->Name; });
  const std::string service = LowerAscii(q.Service);
  const std::string text = LowerAscii(q.Callable);
  std::vector<const domain::CallableInterface*> kept;
  for (const domain::CallableInterface* c : all) {
    // Both filters look for a substring without regard to ASCII letter case, and a callable must
    // pass both. An empty filter lets everything through.
    if (!service.empty() && LowerAscii(c->ServiceName).find(service) == std::string::npos) continue;
    // The name and the description are searched as one text joined by a blank.
    if (!text.empty() && LowerAscii(c->Name + " " + c->Description).find(text) == std::string::npos) continue;
    kept.push_back(c);
  }
  // Counts within the filtered list, so a cursor fits only a query with the same filters.
  const std::size_t offset = CursorOffset(q.Cursor, kept.size());
  // Past the end there is no page at all, which the reply says with null.
  if (offset >= kept.size()) return std::string(R"({"Items":null})");
  // A limit that is zero, or negative when read as signed, gives the standard page of 200.
  const std::size_t size =
      static_cast<std::int64_t>(q.Limit) > 0 ? static_cast<std::size_t>(q.Limit) : kRegistryPageSize;
  // The page size is first held to the list's length, so a huge limit cannot overflow the sum.
  // With 450 entries and no limit the pages are 0 to 200, 200 to 400 and 400 to 450.
  const std::size_t end = std::min(kept.size(), offset + std::min(size, kept.size()));
  appbinding::RegistryQueryResp out;
  for (std::size_t i = offset; i < end; ++i) {
    const domain::CallableInterface& c = *kept[i];
    appbinding::RegistryCallableMeta m;
    m.CallID = c.Name;
    m.Service = c.ServiceName;
    m.Kind = c.Kind;
    m.Params = c.Params;
    m.FinalType = c.FinalType;
    m.FinalFields = c.FinalFields;
    m.Permission = c.Permission;
    m.EffectKind = c.EffectKind;
    m.Description = c.Description;
    m.ReqSchemaId = c.ReqSchemaID;
    m.RespSchemaId = c.FinalSchemaID;
    out.Items.push_back(std::move(m));
  }
  // Set only while entries remain, so a reply without it is the last page. The value is the index
  // of the first entry not yet sent, as in "200" after the first standard page.
  if (end < kept.size()) out.NextCursor = std::to_string(end);
  return zt::MarshalJSON(out);
}

namespace {
// The wiki reads a plug-in may make of its own project.
bool IsWikiRead(std::string_view call_id) {
  // The table of capabilities decides, not the name of the call: a call becomes a wiki read by
  // having "wiki.read" there.
  const auto& caps = appbinding::Tables().hostCallCapabilities;
  auto it = caps.find(std::string(call_id));
  return it != caps.end() && it->second == "wiki.read";
}
}  // namespace

std::string ParseOnLoadProjectID(std::string_view config) {
  if (config.empty()) return "";
  json::error_code ec;
  json::value v = json::parse(config, ec);
  if (ec || !v.is_object()) return "";
  const Members m{std::move(v.as_object())};
  const json::value* found = m.Find("projectId");
  // The last spelling of the key decides alone: if its value is no string the result is empty,
  // even when an earlier spelling held one.
  if (found == nullptr || !found->is_string()) return "";
  return std::string(zb::TrimSpace(found->as_string()));
}

zb::Result<std::string> HandleWikiForward(const DispatchDeps& deps, std::string_view call_id,
                                          std::string_view plugin_id, std::string_view project_id,
                                          std::string_view req) {
  if (plugin_id.empty()) return zb::Fail(zb::Errorf("pluginhost: {}: calling plugin unknown", call_id));
  // Only a plug-in bound to a project reads a wiki, and only that one: the
  // project comes from its load, never from its request.
  if (project_id.empty()) {
    return zb::Fail(zb::Errorf("pluginhost: {}: plugin {} is not bound to a project (project-registered apps only)",
                               call_id, zb::Quote(plugin_id)));
  }
  const wa::RefPtr workspace = deps.cache->Find("workspace");
  if (!workspace) return zb::Fail(zb::Errorf("pluginhost: {}: workspace service not available", call_id));
  // The plug-in's call travels inside another one: its id and its raw request become members of a
  // single forward request, beside the project the host has filled in.
  domain::ProjectWikiForwardReq fwd;
  fwd.ProjectID = std::string(project_id);
  fwd.Callable = std::string(call_id);
  fwd.Payload = zs::RawJSON(std::string(req));
  zb::Result<std::string> body = zt::MarshalJSON(fwd);
  if (!body) {
    return zb::Fail(
        zb::Wrapf(body.error(), "pluginhost: {}: encode forward request: {}", call_id, body.error().Text()));
  }
  const std::string nil_text = fmt::format("pluginhost: {}: workspace forward returned nil call", call_id);
  zb::Result<std::string> reply = InvokeUnary(deps, workspace, kCallWikiForward, RawPayload(*body), nil_text);
  if (!reply) {
    if (reply.error().Text() == nil_text) return reply;
    return zb::Fail(zb::Wrapf(reply.error(), "pluginhost: {}: workspace forward: {}", call_id, reply.error().Text()));
  }
  domain::ProjectWikiForwardResp resp;
  if (zb::Status st = zt::UnmarshalJSON(*reply, resp); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "pluginhost: {}: decode forward response: {}", call_id, st.error().Text()));
  }
  // An empty result would not be valid JSON, so the bridge's empty reply takes its place.
  if (resp.Result.empty()) return std::string(bridge::kEmptyReply);
  return resp.Result.text();
}

zb::Result<std::string> HandleAppEmit(const DispatchDeps& deps, std::string_view plugin_id, std::string_view event,
                                      std::string_view payload) {
  // The id is tested with blanks trimmed but sent on as it came.
  if (zb::TrimSpace(plugin_id).empty()) return zb::Fail(zb::Error("pluginhost: app.emit: plugin identity missing"));
  if (zb::TrimSpace(event).empty()) return zb::Fail(zb::Error("pluginhost: app.emit: event is required"));
  const wa::RefPtr apps = deps.cache->Find("appmanager");
  if (!apps) return zb::Fail(zb::Error("pluginhost: appmanager service not available for app.emit"));
  // The app manager's handler takes its own record, not JSON text: a text
  // payload would reach it as an empty record.
  domain::AppManagerPluginEmitReq emit;
  emit.PluginID = std::string(plugin_id);
  emit.Event = std::string(event);
  // The payload stays JSON bytes; it is empty when the plug-in sent none or sent null.
  emit.Payload = zs::Bytes(std::string(payload));
  const std::string nil_text = "pluginhost: app.emit invoke returned nil";
  // The emit is an administrator call of the app manager; the host makes
  // it for the plug-in whose identity the bridge stamped on the request.
  zb::Result<std::string> reply =
      InvokeUnary(deps, apps, kCallPluginEmit, zs::Any(std::move(emit)), nil_text, AdminCallHeaders());
  if (!reply) {
    if (reply.error().Text() == nil_text) return reply;
    return zb::Fail(zb::Wrapf(reply.error(), "pluginhost: app.emit: {}", WithoutHandlerPrefix(reply.error())));
  }
  return reply;
}

bool IsFileCall(std::string_view call_id) { return call_id == kCallReadFile || call_id == kCallWriteFile; }

// Lists the project's own path, then its mounts, then the app's folder. A missing workspace
// service, a failed call or an unknown project leaves out the project's part without an error, so
// the result can be just the app's folder or nothing.
std::vector<std::string> PluginFolders(const DispatchDeps& deps, std::string_view project_id,
                                       std::string_view app_dir) {
  std::vector<std::string> out;
  if (!project_id.empty()) {
    if (const wa::RefPtr workspace = deps.cache->Find("workspace")) {
      const std::string nil_text = fmt::format("pluginhost: {} invoke returned nil", kCallListProject);
      zb::Result<std::string> listed = InvokeUnary(deps, workspace, kCallListProject, zs::Any(), nil_text);
      domain::ProjectRefListResp list;
      if (listed && zt::UnmarshalJSON(*listed, list)) {
        // The actor id first, then the name, as the workspace resolves a
        // project reference.
        const domain::ProjectRef* found = nullptr;
        // Both loops run over the whole list, so an actor id wins wherever it stands, even behind
        // an entry whose name matches. The second loop takes a name only while nothing has been
        // found.
        for (const domain::ProjectRef& r : list.Items) {
          if (r.ActorID == project_id) found = &r;
        }
        for (const domain::ProjectRef& r : list.Items) {
          if (found == nullptr && zb::EqualFoldAscii(r.Name, project_id)) found = &r;
        }
        if (found != nullptr) {
          if (!found->Path.empty()) out.push_back(found->Path);
          for (const domain::ProjectMount& m : found->Mounts) {
            if (!m.Path.empty()) out.push_back(m.Path);
          }
        }
      }
    }
  }
  if (!app_dir.empty()) out.emplace_back(app_dir);
  return out;
}

// One header set that names the plug-in as the caller. Forwarded, streamed and file calls all use
// it, so the called service sees the plug-in's role and id instead of the host's.
std::vector<wendrel::message::Headers> PluginCallHeaders(std::string_view plugin_id) {
  return {{{std::string(wendrel::message::kHeaderCallerRole), std::string(pluginreach::kPluginCallerRole)},
           {std::string(wendrel::message::kHeaderCallerSubject), std::string(plugin_id)}}};
}

zb::Result<std::string> HandleFileCall(const DispatchDeps& deps, std::string_view call_id, std::string_view plugin_id,
                                       std::string_view req) {
  if (plugin_id.empty()) return zb::Fail(zb::Errorf("pluginhost: {}: calling plugin unknown", call_id));
  json::error_code ec;
  json::value v = json::parse(req.empty() ? std::string_view("null") : req, ec);
  if (ec || !(v.is_object() || v.is_null())) {
    return zb::Fail(zb::Errorf("pluginhost: {} decode: {}", call_id, ec ? ec.message() : "request is no object"));
  }
  json::object body = v.is_object() ? std::move(v.as_object()) : json::object();
  // Removes the bridge's stamp and "Confirm" in any letter case, so neither reaches the file
  // service from a plug-in's request. After an erase the returned iterator is the next to look at;
  // stepping on as well would skip a member.
  for (auto it = body.begin(); it != body.end();) {
    if (zb::EqualFoldAscii(it->key(), bridge::kPluginKey) || zb::EqualFoldAscii(it->key(), "Confirm")) {
      it = body.erase(it);
    } else {
      ++it;
    }
  }
  const auto& targets = appbinding::Tables().hostCallTargets;
  auto target = targets.find(std::string(call_id));
  // There is no default target: a file call without a row in the table is refused here.
  if (target == targets.end() || target->second.empty()) {
    return zb::Fail(zb::Errorf("pluginhost: no host-service mapping for callID {}", zb::Quote(call_id)));
  }
  const std::string& id = target->second;
  // Looked up at each call through the cache, so a file service that started after the host is
  // found too.
  const wa::RefPtr files = deps.cache->Find(ServiceOf(id));
  if (!files) {
    return zb::Fail(
        zb::Errorf("pluginhost: host service {} not available for {}", zb::Quote(ServiceOf(id)), zb::Quote(id)));
  }
  // Handed over as JSON bytes, which the service decodes into its own
  // typed request as it does for any outside caller.
  const std::string nil_text = fmt::format("pluginhost: invoke {} returned nil", zb::Quote(id));
  zb::Result<std::string> out =
      InvokeUnary(deps, files, id, zs::Any(zs::Bytes(json::serialize(body))), nil_text, PluginCallHeaders(plugin_id));
  if (out) return out;
  // A call that answers no value (a write) ends at once.
  if (out.error().Is(zb::kEOF)) return std::string(bridge::kEmptyReply);
  if (out.error().Text() == nil_text) return out;
  // Reached by real failures only: success, the end without a value and the null handle have been
  // dealt with above, in that order.
  return zb::Fail(
      zb::Wrapf(out.error(), "pluginhost: host invoke {}: {}", zb::Quote(id), WithoutHandlerPrefix(out.error())));
}

// The returned function keeps `local` as a bare pointer, so the object has to outlive it. Null is
// allowed: state calls then fail as unknown, and media and wiki calls go on without a placement or
// a project.
bridge::HostDispatchFunc BuildStoreDispatch(const DispatchDeps& deps, LocalHost* local) {
  return [deps, local](std::string_view call_id, std::string_view req) -> zb::Result<std::string> {
    if (call_id == kCallAppEmit) {
      zb::Result<Members> m = DecodeObject(req, {"event", bridge::kPluginKey});
      if (!m) return zb::Fail(zb::Wrapf(m.error(), "pluginhost: app.emit decode: {}", m.error().Text()));
      std::string payload;
      // The payload may be any JSON value and is written back to text; null counts as not sent.
      if (const json::value* v = m->Find("payload"); v != nullptr && !v->is_null()) payload = json::serialize(*v);
      return HandleAppEmit(deps, m->String(bridge::kPluginKey), m->String("event"), payload);
    }
    if (call_id == "image.generate" || call_id == "video.generate") {
      std::string plugin;
      // A request that does not decode leaves the id empty, without an error here.
      // HandleMediaGenerate decodes again before it looks at the id, so the caller hears about the
      // broken JSON and not about a missing plug-in.
      if (zb::Result<Members> m = DecodeObject(req, {}); m) plugin = m->String(bridge::kPluginKey);
      const MediaPlacement placement =
          plugin.empty() || local == nullptr ? MediaPlacement{} : local->MediaPlacementOf(plugin);
      return HandleMediaGenerate(deps, call_id, plugin, placement, req);
    }
    if (IsFileCall(call_id)) {
      std::string plugin;
      // As above, a broken request just leaves the id empty; HandleFileCall then refuses the call
      // for its missing plug-in.
      if (zb::Result<Members> m = DecodeObject(req, {}); m) plugin = m->String(bridge::kPluginKey);
      return HandleFileCall(deps, call_id, plugin, req);
    }
    if (IsWikiRead(call_id)) {
      std::string plugin;
      if (zb::Result<Members> m = DecodeObject(req, {}); m) plugin = m->String(bridge::kPluginKey);
      // Empty when the plug-in is unknown or bound to no project; HandleWikiForward refuses both
      // cases with their own messages.
      const std::string project = plugin.empty() || local == nullptr ? std::string() : local->ProjectOf(plugin);
      return HandleWikiForward(deps, call_id, plugin, project, req);
    }
    if (local == nullptr) return zb::Fail(zb::Errorf("pluginhost: unknown state callID {}", zb::Quote(call_id)));
    // Whatever none of the groups above has claimed is taken for a state call and gets the request
    // with its stamp still in place.
    return local->StateCall(call_id, req);
  };
}

// The stream dispatch copies `host_`, so `host_` has to be built first. Members are built in the
// order the class declares them, whatever the order written here.
PluginDispatch::PluginDispatch(const DispatchDeps& deps, LocalHost* local)
    : host_(BuildHostBridgeDispatch(deps)),
      stream_(BuildHostBridgeDispatchStream(deps, host_)),
      local_(BuildStoreDispatch(deps, local)) {}

// Leads to the services of the host and its own handlers. File calls are refused on this path and
// have to come through LocalCall.
zb::Result<std::string> PluginDispatch::ServiceCall(std::string_view call_id, std::string_view req) {
  return host_(call_id, req);
}

zb::Result<std::string> PluginDispatch::ServiceStream(const bridge::DispatchContext& caller, std::string_view call_id,
                                                      std::string_view req, const bridge::ChunkSink& sink) {
  return stream_(caller, call_id, req, sink);
}

// Leads to the calls bound to the plug-in itself: events, media, files, wiki reads and state.
zb::Result<std::string> PluginDispatch::LocalCall(std::string_view call_id, std::string_view req) {
  return local_(call_id, req);
}

}  // namespace quillnest::pluginhost::services
