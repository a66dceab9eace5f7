// The shell actor: registration, the command calls' environment and the
// terminal sessions' calls, pumps and reaper.
#include "pkg/actor/shell/shell.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "pkg/actor/shell/batcher.h"
#include "pkg/agentroots/agent_roots.h"
#include "pkg/config/config.h"
#include "pkg/domain/gen/shell_session_fetch.h"
#include "pkg/domain/gen/shell_session_teardown.h"
#include "pkg/exec/launch.h"
#include "pkg/pluginreach/pluginreach.h"
#include "pkg/policy/roles.h"
#include "pkg/util/path.h"
#include "pkg/util/secret_env.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/runner.h"
#include "zarvo/base/text.h"

namespace quillnest::shell {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;

namespace {

constexpr auto kCloseWait = std::chrono::seconds(2);
constexpr auto kPumpGrace = std::chrono::seconds(1);

// The report that the machine has no pseudo-terminals: sessions then run
// on pipes.
const zb::Error& kErrNoPty = *new zb::Error("no pseudo-terminal on this machine");
constexpr int kDefaultCols = 80;
constexpr int kDefaultRows = 25;

constexpr std::string_view kExecDescription =
    "Execute a command. Built-in file commands (ls, cat, mkdir, rm, cp, mv, pwd, echo, write) run in a sandboxed "
    "VFS. Any other program, grep and find included, runs as the real system program through the system shell; "
    "commands on the deny list (wget, nc, netcat, ssh, scp, sftp, telnet, sudo, su, doas, mkfs, dd, fdisk) and a "
    "recursive rm of a top folder are refused, curl is allowed. There is no allow list.\n\n"
    "For file operations, dedicated project tools are preferred:\n"
    "- project.glob instead of find\n"
    "- project.grep instead of grep\n"
    "- project.read instead of cat/head/tail\n"
    "- project.edit instead of sed/awk\n"
    "- project.write instead of echo >\n"
    "- project.list instead of ls";

constexpr std::string_view kBashDescription =
    "Execute a bash command in the project directory.\n\n"
    "IMPORTANT: Avoid using this tool to run file operations that have dedicated tools. Instead, use the "
    "appropriate tool for better results:\n"
    "- project.glob (not find or ls)\n"
    "- project.grep (not grep or rg)\n"
    "- project.read (not cat/head/tail)\n"
    "- project.edit (not sed/awk)\n"
    "- project.write (not echo >)\n"
    "- project.list (not ls)";

constexpr std::string_view kSessionOpenDescription =
    "Open a persistent interactive shell session for the terminal panel. Launches the user's preferred shell (the "
    "workspace shell preference; empty means automatic choice) on a pseudo-terminal first, with plain pipes as "
    "fallback, and returns the session id and the effective mode, \"pty\" or \"pipe\". The event shell.session_output "
    "tells, by session id, the index of each new piece of output; the output itself is read with "
    "shell.session_fetch, which answers the session's opener alone. Close with shell.session_close when the terminal "
    "panel closes.";

std::vector<wa::ParamDesc> CommandParams() {
  return {{"command", "The command to execute"},
          {"args", "Arguments for the command"},
          {"dir", "Working directory; defaults to project root"},
          {"timeout",
           "Timeout in milliseconds; default 30000 (30s); values below 1000 are clamped to default; "
           "larger values are allowed"}};
}

// A command runs as the user of this machine, so only the roles that may
// change it run one: the accounts that manage it, the agents (whose
// commands their own permission step judges first), the program's own
// callers, and a plug-in, whose host forwards a command only when the user
// granted the plug-in commands. A viewer and any role not known here are
// refused whatever the command.
zb::Status MayRunCommands(const wa::PureContextPtr& ctx, std::string_view call) {
  const std::string role = ctx->Identity().Role.Text();
  if (role == pluginreach::kPluginCallerRole && !ctx->Identity().Subject.empty()) return {};
  if (zb::Status st = policy::RequireOperatorOrInternal(role); !st) {
    return zb::Fail(zb::Error::Prefix(call, st.error()));
  }
  return {};
}

// A terminal runs anything, with no deny list: not for agents, and, as any
// command, only for the roles that may run commands.
zb::Status MayUseTerminal(const wa::PureContextPtr& ctx, std::string_view call) {
  if (ctx->Identity().Role.Text() == policy::kRoleAgent) {
    return zb::Fail(zb::Errorf("{}: not available to role {}", call, zb::Quote(policy::kRoleAgent)));
  }
  return MayRunCommands(ctx, call);
}

// How an agent's command runs: confined to the roots it works in (learnt
// from the workspace and its project at the time of the call; none when
// they cannot be learnt), the paths its user approved for this call (the
// agent's permission step stamps them with the confirmation), and the
// folders the settings list for reading. Nothing for any other caller.
zb::Result<util::AgentCommand> AgentCommandFor(const wa::PureContextPtr& ctx, const Options& options, bool confirm,
                                               const std::vector<std::string>& approved, const wa::LoggerPtr& log) {
  const wendrel::id::Identity who = ctx->Identity();
  util::AgentReach reach;
  reach.key = !who.Subject.empty() ? who.Subject : ctx->CallerID().String();
  zb::Result<std::vector<std::string>> roots =
      options.agent_roots ? options.agent_roots(ctx) : agentroots::AgentRoots(ctx);
  if (roots) {
    reach.roots = std::move(*roots);
  } else if (log) {
    log->Warn("shell: agent roots unknown, its command reaches none",
              {"subject", who.Subject, "error", roots.error().Text()});
  }
  if (confirm) reach.approved = approved;
  const config::Config settings = config::Get();
  reach.extra_read = settings.AgentReadPaths;
  reach.hidden = {config::ResolveDataDir(settings.DataDir)};
  return util::ConfineAgentCommand(reach);
}

zb::Error SessionNotFound(const std::string& id) { return zb::Errorf("session {} not found", zb::Quote(id)); }

std::string CurrentDir() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

// A terminal's environment: a command's, with the type of the page's
// terminal in TERM whatever the program was started with (often no TERM
// at all, and then programs that draw on the screen, `clear` and `tput`
// among them, refuse to run).
std::vector<std::string> TerminalEnv(const std::vector<std::string>& extra_bin) {
  std::vector<std::string> env = exec::EnvWithExtras(extra_bin);
  if (env.empty()) env = util::ChildEnvironment();
  std::erase_if(env, [](const std::string& e) { return e.starts_with("TERM="); });
  env.push_back(fmt::format("TERM={}", kTerminalType));
  return env;
}

// The interactive arguments of a session's shell.
std::vector<std::string> InteractiveArgs(const std::string& name) {
  if (name == "cmd") return {"/Q"};
  if (name == "pwsh" || name == "powershell") return {"-NoLogo", "-NoExit"};
  return {};
}

}  // namespace

struct Actor::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(Options o) : options(std::move(o)) {}

  const Options options;
  // Set in OnStart, before any call runs.
  wc::ContextPtr lifecycle;
  wa::ContextPtr start_ctx;  // publishes the sessions' events from their tasks
  wa::ClockPtr clock;
  wa::LoggerPtr log;

  std::mutex sessions_mu;
  std::map<std::string, SessionPtr> sessions;  // guarded by sessions_mu

  CommandEnv Env() const { return CommandEnv{lifecycle, clock.get(), options.detect_shell}; }

  // The confinement of an agent's command (nullopt for every other
  // caller); an agent's command that cannot be confined is refused.
  zb::Result<std::optional<util::AgentCommand>> AgentCommand(const wa::PureContextPtr& c, std::string_view call,
                                                             bool confirm, const std::vector<std::string>& approved) {
    if (c->Identity().Role.Text() != policy::kRoleAgent) return std::optional<util::AgentCommand>();
    zb::Result<util::AgentCommand> agent = AgentCommandFor(c, options, confirm, approved, log);
    if (!agent) return zb::Fail(zb::Error::Prefix(call, agent.error()));
    return std::optional<util::AgentCommand>(std::move(*agent));
  }

  zb::Result<SessionPtr> Lookup(const std::string& id) {
    std::lock_guard lock(sessions_mu);
    auto it = sessions.find(id);
    if (it == sessions.end()) return zb::Fail(SessionNotFound(id));
    return it->second;
  }
  // The caller's own session: another caller's is answered as not found,
  // so that its id tells nobody else it exists. A caller who may not use a
  // terminal is refused first.
  zb::Result<SessionPtr> Owned(const wa::PureContextPtr& ctx, std::string_view call, const std::string& id) {
    if (zb::Status st = MayUseTerminal(ctx, call); !st) return zb::Fail(st.error());
    if (id.empty()) return zb::Fail(std::string(kErrSessionIDRequired));
    zb::Result<SessionPtr> s = Lookup(id);
    if (s && (*s)->Owner() != ctx->Identity().Subject) return zb::Fail(SessionNotFound(id));
    return s;
  }
  void Register(const SessionPtr& s) {
    std::lock_guard lock(sessions_mu);
    sessions[s->ID()] = s;
  }
  void Remove(const std::string& id) {
    std::lock_guard lock(sessions_mu);
    sessions.erase(id);
  }

  void Emit(const std::string& id, std::string_view kind, std::string data, int exit_code, std::string mode) {
    domain::ShellSessionOutputEvent ev;
    ev.SessionID = id;
    ev.Kind = std::string(kind);
    ev.Data = std::move(data);
    ev.ExitCode = exit_code;
    ev.Mode = std::move(mode);
    SessionPtr s;
    {
      std::lock_guard lock(sessions_mu);
      if (auto it = sessions.find(id); it != sessions.end()) s = it->second;
    }
    if (s) {
      s->AppendOutput(ev);
    } else {
      log->Warn("shell.session_output emit for unknown session", {"sessionId", id, "kind", std::string(kind)});
    }
    // Every signed-in client may subscribe to the service's events, so the
    // event only tells that the session has output up to its index; the
    // output itself is read with session_fetch, which answers the session's
    // opener alone. The exit's text is the service's own and stays.
    if (ev.Kind != kSessionExitKind) ev.Data.clear();
    if (zb::Status st = start_ctx->EmitEvent(kEventSessionOutput, ev); !st) {
      log->Warn("shell.session_output emit failed",
                {"sessionId", id, "kind", std::string(kind), "error", st.error().Text()});
    }
  }

  // One pump on the terminal, or one on each output pipe.
  void StartPumps(const SessionPtr& s) {
    s->pumps_left = s->pty ? 1 : 2;
    if (s->pty) {
      StartPump(s, s->pty, "stdout");
    } else {
      StartPump(s, s->stdout_pipe, "stdout");
      StartPump(s, s->stderr_pipe, "stderr");
    }
  }

  // What the pump reads goes out in batches; the pump counts as done once
  // the last of them is published.
  void StartPump(const SessionPtr& s, exec::FdPtr fd, std::string_view kind) {
    wc::Go([self = shared_from_this(), s, fd = std::move(fd), kind] {
      const std::shared_ptr<OutputBatcher> batcher = OutputBatcher::New(
          *self->clock, kOutputBatchWindow, kOutputBatchBytes,
          [self, id = s->ID(), kind](std::string text) { self->Emit(id, kind, exec::SanitizeUTF8(text), 0, {}); });
      while (std::optional<std::string> piece = exec::ReadPiece(fd->get(), *s->stop, exec::kReadPiece)) {
        batcher->Add(*piece);
      }
      batcher->Finish();
      if (s->pumps_left.fetch_sub(1) == 1) s->pumps_done.Notify();
    });
  }

  void StartReaper(const SessionPtr& s) {
    wc::Go([self = shared_from_this(), s] {
      zb::Status waited;
      {
        const wc::BlockingScope blocking;
        waited = s->cmd->Wait();
      }
      int code = 0;
      std::string text = "session exited";
      if (!waited) {
        code = s->cmd->ExitCode();
        text = fmt::format("session exited with code {}", code);
      }
      const bool was_closed = s->IsClosed();
      // What the child wrote just before it ended is still in the pipes:
      // closing now would drop it and publish the exit before it. A
      // background child still holding them open gets a short grace.
      if (!was_closed) (void)s->pumps_done.WaitFor(kPumpGrace, *self->clock);
      s->Close();
      self->Emit(s->ID(), kSessionExitKind, was_closed ? std::string(kErrSessionClosed) : text, code, s->Mode());
      self->Remove(s->ID());
      s->Exited().Notify();
    });
  }

  // Closes and waits for the reaper, at most kCloseWait.
  void CloseAndWait(const SessionPtr& s) {
    s->Close();
    (void)s->Exited().WaitFor(kCloseWait, *clock);
  }

  zb::Result<SessionPtr> StartPty(const ResolvedShell& shell, const std::string& dir, int cols, int rows,
                                  const std::string& id, const std::string& owner) {
    // Made close-on-exec from the start, so no other child started
    // meanwhile holds the terminal open.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
      if (errno == ENOENT || errno == ENODEV) return zb::Fail(kErrNoPty);
      return zb::Fail(zb::Errorf("posix_openpt: {}", std::strerror(errno)));
    }
    exec::FdPtr term = std::make_shared<exec::OwnedFd>(master);
    char name[256] = {};
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
      return zb::Fail(zb::Errorf("pty: {}", std::strerror(errno)));
    }
    if (zb::Status st = SetWindowSize(master, kDefaultCols, kDefaultRows); !st) return zb::Fail(st.error());
    if (cols > 0 && rows > 0) {
      if (zb::Status st = SetWindowSize(master, cols, rows); !st) {
        return zb::Fail(zb::Error::Prefix("pty resize", st.error()));
      }
    }
    auto s = std::make_shared<Session>(id, std::string(kModePty), dir, owner);
    s->cmd = util::CommandContext(lifecycle, shell.executable, InteractiveArgs(shell.name));
    s->cmd->dir = dir.empty() ? CurrentDir() : dir;
    s->cmd->env = TerminalEnv(shell.extra_bin);
    s->cmd->controlling_tty = name;
    if (zb::Status st = s->cmd->Start(); !st) return zb::Fail(zb::Error::Prefix("pty start", st.error()));
    s->pty = std::move(term);
    return s;
  }

  zb::Result<SessionPtr> StartPipes(const ResolvedShell& shell, const std::string& dir, const std::string& id,
                                    const std::string& owner) {
    auto s = std::make_shared<Session>(id, std::string(kModePipe), dir, owner);
    s->cmd = util::CommandContext(lifecycle, shell.executable, InteractiveArgs(shell.name));
    s->cmd->dir = dir.empty() ? CurrentDir() : dir;
    if (std::vector<std::string> env = exec::EnvWithExtras(shell.extra_bin); !env.empty()) s->cmd->env = env;
    s->cmd->new_process_group = true;
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return zb::Fail(zb::Errorf("stdin pipe: {}", std::strerror(errno)));
    const exec::OwnedFd in_read(in[0]);
    exec::FdPtr in_write = std::make_shared<exec::OwnedFd>(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) return zb::Fail(zb::Errorf("stdout pipe: {}", std::strerror(errno)));
    exec::FdPtr out_read = std::make_shared<exec::OwnedFd>(out[0]);
    const exec::OwnedFd out_write(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) return zb::Fail(zb::Errorf("stderr pipe: {}", std::strerror(errno)));
    exec::FdPtr err_read = std::make_shared<exec::OwnedFd>(err[0]);
    const exec::OwnedFd err_write(err[1]);
    s->cmd->stdin_fd = in[0];
    s->cmd->stdout_fd = out[1];
    s->cmd->stderr_fd = err[1];
    if (zb::Status st = s->cmd->Start(); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "start (dir={}): {}", zb::Quote(s->cmd->dir), st.error().Text()));
    }
    s->stdin_pipe = std::move(in_write);
    s->stdout_pipe = std::move(out_read);
    s->stderr_pipe = std::move(err_read);
    return s;
  }

  zb::Result<domain::ShellSessionOpenResp> Open(const wa::PureContextPtr& ctx, const domain::ShellSessionOpenReq& req) {
    constexpr std::string_view kPrefix = "shell.session_open";
    if (zb::Status st = MayUseTerminal(ctx, kPrefix); !st) return zb::Fail(st.error());
    zb::Result<ResolvedShell> shell = ResolveShell(options.detect_shell);
    if (!shell) return zb::Fail(zb::Error::Prefix(kPrefix, shell.error()));
    zb::Result<exec::ShellDir> dir = exec::ResolveShellDir(req.WorkingDirectory);
    if (!dir) return zb::Fail(zb::Error::Prefix(kPrefix, dir.error()));
    const std::string id = ctx->NewID().String();
    const std::string owner = ctx->Identity().Subject;
    zb::Result<SessionPtr> s = zb::Fail(std::string());
    if (!options.force_pipe_sessions) {
      const auto size = [](std::int32_t v) { return v >= 1 && v <= 65535 ? static_cast<int>(v) : 0; };
      s = StartPty(*shell, dir->dir, size(req.Cols), size(req.Rows), id, owner);
    }
    if (options.force_pipe_sessions || (!s && s.error().Is(kErrNoPty))) s = StartPipes(*shell, dir->dir, id, owner);
    if (!s) return zb::Fail(zb::Error::Prefix(kPrefix, s.error()));
    Register(*s);
    StartPumps(*s);
    StartReaper(*s);
    domain::ShellSessionOpenResp resp;
    resp.SessionID = id;
    resp.Mode = (*s)->Mode();
    return resp;
  }

  zb::Result<domain::ShellSessionWriteResp> Write(const wa::PureContextPtr& ctx,
                                                  const domain::ShellSessionWriteReq& req) {
    zb::Result<SessionPtr> s = Owned(ctx, kCallSessionWrite, req.SessionID);
    if (!s) return zb::Fail(s.error());
    if (zb::Result<std::size_t> n = (*s)->Write(req.Data); !n) {
      return zb::Fail(zb::Wrapf(n.error(), "session {}: write: {}", zb::Quote(req.SessionID), n.error().Text()));
    }
    return domain::ShellSessionWriteResp{};
  }

  zb::Result<domain::ShellSessionResizeResp> Resize(const wa::PureContextPtr& ctx,
                                                    const domain::ShellSessionResizeReq& req) {
    zb::Result<SessionPtr> s = Owned(ctx, kCallSessionResize, req.SessionID);
    if (!s) return zb::Fail(s.error());
    if (zb::Status st = (*s)->Resize(req.Cols, req.Rows); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "session {}: resize: {}", zb::Quote(req.SessionID), st.error().Text()));
    }
    return domain::ShellSessionResizeResp{};
  }

  zb::Result<domain::ShellSessionCloseResp> Close(const wa::PureContextPtr& ctx,
                                                  const domain::ShellSessionCloseReq& req) {
    zb::Result<SessionPtr> s = Owned(ctx, kCallSessionClose, req.SessionID);
    if (!s) return zb::Fail(s.error());
    CloseAndWait(*s);
    return domain::ShellSessionCloseResp{};
  }

  zb::Result<domain::ShellSessionFetchResp> Fetch(const wa::PureContextPtr& ctx,
                                                  const domain::ShellSessionFetchReq& req) {
    zb::Result<SessionPtr> s = Owned(ctx, kCallSessionFetch, req.SessionID);
    if (!s) return zb::Fail(s.error());
    SessionFetch f = (*s)->FetchOutput(req.FromIdx);
    domain::ShellSessionFetchResp resp;
    resp.Chunks = std::move(f.events);
    resp.NextIdx = f.next_idx;
    resp.Truncated = f.truncated;
    return resp;
  }

  zb::Result<domain::ShellSessionsCloseByPathResp> CloseByPath(const domain::ShellSessionsCloseByPathReq& req) {
    if (zb::TrimSpace(req.Path).empty()) return zb::Fail(std::string(kErrPathRequired));
    std::vector<SessionPtr> matched;
    {
      std::lock_guard lock(sessions_mu);
      for (const auto& [id, s] : sessions) {
        if (util::PathWithin(s->Dir(), req.Path)) matched.push_back(s);
      }
    }
    domain::ShellSessionsCloseByPathResp resp;
    for (const SessionPtr& s : matched) {
      CloseAndWait(s);
      resp.Closed.push_back(s->ID());
    }
    return resp;
  }

  void CloseAll() {
    std::vector<SessionPtr> all;
    {
      std::lock_guard lock(sessions_mu);
      for (const auto& [id, s] : sessions) all.push_back(s);
    }
    for (const SessionPtr& s : all) s->Close();
  }
};

Actor::Actor(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Actor::~Actor() = default;

zb::Status Actor::OnStart(const wa::ContextPtr& ctx) {
  impl_->lifecycle = ctx->Lifecycle();
  impl_->start_ctx = ctx;
  impl_->clock = ctx->Clock();
  impl_->log = ctx->Logger();
  impl_->log->Info("shell: starting", {"id", ctx->Self() ? ctx->Self()->ID().String() : std::string()});
  // Said once: on such a machine every command of an agent is asked.
  if (const std::string why = util::ConfinementMissingReason(); !why.empty())
    impl_->log->Warn(why, {});
  else
    impl_->log->Info("shell: agents' commands are confined",
                     {"method", std::string(util::ConfineMethodName(util::AvailableConfineMethod()))});
  const std::shared_ptr<Impl> s = impl_;
  using P = wa::PureContextPtr;
  auto wrap = [](std::string_view prefix, zb::Status st) -> zb::Status {
    if (st) return st;
    return zb::Fail(zb::Error::Prefix(prefix, st.error()));
  };
  const auto pub = wa::WithVisibility(wa::kVisibilityPublic);
  // A command, like a terminal session, is a process of this machine's
  // user, and every call on one (reading its output back included) counts
  // as running it: none of it can be taken back.
  const auto irreversible = wa::WithEffect("irreversible");
  if (auto st =
          wrap("shell: register exec",
               ctx->Register(kCallExec,
                             [s](P c, domain::ShellExecReq req, wa::EmitterPtr out) -> zb::Status {
                               if (zb::Status st = MayRunCommands(c, kCallExec); !st) return st;
                               zb::Result<std::optional<util::AgentCommand>> agent =
                                   s->AgentCommand(c, kCallExec, req.Confirm, req.ApprovedPaths);
                               if (!agent) return zb::Fail(agent.error());
                               RunExec(s->Env(), req, out, *agent);
                               return {};
                             },
                             {pub, wa::Streaming<domain::ShellChunk>(), irreversible,
                              wa::WithDescription(std::string(kExecDescription)), wa::WithParams(CommandParams())}));
      !st) {
    return st;
  }
  if (auto st =
          wrap("shell: register bash",
               ctx->Register(kCallBash,
                             [s](P c, domain::ShellBashReq req, wa::EmitterPtr out) -> zb::Status {
                               if (zb::Status st = MayRunCommands(c, kCallBash); !st) return st;
                               zb::Result<std::optional<util::AgentCommand>> agent =
                                   s->AgentCommand(c, kCallBash, req.Confirm, req.ApprovedPaths);
                               if (!agent) return zb::Fail(agent.error());
                               RunBash(s->Env(), req, out, *agent);
                               return {};
                             },
                             {pub, wa::Streaming<domain::ShellChunk>(), irreversible,
                              wa::WithDescription(std::string(kBashDescription)), wa::WithParams(CommandParams())}));
      !st) {
    return st;
  }
  if (auto st = wrap("shell: expose service", ctx->RegisterDomain(kServiceName).Expose()); !st) return st;
  if (auto st = wrap("shell: register session_open",
                     ctx->Register(kCallSessionOpen, [s](P c, domain::ShellSessionOpenReq r) { return s->Open(c, r); },
                                   {pub, irreversible, wa::WithDescription(std::string(kSessionOpenDescription))}));
      !st) {
    return st;
  }
  if (auto st =
          wrap("shell: register session_write",
               ctx->Register(kCallSessionWrite, [s](P c, domain::ShellSessionWriteReq r) { return s->Write(c, r); },
                             {pub, irreversible, wa::WithDescription("Write bytes to a shell session's stdin.")}));
      !st) {
    return st;
  }
  if (auto st = wrap(
          "shell: register session_resize",
          ctx->Register(
              kCallSessionResize, [s](P c, domain::ShellSessionResizeReq r) { return s->Resize(c, r); },
              {pub, irreversible, wa::WithDescription("Resize a shell session's pty window. No-op in pipe mode.")}));
      !st) {
    return st;
  }
  if (auto st =
          wrap("shell: register session_close",
               ctx->Register(kCallSessionClose, [s](P c, domain::ShellSessionCloseReq r) { return s->Close(c, r); },
                             {pub, irreversible,
                              wa::WithDescription("Close a shell session: kill the process, emit the terminal "
                                                  "exit chunk, and release resources.")}));
      !st) {
    return st;
  }
  if (auto st = wrap("shell: register sessions_close_by_path",
                     ctx->Register(kCallSessionsCloseByPath,
                                   [s](P, domain::ShellSessionsCloseByPathReq r) { return s->CloseByPath(r); },
                                   {wa::WithVisibility(wa::kVisibilityInternal), irreversible,
                                    wa::WithDescription("Close every interactive session whose working directory is at "
                                                        "or under Path. Internal: used to release process handles "
                                                        "before worktree directory deletion.")}));
      !st) {
    return st;
  }
  if (auto st = wrap(
          "shell: register session_fetch",
          ctx->Register(kCallSessionFetch, [s](P c, domain::ShellSessionFetchReq r) { return s->Fetch(c, r); },
                        {pub, irreversible,
                         wa::WithDescription("Replay a shell session's buffered output from FromIdx. Returns chunks "
                                             "with Idx >= FromIdx plus the next Idx to fetch from; Truncated is true "
                                             "when the ring buffer overwrote history so the window is "
                                             "non-contiguous. Lets a consumer that subscribed late or reconnected "
                                             "backfill the output it missed.")}));
      !st) {
    return st;
  }
  if (auto st = wrap(fmt::format("shell: register event {}", kEventSessionOutput),
                     ctx->RegisterEventKind(kEventSessionOutput, domain::ShellSessionOutputEvent{}, {pub}));
      !st) {
    return st;
  }
  return {};
}

zb::Status Actor::OnStop(const wa::ContextPtr&) {
  impl_->CloseAll();
  return {};
}

wa::ActorPtr NewActor() { return std::make_shared<Actor>(); }

}  // namespace quillnest::shell
