// The cloud account: the system actor "cloudaccount". It keeps the user's
// linked cloud account (its id, display data and the access and refresh
// tokens) in one document named by its own actor id, renews the access
// token shortly before it expires, hands a fresh one to the program's other
// services through "cloudaccount.session_token", and is the client of the
// cloud content store.
//
// Guarantees:
//   - the tokens are sealed by the shared key vault in the stored document
//     and never returned by a status; only the session token call hands the
//     access token out;
//   - a failed renewal never fails a call and never clears the tokens;
//   - a stored document that cannot be read is set aside before anything
//     writes over it, and is not overwritten at stop;
//   - linking and unlinking need an administrator.
//
// Concurrency: every call is stateless except "cloudaccount.sync", which
// runs one at a time on the loop "cloud_sync"; the renewal loop runs on
// jobs of its own. `mu_` (shared for reads, exclusive for changes and their
// save) guards the account state, the store and the unreadable guard;
// renewal requests run outside it, and the last result stored wins.
// `loop_mu_` guards the background loop, so concurrent links and syncs
// start at most one.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "pkg/actor/cloudaccount/api.h"
#include "pkg/actor/cloudaccount/cloud_http.h"
#include "pkg/domain/gen/cloudaccount.h"
#include "pkg/persist/persist.h"
#include "pkg/persist/document/document.h"
#include "wendrel/actor/host.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"

namespace quillnest::vault {
class KeyVault;
}  // namespace quillnest::vault

namespace quillnest::cloudaccount {

class SyncLoop;
class ContentDispatcher;

// How long before its expiry a token is renewed.
inline constexpr std::chrono::minutes kRefreshMargin{2};
// The background loop's period.
inline constexpr std::chrono::seconds kSyncPeriod{60};

// True when the expiry is known and `now` plus `margin` lies strictly past
// it.
bool ShouldRefreshToken(zarvo::base::Time expiry, zarvo::base::Time now, std::chrono::nanoseconds margin);

struct Options {
  persist::PersistConfig store;
  std::shared_ptr<persist::Persist> opened;  // tests: used instead of `store`
  std::string key_file;                      // the shared vault's secret
  // The cloud API's base; empty: QUILLNEST_CLOUD_API_URL or the built-in
  // endpoint.
  std::string base_url;
  // Whether the renewal loop runs from the start; unset: when a cloud URL
  // is configured or the build is a release or beta.
  std::optional<bool> background_at_start;
  // The folder that keeps the native plug-ins installed from the content
  // store, one app folder each (for the runtime dispatcher).
  std::string apps_root;
  // Collaborators; null: the cloud HTTP client and the runtime dispatcher.
  std::shared_ptr<TokenRefresher> refresher;
  std::shared_ptr<ContentFetcher> content_fetcher;
  std::shared_ptr<ContentDispatcher> dispatcher;
};
// The store "cloudaccount" under the actors' data folder, the vault's key
// file beside it, the installed plug-ins' folder "apps" in the store's
// folder and the cloud URL from the environment.
Options OptionsFromConfig();

// The account as kept in memory, tokens in the clear.
struct AccountState {
  std::string AccountID;
  std::string AccessToken;
  std::string RefreshToken;
  zarvo::base::Time TokenExpiresAt;  // zero: unknown, never renewed
  std::string DisplayName;
  std::string AvatarURL;
  zarvo::base::Time LinkedAt;

  bool Linked() const { return !AccountID.empty() && !AccessToken.empty(); }
};

// The document as stored: the tokens sealed, times as RFC 3339 text.
// Declared here because the actor holds its document.
struct StoredState {
  std::string AccountID;
  std::string AccessToken;
  std::string RefreshToken;
  std::string TokenExpiresAt;
  std::string DisplayName;
  std::string AvatarURL;
  std::string LinkedAt;
};
ZARVO_RECORD_AS(StoredState, "CloudAccountState", "cloudaccount",
                ZARVO_FIELD(AccountID, "AccountID", R"(json:"account_id")"),
                ZARVO_FIELD(AccessToken, "AccessToken", R"(json:"access_token")"),
                ZARVO_FIELD(RefreshToken, "RefreshToken", R"(json:"refresh_token")"),
                ZARVO_FIELD(TokenExpiresAt, "TokenExpiresAt", R"(json:"token_expires_at")"),
                ZARVO_FIELD(DisplayName, "DisplayName", R"(json:"display_name")"),
                ZARVO_FIELD(AvatarURL, "AvatarURL", R"(json:"avatar_url")"),
                ZARVO_FIELD(LinkedAt, "LinkedAt", R"(json:"linked_at")"));

class Actor final : public wendrel::actor::Host, public persist::Persistent {
 public:
  explicit Actor(Options options);
  ~Actor() override;

  std::string Type() const override { return std::string(kActorType); }
  zarvo::base::Status OnInit(const wendrel::actor::ContextPtr& ctx) override;
  zarvo::base::Status OnStart(const wendrel::actor::ContextPtr& ctx) override;
  zarvo::base::Status OnStop(const wendrel::actor::ContextPtr& ctx) override;
  zarvo::base::Status Load() override;
  zarvo::base::Status Save() override;

 private:
  zarvo::base::Result<domain::CloudAccountStatus> HandleLink(const wendrel::actor::PureContextPtr& ctx,
                                                             const domain::CloudAccountLinkReq& req);
  zarvo::base::Result<domain::CloudAccountUnlinkResp> HandleUnlink(const wendrel::actor::PureContextPtr& ctx);
  zarvo::base::Result<domain::CloudAccountStatus> HandleSync(const wendrel::actor::PureContextPtr& ctx);
  zarvo::base::Result<domain::CloudAccountSessionTokenResp> HandleSessionToken(
      const wendrel::actor::PureContextPtr& ctx);
  zarvo::base::Result<domain::ContentSearchResp> HandleContentSearch(const domain::ContentSearchReq& req);
  zarvo::base::Result<domain::ContentDetailResp> HandleContentDetail(const domain::ContentDetailReq& req);
  zarvo::base::Result<domain::ContentInstallResp> HandleContentInstall(const wendrel::actor::PureContextPtr& ctx,
                                                                       const domain::ContentInstallReq& req);

  domain::CloudAccountStatus StatusSnapshot();
  // Renews the tokens when they are near expiry; failures are logged.
  void SyncOnce(const wendrel::concurrency::ContextPtr& ctx);
  // Stores a renewal's result and saves. REQUIRES: mu_ not held.
  zarvo::base::Status StoreRefreshed(const RefreshedTokens& tokens);
  void StartBackground();
  void StopBackground();
  zarvo::base::Time Now() const;

  // REQUIRES: mu_ held exclusively.
  zarvo::base::Status LoadLocked();
  zarvo::base::Status SaveLocked();
  void SaveOrLogLocked();

  Options options_;
  std::string actor_id_;                        // set by OnInit
  std::string base_url_;                        // set by OnInit
  wendrel::actor::LoggerPtr logger_;            // set by OnInit
  wendrel::actor::ClockPtr clock_;              // set by OnInit
  wendrel::concurrency::ContextPtr actor_ctx_;  // set by OnStart
  std::shared_ptr<vault::KeyVault> vault_;      // set by OnInit
  std::atomic<bool> state_loaded_{false};

  std::shared_mutex mu_;
  std::shared_ptr<persist::Persist> store_;  // guarded by mu_
  // The document, its tokens sealed; guarded by mu_, made by the first load.
  std::unique_ptr<persist::document::Stored<StoredState>> doc_;
  AccountState state_;  // guarded by mu_

  std::mutex loop_mu_;
  std::shared_ptr<SyncLoop> loop_;  // guarded by loop_mu_
};

std::shared_ptr<wendrel::actor::Actor> NewActor();

}  // namespace quillnest::cloudaccount
