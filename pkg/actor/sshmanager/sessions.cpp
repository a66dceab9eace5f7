// The SSH manager's shell sessions, remote files and transfers: the caller
// checks and session lookups in front of the session, file and transfer
// libraries.
#include <fmt/format.h>

#include "pkg/actor/sshmanager/client/access.h"
#include "pkg/actor/sshmanager/remotefs/file_ops.h"
#include "pkg/actor/sshmanager/remotefs/remote_fs.h"
#include "pkg/actor/sshmanager/session/shell_run.h"
#include "pkg/actor/sshmanager/sshmanager.h"
#include "pkg/actor/sshmanager/transfer/transfer.h"
#include "wendrel/actor/context.h"
#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/select.h"
#include "wendrel/concurrency/signal.h"
#include "zarvo/base/text.h"
#include "zarvo/identity/uuid.h"

namespace quillnest::sshmanager {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
using zb::Result;
using zb::Status;

namespace {

constexpr std::string_view kErrSessionNotFound = "session {} not found";
constexpr std::string_view kErrNotConnected = "session {} is not connected";
constexpr std::string_view kErrShellHostNotFound = "host {} not found";

zb::Error NotConnected(const std::string& id) {
  return zb::Error(fmt::format(fmt::runtime(kErrNotConnected), zb::Quote(id)));
}

}  // namespace

// Lookups ------------------------------------------------------------------------------

Result<session::SessionPtr> Actor::ToolSession(const PureContextPtr& c, const std::string& id) {
  const wendrel::id::Identity who = c->Identity();
  if (Result<std::string> key = client::RequireSSHToolCaller(who); !key) return zb::Fail(key.error());
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || !client::HostVisibleToCaller(who, hosts_, it->second->HostID())) {
    return zb::Fail(fmt::format(fmt::runtime(kErrSessionNotFound), zb::Quote(id)));
  }
  return it->second;
}

Result<std::unique_ptr<remotefs::RemoteFS>> Actor::GetFilesystem(const PureContextPtr& c, const std::string& id) {
  Result<session::SessionPtr> s = ToolSession(c, id);
  if (!s) return zb::Fail(s.error());
  std::shared_ptr<client::Client> conn = (*s)->IsConnected() ? (*s)->Connection() : nullptr;
  if (!conn) return zb::Fail(NotConnected(id));
  const wc::BlockingScope blocking;
  return remotefs::Open(conn);
}

void Actor::EmitSessionEvent(const PureContextPtr& c, std::string_view kind, const session::Session& s) {
  domain::SshManagerEvent ev;
  ev.Kind = std::string(kind);
  ev.SessionID = s.ID();
  ev.HostID = s.HostID();
  ev.HostName = s.HostName();
  (void)c->EmitEvent(kEventSshManager, zarvo::schema::Any(std::move(ev)));
}

// Sessions ------------------------------------------------------------------------------

Result<domain::SshSessionListResp> Actor::SessionList(const PureContextPtr& c, const domain::SshSessionListReq&) {
  const wendrel::id::Identity who = c->Identity();
  if (Result<std::string> key = client::RequireSSHToolCaller(who); !key) return zb::Fail(key.error());
  domain::SshSessionListResp resp;
  std::lock_guard lk(mu_);
  const bool admin = client::IsAdminSSHCaller(who);
  for (const auto& [id, s] : sessions_) {
    if (!admin && !client::HostVisibleToCaller(who, hosts_, s->HostID())) continue;
    domain::SshSessionInfo info;
    info.SessionID = id;
    info.HostID = s->HostID();
    info.HostName = s->HostName();
    info.Connected = s->IsConnected();
    if (admin) {
      info.HostAddr = s->HostAddr();
      info.User = s->User();
    }
    resp.Items.push_back(std::move(info));
  }
  return resp;
}

Result<domain::SshShellOpenResp> Actor::ShellOpen(const PureContextPtr& c, const domain::SshShellOpenReq& req) {
  const wendrel::id::Identity who = c->Identity();
  if (Result<std::string> key = client::RequireSSHToolCaller(who); !key) return zb::Fail(key.error());
  domain::SshHost host;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(hosts_.begin(), hosts_.end(), [&](const domain::SshHost& h) { return h.ID == req.HostID; });
    if (it == hosts_.end() || !client::HostVisibleToCaller(who, hosts_, req.HostID)) {
      return zb::Fail(fmt::format(fmt::runtime(kErrShellHostNotFound), zb::Quote(req.HostID)));
    }
    host = WithCredentialLocked(*it);
  }
  Result<session::SessionPtr> opened;
  {
    const wc::BlockingScope blocking;  // a dial can take long
    opened = session::Session::Open(host, zarvo::identity::NewUUID(), req.InitialCols, req.InitialRows);
  }
  // A host that cannot be reached is an answer, not a failed call.
  if (!opened) return domain::SshShellOpenResp{"", false, opened.error().Text()};
  {
    std::lock_guard lk(mu_);
    sessions_[(*opened)->ID()] = *opened;
  }
  EmitSessionEvent(c, kEventOpenSession, **opened);
  return domain::SshShellOpenResp{(*opened)->ID(), true, ""};
}

Result<domain::SshShellCloseResp> Actor::ShellClose(const PureContextPtr& c, const domain::SshShellCloseReq& req) {
  Result<session::SessionPtr> s = ToolSession(c, req.SessionID);
  if (!s) return zb::Fail(s.error());
  {
    std::lock_guard lk(mu_);
    // Two closes at once: only the one that removes it goes on.
    auto it = sessions_.find(req.SessionID);
    if (it == sessions_.end() || it->second != *s) {
      return zb::Fail(fmt::format(fmt::runtime(kErrSessionNotFound), zb::Quote(req.SessionID)));
    }
    sessions_.erase(it);
  }
  (*s)->Close();
  EmitSessionEvent(c, kEventCloseSession, **s);
  return domain::SshShellCloseResp{};
}

Result<domain::SshShellInputResp> Actor::ShellInput(const PureContextPtr& c, const domain::SshShellInputReq& req) {
  Result<session::SessionPtr> s = ToolSession(c, req.SessionID);
  if (!s) return zb::Fail(s.error());
  if (!(*s)->IsConnected()) return zb::Fail(NotConnected(req.SessionID));
  const bool secret = (*s)->AwaitsSecret();
  if (Status st = (*s)->Write(req.Data); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "write input: {}", st.error().Text()));
  }
  RecordHistory(**s, req.Data, secret);
  return domain::SshShellInputResp{};
}

void Actor::RecordHistory(session::Session& s, std::string_view input, bool secret) {
  const std::vector<std::string> lines = s.TakeTypedLines(input);
  if (secret || lines.empty()) return;
  std::lock_guard lk(mu_);
  bool changed = false;
  for (const std::string& line : lines) {
    const std::string cmd = SanitizeHistoryCmd(line);
    if (cmd.empty()) continue;
    history_ = PushHistoryCmd(std::move(history_), cmd, kHistoryLimit);
    changed = true;
  }
  // The history is a convenience: a failed save is not the typist's error.
  if (changed) (void)SaveLocked();
}

Result<domain::SshShellResizeResp> Actor::ShellResize(const PureContextPtr& c, const domain::SshShellResizeReq& req) {
  Result<session::SessionPtr> s = ToolSession(c, req.SessionID);
  if (!s) return zb::Fail(s.error());
  if (!(*s)->IsConnected()) return zb::Fail(NotConnected(req.SessionID));
  if (Status st = (*s)->Resize(req.Cols, req.Rows); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "window change: {}", st.error().Text()));
  }
  return domain::SshShellResizeResp{};
}

namespace {

domain::SshShellStreamChunk DataChunk(const session::Chunk& c, bool replay) {
  domain::SshShellStreamChunk out;
  out.Data = zarvo::schema::Bytes(*c);
  out.Replay = replay;
  return out;
}

domain::SshShellStreamChunk ExitedChunk() {
  domain::SshShellStreamChunk out;
  out.Exited = true;
  return out;
}

// Feeds one stream from its queue as chunks arrive, holding no thread
// while it waits: each time the queue has something, one job hands out
// what is there and arms the queue again.
struct StreamPump : std::enable_shared_from_this<StreamPump> {
  session::SubscriberPtr queue;
  std::function<void()> unsubscribe;
  wa::EmitterPtr out;
  wa::Emitter::EndFunc end;
  std::atomic<bool> ended{false};

  void Arm() {
    queue->WhenReady([self = shared_from_this()] { wc::Go([self] { self->Run(); }); });
  }
  void Finish(Status outcome) {
    if (ended.exchange(true)) return;
    queue->ClearReady();  // the callback holds this pump
    unsubscribe();
    end(std::move(outcome));
  }
  void Run() {
    if (ended.load()) return;
    while (std::optional<session::Chunk> c = queue->TryPop()) {
      if (Status st = out->Send(zarvo::schema::Any(DataChunk(*c, false))); !st) return Finish(std::move(st));
    }
    if (queue->Ended()) {
      Status st = out->Send(zarvo::schema::Any(ExitedChunk()));
      return Finish(st ? Status() : st);
    }
    Arm();
  }
};

}  // namespace

Status Actor::ShellStream(const PureContextPtr& c, const domain::SshShellStreamReq& req, const wa::EmitterPtr& out) {
  Result<session::SessionPtr> s = ToolSession(c, req.SessionID);
  if (!s) return zb::Fail(s.error());
  session::Broadcaster::Subscription sub = (*s)->Out().Subscribe();
  auto unsubscribe = [weak = std::weak_ptr<session::Session>(*s), q = sub.queue] {
    if (session::SessionPtr live = weak.lock()) live->Out().Unsubscribe(q);
  };
  for (const session::Chunk& chunk : sub.replay) {
    if (out->Done().IsSet()) {
      unsubscribe();
      return {};
    }
    if (Status st = out->Send(zarvo::schema::Any(DataChunk(chunk, true))); !st) {
      unsubscribe();
      return st;
    }
  }
  if (wa::Emitter::EndFunc end = out->Detach()) {
    auto pump = std::make_shared<StreamPump>();
    pump->queue = sub.queue;
    pump->unsubscribe = unsubscribe;
    pump->out = out;
    pump->end = std::move(end);
    // The reader leaving ends the stream without an error.
    out->Done().OnNotify([weak = std::weak_ptr<StreamPump>(pump)] {
      if (auto p = weak.lock()) p->Finish({});
    });
    pump->Arm();
    return {};
  }
  // A caller whose stream cannot outlive the handler: wait here.
  struct Unsub {
    std::function<void()> f;
    ~Unsub() { f(); }
  } at_exit{unsubscribe};
  for (;;) {
    wc::Signal ready;
    sub.queue->WhenReady([ready] { ready.Notify(); });
    wc::Select({ready, out->Done()});
    if (out->Done().IsSet()) return {};
    while (std::optional<session::Chunk> chunk = sub.queue->TryPop()) {
      if (Status st = out->Send(zarvo::schema::Any(DataChunk(*chunk, false))); !st) return st;
    }
    if (sub.queue->Ended()) return out->Send(zarvo::schema::Any(ExitedChunk()));
  }
}

Result<domain::SshShellRunResp> Actor::ShellRun(const PureContextPtr& c, const domain::SshShellRunReq& req) {
  Result<session::SessionPtr> s = ToolSession(c, req.SessionID);
  if (!s) return zb::Fail(s.error());
  if (!(*s)->IsConnected()) return zb::Fail(NotConnected(req.SessionID));
  const wc::BlockingScope blocking;  // waits for the command's end
  return session::RunInShell(**s, req.Command, req.TimeoutMs);
}

// Files ----------------------------------------------------------------------------------

Result<domain::SshFileListResp> Actor::FileList(const PureContextPtr& c, const domain::SshFileListReq& req) {
  auto fs = GetFilesystem(c, req.SessionID);
  if (!fs) return zb::Fail(fs.error());
  const wc::BlockingScope blocking;
  return remotefs::ListFiles(**fs, req.Path);
}

Result<domain::SshFileReadResp> Actor::FileRead(const PureContextPtr& c, const domain::SshFileReadReq& req) {
  auto fs = GetFilesystem(c, req.SessionID);
  if (!fs) return zb::Fail(fs.error());
  const wc::BlockingScope blocking;
  return remotefs::ReadFile(**fs, req.Path);
}

Result<domain::SshFileWriteResp> Actor::FileWrite(const PureContextPtr& c, const domain::SshFileWriteReq& req) {
  auto fs = GetFilesystem(c, req.SessionID);
  if (!fs) return zb::Fail(fs.error());
  const wc::BlockingScope blocking;
  if (Status st = remotefs::WriteFile(**fs, req.Path, req.Content); !st) return zb::Fail(st.error());
  return domain::SshFileWriteResp{};
}

Result<domain::SshFileWriteBase64Resp> Actor::FileWriteBase64(const PureContextPtr& c,
                                                              const domain::SshFileWriteBase64Req& req) {
  constexpr std::string_view kCall = "sshmanager.file_write_base64";
  if (req.Path.empty()) return zb::Fail(fmt::format("{}: path is required", kCall));
  Result<std::string> bytes = remotefs::DecodeBase64Content(req.Content);
  if (!bytes) {
    const std::string inner = "invalid base64 content: " + bytes.error().Text();
    return zb::Fail(zb::Wrapf(bytes.error(), "{}: {}", kCall, inner));
  }
  auto fs = GetFilesystem(c, req.SessionID);
  if (!fs) return zb::Fail(fs.error());
  const wc::BlockingScope blocking;
  if (Status st = remotefs::WriteFile(**fs, req.Path, *bytes); !st) return zb::Fail(st.error());
  return domain::SshFileWriteBase64Resp{};
}

Result<domain::SshFileMkdirResp> Actor::FileMkdir(const PureContextPtr& c, const domain::SshFileMkdirReq& req) {
  auto fs = GetFilesystem(c, req.SessionID);
  if (!fs) return zb::Fail(fs.error());
  const wc::BlockingScope blocking;
  if (Status st = remotefs::MakeDir(**fs, req.Path); !st) return zb::Fail(st.error());
  return domain::SshFileMkdirResp{};
}

Result<domain::SshFileDeleteResp> Actor::FileDelete(const PureContextPtr& c, const domain::SshFileDeleteReq& req) {
  auto fs = GetFilesystem(c, req.SessionID);
  if (!fs) return zb::Fail(fs.error());
  const wc::BlockingScope blocking;
  if (Status st = remotefs::DeletePath(**fs, req.Path); !st) return zb::Fail(st.error());
  return domain::SshFileDeleteResp{};
}

Result<domain::SshFileRenameResp> Actor::FileRename(const PureContextPtr& c, const domain::SshFileRenameReq& req) {
  auto fs = GetFilesystem(c, req.SessionID);
  if (!fs) return zb::Fail(fs.error());
  const wc::BlockingScope blocking;
  if (Status st = remotefs::RenamePath(**fs, req.From, req.To); !st) return zb::Fail(st.error());
  return domain::SshFileRenameResp{};
}

Result<domain::SshFileChmodResp> Actor::FileChmod(const PureContextPtr& c, const domain::SshFileChmodReq& req) {
  constexpr std::string_view kCall = "sshmanager.file_chmod";
  if (req.Path.empty()) return zb::Fail(fmt::format("{}: path is required", kCall));
  Result<std::uint32_t> mode = remotefs::ParseOctalFileMode(req.Mode);
  if (!mode) return zb::Fail(zb::Wrapf(mode.error(), "{}: {}", kCall, mode.error().Text()));
  auto fs = GetFilesystem(c, req.SessionID);
  if (!fs) return zb::Fail(fs.error());
  const wc::BlockingScope blocking;
  if (Status st = remotefs::ChmodPath(**fs, req.Path, *mode); !st) return zb::Fail(st.error());
  return domain::SshFileChmodResp{};
}

Result<domain::SshFileDownloadResp> Actor::FileDownload(const PureContextPtr& c,
                                                        const domain::SshFileDownloadReq& req) {
  auto fs = GetFilesystem(c, req.SessionID);
  if (!fs) return zb::Fail(fs.error());
  const wc::BlockingScope blocking;
  return remotefs::DownloadFile(**fs, req.Path);
}

// Transfers ------------------------------------------------------------------------------

Result<domain::ArchiveExportResp> Actor::ArchiveExport(const PureContextPtr& c,
                                                       const domain::SshArchiveExportReq& req) {
  auto fs = GetFilesystem(c, req.SessionID);
  if (!fs) return zb::Fail(fs.error());
  const wc::BlockingScope blocking;
  return transfer::ArchiveExport(**fs, req.Path, options_.transfer);
}

Result<domain::ArchiveImportResp> Actor::ArchiveImport(const PureContextPtr& c,
                                                       const domain::SshArchiveImportReq& req) {
  auto fs = GetFilesystem(c, req.SessionID);
  if (!fs) return zb::Fail(fs.error());
  const wc::BlockingScope blocking;
  return transfer::ArchiveImport(**fs, req.Path, req.Content, options_.transfer);
}

Result<domain::SshDownloadResp> Actor::Download(const PureContextPtr& c, const domain::SshDownloadReq& req) {
  auto fs = GetFilesystem(c, req.SessionID);
  if (!fs) return zb::Fail(fs.error());
  const wc::BlockingScope blocking;
  return transfer::Download(**fs, req.Path, options_.transfer);
}

Result<domain::SshUploadResp> Actor::Upload(const PureContextPtr& c, const domain::SshUploadReq& req) {
  auto fs = GetFilesystem(c, req.SessionID);
  if (!fs) return zb::Fail(fs.error());
  const wc::BlockingScope blocking;
  return transfer::Upload(**fs, req.Path, req.Content, req.IsArchive);
}

}  // namespace quillnest::sshmanager
