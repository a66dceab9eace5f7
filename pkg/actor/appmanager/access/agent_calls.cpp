// Opening an app's views, a native panel's topology and the free-agent
// actions an app takes on the user's agents.
#include "pkg/actor/appmanager/access/agent_calls.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "pkg/actor/appmanager/access/handlers.h"
#include "pkg/actor/appmanager/lifecycle/calls.h"
#include "pkg/config/config.h"
#include "pkg/domain/gen/agent_message.h"
#include "pkg/domain/gen/interfacemanager.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/policy/roles.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/options.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::appmanager::access {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
using zb::Quote;

namespace {

// Answers three calls about an app: mounting one of its views, reporting where its panel is
// served, and carrying out create, switch or message actions on agents under the app's free-agent
// policy. Each handler copies what it needs from the registry's tables under the registry's mutex
// and lets go of it before calling the interface manager or the workspace. An agent action passes
// its gates in a fixed order (identity, action, binding, policy, payload), then its payload is
// completed, turned into a typed request and sent, and the outcome is audited. Payload keys are
// compared without regard to case, as the workspace reads them.
constexpr std::string_view kCallOpenView = "appmanager.open_view";
constexpr std::string_view kCallPanelTopology = "appmanager.panel_topology";
constexpr std::string_view kCallAgentAction = "appmanager.agent_action";
// Loop given to the two calls that go on to another actor and read its reply before they answer.
// The topology call stays off it, since it reads only the registry and the configuration.
constexpr std::string_view kOpsLoop = "appmanager_ops";
constexpr std::string_view kEffectNone = "none";

constexpr std::string_view kDescOpenView =
    "Mount an app's view panel in the right panel, identical to a user clicking the app tile (ViewId optional, "
    "defaults to the first view entrypoint). Precondition for any frontend signal: while no panel is mounted there is "
    "no iframe, no bridge session, and pluginhost.plugin_dom / plugin_logs see nothing. Prefer this over "
    "open_global_browser for showing a plugin panel — the browser bypasses the plugin bridge.";
constexpr std::string_view kDescPanelTopology =
    "Read-only runtime topology diagnostic for a plugin panel: gateway base URL, the exact panel route "
    "/plugin/{id}/{route}?v={gen}, the plugin process's loopback listener address, and what each 401/404 on those "
    "hops means (auth working vs misconfigured). Replaces netstat port-scanning when a panel will not load.";
constexpr std::string_view kDescAgentAction =
    "Act on the user's agents for an app within its declared free-agent policy: Action \"create\" (Kind is the agent "
    "kind), \"switch\" (load an existing agent) or \"message\" (Payload carries Text); TargetAgentId names the agent, "
    "else the app's own agent is used for switch and message.";

// Opening views.
constexpr std::string_view kServiceInterfaceManager = "interfacemanager";
constexpr std::string_view kCallControl = "interfacemanager.control";
constexpr std::string_view kActionOpenAppView = "open_app_view";
constexpr std::string_view kKindView = "view";
// Bounds the wait for the interface manager. Running out of time comes back as a failed call, so
// the caller sees it as Error text under kErrControlFailed.
constexpr auto kOpenViewLimit = std::chrono::seconds(15);
// The templates with {} are formatted through fmt::runtime, which skips the compile-time check: a
// placeholder without a matching argument throws only when the error is raised. Change a text and
// its call sites together.
constexpr std::string_view kErrAppNotFound = "appmanager: app {} not found";
constexpr std::string_view kErrNotRunning = "appmanager: app {} is {}, not running";
constexpr std::string_view kErrNoViewEntrypoint = "appmanager: app {} has no view entrypoint {}";
constexpr std::string_view kErrNoViewEntrypoints = "appmanager: app {} has no view entrypoints";
constexpr std::string_view kErrNoInterfaceManager = "appmanager: interfacemanager service not available";
constexpr std::string_view kErrControlFailed = "appmanager: interfacemanager.control open_app_view failed: {}";
constexpr std::string_view kErrControlUnexpected = "appmanager: interfacemanager.control returned unexpected response";
constexpr std::string_view kErrControlRejected = "interface manager rejected open_app_view";

// The panel topology.
constexpr std::string_view kErrNotRegistered = "app {} is not registered";
constexpr std::string_view kNoteGatewayHop =
    "Gateway hop (/plugin/{id}/...): no auth needed from you — the reverse proxy attaches the per-app X-Gateway-Token "
    "header itself. A 200 here means the whole chain works.";
// Split in two because the app's listener address from its record goes between the halves.
constexpr std::string_view kNoteListenerHopStart = "Plugin listener hop (direct ";
constexpr std::string_view kNoteListenerHopEnd =
    " access): /invoke, /events and non-index static routes REQUIRE the zarvo_session cookie. A 401/403 from a direct "
    "browser/curl hit is auth WORKING, not a bug — cookies are only minted for same-origin panel contexts.";
constexpr std::string_view kNoteIframe =
    "Inside a mounted panel iframe everything is same-origin: fetch/<img>/<video> carry the cookie automatically; "
    "generated clients await window.__quillnestAppBaseReady so URLs are prefixed with /plugin/{id}.";
constexpr std::string_view kNoteDevMode =
    "This instance has no session secret recorded: the SDK listener runs in dev mode with auth disabled — a direct "
    "hit would 200, which is also expected.";
// The braces are literal text for the reader. These lines are copied into the reply as they stand
// and must not be passed to fmt::format, which would take {PanelUrl} for an argument name.
constexpr std::string_view kExpectedCodes[] = {
    "GET  {PanelUrl} -> 200 (HTML, Cache-Control: no-store); 404 = route or app id wrong, or app not running",
    "GET  {PluginListener}/ without cookie -> 401/403 (auth on) or 404 for directory requests without index.html "
    "(fail-closed static)",
    "POST {PluginListener}/invoke/{callableId} without cookie -> 401; with cookie, unknown/agent-only callable -> 404; "
    "handler error -> 500 {\"error\":...}",
    "GET  {PluginListener}/events without cookie -> 401; with cookie -> text/event-stream",
};

// Agent actions.
constexpr std::string_view kDeniedFreeAgent = "appbinding.denied.free_agent";
constexpr std::string_view kErrNoWorkspace = "appmanager: workspace service not available";
constexpr std::string_view kDetailIdentity = "appmanager: agent identity is required";

using PayloadMap = std::map<std::string, zs::Any>;

// The policy table's key: app id, NUL, agent id or "*".
std::string PolicyKey(std::string_view app_id, std::string_view agent_id) {
  // The NUL keeps the two parts apart: app "ab" with agent "c" and app "a" with agent "bc" would
  // both give "abc" without it. This holds as long as no id contains a NUL itself.
  std::string key(app_id);
  key.push_back('\0');
  key += agent_id;
  return key;
}

// Registrations answer agents (as tools) and people; an internal call from
// a neighbour carries no role.
zb::Status RequireViewer(const wa::PureContextPtr& ctx) {
  const std::string role = ctx->Identity().Role.Text();
  if (role.empty()) return {};
  return policy::RequireAgentOrHuman(role);
}

// The size check comes first because std::equal is given no end for `b` and would read past it if
// `a` were longer. The casts matter too: std::tolower is undefined for a negative char, which a
// non-ASCII byte can be.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The entry the workspace's decoder would read for `key`: it matches keys
// ignoring case, so presence is decided the same way.
PayloadMap::const_iterator FindKey(const PayloadMap& m, std::string_view key) {
  // With several spellings of one key this yields the first in map order, so its answer is
  // unambiguous only once FoldedDuplicate has found none.
  return std::find_if(m.begin(), m.end(), [&](const auto& kv) { return EqualFoldASCII(kv.first, key); });
}
// Presence only: a key holding null or an empty text still counts. Use Names on the value where an
// empty entry should count as absent.
bool HasKey(const PayloadMap& m, std::string_view key) { return FindKey(m, key) != m.end(); }
void SetKey(PayloadMap& m, std::string_view key, std::string value) {
  // Drops every spelling of the key before adding the new one. emplace leaves an existing entry
  // untouched, so without the erase an old value would win, and {"agentkind": "x"} would stay
  // beside a new "AgentKind". Iterators from an earlier FindKey may be invalid afterwards.
  for (auto it = m.begin(); it != m.end();) {
    it = EqualFoldASCII(it->first, key) ? m.erase(it) : std::next(it);
  }
  m.emplace(std::string(key), zs::Any(std::move(value)));
}

// A value that names something: neither null nor an empty text.
bool Names(const zs::Any& v) {
  if (v.IsNil()) return false;
  // Only an empty text is treated as blank. A value of another type, such as the number 0, counts
  // as naming something, and the caller decides whether that type is acceptable.
  if (const std::string* s = v.Get<std::string>()) return !s->empty();
  return true;
}

// Two keys the workspace's decoder would read as one.
std::optional<std::string> FoldedDuplicate(const PayloadMap& m) {
  // The map already keeps exact keys unique, so a hit is always a pair differing in case. The
  // later key in map order is reported: for "AgentId" and "agentId" that is "agentId", as capitals
  // sort first. Every pair is compared, which suits the small payloads of an action.
  for (auto a = m.begin(); a != m.end(); ++a) {
    for (auto b = std::next(a); b != m.end(); ++b) {
      if (EqualFoldASCII(a->first, b->first)) return b->first;
    }
  }
  return std::nullopt;
}

// The workspace's request for the action, read from the outgoing payload
// as the workspace itself would read it.
template <class T>
zb::Result<zs::Any> Typed(const PayloadMap& payload) {
  // The round trip through JSON lets the request type's own decoder match keys and check value
  // types, so a value that does not fit fails here, before anything is sent to the workspace.
  zb::Result<std::string> json = zarvo::transport::MarshalJSON(payload);
  if (!json) return zb::Fail(json.error());
  T out{};
  if (zb::Status st = zarvo::transport::UnmarshalJSON(*json, out); !st) return zb::Fail(st.error());
  return zs::Any(std::move(out));
}

}  // namespace

// Opening a view ----------------------------------------------------------------

domain::AppManagerOpenViewResp OpenView(lifecycle::Registry& reg, const wa::PureContextPtr& ctx,
                                        const domain::AppManagerOpenViewReq& req) {
  domain::AppManagerOpenViewResp out;
  // Failures travel in the reply's Error with Opened left false, not as a failed result, so a
  // caller has to look at Opened to learn whether the view was mounted.
  const auto fail = [&out](std::string text) {
    out.Error = std::move(text);
    return out;
  };
  std::optional<domain::AppManifest> manifest;
  state::AppRecord record;
  {
    // Both entries are copied because the call to the interface manager further down must not run
    // under the mutex, and the tables may change once it is released. `view` below points into
    // this copy, so `manifest` must outlive it.
    std::lock_guard lk(reg.Mu());
    lifecycle::Tables t = reg.TablesLocked();
    if (auto m = t.apps.find(req.ID); m != t.apps.end()) manifest = m->second;
    if (auto r = t.records.find(req.ID); r != t.records.end()) record = r->second;
  }
  if (!manifest) return fail(fmt::format(fmt::runtime(kErrAppNotFound), Quote(req.ID)));
  // An app with a manifest but no record is judged by a default-constructed record's state, as
  // EffectiveState reads it.
  const std::string state_text(state::EffectiveState(record.State));
  if (state_text != state::kStateRunning) {
    return fail(fmt::format(fmt::runtime(kErrNotRunning), Quote(req.ID), Quote(state_text)));
  }
  // Takes the first match in manifest order. With entrypoints view "main" and view "settings", an
  // empty ViewID gives "main" and "settings" gives the second; an id belonging to an entrypoint of
  // another kind matches nothing.
  const auto view =
      std::find_if(manifest->Entrypoints.begin(), manifest->Entrypoints.end(), [&](const domain::AppEntrypoint& e) {
        return e.Kind == kKindView && (req.ViewID.empty() || e.ID == req.ViewID);
      });
  if (view == manifest->Entrypoints.end()) {
    if (!req.ViewID.empty())
      return fail(fmt::format(fmt::runtime(kErrNoViewEntrypoint), Quote(req.ID), Quote(req.ViewID)));
    return fail(fmt::format(fmt::runtime(kErrNoViewEntrypoints), Quote(req.ID)));
  }
  const wa::RefPtr ui = ctx->LookupService(kServiceInterfaceManager);
  if (!ui) return fail(std::string(kErrNoInterfaceManager));
  domain::InterfaceManagerControlReq control;
  control.Action = kActionOpenAppView;
  control.AppID = req.ID;
  control.ViewID = view->ID;
  // The call goes out under the system role, so the caller's own role has to be checked before
  // this point, which the registered handler does with RequireViewer. The timed context is
  // released straight after the call, ahead of every return below.
  auto [within, release] = wendrel::concurrency::WithTimeout(ctx->Lifecycle(), kOpenViewLimit);
  zb::Result<zs::Any> got = lifecycle::CallWithin(within, ui, kCallControl, control, lifecycle::kRoleSystem);
  release();
  if (!got) return fail(fmt::format(fmt::runtime(kErrControlFailed), got.error().Text()));
  std::optional<domain::InterfaceManagerControlResp> resp =
      lifecycle::ReplyAs<domain::InterfaceManagerControlResp>(*got);
  // The call succeeded but its reply is not of the expected type; this is kept apart from a
  // refusal, which arrives as a proper reply with Accepted false.
  if (!resp) return fail(std::string(kErrControlUnexpected));
  // Set before Accepted is looked at, so a refused request still tells which view was chosen when
  // the caller named none.
  out.ViewID = view->ID;
  if (resp->Accepted) {
    out.Opened = true;
    return out;
  }
  return fail(resp->Error.empty() ? std::string(kErrControlRejected) : resp->Error);
}

// The panel topology ----------------------------------------------------------

zb::Result<domain::AppManagerPanelTopologyResp> PanelTopology(lifecycle::Registry& reg,
                                                              const domain::AppManagerPanelTopologyReq& req) {
  // Works from the app's record, not the manifest table, and asks for no particular state: an app
  // that is not running still gets its topology, which is when the diagnostic is needed.
  state::AppRecord record;
  {
    std::lock_guard lk(reg.Mu());
    lifecycle::Tables t = reg.TablesLocked();
    auto r = t.records.find(req.ID);
    if (r == t.records.end()) return zb::Fail(zb::Error(fmt::format(fmt::runtime(kErrNotRegistered), Quote(req.ID))));
    record = r->second;
  }
  domain::AppManagerPanelTopologyResp out;
  out.AppID = record.Manifest.ID;
  out.State = record.State;
  out.Generation = record.Generation;
  const std::string gateway = config::GatewayAddr();
  if (!gateway.empty()) out.GatewayBase = "http://" + gateway;
  std::string route;
  // Needs a view that has a route, whereas OpenView takes the first view with or without one. For
  // view "a" without a route followed by view "b" with one, the URL describes "b".
  for (const domain::AppEntrypoint& e : record.Manifest.Entrypoints) {
    if (e.Kind == kKindView && !e.Route.empty()) {
      route = e.Route;
      break;
    }
  }
  // PanelURL stays empty unless both the gateway address and a route are known. App "notes", route
  // "main" and generation 3 give the gateway base followed by /plugin/notes/main?v=3; generation 0
  // leaves off the ?v= part.
  if (!out.GatewayBase.empty() && !route.empty()) {
    const std::string suffix = out.Generation > 0 ? fmt::format("?v={}", out.Generation) : std::string();
    // The route goes in as it stands: a leading "/" gives a double slash,
    // which is what the panel is then served under.
    out.PanelURL = fmt::format("{}/plugin/{}/{}{}", out.GatewayBase, out.AppID, route, suffix);
  }
  out.PluginListener = record.BackendUrl;
  out.AuthNotes = {std::string(kNoteGatewayHop),
                   std::string(kNoteListenerHopStart) + out.PluginListener + std::string(kNoteListenerHopEnd),
                   std::string(kNoteIframe)};
  // Only the absence of the secret is reported; its value must stay out of this reply, which goes
  // to agents as well as people.
  if (record.SessionSecret.empty()) out.AuthNotes.emplace_back(kNoteDevMode);
  out.ExpectedCodes.assign(std::begin(kExpectedCodes), std::end(kExpectedCodes));
  return out;
}

// Agent actions ---------------------------------------------------------------

namespace {

// Matching is exact, so "Create" is unknown. The empty result is how AgentAction recognises an
// action to refuse; a new action needs an entry here and its own request type where the payload is
// typed.
std::string_view WorkspaceCallFor(std::string_view action) {
  if (action == "create") return "workspace.create_agent";
  if (action == "switch") return "workspace.load_agent";
  if (action == "message") return "workspace.agent_send_message";
  return {};
}

// The app's own agent as the target of a switch or message that names
// none; answers whether it did.
bool FillDefaultPluginAgentTarget(lifecycle::Registry& reg, const std::string& app_id, std::string_view action,
                                  PayloadMap& payload, const domain::AppManifest& manifest) {
  // A create has no existing agent to aim at, so it never gets a default.
  if (action != "message" && action != "switch") return false;
  for (std::string_view key : {"TargetAgentId", "AgentId", "ID", "ToAgentId"}) {
    // A null or empty entry does not count as a target, so {"AgentId": ""} still receives the
    // default, while one real value under any of the four keys stops it.
    if (auto it = FindKey(payload, key); it != payload.end() && Names(it->second)) return false;
  }
  if (!manifest.AgentBinding || manifest.AgentBinding->PluginAgents.empty()) return false;
  // Only the first declared plugin agent serves as the default; later ones are not tried even when
  // the first has no agent recorded.
  const std::string& slot = manifest.AgentBinding->PluginAgents.front().Name;
  if (slot.empty()) return false;
  std::string agent_id;
  {
    std::lock_guard lk(reg.Mu());
    lifecycle::Tables t = reg.TablesLocked();
    // Same shape as the policy table's key, with the slot's name in place of the agent id.
    std::string key = app_id;
    key.push_back('\0');
    key += slot;
    auto it = t.plugin_agent_surface_ids.find(key);
    if (it == t.plugin_agent_surface_ids.end() || it->second.empty()) return false;
    agent_id = it->second;
  }
  // SetKey also clears the blank entries passed over above, whatever their spelling.
  SetKey(payload, "AgentId", agent_id);
  SetKey(payload, "ID", agent_id);
  if (action == "message") SetKey(payload, "ToAgentId", agent_id);
  return true;
}

}  // namespace

zb::Result<domain::AppManagerAgentActionResp> AgentAction(lifecycle::Registry& reg, const wa::PureContextPtr& ctx,
                                                          const domain::AppManagerAgentActionReq& req) {
  domain::AppManifest manifest;
  {
    std::lock_guard lk(reg.Mu());
    lifecycle::Tables t = reg.TablesLocked();
    auto m = t.apps.find(req.ID);
    if (m == t.apps.end()) return zb::Fail(zb::Error(fmt::format(fmt::runtime(kErrAppNotFound), Quote(req.ID))));
    manifest = m->second;
  }
  const Caller ci = ResolveCaller(ctx, req.AgentID, req.Role, req.ProjectID, {});
  // Every exit after this point goes through here, so each leaves one audit record. Allowed
  // reflects the whole outcome: a workspace call that fails is recorded as not allowed, with its
  // error as the reason. Call it only outside the lock scopes, since the mutex is not to be held
  // across an audit write.
  const auto finish = [&](zb::Status outcome) -> zb::Result<domain::AppManagerAgentActionResp> {
    appbinding::AuditRecord a;
    a.RequestID = req.RequestID;
    a.AppID = req.ID;
    a.Runtime = manifest.Runtime;
    a.AgentID = ci.AgentID;
    a.Role = ci.Role;
    a.ProjectID = ci.ProjectID;
    a.Callable = "agent." + req.Action;
    a.Allowed = outcome.has_value();
    if (!outcome) a.Reason = outcome.error().Text();
    reg.Audit(std::move(a));
    if (!outcome) return zb::Fail(outcome.error());
    return domain::AppManagerAgentActionResp{.Accepted = true};
  };
  if (ci.AgentID.empty()) {
    return finish(zb::Fail(appbinding::Deny(std::string(kDeniedIdentityIncomplete), std::string(kDetailIdentity))));
  }
  // Settled before the binding and policy lookups, and relied on later: past this check the action
  // is one of exactly three.
  const std::string_view call_id = WorkspaceCallFor(req.Action);
  if (call_id.empty()) {
    return finish(zb::Fail(appbinding::Deny(std::string(kDeniedFreeAgent), "unknown action " + req.Action)));
  }
  // An agent acts for an app only when it is bound to it, as for casts and
  // emits: no agent borrows another app's policy. A person the runtime
  // vouches for (the page) needs no binding.
  const bool agent_caller = !ci.runtime_identity || ci.Role == policy::kRoleAgent;
  if (agent_caller && !reg.Bindings().HasBinding(req.ID, ci.AgentID)) {
    return finish(zb::Fail(appbinding::Deny(std::string(kDeniedBindingMissing),
                                            "agent " + ci.AgentID + " is not bound to app " + req.ID)));
  }
  std::optional<appbinding::FreeAgentPolicy> policy;
  {
    std::lock_guard lk(reg.Mu());
    // The app-wide entry wins: an agent's own policy is consulted only when the app has none under
    // "*". The policy is copied out so that Authorize runs without the mutex.
    policy = reg.FreeAgentPolicyLocked(PolicyKey(req.ID, "*"));
    if (!policy) policy = reg.FreeAgentPolicyLocked(PolicyKey(req.ID, ci.AgentID));
  }
  if (!policy) {
    return finish(zb::Fail(appbinding::Deny(std::string(kDeniedBindingMissing),
                                            "no free-agent binding for app " + req.ID + " agent " + ci.AgentID)));
  }
  if (zb::Status st = policy->Authorize(req.Action, req.Kind); !st) return finish(st);
  PayloadMap payload = req.Payload;
  // Has to precede every lookup in the payload. With both "Kind" and "kind" present, a check could
  // pass on one spelling while the workspace reads the other.
  if (std::optional<std::string> dup = FoldedDuplicate(payload)) {
    return finish(zb::Fail(zb::Errorf("appmanager: agent action payload repeats the key {}", Quote(*dup))));
  }
  if (req.Action == "create" && !req.Kind.empty()) {
    // The workspace creates the kind the policy checked, never another the
    // payload names.
    for (std::string_view key : {"AgentKind", "Kind"}) {
      auto it = FindKey(payload, key);
      if (it == payload.end() || !Names(it->second)) continue;
      const std::string* named = it->second.Get<std::string>();
      // For a request of kind "writer", a payload with {"kind": "editor"} is refused, and so is a
      // number, reported as "?". A null or empty entry was skipped above.
      if (!named || *named != req.Kind) {
        return finish(zb::Fail(appbinding::Deny(std::string(kDeniedFreeAgent),
                                                "agent kind not allowed: " + (named ? *named : std::string("?")))));
      }
    }
  }
  const wa::RefPtr workspace = ctx->LookupService(lifecycle::kServiceWorkspace);
  if (!workspace) return finish(zb::Fail(std::string(kErrNoWorkspace)));
  if (!req.TargetAgentID.empty()) {
    // The target fills only keys the payload leaves out; values the payload already carries stay.
    if (!HasKey(payload, "AgentId")) SetKey(payload, "AgentId", req.TargetAgentID);
    if (!HasKey(payload, "ID")) SetKey(payload, "ID", req.TargetAgentID);
    // A message goes to its target: without it the workspace has no
    // recipient.
    if (req.Action == "message" && !HasKey(payload, "ToAgentId")) SetKey(payload, "ToAgentId", req.TargetAgentID);
  } else {
    (void)FillDefaultPluginAgentTarget(reg, req.ID, req.Action, payload, manifest);
  }
  if (req.Action == "create" && !req.Kind.empty()) {
    if (!HasKey(payload, "Kind")) SetKey(payload, "Kind", req.Kind);
    // Replacing is harmless after the check above: any AgentKind still in the payload is equal to
    // the request's kind or blank.
    SetKey(payload, "AgentKind", req.Kind);
  }
  // A message is sent by the caller the registry resolved, never by the
  // agent it goes to nor by whoever the payload claims.
  if (req.Action == "message") SetKey(payload, "CallerAgentId", ci.AgentID);
  // Must follow the last change to the payload, because the typed request is a snapshot of it. The
  // final branch stands for "message", the only action left.
  zb::Result<zs::Any> typed = req.Action == "create"   ? Typed<domain::WorkspaceCreateAgentReq>(payload)
                              : req.Action == "switch" ? Typed<domain::WorkspaceLoadAgentReq>(payload)
                                                       : Typed<domain::AgentMessageSendReq>(payload);
  if (!typed) return finish(zb::Fail(zb::Errorf("appmanager: agent action payload: {}", typed.error().Text())));
  // The workspace sees the system role here, not the caller's, so the gates above are where the
  // caller's own standing is decided.
  zb::Result<zs::Any> got = lifecycle::CallAs(ctx, workspace, call_id, *typed, lifecycle::kRoleSystem);
  if (!got) return finish(zb::Fail(got.error()));
  return finish({});
}

// Registration ----------------------------------------------------------------

zb::Status RegisterAgentCalls(const std::shared_ptr<lifecycle::Registry>& registry, const wa::ContextPtr& ctx) {
  // The handlers capture this shared pointer by value, which keeps the registry alive for as long
  // as they stay registered.
  const std::shared_ptr<lifecycle::Registry> reg = registry;
  const auto pub = [](std::string_view desc, bool on_loop) {
    wa::RegisterOptions o{wa::WithVisibility(wa::kVisibilityPublic), wa::WithDescription(std::string(desc))};
    if (on_loop) o.push_back(wa::WithLoop(std::string(kOpsLoop)));
    return o;
  };
  wa::RegisterOptions open_options = pub(kDescOpenView, true);
  open_options.push_back(wa::WithEffect(std::string(kEffectNone)));
  wa::RegisterOptions topology_options = pub(kDescPanelTopology, false);
  topology_options.push_back(wa::WithEffect(std::string(kEffectNone)));
  // It makes agents, loads them and sends them messages for the app.
  wa::RegisterOptions agent_action_options = pub(kDescAgentAction, true);
  agent_action_options.push_back(wa::WithEffect("irreversible"));
  // Registration stops at the first failure and hands it back; calls registered before it are not
  // withdrawn here.
  if (zb::Status st = ctx->Register(
          kCallOpenView,
          [reg](const wa::PureContextPtr& c,
                domain::AppManagerOpenViewReq r) -> zb::Result<domain::AppManagerOpenViewResp> {
            if (zb::Status st = RequireViewer(c); !st) return zb::Fail(st.error());
            return OpenView(*reg, c, r);
          },
          open_options);
      !st) {
    return st;
  }
  if (zb::Status st = ctx->Register(
          kCallPanelTopology,
          [reg](const wa::PureContextPtr& c,
                domain::AppManagerPanelTopologyReq r) -> zb::Result<domain::AppManagerPanelTopologyResp> {
            if (zb::Status st = RequireViewer(c); !st) return zb::Fail(st.error());
            return PanelTopology(*reg, r);
          },
          topology_options);
      !st) {
    return st;
  }
  // No RequireViewer here: AgentAction resolves the caller itself, so that a refusal is also
  // audited.
  return ctx->Register(
      kCallAgentAction,
      [reg](const wa::PureContextPtr& c, domain::AppManagerAgentActionReq r) { return AgentAction(*reg, c, r); },
      agent_action_options);
}

}  // namespace quillnest::appmanager::access
