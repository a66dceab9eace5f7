// The data-store profile manager: the stored profiles and their sealed
// secrets, the six calls and the storage layer's credential resolver.
#include "pkg/actor/dbmanager/dbmanager.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <shared_mutex>
#include <vector>

#include <fmt/format.h>

#include "pkg/config/config.h"
#include "pkg/domain/gen/dbmanager.h"
#include "pkg/persist/resolvers.h"
#include "pkg/persist/document/document.h"
#include "pkg/policy/roles.h"
#include "pkg/vault/vault.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/options.h"
#include "zarvo/base/text.h"
#include "zarvo/identity/uuid.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::dbmanager {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
using zb::Result;
using zb::Status;

namespace {

constexpr std::string_view kKeyFileName = "dbmanager.key";
constexpr std::string_view kDocumentName = "dbmanager";

constexpr std::string_view kErrNameRequired = "dbmanager.profile_save: name is required";
constexpr std::string_view kErrBackendRequired = "dbmanager.profile_save: backend is required";
constexpr std::string_view kErrSaveFailed = "dbmanager.profile_save: save failed: {}";
constexpr std::string_view kErrRemoveSaveFailed = "dbmanager.profile_remove: save failed: {}";
// "<call>: connection profile %q not found"; the resolver's has no call.
constexpr std::string_view kErrNotFound = "{}: connection profile {} not found";
constexpr std::string_view kResolverPrefix = "dbmanager";

}  // namespace

// The secret half of one profile. Never in a view, a log line or an error.
struct DbCredential {
  std::string Password;
  std::string Secret;
  std::string Token;
};
ZARVO_RECORD(DbCredential, "dbmanager", ZARVO_FIELD(Password, "Password", R"(json:"password,omitempty")"),
             ZARVO_FIELD(Secret, "Secret", R"(json:"secret,omitempty")"),
             ZARVO_FIELD(Token, "Token", R"(json:"token,omitempty")"));

// The stored document. "profiles" is always written; a null value reads as
// no profiles.
struct ManagerSnapshot {
  std::vector<domain::DbProfile> Profiles;
  std::map<std::string, DbCredential> Credentials;
};
ZARVO_RECORD(ManagerSnapshot, "dbmanager", ZARVO_FIELD(Profiles, "Profiles", R"(json:"profiles")"),
             ZARVO_FIELD(Credentials, "Credentials", R"(json:"credentials,omitempty")"));

namespace {

// The credentials' secret strings, sealed at rest.
std::vector<std::string*> SealedFields(ManagerSnapshot& doc) {
  std::vector<std::string*> out;
  for (auto& [id, cred] : doc.Credentials) {
    for (std::string* field : {&cred.Password, &cred.Secret, &cred.Token}) out.push_back(field);
  }
  return out;
}

// Tells in-process readers of lookups that what they kept may be out of
// date; called after the change it announces.
void NoteProfilesChanged() { ProfilesRevision().fetch_add(1, std::memory_order_acq_rel); }

std::string NotFound(std::string_view call, std::string_view id) {
  return fmt::format(fmt::runtime(kErrNotFound), call, zb::Quote(id));
}

Status RequireAdminCaller(const wa::PureContextPtr& c) { return policy::RequireAdmin(c->Identity().Role.Text()); }

}  // namespace

struct Actor::State {
  Options options;
  wa::LoggerPtr log;

  mutable std::shared_mutex mu;
  std::shared_ptr<persist::Persist> store;  // guarded by mu; set once opened
  std::shared_ptr<vault::KeyVault> vault;   // guarded by mu; set once opened
  // The document; guarded by mu, made once the store and vault are open.
  std::unique_ptr<persist::document::Stored<ManagerSnapshot>> doc;
  std::vector<domain::DbProfile> profiles;          // guarded by mu; creation order
  std::map<std::string, DbCredential> credentials;  // guarded by mu; by profile id

  // REQUIRES: mu held for writing.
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
    if (!doc) {
      doc = std::make_unique<persist::document::Stored<ManagerSnapshot>>(
          std::string(kServiceName), store, std::string(kDocumentName), vault, SealedFields);
    }
    return {};
  }

  // REQUIRES: mu held for writing. A failed load leaves the state as it was.
  Status LoadLocked() {
    if (Status st = OpenLocked(); !st) return st;
    ManagerSnapshot loaded;
    if (doc->Load(loaded) == persist::document::Outcome::kUnreadable) return zb::Fail(*doc->Unreadable());
    profiles = std::move(loaded.Profiles);
    credentials = std::move(loaded.Credentials);
    NoteProfilesChanged();
    return {};
  }

  // REQUIRES: mu held (reading is enough: the store orders its own writes,
  // and every change holds mu for writing through its write).
  Status SaveLocked() const {
    if (!doc) return zb::Fail("dbmanager: store is not open");
    return doc->Save(ManagerSnapshot{.Profiles = profiles, .Credentials = credentials});
  }

  // REQUIRES: mu held.
  const domain::DbProfile* FindLocked(std::string_view id) const {
    for (const domain::DbProfile& p : profiles) {
      if (p.ID == id) return &p;
    }
    return nullptr;
  }

  // REQUIRES: mu held.
  const DbCredential* CredentialLocked(const std::string& id) const {
    auto it = credentials.find(id);
    return it == credentials.end() ? nullptr : &it->second;
  }

  // REQUIRES: mu held.
  domain::DbProfileView ViewLocked(const domain::DbProfile& p) const {
    domain::DbProfileView v;
    v.ID = p.ID;
    v.Name = p.Name;
    v.Backend = p.Backend;
    v.Endpoint = p.Endpoint;
    v.Database = p.Database;
    v.TunnelRef = p.TunnelRef;
    v.Username = p.Username;
    v.AccessKey = p.AccessKey;
    if (const DbCredential* c = CredentialLocked(p.ID)) {
      v.HasPassword = !c->Password.empty();
      v.HasSecret = !c->Secret.empty();
      v.HasToken = !c->Token.empty();
    }
    return v;
  }

  // The user name, access key and secrets of `id`; `call` names the
  // caller in the not-found text.
  Result<persist::Credential> Resolve(std::string_view call, std::string_view id) const {
    std::shared_lock lk(mu);
    // Profiles that could not be read are not "not found": say why.
    if (doc && doc->Unreadable()) return zb::Fail(*doc->Unreadable());
    const domain::DbProfile* p = FindLocked(id);
    if (p == nullptr) return zb::Fail(NotFound(call, id));
    persist::Credential out{.Username = p->Username, .AccessKey = p->AccessKey};
    if (const DbCredential* c = CredentialLocked(p->ID)) {
      out.Password = c->Password;
      out.Secret = c->Secret;
      out.Token = c->Token;
    }
    return out;
  }

  // Calls ----------------------------------------------------------------

  Result<domain::DbProfileSaveResp> HandleSave(const wa::PureContextPtr& c, domain::DbProfileSaveReq req) {
    if (Status st = RequireAdminCaller(c); !st) return zb::Fail(st.error());
    if (req.Name.empty()) return zb::Fail(std::string(kErrNameRequired));
    if (req.Backend.empty()) return zb::Fail(std::string(kErrBackendRequired));
    std::unique_lock lk(mu);
    if (req.ID.empty()) req.ID = zarvo::identity::NewUUID();
    auto it =
        std::find_if(profiles.begin(), profiles.end(), [&](const domain::DbProfile& p) { return p.ID == req.ID; });
    if (it == profiles.end()) {
      domain::DbProfile fresh;
      fresh.ID = req.ID;
      profiles.push_back(std::move(fresh));
      it = std::prev(profiles.end());
    }
    domain::DbProfile& p = *it;
    p.Name = req.Name;
    p.Backend = req.Backend;
    p.Endpoint = req.Endpoint;
    p.Database = req.Database;
    p.TunnelRef = req.TunnelRef;
    p.Username = req.Username;
    p.AccessKey = req.AccessKey;
    // Secrets are write-only: a form that leaves all three empty keeps the
    // stored ones; one that gives any replaces all three together.
    if (!req.Password.empty() || !req.Secret.empty() || !req.Token.empty()) {
      credentials[p.ID] = DbCredential{req.Password, req.Secret, req.Token};
    }
    domain::DbProfileSaveResp out;
    out.Profile = ViewLocked(p);
    NoteProfilesChanged();
    if (Status st = SaveLocked(); !st) {
      return zb::Fail(zb::Wrapf(st.error(), fmt::runtime(kErrSaveFailed), st.error().Text()));
    }
    return out;
  }

  Result<domain::DbProfileListResp> HandleList(const wa::PureContextPtr& c) {
    if (Status st = RequireAdminCaller(c); !st) return zb::Fail(st.error());
    domain::DbProfileListResp out;
    std::shared_lock lk(mu);
    out.Items.reserve(profiles.size());
    for (const domain::DbProfile& p : profiles) out.Items.push_back(ViewLocked(p));
    return out;
  }

  Result<domain::DbProfileGetResp> HandleGet(const wa::PureContextPtr& c, const domain::DbProfileGetReq& req) {
    if (Status st = RequireAdminCaller(c); !st) return zb::Fail(st.error());
    std::shared_lock lk(mu);
    const domain::DbProfile* p = FindLocked(req.ID);
    if (p == nullptr) return zb::Fail(NotFound(kCallProfileGet, req.ID));
    domain::DbProfileGetResp out;
    out.Profile = ViewLocked(*p);
    return out;
  }

  Result<domain::DbProfileRemoveResp> HandleRemove(const wa::PureContextPtr& c, const domain::DbProfileRemoveReq& req) {
    if (Status st = RequireAdminCaller(c); !st) return zb::Fail(st.error());
    std::unique_lock lk(mu);
    auto it =
        std::find_if(profiles.begin(), profiles.end(), [&](const domain::DbProfile& p) { return p.ID == req.ID; });
    if (it == profiles.end()) return zb::Fail(NotFound(kCallProfileRemove, req.ID));
    profiles.erase(it);
    credentials.erase(req.ID);
    NoteProfilesChanged();
    if (Status st = SaveLocked(); !st) {
      return zb::Fail(zb::Wrapf(st.error(), fmt::runtime(kErrRemoveSaveFailed), st.error().Text()));
    }
    return domain::DbProfileRemoveResp{};
  }

  Result<domain::DbProfileResolveResp> HandleResolve(const domain::DbProfileResolveReq& req) const {
    Result<persist::Credential> cred = Resolve(kCallProfileResolve, req.ID);
    if (!cred) return zb::Fail(cred.error());
    domain::DbProfileResolveResp out;
    out.Username = std::move(cred->Username);
    out.Password = std::move(cred->Password);
    out.AccessKey = std::move(cred->AccessKey);
    out.Secret = std::move(cred->Secret);
    out.Token = std::move(cred->Token);
    return out;
  }

  Result<domain::DbProfileLookupResp> HandleLookup(const domain::DbProfileLookupReq& req) const {
    std::shared_lock lk(mu);
    const domain::DbProfile* p = FindLocked(req.ID);
    if (p == nullptr) return zb::Fail(NotFound(kCallProfileLookup, req.ID));
    domain::DbProfileLookupResp out;
    out.Profile = *p;
    return out;
  }
};

Options OptionsFromConfig() {
  Options o;
  o.store = config::ActorStoreConfig(kStorePrefix);
  o.key_file = (std::filesystem::path(config::ActorDataDir()) / kKeyFileName).string();
  return o;
}

Actor::Actor(Options options) : state_(std::make_shared<State>()) { state_->options = std::move(options); }
Actor::~Actor() = default;

std::shared_ptr<wa::Actor> NewActor() { return std::make_shared<Actor>(OptionsFromConfig()); }

Status Actor::OnInit(const wa::ContextPtr& ctx) {
  State& s = *state_;
  s.log = ctx->Logger();
  {
    std::unique_lock lk(s.mu);
    if (Status st = s.OpenLocked(); !st) return st;
    s.credentials.clear();
    NoteProfilesChanged();
  }
  // Starting without the profiles would write over them at the first
  // change: the manager stays up failed, each call answering the cause.
  if (Status st = Load(); !st) {
    if (s.log) s.log->Error("dbmanager: load state failed", {"error", st.error().Text()});
    return ctx->MarkFailed(st.error());
  }
  return {};
}

Status Actor::OnStart(const wa::ContextPtr& ctx) {
  const std::shared_ptr<State> s = state_;
  std::size_t count = 0;
  {
    std::shared_lock lk(s->mu);
    count = s->profiles.size();
  }
  if (s->log) s->log->Info("dbmanager: starting", {"profiles", static_cast<std::int64_t>(count)});
  using P = const wa::PureContextPtr&;
  // The reads hand back saved profiles (the internal ones with their
  // credentials); a save changes a profile, a removal drops it for good.
  const wa::RegisterOptions admin_read{wa::WithVisibility(wa::kVisibilityAdmin), wa::WithEffect("none")};
  const wa::RegisterOptions admin_save{wa::WithVisibility(wa::kVisibilityAdmin), wa::WithEffect("mutating")};
  const wa::RegisterOptions admin_remove{wa::WithVisibility(wa::kVisibilityAdmin), wa::WithEffect("irreversible")};
  const wa::RegisterOptions internal_read{wa::WithVisibility(wa::kVisibilityInternal), wa::WithEffect("none")};
  struct Row {
    std::string_view call_id, what;
    wa::Handler handler;
    wa::RegisterOptions options;
  };
  const Row rows[] = {
      {kCallProfileSave, "profile.save",
       [s](P c, domain::DbProfileSaveReq r) { return s->HandleSave(c, std::move(r)); }, admin_save},
      {kCallProfileList, "profile.list", [s](P c, domain::DbProfileListReq) { return s->HandleList(c); }, admin_read},
      {kCallProfileGet, "profile.get", [s](P c, domain::DbProfileGetReq r) { return s->HandleGet(c, r); }, admin_read},
      {kCallProfileRemove, "profile.remove", [s](P c, domain::DbProfileRemoveReq r) { return s->HandleRemove(c, r); },
       admin_remove},
      {kCallProfileResolve, "profile.resolve", [s](P, domain::DbProfileResolveReq r) { return s->HandleResolve(r); },
       internal_read},
      {kCallProfileLookup, "profile.lookup", [s](P, domain::DbProfileLookupReq r) { return s->HandleLookup(r); },
       internal_read},
  };
  for (const Row& r : rows) {
    if (Status st = ctx->Register(r.call_id, r.handler, r.options); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "dbmanager: register {}: {}", r.what, st.error().Text()));
    }
  }
  if (Status st = ctx->RegisterDomain(kServiceName).Expose(); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "dbmanager: expose service: {}", st.error().Text()));
  }
  if (s->options.install_resolver) {
    // Bound weakly: once this actor is gone a reference resolves to an
    // error rather than to freed state.
    std::weak_ptr<State> weak = s;
    persist::SetCredentialResolver([weak](std::string_view ref) -> Result<persist::Credential> {
      std::shared_ptr<State> live = weak.lock();
      if (!live) return zb::Fail(NotFound(kResolverPrefix, ref));
      return live->Resolve(kResolverPrefix, ref);
    });
  }
  return {};
}

Status Actor::OnStop(const wa::ContextPtr&) {
  // Lookups kept by other actors must not outlive the manager that gave them.
  NoteProfilesChanged();
  return {};
}

Status Actor::Load() {
  std::unique_lock lk(state_->mu);
  return state_->LoadLocked();
}

Status Actor::Save() {
  std::unique_lock lk(state_->mu);
  if (Status st = state_->OpenLocked(); !st) return st;
  return state_->SaveLocked();
}

Result<persist::Credential> Actor::ResolveCredentialRef(std::string_view ref) const {
  return state_->Resolve(kResolverPrefix, ref);
}

}  // namespace quillnest::dbmanager
