// The media actor: its one document (keys sealed), the account and
// binding calls, and what serves a kind now with the borrowed key.
#include "pkg/actor/media/media.h"

#include <openssl/rand.h>

#include <array>
#include <filesystem>
#include <mutex>
#include <optional>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "pkg/actor/aimanager/api.h"
#include "pkg/config/config.h"
#include "pkg/domain/gen/media.h"
#include "pkg/domain/gen/media_providermodel.h"
#include "pkg/domain/gen/provider.h"
#include "pkg/persist/document/document.h"
#include "pkg/policy/roles.h"
#include "pkg/vault/vault.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/options.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::media {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
using zb::Result;
using zb::Status;

namespace {

// Joined to the actors' data folder by OptionsFromConfig. Keys sealed under one key file cannot be
// opened with another, so a changed name would leave the stored keys behind.
constexpr std::string_view kKeyFileName = "media.key";
// The whole time ResolveProviderToken may take, listing and token requests together, not a limit
// for each request.
constexpr std::chrono::seconds kBorrowLimit{10};

}  // namespace

// The stored records, outside the unnamed namespace: the actor's state holds
// its document.

// A provider and model of the AI manager that serves a kind.
struct ProviderModelBinding {
  std::string Provider;
  std::string Model;
};
// The JSON names are the stored form of the record. Renaming one would leave the value in existing
// documents unread.
ZARVO_RECORD(ProviderModelBinding, "media", ZARVO_FIELD(Provider, "Provider", R"(json:"Provider")"),
             ZARVO_FIELD(Model, "Model", R"(json:"Model")"));

// The document, stored under the actor's id.
struct MediaStore {
  // Accounts of all kinds share this list in the order they were made. HandleDelete relies on that
  // order when it picks the next active account.
  std::vector<domain::MediaAccount> Accounts;
  // The ID of an entry in Accounts, or empty when no image account is active, either because there
  // is none or because a binding serves the kind.
  std::string ActiveImageId;
  std::string ActiveVideoId;
  // Holds no value when the kind is unbound. Provider and model are both filled when it is set,
  // since HandleProviderModelSet refuses one without the other.
  std::optional<ProviderModelBinding> BoundImage;
  std::optional<ProviderModelBinding> BoundVideo;
  std::optional<ProviderModelBinding> BoundVision;
  std::string VisionAggregatorId;

  // Expects a kind that has passed MediaKind: whatever is not vision or video is answered as
  // image, an unknown word included. Vision has no accounts, so its ID is empty.
  std::string ActiveIDFor(std::string_view kind) const {
    if (kind == kKindVision) return {};
    return kind == kKindVideo ? ActiveVideoId : ActiveImageId;
  }
  // Ignores vision instead of failing, which lets HandleProviderModelSet clear the active account
  // for each kind without a special case.
  void SetActiveIDFor(std::string_view kind, std::string id) {
    if (kind == kKindVision) return;
    (kind == kKindVideo ? ActiveVideoId : ActiveImageId) = std::move(id);
  }
  // Returns a reference so that callers can read, assign or reset the slot in place. As with
  // ActiveIDFor, a kind that is neither video nor vision lands on the image slot.
  std::optional<ProviderModelBinding>& BoundFor(std::string_view kind) {
    if (kind == kKindVideo) return BoundVideo;
    if (kind == kKindVision) return BoundVision;
    return BoundImage;
  }
};
ZARVO_RECORD(MediaStore, "media", ZARVO_FIELD(Accounts, "Accounts", R"(json:"Accounts")"),
             ZARVO_FIELD(ActiveImageId, "ActiveImageId", R"(json:"ActiveImageId,omitempty")"),
             ZARVO_FIELD(ActiveVideoId, "ActiveVideoId", R"(json:"ActiveVideoId,omitempty")"),
             ZARVO_FIELD(BoundImage, "BoundImage", R"(json:"BoundImage,omitempty")"),
             ZARVO_FIELD(BoundVideo, "BoundVideo", R"(json:"BoundVideo,omitempty")"),
             ZARVO_FIELD(BoundVision, "BoundVision", R"(json:"BoundVision,omitempty")"),
             ZARVO_FIELD(VisionAggregatorId, "VisionAggregatorId", R"(json:"VisionAggregatorId,omitempty")"));

namespace {

// Turns a request's kind into one of the three known words, which the MediaStore accessors depend
// on. An empty kind means image; the comparison is exact, so "Image" is refused.
Result<std::string> MediaKind(std::string_view kind) {
  if (kind.empty()) return std::string(kKindImage);
  if (kind == kKindImage || kind == kKindVideo || kind == kKindVision) return std::string(kind);
  return zb::Fail(fmt::format("media: unsupported account kind {}", zb::Quote(kind)));
}

// MediaKind narrowed to the kinds that can own accounts. Create and activate use it, while
// listing, binding and the active-account call accept vision and use MediaKind.
Result<std::string> AccountKind(std::string_view kind) {
  Result<std::string> k = MediaKind(kind);
  if (!k) return k;
  if (*k == kKindVision) {
    return zb::Fail(fmt::format("media: kind {} does not support accounts; configure a provider-model binding instead",
                                zb::Quote(*k)));
  }
  return k;
}

// Four random bytes become eight hex digits after the "ma_" prefix, eleven characters in all: the
// bytes 0a ff 00 1b give "ma_0aff001b". The zero padding keeps the length fixed. Without random
// bytes it throws, so no predictable ID is handed out.
std::string NewAccountID() {
  std::array<unsigned char, 4> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
    throw std::runtime_error("media: the random source failed");
  return fmt::format("ma_{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3]);
}

// The form in which the list, create and update replies show an account. The key is reduced to
// HasAPIKey; a field added to the account must be copied here by hand to be seen, and a secret one
// must not be.
domain::MediaAccountView AccountView(const domain::MediaAccount& a) {
  domain::MediaAccountView v;
  v.ID = a.ID;
  v.Kind = a.Kind;
  v.Name = a.Name;
  v.Provider = a.Provider;
  v.HasAPIKey = !a.APIKey.empty();
  v.Model = a.Model;
  v.BaseURL = a.BaseURL;
  v.Proxy = a.Proxy;
  return v;
}

// The host of a base URL without its port ("https://" assumed when the
// text names no scheme); empty when it does not parse.
std::string URLHost(std::string_view base_url) {
  std::string text(base_url);
  if (text.find("://") == std::string::npos) text = "https://" + text;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return {};
  return std::string(parsed->host_address());
}

// The domain an AI-manager endpoint must contain to lend its key.
std::string ProviderDomain(std::string_view provider, std::string_view base_url) {
  // The account's own base URL decides before its provider name does. An "openai_custom" account
  // at "media.example.com:8443/v1" therefore looks for "media.example.com", not "api.openai.com".
  // A base URL that yields no host falls through to the table by provider.
  if (!base_url.empty()) {
    if (std::string host = URLHost(base_url); !host.empty()) return host;
  }
  if (provider == "ark" || provider == "doubao" || provider == "imagex") return "volces.com";
  if (provider == "glm") return "bigmodel.cn";
  if (provider == "openai" || provider == "openai_custom") return "api.openai.com";
  if (provider == "gemini") return "generativelanguage.googleapis.com";
  if (provider == "minimax") return "api.minimaxi.com";
  // An empty answer means no mapping. The caller must stop on it, because an empty text is found
  // in every endpoint and would match the first provider listed.
  return {};
}

// Takes a reply payload in any of three shapes: already a T, bytes holding JSON, or another value
// that is first written out as JSON. It gives nothing when the JSON cannot be made or does not fit
// T, so the cause of the mismatch is lost to the caller.
template <class T>
std::optional<T> Read(const zs::Any& v) {
  if (const T* t = v.Get<T>()) return *t;
  std::string json;
  if (const zs::Bytes* b = v.Get<zs::Bytes>()) {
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

// The account and binding changes decide which service every agent pays
// and where keys are sent: a caller that says who it is must be an
// administrator; the program's own calls carry no identity.
Status RequireAdminIfIdentified(const wa::PureContextPtr& c) {
  const wendrel::id::Identity who = c->Identity();
  // A zero identity marks a call of the program itself and passes; the role is looked at only when
  // there is a caller to name.
  if (who.IsZero()) return {};
  if (Status st = policy::RequireAdmin(who.Role.Text()); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "media: {}", st.error().Text()));
  }
  return {};
}

// Both helpers keep the cause's text at the end, so a reply to the caller still names what went
// wrong in the store.
zb::Error LoadError(const zb::Error& e) { return zb::Wrapf(e, "media: load accounts: {}", e.Text()); }
zb::Error SaveError(const zb::Error& e) { return zb::Wrapf(e, "media: save accounts: {}", e.Text()); }

}  // namespace

// Everything the handlers share. It lives apart from Actor and is held by shared pointer, because
// the handlers registered in OnStart keep it alive on their own. Apart from the document behind
// `doc`, its members are set during start-up and then only read, so `mu` guards the document and
// not these fields.
struct Actor::State {
  Options options;
  std::shared_ptr<persist::Persist> store;  // set once by OnInit
  std::shared_ptr<vault::KeyVault> vault;   // set once by OnInit
  std::string actor_id;                     // set once by OnInit
  // The accounts' document, its keys sealed; set once by OnInit.
  std::unique_ptr<persist::document::Stored<MediaStore>> doc;
  wc::ContextPtr lifecycle;  // set once by OnStart
  wa::ClockPtr clock;        // set once by OnInit
  // Orders each read-change-write of the document.
  std::mutex mu;

  // A missing document reads as an empty one; one that cannot be read
  // fails with the cause naming its file, and is never written over.
  Result<MediaStore> LoadStore() const {
    MediaStore s;
    // Only the unreadable outcome is an error. After any other outcome `s` is returned as it
    // stands, which for a missing document is the empty store built above.
    if (doc->Load(s) == persist::document::Outcome::kUnreadable) return zb::Fail(*doc->Unreadable());
    return s;
  }

  // REQUIRES: mu held.
  Status SaveStore(const MediaStore& s) const { return doc->Save(s); }

  // Calls ----------------------------------------------------------------

  Result<domain::MediaAccountListResp> HandleList(const domain::MediaAccountListReq& req) const {
    Result<std::string> kind = MediaKind(req.Kind);
    if (!kind) return zb::Fail(kind.error());
    Result<MediaStore> s = LoadStore();
    if (!s) return zb::Fail(LoadError(s.error()));
    domain::MediaAccountListResp out;
    for (const domain::MediaAccount& a : s->Accounts) {
      // For vision this leaves Items empty, since AccountKind keeps vision accounts from being
      // made; the reply then carries only the binding or the aggregator.
      if (a.Kind == *kind) out.Items.push_back(AccountView(a));
    }
    out.ActiveID = s->ActiveIDFor(*kind);
    if (const auto& bound = s->BoundFor(*kind)) {
      out.BoundProvider = bound->Provider;
      out.BoundModel = bound->Model;
    }
    if (*kind == kKindVision) out.BoundAggregator = s->VisionAggregatorId;
    return out;
  }

  Result<domain::MediaAccountCreateResp> HandleCreate(const wa::PureContextPtr& c,
                                                      const domain::MediaAccountCreateReq& req) {
    // The role is checked before the request is looked at, so a refused caller learns nothing
    // about its fields. The field checks follow, and only then is the lock taken and the document
    // read.
    if (Status st = RequireAdminIfIdentified(c); !st) return zb::Fail(st.error());
    if (req.Name.empty() || req.Provider.empty()) return zb::Fail("media: name and provider are required");
    Result<std::string> kind = AccountKind(req.Kind);
    if (!kind) return zb::Fail(kind.error());
    // Held from the load to the save. Were it taken only for the save, two creates could both load
    // the same list and the later save would drop the other's account.
    std::lock_guard lk(mu);
    Result<MediaStore> s = LoadStore();
    if (!s) return zb::Fail(LoadError(s.error()));
    domain::MediaAccount a;
    a.ID = NewAccountID();
    a.Kind = *kind;
    a.Name = req.Name;
    a.Provider = req.Provider;
    a.APIKey = req.APIKey;
    a.Model = req.Model;
    a.BaseURL = req.BaseURL;
    a.Proxy = req.Proxy;
    // A copy goes into the store; `a` stays behind to build the reply once the save has succeeded.
    s->Accounts.push_back(a);
    // The first account of a kind, or the first made while a binding
    // serves it, takes over the kind.
    if (s->ActiveIDFor(*kind).empty()) {
      // An empty active ID covers both cases, because setting a binding clears the ID. A second
      // account finds the first one's ID here and changes nothing but the list.
      s->SetActiveIDFor(*kind, a.ID);
      s->BoundFor(*kind).reset();
    }
    if (Status st = SaveStore(std::move(*s)); !st) return zb::Fail(SaveError(st.error()));
    domain::MediaAccountCreateResp out;
    out.Account = AccountView(a);
    return out;
  }

  Result<domain::MediaAccountUpdateResp> HandleUpdate(const wa::PureContextPtr& c,
                                                      const domain::MediaAccountUpdateReq& req) {
    if (Status st = RequireAdminIfIdentified(c); !st) return zb::Fail(st.error());
    if (req.ID.empty()) return zb::Fail("media: account id is required");
    std::lock_guard lk(mu);
    Result<MediaStore> s = LoadStore();
    if (!s) return zb::Fail(LoadError(s.error()));
    domain::MediaAccount* a = nullptr;
    for (domain::MediaAccount& each : s->Accounts) {
      if (each.ID == req.ID) {
        a = &each;
        break;
      }
    }
    if (a == nullptr) return zb::Fail(fmt::format("media: account {} not found", zb::Quote(req.ID)));
    // An empty field in the request means "leave as it is". So a key, model, base URL or proxy can
    // be replaced here but not emptied. Kind is not among the fields, and the active account stays
    // the same.
    auto set = [](std::string& field, const std::string& v) {
      if (!v.empty()) field = v;
    };
    set(a->Name, req.Name);
    set(a->Provider, req.Provider);
    set(a->APIKey, req.APIKey);
    set(a->Model, req.Model);
    set(a->BaseURL, req.BaseURL);
    set(a->Proxy, req.Proxy);
    domain::MediaAccountUpdateResp out;
    // `a` points into the loaded store, so the view is copied out before that store is handed on.
    // It reaches the caller only if the save succeeds.
    out.Account = AccountView(*a);
    if (Status st = SaveStore(std::move(*s)); !st) return zb::Fail(SaveError(st.error()));
    return out;
  }

  Result<domain::MediaAccountDeleteResp> HandleDelete(const wa::PureContextPtr& c,
                                                      const domain::MediaAccountDeleteReq& req) {
    if (Status st = RequireAdminIfIdentified(c); !st) return zb::Fail(st.error());
    if (req.ID.empty()) return zb::Fail("media: account id is required");
    std::lock_guard lk(mu);
    Result<MediaStore> s = LoadStore();
    if (!s) return zb::Fail(LoadError(s.error()));
    // Doubles as the "found" mark and remembers the kind, which is needed after the account itself
    // has left the list.
    std::optional<std::string> removed_kind;
    std::vector<domain::MediaAccount> kept;
    for (domain::MediaAccount& a : s->Accounts) {
      if (a.ID == req.ID) {
        if (!removed_kind) removed_kind = a.Kind;
      } else {
        // Moving out of the loaded list is fine even when the ID turns out to be unknown: the
        // function then returns without saving and the loaded copy is dropped.
        kept.push_back(std::move(a));
      }
    }
    if (!removed_kind) return zb::Fail(fmt::format("media: account {} not found", zb::Quote(req.ID)));
    s->Accounts = std::move(kept);
    // True only when the deleted account was serving its kind. While a binding serves the kind the
    // active ID is empty, and req.ID is not, so the binding is left alone.
    if (s->ActiveIDFor(*removed_kind) == req.ID) {
      // The first remaining account of the same kind in list order takes over. With A, B and C
      // listed and A active, deleting A makes B active. If none remains `next` stays empty and the
      // kind is left without an account.
      std::string next;
      for (const domain::MediaAccount& a : s->Accounts) {
        if (a.Kind == *removed_kind) {
          next = a.ID;
          break;
        }
      }
      s->SetActiveIDFor(*removed_kind, std::move(next));
    }
    if (Status st = SaveStore(std::move(*s)); !st) return zb::Fail(SaveError(st.error()));
    return domain::MediaAccountDeleteResp{};
  }

  Result<domain::MediaAccountActivateResp> HandleActivate(const wa::PureContextPtr& c,
                                                          const domain::MediaAccountActivateReq& req) {
    if (Status st = RequireAdminIfIdentified(c); !st) return zb::Fail(st.error());
    if (req.ID.empty()) return zb::Fail("media: account id is required");
    Result<std::string> kind = AccountKind(req.Kind);
    if (!kind) return zb::Fail(kind.error());
    std::lock_guard lk(mu);
    Result<MediaStore> s = LoadStore();
    if (!s) return zb::Fail(LoadError(s.error()));
    const domain::MediaAccount* a = nullptr;
    for (const domain::MediaAccount& each : s->Accounts) {
      if (each.ID == req.ID) {
        a = &each;
        break;
      }
    }
    if (a == nullptr) return zb::Fail(fmt::format("media: account {} not found", zb::Quote(req.ID)));
    // The account's own kind must equal the requested one, where an empty request means image.
    // Without this check the ID of an image account could end up as the active video account.
    if (a->Kind != *kind)
      return zb::Fail(fmt::format("media: account {} is not an {} account", zb::Quote(req.ID), *kind));
    // These two steps belong together: with the binding left in place, both it and the account
    // would claim the kind. The binding is dropped for good, not kept for later.
    s->SetActiveIDFor(*kind, req.ID);
    s->BoundFor(*kind).reset();
    if (Status st = SaveStore(std::move(*s)); !st) return zb::Fail(SaveError(st.error()));
    domain::MediaAccountActivateResp out;
    out.ActiveID = req.ID;
    return out;
  }

  Result<domain::MediaProviderModelSetResp> HandleProviderModelSet(const wa::PureContextPtr& c,
                                                                   const domain::MediaProviderModelSetReq& req) {
    if (Status st = RequireAdminIfIdentified(c); !st) return zb::Fail(st.error());
    Result<std::string> kind = MediaKind(req.Kind);
    if (!kind) return zb::Fail(kind.error());
    // The two tests for empty must agree. Provider "p" with no model gives false and true and is
    // refused; both filled sets a binding, and both empty passes as a request to clear.
    if (req.Provider.empty() != req.Model.empty()) return zb::Fail("media: provider and model must be set together");
    if (!req.Aggregator.empty()) {
      if (*kind != kKindVision) {
        return zb::Fail(fmt::format("media: aggregator binding is only supported for kind {}", zb::Quote(kKindVision)));
      }
      if (!req.Provider.empty())
        return zb::Fail("media: aggregator and provider-model bindings are mutually exclusive");
    }
    std::lock_guard lk(mu);
    Result<MediaStore> s = LoadStore();
    if (!s) return zb::Fail(LoadError(s.error()));
    // Three cases follow: an aggregator replaces the vision binding, a provider with its model
    // replaces the account or aggregator, and an empty request clears. No active ID needs clearing
    // for an aggregator, as it is accepted for vision alone.
    if (!req.Aggregator.empty()) {
      s->VisionAggregatorId = req.Aggregator;
      s->BoundVision.reset();
    } else if (!req.Provider.empty()) {
      s->BoundFor(*kind) = ProviderModelBinding{.Provider = req.Provider, .Model = req.Model};
      if (*kind == kKindVision) s->VisionAggregatorId.clear();
      // The binding takes over the kind; its account stays listed.
      s->SetActiveIDFor(*kind, {});
    } else {
      // Clearing does not bring back the account that the binding displaced, since its ID was
      // emptied when the binding was set. That account must be activated again. If an account is
      // active instead of a binding, it stays active.
      s->BoundFor(*kind).reset();
      if (*kind == kKindVision) s->VisionAggregatorId.clear();
    }
    domain::MediaProviderModelSetResp out;
    out.Kind = *kind;
    if (const auto& bound = s->BoundFor(*kind)) {
      out.Provider = bound->Provider;
      out.Model = bound->Model;
    }
    out.Aggregator = s->VisionAggregatorId;
    if (Status st = SaveStore(std::move(*s)); !st) return zb::Fail(SaveError(st.error()));
    return out;
  }

  Result<domain::MediaActiveAccountResp> HandleActiveAccount(const wa::PureContextPtr& c,
                                                             const domain::MediaActiveAccountReq& req) const {
    Result<std::string> kind = MediaKind(req.Kind);
    if (!kind) return zb::Fail(kind.error());
    // Prepared early but returned only at the end, when neither an account, a binding nor an
    // aggregator was found.
    const zb::Error none(fmt::format("media: no active {} account configured", *kind));
    std::optional<domain::MediaAccount> active;
    {
      // Read without `mu`, which only the changing calls and Save take. A slow key lookup below
      // therefore does not hold up a change to the accounts.
      Result<MediaStore> s = LoadStore();
      if (!s) return zb::Fail(s.error());
      const std::string id = s->ActiveIDFor(*kind);
      for (const domain::MediaAccount& a : s->Accounts) {
        // The test for an empty ID keeps "no active account" from matching a stored entry whose
        // own ID is empty. An ID that matches no entry leaves `active` unset, and the call goes on
        // to the binding.
        if (!id.empty() && a.ID == id) {
          active = a;
          break;
        }
      }
    }
    if (active) {
      if (active->APIKey.empty()) {
        // Only an account without a key of its own comes here; one with a key is answered without
        // asking the AI manager.
        Result<std::string> key = ResolveProviderToken(c, active->Provider, active->BaseURL);
        if (!key) {
          return zb::Fail(zb::Wrapf(key.error(),
                                    "media: active {} account {} has no API key and aimanager fallback failed: {}",
                                    active->Kind, zb::Quote(active->Name), key.error().Text()));
        }
        // The key goes into this call's copy of the account and is not saved, so the next call
        // asks again and follows a key changed in the AI manager.
        active->APIKey = std::move(*key);
      }
      domain::MediaActiveAccountResp out;
      out.Account = std::move(*active);
      return out;
    }
    // Reached only when no account was active, so an active account wins over whatever binding the
    // document holds.
    Result<MediaStore> s = LoadStore();
    if (!s) return zb::Fail(s.error());
    domain::MediaActiveAccountResp out;
    if (const auto& bound = s->BoundFor(*kind)) {
      out.BoundProvider = bound->Provider;
      out.BoundModel = bound->Model;
      return out;
    }
    if (*kind == kKindVision && !s->VisionAggregatorId.empty()) {
      out.BoundAggregator = s->VisionAggregatorId;
      return out;
    }
    return zb::Fail(none);
  }

  // The key of the first AI-manager provider, in list order, whose endpoint
  // contains the service's domain and that has one. Runs under the actor's
  // life, bounded by one time limit for both calls.
  Result<std::string> ResolveProviderToken(const wa::PureContextPtr& c, const std::string& provider,
                                           const std::string& base_url) const {
    // Looked up on each call and not kept, so a missing AI manager fails this one borrow and
    // nothing else.
    wa::RefPtr manager = c->LookupService(aimanager::kServiceName);
    if (!manager) return zb::Fail("aimanager service not available");
    auto [deadline, cancel] =
        wc::WithTimeout(lifecycle ? lifecycle : wc::Background(), kBorrowLimit, clock ? *clock : wc::RealClock());
    // Ends the timed context on every way out of the function, the early error returns included.
    struct Cancel {
      wc::CancelFunc f;
      ~Cancel() { f(); }
    } ends{cancel};
    // Invokes one call on the AI manager and waits for its final value. `deadline` goes to both
    // steps, so each request draws on the same remaining time.
    auto ask = [&](std::string_view call_id, const zs::Any& payload) -> Result<zs::Any> {
      Result<wa::CallPtr> call = manager->Invoke(deadline, call_id, payload);
      if (!call) return zb::Fail(call.error());
      if (!*call) return zb::Fail(fmt::format("{} returned no call", call_id));
      return (*call)->Final(deadline);
    };
    Result<zs::Any> listed = ask(aimanager::kCallProviderFullList, domain::MediaAccountDeleteResp{});
    if (!listed) return zb::Fail(zb::Wrapf(listed.error(), "list providers: {}", listed.error().Text()));
    // A listing that cannot be decoded counts as an empty one. The search then ends in the "no
    // matching" error at the bottom instead of a decoding error.
    const domain::ProviderListResp list = Read<domain::ProviderListResp>(*listed).value_or(domain::ProviderListResp{});
    // Worked out after the listing, so a listing that fails is reported ahead of a media provider
    // without a mapping.
    const std::string domain_text = ProviderDomain(provider, base_url);
    if (domain_text.empty())
      return zb::Fail(fmt::format("no LLM provider mapping for media provider {}", zb::Quote(provider)));
    for (const domain::Provider& p : list.Items) {
      if (p.Endpoint.find(domain_text) == std::string::npos) continue;
      domain::AIManagerProviderResolveTokenReq token_req;
      token_req.Name = p.Name;
      Result<zs::Any> token = ask(aimanager::kCallProviderResolveToken, token_req);
      // A failed token request ends the whole search, even if a later provider would match too.
      // Only an answer that holds no token, or cannot be decoded, moves on to the next one.
      if (!token) {
        return zb::Fail(zb::Wrapf(token.error(), "resolve token for {}: {}", zb::Quote(p.Name), token.error().Text()));
      }
      std::optional<domain::AIManagerProviderResolveTokenResp> resp =
          Read<domain::AIManagerProviderResolveTokenResp>(*token);
      if (resp && !resp->AuthToken.empty()) return resp->AuthToken;
    }
    return zb::Fail(fmt::format("no matching LLM provider found for domain {}", zb::Quote(domain_text)));
  }
};

Options OptionsFromConfig() {
  Options o;
  o.store = config::ActorStoreConfig(kStorePrefix);
  o.key_file = (std::filesystem::path(config::ActorDataDir()) / kKeyFileName).string();
  return o;
}

// State is made here but not ready: the store, vault and document come in OnInit. Load and Save
// use the document, so they need OnInit to have run first.
Actor::Actor(Options options) : state_(std::make_shared<State>()) { state_->options = std::move(options); }
Actor::~Actor() = default;

std::shared_ptr<wa::Actor> NewActor() { return std::make_shared<Actor>(OptionsFromConfig()); }

Status Actor::OnInit(const wa::ContextPtr& ctx) {
  State& s = *state_;
  // A store already in place is kept if OnInit runs again. Otherwise the store given in the
  // options comes first, and one is opened from the configuration only without it.
  if (!s.store) {
    if (s.options.opened) {
      s.store = s.options.opened;
    } else {
      Result<std::shared_ptr<persist::Persist>> opened = persist::New(s.options.store);
      if (!opened) return zb::Fail(opened.error());
      s.store = *opened;
    }
  }
  // The vault must be open before the document below is built, as the document receives it along
  // with the store and the actor's ID.
  Result<std::shared_ptr<vault::KeyVault>> v = vault::KeyVault::FromFile(s.options.key_file);
  if (!v) return zb::Fail(zb::Wrapf(v.error(), "media: open key vault: {}", v.error().Text()));
  s.vault = *v;
  s.actor_id = ctx->Self() ? ctx->Self()->ID().String() : std::string();
  s.clock = ctx->Clock();
  s.doc = std::make_unique<persist::document::Stored<MediaStore>>(std::string(kServiceName), s.store, s.actor_id,
                                                                  s.vault, [](MediaStore& m) {
                                                                    // Points at the key of every account inside `m`
                                                                    // itself, so the list is right for whatever document
                                                                    // is passed in. A new secret field must be added
                                                                    // here, or it would be stored as it is.
                                                                    std::vector<std::string*> keys;
                                                                    for (domain::MediaAccount& a : m.Accounts)
                                                                      keys.push_back(&a.APIKey);
                                                                    return keys;
                                                                  });
  // Read once now, so that a document that cannot be read fails the
  // service at its start, each call answering the cause.
  if (Result<MediaStore> read = s.LoadStore(); !read) return ctx->MarkFailed(read.error());
  return {};
}

Status Actor::OnStart(const wa::ContextPtr& ctx) {
  // Each handler below captures this pointer by value. A call still running when the Actor object
  // goes away keeps its State, with the lock and document in it.
  const std::shared_ptr<State> s = state_;
  // Set before any handler is registered, so no call can reach ResolveProviderToken and still find
  // it empty.
  s->lifecycle = ctx->Lifecycle();
  using P = const wa::PureContextPtr&;
  // The listing is the one public call, and it only reads.
  const wa::RegisterOptions pub_read{wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect("none")};
  const wa::RegisterOptions admin{wa::WithVisibility(wa::kVisibilityAdmin)};
  const wa::RegisterOptions internal{wa::WithVisibility(wa::kVisibilityInternal)};
  // One line of the registration table. `what` appears only in the error text, while `call_id` is
  // the name that callers use.
  struct Row {
    std::string_view call_id, what;
    wa::Handler handler;
    wa::RegisterOptions options;
  };
  const Row rows[] = {
      {kCallListAccounts, "list_accounts", [s](P, domain::MediaAccountListReq r) { return s->HandleList(r); },
       pub_read},
      {kCallCreateAccount, "create_account",
       [s](P c, domain::MediaAccountCreateReq r) { return s->HandleCreate(c, r); }, admin},
      {kCallUpdateAccount, "update_account",
       [s](P c, domain::MediaAccountUpdateReq r) { return s->HandleUpdate(c, r); }, admin},
      {kCallDeleteAccount, "delete_account",
       [s](P c, domain::MediaAccountDeleteReq r) { return s->HandleDelete(c, r); }, admin},
      {kCallActivateAccount, "activate_account",
       [s](P c, domain::MediaAccountActivateReq r) { return s->HandleActivate(c, r); }, admin},
      {kCallProviderModelSet, "provider_model_set",
       [s](P c, domain::MediaProviderModelSetReq r) { return s->HandleProviderModelSet(c, r); }, admin},
      {kCallActiveAccount, "active_account",
       [s](P c, domain::MediaActiveAccountReq r) { return s->HandleActiveAccount(c, r); }, internal},
  };
  // Stops at the first call that cannot be registered, and the start fails with that call's name.
  for (const Row& r : rows) {
    if (Status st = ctx->Register(r.call_id, r.handler, r.options); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "media: register {}: {}", r.what, st.error().Text()));
    }
  }
  // Comes last, so the service becomes reachable under its name only when all its calls are in
  // place.
  if (Status st = ctx->RegisterDomain(kServiceName).Expose(); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "media: expose service: {}", st.error().Text()));
  }
  return {};
}

// Only checks that the document can be read and throws the content away. No copy is kept in
// memory, so there is nothing to refresh.
Status Actor::Load() {
  Result<MediaStore> s = state_->LoadStore();
  if (!s) return zb::Fail(s.error());
  return {};
}

Status Actor::Save() {
  // Save has no unsaved state to write; it reads the document and writes it back. The lock keeps a
  // change made between the two steps from being undone, and a failed read returns before anything
  // is written.
  std::lock_guard lk(state_->mu);
  Result<MediaStore> s = state_->LoadStore();
  if (!s) return zb::Fail(s.error());
  return state_->SaveStore(std::move(*s));
}

}  // namespace quillnest::media
