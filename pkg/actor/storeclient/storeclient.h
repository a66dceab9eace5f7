// The plug-in store client: the system actor "storeclient". It keeps the
// store's settings (where the store is, which signing channel to trust, an
// optional download token) in one document named by its own actor id,
// reads the store's index through a 60 s cache and judges every entry
// against this host, and installs store packages once their signature,
// encryption and digests are proven.
//
// Guarantees:
//   - the download token is sealed by the shared key vault in the stored
//     document and never returned: a settings read says only whether one
//     and a production key are set;
//   - a refused settings update changes nothing;
//   - the app manager sees a package only after the signature over the
//     artifact, the artifact's digest, the decryption and both payload
//     digests have passed, and a community build only from an archive
//     whose digest matched, unpacked without links or paths climbing out;
//   - the linked cloud account's token is lent only to an https store on
//     the cloud API's own host.
//
// Concurrency: the settings calls run one at a time on the owner lane, the
// index on the loop "store_net", installs on the loop "store_install".
// `mu_` (shared for reads, exclusive for changes, the cache, load and save)
// guards the settings, the cache, the store and the unreadable guard; no
// network transfer or call to another actor runs under it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "pkg/actor/storeclient/api.h"
#include "pkg/actor/storeclient/index.h"
#include "pkg/domain/gen/app.h"
#include "pkg/domain/gen/plugin_build.h"
#include "pkg/domain/gen/storeclient.h"
#include "pkg/persist/persist.h"
#include "pkg/persist/document/document.h"
#include "wendrel/actor/host.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"

namespace quillnest::vault {
class KeyVault;
}  // namespace quillnest::vault

namespace quillnest::storeclient {

// The store a fresh installation talks to: the local development store.
inline constexpr std::string_view kDefaultBaseURL = "http://127.0.0.1:8080";
inline constexpr std::chrono::seconds kIndexTTL{60};

// Builds a native community plug-in from its unpacked sources, in place of
// the plug-in host's build (tests). Called on the task of the install.
class NativeBuilder {
 public:
  virtual ~NativeBuilder() = default;
  virtual domain::NativeBuildResult Build(const std::string& manifest_path, const std::string& source_root,
                                          const std::string& out_dir, const domain::AppManifest& manifest) = 0;
};

struct Options {
  persist::PersistConfig store;
  std::shared_ptr<persist::Persist> opened;  // tests: used instead of `store`
  std::string key_file;                      // the shared vault's secret
  // This program's version as the compatibility rules see it; unset: the
  // build's public version.
  std::optional<std::string> host_version;
  // The cloud API's base URL, whose host alone may receive the linked
  // account's token; empty: QUILLNEST_CLOUD_API_URL or the built-in one.
  std::string cloud_api_url;
  // The source host's archive endpoint; empty: the public one.
  std::string source_archive_base;
  // Builds a native community plug-in; null: the plug-in host's native
  // build with the Go toolchain.
  std::shared_ptr<NativeBuilder> native_build;
};
// The store "storeclient" under the actors' data folder and the vault's
// key file beside it.
Options OptionsFromConfig();

// The settings in memory, the token in the clear.
struct StoreSettings {
  std::string BaseURL;
  std::string Channel;
  std::string ProductionPubKey;
  std::string AuthToken;
};

// The document as stored, the token sealed. Declared here because the
// actor holds its document.
struct StoredSettings {
  std::string BaseURL;
  std::string Channel;
  std::string ProductionPubKey;
  std::string AuthToken;
};
ZARVO_RECORD_AS(StoredSettings, "StoreClientState", "storeclient", ZARVO_FIELD(BaseURL, "BaseURL", R"(json:"baseUrl")"),
                ZARVO_FIELD(Channel, "Channel", R"(json:"channel")"),
                ZARVO_FIELD(ProductionPubKey, "ProductionPubKey", R"(json:"productionPubKey,omitempty")"),
                ZARVO_FIELD(AuthToken, "AuthToken", R"(json:"authToken,omitempty")"));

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
  struct Fetched {
    StoreIndexWire index;
    zarvo::base::Time fetched_at;
    bool from_cache = false;
  };

  zarvo::base::Result<domain::StoreIndexResp> HandleIndex();
  zarvo::base::Result<domain::StoreInstallResp> HandleInstall(const wendrel::actor::ContextPtr& ctx,
                                                              const domain::StoreInstallReq& req);
  domain::StoreClientConfigGetResp HandleConfigGet();
  zarvo::base::Result<domain::StoreClientConfigSetResp> HandleConfigSet(const domain::StoreClientConfigSetReq& req);

  zarvo::base::Result<Fetched> FetchIndex();
  zarvo::base::Result<std::string> BaseURL();
  zarvo::base::Result<std::string> AuthToken(const wendrel::actor::ContextPtr& ctx, std::string_view base_url);
  zarvo::base::Result<domain::StoreInstallResp> InstallCommunity(const wendrel::actor::ContextPtr& ctx,
                                                                 const domain::StoreInstallReq& req);
  zarvo::base::Result<domain::StoreInstallResp> InstallStore(const wendrel::actor::ContextPtr& ctx,
                                                             const domain::StoreInstallReq& req);
  std::string HostVersion() const;
  zarvo::base::Time Now() const;

  // REQUIRES: mu_ held (shared suffices for ViewLocked).
  domain::StoreClientConfigView ViewLocked() const;
  zarvo::base::Status LoadLocked();
  zarvo::base::Status SaveLocked();

  Options options_;
  std::string actor_id_;                        // set by OnInit
  std::string cloud_api_url_;                   // set by OnInit
  wendrel::actor::LoggerPtr logger_;            // set by OnInit
  wendrel::actor::ClockPtr clock_;              // set by OnInit
  wendrel::concurrency::ContextPtr lifecycle_;  // set by OnInit
  std::shared_ptr<vault::KeyVault> vault_;      // set by OnInit

  mutable std::shared_mutex mu_;
  std::shared_ptr<persist::Persist> store_;  // guarded by mu_
  // The settings' document, its token sealed; guarded by mu_, made by the
  // first load.
  std::unique_ptr<persist::document::Stored<StoredSettings>> doc_;
  StoreSettings settings_;        // guarded by mu_
  std::optional<Fetched> cache_;  // guarded by mu_
};

std::shared_ptr<wendrel::actor::Actor> NewActor();

}  // namespace quillnest::storeclient
