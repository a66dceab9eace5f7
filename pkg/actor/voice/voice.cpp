// The voice actor: its accounts document (keys sealed), the older
// single-service setting's migration, the account and transfer calls, and
// the call table that binds recognition and synthesis to the pipeline.
#include "pkg/actor/voice/voice.h"

#include <openssl/rand.h>

#include <array>
#include <mutex>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "pkg/actor/voice/minimax/minimax.h"
#include "pkg/actor/voice/pipeline.h"
#include "pkg/actor/voice/settings.h"
#include "pkg/config/config.h"
#include "pkg/domain/gen/voice.h"
#include "pkg/persist/document/document.h"
#include "pkg/persist/errors.h"
#include "pkg/policy/roles.h"
#include "pkg/vault/vault.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/options.h"
#include "wendrel/id/actor_id.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::voice {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
using zb::Result;
using zb::Status;

namespace {

constexpr std::string_view kKeyFileName = "voice.key";
constexpr std::string_view kKindTTS = "tts";
constexpr std::string_view kKindSTT = "stt";

}  // namespace

// The accounts document (outside the unnamed namespace: the actor's state
// holds it).
struct VoiceStore {
  std::vector<domain::VoiceAccount> Accounts;
  // Each active id refers to an entry of Accounts by its ID. An empty one means that none is
  // chosen, and ActiveAccount treats an id without a matching account the same way.
  std::string ActiveSTTId;
  std::string ActiveTTSId;
};
// These JSON names are the saved form of the document, so changing one would leave the values
// already saved under it unread. An empty active id is left out of the text.
ZARVO_RECORD(VoiceStore, "voice", ZARVO_FIELD(Accounts, "Accounts", R"(json:"Accounts")"),
             ZARVO_FIELD(ActiveSTTId, "ActiveSTTId", R"(json:"ActiveSTTId,omitempty")"),
             ZARVO_FIELD(ActiveTTSId, "ActiveTTSId", R"(json:"ActiveTTSId,omitempty")"));

namespace {

// The export: the accounts as views, never with their keys.
struct VoiceExport {
  std::vector<domain::VoiceAccountView> Accounts;
  std::string ActiveSTTId;
  std::string ActiveTTSId;
};
// The names must stay equal to VoiceStore's, because HandleImport reads an export back into a
// VoiceStore.
ZARVO_RECORD(VoiceExport, "voice", ZARVO_FIELD(Accounts, "Accounts", R"(json:"Accounts")"),
             ZARVO_FIELD(ActiveSTTId, "ActiveSTTId", R"(json:"ActiveSTTId,omitempty")"),
             ZARVO_FIELD(ActiveTTSId, "ActiveTTSId", R"(json:"ActiveTTSId,omitempty")"));

// Whatever is not exactly "tts" counts as "stt", so an empty kind and TTS in capitals both give
// "stt". The result views a constant and stays valid after the argument is gone.
std::string_view NormalizeKind(std::string_view kind) { return kind == kKindTTS ? kKindTTS : kKindSTT; }

// Four random bytes become eight hex digits: 0, 10, 255 and 1 give va_000aff01. A failing random
// source throws, where the handlers report other failures through a Result.
std::string NewAccountID() {
  std::array<unsigned char, 4> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
    throw std::runtime_error("voice: the random source failed");
  return fmt::format("va_{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3]);
}

// Copies field by field and turns the key into a yes-or-no flag. The list, create, update and
// export responses build their accounts here, so a new field reaches callers only once it is
// copied, and a secret one must not be.
domain::VoiceAccountView AccountView(const domain::VoiceAccount& a) {
  domain::VoiceAccountView v;
  v.ID = a.ID;
  v.Kind = a.Kind;
  v.Name = a.Name;
  v.Provider = a.Provider;
  v.HasAPIKey = !a.APIKey.empty();
  v.Model = a.Model;
  v.Voice = a.Voice;
  v.Language = a.Language;
  v.BaseURL = a.BaseURL;
  v.Proxy = a.Proxy;
  return v;
}

// Returns a reference into s, so that callers can assign the choice as well as read it. The
// reference must not outlive s or be used after s is moved from.
std::string& ActiveOf(VoiceStore& s, std::string_view kind) {
  return NormalizeKind(kind) == kKindTTS ? s.ActiveTTSId : s.ActiveSTTId;
}

// Gives the first match, or null when there is none. The pointer goes into s.Accounts and becomes
// invalid once the vector reallocates or s is gone.
domain::VoiceAccount* Find(VoiceStore& s, std::string_view id) {
  for (domain::VoiceAccount& a : s.Accounts) {
    if (a.ID == id) return &a;
  }
  return nullptr;
}

// The account changes decide what every recognition uses and which keys
// are sent where: a caller that says who it is must be an administrator;
// the program's own calls carry no identity.
Status RequireAdminIfIdentified(const wa::PureContextPtr& c) {
  const wendrel::id::Identity who = c->Identity();
  if (who.IsZero()) return {};
  if (Status st = policy::RequireAdmin(who.Role.Text()); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "voice: {}", st.error().Text()));
  }
  return {};
}

}  // namespace

// The handlers registered in OnStart share ownership of this, so it stays alive while any of them
// does. The members marked as set by OnInit are null or empty until then, and the methods below
// use doc without checking it.
struct Actor::State {
  Options options;
  std::shared_ptr<persist::Persist> store;  // set once by OnInit
  std::shared_ptr<vault::KeyVault> vault;   // set once by OnInit
  std::string actor_id;                     // set once by OnInit
  // The accounts' document, its keys sealed; set once by OnInit.
  std::unique_ptr<persist::document::Stored<VoiceStore>> doc;
  std::unique_ptr<DiagnosticCopies> copies;  // set once by OnInit
  std::unique_ptr<Settings> settings;        // set once by OnInit
  // Orders each read-change-write of the accounts document.
  std::mutex mu;

  // A missing document reads as an empty one; one that cannot be read
  // fails with the cause naming its file, and is never written over.
  Result<VoiceStore> LoadStore() const {
    VoiceStore s;
    // Each method that saves loads first and returns on this failure, which is what keeps an
    // unreadable document from being replaced.
    if (doc->Load(s) == persist::document::Outcome::kUnreadable) return zb::Fail(*doc->Unreadable());
    return s;
  }

  // REQUIRES: mu held.
  Status SaveStore(const VoiceStore& s) const { return doc->Save(s); }

  Result<domain::VoiceAccount> ActiveAccount(std::string_view kind) const {
    Result<VoiceStore> s = LoadStore();
    if (!s) return zb::Fail(s.error());
    const std::string_view k = NormalizeKind(kind);
    const std::string& active = ActiveOf(*s, k);
    for (const domain::VoiceAccount& a : s->Accounts) {
      // Without the test for empty, an account whose ID is empty would match when nothing is
      // chosen.
      if (a.ID == active && !active.empty()) return a;
    }
    return zb::Fail(fmt::format("voice: no active {} account configured", k));
  }

  // Serves both the pipeline and the clone and design calls: an empty id means the active account
  // of the kind, while a given id need not be active but must be of that kind.
  Result<domain::VoiceAccount> AccountFor(std::string_view kind, std::string_view id) const {
    if (id.empty()) return ActiveAccount(kind);
    Result<VoiceStore> s = LoadStore();
    if (!s) return zb::Fail(s.error());
    const domain::VoiceAccount* a = Find(*s, id);
    if (a == nullptr) return zb::Fail(fmt::format("voice: account {} not found", id));
    // Both kinds are normalized first, so an account stored with an empty kind can serve stt. A
    // tts account asked for recognition fails here, and the message shows the kinds as they were
    // written.
    if (NormalizeKind(a->Kind) != NormalizeKind(kind)) {
      return zb::Fail(fmt::format("voice: account {} is kind {}, cannot serve {}", id, a->Kind, kind));
    }
    return *a;
  }

  // The older setting of one recognition service becomes its first account.
  Status MigrateLegacy() {
    std::lock_guard lk(mu);
    Result<VoiceStore> s = LoadStore();
    if (!s) return zb::Fail(zb::Wrapf(s.error(), "load: {}", s.error().Text()));
    // One stored account of either kind is enough to skip the migration. This check also keeps a
    // later start from migrating again, since the older setting is only read here and not removed.
    if (!s->Accounts.empty()) return {};
    zs::RawJSON raw;
    if (Status st = persist::LoadOrZero(*store, actor_id, raw); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "load legacy: {}", st.error().Text()));
    }
    if (raw.empty()) return {};
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(raw.text(), ec);
    // Text that is not a JSON object holds nothing to migrate and counts as success; passing ec
    // above keeps the parser from throwing on malformed text.
    if (ec || !doc.is_object()) return {};
    const boost::json::object& o = doc.as_object();
    auto str = [&](std::string_view key) -> std::string {
      const boost::json::value* v = o.if_contains(key);
      return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
    };
    const std::string provider = str("provider");
    if (provider.empty()) return {};
    domain::VoiceAccount a;
    a.ID = NewAccountID();
    a.Kind = std::string(kKindSTT);
    a.Name = provider;
    a.Provider = provider;
    a.APIKey = str("apiKey");
    a.Model = str("model");
    a.Language = str("language");
    VoiceStore out;
    // The id is taken before the account is moved into the list below, which would leave a.ID
    // unspecified. The synthesis choice already in the document is carried over.
    out.ActiveSTTId = a.ID;
    out.ActiveTTSId = s->ActiveTTSId;
    out.Accounts.push_back(std::move(a));
    return SaveStore(std::move(out));
  }

  // Calls ----------------------------------------------------------------

  Result<domain::VoiceAccountListResp> HandleList(const domain::VoiceAccountListReq& req) const {
    // Needs no administrator, as it changes nothing and shows only views without keys. ActiveID is
    // empty when nothing of the kind is chosen.
    const std::string_view k = NormalizeKind(req.Kind);
    Result<VoiceStore> s = LoadStore();
    if (!s) return zb::Fail(zb::Wrapf(s.error(), "voice: load accounts: {}", s.error().Text()));
    domain::VoiceAccountListResp out;
    for (const domain::VoiceAccount& a : s->Accounts) {
      if (a.Kind == k) out.Items.push_back(AccountView(a));
    }
    out.ActiveID = ActiveOf(*s, k);
    return out;
  }

  Result<domain::VoiceAccountCreateResp> HandleCreate(const wa::PureContextPtr& c,
                                                      const domain::VoiceAccountCreateReq& req) {
    if (Status st = RequireAdminIfIdentified(c); !st) return zb::Fail(st.error());
    if (req.Name.empty() || req.Provider.empty()) return zb::Fail("voice: name and provider are required");
    const std::string_view k = NormalizeKind(req.Kind);
    // The lock covers load, change and save together. Two creates running at once could otherwise
    // load the same list, and the later save would drop the other's account. Migration and the
    // update, delete, activate and import calls lock for the same reason.
    std::lock_guard lk(mu);
    Result<VoiceStore> s = LoadStore();
    if (!s) return zb::Fail(zb::Wrapf(s.error(), "voice: load accounts: {}", s.error().Text()));
    domain::VoiceAccount a;
    a.ID = NewAccountID();
    // The normalized word is stored, because list and activate compare kinds exactly: a request
    // with an empty kind is saved as stt.
    a.Kind = std::string(k);
    a.Name = req.Name;
    a.Provider = req.Provider;
    a.APIKey = req.APIKey;
    a.Model = req.Model;
    a.Voice = req.Voice;
    a.Language = req.Language;
    a.BaseURL = req.BaseURL;
    a.Proxy = req.Proxy;
    s->Accounts.push_back(a);
    // The first account of a kind becomes active by itself; later ones leave an existing choice
    // alone.
    if (std::string& active = ActiveOf(*s, k); active.empty()) active = a.ID;
    if (Status st = SaveStore(std::move(*s)); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "voice: save accounts: {}", st.error().Text()));
    }
    domain::VoiceAccountCreateResp out;
    out.Account = AccountView(a);
    return out;
  }

  Result<domain::VoiceAccountUpdateResp> HandleUpdate(const wa::PureContextPtr& c,
                                                      const domain::VoiceAccountUpdateReq& req) {
    if (Status st = RequireAdminIfIdentified(c); !st) return zb::Fail(st.error());
    if (req.ID.empty()) return zb::Fail("voice: account id is required");
    std::lock_guard lk(mu);
    Result<VoiceStore> s = LoadStore();
    if (!s) return zb::Fail(zb::Wrapf(s.error(), "voice: load accounts: {}", s.error().Text()));
    domain::VoiceAccount* a = Find(*s, req.ID);
    if (a == nullptr) return zb::Fail(fmt::format("voice: account {} not found", zb::Quote(req.ID)));
    // An empty request field means unchanged, so a caller who saw only the view can edit an
    // account without resending its key. It also means that this call cannot blank a field. The
    // kind is not among the fields copied.
    auto set = [](std::string& field, const std::string& v) {
      if (!v.empty()) field = v;
    };
    set(a->Name, req.Name);
    set(a->Provider, req.Provider);
    set(a->APIKey, req.APIKey);
    set(a->Model, req.Model);
    set(a->Voice, req.Voice);
    set(a->Language, req.Language);
    set(a->BaseURL, req.BaseURL);
    set(a->Proxy, req.Proxy);
    domain::VoiceAccountUpdateResp out;
    // Built before the save, because a points into the document that the save call is handed as an
    // rvalue.
    out.Account = AccountView(*a);
    if (Status st = SaveStore(std::move(*s)); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "voice: save accounts: {}", st.error().Text()));
    }
    return out;
  }

  Result<domain::VoiceAccountDeleteResp> HandleDelete(const wa::PureContextPtr& c,
                                                      const domain::VoiceAccountDeleteReq& req) {
    if (Status st = RequireAdminIfIdentified(c); !st) return zb::Fail(st.error());
    if (req.ID.empty()) return zb::Fail("voice: account id is required");
    std::lock_guard lk(mu);
    Result<VoiceStore> s = LoadStore();
    if (!s) return zb::Fail(zb::Wrapf(s.error(), "voice: load accounts: {}", s.error().Text()));
    // Set once the id has been seen, even if that account's kind is empty, so it tells not found
    // apart from removed.
    std::optional<std::string> removed_kind;
    std::vector<domain::VoiceAccount> kept;
    // Splits the list: every entry with the id is dropped, should it occur twice, and the rest
    // keep their order, which decides the successor below.
    for (domain::VoiceAccount& a : s->Accounts) {
      if (a.ID == req.ID) {
        if (!removed_kind) removed_kind = a.Kind;
      } else {
        kept.push_back(std::move(a));
      }
    }
    if (!removed_kind) return zb::Fail(fmt::format("voice: account {} not found", zb::Quote(req.ID)));
    s->Accounts = std::move(kept);
    // If the removed account was the chosen one, the first one left of the same kind takes over.
    // With A (tts), B (stt) and C (tts) and A active, removing A makes C active; removing C
    // afterwards leaves the tts choice empty.
    if (std::string& active = ActiveOf(*s, *removed_kind); active == req.ID) {
      active.clear();
      for (const domain::VoiceAccount& a : s->Accounts) {
        if (a.Kind == *removed_kind) {
          active = a.ID;
          break;
        }
      }
    }
    if (Status st = SaveStore(std::move(*s)); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "voice: save accounts: {}", st.error().Text()));
    }
    return domain::VoiceAccountDeleteResp{};
  }

  Result<domain::VoiceAccountActivateResp> HandleActivate(const wa::PureContextPtr& c,
                                                          const domain::VoiceAccountActivateReq& req) {
    if (Status st = RequireAdminIfIdentified(c); !st) return zb::Fail(st.error());
    if (req.ID.empty()) return zb::Fail("voice: account id is required");
    const std::string_view k = NormalizeKind(req.Kind);
    std::lock_guard lk(mu);
    Result<VoiceStore> s = LoadStore();
    if (!s) return zb::Fail(zb::Wrapf(s.error(), "voice: load accounts: {}", s.error().Text()));
    const domain::VoiceAccount* a = Find(*s, req.ID);
    if (a == nullptr) return zb::Fail(fmt::format("voice: account {} not found", zb::Quote(req.ID)));
    // The kind in the request has to agree with the account. Since an empty kind counts as stt,
    // activating a tts account takes an explicit "tts".
    if (a->Kind != k) return zb::Fail(fmt::format("voice: account {} is not a {} account", zb::Quote(req.ID), k));
    ActiveOf(*s, k) = req.ID;
    if (Status st = SaveStore(std::move(*s)); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "voice: save accounts: {}", st.error().Text()));
    }
    domain::VoiceAccountActivateResp out;
    out.ActiveID = req.ID;
    return out;
  }

  Result<domain::VoiceCloneResp> HandleClone(const wa::PureContextPtr& c, const domain::VoiceCloneReq& req) const {
    if (Status st = RequireAdminIfIdentified(c); !st) return zb::Fail(st.error());
    // The account is always looked up as a synthesis one; an empty AccountID picks the active tts
    // account, and a recognition account's id fails. The document is only read, so mu is not
    // taken.
    Result<domain::VoiceAccount> a = AccountFor(kKindTTS, req.AccountID);
    if (!a) return zb::Fail(zb::Wrapf(a.error(), "voice: {}", a.error().Text()));
    return minimax::Clone(req, *a, options.hosts);
  }

  Result<domain::VoiceDesignResp> HandleDesign(const wa::PureContextPtr& c, const domain::VoiceDesignReq& req) const {
    if (Status st = RequireAdminIfIdentified(c); !st) return zb::Fail(st.error());
    Result<domain::VoiceAccount> a = AccountFor(kKindTTS, req.AccountID);
    if (!a) return zb::Fail(zb::Wrapf(a.error(), "voice: {}", a.error().Text()));
    return minimax::Design(req, *a, options.hosts);
  }

  Result<domain::VoiceConfigExportResp> HandleExport(const wa::PureContextPtr& c) const {
    if (Status st = RequireAdminIfIdentified(c); !st) return zb::Fail(st.error());
    Result<VoiceStore> s = LoadStore();
    if (!s) return zb::Fail(zb::Wrapf(s.error(), "voice: load accounts: {}", s.error().Text()));
    VoiceExport doc;
    for (const domain::VoiceAccount& a : s->Accounts) doc.Accounts.push_back(AccountView(a));
    doc.ActiveSTTId = s->ActiveSTTId;
    doc.ActiveTTSId = s->ActiveTTSId;
    Result<std::string> text = zarvo::transport::MarshalJSON(doc, zarvo::transport::JSONWriteOptions{.indent = true});
    if (!text) return zb::Fail(zb::Wrapf(text.error(), "voice: marshal accounts: {}", text.error().Text()));
    domain::VoiceConfigExportResp out;
    out.Data = std::move(*text);
    return out;
  }

  // An export carries no keys: an imported account that matches a stored
  // one by id and brings no key keeps the stored key, so that importing an
  // export does not erase every key. A key in the text wins.
  Result<domain::VoiceConfigImportResp> HandleImport(const wa::PureContextPtr& c,
                                                     const domain::VoiceConfigImportReq& req) {
    if (Status st = RequireAdminIfIdentified(c); !st) return zb::Fail(st.error());
    // The text is parsed before the lock is taken, so malformed text fails with the stored
    // document untouched.
    VoiceStore imported;
    if (Status st = zarvo::transport::UnmarshalJSON(req.Data, imported); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "voice: unmarshal accounts: {}", st.error().Text()));
    }
    std::lock_guard lk(mu);
    Result<VoiceStore> s = LoadStore();
    if (!s) return zb::Fail(zb::Wrapf(s.error(), "voice: load accounts: {}", s.error().Text()));
    // Only imported entries are visited, and the save below replaces the whole document: a stored
    // account missing from the text is dropped, and both active ids come from the text. If va_1 is
    // stored with a key, a keyless va_1 in the text gets that key, while an unknown va_2 stays
    // without one.
    for (domain::VoiceAccount& a : imported.Accounts) {
      if (!a.APIKey.empty()) continue;
      if (const domain::VoiceAccount* stored = Find(*s, a.ID); stored != nullptr) a.APIKey = stored->APIKey;
    }
    if (Status st = SaveStore(std::move(imported)); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "voice: save accounts: {}", st.error().Text()));
    }
    return domain::VoiceConfigImportResp{};
  }
};

Options OptionsFromConfig() {
  Options o;
  o.store = config::ActorStoreConfig(kStorePrefix);
  o.key_file = (std::filesystem::path(config::ActorDataDir()) / kKeyFileName).string();
  o.copies_dir = std::filesystem::path(config::ActorDataDir()) / "voice";
  return o;
}

// State exists from construction on, but its store, vault and documents are made in OnInit, which
// has to run before the handlers from OnStart are called.
Actor::Actor(Options options) : state_(std::make_shared<State>()) { state_->options = std::move(options); }
Actor::~Actor() = default;

std::shared_ptr<wa::Actor> NewActor() { return std::make_shared<Actor>(OptionsFromConfig()); }

Status Actor::OnInit(const wa::ContextPtr& ctx) {
  State& s = *state_;
  // A store kept from an earlier run of OnInit is used again, and an already opened one from the
  // options comes before opening by configuration.
  if (!s.store) {
    if (s.options.opened) {
      s.store = s.options.opened;
    } else {
      Result<std::shared_ptr<persist::Persist>> opened = persist::New(s.options.store);
      if (!opened) return zb::Fail(opened.error());
      s.store = *opened;
    }
  }
  Result<std::shared_ptr<vault::KeyVault>> v = vault::KeyVault::FromFile(s.options.key_file);
  if (!v) return zb::Fail(zb::Wrapf(v.error(), "voice: open key vault: {}", v.error().Text()));
  s.vault = *v;
  // The accounts document, the settings and the older setting all use this id, so it must be set
  // before doc and settings are made. Without a self reference it is the empty string.
  s.actor_id = ctx->Self() ? ctx->Self()->ID().String() : std::string();
  // The lambda hands the document the address of each account's key, which tells it which strings
  // to seal with the vault. A further secret field in the account would have to be added here.
  s.doc = std::make_unique<persist::document::Stored<VoiceStore>>(std::string(kServiceName), s.store, s.actor_id,
                                                                  s.vault, [](VoiceStore& d) {
                                                                    std::vector<std::string*> keys;
                                                                    for (domain::VoiceAccount& a : d.Accounts)
                                                                      keys.push_back(&a.APIKey);
                                                                    return keys;
                                                                  });
  s.copies = std::make_unique<DiagnosticCopies>(s.options.copies_dir);
  s.settings = std::make_unique<Settings>(s.store, s.actor_id, s.mu);
  // Read once now, so that accounts that cannot be read fail the service at
  // its start, each call answering the cause, and nothing migrates over them.
  if (Result<VoiceStore> read = s.LoadStore(); !read) return ctx->MarkFailed(read.error());
  if (Status st = s.settings->Open(); !st) return ctx->MarkFailed(st.error());
  // A failed migration is only logged, so the service still starts; while the account list stays
  // empty, the next start tries again.
  if (Status st = s.MigrateLegacy(); !st) {
    ctx->Logger()->Error("voice: legacy config migration failed", {"err", st.error().Text()});
  }
  return {};
}

Status Actor::OnStart(const wa::ContextPtr& ctx) {
  // Each handler that needs the state captures its own copy of this pointer, not the actor, so
  // State lives on even if the actor goes away first.
  const std::shared_ptr<State> s = state_;
  ctx->Logger()->Info("voice: starting", {"id", s->actor_id});
  using P = const wa::PureContextPtr&;
  // Recognition and synthesis change nothing here but spend the user's
  // credit at the provider, which no one gives back: not "none", so that a
  // role needs the matrix's grant of model use to make them. The registry
  // has no class of its own for that; "mutating" is the nearest.
  const wa::RegisterOptions pub_read{wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect("none")};
  const wa::RegisterOptions pub_spend{wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect("mutating")};
  const wa::RegisterOptions pub_change{wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect("mutating")};
  const wa::RegisterOptions pub_delete{wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect("irreversible")};
  // These calls also go through RequireAdminIfIdentified in their handlers, so the visibility is
  // not the only gate.
  const wa::RegisterOptions admin{wa::WithVisibility(wa::kVisibilityAdmin)};
  // Builds a fresh Pipeline for each call. Accounts are looked up at call time, so an account
  // change applies to the next call without registering again. copies and hosts are raw pointers
  // into State, kept valid by the s each handler holds.
  auto pipeline = [s] {
    return Pipeline{.account_for = [s](std::string_view kind, std::string_view id) { return s->AccountFor(kind, id); },
                    .copies = s->copies.get(),
                    .hosts = &s->options.hosts};
  };
  struct Row {
    std::string_view call_id, what;
    wa::Handler handler;
    wa::RegisterOptions options;
  };
  const Row rows[] = {
      {kCallListAccounts, "list_accounts", [s](P, domain::VoiceAccountListReq r) { return s->HandleList(r); },
       pub_read},
      {kCallCreateAccount, "create_account",
       [s](P c, domain::VoiceAccountCreateReq r) { return s->HandleCreate(c, r); }, admin},
      {kCallUpdateAccount, "update_account",
       [s](P c, domain::VoiceAccountUpdateReq r) { return s->HandleUpdate(c, r); }, admin},
      {kCallDeleteAccount, "delete_account",
       [s](P c, domain::VoiceAccountDeleteReq r) { return s->HandleDelete(c, r); }, admin},
      {kCallActivateAccount, "activate_account",
       [s](P c, domain::VoiceAccountActivateReq r) { return s->HandleActivate(c, r); }, admin},
      {kCallRecognize, "recognize",
       [s, pipeline](P c, domain::VoiceRecognizeReq r) { return pipeline().Recognize(*c->Logger(), r); }, pub_spend},
      {kCallSynthesize, "synthesize",
       [s, pipeline](P c, domain::VoiceSynthesizeReq r) { return pipeline().Synthesize(*c->Logger(), r); }, pub_spend},
      {kCallClone, "clone", [s](P c, domain::VoiceCloneReq r) { return s->HandleClone(c, r); }, admin},
      {kCallDesign, "design", [s](P c, domain::VoiceDesignReq r) { return s->HandleDesign(c, r); }, admin},
      {kCallConfigExport, "config.export", [s](P c) { return s->HandleExport(c); }, admin},
      {kCallConfigImport, "config.import", [s](P c, domain::VoiceConfigImportReq r) { return s->HandleImport(c, r); },
       admin},
      {kCallGetNotifyConfig, "get_notify_config", [s](P) { return s->settings->GetNotify(); }, pub_read},
      {kCallSetNotifyConfig, "set_notify_config",
       [s](P, domain::VoiceNotifyConfig r) { return s->settings->SetNotify(r); }, pub_change},
      {kCallSetHotwords, "set_hotwords", [s](P, domain::VoiceHotwordsSetReq r) { return s->settings->SetHotwords(r); },
       pub_change},
      {kCallGetHotwords, "get_hotwords", [s](P, domain::VoiceHotwordsGetReq r) { return s->settings->GetHotwords(r); },
       pub_read},
      {kCallDeleteHotwords, "delete_hotwords",
       [s](P, domain::VoiceHotwordsDeleteReq r) { return s->settings->DeleteHotwords(r); }, pub_delete},
  };
  for (const Row& r : rows) {
    if (Status st = ctx->Register(r.call_id, r.handler, r.options); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "voice: register {}: {}", r.what, st.error().Text()));
    }
  }
  // Exposing comes last, when every call in the table has been registered.
  if (Status st = ctx->RegisterDomain(kServiceName).Expose(); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "voice: expose service: {}", st.error().Text()));
  }
  return {};
}

}  // namespace quillnest::voice
