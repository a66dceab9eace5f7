// The artifact loader: turns a native plug-in artifact (described by an app
// manifest and an ABI record) into a running instance whose callables and
// event routes are registered with the plug-in host. It checks the manifest,
// reads and hashes the artifact, opens it through a pluggable opener (the
// transport), keeps one record per loaded plug-in, swaps a running plug-in
// for a new artifact in two phases (prepare, then commit or abort, tied by a
// reload token), and unloads. An in-process library can never be unmapped:
// unloading it only detaches it, and loading it again waits for a restart.
//
// Locks: `mu_` guards `records_`, `candidates_` and `opener_`; it is never
// held while the artifact is read or opened. Each record's gate is held
// shared by every call through the record and exclusively while the record
// is closed or replaced. Order: `mu_`, then a record's gate, then the host's
// own lock (taken inside the host operations).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/app.h"
#include "pkg/domain/gen/plugin.h"
#include "pkg/domain/gen/plugin_build.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

namespace quillnest::pluginhost {

inline constexpr std::string_view kDefaultEntrySymbol = "PluginInvoke";
inline constexpr std::string_view kCallPrefix = "plugin.";
inline constexpr std::string_view kEventRoutePrefix = "__event__:";
inline constexpr std::string_view kStatusActive = "active";

// The refusals callers tell apart.
extern const zarvo::base::Error& kErrArtifactUnloadPending;  // "pluginhost: artifact unload-pending"
extern const zarvo::base::Error&
    kErrArtifactConflict;  // "pluginhost: artifact already loaded with a different artifact"

using EmitFunc = std::function<zarvo::base::Status(std::string_view chunk)>;
using CloseFunc = std::function<zarvo::base::Status()>;
// A plug-in callable as the host's tables hold it.
using HandlerFunc =
    std::function<zarvo::base::Result<std::string>(const wendrel::concurrency::ContextPtr&, std::string_view payload)>;
using HandlerStreamFunc = std::function<zarvo::base::Result<std::string>(const wendrel::concurrency::ContextPtr&,
                                                                         std::string_view payload, const EmitFunc&)>;
// An opened instance's entry points.
using InvokeFunc = std::function<zarvo::base::Result<std::string>(const wendrel::concurrency::ContextPtr&,
                                                                  std::string_view callable, std::string_view payload)>;
using InvokeStreamFunc = std::function<zarvo::base::Result<std::string>(
    const wendrel::concurrency::ContextPtr&, std::string_view callable, std::string_view payload, const EmitFunc&)>;

// What the loader publishes of a plug-in.
struct PluginDescriptorData {
  std::string ID;
  std::string Name;
  std::string Version;
  std::string Namespace;
  std::string Runtime;
  std::string AbiName;
  std::int32_t AbiVersion = 0;
  std::string Encoding;
  std::string SchemaHash;
  std::vector<std::string> Capabilities;
  std::vector<std::string> Callables;
  std::string Isolation;
  std::string TrustClass;
  std::string Signer;
  bool Trusted = false;
  std::string Status;
};

// Where the loader puts handlers, descriptors and closers: the actor.
class ArtifactHost {
 public:
  virtual ~ArtifactHost() = default;
  virtual void RegisterCloser(const std::string& plugin_id, CloseFunc closer) = 0;
  virtual void RegisterDescriptor(PluginDescriptorData data) = 0;
  virtual void RegisterHandler(const std::string& call_id, HandlerFunc handler) = 0;
  virtual void RegisterHandlerStream(const std::string& call_id, HandlerStreamFunc handler) = 0;
  virtual void RemoveCloser(const std::string& plugin_id) = 0;
  virtual void RemoveDescriptor(const std::string& plugin_id) = 0;
  // Closes the old instance (an error changes nothing), then swaps the
  // tables and the descriptor.
  virtual zarvo::base::Status ReplaceArtifact(const std::vector<std::string>& remove,
                                              std::map<std::string, HandlerFunc> handlers,
                                              std::map<std::string, HandlerStreamFunc> streams,
                                              PluginDescriptorData data, CloseFunc old_closer,
                                              CloseFunc new_closer) = 0;
  // Removes the call id from both handler tables.
  virtual void UnregisterHandler(const std::string& call_id) = 0;
};

// What an opener gives for a running instance. No error from Open means
// that `invoke` is usable; `closer` stops the instance.
struct OpenedArtifact {
  InvokeFunc invoke;
  InvokeStreamFunc stream;  // may be empty
  CloseFunc closer;         // may be empty
  std::string http_addr;    // empty: no backend of its own
};

// Starts an artifact under a transport. Opening is not cancellable.
class ArtifactOpener {
 public:
  virtual ~ArtifactOpener() = default;
  virtual zarvo::base::Result<OpenedArtifact> Open(const domain::PluginAbi& abi, const std::string& artifact_path,
                                                   const std::string& entry_symbol, const std::string& plugin_id,
                                                   const std::set<std::string>& granted,
                                                   std::string_view on_load_config) = 0;
};

// Lets at most one closer in, and keeps calls that arrive while it waits
// from starting: the standard reader-writer lock lets new readers pass a
// waiting writer, and a call that slipped past a reload's commit would run
// on the instance being closed.
class InvokeGate {
 public:
  std::shared_lock<std::shared_mutex> Shared();
  // Held while the record is closed or replaced; releases at its end.
  class Exclusive {
   public:
    explicit Exclusive(InvokeGate& gate);
    ~Exclusive() { Release(); }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;
    void Release();

   private:
    InvokeGate* gate_;
    std::unique_lock<std::mutex> turnstile_;
    std::unique_lock<std::shared_mutex> rw_;
  };
  // True while a closer holds or waits for the gate.
  bool Closing() const { return closing_.load(); }

 private:
  std::mutex turnstile_;
  std::shared_mutex rw_;
  std::atomic<bool> closing_{false};
};

// One loaded plug-in (or a prepared reload candidate). Shared: a handler
// keeps the record it was built for after the loader's maps changed.
struct ArtifactRecord {
  std::string PluginID;
  domain::AppManifest Manifest;
  domain::PluginAbi Abi;
  std::string ArtifactPath;
  std::string ArtifactHash;
  std::string EntrySymbol;
  std::string HTTPAddr;
  CloseFunc Closer;
  std::vector<std::string> CallIDs;
  std::vector<std::string> EventCallIDs;
  std::string OnLoadConfig;
  bool UnloadPending = false;  // guarded by the loader's mu

  InvokeGate gate;
  InvokeFunc Invoke;              // guarded by gate; empty once closed
  InvokeStreamFunc InvokeStream;  // guarded by gate; may be empty
};

class ArtifactLoader {
 public:
  explicit ArtifactLoader(ArtifactHost* host);

  void SetOpener(std::shared_ptr<ArtifactOpener> opener);

  zarvo::base::Result<domain::PluginArtifactLoadResp> Load(const wendrel::concurrency::ContextPtr& ctx,
                                                           const domain::PluginArtifactLoadReq& req);
  zarvo::base::Result<domain::PluginArtifactReloadPrepareResp> PrepareReload(
      const wendrel::concurrency::ContextPtr& ctx, const domain::PluginArtifactReloadPrepareReq& req);
  zarvo::base::Result<domain::PluginArtifactReloadCommitResp> CommitReload(const wendrel::concurrency::ContextPtr& ctx,
                                                                           const std::string& token);
  zarvo::base::Status AbortReload(const wendrel::concurrency::ContextPtr& ctx, const std::string& token);
  zarvo::base::Result<domain::PluginArtifactUnloadResp> Unload(const wendrel::concurrency::ContextPtr& ctx,
                                                               const domain::PluginArtifactUnloadReq& req);

  std::shared_ptr<ArtifactRecord> Get(const std::string& plugin_id) const;
  std::string ArtifactPath(const std::string& plugin_id) const;
  // 0 when the plug-in is not loaded or has no limit.
  std::uint64_t MaxOutputBytes(const std::string& plugin_id) const;
  // The loaded plug-ins whose manifest listens to the kind, sorted, once.
  std::vector<std::string> Listeners(std::string_view kind) const;
  bool HasPermission(const std::string& plugin_id, std::string_view permission) const;

 private:
  struct Checked {
    std::string digest;
    std::string entry;
    std::set<std::string> granted;
    std::shared_ptr<ArtifactOpener> opener;
  };
  zarvo::base::Result<Checked> Check(const domain::AppManifest& m, const domain::PluginAbi& abi,
                                     const std::string& path, const std::string& hash, const std::string& entry);
  std::shared_ptr<ArtifactRecord> NewRecord(const domain::AppManifest& m, const domain::PluginAbi& abi,
                                            const std::string& path, const Checked& c, OpenedArtifact opened,
                                            std::string_view on_load_config) const;
  zarvo::base::Result<std::shared_ptr<ArtifactRecord>> OpenCandidate(const domain::PluginArtifactLoadReq& req);

  ArtifactHost* const host_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ArtifactRecord>> records_;     // guarded by mu_
  std::map<std::string, std::shared_ptr<ArtifactRecord>> candidates_;  // guarded by mu_
  std::shared_ptr<ArtifactOpener> opener_;                             // guarded by mu_
};

std::string PluginCallID(std::string_view plugin_id, std::string_view callable_id);
std::string EventRoute(std::string_view kind);
// SHA-256 over each schema's name then hash, in list order; "" for none.
std::string ComputeSchemaHash(const std::vector<domain::AppSchemaRef>& schemas);
// The "sessionSecret" member of the on-load configuration, or "".
std::string OnLoadConfigSecret(std::string_view on_load_config);
bool IsInProcessDeferredError(const zarvo::base::Error& err);
// True when the error wraps the conflict or its text carries it (an error
// that crossed an actor boundary arrives as text only).
bool IsArtifactConflictError(const zarvo::base::Error* err);
PluginDescriptorData DescriptorForRecord(const ArtifactRecord& r);
domain::AppStatus ArtifactStatus(const ArtifactRecord& r);
// The manifest's non-empty permissions.
std::set<std::string> ManifestCapabilitySet(const domain::AppManifest& m);
HandlerFunc BuildInvokeHandler(std::shared_ptr<ArtifactRecord> r, std::string callable_id);
HandlerStreamFunc BuildInvokeStreamHandler(std::shared_ptr<ArtifactRecord> r, std::string callable_id);

}  // namespace quillnest::pluginhost
