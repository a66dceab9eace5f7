// The tool-server registry: its stored state, its nine calls, the routing
// to each server's client instance, and the fan-out of status changes to
// the agents that mount a server.
#include "pkg/actor/mcpmanager/mcpmanager.h"

#include <fmt/format.h>

#include <filesystem>

#include "pkg/actor/mcpinstance/api.h"
#include "pkg/actor/mcpmanager/registry/registry.h"
#include "pkg/config/config.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/agent_component.h"
#include "pkg/domain/gen/component.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/mcp/config.h"
#include "pkg/persist/document/document.h"
#include "pkg/persist/unsaved.h"
#include "pkg/policy/roles.h"
#include "pkg/vault/vault.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/options.h"
#include "wendrel/actor/props.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/shared_slot.h"
#include "wendrel/concurrency/wait_group.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::mcpmanager {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
using zb::Result;
using zb::Status;

namespace {

// Keeps the list of tool servers in memory and in a sealed document, and runs one child actor per
// server. Calls enter through the handlers registered in OnStart, which check the caller's role,
// read or change the list under the mutex, and save or ask a child only after releasing it.
// Changes end by composing a new snapshot from the children's live status, and listing reads just
// that snapshot. A child's status notice causes the same refresh, then goes out as an event and,
// on a separate runner, to the agents that mount the server. OnInit has to load the list before
// OnStart spawns the children from it.
constexpr std::string_view kKeyFileName = "mcpmanager.key";
constexpr std::string_view kCallListAgents = "workspace.list_agents";
constexpr std::string_view kCallComponentList = "component_list";
constexpr std::string_view kCallToolsRefresh = "tools_refresh_notify";
constexpr std::string_view kServiceWorkspace = "workspace";
// What follows this prefix in a card id is the server id: the card mcp:srv-3 mounts the server
// srv-3.
constexpr std::string_view kCardPrefix = "mcp:";
constexpr std::string_view kReasonStatusChanged = "mcp.status_changed";

constexpr std::string_view kDescListServers =
    "List every MCP server configured in the system, with id, name, transport, enabled flag, and live status "
    "(connected, "
    "toolCount, error). Safe view: env/header key names only, never values. Each server is mountable on an agent as "
    "the "
    "bundle card mcp:<server-id>.";
constexpr std::string_view kDescAddServer =
    "Register a new MCP server in the system registry. The server auto-connects when Enabled is true, after which its "
    "tools become discoverable and it appears as the mountable bundle card mcp:<server-id>. Secrets passed in "
    "Stdio.Env / "
    "Http.Headers are write-only: accepted here, never returned by any callable. Only add a server when the user asks "
    "for "
    "it.";

// The tool refresh notice an agent takes.
struct ToolsRefreshNotice {
  // Carries the id of the server whose status changed, without the card prefix.
  std::string AppID;
  std::string Reason;
};
// In JSON the first field is spelled AppId, unlike the member, and an empty Reason is left out.
ZARVO_RECORD(ToolsRefreshNotice, "mcpmanager", ZARVO_FIELD(AppID, "AppID", R"(json:"AppId")"),
             ZARVO_FIELD(Reason, "Reason", R"(json:"Reason,omitempty")"));

// A caller without a role (an internal call) or one of the roles that act
// for a person or an agent.
Status RequireAgentOrManager(std::string_view role) {
  // The empty role is accepted here, before the policy function is asked.
  if (role.empty()) return {};
  return policy::RequireAgentOrHuman(role);
}

// Turns a reply into a T by the shortest way that fits: a payload that already holds a T is
// copied, raw bytes are taken as JSON text, and anything else is encoded to JSON and decoded
// again, which lets a different type with the same JSON names be read. Empty bytes, a failed
// encoding and a failed decoding all give nullopt, so the caller cannot tell them apart.
template <class T>
std::optional<T> Read(const zs::Any& v) {
  if (const T* t = v.Get<T>()) return *t;
  std::string json;
  if (const zs::Bytes* b = v.Get<zs::Bytes>()) {
    if (b->empty()) return std::nullopt;
    json = b->str();
  } else {
    Result<std::string> enc = zarvo::transport::MarshalJSON(v);
    if (!enc) return std::nullopt;
    json = std::move(*enc);
  }
  T out{};
  if (!zarvo::transport::UnmarshalJSON(json, out)) return std::nullopt;
  return out;
}

}  // namespace

// The last composed list of views; never changed once stored.
struct ListSnapshot {
  // In the order the server list had when the refresh copied it.
  std::vector<domain::McpServerView> items;
};

// Held by shared_ptr because the registered handlers and the fan-out runner each keep their own
// reference to it, apart from the Actor's.
struct Actor::State : std::enable_shared_from_this<State> {
  Options options;
  std::shared_ptr<persist::Persist> store;
  std::shared_ptr<vault::KeyVault> vault;
  // Set in OnInit between Open and Load, since Load hands it to the document when it makes it.
  std::string actor_id;
  // The registry's document, made by the first load once the id is known;
  // then only read (its saves are safe from any thread).
  std::unique_ptr<persist::document::Stored<registry::StoredDocument>> doc;
  wa::LoggerPtr log;
  // Null until OnStart, like the clock; Limit has a fallback for both.
  wc::ContextPtr lifecycle;
  wa::ClockPtr clock;  // the runtime's: every wait for a child runs on it
  wa::ContextPtr ctx;  // the start's: children are looked up and spawned through it

  std::mutex mu;
  std::vector<domain::McpServerConfig> servers;  // guarded by mu
  std::int64_t next_id = 0;                      // guarded by mu
  // From server id to the text of the child's actor id. Filled after a successful spawn and erased
  // on removal, so a server whose spawn failed at start is in the list but not here.
  std::map<std::string, std::string> child_ids;  // guarded by mu

  // Empty until the first refresh, at the end of OnStart; until then HandleList answers with no
  // items.
  wc::SharedSlot<const ListSnapshot> snapshot;

  // A limit from the registry's lifecycle, not the caller's: a caller that
  // gives up does not cancel the child's work, and stopping the registry does.
  std::pair<wc::ContextPtr, wc::CancelFunc> Limit(std::chrono::seconds d) {
    // Whoever takes the pair either calls the cancel function once the answer is in, or leaves the
    // deadline to run out when nobody waits for the answer.
    return wc::WithTimeout(lifecycle ? lifecycle : wc::Background(), d, clock ? *clock : wc::RealClock());
  }

  // Store ----------------------------------------------------------------

  Status Open() {
    // OnInit opens the store first, and Load and Save call this again, so an open store makes the
    // call do nothing.
    if (store) return {};
    if (options.opened) {
      store = options.opened;
    } else {
      Result<std::shared_ptr<persist::Persist>> s = persist::New(options.store);
      if (!s) return zb::Fail(s.error());
      store = *s;
    }
    if (!vault) {
      Result<std::shared_ptr<vault::KeyVault>> v = vault::KeyVault::FromFile(options.key_file);
      if (!v) return zb::Fail(v.error());
      vault = *v;
    }
    return {};
  }

  // Decodes into locals and replaces the list and the counter only at the end, under the mutex, so
  // an unreadable document leaves what is in memory as it was.
  Status Load() {
    if (Status st = Open(); !st) return st;
    if (!doc) {
      doc = std::make_unique<persist::document::Stored<registry::StoredDocument>>(std::string(kServiceName), store,
                                                                                  actor_id);
    }
    registry::StoredDocument stored;
    registry::Document opened;
    // A secret that does not open makes the document unreadable too.
    const persist::document::Outcome got = doc->Load(stored, [&](registry::StoredDocument& s) -> Status {
      Result<registry::Document> d = registry::OpenDocument(s, *vault);
      if (!d) return zb::Fail(d.error());
      opened = std::move(*d);
      return {};
    });
    // Only this outcome fails the load. After any other one, an `opened` that the callback did not
    // fill stands for an empty list.
    if (got == persist::document::Outcome::kUnreadable) return zb::Fail(*doc->Unreadable());
    std::lock_guard lk(mu);
    // Has to come before the move below: the counter is worked out from the loaded servers as well
    // as from the stored number.
    next_id = registry::NextIDAfterLoad(opened.servers, opened.next_id);
    servers = std::move(opened.servers);
    return {};
  }

  // Copies the list and the counter under the mutex, then seals and writes the copy with the mutex
  // free, so readers do not wait for the disk.
  Status Save() {
    if (Status st = Open(); !st) return st;
    // The local `doc` below hides the member of the same name, hence `this->doc` here and at the
    // end.
    if (!this->doc) return zb::Fail("mcpmanager: no document before the actor has its id");
    registry::Document doc;
    {
      std::lock_guard lk(mu);
      doc.servers = servers;
      doc.next_id = next_id;
    }
    Result<registry::StoredDocument> sealed = registry::SealDocument(doc, *vault);
    if (!sealed) return zb::Fail(sealed.error());
    return this->doc->Save(*sealed);
  }

  // A failed save is logged and not returned, so the handler goes on with the change in memory.
  // Save writes the whole list, so the next one that succeeds carries that change too.
  void SaveOrLog() {
    if (Status st = Save(); !st && log) log->Error("mcpmanager: save state failed", {"error", st.error().Text()});
  }

  // Children ---------------------------------------------------------------

  std::optional<domain::McpServerConfig> Find(std::string_view id) {
    // Gives back a copy, which stays usable after the lock is released and the list changes.
    std::lock_guard lk(mu);
    for (const auto& s : servers) {
      if (s.ID == id) return s;
    }
    return std::nullopt;
  }

  // Looks the child up anew for each use instead of keeping a reference. Null comes back when no
  // child is recorded or its id does not parse, so callers have to test the result. Takes `mu`
  // itself: calling it with the mutex held would deadlock.
  wa::RefPtr ChildRef(const wa::PureContextPtr& c, const std::string& id) {
    std::string text;
    {
      std::lock_guard lk(mu);
      auto it = child_ids.find(id);
      if (it == child_ids.end()) return nullptr;
      text = it->second;
    }
    Result<wendrel::id::ActorID> parsed = wendrel::id::Parse(text);
    if (!parsed) return nullptr;
    return c->LookupID(*parsed);
  }

  Status Spawn(const wa::ContextPtr& c, const domain::McpServerConfig& cfg) {
    Result<wa::RefPtr> made = c->Spawn(wa::Props(options.children->NewChild(cfg)).WithAsyncStart(), cfg.ID);
    if (!made) return zb::Fail(made.error());
    // Recorded only once the spawn has succeeded. Until then ChildRef gives null and a call to
    // this server fails as not running.
    std::lock_guard lk(mu);
    child_ids[cfg.ID] = (*made)->ID().String();
    return {};
  }

  // Sends one request to a server's child and waits for its final answer. Sending and waiting
  // share a single deadline, so a tool call has 125 s for both together, not for each.
  Result<zs::Any> InvokeChild(const wa::PureContextPtr& c, std::string_view call_id, const zs::Any& payload,
                              const std::string& id) {
    wa::RefPtr child = ChildRef(c, id);
    if (!child) return zb::Fail(zb::Errorf("child for server {} is not running", zb::Quote(id)));
    std::chrono::seconds limit = kChildTimeout;
    // Connecting and disconnecting get 60 s and a tool call 125 s; the other calls, such as
    // status, tools and configure, keep 15 s.
    if (call_id == mcpinstance::kCallConnect || call_id == mcpinstance::kCallDisconnect) limit = kChildConnectTimeout;
    if (call_id == mcpinstance::kCallCallTool) limit = kChildCallToolTimeout;
    auto [deadline, cancel] = Limit(limit);
    Result<wa::CallPtr> call = child->Invoke(deadline, call_id, payload);
    if (!call || !*call) {
      cancel();
      return zb::Fail(zb::Errorf("invoke {} on server {} returned no call", call_id, zb::Quote(id)));
    }
    // The cancel has to follow this wait, which runs under the same deadline; cancelling earlier
    // would end it.
    Result<zs::Any> v = (*call)->Final(deadline);
    cancel();
    if (!v)
      return zb::Fail(zb::Wrapf(v.error(), "invoke {} on server {}: {}", call_id, zb::Quote(id), v.error().Text()));
    return v;
  }

  // Serves the status, connect and disconnect calls alike, since the answer to each is read as an
  // McpServerStatus. The list request is sent only as a payload without content of its own; the
  // server is chosen by `id`.
  Result<domain::McpServerStatus> ChildStatus(const wa::PureContextPtr& c, std::string_view call_id,
                                              const std::string& id) {
    Result<zs::Any> v = InvokeChild(c, call_id, domain::McpListServersReq{}, id);
    if (!v) return zb::Fail(v.error());
    std::optional<domain::McpServerStatus> st = Read<domain::McpServerStatus>(*v);
    if (!st) return zb::Fail(zb::Errorf("invoke {} on server {} returned unexpected payload", call_id, zb::Quote(id)));
    return *st;
  }

  // Runs after the new configuration is in the list, so a child that cannot be reached does not
  // undo the update. OnStart gives each child the configuration from the loaded list.
  void PushConfigure(const wa::PureContextPtr& c, const domain::McpServerConfig& cfg) {
    wa::RefPtr child = ChildRef(c, cfg.ID);
    if (!child) {
      if (log)
        log->Warn("mcpmanager: configure push skipped, child unreachable — runtime may diverge from persisted state",
                  {"id", cfg.ID});
      return;
    }
    // Not waited for; the limit is left to end by itself, since ending it
    // now would cancel the call before the child took it.
    auto [deadline, cancel] = Limit(kChildTimeout);
    (void)cancel;
    // The outcome is not passed on: the reply to an update does not tell whether the child took
    // the configuration.
    if (Result<wa::CallPtr> call = child->Invoke(deadline, mcpinstance::kCallConfigure, cfg); call && *call)
      (void)(*call)->Close();
  }

  // Views ----------------------------------------------------------------

  domain::McpServerView ComposeView(const wa::PureContextPtr& c, const domain::McpServerConfig& cfg) {
    domain::McpServerView v = registry::ViewOf(cfg);
    // Set before the child is asked, so that the view of a server whose child is missing or silent
    // still names its server.
    v.Status.ID = cfg.ID;
    if (Result<domain::McpServerStatus> st = ChildStatus(c, mcpinstance::kCallStatus, cfg.ID); st) v.Status = *st;
    return v;
  }

  // Asks the children side by side, so the slowest one sets the time: four silent servers cost
  // about 15 s, not 60. Must be called without `mu`, which it and ChildRef both take.
  void RefreshSnapshot(const wa::PureContextPtr& c) {
    std::vector<domain::McpServerConfig> copy;
    {
      std::lock_guard lk(mu);
      copy = servers;
    }
    // Sized in advance so that each runner writes only its own element; no lock is needed and the
    // order of the list is kept.
    auto items = std::make_shared<std::vector<domain::McpServerView>>(copy.size());
    wc::WaitGroup wg;
    for (std::size_t i = 0; i < copy.size(); ++i) {
      wg.Add(1);
      // The index is captured by value because the loop goes on changing it; everything else is
      // captured by reference.
      wc::Go([&, i] {
        (*items)[i] = ComposeView(c, copy[i]);
        wg.Done();
      });
    }
    // The runners refer to locals of this function, so it may not return, nor move the items,
    // before the last one is done.
    wg.Wait();
    // Replaces the pointer as a whole. A reader that loaded the previous snapshot keeps a
    // complete, unchanged list.
    snapshot.store(std::make_shared<const ListSnapshot>(ListSnapshot{.items = std::move(*items)}));
  }

  // Calls ----------------------------------------------------------------

  Result<domain::McpListServersResp> HandleList(const wa::PureContextPtr& c) {
    if (Status st = RequireAgentOrManager(c->Identity().Role.Text()); !st) return zb::Fail(st.error());
    domain::McpListServersResp out;
    // Answers without asking a child, so the statuses are those of the last refresh and a silent
    // server cannot delay a listing.
    if (auto snap = snapshot.load()) out.Items = snap->items;
    return out;
  }

  Result<domain::McpAddServerResp> HandleAdd(const wa::ContextPtr& c, domain::McpAddServerReq req) {
    const std::string role = c->Identity().Role.Text();
    if (Status st = RequireAgentOrManager(role); !st) return zb::Fail(st.error());
    domain::McpServerConfig cfg = std::move(req.Config);
    // The name and configuration are checked before the lock, so a rejected request uses up no id.
    if (cfg.Name.empty()) return zb::Fail("mcp.add_server: name is required");
    if (Status st = mcp::ValidateConfig(cfg); !st)
      return zb::Fail(zb::Wrapf(st.error(), "mcp.add_server: {}", st.error().Text()));
    // Only an administrator may make the system start a program or open a
    // connection: anyone else's server waits, disabled, for one.
    if (role != policy::kRoleAdmin) cfg.Enabled = false;
    {
      // The name check, the new id and the insertion share one lock, so the list cannot change
      // between them.
      std::lock_guard lk(mu);
      for (const auto& s : servers) {
        if (s.Name == cfg.Name)
          return zb::Fail(zb::Errorf("mcp.add_server: name {} already exists", zb::Quote(cfg.Name)));
      }
      // With the counter at 7, this server gets number 7 and the next one 8. The counter is not
      // turned back when the spawn below fails, so the number is not given out again.
      cfg.ID = registry::ServerID(next_id++);
      servers.push_back(cfg);
    }
    // Saved before the spawn, so the advanced counter is written before a child with the new id
    // exists. If the spawn fails, a second save takes the entry out again.
    SaveOrLog();
    if (Status st = Spawn(c, cfg); !st) {
      {
        std::lock_guard lk(mu);
        // Searched again by id: the lock was released in between, so a position remembered from
        // the insertion could not be relied on.
        auto it = std::find_if(servers.begin(), servers.end(), [&](auto& s) { return s.ID == cfg.ID; });
        if (it != servers.end()) servers.erase(it);
      }
      SaveOrLog();
      return zb::Fail(zb::Wrapf(st.error(), "mcp.add_server: spawn mcpinstance: {}", st.error().Text()));
    }
    if (log) log->Info("mcp.add_server", {"id", cfg.ID, "name", cfg.Name, "transport", cfg.Transport});
    // The snapshot is renewed before the reply, so a listing made after it includes the new
    // server. The view in the reply asks the child once more.
    RefreshSnapshot(c);
    return domain::McpAddServerResp{.Server = ComposeView(c, cfg)};
  }

  // Works on `next` and overwrites the stored entry only after every check has passed, so a
  // refused update changes nothing.
  Result<domain::McpUpdateServerResp> HandleUpdate(const wa::ContextPtr& c, domain::McpUpdateServerReq req) {
    if (Status st = policy::RequireAdmin(c->Identity().Role.Text()); !st) return zb::Fail(st.error());
    domain::McpServerConfig next = std::move(req.Config);
    {
      std::lock_guard lk(mu);
      auto it = std::find_if(servers.begin(), servers.end(), [&](auto& s) { return s.ID == req.ID; });
      if (it == servers.end()) return zb::Fail(zb::Errorf("mcp.update_server: server {} not found", zb::Quote(req.ID)));
      // The stored id replaces whatever id the submitted configuration carries.
      next.ID = it->ID;
      if (next.Name.empty()) return zb::Fail("mcp.update_server: name is required");
      for (const auto& s : servers) {
        // The server's own entry is passed over, so an update that keeps its name is not taken for
        // a duplicate.
        if (s.ID != next.ID && s.Name == next.Name) {
          return zb::Fail(zb::Errorf("mcp.update_server: name {} already exists", zb::Quote(next.Name)));
        }
      }
      // Needs the old entry, so it has to run before that entry is overwritten. It also precedes
      // the validation, which thereby checks the configuration that will be stored.
      registry::PreserveSecrets(next, *it);
      if (Status st = mcp::ValidateConfig(next); !st) {
        return zb::Fail(zb::Wrapf(st.error(), "mcp.update_server: {}", st.error().Text()));
      }
      *it = next;
    }
    SaveOrLog();
    // Called with the lock released, because ChildRef takes the same non-recursive mutex.
    PushConfigure(c, next);
    if (log) log->Info("mcp.update_server", {"id", next.ID, "name", next.Name});
    RefreshSnapshot(c);
    return domain::McpUpdateServerResp{.Server = ComposeView(c, next)};
  }

  // Takes the server out of the list and saves before the child is destroyed, so a start from the
  // saved list does not spawn it again.
  Result<domain::McpRemoveServerResp> HandleRemove(const wa::ContextPtr& c, const domain::McpRemoveServerReq& req) {
    if (Status st = policy::RequireAdmin(c->Identity().Role.Text()); !st) return zb::Fail(st.error());
    std::string name, child;
    {
      std::lock_guard lk(mu);
      auto it = std::find_if(servers.begin(), servers.end(), [&](auto& s) { return s.ID == req.ID; });
      if (it == servers.end()) return zb::Fail(zb::Errorf("mcp.remove_server: server {} not found", zb::Quote(req.ID)));
      // Copied for the log line, since the erase below invalidates the iterator.
      name = it->Name;
      servers.erase(it);
    }
    SaveOrLog();
    // Has to precede the erase from `child_ids`, where ChildRef finds the child. A server without
    // a running child is still removed.
    if (wa::RefPtr ref = ChildRef(c, req.ID)) (void)c->Destroy(ref);
    {
      std::lock_guard lk(mu);
      child_ids.erase(req.ID);
    }
    if (log) log->Info("mcp.remove_server", {"id", req.ID, "name", name});
    RefreshSnapshot(c);
    return domain::McpRemoveServerResp{};
  }

  // The shared body of two calls: `call_id` is the registry's own and appears in errors and the
  // log, while `child_call` is what the instance is sent. The stored configuration, with its
  // enabled flag, is not touched, so nothing is saved.
  Result<domain::McpServerStatus> ConnectOrDisconnect(const wa::PureContextPtr& c, std::string_view call_id,
                                                      std::string_view child_call, const std::string& id) {
    if (Status st = policy::RequireAdmin(c->Identity().Role.Text()); !st) return zb::Fail(st.error());
    std::optional<domain::McpServerConfig> cfg = Find(id);
    if (!cfg) return zb::Fail(zb::Errorf("{}: server {} not found", call_id, zb::Quote(id)));
    Result<domain::McpServerStatus> st = ChildStatus(c, child_call, id);
    if (!st) return zb::Fail(zb::Wrapf(st.error(), "{}: {}", call_id, st.error().Text()));
    if (log) log->Info(call_id, {"id", id, "name", cfg->Name});
    // Listings see the new state from here on. The reply still carries the status the child itself
    // returned above.
    RefreshSnapshot(c);
    return st;
  }

  Result<domain::McpCallToolResp> HandleCallTool(const wa::PureContextPtr& c, const domain::McpCallToolReq& req) {
    if (Status st = RequireAgentOrManager(c->Identity().Role.Text()); !st) return zb::Fail(st.error());
    // Tells an unknown id apart from a known server whose child is not running, which InvokeChild
    // reports with its own message.
    if (!Find(req.ID)) return zb::Fail(zb::Errorf("mcp.call_tool: server {} not found", zb::Quote(req.ID)));
    Result<zs::Any> v = InvokeChild(c, mcpinstance::kCallCallTool, req, req.ID);
    if (!v) return zb::Fail(zb::Wrapf(v.error(), "mcp.call_tool: {}", v.error().Text()));
    std::optional<domain::McpCallToolResp> resp = Read<domain::McpCallToolResp>(*v);
    if (!resp) {
      return zb::Fail(zb::Errorf("mcp.call_tool: invoke mcpinstance.call_tool on server {} returned unexpected payload",
                                 zb::Quote(req.ID)));
    }
    return *resp;
  }

  // Asks every server in the list at the same time, whatever its enabled flag, and leaves out
  // those that fail instead of failing the whole call.
  Result<domain::McpDiscoverToolsResp> HandleDiscover(const wa::PureContextPtr& c) {
    if (Status st = RequireAgentOrManager(c->Identity().Role.Text()); !st) return zb::Fail(st.error());
    std::vector<domain::McpServerConfig> copy;
    {
      std::lock_guard lk(mu);
      copy = servers;
    }
    // One slot per server, written by one runner each. A slot that stays untouched has an empty
    // id.
    std::vector<domain::McpServerTools> found(copy.size());
    wc::WaitGroup wg;
    for (std::size_t i = 0; i < copy.size(); ++i) {
      wg.Add(1);
      wc::Go([&, i] {
        if (Result<zs::Any> v = InvokeChild(c, mcpinstance::kCallTools, domain::McpListServersReq{}, copy[i].ID); v) {
          if (auto t = Read<domain::McpServerTools>(*v)) found[i] = std::move(*t);
        }
        wg.Done();
      });
    }
    wg.Wait();
    domain::McpDiscoverToolsResp out;
    for (auto& t : found) {
      // Drops the slots that were not filled: of three servers with the second silent, the first
      // and third are returned, in list order.
      if (!t.ID.empty()) out.Servers.push_back(std::move(t));
    }
    return out;
  }

  void HandleStatusChanged(const wa::PureContextPtr& c, const domain::McpServerStatusEvent& ev) {
    if (log)
      log->Debug("mcpmanager: server status changed",
                 {"id", ev.Status.ID, "connected", ev.Status.Connected, "tools", ev.Status.ToolCount});
    // Done before the id is tested, so even a notice without an id brings the snapshot up to date;
    // the event and the fan-out need the id.
    RefreshSnapshot(c);
    if (ev.Status.ID.empty()) return;
    // The instance's own event reaches only those who follow that instance;
    // the page follows the service, which offers it again here.
    if (Status st = c->EmitEvent(kEventServerStatus, ev); !st && log) {
      log->Warn("mcpmanager: emit status event failed", {"id", ev.Status.ID, "error", st.error().Text()});
    }
    wa::RefPtr workspace = c->LookupService(kServiceWorkspace);
    // Without the workspace service there is no list of agents, so the notice ends with the event.
    if (!workspace) return;
    // Runs apart from the handler because the agents are asked one after another and each may take
    // up to 15 s. The lambda holds copies and a reference to the state, as it can outlast this
    // call.
    wc::Go(
        [self = shared_from_this(), c, workspace, id = ev.Status.ID] { self->NotifyMountedAgents(c, workspace, id); });
  }

  // Fan-out --------------------------------------------------------------

  std::optional<zs::Any> Ask(const wa::RefPtr& ref, std::string_view call_id, const zs::Any& payload) {
    // Unlike InvokeChild, this takes any actor reference and turns every failure into nullopt,
    // since the fan-out skips whoever does not answer.
    auto [deadline, cancel] = Limit(kChildTimeout);
    Result<wa::CallPtr> call = ref->Invoke(deadline, call_id, payload);
    std::optional<zs::Any> out;
    if (call && *call) {
      if (Result<zs::Any> v = (*call)->Final(deadline); v) out = std::move(*v);
      (void)(*call)->Close();
    }
    cancel();
    return out;
  }

  // Finds the agents by asking the workspace for its list and each loaded agent for its
  // components. One agent that cannot be parsed, found or asked is passed over, and the rest are
  // still told.
  void NotifyMountedAgents(const wa::PureContextPtr& c, const wa::RefPtr& workspace, const std::string& id) {
    std::optional<zs::Any> listed = Ask(workspace, kCallListAgents, domain::WorkspaceListAgentsReq{});
    if (!listed) return;
    std::optional<domain::AgentRefListResp> agents = Read<domain::AgentRefListResp>(*listed);
    if (!agents) return;
    for (const domain::AgentRef& a : agents->Items) {
      // An empty load state counts as loaded; an agent in any state other than "loaded" is not
      // contacted.
      if (a.ActorID.empty() || !(a.LoadState.empty() || a.LoadState == "loaded")) continue;
      Result<wendrel::id::ActorID> aid = wendrel::id::Parse(a.ActorID);
      if (!aid) continue;
      wa::RefPtr agent = c->LookupID(*aid);
      // The order matters: the reference is tested first, as MountsServer calls through it and
      // waits for the answer.
      if (!agent || !MountsServer(agent, id)) continue;
      // Not waited for; the limit ends by itself (ending it now would
      // cancel the notice before the agent took it).
      auto [deadline, cancel] = Limit(kChildTimeout);
      (void)cancel;
      if (Result<wa::CallPtr> call =
              agent->Invoke(deadline, kCallToolsRefresh,
                            ToolsRefreshNotice{.AppID = id, .Reason = std::string(kReasonStatusChanged)});
          call && *call) {
        (void)(*call)->Close();
      }
    }
  }

  // An agent that gives no readable answer counts as not mounting the server and gets no notice. A
  // mount that is switched off does not count either.
  bool MountsServer(const wa::RefPtr& agent, const std::string& id) {
    std::optional<zs::Any> v = Ask(agent, kCallComponentList, domain::AgentComponentListReq{});
    if (!v) return false;
    std::optional<domain::AgentComponentListResp> list = Read<domain::AgentComponentListResp>(*v);
    if (!list) return false;
    return std::any_of(list->Items.begin(), list->Items.end(), [&](const domain::AgentComponentMount& m) {
      // The whole rest of the card id is compared, not just its beginning: for srv-1, the card
      // mcp:srv-12 does not match.
      return m.Enabled && m.CardID.starts_with(kCardPrefix) &&
             std::string_view(m.CardID).substr(kCardPrefix.size()) == id;
    });
  }
};

// Leaves `opened` null, so that Open makes the store from the configuration.
Options OptionsFromConfig(std::shared_ptr<ChildMaker> children) {
  Options o;
  o.children = std::move(children);
  o.store = config::ActorStoreConfig(kStorePrefix);
  o.key_file = (std::filesystem::path(config::ActorDataDir()) / kKeyFileName).string();
  return o;
}

Actor::Actor(Options options) : state_(std::make_shared<State>()) { state_->options = std::move(options); }
Actor::~Actor() = default;

std::shared_ptr<wa::Actor> NewActor(std::shared_ptr<ChildMaker> children) {
  return std::make_shared<Actor>(OptionsFromConfig(std::move(children)));
}

Status Actor::OnInit(const wa::ContextPtr& ctx) {
  State& s = *state_;
  // Opened ahead of Load so that a failure here is returned from OnInit, whereas a failed load
  // marks the actor as failed.
  if (Status st = s.Open(); !st)
    return zb::Fail(zb::Wrapf(st.error(), "mcpmanager: open store: {}", st.error().Text()));
  // Must be set before Load, which builds the document with it.
  s.actor_id = ctx->Self() ? ctx->Self()->ID().String() : std::string();
  s.log = ctx->Logger();
  // Starting without the servers would write over them at the first change:
  // the registry stays up failed, each call answering the cause.
  if (Status st = s.Load(); !st) {
    s.log->Error("mcpmanager: load state failed", {"error", st.error().Text()});
    return ctx->MarkFailed(st.error());
  }
  return {};
}

Status Actor::OnStart(const wa::ContextPtr& ctx) {
  if (Status st = Host::OnStart(ctx); !st) return st;
  // The handlers capture this pointer by value and do not refer to the Actor object.
  const std::shared_ptr<State> s = state_;
  s->log = ctx->Logger();
  // Set before any child is spawned or asked, so that the deadlines made from here on end with the
  // registry.
  s->lifecycle = ctx->Lifecycle();
  s->clock = ctx->Clock();
  s->ctx = ctx;
  std::vector<domain::McpServerConfig> loaded;
  {
    // Copied because Spawn takes the same mutex for each child it records.
    std::lock_guard lk(s->mu);
    loaded = s->servers;
  }
  s->log->Info("mcpmanager: starting", {"id", s->actor_id, "servers", loaded.size()});
  // The listings read what the manager and its servers already hold; every
  // other call starts, stops, reconfigures or drives a server program, or
  // drops a server for good.
  const wa::RegisterOptions admin_act{wa::WithVisibility(wa::kVisibilityAdmin), wa::WithEffect("irreversible")};
  // `what` serves only the error text of a failed registration; `call_id` is the name registered.
  struct Row {
    std::string_view call_id, what;
    wa::Handler handler;
    wa::RegisterOptions options;
  };
  const Row rows[] = {
      {kCallListServers, "list_servers", [s](const wa::PureContextPtr& c) { return s->HandleList(c); },
       wa::RegisterOptions{wa::WithVisibility(wa::kVisibilityAdmin), wa::WithEffect("none"),
                           wa::WithDescription(std::string(kDescListServers))}},
      // Adding a server may start a program: asked of the user every time.
      {kCallAddServer, "add_server",
       [s](const wa::ContextPtr& c, domain::McpAddServerReq r) { return s->HandleAdd(c, std::move(r)); },
       wa::RegisterOptions{wa::WithVisibility(wa::kVisibilityAdmin), wa::WithEffect("irreversible"),
                           wa::WithDescription(std::string(kDescAddServer))}},
      {kCallUpdateServer, "update_server",
       [s](const wa::ContextPtr& c, domain::McpUpdateServerReq r) { return s->HandleUpdate(c, std::move(r)); },
       admin_act},
      {kCallRemoveServer, "remove_server",
       [s](const wa::ContextPtr& c, domain::McpRemoveServerReq r) { return s->HandleRemove(c, r); }, admin_act},
      {kCallConnect, "connect",
       [s](const wa::PureContextPtr& c, domain::McpConnectReq r) -> Result<domain::McpConnectResp> {
         Result<domain::McpServerStatus> st = s->ConnectOrDisconnect(c, kCallConnect, mcpinstance::kCallConnect, r.ID);
         if (!st) return zb::Fail(st.error());
         return domain::McpConnectResp{.Status = *st};
       },
       admin_act},
      {kCallDisconnect, "disconnect",
       [s](const wa::PureContextPtr& c, domain::McpDisconnectReq r) -> Result<domain::McpDisconnectResp> {
         Result<domain::McpServerStatus> st =
             s->ConnectOrDisconnect(c, kCallDisconnect, mcpinstance::kCallDisconnect, r.ID);
         if (!st) return zb::Fail(st.error());
         return domain::McpDisconnectResp{.Status = *st};
       },
       admin_act},
      {kCallCallTool, "call_tool",
       [s](const wa::PureContextPtr& c, domain::McpCallToolReq r) { return s->HandleCallTool(c, r); }, admin_act},
      {kCallDiscoverTools, "discover_tools", [s](const wa::PureContextPtr& c) { return s->HandleDiscover(c); },
       wa::RegisterOptions{wa::WithVisibility(wa::kVisibilityAdmin), wa::WithEffect("none")}},
      {kCallStatusChanged, "internal_server_status_changed",
       [s](const wa::PureContextPtr& c, domain::McpServerStatusEvent ev) { s->HandleStatusChanged(c, ev); },
       wa::RegisterOptions{wa::WithVisibility(wa::kVisibilityInternal)}},
  };
  // The first registration that fails ends the start, before any child has been spawned.
  for (const Row& r : rows) {
    if (Status st = ctx->Register(r.call_id, r.handler, r.options); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "mcpmanager: register {}: {}", r.what, st.error().Text()));
    }
  }
  if (Status st = ctx->RegisterDomain(kServiceName).Expose(); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "mcpmanager: expose: {}", st.error().Text()));
  }
  if (Status st = ctx->RegisterEventKind(kEventServerStatus, domain::McpServerStatusEvent{},
                                         wa::RegisterOptions{wa::WithVisibility(wa::kVisibilityPublic)});
      !st) {
    return zb::Fail(zb::Wrapf(st.error(), "mcpmanager: register event {}: {}", kEventServerStatus, st.error().Text()));
  }
  // The children come after the registrations, so a status notice from one of them finds its
  // handler in place.
  for (const domain::McpServerConfig& cfg : loaded) {
    // One failed spawn does not stop the others. That server stays in the list, shown without a
    // live status, and calls to its child fail as not running.
    if (Status st = s->Spawn(ctx, cfg); !st) {
      s->log->Error("mcpmanager: re-spawn mcpinstance failed", {"id", cfg.ID, "error", st.error().Text()});
      continue;
    }
    s->log->Info("mcpmanager: re-spawned mcpinstance", {"id", cfg.ID, "name", cfg.Name});
  }
  // Makes the first snapshot; without it listings would stay empty until the next change or status
  // notice.
  s->RefreshSnapshot(ctx);
  return {};
}

Status Actor::Load() { return state_->Load(); }
Status Actor::Save() { return state_->Save(); }

// Skips the save when the document was unreadable, since the list in memory would otherwise
// replace what is stored.
Status Actor::OnStop(const wa::ContextPtr& ctx) {
  // A document that could not be read has nothing of this run to keep.
  const bool unreadable = state_->doc && state_->doc->Unreadable();
  // What the final save could not write is reported as the program exits.
  if (Status st = unreadable ? Status{} : persist::NoteFinalSave(kServiceName, state_->Save()); !st) return st;
  // Reached only when the final save was skipped or NoteFinalSave returned success.
  return Host::OnStop(ctx);
}

}  // namespace quillnest::mcpmanager
