// The reverse-tunnel registry: the stored instances and their sealed
// secrets, the children that run them, the list snapshot and the nine calls.
#include "pkg/actor/frpmanager/frpmanager.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/frpinstance/api.h"
#include "pkg/config/config.h"
#include "pkg/domain/gen/frp.h"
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

namespace quillnest::frpmanager {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace wp = wendrel::projection;
using zb::Result;
using zb::Status;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kKeyFileName = "frpmanager.key";
constexpr std::string_view kIDPrefix = "inst-";
constexpr wc::Duration kChildTimeout = 15s;

}  // namespace

// The secrets of one instance as the document keeps them, sealed.
struct StoredSecret {
  std::string Token;
  std::string KeyPem;
};
ZARVO_RECORD(StoredSecret, "frpmanager", ZARVO_FIELD(Token, "Token", R"(json:"token,omitempty")"),
             ZARVO_FIELD(KeyPem, "KeyPem", R"(json:"keyPem,omitempty")"));

// The stored document. Records written with a token or key in the clear
// (before secrets were kept apart) are still read.
struct ManagerSnapshot {
  std::vector<domain::FrpInstanceConfig> Instances;
  std::int64_t NextID = 0;
  std::map<std::string, StoredSecret> Secrets;
};
ZARVO_RECORD(ManagerSnapshot, "frpmanager", ZARVO_FIELD(Instances, "Instances", R"(json:"instances")"),
             ZARVO_FIELD(NextID, "NextID", R"(json:"nextId")"),
             ZARVO_FIELD(Secrets, "Secrets", R"(json:"secrets,omitempty")"));

// The kept secrets of one instance, open.
struct Secret {
  std::string token;
  std::string key_pem;
};

// The last list built from the children; never changed once stored.
struct ListSnapshot {
  std::vector<domain::FrpInstance> items;
  std::int32_t gateway_port = 0;
};

namespace {

Status RequireAdminCaller(const wa::PureContextPtr& c) { return policy::RequireAdmin(c->Identity().Role.Text()); }

std::string NotFound(std::string_view call, std::string_view id) {
  return fmt::format("{}: instance {} not found", call, zb::Quote(id));
}

// The configuration without its secrets: what every view carries.
domain::FrpInstanceConfig Stripped(domain::FrpInstanceConfig cfg) {
  cfg.Token.clear();
  if (cfg.WebProxy) cfg.WebProxy->KeyPem.clear();
  return cfg;
}

// The view of an instance whose child gave none: not running.
domain::FrpInstance Fallback(const domain::FrpInstanceConfig& cfg) {
  domain::FrpInstance out;
  out.Config = Stripped(cfg);
  out.Status.ID = cfg.ID;
  out.Status.Running = false;
  out.Status.DetectedVersion = std::string(frpinstance::kFrpVersion);
  return out;
}

// The number n of an id "inst-<n>", when it has that form.
std::optional<std::int64_t> IDNumber(std::string_view id) {
  if (!id.starts_with(kIDPrefix)) return std::nullopt;
  const std::string_view digits = id.substr(kIDPrefix.size());
  if (digits.empty()) return std::nullopt;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n < 0) return std::nullopt;
  return n;
}

// A child's reply as an instance view: the record itself, or anything that
// encodes to JSON and decodes back as one; empty values are refused.
std::optional<domain::FrpInstance> DecodeFrpInstance(const zs::Any& v) {
  if (const auto* t = v.Get<domain::FrpInstance>()) return *t;
  std::string json;
  if (const zs::Bytes* b = v.Get<zs::Bytes>()) {
    if (b->empty()) return std::nullopt;
    json = b->str();
  } else {
    if (v.IsNil()) return std::nullopt;
    Result<std::string> enc = zarvo::transport::MarshalJSON(v);
    if (!enc) return std::nullopt;
    json = std::move(*enc);
  }
  domain::FrpInstance out;
  if (!zarvo::transport::UnmarshalJSON(json, out)) return std::nullopt;
  return out;
}

}  // namespace

struct Actor::State {
  Options options;
  std::string actor_id;  // names the document
  wa::LoggerPtr log;
  wc::ContextPtr lifecycle;  // every wait for a child ends with it
  std::atomic<bool> state_loaded{false};

  // Held through a whole save (copy and write), so that documents are
  // written in the order of the changes. Taken before mu, never inside it.
  std::mutex save_mu;

  mutable std::mutex mu;
  std::shared_ptr<persist::Persist> store;  // guarded by mu; set once opened
  std::shared_ptr<vault::KeyVault> vault;   // guarded by mu; set once opened
  // The document; guarded by mu, made once the store and vault are open
  // and the id known, then only read (its saves are safe from any thread).
  std::unique_ptr<persist::document::Stored<ManagerSnapshot>> doc;
  std::vector<domain::FrpInstanceConfig> instances;  // guarded by mu; creation order, secrets left out
  std::int64_t next_id = 0;                          // guarded by mu
  std::map<std::string, std::string> child_ids;      // guarded by mu; instance id -> child actor id
  std::map<std::string, Secret> secrets;             // guarded by mu; by instance id

  wc::SharedSlot<const ListSnapshot> snapshot;

  // Store ------------------------------------------------------------------

  // REQUIRES: mu held.
  Status OpenLocked() {
    if (!store) {
      if (options.opened) {
        store = options.opened;
      } else {
        Result<std::shared_ptr<persist::Persist>> s = persist::New(options.store);
        if (!s) return zb::Fail(s.error());
        store = std::move(*s);
      }
    }
    if (!vault) {
      Result<std::shared_ptr<vault::KeyVault>> v = vault::KeyVault::FromFile(options.key_file);
      if (!v) return zb::Fail(v.error());
      vault = std::move(*v);
    }
    if (!doc && !actor_id.empty()) {
      doc = std::make_unique<persist::document::Stored<ManagerSnapshot>>(
          std::string(kServiceName), store, actor_id, vault, [](ManagerSnapshot& d) {
            std::vector<std::string*> out;
            for (auto& [id, s] : d.Secrets) out.insert(out.end(), {&s.Token, &s.KeyPem});
            return out;
          });
    }
    return {};
  }

  Status Load() {
    std::lock_guard lk(mu);
    if (Status st = OpenLocked(); !st) return st;
    if (!this->doc) return {};  // no document before the actor has its id
    ManagerSnapshot doc;
    if (this->doc->Load(doc) == persist::document::Outcome::kUnreadable) return zb::Fail(*this->doc->Unreadable());
    std::map<std::string, Secret> opened;
    for (auto& [id, s] : doc.Secrets) opened[id] = Secret{std::move(s.Token), std::move(s.KeyPem)};
    // Values still in the clear in the records become kept secrets.
    for (domain::FrpInstanceConfig& cfg : doc.Instances) {
      Secret& s = opened[cfg.ID];
      if (s.token.empty()) s.token = cfg.Token;
      if (s.key_pem.empty() && cfg.WebProxy) s.key_pem = cfg.WebProxy->KeyPem;
      cfg = Stripped(std::move(cfg));
    }
    std::int64_t next = doc.NextID;
    for (const domain::FrpInstanceConfig& cfg : doc.Instances) {
      if (std::optional<std::int64_t> n = IDNumber(cfg.ID); n && *n >= next) next = *n + 1;
    }
    instances = std::move(doc.Instances);
    secrets.clear();
    for (const domain::FrpInstanceConfig& cfg : instances) secrets[cfg.ID] = opened[cfg.ID];
    next_id = next;
    state_loaded = true;
    return {};
  }

  Status Save() {
    std::lock_guard save_lk(save_mu);
    ManagerSnapshot copy;
    const persist::document::Stored<ManagerSnapshot>* target = nullptr;
    {
      std::lock_guard lk(mu);
      if (Status st = OpenLocked(); !st) return st;
      if (!doc) return zb::Fail("frpmanager: no document before the actor has its id");
      target = doc.get();
      copy.Instances = instances;
      copy.NextID = next_id;
      for (const auto& [id, s] : secrets) {
        if (!s.token.empty() || !s.key_pem.empty()) copy.Secrets[id] = StoredSecret{s.token, s.key_pem};
      }
    }
    return target->Save(copy);
  }

  void SaveOrLog() {
    if (Status st = Save(); !st && log) log->Error("frpmanager: save state failed", {"error", st.error().Text()});
  }

  // Instances ----------------------------------------------------------------

  // REQUIRES: mu held.
  domain::FrpInstanceConfig* FindLocked(std::string_view id) {
    for (domain::FrpInstanceConfig& cfg : instances) {
      if (cfg.ID == id) return &cfg;
    }
    return nullptr;
  }

  // REQUIRES: mu held. The configuration complete with its kept secrets.
  domain::FrpInstanceConfig WithSecretsLocked(domain::FrpInstanceConfig cfg) const {
    auto it = secrets.find(cfg.ID);
    if (it != secrets.end()) {
      cfg.Token = it->second.token;
      if (cfg.WebProxy) cfg.WebProxy->KeyPem = it->second.key_pem;
    }
    return cfg;
  }

  // REQUIRES: mu held. Stores `full` (secrets kept apart) in place of the
  // record of its id, or appends it.
  void PutLocked(const domain::FrpInstanceConfig& full) {
    secrets[full.ID] = Secret{full.Token, full.WebProxy ? full.WebProxy->KeyPem : std::string()};
    domain::FrpInstanceConfig stored = Stripped(full);
    if (domain::FrpInstanceConfig* at = FindLocked(full.ID)) {
      *at = std::move(stored);
    } else {
      instances.push_back(std::move(stored));
    }
  }

  // REQUIRES: mu held.
  void EraseLocked(std::string_view id) {
    std::erase_if(instances, [&](const domain::FrpInstanceConfig& c) { return c.ID == id; });
    secrets.erase(std::string(id));
  }

  // Children -----------------------------------------------------------------

  // A limit from the registry's lifetime, not the caller's: a caller that
  // gives up does not cancel the child's work, and stopping the registry does.
  std::pair<wc::ContextPtr, wc::CancelFunc> Limit() {
    return wc::WithTimeout(lifecycle ? lifecycle : wc::Background(), kChildTimeout);
  }

  Status Spawn(const wa::ContextPtr& c, const domain::FrpInstanceConfig& full) {
    Result<wa::RefPtr> made = c->Spawn(wa::Props(options.children->NewChild(full)).WithAsyncStart(), full.ID);
    if (!made) return zb::Fail(made.error());
    if (!*made) return zb::Fail("frpmanager: spawn returned no reference");
    std::lock_guard lk(mu);
    child_ids[full.ID] = (*made)->ID().String();
    return {};
  }

  wa::RefPtr ChildRef(const wa::PureContextPtr& c, const std::string& id) {
    std::string text;
    {
      std::lock_guard lk(mu);
      auto it = child_ids.find(id);
      if (it == child_ids.end()) return nullptr;
      text = it->second;
    }
    Result<zarvo::identity::CanonicalID> canonical = zarvo::identity::ParseCanonicalID(text);
    if (!canonical) return nullptr;
    return c->LookupID(wendrel::id::From(*canonical));
  }

  // Sends the whole configuration to the child without waiting for it: the
  // outcome shows in the child's status.
  void PushConfigure(const wa::PureContextPtr& c, const domain::FrpInstanceConfig& full) {
    wa::RefPtr child = ChildRef(c, full.ID);
    if (!child) {
      if (log) {
        log->Warn("frpmanager: configure push skipped, child unreachable — runtime may diverge from persisted state",
                  {"id", full.ID});
      }
      return;
    }
    // The limit is left to end by itself: ending it now would cancel the
    // call before the child took it.
    auto [deadline, cancel] = Limit();
    (void)cancel;
    domain::FrpInstanceConfigureReq req;
    req.Config = full;
    if (Result<wa::CallPtr> call = child->Invoke(deadline, frpinstance::kCallConfigure, req); call && *call) {
      (void)(*call)->Close();
    }
  }

  // Schedules a refresh of the snapshot, after the current call's reply.
  void KickRefresh(const wa::PureContextPtr& c) {
    if (Status st = c->After(0s, kCallRefresh, zs::Any()); !st && log) {
      log->Warn("frpmanager: schedule refresh failed", {"error", st.error().Text()});
    }
  }

  // Views ----------------------------------------------------------------------

  domain::FrpInstance ComposeInstance(const wa::PureContextPtr& c, const domain::FrpInstanceConfig& cfg) {
    domain::FrpInstance fallback = Fallback(cfg);
    wa::RefPtr child = ChildRef(c, cfg.ID);
    if (!child) return fallback;
    auto [deadline, cancel] = Limit();
    std::optional<domain::FrpInstance> view;
    if (Result<wa::CallPtr> call = child->Invoke(deadline, frpinstance::kCallStatus, zs::Any()); call && *call) {
      if (Result<zs::Any> v = (*call)->Final(deadline); v) view = DecodeFrpInstance(*v);
      (void)(*call)->Close();
    }
    cancel();
    if (!view) return fallback;
    view->Config = Stripped(std::move(view->Config));
    return *view;
  }

  std::shared_ptr<const ListSnapshot> RebuildListSnapshot(const wa::PureContextPtr& c) {
    std::vector<domain::FrpInstanceConfig> copy;
    {
      std::lock_guard lk(mu);
      copy = instances;
    }
    std::vector<domain::FrpInstance> items(copy.size());
    wc::WaitGroup wg;
    for (std::size_t i = 0; i < copy.size(); ++i) {
      wg.Add(1);
      wc::Go([&, i] {
        items[i] = ComposeInstance(c, copy[i]);
        wg.Done();
      });
    }
    wg.Wait();
    auto snap = std::make_shared<const ListSnapshot>(ListSnapshot{
        .items = std::move(items), .gateway_port = static_cast<std::int32_t>(frpinstance::GatewayLocalPort())});
    snapshot.store(snap);
    return snap;
  }

  // The reply of the changing calls: the instance as the last snapshot
  // shows it (the scheduled refresh brings it up to date), else its
  // fallback view.
  domain::FrpInstance ServeInstance(const domain::FrpInstanceConfig& cfg) {
    if (std::shared_ptr<const ListSnapshot> snap = snapshot.load()) {
      for (const domain::FrpInstance& item : snap->items) {
        if (item.Config.ID == cfg.ID) return item;
      }
    }
    return Fallback(cfg);
  }

  // Calls ----------------------------------------------------------------------

  Result<domain::FrpManagerListResp> HandleList(const wa::PureContextPtr& c) {
    if (Status st = RequireAdminCaller(c); !st) return zb::Fail(st.error());
    std::shared_ptr<const ListSnapshot> snap = RebuildListSnapshot(c);
    domain::FrpManagerListResp out;
    out.Items = snap->items;
    out.GatewayPort = snap->gateway_port;
    return out;
  }

  Result<domain::FrpInstance> HandleGet(const wa::PureContextPtr& c, const domain::FrpManagerGetReq& req) {
    if (Status st = RequireAdminCaller(c); !st) return zb::Fail(st.error());
    domain::FrpInstanceConfig cfg;
    {
      std::lock_guard lk(mu);
      const domain::FrpInstanceConfig* found = FindLocked(req.ID);
      if (found == nullptr) return zb::Fail(NotFound(kCallGet, req.ID));
      cfg = *found;
    }
    return ComposeInstance(c, cfg);
  }

  Result<domain::FrpInstance> HandleCreate(const wa::ContextPtr& c, domain::FrpManagerCreateReq req) {
    if (Status st = RequireAdminCaller(c); !st) return zb::Fail(st.error());
    if (req.Name.empty()) return zb::Fail("frpmanager.create: name is required");
    domain::FrpInstanceConfig full;
    {
      std::lock_guard lk(mu);
      for (const domain::FrpInstanceConfig& cfg : instances) {
        if (cfg.Name == req.Name)
          return zb::Fail(fmt::format("frpmanager.create: name {} already exists", zb::Quote(req.Name)));
      }
      full.ID = fmt::format("{}{}", kIDPrefix, next_id);
      full.Name = req.Name;
      full.ServerAddr = req.ServerAddr;
      full.Token = req.Token;
      full.Tls = req.Tls;
      full.LegacyMode = req.LegacyMode;
      full.Proxies = req.Proxies;
      full.WebProxy = req.WebProxy;
      full.Disabled = false;
      if (Status st = frpinstance::ValidateConfig(full); !st) {
        return zb::Fail(zb::Wrapf(st.error(), "frpmanager.create: {}", st.error().Text()));
      }
      PutLocked(full);
      ++next_id;
    }
    SaveOrLog();
    if (Status st = Spawn(c, full); !st) {
      {
        std::lock_guard lk(mu);
        EraseLocked(full.ID);
      }
      SaveOrLog();
      return zb::Fail(zb::Wrapf(st.error(), "frpmanager.create: spawn frpinstance: {}", st.error().Text()));
    }
    if (log) log->Info("frpmanager.create", {"id", full.ID, "name", full.Name, "server", full.ServerAddr});
    KickRefresh(c);
    return ServeInstance(full);
  }

  Result<domain::FrpInstance> HandleUpdate(const wa::ContextPtr& c, domain::FrpManagerUpdateReq req) {
    if (Status st = RequireAdminCaller(c); !st) return zb::Fail(st.error());
    domain::FrpInstanceConfig full;
    {
      std::lock_guard lk(mu);
      const domain::FrpInstanceConfig* stored = FindLocked(req.ID);
      if (stored == nullptr) return zb::Fail(NotFound(kCallUpdate, req.ID));
      const domain::FrpInstanceConfig old = WithSecretsLocked(*stored);
      full = std::move(req.Config);
      full.ID = old.ID;
      full.Disabled = old.Disabled;
      // The secrets are write-only: what the form leaves empty keeps the
      // stored value. A web proxy added where none was stored brings its own.
      if (full.Token.empty()) full.Token = old.Token;
      if (full.WebProxy && old.WebProxy) {
        if (full.WebProxy->CertPem.empty()) full.WebProxy->CertPem = old.WebProxy->CertPem;
        if (full.WebProxy->KeyPem.empty()) full.WebProxy->KeyPem = old.WebProxy->KeyPem;
      }
      if (full.Name.empty()) return zb::Fail("frpmanager.update: name is required");
      for (const domain::FrpInstanceConfig& cfg : instances) {
        if (cfg.ID != full.ID && cfg.Name == full.Name) {
          return zb::Fail(fmt::format("frpmanager.update: name {} already exists", zb::Quote(full.Name)));
        }
      }
      if (Status st = frpinstance::ValidateConfig(full); !st) {
        return zb::Fail(zb::Wrapf(st.error(), "frpmanager.update: {}", st.error().Text()));
      }
      PutLocked(full);
    }
    SaveOrLog();
    PushConfigure(c, full);
    if (log) log->Info("frpmanager.update", {"id", full.ID, "name", full.Name});
    KickRefresh(c);
    return ServeInstance(full);
  }

  Result<domain::FrpInstance> HandleRemove(const wa::ContextPtr& c, const domain::FrpManagerRemoveReq& req) {
    if (Status st = RequireAdminCaller(c); !st) return zb::Fail(st.error());
    domain::FrpInstanceConfig removed;
    std::optional<std::string> child_id;
    {
      std::lock_guard lk(mu);
      const domain::FrpInstanceConfig* found = FindLocked(req.ID);
      if (found == nullptr) return zb::Fail(NotFound(kCallRemove, req.ID));
      removed = *found;
      EraseLocked(req.ID);
    }
    SaveOrLog();
    {
      std::lock_guard lk(mu);
      if (auto it = child_ids.find(req.ID); it != child_ids.end()) {
        child_id = it->second;
        child_ids.erase(it);
      }
    }
    // The runtime is asked outside the lock; the child's stop hook stops
    // its client.
    if (child_id) {
      if (Result<zarvo::identity::CanonicalID> canonical = zarvo::identity::ParseCanonicalID(*child_id); canonical) {
        if (wa::RefPtr child = c->LookupID(wendrel::id::From(*canonical))) (void)c->Destroy(child);
      }
    }
    if (log) log->Info("frpmanager.remove", {"id", removed.ID, "name", removed.Name});
    KickRefresh(c);
    return Fallback(removed);
  }

  Result<domain::FrpInstance> HandleSetDisabled(const wa::ContextPtr& c, std::string_view call, const std::string& id,
                                                bool disabled) {
    if (Status st = RequireAdminCaller(c); !st) return zb::Fail(st.error());
    domain::FrpInstanceConfig full;
    {
      std::lock_guard lk(mu);
      domain::FrpInstanceConfig* found = FindLocked(id);
      if (found == nullptr) return zb::Fail(NotFound(call, id));
      found->Disabled = disabled;
      full = WithSecretsLocked(*found);
    }
    SaveOrLog();
    // Pushed also when nothing changed: start on a running instance starts
    // its client afresh.
    PushConfigure(c, full);
    if (log) log->Info(std::string(call), {"id", full.ID, "name", full.Name});
    KickRefresh(c);
    return ServeInstance(full);
  }

  domain::FrpManagerDetectResp HandleDetect(const domain::FrpManagerDetectReq& req) {
    domain::FrpManagerDetectResp out;
    Result<bool> legacy = frpinstance::DetectServerCompatibility(req.ServerAddr, req.Token, false);
    if (legacy) {
      out.LegacyMode = *legacy;
    } else {
      out.Error = legacy.error().Text();
    }
    return out;
  }
};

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
  s.log = ctx->Logger();
  {
    std::lock_guard lk(s.mu);
    if (Status st = s.OpenLocked(); !st) return st;
    s.child_ids.clear();
  }
  s.actor_id = ctx->Self() ? ctx->Self()->ID().String() : std::string();
  // Starting without the instances would write over them at the first
  // change: the manager stays up failed, each call answering the cause.
  if (Status st = s.Load(); !st) {
    if (s.log) s.log->Error("frpmanager: load state failed", {"error", st.error().Text()});
    return ctx->MarkFailed(st.error());
  }
  return {};
}

Status Actor::OnStart(const wa::ContextPtr& ctx) {
  if (Status st = Host::OnStart(ctx); !st) return st;
  const std::shared_ptr<State> s = state_;
  s->log = ctx->Logger();
  s->lifecycle = ctx->Lifecycle();
  std::vector<domain::FrpInstanceConfig> loaded;
  {
    std::lock_guard lk(s->mu);
    for (const domain::FrpInstanceConfig& cfg : s->instances) loaded.push_back(s->WithSecretsLocked(cfg));
  }
  s->log->Info("frpmanager: starting", {"id", s->actor_id, "instances", static_cast<std::int64_t>(loaded.size())});
  using P = const wa::PureContextPtr&;
  using C = const wa::ContextPtr&;
  const wa::RegisterOptions pub_read{wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect("none")};
  const wa::RegisterOptions admin{wa::WithVisibility(wa::kVisibilityAdmin)};
  const wa::RegisterOptions internal{wa::WithVisibility(wa::kVisibilityInternal)};
  struct Row {
    std::string_view call_id, what;
    wa::Handler handler;
    wa::RegisterOptions options;
  };
  const Row rows[] = {
      {kCallList, "list", [s](P c) { return s->HandleList(c); }, pub_read},
      {kCallRefresh, "refresh",
       [s](P c) -> Status {
         (void)s->RebuildListSnapshot(c);
         return {};
       },
       internal},
      {kCallGet, "get", [s](P c, domain::FrpManagerGetReq r) { return s->HandleGet(c, r); }, pub_read},
      {kCallCreate, "create", [s](C c, domain::FrpManagerCreateReq r) { return s->HandleCreate(c, std::move(r)); },
       admin},
      {kCallUpdate, "update", [s](C c, domain::FrpManagerUpdateReq r) { return s->HandleUpdate(c, std::move(r)); },
       admin},
      {kCallRemove, "remove", [s](C c, domain::FrpManagerRemoveReq r) { return s->HandleRemove(c, r); }, admin},
      {kCallStart, "start",
       [s](C c, domain::FrpManagerStartReq r) { return s->HandleSetDisabled(c, kCallStart, r.ID, false); }, admin},
      {kCallStop, "stop",
       [s](C c, domain::FrpManagerStopReq r) { return s->HandleSetDisabled(c, kCallStop, r.ID, true); }, admin},
      // The probe makes this machine dial any address and sign in there with
      // the given token: administrators only.
      {kCallDetect,
       "detect",
       [s](P c, domain::FrpManagerDetectReq r) -> Result<domain::FrpManagerDetectResp> {
         if (Status st = RequireAdminCaller(c); !st) return zb::Fail(st.error());
         return s->HandleDetect(r);
       },
       {wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect("irreversible")}},
  };
  for (const Row& r : rows) {
    if (Status st = ctx->Register(r.call_id, r.handler, r.options); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "frpmanager: register {}: {}", r.what, st.error().Text()));
    }
  }
  if (Status st = ctx->RegisterDomain(kServiceName).Expose(); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "frpmanager: expose: {}", st.error().Text()));
  }
  for (const domain::FrpInstanceConfig& cfg : loaded) {
    if (Status st = s->Spawn(ctx, cfg); !st) {
      s->log->Error("frpmanager: re-spawn frpinstance failed", {"id", cfg.ID, "error", st.error().Text()});
      continue;
    }
    s->log->Info("frpmanager: re-spawned frpinstance", {"id", cfg.ID, "name", cfg.Name});
  }
  (void)s->RebuildListSnapshot(ctx);
  return {};
}

Status Actor::OnStop(const wa::ContextPtr& ctx) {
  // A document that was never read is not overwritten by the stop.
  if (state_->state_loaded) {
    // What the final save could not write is reported as the program exits.
    if (Status st = persist::NoteFinalSave(kServiceName, state_->Save()); !st) return st;
  }
  return Host::OnStop(ctx);
}

Status Actor::Load() { return state_->Load(); }
Status Actor::Save() { return state_->Save(); }

std::vector<wp::DeclaredComponent> Actor::Components() {
  return {wp::DeclareValue("Instances", wa::kVisibilityAdmin, &state_->instances)};
}

void Actor::ReadComponents(const std::function<void()>& read) {
  std::lock_guard lk(state_->mu);
  read();
}

}  // namespace quillnest::frpmanager
