// The SSH manager: its stored document, start and the calls over the
// saved hosts, folders, snippets and history.
#include "pkg/actor/sshmanager/sshmanager.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/sshmanager/client/access.h"
#include "pkg/actor/sshmanager/status/status.h"
#include "pkg/actor/sshmanager/tunnel/tunnel.h"
#include "pkg/config/config.h"
#include "pkg/persist/resolvers.h"
#include "pkg/vault/vault.h"
#include "wendrel/concurrency/blocking.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/options.h"
#include "zarvo/base/text.h"
#include "zarvo/identity/uuid.h"

namespace quillnest::sshmanager {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
using zb::Result;
using zb::Status;

namespace {

constexpr std::string_view kKeyFileName = "sshmanager.key";

constexpr std::string_view kErrHostNameTaken = "host with name {} already exists";
constexpr std::string_view kErrHostNotFound = "host {} not found";
constexpr std::string_view kErrFolderNameRequired = "folder name required";
constexpr std::string_view kErrFolderExists = "folder {} already exists";
constexpr std::string_view kErrFolderNotFound = "folder {} not found";
constexpr std::string_view kErrCommandNameRequired = "command name is required";
constexpr std::string_view kErrCommandNotFound = "command {} not found";
constexpr std::string_view kErrSaveFailed = "save failed: {}";
constexpr std::string_view kLogLoadFailed = "sshmanager: load state failed";
// How long stopping waits for each session's reader to let go of its
// connection; a reader stuck longer is left to end on its own.
constexpr std::chrono::seconds kSessionReaderStopWait{5};

constexpr std::string_view kDescHostList =
    "List saved SSH hosts (id, name, address, user, auth mode, groups). Non-admin callers see a redacted view "
    "(connection details blanked, agent-invisible hosts omitted). Resolve HostId here before shell/file "
    "operations.";

constexpr std::string_view kDescExec =
    "Run a command on a remote SSH host and return stdout/stderr/exit code. Connections are cached per (caller, "
    "host) and reused across calls; a dropped connection is re-established once. Timeout is in milliseconds; "
    "default 30000 (30s). Values below 1000 are clamped to the default; larger values are allowed.";
constexpr std::string_view kDescStatusGet =
    "Connect to one saved SSH host and collect a live system status snapshot: load averages, memory and swap "
    "usage, CPU percent, and uptime. Connected=false when the connection fails.";
constexpr std::string_view kDescStatusList =
    "Connect to every visible saved SSH host and collect the same system status snapshot per host as status_get "
    "(load, memory, swap, CPU, uptime); unreachable hosts report Connected=false.";
constexpr std::string_view kDescSessionList =
    "List all currently open interactive SSH shell sessions. Call this BEFORE sshmanager.shell_open to find an "
    "existing session for the target host — reuse its sessionId with sshmanager.shell_run instead of opening a "
    "duplicate. Returns each session's SessionID, HostID, HostName, Connected, and Cwd.";
constexpr std::string_view kDescShellOpen =
    "Open a new interactive PTY session on a remote host. Before calling this, check sshmanager.session_list for an "
    "existing session on the same host and reuse it with sshmanager.shell_run — do not open duplicate sessions. "
    "Returns SessionID and Connected.";
constexpr std::string_view kDescShellStream =
    "Raw PTY output stream for the frontend terminal (xterm.js); one chunk per output burst, final chunk "
    "Exited=true";
constexpr std::string_view kDescFileWriteBase64 = "Decode base64 content and overwrite a remote file in the session";
constexpr std::string_view kDescArchiveExport =
    "Recursively archive a remote directory into a base64 tar.gz and return it";
constexpr std::string_view kDescArchiveImport = "Safely extract a base64 tar.gz into a remote directory";
constexpr std::string_view kDescDownload =
    "Download a remote file or directory from an SSH session. Auto-detects file vs directory: a file is returned as "
    "base64 bytes; a directory is archived into a tar.gz and returned as base64. The IsDirectory field in the "
    "response indicates which path was taken. Requires a sessionId from sshmanager.shell_open or an existing "
    "session.";
constexpr std::string_view kDescUpload =
    "Upload base64 content to a remote SSH session. When isArchive is true, the content is decoded as a tar.gz and "
    "extracted into the target directory (auto-created if missing). When false, the content is decoded as raw bytes "
    "and written to the target file (parent directories auto-created). Requires a sessionId from "
    "sshmanager.shell_open or an existing session.";
constexpr std::string_view kDescShellRun =
    "Run a command on an existing interactive SSH shell session and return the text output with exit code. Call "
    "sshmanager.session_list first to find an existing session for the target host; if none exists, open one with "
    "sshmanager.shell_open. Reuse existing sessions — do not open duplicates. Environment state (cwd, env vars, "
    "venv) is preserved across calls. A sentinel marker is appended to detect completion and capture the exit code. "
    "Not suitable for non-terminating commands (tail -f, top). TimeoutMs is in milliseconds; default 30000 (30s). "
    "Values below 1000 are clamped to the default.";
constexpr std::string_view kDescTunnelOpen =
    "Open a local port forward (ssh -L semantics) to a target address reachable from a saved SSH host, and return "
    "the local address to dial. TargetAddr is host:port as seen from the SSH host — use \"127.0.0.1:6379\" to "
    "reach a service on the host's own loopback. Dial LocalAddr with any normal TCP client (redis, postgres, HTTP, "
    "…); no SSH is needed on the caller side. Tunnels are shared per (host, target): opening the same target "
    "again just adds a reference — every open must be matched by exactly one tunnel_close. Tunnels are not "
    "persisted; reopen them after a restart.";
constexpr std::string_view kDescTunnelClose =
    "Release one reference on a tunnel opened via sshmanager.tunnel_open. When the last reference is released the "
    "local listener and SSH connection are torn down. Must be called exactly once per successful tunnel_open.";
constexpr std::string_view kDescTunnelList =
    "List all live ssh -L tunnels: each tunnel's hostId, targetAddr, dialable localAddr, reference count, and "
    "in-flight forwarded connections. Use before opening a new tunnel to check whether the target is already "
    "forwarded.";
constexpr std::string_view kDescHostKeyGet =
    "Connect to a saved host's SSH server without signing in and read the key it presents: type, SHA-256 "
    "fingerprint, and whether the program's known-hosts file lists it already.";
constexpr std::string_view kDescHostKeyTrust =
    "Record the key a saved host's server presents in the program's known-hosts file for its address and port, "
    "only when its fingerprint is the one given (the one the user checked); refused when the server now "
    "presents another key, or another key is known for the host.";
constexpr std::string_view kErrTunnelRefNotFound = "sshmanager: tunnel ref {}: host not found";
constexpr std::string_view kErrResolverStopped = "sshmanager: tunnel ref {}: the SSH manager is not running";
constexpr std::string_view kParamSessionID =
    "ID of an open shell session (from sshmanager.session_list or sshmanager.shell_open)";
constexpr std::string_view kErrCommandRequired = "command is required";
constexpr std::string_view kErrFingerprintRequired = "fingerprint is required";
// Everything that reaches a remote host to change it, to sign in there or to
// run something there (a session, a command, a write, a status probe) cannot
// be taken back, so agents and apps are asked before it as for an upload.
constexpr std::string_view kEffectIrreversible = "irreversible";
// The saved hosts, folders and commands are this program's own records.
constexpr std::string_view kEffectMutating = "mutating";
constexpr std::string_view kEffectReversible = "reversible";
// Reads of the saved records, of open sessions and through an open session.
constexpr std::string_view kEffectNone = "none";

wa::RegisterOptions Irreversible() { return {wa::WithEffect(std::string(kEffectIrreversible))}; }
wa::RegisterOptions Mutating() { return {wa::WithEffect(std::string(kEffectMutating))}; }
wa::RegisterOptions Reversible() { return {wa::WithEffect(std::string(kEffectReversible))}; }
wa::RegisterOptions Reads() { return {wa::WithEffect(std::string(kEffectNone))}; }

constexpr std::int32_t kDefaultPort = 22;

template <class... Args>
zb::Error Errorf(std::string_view format, Args&&... args) {
  return zb::Error(fmt::format(fmt::runtime(format), std::forward<Args>(args)...));
}

// The name of a call in its registration error: the part after
// "sshmanager." with its first underscore turned into a dot.
std::string RegistrationName(std::string_view call_id) {
  std::string op(call_id.substr(call_id.find('.') + 1));
  if (std::size_t u = op.find('_'); u != std::string::npos) op[u] = '.';
  return op;
}

// Registers a stateless call with admin visibility.
template <class Req, class Resp>
Status RegisterCall(const wa::ContextPtr& ctx, std::string_view call_id,
                    std::function<Result<Resp>(const wa::PureContextPtr&, const Req&)> handler,
                    std::string_view description = {}, wa::RegisterOptions options = {}) {
  options.push_back(wa::WithVisibility(wa::kVisibilityAdmin));
  if (!description.empty()) options.push_back(wa::WithDescription(std::string(description)));
  Status st = ctx->Register(
      call_id, [handler = std::move(handler)](const wa::PureContextPtr& c, Req req) { return handler(c, req); },
      options);
  if (!st) {
    return zb::Fail(zb::Wrapf(st.error(), "sshmanager: register {}: {}", RegistrationName(call_id), st.error().Text()));
  }
  return {};
}

}  // namespace

Options OptionsFromConfig() {
  Options o;
  o.store = config::ActorStoreConfig(kStorePrefix);
  o.key_file = (std::filesystem::path(config::ActorDataDir()) / kKeyFileName).string();
  return o;
}

Actor::Actor(Options options) : options_(std::move(options)) {}
Actor::~Actor() = default;

// Store ------------------------------------------------------------------------------

Status Actor::OpenLocked() {
  if (!store_) {
    if (options_.opened) {
      store_ = options_.opened;
    } else {
      Result<std::shared_ptr<persist::Persist>> opened = persist::New(options_.store);
      if (!opened) return zb::Fail(opened.error());
      store_ = std::move(*opened);
    }
  }
  if (!vault_) {
    Result<std::shared_ptr<vault::KeyVault>> v = vault::KeyVault::FromFile(options_.key_file);
    if (!v) return zb::Fail(v.error());
    vault_ = std::move(*v);
  }
  if (!doc_) {
    doc_ = std::make_unique<persist::document::Stored<ManagerSnapshot>>(
        std::string(kServiceName), store_, std::string(kDocumentName), vault_, [](ManagerSnapshot& d) {
          std::vector<std::string*> out;
          for (auto& [id, cred] : d.Credentials) {
            for (std::string* field : {&cred.Password, &cred.KeyPath, &cred.KeyData}) out.push_back(field);
          }
          return out;
        });
  }
  return {};
}

Status Actor::LoadLocked() {
  if (Status st = OpenLocked(); !st) return st;
  ManagerSnapshot doc;
  if (doc_->Load(doc) == persist::document::Outcome::kUnreadable) return zb::Fail(*doc_->Unreadable());
  hosts_ = std::move(doc.Hosts);
  credentials_ = std::move(doc.Credentials);
  commands_ = std::move(doc.Commands);
  history_ = std::move(doc.History);
  groups_ = std::move(doc.Groups);
  if (MoveSecretsOutOfHosts(hosts_, credentials_)) return SaveLocked();
  return {};
}

Status Actor::SaveLocked() {
  if (Status st = OpenLocked(); !st) return st;
  return doc_->Save(ManagerSnapshot{
      .Hosts = hosts_, .Credentials = credentials_, .Commands = commands_, .History = history_, .Groups = groups_});
}

Status Actor::SaveChangeLocked() {
  if (Status st = SaveLocked(); !st) return zb::Fail(zb::Wrapf(st.error(), kErrSaveFailed, st.error().Text()));
  return {};
}

Status Actor::Load() {
  std::lock_guard lk(mu_);
  return LoadLocked();
}

Status Actor::Save() {
  std::lock_guard lk(mu_);
  return SaveLocked();
}

// Hooks --------------------------------------------------------------------------------

Status Actor::OnInit(const wa::ContextPtr& ctx) {
  logger_ = ctx->Logger();
  clock_ = ctx->Clock();
  std::lock_guard lk(mu_);
  if (Status st = OpenLocked(); !st) return st;
  // Starting without the hosts would write over them at the first change:
  // the manager stays up failed, each call answering the cause.
  if (Status st = LoadLocked(); !st) {
    logger_->Error(kLogLoadFailed, {"error", st.error().Text()});
    return ctx->MarkFailed(st.error());
  }
  return {};
}

Status Actor::OnStart(const wa::ContextPtr& ctx) {
  if (Status st = Host::OnStart(ctx); !st) return st;
  std::size_t host_count = 0;
  {
    std::lock_guard lk(mu_);
    host_count = hosts_.size();
  }
  ctx->Logger()->Info("sshmanager: starting", {"hosts", std::to_string(host_count)});
  // Command connections are dialled by the SSH client.
  exec::DialFunc dial = [](const domain::SshHost& h) -> Result<std::shared_ptr<client::Client>> {
    Result<std::unique_ptr<client::Client>> c = client::Client::Dial(h);
    if (!c) return zb::Fail(c.error());
    return std::shared_ptr<client::Client>(std::move(*c));
  };
  exec_ = std::make_shared<exec::ExecCache>(dial, *clock_);
  tunnels_ = std::make_shared<tunnel::Table>(dial);
  using namespace std::placeholders;
  // Registered in the order of the call table.
  const std::vector<std::function<Status()>> registrations{
      [&] {
        return RegisterCall<domain::SshHostListReq, domain::SshHostListResp>(
            ctx, kCallHostList, std::bind(&Actor::HostList, this, _1, _2), kDescHostList, Reads());
      },
      [&] {
        return RegisterCall<domain::SshHostCreateReq, domain::SshHostCreateResp>(
            ctx, kCallHostCreate, std::bind(&Actor::HostCreate, this, _1, _2), {}, Mutating());
      },
      [&] {
        return RegisterCall<domain::SshHostUpdateReq, domain::SshHostUpdateResp>(
            ctx, kCallHostUpdate, std::bind(&Actor::HostUpdate, this, _1, _2), {}, Mutating());
      },
      [&] {
        return RegisterCall<domain::SshHostRemoveReq, domain::SshHostRemoveResp>(
            ctx, kCallHostRemove, std::bind(&Actor::HostRemove, this, _1, _2), {}, Irreversible());
      },
      [&] {
        return RegisterCall<domain::SshFolderCreateReq, domain::SshFolderCreateResp>(
            ctx, kCallFolderCreate, std::bind(&Actor::FolderCreate, this, _1, _2), {}, Mutating());
      },
      [&] {
        return RegisterCall<domain::SshFolderRenameReq, domain::SshFolderRenameResp>(
            ctx, kCallFolderRename, std::bind(&Actor::FolderRename, this, _1, _2), {}, Mutating());
      },
      [&] {
        return RegisterCall<domain::SshFolderReorderReq, domain::SshFolderReorderResp>(
            ctx, kCallFolderReorder, std::bind(&Actor::FolderReorder, this, _1, _2), {}, Reversible());
      },
      [&] {
        return RegisterCall<domain::SshFolderRemoveReq, domain::SshFolderRemoveResp>(
            ctx, kCallFolderRemove, std::bind(&Actor::FolderRemove, this, _1, _2), {}, Irreversible());
      },
      [&] {
        return RegisterCall<domain::SshSessionListReq, domain::SshSessionListResp>(
            ctx, kCallSessionList, std::bind(&Actor::SessionList, this, _1, _2), kDescSessionList, Reads());
      },
      [&] {
        return RegisterCall<domain::SshShellOpenReq, domain::SshShellOpenResp>(
            ctx, kCallShellOpen, std::bind(&Actor::ShellOpen, this, _1, _2), kDescShellOpen, Irreversible());
      },
      [&] {
        return RegisterCall<domain::SshShellCloseReq, domain::SshShellCloseResp>(
            ctx, kCallShellClose, std::bind(&Actor::ShellClose, this, _1, _2), {}, Irreversible());
      },
      [&] {
        return RegisterCall<domain::SshShellInputReq, domain::SshShellInputResp>(
            ctx, kCallShellInput, std::bind(&Actor::ShellInput, this, _1, _2), {}, Irreversible());
      },
      [&] {
        return RegisterCall<domain::SshShellResizeReq, domain::SshShellResizeResp>(
            ctx, kCallShellResize, std::bind(&Actor::ShellResize, this, _1, _2), {}, Reversible());
      },
      [&] {
        Status st = ctx->Register(
            kCallShellStream,
            [this](const wa::PureContextPtr& c, domain::SshShellStreamReq req, wa::EmitterPtr out) {
              return ShellStream(c, req, out);
            },
            {wa::WithVisibility(wa::kVisibilityAdmin), wa::WithEffect(std::string(kEffectNone)),
             wa::WithDescription(std::string(kDescShellStream)), wa::Streaming<domain::SshShellStreamChunk>()});
        if (!st) {
          return Status(zb::Fail(zb::Wrapf(st.error(), "sshmanager: register {}: {}",
                                           RegistrationName(kCallShellStream), st.error().Text())));
        }
        return Status();
      },
      [&] {
        return RegisterCall<domain::SshFileListReq, domain::SshFileListResp>(
            ctx, kCallFileList, std::bind(&Actor::FileList, this, _1, _2), {}, Reads());
      },
      [&] {
        return RegisterCall<domain::SshFileReadReq, domain::SshFileReadResp>(
            ctx, kCallFileRead, std::bind(&Actor::FileRead, this, _1, _2), {}, Reads());
      },
      [&] {
        return RegisterCall<domain::SshFileWriteReq, domain::SshFileWriteResp>(
            ctx, kCallFileWrite, std::bind(&Actor::FileWrite, this, _1, _2), {}, Irreversible());
      },
      [&] {
        return RegisterCall<domain::SshFileWriteBase64Req, domain::SshFileWriteBase64Resp>(
            ctx, kCallFileWriteBase64, std::bind(&Actor::FileWriteBase64, this, _1, _2), kDescFileWriteBase64,
            Irreversible());
      },
      [&] {
        return RegisterCall<domain::SshFileMkdirReq, domain::SshFileMkdirResp>(
            ctx, kCallFileMkdir, std::bind(&Actor::FileMkdir, this, _1, _2), {}, Irreversible());
      },
      [&] {
        return RegisterCall<domain::SshFileDeleteReq, domain::SshFileDeleteResp>(
            ctx, kCallFileDelete, std::bind(&Actor::FileDelete, this, _1, _2), {}, Irreversible());
      },
      [&] {
        return RegisterCall<domain::SshFileRenameReq, domain::SshFileRenameResp>(
            ctx, kCallFileRename, std::bind(&Actor::FileRename, this, _1, _2), {}, Irreversible());
      },
      [&] {
        return RegisterCall<domain::SshFileChmodReq, domain::SshFileChmodResp>(
            ctx, kCallFileChmod, std::bind(&Actor::FileChmod, this, _1, _2), {}, Irreversible());
      },
      [&] {
        return RegisterCall<domain::SshFileDownloadReq, domain::SshFileDownloadResp>(
            ctx, kCallFileDownload, std::bind(&Actor::FileDownload, this, _1, _2), {}, Reads());
      },
      [&] {
        return RegisterCall<domain::SshArchiveExportReq, domain::ArchiveExportResp>(
            ctx, kCallArchiveExport, std::bind(&Actor::ArchiveExport, this, _1, _2), kDescArchiveExport, Reads());
      },
      [&] {
        return RegisterCall<domain::SshArchiveImportReq, domain::ArchiveImportResp>(
            ctx, kCallArchiveImport, std::bind(&Actor::ArchiveImport, this, _1, _2), kDescArchiveImport,
            Irreversible());
      },
      [&] {
        return RegisterCall<domain::SshDownloadReq, domain::SshDownloadResp>(
            ctx, kCallDownload, std::bind(&Actor::Download, this, _1, _2), kDescDownload,
            {wa::WithEffect(std::string(kEffectNone)),
             wa::WithParams({{"sessionId", std::string(kParamSessionID)},
                             {"path", "Remote file or directory path to download"}})});
      },
      [&] {
        return RegisterCall<domain::SshUploadReq, domain::SshUploadResp>(
            ctx, kCallUpload, std::bind(&Actor::Upload, this, _1, _2), kDescUpload,
            {wa::WithEffect(std::string(kEffectIrreversible)),
             wa::WithParams({{"sessionId", std::string(kParamSessionID)},
                             {"path", "Remote target path (file for raw upload, directory for archive extract)"},
                             {"content", "Base64-encoded file bytes or tar.gz archive bytes"},
                             {"isArchive",
                              "true: extract tar.gz into target directory; false: write raw bytes "
                              "to target file"}})});
      },
      [&] {
        return RegisterCall<domain::SshStatusReq, domain::SshStatusResp>(
            ctx, kCallStatusGet, std::bind(&Actor::StatusGet, this, _1, _2), kDescStatusGet, Irreversible());
      },
      [&] {
        return RegisterCall<domain::SshStatusListReq, domain::SshStatusListResp>(
            ctx, kCallStatusList, std::bind(&Actor::StatusList, this, _1, _2), kDescStatusList, Irreversible());
      },
      [&] {
        return RegisterCall<domain::SshCommandListReq, domain::SshCommandListResp>(
            ctx, kCallCommandList, std::bind(&Actor::CommandList, this, _1, _2), {}, Reads());
      },
      [&] {
        return RegisterCall<domain::SshCommandCreateReq, domain::SshCommandCreateResp>(
            ctx, kCallCommandCreate, std::bind(&Actor::CommandCreate, this, _1, _2), {}, Mutating());
      },
      [&] {
        return RegisterCall<domain::SshCommandUpdateReq, domain::SshCommandUpdateResp>(
            ctx, kCallCommandUpdate, std::bind(&Actor::CommandUpdate, this, _1, _2), {}, Mutating());
      },
      [&] {
        return RegisterCall<domain::SshCommandRemoveReq, domain::SshCommandRemoveResp>(
            ctx, kCallCommandRemove, std::bind(&Actor::CommandRemove, this, _1, _2), {}, Irreversible());
      },
      [&] {
        return RegisterCall<domain::SshHistoryListReq, domain::SshHistoryListResp>(
            ctx, kCallHistoryList, std::bind(&Actor::HistoryList, this, _1, _2), {}, Reads());
      },
      [&] {
        return RegisterCall<domain::SshExecReq, domain::SshExecResp>(
            ctx, kCallExec, std::bind(&Actor::Exec, this, _1, _2), kDescExec,
            {wa::WithEffect(std::string(kEffectIrreversible)),
             wa::WithParams({{"hostId", "ID of the saved SSH host to run the command on"},
                             {"command", "Shell command to execute on the remote host"},
                             {"timeout",
                              "Timeout in milliseconds; default 30000 (30s); values below 1000 are "
                              "clamped to default; larger values are allowed"}})});
      },
      [&] {
        return RegisterCall<domain::SshShellRunReq, domain::SshShellRunResp>(
            ctx, kCallShellRun, std::bind(&Actor::ShellRun, this, _1, _2), kDescShellRun,
            {wa::WithEffect(std::string(kEffectIrreversible)),
             wa::WithParams({{"sessionId", std::string(kParamSessionID)},
                             {"command", "Shell command to execute in the session"},
                             {"timeoutMs",
                              "Timeout in milliseconds; default 30000 (30s); values below 1000 are "
                              "clamped to default; larger values are allowed"}})});
      },
      [&] {
        return RegisterCall<domain::SshTunnelOpenReq, domain::SshTunnelOpenResp>(
            ctx, kCallTunnelOpen, std::bind(&Actor::TunnelOpen, this, _1, _2), kDescTunnelOpen,
            {wa::WithEffect(std::string(kEffectIrreversible)),
             wa::WithParams({{"hostId", "ID of the saved SSH host to forward through"},
                             {"targetAddr", "host:port reachable from the SSH host, e.g. \"127.0.0.1:6379\""}})});
      },
      [&] {
        return RegisterCall<domain::SshTunnelCloseReq, domain::SshTunnelCloseResp>(
            ctx, kCallTunnelClose, std::bind(&Actor::TunnelClose, this, _1, _2), kDescTunnelClose,
            {wa::WithEffect(std::string(kEffectIrreversible)),
             wa::WithParams({{"hostId", "ID of the SSH host the tunnel forwards through"},
                             {"targetAddr", "host:port of the tunnel target (same value passed to tunnel_open)"}})});
      },
      [&] {
        return RegisterCall<domain::SshTunnelListReq, domain::SshTunnelListResp>(
            ctx, kCallTunnelList, std::bind(&Actor::TunnelList, this, _1, _2), kDescTunnelList, Reads());
      },
      // Reading a key connects out, to the saved host's own address only,
      // and changes nothing; trusting it writes the program's known-hosts
      // file, a record of this program's own that the user can edit back.
      [&] {
        return RegisterCall<SshHostKeyGetReq, SshHostKey>(
            ctx, kCallHostKeyGet, std::bind(&Actor::HostKeyGet, this, _1, _2), kDescHostKeyGet, Reads());
      },
      [&] {
        return RegisterCall<SshHostKeyTrustReq, SshHostKey>(
            ctx, kCallHostKeyTrust, std::bind(&Actor::HostKeyTrust, this, _1, _2), kDescHostKeyTrust, Mutating());
      },
  };
  for (const auto& reg : registrations) {
    if (Status st = reg(); !st) return st;
  }
  // A failed registration only means nobody can follow session events.
  (void)ctx->RegisterEventKind(kEventSshManager, domain::SshManagerEvent{},
                               {wa::WithVisibility(wa::kVisibilityPublic)});
  {
    std::unique_lock lk(resolver_->mu);
    resolver_->actor = this;
  }
  persist::SetTunnelResolver([slot = resolver_](std::string_view ref, std::string_view target) -> Result<std::string> {
    std::shared_lock lk(slot->mu);
    if (slot->actor == nullptr) return zb::Fail(Errorf(kErrResolverStopped, zb::Quote(ref)));
    return slot->actor->ResolvePersistTunnel(ref, target);
  });
  if (Status st = ctx->RegisterDomain(kServiceName).Expose(); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "sshmanager: expose: {}", st.error().Text()));
  }
  sweeper_ = std::make_unique<exec::IdleSweeper>(exec_, clock_);
  sweeper_->Start();
  return {};
}

Status Actor::OnStop(const wa::ContextPtr&) {
  // Resolutions in flight finish first; later ones are refused.
  {
    std::unique_lock lk(resolver_->mu);
    resolver_->actor = nullptr;
  }
  if (sweeper_) sweeper_->Stop();
  if (exec_) exec_->CloseAll();
  if (tunnels_) tunnels_->CloseAll();
  // Sessions end with the service, not whenever its last reference goes:
  // their readers and connections must be gone before the process tears
  // down the TLS library under them.
  std::map<std::string, session::SessionPtr> sessions;
  {
    std::lock_guard lk(mu_);
    sessions.swap(sessions_);
  }
  for (const auto& [id, s] : sessions) s->Close();
  for (const auto& [id, s] : sessions) (void)s->ReaderDone().WaitFor(kSessionReaderStopWait);
  return {};
}

// Hosts ----------------------------------------------------------------------------------

Result<domain::SshHostListResp> Actor::HostList(const PureContextPtr& c, const domain::SshHostListReq&) {
  const wendrel::id::Identity who = c->Identity();
  if (Result<std::string> key = client::RequireSSHToolCaller(who); !key) return zb::Fail(key.error());
  const bool admin = client::IsAdminSSHCaller(who);
  domain::SshHostListResp resp;
  std::lock_guard lk(mu_);
  for (const domain::SshHost& h : hosts_) {
    if (!admin && h.AgentInvisible) continue;
    resp.Items.push_back(ViewOf(h, credentials_, !admin));
  }
  resp.Groups = FolderNames(groups_, hosts_);
  return resp;
}

Result<domain::SshHostCreateResp> Actor::HostCreate(const PureContextPtr& c, const domain::SshHostCreateReq& req) {
  if (Result<std::string> who = client::RequireSSHCaller(c->Identity()); !who) return zb::Fail(who.error());
  std::lock_guard lk(mu_);
  for (const domain::SshHost& h : hosts_) {
    if (h.Name == req.Name) return zb::Fail(Errorf(kErrHostNameTaken, zb::Quote(req.Name)));
  }
  domain::SshHost host;
  host.ID = zarvo::identity::NewUUID();
  host.Name = req.Name;
  host.Host = req.Host;
  host.Port = req.Port == 0 ? kDefaultPort : req.Port;
  host.User = req.User;
  host.AuthMethod = req.AuthMethod;
  host.AgentInvisible = req.AgentInvisible;
  host.Group = req.Group;
  credentials_[host.ID] = SshCredential{req.Password, req.KeyPath, req.KeyData};
  hosts_.push_back(host);
  Status saved = SaveChangeLocked();
  if (!saved) return zb::Fail(saved.error());
  return domain::SshHostCreateResp{ViewOf(host, credentials_, false)};
}

Result<domain::SshHostUpdateResp> Actor::HostUpdate(const PureContextPtr& c, const domain::SshHostUpdateReq& req) {
  if (Result<std::string> who = client::RequireSSHCaller(c->Identity()); !who) return zb::Fail(who.error());
  std::lock_guard lk(mu_);
  auto it = std::find_if(hosts_.begin(), hosts_.end(), [&](const domain::SshHost& h) { return h.ID == req.ID; });
  if (it == hosts_.end()) return zb::Fail(Errorf(kErrHostNotFound, zb::Quote(req.ID)));
  it->Name = req.Name;
  it->Host = req.Host;
  it->User = req.User;
  it->AuthMethod = req.AuthMethod;
  it->AgentInvisible = req.AgentInvisible;
  it->Group = req.Group;
  it->Port = req.Port == 0 ? kDefaultPort : req.Port;
  // A new secret replaces the whole credential, so switching to a password
  // drops a stored key; no secret at all keeps the stored one.
  SshCredential given{req.Password, req.KeyPath, req.KeyData};
  if (!given.Empty()) credentials_[req.ID] = std::move(given);
  if (Status st = SaveChangeLocked(); !st) return zb::Fail(st.error());
  return domain::SshHostUpdateResp{};
}

Result<domain::SshHostRemoveResp> Actor::HostRemove(const PureContextPtr& c, const domain::SshHostRemoveReq& req) {
  if (Result<std::string> who = client::RequireSSHCaller(c->Identity()); !who) return zb::Fail(who.error());
  std::vector<session::SessionPtr> ended;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(hosts_.begin(), hosts_.end(), [&](const domain::SshHost& h) { return h.ID == req.ID; });
    if (it == hosts_.end()) return zb::Fail(Errorf(kErrHostNotFound, zb::Quote(req.ID)));
    hosts_.erase(it);
    credentials_.erase(req.ID);
    // The host's sessions end but stay listed, as not connected, until
    // they are closed.
    for (const auto& [id, s] : sessions_) {
      if (s->HostID() == req.ID) ended.push_back(s);
    }
    if (Status st = SaveChangeLocked(); !st) return zb::Fail(st.error());
  }
  for (const session::SessionPtr& s : ended) s->Close();
  if (tunnels_) tunnels_->CloseForHost(req.ID);
  return domain::SshHostRemoveResp{};
}

// Folders --------------------------------------------------------------------------------

Result<domain::SshFolderCreateResp> Actor::FolderCreate(const PureContextPtr& c,
                                                        const domain::SshFolderCreateReq& req) {
  if (Result<std::string> who = client::RequireSSHCaller(c->Identity()); !who) return zb::Fail(who.error());
  const std::string name = Trim(req.Name);
  if (name.empty()) return zb::Fail(std::string(kErrFolderNameRequired));
  std::lock_guard lk(mu_);
  const std::vector<std::string> shown = FolderNames(groups_, hosts_);
  if (std::find(shown.begin(), shown.end(), name) != shown.end()) {
    return zb::Fail(Errorf(kErrFolderExists, zb::Quote(name)));
  }
  groups_.push_back(name);
  if (Status st = SaveChangeLocked(); !st) return zb::Fail(st.error());
  return domain::SshFolderCreateResp{};
}

Result<domain::SshFolderRenameResp> Actor::FolderRename(const PureContextPtr& c,
                                                        const domain::SshFolderRenameReq& req) {
  if (Result<std::string> who = client::RequireSSHCaller(c->Identity()); !who) return zb::Fail(who.error());
  const std::string from = Trim(req.From);
  const std::string to = Trim(req.To);
  if (from.empty() || to.empty()) return zb::Fail(std::string(kErrFolderNameRequired));
  std::lock_guard lk(mu_);
  bool in_list = false, in_hosts = false;
  for (std::string& g : groups_) {
    if (g == from) {
      g = to;
      in_list = true;
    }
  }
  for (domain::SshHost& h : hosts_) {
    if (h.Group == from) {
      h.Group = to;
      in_hosts = true;
    }
  }
  if (!in_list && !in_hosts) return zb::Fail(Errorf(kErrFolderNotFound, zb::Quote(from)));
  // A folder only hosts named becomes an explicit one under its new name.
  if (!in_list) groups_.push_back(to);
  if (Status st = SaveChangeLocked(); !st) return zb::Fail(st.error());
  return domain::SshFolderRenameResp{};
}

Result<domain::SshFolderReorderResp> Actor::FolderReorder(const PureContextPtr& c,
                                                          const domain::SshFolderReorderReq& req) {
  if (Result<std::string> who = client::RequireSSHCaller(c->Identity()); !who) return zb::Fail(who.error());
  std::lock_guard lk(mu_);
  groups_ = req.Names;
  if (Status st = SaveChangeLocked(); !st) return zb::Fail(st.error());
  return domain::SshFolderReorderResp{};
}

Result<domain::SshFolderRemoveResp> Actor::FolderRemove(const PureContextPtr& c,
                                                        const domain::SshFolderRemoveReq& req) {
  if (Result<std::string> who = client::RequireSSHCaller(c->Identity()); !who) return zb::Fail(who.error());
  const std::string name = Trim(req.Name);
  std::lock_guard lk(mu_);
  std::erase(groups_, name);
  for (domain::SshHost& h : hosts_) {
    if (h.Group == name) h.Group.clear();
  }
  if (Status st = SaveChangeLocked(); !st) return zb::Fail(st.error());
  return domain::SshFolderRemoveResp{};
}

// Snippets and history ---------------------------------------------------------------------

Result<domain::SshCommandListResp> Actor::CommandList(const PureContextPtr& c, const domain::SshCommandListReq&) {
  if (Result<std::string> who = client::RequireSSHCaller(c->Identity()); !who) return zb::Fail(who.error());
  std::lock_guard lk(mu_);
  return domain::SshCommandListResp{commands_};
}

Result<domain::SshCommandCreateResp> Actor::CommandCreate(const PureContextPtr& c,
                                                          const domain::SshCommandCreateReq& req) {
  if (Result<std::string> who = client::RequireSSHCaller(c->Identity()); !who) return zb::Fail(who.error());
  if (Trim(req.Name).empty()) return zb::Fail(std::string(kErrCommandNameRequired));
  domain::SshCommandSnippet snippet{zarvo::identity::NewUUID(), req.Name, req.Content, req.Category};
  std::lock_guard lk(mu_);
  commands_.push_back(snippet);
  if (Status st = SaveChangeLocked(); !st) return zb::Fail(st.error());
  return domain::SshCommandCreateResp{std::move(snippet)};
}

Result<domain::SshCommandUpdateResp> Actor::CommandUpdate(const PureContextPtr& c,
                                                          const domain::SshCommandUpdateReq& req) {
  if (Result<std::string> who = client::RequireSSHCaller(c->Identity()); !who) return zb::Fail(who.error());
  std::lock_guard lk(mu_);
  auto it = std::find_if(commands_.begin(), commands_.end(),
                         [&](const domain::SshCommandSnippet& s) { return s.ID == req.ID; });
  if (it == commands_.end()) return zb::Fail(Errorf(kErrCommandNotFound, zb::Quote(req.ID)));
  it->Name = req.Name;
  it->Content = req.Content;
  it->Category = req.Category;
  if (Status st = SaveChangeLocked(); !st) return zb::Fail(st.error());
  return domain::SshCommandUpdateResp{};
}

Result<domain::SshCommandRemoveResp> Actor::CommandRemove(const PureContextPtr& c,
                                                          const domain::SshCommandRemoveReq& req) {
  if (Result<std::string> who = client::RequireSSHCaller(c->Identity()); !who) return zb::Fail(who.error());
  std::lock_guard lk(mu_);
  auto it = std::find_if(commands_.begin(), commands_.end(),
                         [&](const domain::SshCommandSnippet& s) { return s.ID == req.ID; });
  if (it == commands_.end()) return zb::Fail(Errorf(kErrCommandNotFound, zb::Quote(req.ID)));
  commands_.erase(it);
  if (Status st = SaveChangeLocked(); !st) return zb::Fail(st.error());
  return domain::SshCommandRemoveResp{};
}

Result<domain::SshHistoryListResp> Actor::HistoryList(const PureContextPtr& c, const domain::SshHistoryListReq& req) {
  if (Result<std::string> who = client::RequireSSHCaller(c->Identity()); !who) return zb::Fail(who.error());
  std::lock_guard lk(mu_);
  return domain::SshHistoryListResp{HistoryHead(history_, req.Limit)};
}

// Commands ---------------------------------------------------------------------------------

Result<domain::SshExecResp> Actor::Exec(const PureContextPtr& c, const domain::SshExecReq& req) {
  const wendrel::id::Identity who = c->Identity();
  Result<std::string> caller_key = client::RequireSSHToolCaller(who);
  if (!caller_key) return zb::Fail(caller_key.error());
  domain::SshHost host;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(hosts_.begin(), hosts_.end(), [&](const domain::SshHost& h) { return h.ID == req.HostID; });
    // A host hidden from the caller does not exist for it.
    if (it == hosts_.end() || !client::HostVisibleToCaller(who, hosts_, req.HostID)) {
      return zb::Fail(Errorf(kErrHostNotFound, zb::Quote(req.HostID)));
    }
    if (Trim(req.Command).empty()) return zb::Fail(std::string(kErrCommandRequired));
    host = WithCredentialLocked(*it);
  }
  const wendrel::concurrency::BlockingScope blocking;  // a dial and a command can take long
  return exec_->Run(*caller_key, host, req.Command, req.Timeout);
}

// Host keys ---------------------------------------------------------------------------------

Result<domain::SshHost> Actor::AdminHost(const PureContextPtr& c, const std::string& id) {
  if (Result<std::string> admin = client::RequireSSHCaller(c->Identity()); !admin) return zb::Fail(admin.error());
  std::lock_guard lk(mu_);
  auto it = std::find_if(hosts_.begin(), hosts_.end(), [&](const domain::SshHost& h) { return h.ID == id; });
  if (it == hosts_.end()) return zb::Fail(Errorf(kErrHostNotFound, zb::Quote(id)));
  return *it;
}

Result<SshHostKey> Actor::HostKeyGet(const PureContextPtr& c, const SshHostKeyGetReq& req) {
  Result<domain::SshHost> host = AdminHost(c, req.HostID);
  if (!host) return zb::Fail(host.error());
  const wendrel::concurrency::BlockingScope blocking;  // a connection out
  Result<client::HostKey> key = client::FetchHostKey(*host);
  if (!key) return zb::Fail(key.error());
  return SshHostKey{.HostID = req.HostID, .Type = key->type, .Fingerprint = key->fingerprint, .Known = key->known};
}

Result<SshHostKey> Actor::HostKeyTrust(const PureContextPtr& c, const SshHostKeyTrustReq& req) {
  Result<domain::SshHost> host = AdminHost(c, req.HostID);
  if (!host) return zb::Fail(host.error());
  if (Trim(req.Fingerprint).empty()) return zb::Fail(std::string(kErrFingerprintRequired));
  const wendrel::concurrency::BlockingScope blocking;
  Result<client::HostKey> key = client::TrustHostKey(*host, req.Fingerprint);
  if (!key) return zb::Fail(key.error());
  if (logger_) logger_->Info("sshmanager: host key trusted", {"host", req.HostID, "fingerprint", key->fingerprint});
  return SshHostKey{.HostID = req.HostID, .Type = key->type, .Fingerprint = key->fingerprint, .Known = key->known};
}

domain::SshHost Actor::WithCredentialLocked(const domain::SshHost& host) const {
  domain::SshHost out = host;
  if (auto cred = credentials_.find(host.ID); cred != credentials_.end()) {
    out.Password = cred->second.Password;
    out.KeyPath = cred->second.KeyPath;
    out.KeyData = cred->second.KeyData;
  }
  return out;
}

// Status -----------------------------------------------------------------------------------

domain::SshStatus Actor::ReadStatus(const domain::SshHost& host) const {
  Result<std::unique_ptr<client::Client>> conn = client::Client::Dial(host);
  if (!conn) return status::NotConnected(host);
  return status::Collect(**conn, host, clock_->Now().UTC().FormatRFC3339());
}

Result<domain::SshStatusResp> Actor::StatusGet(const PureContextPtr& c, const domain::SshStatusReq& req) {
  const wendrel::id::Identity who = c->Identity();
  if (Result<std::string> key = client::RequireSSHToolCaller(who); !key) return zb::Fail(key.error());
  domain::SshHost host;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(hosts_.begin(), hosts_.end(), [&](const domain::SshHost& h) { return h.ID == req.HostID; });
    if (it == hosts_.end() || !client::HostVisibleToCaller(who, hosts_, req.HostID)) {
      return zb::Fail(Errorf(kErrHostNotFound, zb::Quote(req.HostID)));
    }
    host = WithCredentialLocked(*it);
  }
  const wendrel::concurrency::BlockingScope blocking;
  return domain::SshStatusResp{ReadStatus(host)};
}

Result<domain::SshStatusListResp> Actor::StatusList(const PureContextPtr& c, const domain::SshStatusListReq&) {
  const wendrel::id::Identity who = c->Identity();
  if (Result<std::string> key = client::RequireSSHToolCaller(who); !key) return zb::Fail(key.error());
  std::vector<domain::SshHost> hosts;
  {
    std::lock_guard lk(mu_);
    for (const domain::SshHost& h : hosts_) {
      if (client::HostVisibleToCaller(who, hosts_, h.ID)) hosts.push_back(WithCredentialLocked(h));
    }
  }
  const wendrel::concurrency::BlockingScope blocking;
  domain::SshStatusListResp resp;
  for (const domain::SshHost& h : hosts) resp.Items.push_back(ReadStatus(h));
  return resp;
}

// Port forwards -----------------------------------------------------------------------------

Result<domain::SshTunnelOpenResp> Actor::TunnelOpen(const PureContextPtr& c, const domain::SshTunnelOpenReq& req) {
  const wendrel::id::Identity who = c->Identity();
  Result<std::string> caller_key = client::RequireSSHToolCaller(who);
  if (!caller_key) return zb::Fail(caller_key.error());
  const std::string target = Trim(req.TargetAddr);
  domain::SshHost host;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(hosts_.begin(), hosts_.end(), [&](const domain::SshHost& h) { return h.ID == req.HostID; });
    if (it == hosts_.end() || !client::HostVisibleToCaller(who, hosts_, req.HostID)) {
      return zb::Fail(Errorf(kErrHostNotFound, zb::Quote(req.HostID)));
    }
    if (Status st = tunnel::ValidateTargetAddr(target); !st) return zb::Fail(st.error());
    host = WithCredentialLocked(*it);
  }
  Result<tunnel::Opened> opened = tunnels_->Open(*caller_key, host, target);
  if (!opened) return zb::Fail(opened.error());
  return domain::SshTunnelOpenResp{.LocalAddr = opened->local_addr, .RefCount = opened->ref_count};
}

Result<domain::SshTunnelCloseResp> Actor::TunnelClose(const PureContextPtr& c, const domain::SshTunnelCloseReq& req) {
  const wendrel::id::Identity who = c->Identity();
  Result<std::string> caller_key = client::RequireSSHToolCaller(who);
  if (!caller_key) return zb::Fail(caller_key.error());
  {
    // A removed host counts as visible, so its forwards can still be
    // released.
    std::lock_guard lk(mu_);
    if (!client::HostVisibleToCaller(who, hosts_, req.HostID)) {
      return zb::Fail(Errorf(kErrHostNotFound, zb::Quote(req.HostID)));
    }
  }
  return tunnels_->Release(*caller_key, req.HostID, Trim(req.TargetAddr));
}

Result<domain::SshTunnelListResp> Actor::TunnelList(const PureContextPtr& c, const domain::SshTunnelListReq&) {
  const wendrel::id::Identity who = c->Identity();
  if (Result<std::string> key = client::RequireSSHToolCaller(who); !key) return zb::Fail(key.error());
  std::vector<domain::SshTunnelInfo> all = tunnels_->List();
  domain::SshTunnelListResp resp;
  std::lock_guard lk(mu_);
  for (domain::SshTunnelInfo& t : all) {
    if (client::HostVisibleToCaller(who, hosts_, t.HostID)) resp.Items.push_back(std::move(t));
  }
  return resp;
}

Result<std::string> Actor::ResolvePersistTunnel(std::string_view ref, std::string_view target_addr) {
  const std::string target = Trim(target_addr);
  domain::SshHost host;
  {
    std::lock_guard lk(mu_);
    // Hosts that could not be read are not "not found": say why.
    if (doc_ && doc_->Unreadable()) return zb::Fail(*doc_->Unreadable());
    auto it = std::find_if(hosts_.begin(), hosts_.end(), [&](const domain::SshHost& h) { return h.ID == ref; });
    if (it == hosts_.end()) return zb::Fail(Errorf(kErrTunnelRefNotFound, zb::Quote(ref)));
    if (Status st = tunnel::ValidateTargetAddr(target); !st) return zb::Fail(st.error());
    host = WithCredentialLocked(*it);
  }
  // Each resolution takes a reference of the storage layer's own, which
  // nothing releases: the forward lives until its host goes or the actor
  // stops.
  Result<tunnel::Opened> opened = tunnels_->Open(std::string(tunnel::kStorageHolder), host, target);
  if (!opened) return zb::Fail(opened.error());
  return opened->local_addr;
}

}  // namespace quillnest::sshmanager
