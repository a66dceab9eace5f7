// Loading, reloading and unloading native plug-in artifacts.
#include "pkg/pluginhost/loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "pkg/pluginhost/digest.h"
#include "pkg/pluginhost/validate.h"
#include "zarvo/base/text.h"
#include "zarvo/identity/uuid.h"

namespace quillnest::pluginhost {

namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
using zarvo::base::Quote;

const zb::Error& kErrArtifactUnloadPending = *new zb::Error("pluginhost: artifact unload-pending");
const zb::Error& kErrArtifactConflict = *new zb::Error("pluginhost: artifact already loaded with a different artifact");

namespace {

constexpr std::string_view kErrManifestID = "pluginhost: manifest id is required";
constexpr std::string_view kErrArtifactPath = "pluginhost: artifact path is required";
constexpr std::string_view kErrHashMismatch = "pluginhost: artifact hash mismatch";
constexpr std::string_view kErrNoOpener = "pluginhost: artifact opener not configured";
constexpr std::string_view kErrTokenRequired = "pluginhost: reload token is required";
constexpr std::string_view kErrTokenNotFound = "pluginhost: reload token not found";
constexpr std::string_view kErrPluginIDRequired = "pluginhost: plugin id is required";

zb::Error Wrapped(std::string_view prefix, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format("{}: {}", prefix, cause.Text()), cause);
}

zb::Error NotLoaded(std::string_view id) { return zb::Errorf("pluginhost: plugin {} is not loaded", Quote(id)); }

zb::Error Conflict(std::string_view id) {
  return zb::Error::Wrap(fmt::format("{}: plugin {}; unload first", kErrArtifactConflict.Text(), Quote(id)),
                         kErrArtifactConflict);
}

// The whole file, read with one allocation of its size.
zb::Result<std::string> ReadWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return zb::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  struct stat st {};
  std::string out;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    if (out.capacity() > out.size()) {
      // Read straight into the reserved space.
      const std::size_t have = out.size();
      out.resize(out.capacity());
      const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
      if (n < 0) {
        if (errno == EINTR) {
          out.resize(have);
          continue;
        }
        const int e = errno;
        ::close(fd);
        return zb::Fail(fmt::format("read {}: {}", path, std::strerror(e)));
      }
      out.resize(have + static_cast<std::size_t>(n));
      if (n == 0) break;
      continue;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return zb::Fail(fmt::format("read {}: {}", path, std::strerror(e)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool SameArtifact(const ArtifactRecord& r, const std::string& path, const std::string& hash) {
  return !hash.empty() && r.ArtifactPath == path && zb::EqualFoldAscii(r.ArtifactHash, hash);
}

domain::PluginArtifactLoadResp LoadedReply(const ArtifactRecord& r) {
  domain::PluginArtifactLoadResp out;
  out.Status.ID = r.Manifest.ID;
  out.Status.Runtime = std::string(kRuntimeNative);
  out.Status.State = std::string(kStatusActive);
  out.Status.Version = r.Manifest.Version;
  out.Status.Namespace = r.Manifest.Namespace;
  out.PluginID = r.PluginID;
  out.ArtifactHash = r.ArtifactHash;
  out.HttpAddr = r.HTTPAddr;
  return out;
}

domain::PluginArtifactLoadResp NewReply(const ArtifactRecord& r) {
  domain::PluginArtifactLoadResp out;
  out.Status = ArtifactStatus(r);
  out.PluginID = r.PluginID;
  out.ArtifactHash = r.ArtifactHash;
  out.HttpAddr = r.HTTPAddr;
  return out;
}

}  // namespace

// Gate ------------------------------------------------------------------------

std::shared_lock<std::shared_mutex> InvokeGate::Shared() {
  { std::lock_guard pass(turnstile_); }
  return std::shared_lock(rw_);
}

InvokeGate::Exclusive::Exclusive(InvokeGate& gate) : gate_(&gate), turnstile_(gate.turnstile_) {
  gate.closing_.store(true);
  rw_ = std::unique_lock(gate.rw_);
}

void InvokeGate::Exclusive::Release() {
  if (gate_ == nullptr) return;
  gate_->closing_.store(false);
  rw_.unlock();
  turnstile_.unlock();
  gate_ = nullptr;
}

// Free functions ----------------------------------------------------------------

std::string PluginCallID(std::string_view plugin_id, std::string_view callable_id) {
  std::string out(kCallPrefix);
  out.append(plugin_id).append(".").append(callable_id);
  return out;
}

std::string EventRoute(std::string_view kind) { return std::string(kEventRoutePrefix) + std::string(kind); }

std::string ComputeSchemaHash(const std::vector<domain::AppSchemaRef>& schemas) {
  if (schemas.empty()) return {};
  std::string data;
  for (const domain::AppSchemaRef& s : schemas) data.append(s.Name).append(s.Hash);
  return Sha256Hex(data);
}

std::string OnLoadConfigSecret(std::string_view on_load_config) {
  if (on_load_config.empty()) return {};
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(on_load_config, ec);
  if (ec || !v.is_object()) return {};
  // Member names match regardless of letter case; the last match wins, as
  // the stored documents' decoder reads them.
  std::string out;
  for (const auto& kv : v.as_object()) {
    if (zb::EqualFoldAscii(kv.key(), "sessionSecret") && kv.value().is_string())
      out = std::string(kv.value().as_string());
  }
  return out;
}

bool IsInProcessDeferredError(const zb::Error& err) {
  return err.Is(kErrArtifactUnloadPending) || err.Is(kErrArtifactConflict);
}

bool IsArtifactConflictError(const zb::Error* err) {
  if (err == nullptr) return false;
  return err->Is(kErrArtifactConflict) || err->Text().find(kErrArtifactConflict.Text()) != std::string::npos;
}

std::set<std::string> ManifestCapabilitySet(const domain::AppManifest& m) {
  std::set<std::string> out;
  for (const std::string& p : m.Permissions) {
    if (!p.empty()) out.insert(p);
  }
  return out;
}

PluginDescriptorData DescriptorForRecord(const ArtifactRecord& r) {
  PluginDescriptorData d;
  d.ID = r.PluginID;
  d.Name = r.Manifest.Name;
  d.Version = r.Manifest.Version;
  d.Namespace = r.Manifest.Namespace;
  d.Runtime = std::string(kRuntimeNative);
  d.AbiName = r.Abi.Name;
  d.AbiVersion = r.Abi.Version;
  d.Encoding = r.Abi.Encoding;
  d.SchemaHash = ComputeSchemaHash(r.Manifest.Schemas);
  d.Capabilities = r.Abi.Capabilities;
  d.Callables = r.CallIDs;
  d.Isolation = r.Abi.Isolation;
  d.TrustClass = r.Abi.TrustClass;
  d.Signer = r.Abi.Signer;
  d.Trusted = r.Abi.TrustClass == kTrustFirstParty && !zb::TrimSpace(r.Abi.Signer).empty();
  d.Status = std::string(kStatusActive);
  return d;
}

domain::AppStatus ArtifactStatus(const ArtifactRecord& r) {
  domain::AppStatus s;
  s.ID = r.Manifest.ID;
  s.Runtime = r.Manifest.Runtime;
  s.State = std::string(kStatusActive);
  s.Version = r.Manifest.Version;
  s.ArtifactHash = r.ArtifactHash;
  s.Entrypoints = r.Manifest.Entrypoints;
  return s;
}

HandlerFunc BuildInvokeHandler(std::shared_ptr<ArtifactRecord> r, std::string callable_id) {
  return [r = std::move(r), callable_id = std::move(callable_id)](const wc::ContextPtr& ctx,
                                                                  std::string_view payload) -> zb::Result<std::string> {
    std::shared_lock lk = r->gate.Shared();
    if (!r->Invoke) return zb::Fail(fmt::format("pluginhost: plugin {} invoke is closed", Quote(r->PluginID)));
    return r->Invoke(ctx, callable_id, payload);
  };
}

HandlerStreamFunc BuildInvokeStreamHandler(std::shared_ptr<ArtifactRecord> r, std::string callable_id) {
  return [r = std::move(r), callable_id = std::move(callable_id)](const wc::ContextPtr& ctx, std::string_view payload,
                                                                  const EmitFunc& emit) -> zb::Result<std::string> {
    std::shared_lock lk = r->gate.Shared();
    if (!r->InvokeStream) {
      return zb::Fail(fmt::format("pluginhost: plugin {} stream invoke is closed", Quote(r->PluginID)));
    }
    return r->InvokeStream(ctx, callable_id, payload, emit);
  };
}

// Loader --------------------------------------------------------------------------

ArtifactLoader::ArtifactLoader(ArtifactHost* host) : host_(host) {}

void ArtifactLoader::SetOpener(std::shared_ptr<ArtifactOpener> opener) {
  std::lock_guard lk(mu_);
  opener_ = std::move(opener);
}

zb::Result<ArtifactLoader::Checked> ArtifactLoader::Check(const domain::AppManifest& m, const domain::PluginAbi& abi,
                                                          const std::string& path, const std::string& hash,
                                                          const std::string& entry) {
  if (m.ID.empty()) return zb::Fail(std::string(kErrManifestID));
  if (path.empty()) return zb::Fail(std::string(kErrArtifactPath));
  const std::string schema_hash = ComputeSchemaHash(m.Schemas);
  if (zb::Status st = ValidateNativeManifest(schema_hash, m, abi); !st) {
    return zb::Fail(Wrapped("pluginhost: manifest validation", st.error()));
  }
  zb::Result<std::string> bytes = ReadWhole(path);
  if (!bytes) return zb::Fail(Wrapped("pluginhost: read artifact", bytes.error()));
  Checked c;
  c.digest = Sha256Hex(*bytes);
  if (!hash.empty() && !zb::EqualFoldAscii(hash, c.digest)) return zb::Fail(std::string(kErrHashMismatch));
  {
    std::lock_guard lk(mu_);
    c.opener = opener_;
  }
  if (!c.opener) return zb::Fail(std::string(kErrNoOpener));
  const std::string_view trimmed = zb::TrimSpace(entry);
  c.entry = trimmed.empty() ? std::string(kDefaultEntrySymbol) : std::string(trimmed);
  c.granted = ManifestCapabilitySet(m);
  return c;
}

std::shared_ptr<ArtifactRecord> ArtifactLoader::NewRecord(const domain::AppManifest& m, const domain::PluginAbi& abi,
                                                          const std::string& path, const Checked& c,
                                                          OpenedArtifact opened,
                                                          std::string_view on_load_config) const {
  auto r = std::make_shared<ArtifactRecord>();
  r->PluginID = m.ID;
  r->Manifest = m;
  r->Abi = abi;
  r->ArtifactPath = path;
  r->ArtifactHash = c.digest;
  r->EntrySymbol = c.entry;
  r->HTTPAddr = std::move(opened.http_addr);
  r->Closer = std::move(opened.closer);
  r->Invoke = std::move(opened.invoke);
  r->InvokeStream = std::move(opened.stream);
  r->OnLoadConfig = std::string(on_load_config);
  for (const domain::AppCallableDescriptor& cd : m.Callables) r->CallIDs.push_back(PluginCallID(m.ID, cd.ID));
  for (const std::string& kind : m.Listens) r->EventCallIDs.push_back(PluginCallID(m.ID, EventRoute(kind)));
  return r;
}

zb::Result<domain::PluginArtifactLoadResp> ArtifactLoader::Load(const wc::ContextPtr& ctx,
                                                                const domain::PluginArtifactLoadReq& req) {
  zb::Result<Checked> checked = Check(req.Manifest, req.Abi, req.ArtifactPath, req.ArtifactHash, req.EntrySymbol);
  if (!checked) return zb::Fail(checked.error());
  const std::string& id = req.Manifest.ID;
  {
    std::unique_lock lk(mu_);
    if (auto it = records_.find(id); it != records_.end()) {
      const ArtifactRecord& r = *it->second;
      if (r.UnloadPending) {
        return zb::Fail(zb::Error::Wrap(
            fmt::format("{}: plugin {}: the shared library stays mapped for the host process lifetime, restart the "
                        "host to fully unload and re-load it",
                        kErrArtifactUnloadPending.Text(), Quote(r.PluginID)),
            kErrArtifactUnloadPending));
      }
      if (!SameArtifact(r, req.ArtifactPath, req.ArtifactHash)) return zb::Fail(Conflict(r.PluginID));
      const std::string secret = OnLoadConfigSecret(req.OnLoadConfig.view());
      if (!r.HTTPAddr.empty() && !secret.empty() && secret != OnLoadConfigSecret(r.OnLoadConfig)) {
        // The backend was started with another session secret: start it
        // again so that it speaks the new one.
        lk.unlock();
        domain::PluginArtifactUnloadReq unload;
        unload.PluginID = id;
        if (auto u = Unload(ctx, unload); !u) {
          return zb::Fail(zb::Error::Wrap(
              fmt::format("pluginhost: respawn drifted backend {}: {}", Quote(id), u.error().Text()), u.error()));
        }
      } else {
        return LoadedReply(r);
      }
    }
  }
  zb::Result<OpenedArtifact> opened =
      checked->opener->Open(req.Abi, req.ArtifactPath, checked->entry, id, checked->granted, req.OnLoadConfig.view());
  if (!opened) return zb::Fail(Wrapped("pluginhost: open artifact", opened.error()));
  std::shared_ptr<ArtifactRecord> rec =
      NewRecord(req.Manifest, req.Abi, req.ArtifactPath, *checked, std::move(*opened), req.OnLoadConfig.view());
  {
    std::lock_guard lk(mu_);
    if (auto it = records_.find(id); it != records_.end()) {
      // Another load stored a record while this one opened; the instance
      // opened here stays unregistered.
      if (SameArtifact(*it->second, req.ArtifactPath, req.ArtifactHash)) return LoadedReply(*it->second);
      return zb::Fail(Conflict(it->second->PluginID));
    }
    records_[id] = rec;
  }
  for (const domain::AppCallableDescriptor& cd : req.Manifest.Callables) {
    host_->RegisterHandler(PluginCallID(id, cd.ID), BuildInvokeHandler(rec, cd.ID));
  }
  for (const std::string& kind : req.Manifest.Listens) {
    host_->RegisterHandler(PluginCallID(id, EventRoute(kind)), BuildInvokeHandler(rec, EventRoute(kind)));
  }
  host_->RegisterDescriptor(DescriptorForRecord(*rec));
  if (rec->Closer) host_->RegisterCloser(id, rec->Closer);
  return NewReply(*rec);
}

zb::Result<std::shared_ptr<ArtifactRecord>> ArtifactLoader::OpenCandidate(const domain::PluginArtifactLoadReq& req) {
  zb::Result<Checked> checked = Check(req.Manifest, req.Abi, req.ArtifactPath, req.ArtifactHash, req.EntrySymbol);
  if (!checked) return zb::Fail(checked.error());
  zb::Result<OpenedArtifact> opened = checked->opener->Open(req.Abi, req.ArtifactPath, checked->entry, req.Manifest.ID,
                                                            checked->granted, req.OnLoadConfig.view());
  if (!opened) return zb::Fail(Wrapped("pluginhost: open artifact", opened.error()));
  return NewRecord(req.Manifest, req.Abi, req.ArtifactPath, *checked, std::move(*opened), req.OnLoadConfig.view());
}

zb::Result<domain::PluginArtifactReloadPrepareResp> ArtifactLoader::PrepareReload(
    const wc::ContextPtr&, const domain::PluginArtifactReloadPrepareReq& req) {
  domain::PluginArtifactLoadReq load;
  load.Manifest = req.Manifest;
  load.Abi = req.Abi;
  load.ArtifactPath = req.ArtifactPath;
  load.ArtifactHash = req.ArtifactHash;
  load.EntrySymbol = req.EntrySymbol;
  load.OnLoadConfig = req.OnLoadConfig;
  load.AgentID = req.AgentID;
  load.RequestID = req.RequestID;
  zb::Result<std::shared_ptr<ArtifactRecord>> cand = OpenCandidate(load);
  if (!cand) return zb::Fail(cand.error());
  const std::shared_ptr<ArtifactRecord>& c = *cand;
  std::unique_lock lk(mu_);
  const auto close_candidate = [&c] {
    if (c->Closer) (void)c->Closer();
  };
  if (!records_.contains(c->PluginID)) {
    close_candidate();
    return zb::Fail(NotLoaded(c->PluginID));
  }
  for (const auto& [token, other] : candidates_) {
    if (other->PluginID == c->PluginID) {
      close_candidate();
      return zb::Fail(zb::Errorf("pluginhost: reload already prepared for plugin {}", Quote(c->PluginID)));
    }
  }
  const std::string token = zarvo::identity::NewUUID();
  candidates_[token] = c;
  lk.unlock();
  domain::PluginArtifactReloadPrepareResp out;
  out.Token = token;
  out.PluginID = c->PluginID;
  out.ArtifactHash = c->ArtifactHash;
  out.Status = ArtifactStatus(*c);
  return out;
}

zb::Result<domain::PluginArtifactReloadCommitResp> ArtifactLoader::CommitReload(const wc::ContextPtr&,
                                                                                const std::string& token) {
  if (zb::TrimSpace(token).empty()) return zb::Fail(std::string(kErrTokenRequired));
  std::unique_lock lk(mu_);
  auto cit = candidates_.find(token);
  if (cit == candidates_.end()) return zb::Fail(std::string(kErrTokenNotFound));
  const std::shared_ptr<ArtifactRecord> cand = cit->second;
  std::map<std::string, HandlerFunc> handlers;
  std::map<std::string, HandlerStreamFunc> streams;
  for (const domain::AppCallableDescriptor& cd : cand->Manifest.Callables) {
    const std::string call_id = PluginCallID(cand->PluginID, cd.ID);
    handlers[call_id] = BuildInvokeHandler(cand, cd.ID);
    if (cd.Streaming && cand->InvokeStream) streams[call_id] = BuildInvokeStreamHandler(cand, cd.ID);
  }
  for (const std::string& kind : cand->Manifest.Listens) {
    handlers[PluginCallID(cand->PluginID, EventRoute(kind))] = BuildInvokeHandler(cand, EventRoute(kind));
  }
  auto rit = records_.find(cand->PluginID);
  if (rit == records_.end()) return zb::Fail(NotLoaded(cand->PluginID));
  const std::shared_ptr<ArtifactRecord> old = rit->second;
  InvokeGate::Exclusive closing(old->gate);
  std::vector<std::string> remove = old->CallIDs;
  remove.insert(remove.end(), old->EventCallIDs.begin(), old->EventCallIDs.end());
  if (zb::Status st = host_->ReplaceArtifact(remove, std::move(handlers), std::move(streams),
                                             DescriptorForRecord(*cand), old->Closer, cand->Closer);
      !st) {
    return zb::Fail(Wrapped("pluginhost: replace active artifact", st.error()));
  }
  rit->second = cand;
  candidates_.erase(cit);
  old->Invoke = nullptr;
  old->InvokeStream = nullptr;
  closing.Release();
  lk.unlock();
  domain::PluginArtifactReloadCommitResp out;
  const domain::PluginArtifactLoadResp reply = NewReply(*cand);
  out.Status = reply.Status;
  out.PluginID = reply.PluginID;
  out.ArtifactHash = reply.ArtifactHash;
  out.HttpAddr = reply.HttpAddr;
  return out;
}

zb::Status ArtifactLoader::AbortReload(const wc::ContextPtr&, const std::string& token) {
  if (zb::TrimSpace(token).empty()) return zb::Fail(std::string(kErrTokenRequired));
  std::lock_guard lk(mu_);
  auto cit = candidates_.find(token);
  if (cit == candidates_.end()) return zb::Fail(std::string(kErrTokenNotFound));
  const std::shared_ptr<ArtifactRecord> cand = cit->second;
  if (cand->Closer) {
    if (zb::Status st = cand->Closer(); !st)
      return zb::Fail(Wrapped("pluginhost: close candidate artifact", st.error()));
  }
  candidates_.erase(cit);
  InvokeGate::Exclusive closing(cand->gate);
  cand->Invoke = nullptr;
  cand->InvokeStream = nullptr;
  return {};
}

zb::Result<domain::PluginArtifactUnloadResp> ArtifactLoader::Unload(const wc::ContextPtr&,
                                                                    const domain::PluginArtifactUnloadReq& req) {
  if (req.PluginID.empty()) return zb::Fail(std::string(kErrPluginIDRequired));
  std::shared_ptr<ArtifactRecord> rec;
  {
    std::unique_lock lk(mu_);
    auto it = records_.find(req.PluginID);
    if (it == records_.end()) return domain::PluginArtifactUnloadResp{0};
    rec = it->second;
    InvokeGate::Exclusive closing(rec->gate);
    if (rec->Abi.Isolation == kIsolationInProcess) {
      // The library stays mapped for the life of the process.
      rec->UnloadPending = true;
    } else {
      if (rec->Closer) {
        if (zb::Status st = rec->Closer(); !st) return zb::Fail(Wrapped("pluginhost: close artifact", st.error()));
      }
      records_.erase(it);
    }
    rec->Invoke = nullptr;
    rec->InvokeStream = nullptr;
  }
  std::int32_t removed = 0;
  for (const std::string& id : rec->CallIDs) {
    host_->UnregisterHandler(id);
    ++removed;
  }
  for (const std::string& id : rec->EventCallIDs) {
    host_->UnregisterHandler(id);
    ++removed;
  }
  host_->RemoveDescriptor(req.PluginID);
  host_->RemoveCloser(req.PluginID);
  return domain::PluginArtifactUnloadResp{removed};
}

std::shared_ptr<ArtifactRecord> ArtifactLoader::Get(const std::string& plugin_id) const {
  std::lock_guard lk(mu_);
  auto it = records_.find(plugin_id);
  return it == records_.end() ? nullptr : it->second;
}

std::string ArtifactLoader::ArtifactPath(const std::string& plugin_id) const {
  std::lock_guard lk(mu_);
  auto it = records_.find(plugin_id);
  return it == records_.end() ? std::string() : it->second->ArtifactPath;
}

std::uint64_t ArtifactLoader::MaxOutputBytes(const std::string& plugin_id) const {
  std::lock_guard lk(mu_);
  auto it = records_.find(plugin_id);
  if (it == records_.end() || !it->second->Manifest.Security) return 0;
  return static_cast<std::uint64_t>(it->second->Manifest.Security->MaxOutputBytes);
}

std::vector<std::string> ArtifactLoader::Listeners(std::string_view kind) const {
  std::vector<std::string> out;
  std::lock_guard lk(mu_);
  for (const auto& [id, r] : records_) {
    if (std::find(r->Manifest.Listens.begin(), r->Manifest.Listens.end(), kind) != r->Manifest.Listens.end()) {
      out.push_back(id);
    }
  }
  return out;  // the map's order: sorted by bytes, each id once
}

bool ArtifactLoader::HasPermission(const std::string& plugin_id, std::string_view permission) const {
  if (permission.empty()) return true;
  std::lock_guard lk(mu_);
  auto it = records_.find(plugin_id);
  if (it == records_.end()) return false;
  const auto& p = it->second->Manifest.Permissions;
  return std::find(p.begin(), p.end(), permission) != p.end();
}

}  // namespace quillnest::pluginhost
