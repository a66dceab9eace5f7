// The cloud account's shell: its start and stop, the stored document, the
// account calls and the renewal of its tokens, and the content store
// calls over the fetcher and the dispatcher.
#include "pkg/actor/cloudaccount/cloudaccount.h"

#include <cstdlib>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/cloudaccount/content.h"
#include "pkg/actor/cloudaccount/sync_loop.h"
#include "pkg/config/config.h"
#include "pkg/persist/unsaved.h"
#include "pkg/policy/roles.h"
#include "pkg/vault/vault.h"
#include "pkg/version/buildinfo.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/options.h"
#include "zarvo/base/text.h"

namespace quillnest::cloudaccount {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
using zb::Result;
using zb::Status;

namespace {

// Joined to the actors' data folder by OptionsFromConfig. Renaming it points the vault at another
// file than the one existing documents had their tokens sealed with.
constexpr std::string_view kKeyFileName = "cloudaccount.key";
constexpr std::string_view kAppsDirName = "apps";
// Used twice in OnStart, to register the loop and to bind the sync call to it, so both places must
// keep the same name.
constexpr std::string_view kLoopSync = "cloud_sync";

constexpr std::string_view kErrLinkRequired =
    "cloudaccount.link: account_id, access_token and refresh_token are required";
constexpr std::string_view kErrSyncUnlinked = "cloudaccount.sync: no cloud account linked";
constexpr std::string_view kErrDetailSlug = "cloudaccount.content_detail: slug is required";
constexpr std::string_view kErrInstallSlug = "cloudaccount.content_install: slug is required";
constexpr std::string_view kErrInstallUnlinked = "cloudaccount.content_install: no cloud account linked";

constexpr std::string_view kDescSync =
    "Force an immediate sync with the cloud and return the resulting account status.";
constexpr std::string_view kDescSessionToken =
    "Return a fresh cloud access token for host-internal callers (e.g. plugin-store downloads). Refreshes first when "
    "near expiry; empty token when no account is linked.";

// The Status value of an install answer tells a caller whether it holds only a risk assessment or
// a finished installation.
constexpr std::string_view kStatusRiskPending = "risk_pending";
constexpr std::string_view kStatusInstalled = "installed";
constexpr std::string_view kMessageRiskPending =
    "Risk assessment ready \xE2\x80\x94 confirm to proceed with installation";
constexpr std::string_view kMessageInstalled = "Installation successful";

// How an unset time is written to the document. TimeText writes it and ParseTime turns it back
// into a zero Time, so the two must agree on the text.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// Keeps the nanoseconds, unlike ShownTime, so that a stored expiry or link time comes back
// unrounded.
std::string TimeText(zb::Time t) { return t.IsZero() ? std::string(kZeroTime) : t.UTC().FormatRFC3339Nano(); }

// Reverses TimeText. Empty text also counts as unset, so a document without a time still loads;
// any other text that does not parse is an error, which makes LoadLocked refuse the whole
// document.
Result<zb::Time> ParseTime(std::string_view text) {
  if (text.empty() || text == kZeroTime) return zb::Time{};
  return zb::Time::ParseRFC3339(text);
}

// Shown to people and other services: UTC, whole seconds, empty when unset.
std::string ShownTime(zb::Time t) {
  // Going through Unix seconds drops the fraction: an expiry of 12:00:05.9 UTC is shown with the
  // time 12:00:05.
  return t.IsZero() ? std::string() : zb::Time::Unix(t.UnixSeconds()).UTC().FormatRFC3339();
}

// A null context yields an empty role, and the policy decides on that like on any other. The call
// id goes in front of a refusal so that the caller sees which call was turned down.
Status RequireAdminFor(const wa::PureContextPtr& ctx, std::string_view call_id) {
  const std::string role = ctx ? ctx->Identity().Role.Text() : std::string();
  if (Status st = policy::RequireAdmin(role); !st) return zb::Fail(zb::Error::Prefix(call_id, st.error()));
  return {};
}

zb::Error Prefixed(std::string_view prefix, const zb::Error& cause) {
  return zb::Wrapf(cause, "{}: {}", prefix, cause.Text());
}

}  // namespace

// With an expiry of 12:10:00 and a margin of two minutes, 12:08:00 still answers false and
// 12:08:01 answers true; a token already expired also answers true.
bool ShouldRefreshToken(zb::Time expiry, zb::Time now, std::chrono::nanoseconds margin) {
  // Without this test a zero expiry would lie before every present time, and a token of unknown
  // expiry would be renewed on each pass.
  if (expiry.IsZero()) return false;
  return now.Add(margin) > expiry;
}

// Fills in places and the URL only. The collaborators stay null and background_at_start stays
// unset, which leaves those choices to OnInit and OnStart.
Options OptionsFromConfig() {
  Options o;
  o.store = config::ActorStoreConfig(kActorType);
  o.key_file = (std::filesystem::path(config::ActorDataDir()) / kKeyFileName).string();
  o.apps_root = (std::filesystem::path(config::ActorDataDir()) / kActorType / kAppsDirName).string();
  if (const char* url = std::getenv(std::string(kCloudAPIURLEnv).c_str()); url != nullptr) o.base_url = url;
  return o;
}

Actor::Actor(Options options) : options_(std::move(options)) {}

// The loop's callback holds a bare `this`, so the loop must be stopped before the members go.
// After an OnStop this finds no loop and does nothing.
Actor::~Actor() { StopBackground(); }

std::shared_ptr<wa::Actor> NewActor() { return std::make_shared<Actor>(OptionsFromConfig()); }

// Falls back to the system time as long as no clock has been set; expiry decisions go through
// here, so a supplied clock governs them.
zb::Time Actor::Now() const { return clock_ ? clock_->Now() : zb::Time::Now(); }

// ---- Lifecycle ---------------------------------------------------------------

Status Actor::OnInit(const wa::ContextPtr& ctx) {
  logger_ = ctx->Logger();
  clock_ = ctx->Clock();
  {
    std::unique_lock lk(mu_);
    // A store already opened is kept, so running OnInit again does not open a second one.
    if (!store_) {
      if (options_.opened) {
        store_ = options_.opened;
      } else {
        Result<std::shared_ptr<persist::Persist>> opened = persist::New(options_.store);
        if (!opened) return zb::Fail(opened.error());
        store_ = std::move(*opened);
      }
    }
  }
  // Without a Self the id stays empty. LoadLocked then has no document to name and succeeds
  // without loading anything.
  actor_id_ = ctx->Self() ? ctx->Self()->ID().String() : std::string();
  base_url_ = options_.base_url;
  // The order is the option, then a non-empty environment variable, then the built-in address. A
  // variable set to an empty string counts as not set.
  if (base_url_.empty()) {
    const char* url = std::getenv(std::string(kCloudAPIURLEnv).c_str());
    base_url_ = url != nullptr && *url != '\0' ? std::string(url) : std::string(kDefaultCloudAPIURL);
  }
  // Has to come before Load, because LoadLocked hands vault_ to the document when it creates it.
  Result<std::shared_ptr<vault::KeyVault>> v = vault::KeyVault::FromFile(options_.key_file);
  if (!v) return zb::Fail(Prefixed("cloudaccount: open key vault", v.error()));
  vault_ = std::move(*v);
  // Collaborators given in the options are kept. The defaults are built only now because the HTTP
  // clients take their base URL at construction and cannot change it later.
  if (!options_.refresher) options_.refresher = std::make_shared<CloudHTTPClient>(base_url_);
  if (!options_.content_fetcher) options_.content_fetcher = std::make_shared<CloudHTTPClient>(base_url_);
  if (!options_.dispatcher) options_.dispatcher = NewRuntimeDispatcher(options_.apps_root);
  // Starting unlinked would write over the account at the first change:
  // the service stays up failed, each call answering the cause.
  if (Status st = Load(); !st) {
    logger_->Error("cloudaccount: load state failed", {"error", st.error().Text()});
    // state_loaded_ is still false here, which keeps OnStop from saving the empty state over the
    // document that failed to load.
    return ctx->MarkFailed(st.error());
  }
  return {};
}

Status Actor::OnStart(const wa::ContextPtr& ctx) {
  if (Status st = Host::OnStart(ctx); !st) return st;
  // Set before any call is registered, since the content search and detail handlers pass this
  // context to the fetcher.
  actor_ctx_ = ctx->Lifecycle();
  bool linked = false;
  {
    std::shared_lock lk(mu_);
    linked = state_.Linked();
  }
  ctx->Logger()->Info("cloudaccount: starting", {"id", actor_id_, "linked", linked ? "true" : "false"});
  // Registered ahead of the calls because the sync row below names this loop.
  if (Status st = ctx->RegisterLoop(kLoopSync, wa::kStateful); !st) {
    return zb::Fail(Prefixed("cloudaccount: register loop cloud_sync", st.error()));
  }
  using P = const wa::PureContextPtr&;
  // The status and the content reads only read (the state, the cloud's
  // catalogue); linking and syncing trade credentials with the cloud,
  // installing brings in code, and unlinking drops the credentials.
  const wa::RegisterOptions read{wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect("none")};
  // Shared by link, unlink and install; sync repeats the same two settings in its own row because
  // it adds a loop and a description.
  const wa::RegisterOptions acts{wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect("irreversible")};
  struct Row {
    std::string_view call_id, what;
    wa::Handler handler;
    wa::RegisterOptions options;
  };
  // One row per call; `what` serves only the error text. The session token row is the only one
  // with admin visibility, as its answer carries the access token itself. The handlers capture
  // `this`, so the actor must outlive its registrations.
  const Row rows[] = {
      {kCallLink, "link", [this](P c, domain::CloudAccountLinkReq r) { return HandleLink(c, r); }, acts},
      {kCallUnlink, "unlink", [this](P c) { return HandleUnlink(c); }, acts},
      {kCallStatus, "status", [this](P) -> Result<domain::CloudAccountStatus> { return StatusSnapshot(); }, read},
      {kCallSync, "sync", [this](P c) { return HandleSync(c); },
       wa::RegisterOptions{wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect("irreversible"),
                           wa::WithLoop(std::string(kLoopSync)), wa::WithDescription(std::string(kDescSync))}},
      {kCallSessionToken, "session_token",
       [this](P c, domain::CloudAccountSessionTokenReq) { return HandleSessionToken(c); },
       wa::RegisterOptions{wa::WithVisibility(wa::kVisibilityAdmin),
                           wa::WithDescription(std::string(kDescSessionToken))}},
      {kCallContentSearch, "content_search", [this](P, domain::ContentSearchReq r) { return HandleContentSearch(r); },
       read},
      {kCallContentDetail, "content_detail", [this](P, domain::ContentDetailReq r) { return HandleContentDetail(r); },
       read},
      {kCallContentInstall, "content_install",
       [this](P c, domain::ContentInstallReq r) { return HandleContentInstall(c, r); }, acts},
  };
  // The first failed registration ends the start, before the service is exposed and before the
  // background loop runs.
  for (const Row& r : rows) {
    if (Status st = ctx->Register(r.call_id, r.handler, r.options); !st) {
      return zb::Fail(Prefixed(fmt::format("cloudaccount: register {}", r.what), st.error()));
    }
  }
  if (Status st = ctx->RegisterDomain(kServiceName).Expose(); !st) {
    return zb::Fail(Prefixed("cloudaccount: expose service", st.error()));
  }
  bool background = false;
  // An explicit choice wins over the environment and the build type. A base URL given only in the
  // options does not count as a configured cloud URL here.
  if (options_.background_at_start) {
    background = *options_.background_at_start;
  } else {
    const char* url = std::getenv(std::string(kCloudAPIURLEnv).c_str());
    const std::string& type = version::Get().BuildType;
    background = (url != nullptr && *url != '\0') || type == "release" || type == "beta";
  }
  if (!background) {
    // Skipping holds for the start only: a later link or sync calls StartBackground whatever the
    // build type.
    ctx->Logger()->Info("cloudaccount: background sync skipped (dev build, no cloud URL configured)");
    return {};
  }
  StartBackground();
  return {};
}

Status Actor::OnStop(const wa::ContextPtr&) {
  StopBackground();
  // False after a failed load, or when there was no store or actor id to load from. Saving then
  // could replace a good document with an empty account.
  if (!state_loaded_) return {};
  // What the final save could not write is reported as the program exits.
  return persist::NoteFinalSave(kServiceName, Save());
}

// ---- Stored document ---------------------------------------------------------

Status Actor::Load() {
  std::unique_lock lk(mu_);
  return LoadLocked();
}

// Takes the lock itself, so code that already holds mu_ must call SaveLocked instead;
// std::shared_mutex cannot be locked twice by one thread.
Status Actor::Save() {
  std::unique_lock lk(mu_);
  return SaveLocked();
}

Status Actor::LoadLocked() {
  // Succeeds but leaves both doc_ and state_loaded_ unset, so later saves write nothing and the
  // account lives in memory only.
  if (!store_ || actor_id_.empty()) return {};
  if (!doc_) {
    // Made once and kept for later loads and saves. The lambda names the fields the document
    // seals: a new secret in StoredState must be added there or it is stored in the clear.
    doc_ = std::make_unique<persist::document::Stored<StoredState>>(
        std::string(kServiceName), store_, actor_id_, vault_, [](StoredState& s) {
          return std::vector<std::string*>{&s.AccessToken, &s.RefreshToken};
        });
  }
  StoredState stored;
  AccountState loaded_state;
  // A token that no longer opens, or a time that does not parse, makes the
  // document as unreadable as bad JSON would.
  const persist::document::Outcome got = doc_->Load(stored, [&](StoredState& s) -> Status {
    Result<zb::Time> expires = ParseTime(s.TokenExpiresAt);
    if (!expires) return zb::Fail(expires.error());
    Result<zb::Time> linked_at = ParseTime(s.LinkedAt);
    if (!linked_at) return zb::Fail(linked_at.error());
    // Filled only once both times have parsed, and moved into state_ only after the outcome is
    // known, so a failed load leaves the account in memory as it was.
    loaded_state = AccountState{.AccountID = s.AccountID,
                                .AccessToken = s.AccessToken,
                                .RefreshToken = s.RefreshToken,
                                .TokenExpiresAt = *expires,
                                .DisplayName = s.DisplayName,
                                .AvatarURL = s.AvatarURL,
                                .LinkedAt = *linked_at};
    return {};
  });
  // With any other outcome the load goes on; if the callback did not run, loaded_state is still
  // empty and the account counts as unlinked.
  if (got == persist::document::Outcome::kUnreadable) return zb::Fail(*doc_->Unreadable());
  state_ = std::move(loaded_state);
  state_loaded_ = true;
  return {};
}

Status Actor::SaveLocked() {
  // No document means nothing to write to, which counts as success rather than as an error.
  if (!doc_) return {};
  return doc_->Save(StoredState{.AccountID = state_.AccountID,
                                .AccessToken = state_.AccessToken,
                                .RefreshToken = state_.RefreshToken,
                                .TokenExpiresAt = TimeText(state_.TokenExpiresAt),
                                .DisplayName = state_.DisplayName,
                                .AvatarURL = state_.AvatarURL,
                                .LinkedAt = TimeText(state_.LinkedAt)});
}

// For link and unlink, where a failed write must not fail the call: the change stays in memory,
// and the next save, at the latest the one in OnStop, tries to write it again.
void Actor::SaveOrLogLocked() {
  if (Status st = SaveLocked(); !st && logger_)
    logger_->Error("cloudaccount: save state failed", {"error", st.error().Text()});
}

// ---- Renewal -----------------------------------------------------------------

Status Actor::StoreRefreshed(const RefreshedTokens& tokens) {
  // Locked only now, after the request has come back. The two tokens and the expiry change under
  // one lock, so no reader sees a new token with an old expiry.
  std::unique_lock lk(mu_);
  state_.AccessToken = tokens.AccessToken;
  state_.RefreshToken = tokens.RefreshToken;
  state_.TokenExpiresAt = tokens.ExpiresAt;
  return SaveLocked();
}

void Actor::SyncOnce(const wc::ContextPtr& ctx) {
  bool linked = false;
  std::string refresh_token;
  zb::Time expiry;
  {
    // Copies what the request needs and lets go of the lock; a renewal may take up to
    // kCloudTimeout, and holding mu_ that long would block every change to the account.
    std::shared_lock lk(mu_);
    linked = state_.Linked();
    refresh_token = state_.RefreshToken;
    expiry = state_.TokenExpiresAt;
  }
  if (!linked || !ShouldRefreshToken(expiry, Now(), kRefreshMargin)) return;
  Result<RefreshedTokens> tokens = options_.refresher->Refresh(ctx, refresh_token);
  // The old tokens and expiry stay, so the next pass tries again. With a token expiring at
  // 12:10:00 and passes at 12:08:30 and 12:09:30, a failure at the first leaves one more try
  // before expiry.
  if (!tokens) {
    if (logger_) logger_->Debug("cloudaccount: token refresh failed", {"error", tokens.error().Text()});
    return;
  }
  // Only the write failed: the new tokens are already in state_ and in use.
  if (Status st = StoreRefreshed(*tokens); !st && logger_) {
    logger_->Debug("cloudaccount: save after refresh failed", {"error", st.error().Text()});
  }
}

void Actor::StartBackground() {
  std::lock_guard lk(loop_mu_);
  // Makes repeated links and syncs harmless, as a running loop is left alone.
  if (loop_) return;
  loop_ = SyncLoop::Start(clock_, kSyncPeriod, [this](const wc::ContextPtr& c) { SyncOnce(c); });
}

void Actor::StopBackground() {
  std::shared_ptr<SyncLoop> loop;
  {
    std::lock_guard lk(loop_mu_);
    // Taken out under the lock but stopped outside it, so loop_mu_ is not held while the loop
    // winds down. A second stop finds nothing, and a later StartBackground can start a new loop.
    loop = std::move(loop_);
    loop_.reset();
  }
  if (loop) loop->Stop();
}

// ---- Account calls -------------------------------------------------------------

domain::CloudAccountStatus Actor::StatusSnapshot() {
  // One lock over all the fields, so the answer never mixes two accounts when a link happens
  // meanwhile.
  std::shared_lock lk(mu_);
  domain::CloudAccountStatus out;
  out.Linked = state_.Linked();
  out.AccountID = state_.AccountID;
  out.DisplayName = state_.DisplayName;
  out.AvatarURL = state_.AvatarURL;
  out.TokenExpiresAt = ShownTime(state_.TokenExpiresAt);
  return out;
}

Result<domain::CloudAccountStatus> Actor::HandleLink(const wa::PureContextPtr& ctx,
                                                     const domain::CloudAccountLinkReq& req) {
  if (Status st = RequireAdminFor(ctx, kCallLink); !st) return zb::Fail(st.error());
  // Linked() needs the account id and the access token, and a renewal needs the refresh token; the
  // display data may be empty.
  if (req.AccountID.empty() || req.AccessToken.empty() || req.RefreshToken.empty()) {
    return zb::Fail(std::string(kErrLinkRequired));
  }
  const zb::Time now = Now();
  // With ExpiresIn 3600 at 12:00 the expiry is 13:00 and the pass below sends nothing. With 0 or
  // less the expiry is now, so that pass renews at once; a zero Time would instead mean that the
  // token is never renewed.
  const zb::Time expiry = req.ExpiresIn > 0 ? now.Add(std::chrono::seconds(req.ExpiresIn)) : now;
  {
    std::unique_lock lk(mu_);
    // Replaces the whole state, so linking over an existing account keeps nothing of the old one.
    state_ = AccountState{.AccountID = req.AccountID,
                          .AccessToken = req.AccessToken,
                          .RefreshToken = req.RefreshToken,
                          .TokenExpiresAt = expiry,
                          .DisplayName = req.DisplayName,
                          .AvatarURL = req.AvatarURL,
                          .LinkedAt = now};
    SaveOrLogLocked();
  }
  if (logger_) logger_->Info("cloudaccount: linked", {"account", req.AccountID});
  // The link's own pass goes first, so the loop's first pass finds the
  // tokens already renewed and does not send the same refresh token again.
  SyncOnce(wc::Background());
  StartBackground();
  return StatusSnapshot();
}

Result<domain::CloudAccountUnlinkResp> Actor::HandleUnlink(const wa::PureContextPtr& ctx) {
  if (Status st = RequireAdminFor(ctx, kCallUnlink); !st) return zb::Fail(st.error());
  {
    std::unique_lock lk(mu_);
    // The document is saved empty rather than removed. The background loop keeps running, but its
    // passes return early while no account is linked.
    state_ = AccountState{};
    SaveOrLogLocked();
  }
  if (logger_) logger_->Info("cloudaccount: unlinked");
  return domain::CloudAccountUnlinkResp{};
}

Result<domain::CloudAccountStatus> Actor::HandleSync(const wa::PureContextPtr& ctx) {
  {
    std::shared_lock lk(mu_);
    // Checked here because SyncOnce returns silently when unlinked, and the caller should get an
    // error instead.
    if (!state_.Linked()) return zb::Fail(std::string(kErrSyncUnlinked));
  }
  // The margin still applies: a token with more than two minutes left is not renewed. A failed
  // renewal is only logged, and the status then shows the old expiry.
  SyncOnce(ctx->Lifecycle());
  StartBackground();
  return StatusSnapshot();
}

Result<domain::CloudAccountSessionTokenResp> Actor::HandleSessionToken(const wa::PureContextPtr& ctx) {
  bool linked = false;
  std::string refresh_token;
  zb::Time expiry;
  {
    std::shared_lock lk(mu_);
    linked = state_.Linked();
    refresh_token = state_.RefreshToken;
    expiry = state_.TokenExpiresAt;
  }
  // Having no account is a normal answer here, an empty token and no error, unlike in sync and
  // install.
  if (!linked) return domain::CloudAccountSessionTokenResp{};
  if (ShouldRefreshToken(expiry, Now(), kRefreshMargin)) {
    Result<RefreshedTokens> tokens = options_.refresher->Refresh(ctx->Lifecycle(), refresh_token);
    if (!tokens) {
      // Logged as an error, where SyncOnce logs at debug level, because a caller is waiting for
      // this token.
      if (logger_) logger_->Error("cloudaccount: session_token refresh failed", {"error", tokens.error().Text()});
    } else {
      (void)StoreRefreshed(*tokens);
    }
  }
  // Reads the state again instead of using the renewal's result, so one path serves a renewed
  // token, one that needed no renewal, and the old one kept after a failure.
  std::shared_lock lk(mu_);
  return domain::CloudAccountSessionTokenResp{state_.AccessToken, ShownTime(state_.TokenExpiresAt)};
}

// ---- Content store calls -------------------------------------------------------

Result<domain::ContentSearchResp> Actor::HandleContentSearch(const domain::ContentSearchReq& req) {
  // Runs under the actor's lifecycle context from OnStart, not the caller's, and passes the
  // fetcher's error on unprefixed.
  return options_.content_fetcher->SearchContent(actor_ctx_, req);
}

Result<domain::ContentDetailResp> Actor::HandleContentDetail(const domain::ContentDetailReq& req) {
  if (req.Slug.empty()) return zb::Fail(std::string(kErrDetailSlug));
  return options_.content_fetcher->GetContentDetail(actor_ctx_, req.Slug);
}

// Installing takes two calls: one without Confirm that answers the risk, and one with it that
// installs. Nothing is kept in between, so the second call fetches, checks and assesses the
// package afresh.
Result<domain::ContentInstallResp> Actor::HandleContentInstall(const wa::PureContextPtr& ctx,
                                                               const domain::ContentInstallReq& req) {
  constexpr std::string_view kPrefix = "cloudaccount.content_install";
  if (req.Slug.empty()) return zb::Fail(std::string(kErrInstallSlug));
  const wc::ContextPtr life = ctx->Lifecycle();
  // Fetched first because it supplies the SHA-256 that the download is checked against and part of
  // the input to the risk assessment.
  Result<domain::ContentDetailResp> detail = options_.content_fetcher->GetContentDetail(life, req.Slug);
  if (!detail) return zb::Fail(Prefixed(kPrefix, detail.error()));
  std::string token;
  {
    std::shared_lock lk(mu_);
    if (!state_.Linked()) return zb::Fail(std::string(kErrInstallUnlinked));
    // Copied so that the download runs without mu_ held.
    token = state_.AccessToken;
  }
  Result<std::string> package = options_.content_fetcher->DownloadContent(life, token, req.Slug);
  if (!package) return zb::Fail(Prefixed(kPrefix, package.error()));
  // Comes before ExtractZip, so that bytes which fail the check are never unpacked. A package cut
  // off at kMaxDownloadBytes would no longer match the hash of the full one.
  if (!VerifySHA256(*package, detail->Item.Sha256)) {
    return zb::Fail(fmt::format("{}: sha256 mismatch for {}", kPrefix, zb::Quote(req.Slug)));
  }
  Result<ExtractedPackage> extracted = ExtractZip(*package);
  if (!extracted) return zb::Fail(Prefixed(kPrefix, extracted.error()));
  domain::ContentInstallResp out;
  out.Slug = req.Slug;
  // Taken from the package's own manifest, the same value that Dispatch gets below, so the answer
  // names what is really installed.
  out.ContentType = extracted->Manifest.ContentType;
  out.Risk = AssessRisk(*detail, extracted->Manifest);
  // Returns ahead of the role check, so a caller that may not install can still see the risk;
  // nothing has been installed at this point.
  if (!req.Confirm) {
    out.Status = std::string(kStatusRiskPending);
    out.Message = std::string(kMessageRiskPending);
    return out;
  }
  // What is installed runs or registers code: only a person (or an agent,
  // whose installs the user is always asked for first) confirms one.
  if (Status st = policy::RequireAgentOrHuman(ctx->Identity().Role.Text()); !st) {
    return zb::Fail(zb::Error::Prefix(kCallContentInstall, st.error()));
  }
  // The only step that installs anything. The signer fields of the request are handed over as they
  // came, and a failure is returned without the prefix used above.
  if (Status st = options_.dispatcher->Dispatch(ctx, extracted->Manifest.ContentType, *extracted,
                                                SignerChange{req.ConfirmSignerFrom, req.ConfirmSignerTo});
      !st) {
    return zb::Fail(st.error());
  }
  if (logger_) logger_->Info("cloudaccount: content installed", {"slug", req.Slug, "type", out.ContentType});
  out.Status = std::string(kStatusInstalled);
  out.Message = std::string(kMessageInstalled);
  return out;
}

}  // namespace quillnest::cloudaccount
