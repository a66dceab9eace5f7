// The SSH manager: the user's saved SSH hosts with their credentials, the
// folders that group them, command snippets and the history of typed
// shell commands, kept as one stored document "sshmanager" in the store
// "sshmanager".
//
// Guarantees:
//   - secrets (passwords, key paths, key texts) live only in the
//     credentials map, never in a host record: a stored host record that
//     still carries one is rewritten once with it moved; they are sealed
//     under the key file before they are written and never answered by a
//     call; views carry only HasCredential;
//   - administrator calls pass only the role "admin" with a subject; the
//     host list also answers agents, without hosts hidden from them and
//     with connection details blanked;
//   - every change is saved before its call answers, and two changes never
//     interleave; a failed save reports "save failed: ..." and the change
//     stays in memory for the next save;
//   - a stored document that could not be read is kept aside before the
//     first write; the actor then runs with an empty state.
//
//   - shell sessions are shared by every caller that may use their host;
//     a host hidden from a caller hides its sessions too, which then
//     answer "session ... not found" as missing ones do. Only shell_close
//     removes a session; one that ended stays listed as not connected.
//   - a line typed while the shell asks for a password is never recorded
//     in the history.
//   - port forwards are shared per host and target and counted per caller
//     key; the storage layer's resolutions hold references of their own
//     that nothing releases. A removed host's forwards end with it, and all
//     end when the actor stops.
//
// Concurrency: every call is stateless and runs on its own task. `mu_`
// guards the saved state, the store handles, the unreadable guard and the
// session table; a change and its save happen under it. No dial, command
// or close runs under it: a command copies its host or session under `mu_`
// and runs after releasing it. `mu_` is taken before a session's lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/actor/sshmanager/api.h"
#include "pkg/actor/sshmanager/exec/exec.h"
#include "pkg/actor/sshmanager/host_keys.h"
#include "pkg/actor/sshmanager/saved.h"
#include "pkg/actor/sshmanager/session/session.h"
#include "pkg/actor/sshmanager/transfer/transfer.h"
#include "pkg/domain/gen/sshmanager_part3.h"
#include "pkg/domain/gen/sshmanager_part4.h"
#include "pkg/domain/gen/sshmanager_part5.h"
#include "pkg/domain/gen/filesystem.h"
#include "pkg/persist/persist.h"
#include "pkg/persist/document/document.h"
#include "wendrel/actor/emitter.h"
#include "wendrel/actor/host.h"
#include "zarvo/base/error.h"

namespace quillnest::vault {
class KeyVault;
}

namespace quillnest::sshmanager::remotefs {
class RemoteFS;
}

namespace quillnest::sshmanager::tunnel {
class Table;
}

namespace quillnest::sshmanager {

struct Options {
  // How to open the store.
  persist::PersistConfig store;
  // An open store to use instead (tests); `store` is then not read.
  std::shared_ptr<persist::Persist> opened;
  // The file holding the secret that seals stored credentials.
  std::string key_file;
  // Where transfers stage their temporary archives (tests).
  transfer::Options transfer;
};

// The store "sshmanager" of the configured backend under the actors' data
// folder, and the key file beside it.
Options OptionsFromConfig();

class Actor final : public wendrel::actor::Host, public persist::Persistent {
 public:
  explicit Actor(Options options);
  ~Actor() override;

  std::string Type() const override { return "sshmanager"; }
  // Opens the store (its error fails the start) and loads (a failure is
  // logged and leaves an empty state).
  zarvo::base::Status OnInit(const wendrel::actor::ContextPtr& ctx) override;
  zarvo::base::Status OnStart(const wendrel::actor::ContextPtr& ctx) override;
  // Ends the idle sweep, closes the cached command connections and the
  // port forwards, and detaches the storage layer's tunnel resolver.
  zarvo::base::Status OnStop(const wendrel::actor::ContextPtr& ctx) override;

  zarvo::base::Status Load() override;
  zarvo::base::Status Save() override;

 private:
  using PureContextPtr = wendrel::actor::PureContextPtr;

  // REQUIRES: mu_ held.
  zarvo::base::Status OpenLocked();
  zarvo::base::Status LoadLocked();
  zarvo::base::Status SaveLocked();
  // The save after a change, with the handlers' error text. REQUIRES: mu_ held.
  zarvo::base::Status SaveChangeLocked();

  zarvo::base::Result<domain::SshHostListResp> HostList(const PureContextPtr& c, const domain::SshHostListReq& req);
  zarvo::base::Result<domain::SshHostCreateResp> HostCreate(const PureContextPtr& c,
                                                            const domain::SshHostCreateReq& req);
  zarvo::base::Result<domain::SshHostUpdateResp> HostUpdate(const PureContextPtr& c,
                                                            const domain::SshHostUpdateReq& req);
  zarvo::base::Result<domain::SshHostRemoveResp> HostRemove(const PureContextPtr& c,
                                                            const domain::SshHostRemoveReq& req);
  zarvo::base::Result<domain::SshFolderCreateResp> FolderCreate(const PureContextPtr& c,
                                                                const domain::SshFolderCreateReq& req);
  zarvo::base::Result<domain::SshFolderRenameResp> FolderRename(const PureContextPtr& c,
                                                                const domain::SshFolderRenameReq& req);
  zarvo::base::Result<domain::SshFolderReorderResp> FolderReorder(const PureContextPtr& c,
                                                                  const domain::SshFolderReorderReq& req);
  zarvo::base::Result<domain::SshFolderRemoveResp> FolderRemove(const PureContextPtr& c,
                                                                const domain::SshFolderRemoveReq& req);
  zarvo::base::Result<domain::SshCommandListResp> CommandList(const PureContextPtr& c,
                                                              const domain::SshCommandListReq& req);
  zarvo::base::Result<domain::SshCommandCreateResp> CommandCreate(const PureContextPtr& c,
                                                                  const domain::SshCommandCreateReq& req);
  zarvo::base::Result<domain::SshCommandUpdateResp> CommandUpdate(const PureContextPtr& c,
                                                                  const domain::SshCommandUpdateReq& req);
  zarvo::base::Result<domain::SshCommandRemoveResp> CommandRemove(const PureContextPtr& c,
                                                                  const domain::SshCommandRemoveReq& req);
  zarvo::base::Result<domain::SshHistoryListResp> HistoryList(const PureContextPtr& c,
                                                              const domain::SshHistoryListReq& req);
  zarvo::base::Result<domain::SshExecResp> Exec(const PureContextPtr& c, const domain::SshExecReq& req);
  zarvo::base::Result<domain::SshStatusResp> StatusGet(const PureContextPtr& c, const domain::SshStatusReq& req);
  zarvo::base::Result<domain::SshStatusListResp> StatusList(const PureContextPtr& c,
                                                            const domain::SshStatusListReq& req);
  // The key a saved host's server presents, and its trust (administrators).
  zarvo::base::Result<SshHostKey> HostKeyGet(const PureContextPtr& c, const SshHostKeyGetReq& req);
  zarvo::base::Result<SshHostKey> HostKeyTrust(const PureContextPtr& c, const SshHostKeyTrustReq& req);
  // The saved host `id` as an administrator reaches it, credential left out.
  zarvo::base::Result<domain::SshHost> AdminHost(const PureContextPtr& c, const std::string& id);

  // Shell sessions.
  zarvo::base::Result<domain::SshSessionListResp> SessionList(const PureContextPtr& c,
                                                              const domain::SshSessionListReq& req);
  zarvo::base::Result<domain::SshShellOpenResp> ShellOpen(const PureContextPtr& c, const domain::SshShellOpenReq& req);
  zarvo::base::Result<domain::SshShellCloseResp> ShellClose(const PureContextPtr& c,
                                                            const domain::SshShellCloseReq& req);
  zarvo::base::Result<domain::SshShellInputResp> ShellInput(const PureContextPtr& c,
                                                            const domain::SshShellInputReq& req);
  zarvo::base::Result<domain::SshShellResizeResp> ShellResize(const PureContextPtr& c,
                                                              const domain::SshShellResizeReq& req);
  zarvo::base::Status ShellStream(const PureContextPtr& c, const domain::SshShellStreamReq& req,
                                  const wendrel::actor::EmitterPtr& out);
  zarvo::base::Result<domain::SshShellRunResp> ShellRun(const PureContextPtr& c, const domain::SshShellRunReq& req);

  // Remote files and transfers.
  zarvo::base::Result<domain::SshFileListResp> FileList(const PureContextPtr& c, const domain::SshFileListReq& req);
  zarvo::base::Result<domain::SshFileReadResp> FileRead(const PureContextPtr& c, const domain::SshFileReadReq& req);
  zarvo::base::Result<domain::SshFileWriteResp> FileWrite(const PureContextPtr& c, const domain::SshFileWriteReq& req);
  zarvo::base::Result<domain::SshFileWriteBase64Resp> FileWriteBase64(const PureContextPtr& c,
                                                                      const domain::SshFileWriteBase64Req& req);
  zarvo::base::Result<domain::SshFileMkdirResp> FileMkdir(const PureContextPtr& c, const domain::SshFileMkdirReq& req);
  zarvo::base::Result<domain::SshFileDeleteResp> FileDelete(const PureContextPtr& c,
                                                            const domain::SshFileDeleteReq& req);
  zarvo::base::Result<domain::SshFileRenameResp> FileRename(const PureContextPtr& c,
                                                            const domain::SshFileRenameReq& req);
  zarvo::base::Result<domain::SshFileChmodResp> FileChmod(const PureContextPtr& c, const domain::SshFileChmodReq& req);
  zarvo::base::Result<domain::SshFileDownloadResp> FileDownload(const PureContextPtr& c,
                                                                const domain::SshFileDownloadReq& req);
  zarvo::base::Result<domain::ArchiveExportResp> ArchiveExport(const PureContextPtr& c,
                                                               const domain::SshArchiveExportReq& req);
  zarvo::base::Result<domain::ArchiveImportResp> ArchiveImport(const PureContextPtr& c,
                                                               const domain::SshArchiveImportReq& req);
  zarvo::base::Result<domain::SshDownloadResp> Download(const PureContextPtr& c, const domain::SshDownloadReq& req);
  zarvo::base::Result<domain::SshUploadResp> Upload(const PureContextPtr& c, const domain::SshUploadReq& req);

  // Port forwards.
  zarvo::base::Result<domain::SshTunnelOpenResp> TunnelOpen(const PureContextPtr& c,
                                                            const domain::SshTunnelOpenReq& req);
  zarvo::base::Result<domain::SshTunnelCloseResp> TunnelClose(const PureContextPtr& c,
                                                              const domain::SshTunnelCloseReq& req);
  zarvo::base::Result<domain::SshTunnelListResp> TunnelList(const PureContextPtr& c,
                                                            const domain::SshTunnelListReq& req);
  // The storage layer's resolution of a saved host's id and a target to
  // the local address of their forward. No caller check applies: only
  // code in this process reaches it.
  zarvo::base::Result<std::string> ResolvePersistTunnel(std::string_view ref, std::string_view target);

  // The caller check and lookup every session call starts with: a missing
  // session and one whose host is hidden from the caller answer alike.
  zarvo::base::Result<session::SessionPtr> ToolSession(const PureContextPtr& c, const std::string& id);
  // The file system of a connected session, for one call.
  zarvo::base::Result<std::unique_ptr<remotefs::RemoteFS>> GetFilesystem(const PureContextPtr& c,
                                                                         const std::string& id);
  void EmitSessionEvent(const PureContextPtr& c, std::string_view kind, const session::Session& s);
  // Records the commands that typed input completed, unless they answer a
  // password prompt.
  void RecordHistory(session::Session& s, std::string_view input, bool secret);

  // A copy of `host` with its stored secrets filled in. REQUIRES: mu_ held.
  domain::SshHost WithCredentialLocked(const domain::SshHost& host) const;
  // Dials `host` and reads its health; not connected when the dial fails.
  domain::SshStatus ReadStatus(const domain::SshHost& host) const;

  const Options options_;
  wendrel::actor::LoggerPtr logger_;  // set by OnInit

  std::mutex mu_;
  std::shared_ptr<persist::Persist> store_;  // guarded by mu_; opened on first need
  std::shared_ptr<vault::KeyVault> vault_;   // guarded by mu_; opened on first need
  // The document; guarded by mu_, made once the store and vault are open.
  std::unique_ptr<persist::document::Stored<ManagerSnapshot>> doc_;
  std::vector<domain::SshHost> hosts_;                   // guarded by mu_; creation order, no secrets
  std::map<std::string, SshCredential> credentials_;     // guarded by mu_; by host id, in the clear
  std::vector<domain::SshCommandSnippet> commands_;      // guarded by mu_; creation order
  std::vector<std::string> history_;                     // guarded by mu_; newest first
  std::vector<std::string> groups_;                      // guarded by mu_; explicit folders
  std::map<std::string, session::SessionPtr> sessions_;  // guarded by mu_; by session id

  wendrel::actor::ClockPtr clock_;              // set by OnInit
  std::shared_ptr<exec::ExecCache> exec_;       // set by OnStart; has its own lock
  std::unique_ptr<exec::IdleSweeper> sweeper_;  // set by OnStart; has its own lock
  std::shared_ptr<tunnel::Table> tunnels_;      // set by OnStart; has its own lock

  // What the installed tunnel resolver reaches: this actor while it runs,
  // null after it stopped. A resolution holds `mu` shared for its whole
  // run, so stopping waits for resolutions in flight.
  struct ResolverSlot {
    std::shared_mutex mu;
    Actor* actor = nullptr;  // guarded by mu
  };
  const std::shared_ptr<ResolverSlot> resolver_ = std::make_shared<ResolverSlot>();
};

}  // namespace quillnest::sshmanager
