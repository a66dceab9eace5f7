// The plug-in store client's shell: its start and stop, the stored
// settings, the index with its cache, and the store package install.
#include "pkg/actor/storeclient/storeclient.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/storeclient/community.h"
#include "pkg/actor/storeclient/package.h"
#include "pkg/config/config.h"
#include "pkg/domain/gen/appmanager.h"
#include "pkg/domain/gen/appmanager_install.h"
#include "pkg/domain/gen/cloudaccount.h"
#include "pkg/envvars/envvars.h"
#include "pkg/llmclient/fetch.h"
#include "pkg/llmclient/http.h"
#include "pkg/persist/unsaved.h"
#include "pkg/pluginhost/native_build.h"
#include "pkg/vault/vault.h"
#include "pkg/version/buildinfo.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/options.h"
#include "wendrel/actor/planner.h"
#include "wendrel/invoke/call.h"
#include "wendrel/message/frame.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::storeclient {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
using zb::Result;
using zb::Status;

namespace {

// Runs the store service: it loads the settings, registers four calls, answers the index from a
// cache or the network, and installs store or community plug-ins through the app manager. OnInit
// must come before OnStart, since it opens the vault and the stored document that the calls rely
// on. The settings and the cached index are shared between calls and guarded by mu_; methods named
// Locked expect the caller to hold it. Network and service calls run without the lock and work on
// copies. Both install paths start from FetchIndex and end in CallAppsFor.
constexpr std::string_view kKeyFileName = "storeclient.key";
constexpr std::string_view kLoopNet = "store_net";
constexpr std::string_view kLoopInstall = "store_install";
constexpr std::string_view kCloudAPIURLEnv = envvars::kCloudAPIURL;
constexpr std::string_view kDefaultCloudAPIURL = "https://api.quillnest.app";

constexpr std::string_view kAppManagerService = "appmanager";
constexpr std::string_view kCallInstallLocal = "appmanager.install_local";
constexpr std::string_view kCallRegister = "appmanager.register";
constexpr std::string_view kCloudAccountService = "cloudaccount";
constexpr std::string_view kCallSessionToken = "cloudaccount.session_token";

// Bounds one index fetch, and also each source tried for a community archive.
constexpr std::chrono::seconds kIndexTimeout{60};
constexpr std::chrono::minutes kDownloadTimeout{15};
// 256 shifted left by 20 is 268435456 bytes, or 256 MiB.
constexpr std::size_t kMaxBodyBytes = 256u << 20;

constexpr std::string_view kDescIndex =
    "Fetch the zarvocloud plugin-store index (60s TTL cache) and return store + community entries annotated with "
    "local compatibility (protocol/sdk/host-version checks).";
constexpr std::string_view kDescInstall =
    "Install a plugin from the plugin store. Kind \"store\": authenticated download, Ed25519 signature check, "
    "AES-256-GCM decryption, SHA-256 check, then local install; Version is optional (default: the latest compatible "
    "version). Kind \"community\": commit-pinned source archive from the cloud mirror first and the source host's "
    "archive endpoint second, SHA-256 checked, native build and registration.";
constexpr std::string_view kDescConfigGet =
    "Return the redacted store client config (base URL, channel, secret-presence flags).";
constexpr std::string_view kDescConfigSet =
    "Update store client config: BaseURL, Channel (dev|production), ProductionPubKey (hex Ed25519, required for "
    "production channel), AuthToken (bearer for authenticated downloads; empty falls back to the linked cloudaccount "
    "session token). Only provided fields change.";

// The new error keeps the cause and also repeats its text, so one line of log tells the whole
// chain.
zb::Error Wrapped(std::string_view prefix, const zb::Error& cause) {
  return zb::Wrapf(cause, "{}: {}", prefix, cause.Text());
}

// Tries the typed value first, then bytes taken as JSON, and last turns any other value into JSON
// and decodes that. An empty result means that none of these gave a T; callers then name the type
// they got with TypeName.
template <class T>
std::optional<T> AnswerAs(const zs::Any& v) {
  if (const T* t = v.Get<T>()) return *t;
  std::string json;
  if (const zs::Bytes* b = v.Get<zs::Bytes>()) {
    json = b->str();
  } else if (Result<std::string> m = zarvo::transport::MarshalJSON(v); m) {
    json = std::move(*m);
  } else {
    return std::nullopt;
  }
  T out{};
  if (!zarvo::transport::UnmarshalJSON(json, out)) return std::nullopt;
  return out;
}

std::string TypeName(const zs::Any& v) {
  const zs::NativeType* t = v.Type();
  return t != nullptr ? std::string(t->name) : std::string("<nil>");
}

// The whole body of a 200 answer, at most kMaxBodyBytes of it.
Result<llmclient::FetchResponse> GetAll(const wc::ContextPtr& ctx, const std::string& url,
                                        std::vector<std::pair<std::string, std::string>> headers,
                                        std::chrono::nanoseconds timeout, bool path_in_error) {
  // Without a context the fetch still runs, bounded by the timeout alone.
  auto [bounded, cancel] = wc::WithTimeout(ctx ? ctx : wc::Background(), timeout);
  // Calls the cancel function on every return below, so the timeout's resources are released as
  // soon as the fetch is over.
  struct Cancel {
    wc::CancelFunc f;
    ~Cancel() { f(); }
  } ends{cancel};
  llmclient::FetchRequest req;
  req.url = url;
  req.headers = std::move(headers);
  Result<llmclient::FetchResponse> resp =
      llmclient::Fetch(bounded, *llmclient::DefaultHttpClient(), std::move(req), kMaxBodyBytes);
  if (!resp) return zb::Fail(Wrapped("read response", resp.error()));
  // Any status but 200 is an error, other 2xx codes included, and carries a short piece of the
  // body.
  if (resp->status != 200) {
    // The path is named without host or query. The package download passes false, because its
    // caller already names the slug.
    if (path_in_error) {
      return zb::Fail(fmt::format("GET {}: status {}: {}", URLPath(url), resp->status, Snippet(resp->body)));
    }
    return zb::Fail(fmt::format("status {}: {}", resp->status, Snippet(resp->body)));
  }
  return resp;
}

// One call to the app manager on behalf of the caller of `ctx`, waited for
// within `life`. The call carries the caller's role and subject, so that
// the app manager judges the install by who asked for it (and counts a
// confirmed change of signer for an administrator only); a call of the
// program's own, with no role, goes as this service.
Result<zs::Any> CallAppsFor(const wa::ContextPtr& ctx, const wc::ContextPtr& life, const wa::RefPtr& apps,
                            std::string_view call_id, zs::Any payload) {
  // Who is asking comes from the caller's context, but the wait below hangs on `life`, so the call
  // is bound to the actor's lifetime and not to the caller's.
  const wendrel::id::Identity who = ctx->Identity();
  std::vector<wendrel::message::Headers> headers;
  if (!who.Role.Text().empty()) {
    headers.push_back({{std::string(wendrel::message::kHeaderCallerRole), who.Role.Text()},
                       {std::string(wendrel::message::kHeaderCallerSubject), who.Subject}});
  }
  Result<wa::CallPtr> call = apps->Invoke(life, call_id, std::move(payload), headers);
  if (!call) return zb::Fail(call.error());
  // Success may still come with an empty handle, which must not be dereferenced below.
  if (!*call) return zb::Fail(fmt::format("{}: no call handle", call_id));
  // The answer is taken before the call is closed, and the call is closed whether the answer is a
  // value or an error.
  Result<zs::Any> answer = (*call)->Final(life);
  (void)(*call)->Close();
  return answer;
}

// Header names are compared without regard to case and the first match wins. A missing header and
// an empty one both give empty text, so the callers decide what emptiness means: no signature is
// refused, no ciphertext digest is accepted.
std::string HeaderOf(const llmclient::FetchResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (zb::EqualFoldAscii(k, name)) return v;
  }
  return {};
}

// The scheme and host (port left out, lower case) of a URL.
std::pair<std::string, std::string> SchemeAndHost(std::string_view url) {
  url = zb::TrimSpace(url);
  // Text without "://" gives an empty scheme and host, which AuthToken treats as no match.
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string scheme(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // An IPv6 address holds colons itself, so it is cut after its bracket: "[::1]:8080" gives
  // "[::1]". If the bracket is not closed, npos + 1 wraps to 0 and the host is empty.
  if (rest.starts_with('[')) {
    rest = rest.substr(0, rest.find(']') + 1);
  } else if (const std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    rest = rest.substr(0, colon);
  }
  std::string host(rest);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return {scheme, host};
}

}  // namespace

// The actor's production setup. Whatever is not set here keeps its default, and OnInit and
// HostVersion work out the rest.
Options OptionsFromConfig() {
  Options o;
  o.store = config::ActorStoreConfig(kActorType);
  o.key_file = (std::filesystem::path(config::ActorDataDir()) / kKeyFileName).string();
  return o;
}

Actor::Actor(Options options) : options_(std::move(options)) {}
Actor::~Actor() = default;

std::shared_ptr<wa::Actor> NewActor() { return std::make_shared<Actor>(OptionsFromConfig()); }

// The clock comes from the context in OnInit, so cache ages follow the actor system's clock;
// before that the system time is used.
zb::Time Actor::Now() const { return clock_ ? clock_->Now() : zb::Time::Now(); }

// A version given in the options wins over the build's own.
std::string Actor::HostVersion() const {
  return options_.host_version ? *options_.host_version : version::Get().PublicVersion;
}

// ---- Lifecycle -----------------------------------------------------------------

Status Actor::OnInit(const wa::ContextPtr& ctx) {
  logger_ = ctx->Logger();
  clock_ = ctx->Clock();
  lifecycle_ = ctx->Lifecycle();
  actor_id_ = ctx->Self() ? ctx->Self()->ID().String() : std::string();
  // An address in the options wins, then the environment, then the built-in default. AuthToken
  // compares the store's host with this address before it uses the linked account's token.
  cloud_api_url_ = options_.cloud_api_url;
  if (cloud_api_url_.empty()) {
    const char* url = std::getenv(std::string(kCloudAPIURLEnv).c_str());
    // A variable that is set but empty counts as not set.
    cloud_api_url_ = url != nullptr && *url != '\0' ? std::string(url) : std::string(kDefaultCloudAPIURL);
  }
  // The vault has to be open before LoadLocked, which hands it to the stored document.
  Result<std::shared_ptr<vault::KeyVault>> v = vault::KeyVault::FromFile(options_.key_file);
  if (!v) return zb::Fail(Wrapped("storeclient: open key vault", v.error()));
  vault_ = std::move(*v);
  std::unique_lock lk(mu_);
  // A store that is already open is kept if the actor is initialised again; one given in the
  // options is used before a new one is opened.
  if (!store_) {
    if (options_.opened) {
      store_ = options_.opened;
    } else {
      Result<std::shared_ptr<persist::Persist>> opened = persist::New(options_.store);
      if (!opened) return zb::Fail(opened.error());
      store_ = std::move(*opened);
    }
  }
  // Starting on the defaults would write over the settings at the first
  // change: the client stays up failed, each call answering the cause.
  if (Status st = LoadLocked(); !st) {
    logger_->Error("storeclient: load failed", {"err", st.error().Text()});
    return ctx->MarkFailed(st.error());
  }
  // Defaults fill what the stored document left empty. They are set in memory after the load and
  // reach the disk with the next save.
  if (settings_.BaseURL.empty()) settings_.BaseURL = std::string(kDefaultBaseURL);
  if (settings_.Channel.empty()) settings_.Channel = "dev";
  return {};
}

Status Actor::OnStart(const wa::ContextPtr& ctx) {
  // The base class starts first, and its failure ends the start before anything is registered.
  if (Status st = Host::OnStart(ctx); !st) return st;
  lifecycle_ = ctx->Lifecycle();
  // The loops must exist before the calls that name them are registered. Index fetches and
  // installs have one each, so a long install does not sit in the same loop as the index.
  for (std::string_view loop : {kLoopNet, kLoopInstall}) {
    if (Status st = ctx->RegisterLoop(loop, wa::kStateful); !st) {
      return zb::Fail(Wrapped(fmt::format("storeclient: register {} loop", loop), st.error()));
    }
  }
  using C = const wa::ContextPtr&;
  // Leaves out the loop and the effect when they are empty, so the two config calls carry no loop
  // option and the two changing calls declare no effect.
  auto opts = [](wa::Visibility v, std::string_view loop, std::string_view desc, std::string_view effect = {}) {
    wa::RegisterOptions o{wa::WithVisibility(v), wa::WithDescription(std::string(desc))};
    if (!loop.empty()) o.push_back(wa::WithLoop(std::string(loop)));
    if (!effect.empty()) o.push_back(wa::WithEffect(std::string(effect)));
    return o;
  };
  struct Row {
    std::string_view call_id, what;
    wa::Handler handler;
    wa::RegisterOptions options;
  };
  // Visibility is decided in this table: reading the index and the redacted settings is public,
  // while installing and changing settings is for administrators.
  const Row rows[] = {
      {kCallIndex, "index", [this](C, domain::StoreIndexReq) { return HandleIndex(); },
       opts(wa::kVisibilityPublic, kLoopNet, kDescIndex, "none")},
      {kCallInstall, "install", [this](C c, domain::StoreInstallReq r) { return HandleInstall(c, r); },
       opts(wa::kVisibilityAdmin, kLoopInstall, kDescInstall)},
      {kCallConfigGet, "config_get",
       [this](C, domain::StoreClientConfigGetReq) -> Result<domain::StoreClientConfigGetResp> {
         return HandleConfigGet();
       },
       opts(wa::kVisibilityPublic, "", kDescConfigGet, "none")},
      {kCallConfigSet, "config_set", [this](C, domain::StoreClientConfigSetReq r) { return HandleConfigSet(r); },
       opts(wa::kVisibilityAdmin, "", kDescConfigSet)},
  };
  for (const Row& r : rows) {
    if (Status st = ctx->Register(r.call_id, r.handler, r.options); !st) {
      return zb::Fail(Wrapped(fmt::format("storeclient: register {}", r.what), st.error()));
    }
  }
  // The service is exposed last, once all its calls are registered, so that nobody finds it half
  // set up.
  if (Status st = ctx->RegisterDomain(kServiceName).Expose(); !st) {
    return zb::Fail(Wrapped("storeclient: expose service", st.error()));
  }
  return {};
}

Status Actor::OnStop(const wa::ContextPtr&) {
  {
    // A document that could not be read has nothing of this run to keep.
    std::shared_lock lk(mu_);
    if (doc_ && doc_->Unreadable()) return {};
  }
  // What the final save could not write is reported as the program exits.
  return persist::NoteFinalSave(kServiceName, Save());
}

// ---- Stored settings -------------------------------------------------------------

Status Actor::Load() {
  std::unique_lock lk(mu_);
  return LoadLocked();
}

Status Actor::Save() {
  std::unique_lock lk(mu_);
  return SaveLocked();
}

Status Actor::LoadLocked() {
  // Without a store or an actor ID there is nothing to load, and doc_ stays empty. SaveLocked then
  // succeeds without writing, and the settings live in memory only.
  if (!store_ || actor_id_.empty()) return {};
  // Made once and kept, because it remembers whether the document was unreadable, and OnStop asks
  // for that.
  if (!doc_) {
    doc_ = std::make_unique<persist::document::Stored<StoredSettings>>(
        std::string(kServiceName), store_, actor_id_, vault_,
        [](StoredSettings& s) { return std::vector<std::string*>{&s.AuthToken}; });
  }
  StoredSettings stored;
  // Returns before settings_ is touched, so an unreadable document does not replace what is in
  // memory.
  if (doc_->Load(stored) == persist::document::Outcome::kUnreadable) return zb::Fail(*doc_->Unreadable());
  settings_ = StoreSettings{stored.BaseURL, stored.Channel, stored.ProductionPubKey, std::move(stored.AuthToken)};
  return {};
}

Status Actor::SaveLocked() {
  if (!doc_) return {};
  return doc_->Save(
      StoredSettings{settings_.BaseURL, settings_.Channel, settings_.ProductionPubKey, settings_.AuthToken});
}

// The token and the production key are shown as present or absent, not by value. Needs mu_ held,
// shared or exclusive.
domain::StoreClientConfigView Actor::ViewLocked() const {
  domain::StoreClientConfigView v;
  v.BaseURL = settings_.BaseURL;
  v.Channel = settings_.Channel;
  v.HasAuthToken = !settings_.AuthToken.empty();
  v.HasProductionPubKey = !settings_.ProductionPubKey.empty();
  return v;
}

domain::StoreClientConfigGetResp Actor::HandleConfigGet() {
  std::shared_lock lk(mu_);
  return domain::StoreClientConfigGetResp{ViewLocked()};
}

// The whole request is judged before anything is assigned, so a refused request leaves the
// settings as they were. An empty field means "no change". The exclusive lock is held through the
// save, so readers see no mixture of old and new.
Result<domain::StoreClientConfigSetResp> Actor::HandleConfigSet(const domain::StoreClientConfigSetReq& req) {
  std::unique_lock lk(mu_);
  if (!req.Channel.empty() && req.Channel != "dev" && req.Channel != "production") {
    return zb::Fail(fmt::format("storeclient: Channel must be dev|production, got {}", zb::Quote(req.Channel)));
  }
  if (!req.ProductionPubKey.empty()) {
    // Parsed for its check alone; the text is stored as given and parsed again when a package is
    // verified.
    if (Result<std::string> key = ParsePubKeyHex(req.ProductionPubKey); !key) return zb::Fail(key.error());
  }
  // The rule for the production channel is checked on the outcome, not on the request: switching
  // to production without a key is accepted if a key was stored earlier, and refused otherwise.
  const std::string channel = req.Channel.empty() ? settings_.Channel : req.Channel;
  const std::string key = req.ProductionPubKey.empty() ? settings_.ProductionPubKey : req.ProductionPubKey;
  if (channel == "production" && key.empty()) {
    return zb::Fail("storeclient: production channel requires ProductionPubKey (hex Ed25519)");
  }
  if (!req.BaseURL.empty()) settings_.BaseURL = req.BaseURL;
  settings_.Channel = channel;
  settings_.ProductionPubKey = key;
  if (!req.AuthToken.empty()) settings_.AuthToken = req.AuthToken;
  // Otherwise an index from the former base URL would go on answering until kIndexTTL had passed.
  cache_.reset();
  if (Status st = SaveLocked(); !st) return zb::Fail(Wrapped("storeclient: save config", st.error()));
  if (logger_) logger_->Info("storeclient: config updated", {"channel", settings_.Channel});
  return domain::StoreClientConfigSetResp{ViewLocked()};
}

// ---- Index ---------------------------------------------------------------------

Result<std::string> Actor::BaseURL() {
  std::shared_lock lk(mu_);
  if (zb::TrimSpace(settings_.BaseURL).empty()) {
    return zb::Fail("storeclient: no base URL configured (storeclient.config_set)");
  }
  return settings_.BaseURL;
}

// Answers from the cache while it is younger than kIndexTTL, else from the store. If the store
// cannot be reached or refuses, an expired copy is still given, marked as cached; the error comes
// out when there is no copy at all. A body that cannot be decoded is an error even if there is a
// copy.
Result<Actor::Fetched> Actor::FetchIndex() {
  std::optional<Fetched> cached;
  {
    std::shared_lock lk(mu_);
    cached = cache_;
  }
  const zb::Time now = Now();
  if (cached && now.Sub(cached->fetched_at) < kIndexTTL) {
    // Marks the caller's copy; the entry in cache_ keeps its own flag.
    cached->from_cache = true;
    return *cached;
  }
  Result<std::string> base = BaseURL();
  if (!base) return zb::Fail(base.error());
  Result<llmclient::FetchResponse> got = GetAll(lifecycle_, JoinURL(*base, "/store/index"), {}, kIndexTimeout, true);
  if (!got) {
    if (cached) {
      cached->from_cache = true;
      return *cached;
    }
    return zb::Fail(Wrapped("storeclient: fetch /store/index", got.error()));
  }
  Result<StoreIndexWire> index = DecodeIndex(got->body);
  if (!index) return zb::Fail(Wrapped("storeclient: decode /store/index", index.error()));
  // The age counts from the end of the fetch, not from `now` above, so a slow answer does not use
  // up its own time in the cache.
  Fetched fresh{std::move(*index), Now(), false};
  std::unique_lock lk(mu_);
  cache_ = fresh;
  return fresh;
}

Result<domain::StoreIndexResp> Actor::HandleIndex() {
  Result<Fetched> f = FetchIndex();
  if (!f) return zb::Fail(f.error());
  domain::StoreIndexResp out;
  out.GeneratedAt = f->index.GeneratedAt;
  // When it was fetched, to the second, in local time with its offset.
  const std::time_t secs = static_cast<std::time_t>(f->fetched_at.UnixSeconds());
  std::tm local{};
  // tm_gmtoff is the offset in seconds east of UTC, so two hours ahead is 7200. If the conversion
  // fails, the time is given in UTC.
  const long offset = ::localtime_r(&secs, &local) != nullptr ? local.tm_gmtoff : 0;
  out.FetchedAt = zb::Time::Unix(f->fetched_at.UnixSeconds()).In(static_cast<std::int32_t>(offset)).FormatRFC3339();
  out.FromCache = f->from_cache;
  // Read once, so that all store entries are judged against the same host version.
  const std::string host = HostVersion();
  for (const StorePluginWire& p : f->index.Store) out.Store.push_back(PluginView(p, host));
  for (const StoreCommunityWire& c : f->index.Community) out.Community.push_back(CommunityView(c));
  return out;
}

// ---- Install ---------------------------------------------------------------------

Result<domain::StoreInstallResp> Actor::HandleInstall(const wa::ContextPtr& ctx, const domain::StoreInstallReq& req) {
  if (req.Kind == "store") return InstallStore(ctx, req);
  if (req.Kind == "community") return InstallCommunity(ctx, req);
  return zb::Fail(
      fmt::format("storeclient.install: Kind must be \"store\" or \"community\", got {}", zb::Quote(req.Kind)));
}

// Empty text means that no token applies, and the download then goes out without an Authorization
// header. An error means that the linked account was asked and failed, which ends the install.
Result<std::string> Actor::AuthToken(const wa::ContextPtr& ctx, std::string_view base_url) {
  {
    std::shared_lock lk(mu_);
    // A configured token wins, and the linked account is not asked.
    if (!settings_.AuthToken.empty()) return settings_.AuthToken;
  }
  // The linked account's token is good for the cloud's own store only: it
  // never goes to another host, nor over plain HTTP.
  const auto [scheme, host] = SchemeAndHost(base_url);
  const auto [cloud_scheme, cloud_host] = SchemeAndHost(cloud_api_url_);
  // An empty host is refused by itself, since two addresses that cannot be read would otherwise
  // match each other.
  if (scheme != "https" || host.empty() || host != cloud_host) return std::string();
  const wa::RefPtr cloud = ctx->LookupService(kCloudAccountService);
  const wa::PlannerPtr planner = ctx->Planner();
  // Without the account service the download is tried without a token, and the store decides.
  if (!cloud || !planner) return std::string();
  Result<zs::Any> answer =
      planner->Call(lifecycle_, cloud, kCallSessionToken, zs::Any(domain::CloudAccountSessionTokenReq{})).Await();
  if (!answer) return zb::Fail(Wrapped("storeclient: cloudaccount.session_token", answer.error()));
  std::optional<domain::CloudAccountSessionTokenResp> resp = AnswerAs<domain::CloudAccountSessionTokenResp>(*answer);
  if (!resp) return zb::Fail(fmt::format("storeclient: unexpected session_token response {}", TypeName(*answer)));
  return resp->AccessToken;
}

// The checks run from cheap to dear: the version is picked and judged before a token is fetched,
// and the token before the download. Nothing reaches the app manager until the signature, the
// decryption and the digests have all passed.
Result<domain::StoreInstallResp> Actor::InstallStore(const wa::ContextPtr& ctx, const domain::StoreInstallReq& req) {
  if (req.Slug.empty()) return zb::Fail("storeclient.install: Slug is required");
  Result<Fetched> f = FetchIndex();
  if (!f) return zb::Fail(f.error());
  Result<PickedVersion> picked = PickStoreVersion(f->index, req.Slug, req.Version, HostVersion());
  if (!picked) return zb::Fail(picked.error());
  // Refers into f->index through the picked entry, so `f` has to live to the end of the install.
  const StoreVersionWire& version = *picked->version;
  Result<std::string> base = BaseURL();
  if (!base) return zb::Fail(base.error());
  Result<std::string> token = AuthToken(ctx, *base);
  if (!token) return zb::Fail(token.error());
  std::vector<std::pair<std::string, std::string>> headers;
  if (!token->empty()) headers.emplace_back("Authorization", "Bearer " + *token);
  // The slug and the version come from the index; escaped, neither can
  // reach another path or add a parameter of the store's.
  const std::string url = JoinURL(
      *base, "/store/plugins/" + EscapeComponent(req.Slug) + "/download?version=" + EscapeComponent(version.Version));
  Result<llmclient::FetchResponse> got = GetAll(lifecycle_, url, std::move(headers), kDownloadTimeout, false);
  if (!got) return zb::Fail(Wrapped(fmt::format("storeclient: download {}", req.Slug), got.error()));
  std::string channel, production_key;
  {
    std::shared_lock lk(mu_);
    channel = settings_.Channel;
    production_key = settings_.ProductionPubKey;
  }
  Result<std::string> key = OfficialPubKey(channel, production_key);
  if (!key) return zb::Fail(key.error());
  const std::string& artifact = got->body;
  // The signature covers the bytes as received, so it is checked before they are decrypted.
  if (Status st = VerifyStoreSignature(*key, HeaderOf(*got, "X-Signature"), artifact); !st) {
    return zb::Fail(Wrapped("storeclient", st.error()));
  }
  // This digest is optional and is compared only when the header is there.
  if (const std::string c = HeaderOf(*got, "X-Ciphertext-Sha256");
      !zb::TrimSpace(c).empty() && !MatchesSha256(c, artifact)) {
    return zb::Fail("storeclient: ciphertext sha256 mismatch (download corrupted)");
  }
  Result<std::string> package = DecryptStoreArtifact(HeaderOf(*got, "X-Content-Key"), artifact);
  if (!package) return zb::Fail(Wrapped("storeclient", package.error()));
  // This one is required: without the header the expected text is empty, which MatchesSha256
  // counts as a mismatch.
  if (!MatchesSha256(HeaderOf(*got, "X-Payload-Sha256"), *package)) {
    return zb::Fail("storeclient: payload sha256 mismatch after decrypt");
  }
  // Ties the package to the version picked from the index. The headers speak for the download
  // alone, so a sound package of some other version would get past them and stop here. An index
  // entry without a digest skips the check.
  if (!version.PayloadSha256.empty() && !MatchesSha256(version.PayloadSha256, *package)) {
    return zb::Fail(fmt::format("storeclient: payload sha256 does not match index version {}", version.Version));
  }
  const wa::RefPtr apps = ctx->LookupService(kAppManagerService);
  if (!apps) return zb::Fail("storeclient: appmanager service not available");
  domain::AppManagerInstallLocalReq install;
  install.PackageData = zs::Bytes(std::move(*package));
  install.ConfirmSignerFrom = req.ConfirmSignerFrom;
  install.ConfirmSignerTo = req.ConfirmSignerTo;
  Result<zs::Any> answer = CallAppsFor(ctx, lifecycle_, apps, kCallInstallLocal, zs::Any(std::move(install)));
  if (!answer) return zb::Fail(Wrapped("storeclient: install_local", answer.error()));
  std::optional<domain::AppManagerInstallLocalResp> resp = AnswerAs<domain::AppManagerInstallLocalResp>(*answer);
  if (!resp) return zb::Fail(fmt::format("storeclient: unexpected install_local response {}", TypeName(*answer)));
  if (logger_) {
    logger_->Info("storeclient: store install complete",
                  {"slug", req.Slug, "version", version.Version, "app", resp->Status.ID});
  }
  // The channel is the one of the index entry, not the one in the settings: an entry with channel
  // "dev" gives "store:dev".
  return domain::StoreInstallResp{resp->Status.ID, version.Version, resp->Status.State,
                                  "store:" + picked->plugin->Channel};
}

// Fetches the source archive of one pinned commit, reads its manifest and hands it over in one of
// two ways: a native plug-in is built here and installed as a package, any other is registered
// from its sources. The index entry is judged before the download and the archive's own manifest
// after it.
Result<domain::StoreInstallResp> Actor::InstallCommunity(const wa::ContextPtr& ctx,
                                                         const domain::StoreInstallReq& req) {
  if (req.Slug.empty()) return zb::Fail("storeclient.install: Slug is required");
  if (!req.Version.empty()) {
    return zb::Fail("storeclient.install: community installs are commit-pinned; Version is not selectable");
  }
  Result<Fetched> f = FetchIndex();
  if (!f) return zb::Fail(f.error());
  const StoreCommunityWire* entry = nullptr;
  for (const StoreCommunityWire& c : f->index.Community) {
    if (c.Slug == req.Slug) {
      entry = &c;
      break;
    }
  }
  if (entry == nullptr) {
    return zb::Fail(fmt::format("storeclient: community plugin {} not found in index", zb::Quote(req.Slug)));
  }
  if (const domain::StoreCommunityView view = CommunityView(*entry); !view.Compatible) {
    return zb::Fail(
        fmt::format("storeclient: community plugin {} incompatible: {}", zb::Quote(req.Slug), view.IncompatibleReason));
  }
  // A full commit hash has 40 hexadecimal digits; a shortened one is refused.
  if (entry->CommitSha.size() != 40) {
    return zb::Fail(fmt::format("storeclient: community entry {} has invalid commit_sha {}", zb::Quote(req.Slug),
                                zb::Quote(entry->CommitSha)));
  }
  // The mirror goes in first and the source host's archive second, which is the order of
  // preference. An entry without a mirror has one source.
  std::vector<std::string> sources;
  if (!entry->MirrorURL.empty()) {
    std::string base;
    {
      std::shared_lock lk(mu_);
      base = settings_.BaseURL;
    }
    sources.push_back(JoinURL(base, entry->MirrorURL));
  }
  Result<std::string> archive_url =
      SourceArchiveURL(entry->RepoURL, entry->CommitSha,
                       options_.source_archive_base.empty() ? kDefaultSourceArchiveBase : options_.source_archive_base);
  if (!archive_url) return zb::Fail(archive_url.error());
  sources.push_back(*archive_url);
  // Sends no headers, so the store's token does not go to the mirror or the source host. Each
  // fetch has its own timeout.
  const FetchWhole fetch = [this](const std::string& url) -> Result<std::string> {
    Result<llmclient::FetchResponse> got = GetAll(lifecycle_, url, {}, kIndexTimeout, true);
    if (!got) return zb::Fail(got.error());
    return std::move(got->body);
  };
  Result<std::string> tarball = FetchVerifiedTarball(fetch, sources, entry->TarballSha256);
  if (!tarball) return zb::Fail(tarball.error());
  Result<std::unique_ptr<ExtractedApp>> app = ExtractCommunityApp(*tarball);
  if (!app) return zb::Fail(app.error());
  // The manifest, the sources and the build output are all read from under this directory, so
  // `app` is held until the install is over.
  const std::string& root = (*app)->Root();
  Result<domain::AppManifest> manifest = ReadManifest(root);
  if (!manifest)
    return zb::Fail(Wrapped(fmt::format("storeclient: community plugin {}", zb::Quote(req.Slug)), manifest.error()));
  // From here the archive speaks for itself. The index entry was only a claim about it, so the ID,
  // the protocol and the SDK are judged again on what will really be installed. An entry that
  // names no ID skips the first check.
  if (!entry->Manifest.ID.empty() && entry->Manifest.ID != manifest->ID) {
    return zb::Fail(fmt::format("storeclient: manifest Id {} does not match index entry {}", zb::Quote(manifest->ID),
                                zb::Quote(entry->Manifest.ID)));
  }
  if (manifest->ProtocolVersion != kHostProtocolVersion) {
    return zb::Fail(fmt::format("storeclient: manifest protocol_version {} != host {}", manifest->ProtocolVersion,
                                kHostProtocolVersion));
  }
  if (std::string reason = SdkCompatible(manifest->SdkVersion); !reason.empty()) {
    return zb::Fail("storeclient: " + reason);
  }
  Result<AppFiles> files = CollectAppFiles(root);
  if (!files) return zb::Fail(files.error());
  std::map<std::string, domain::AppObjectDescriptor> descriptors;
  // Decoded before the two paths part, so a broken descriptor file stops a native install too. No
  // file leaves the map empty.
  if (!files->descriptors.empty()) {
    if (Status st = zarvo::transport::UnmarshalJSON(files->descriptors, descriptors); !st) {
      return zb::Fail(Wrapped("storeclient: decode app.descriptors.json", st.error()));
    }
  }
  const wa::RefPtr apps = ctx->LookupService(kAppManagerService);
  domain::AppStatus status;
  if (manifest->Runtime == "native") {
    const std::string manifest_path = (std::filesystem::path(root) / "app.manifest.json").string();
    const std::string out_dir = (std::filesystem::path(root) / ".vadaduvaz" / "build").string();
    domain::NativeBuildResult built;
    // A builder given in the options takes the place of the real compiler.
    if (options_.native_build) {
      built = options_.native_build->Build(manifest_path, root, out_dir, *manifest);
    } else {
      pluginhost::NativeBuildOptions build;
      build.id = manifest->ID;
      build.source_root = root;
      build.out_dir = out_dir;
      build.name = manifest->Name;
      build.version = manifest->Version;
      auto [result, st] = pluginhost::CompileFromProject(manifest_path, "", std::move(build));
      built = std::move(result);
      // The compiler's own diagnostic is kept if there is one, and the status text fills in when
      // there is none. A failed status then counts as a failed build whatever the result says.
      if (!st && built.Diagnostic.empty()) built.Diagnostic = st.error().Text();
      if (!st) built.Success = false;
    }
    if (!built.Success) {
      return zb::Fail(fmt::format("storeclient: community build {}: {}", zb::Quote(manifest->ID), built.Diagnostic));
    }
    // Opened as binary so that the artifact's bytes reach the package unchanged.
    std::ifstream in(built.ArtifactPath, std::ios::binary);
    if (!in) return zb::Fail(fmt::format("storeclient: read built artifact: open {}: cannot read", built.ArtifactPath));
    std::ostringstream artifact;
    artifact << in.rdbuf();
    // The built artifact is packed with the manifest and files, so install_local gets package data
    // here just as it does for a store download.
    Result<std::string> package = AssembleInstallZip(*manifest, *files, artifact.str());
    if (!package) return zb::Fail(package.error());
    if (!apps) return zb::Fail("storeclient: appmanager service not available");
    domain::AppManagerInstallLocalReq install;
    install.PackageData = zs::Bytes(std::move(*package));
    install.ConfirmSignerFrom = req.ConfirmSignerFrom;
    install.ConfirmSignerTo = req.ConfirmSignerTo;
    Result<zs::Any> answer = CallAppsFor(ctx, lifecycle_, apps, kCallInstallLocal, zs::Any(std::move(install)));
    if (!answer) return zb::Fail(Wrapped("storeclient: install_local", answer.error()));
    std::optional<domain::AppManagerInstallLocalResp> resp = AnswerAs<domain::AppManagerInstallLocalResp>(*answer);
    if (!resp) return zb::Fail(fmt::format("storeclient: unexpected install_local response {}", TypeName(*answer)));
    // install_local wraps the status in its answer, while register below answers with the status
    // itself.
    status = std::move(resp->Status);
  } else {
    if (!apps) return zb::Fail("storeclient: appmanager service not available");
    domain::AppManagerRegisterReq reg;
    reg.Manifest = *manifest;
    reg.EntryModule = EntryModuleFor(*files);
    reg.Modules = files->sources;
    // The descriptors travel in the registration; the native path passes none.
    reg.SchemaDescriptors = std::move(descriptors);
    reg.Origin = "user";
    // A script app's sources may come signed by their author, over the
    // canonical hash of what is registered.
    reg.PackageSig = files->signature;
    reg.PackagePub = files->public_key;
    reg.ConfirmSignerFrom = req.ConfirmSignerFrom;
    reg.ConfirmSignerTo = req.ConfirmSignerTo;
    Result<zs::Any> answer = CallAppsFor(ctx, lifecycle_, apps, kCallRegister, zs::Any(std::move(reg)));
    if (!answer) return zb::Fail(Wrapped("storeclient: register", answer.error()));
    std::optional<domain::AppStatus> resp = AnswerAs<domain::AppStatus>(*answer);
    if (!resp) return zb::Fail(fmt::format("storeclient: unexpected register response {}", TypeName(*answer)));
    status = std::move(*resp);
  }
  if (logger_) {
    logger_->Info("storeclient: community install complete",
                  {"slug", req.Slug, "commit", entry->CommitSha.substr(0, 12), "app", status.ID});
  }
  // The version is the one in the archive's manifest, since a community install is chosen by
  // commit and not by version.
  return domain::StoreInstallResp{status.ID, manifest->Version, status.State, "community"};
}

}  // namespace quillnest::storeclient
