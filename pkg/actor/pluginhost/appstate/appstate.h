// The app state store: every plug-in app's private key-value store of byte
// values, one document per key named "<plug-in id>/<key>" in one store of
// its own, with appends kept apart from the documents. Keys cannot leave
// their app's namespace, and plug-in ids that could name another app's
// namespace (empty, ".", "..", or holding "/", "\" or NUL) are refused.
// Values, documents per app and appends are held to quotas.
//
// The store is opened on the first operation and kept; `open_mu_` guards
// the handle and serialises the opening. The operations are otherwise
// stateless and run at once from the actor's loop and the plug-ins'
// reverse calls. The quota check and the writes are separate steps, so the
// document limit is exact only for writes of one app that do not overlap.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/domain/gen/plugin_build.h"
#include "zarvo/base/error.h"

namespace quillnest::persist {
class Persist;
}

namespace quillnest::pluginhost::appstate {

inline constexpr std::string_view kStorePrefix = "pluginhost/appstate";
inline constexpr std::int64_t kDefaultMaxValueBytes = 1 << 20;
inline constexpr std::int64_t kDefaultMaxDocsPerApp = 1024;
inline constexpr std::int64_t kDefaultMaxAppendBytes = 4 << 20;
inline constexpr std::size_t kMaxBatch = 256;
inline constexpr std::int64_t kAppDataSoftLimitBytes = 1LL << 30;

// Limits above zero win over the settings; the settings' above zero win
// over the defaults.
struct Limits {
  std::int64_t max_docs_per_app = 0;
  std::int64_t max_value_bytes = 0;
  std::int64_t max_append_bytes = 0;
};

using StoreOpener = std::function<zarvo::base::Result<std::shared_ptr<persist::Persist>>()>;

class AppState {
 public:
  // `open` is called until it succeeds, at most once at a time.
  AppState(StoreOpener open, Limits limits);

  zarvo::base::Result<domain::PluginStateGetResp> Get(const domain::PluginStateGetReq& req);
  zarvo::base::Result<domain::PluginStateSetResp> Set(const domain::PluginStateSetReq& req);
  zarvo::base::Result<domain::PluginStateDeleteResp> Delete(const domain::PluginStateDeleteReq& req);
  zarvo::base::Result<domain::PluginStateListResp> List(const domain::PluginStateListReq& req);
  zarvo::base::Result<domain::PluginStateAppendResp> Append(const domain::PluginStateAppendReq& req);
  zarvo::base::Result<domain::PluginStateGetManyResp> GetMany(const domain::PluginStateGetManyReq& req);
  zarvo::base::Result<domain::PluginStateSetManyResp> SetMany(const domain::PluginStateSetManyReq& req);
  // Deletes every document and append of the app.
  zarvo::base::Status PurgeDocuments(const std::string& plugin_id);

  // Serves a plug-in's reverse call "state.get" to "state.set_many" (the
  // request's "Plugin" already set to the caller by its bridge); the reply
  // is the JSON of the call's reply record. Found false for other ids.
  zarvo::base::Result<std::string> DispatchReverse(std::string_view call_id, std::string_view req, bool& found);

 private:
  zarvo::base::Result<std::shared_ptr<persist::Persist>> Store();
  std::int64_t MaxDocs() const;
  std::int64_t MaxValue() const;
  std::int64_t MaxAppend() const;
  zarvo::base::Status CheckSetQuota(persist::Persist& store, const std::string& plugin_id,
                                    const std::vector<std::pair<std::string, std::size_t>>& keys) const;

  const StoreOpener open_;
  const Limits limits_;
  std::mutex open_mu_;
  std::shared_ptr<persist::Persist> store_;  // guarded by open_mu_; set once
};

// The document name of an app's key, or the refusal.
zarvo::base::Result<std::string> AppStateName(std::string_view plugin_id, std::string_view key);
// The refusal of a plug-in id that could reach outside its own namespace.
zarvo::base::Status CheckPluginID(std::string_view plugin_id);

// The regular files below `dir` and their sizes; unreadable entries are
// skipped and a missing folder is empty.
struct Footprint {
  std::int64_t bytes = 0;
  std::int64_t files = 0;
};
Footprint DirFootprint(const std::string& dir);

// The "dataDir" member (any letter case) of an on-load configuration,
// trimmed; "" when there is none or the configuration does not decode.
std::string ParseOnLoadDataDir(std::string_view config);

}  // namespace quillnest::pluginhost::appstate
