// "project.shell_exec": one command for an agent or the page, run in the
// caller's folder (its active worktree, else the project's first root), its
// output streamed while it runs and one exit chunk last.
//
// Per call: the handler's task starts the process and waits for it; two
// reader tasks read standard output and error in pieces of at most 4096
// bytes into a queue of 16 pieces each; one forwarder task sends the pieces
// in the order they were read and then the exit chunk, which the handler
// hands over through a queue of one. A slow caller slows the command down
// (full queues, then full pipes) instead of growing memory, and the run
// keeps of its output only what the exit chunk shows (head, tail, count).
//
// The command leads a process group of its own: the time limit, the caller
// closing the stream and the actor stopping kill the whole group, so no
// child of "sh -c" is left holding the pipes. A normal exit kills nothing: a
// server started in the background keeps running, and the exit chunk
// follows at most a second after the shell's exit even while it holds the
// pipes open.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/actor/project/core/bindings.h"
#include "pkg/actor/project/core/call_table.h"
#include "pkg/actor/project/core/core.h"
#include "pkg/actor/project/files/files_wing.h"
#include "pkg/actor/project/core/registration.h"
#include "pkg/domain/gen/shell.h"
#include "pkg/exec/launch.h"
#include "pkg/exec/output.h"
#include "pkg/exec/safety/safety.h"
#include "pkg/exec/stream_fd.h"
#include "pkg/policy/roles.h"
#include "pkg/util/command.h"
#include "pkg/util/confine.h"
#include "pkg/util/secret_env.h"
#include "pkg/util/shell.h"
#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/bounded_queue.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/select.h"
#include "wendrel/concurrency/signal.h"
#include "zarvo/base/text.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;

namespace {

constexpr std::string_view kShellExecOperation = "project.shell_exec";
constexpr std::string_view kShellExecDescription =
    "Execute a command in the project directory. External binaries run via the system shell.\n\nTimeout is in "
    "milliseconds; default 30000 (30s). Values below 1000 are clamped to the default. Larger values are allowed, so "
    "long-running commands can request more time explicitly.";
constexpr std::string_view kResolveDir = "project.shell_exec: resolve dir: {}";
constexpr std::string_view kDirCheck = "project.shell_exec: {}";
constexpr std::string_view kStdoutPipe = "project.shell_exec: stdout pipe: {}";
constexpr std::string_view kStderrPipe = "project.shell_exec: stderr pipe: {}";
constexpr std::string_view kStart = "project.shell_exec: start (dir={}): {}";
constexpr std::string_view kTimedOut = "project.shell_exec: timed out after {}";
constexpr std::string_view kCancelled = "project.shell_exec: cancelled";
constexpr std::string_view kNoOutput =
    "[quillnest diagnostic: command exited with code {} but produced no output; common causes: command not found, "
    "missing PATH entry, or killed before output]";

constexpr std::string_view kShellKindStdout = "stdout";
constexpr std::string_view kShellKindStderr = "stderr";
constexpr std::string_view kShellKindExit = "exit";
constexpr std::size_t kPieceQueue = 16;
constexpr auto kDrainGrace = std::chrono::seconds(1);

// The exit chunks sent before the process runs: code and error text only.
domain::ShellChunk EarlyShellExit(int code, std::string err) {
  domain::ShellChunk c;
  c.Kind = std::string(kShellKindExit);
  c.ExitCode = code;
  c.Stderr = std::move(err);
  return c;
}

struct ShellChoiceOf {
  std::string program;
  std::string flag;
  std::vector<std::string> extra_bin;
};

// The detected shell; without one, POSIX's own "sh".
ShellChoiceOf DefaultShellChoice(const std::function<util::ShellInfo()>& detect) {
  const util::ShellInfo info = detect ? detect() : util::DetectShellInfo();
  if (info.Executable.empty()) return {"sh", "-c", {}};
  std::string flag = "-c";
  if (info.Name == "cmd") flag = "/c";
  if (info.Name == "pwsh" || info.Name == "powershell") flag = "-Command";
  return {info.Executable, flag, info.ExtraBin};
}

// What the readers, the forwarder and the handler of one run share.
struct ShellRun {
  wc::BoundedQueue<std::string> pieces[2]{wc::BoundedQueue<std::string>(kPieceQueue),
                                          wc::BoundedQueue<std::string>(kPieceQueue)};
  // Which stream's queue holds the next piece, in reading order; a reader
  // adds its mark after its piece, so the mark never waits for room.
  wc::BoundedQueue<int> order{2 * kPieceQueue + 2};
  wc::BoundedQueue<domain::ShellChunk> exit{1};
  exec::StopFd stop_readers;
  std::mutex mu;
  exec::HeadTailCapture out{exec::kStdoutLimit};  // guarded by mu
  exec::HeadTailCapture err{exec::kStderrLimit};  // guarded by mu; may start with the folder warning
  std::uint64_t err_bytes = 0;                    // guarded by mu: what the command wrote to err
  std::atomic<int> readers_left{2};
  wc::Signal readers_done;
  wc::Signal drained;  // the grace after the exit passed: queued pieces are dropped
  wc::Signal forwarder_done;

  void CloseStreams() {
    pieces[0].Close();
    pieces[1].Close();
    order.Close();
  }
};

void ReadShellPipe(const std::shared_ptr<ShellRun>& run, const exec::FdPtr& fd, int stream) {
  while (std::optional<std::string> piece = exec::ReadPiece(fd->get(), run->stop_readers, exec::kReadPiece)) {
    std::string text = exec::SanitizeUTF8(*piece);
    {
      std::lock_guard lock(run->mu);
      if (stream == 0) {
        run->out.Append(text);
      } else {
        run->err.Append(text);
        run->err_bytes += text.size();
      }
    }
    // A closed queue: the run ended, the grace passed or the caller left.
    if (!run->pieces[stream].Push(std::move(text))) break;
    if (!run->order.Push(stream)) break;
  }
  if (run->readers_left.fetch_sub(1) == 1) {
    run->order.Close();
    run->readers_done.Notify();
  }
}

void ForwardShellChunks(const std::shared_ptr<ShellRun>& run, const wa::EmitterPtr& out) {
  while (std::optional<int> stream = run->order.Pop()) {
    if (run->drained.IsSet()) break;
    std::optional<std::string> piece = run->pieces[*stream].TryPop();
    if (!piece) continue;
    domain::ShellChunk chunk;
    chunk.Kind = std::string(*stream == 0 ? kShellKindStdout : kShellKindStderr);
    chunk.Text = std::move(*piece);
    if (!out->Send(std::move(chunk))) {
      // The caller has gone: no exit chunk either.
      run->CloseStreams();
      run->exit.Close();
      run->forwarder_done.Notify();
      return;
    }
  }
  if (std::optional<domain::ShellChunk> exit = run->exit.Pop()) {
    if (!out->Done().IsSet()) (void)out->Send(std::move(*exit));
  }
  run->forwarder_done.Notify();
}

std::vector<wa::ParamDesc> ShellExecParams() {
  return {{"command", "The command to execute"},
          {"args", "Arguments for the command"},
          {"dir", "Working directory; defaults to project root"},
          {"timeout",
           "Timeout in milliseconds; default 30000 (30s); values below 1000 are clamped to default; larger values "
           "are allowed"}};
}

}  // namespace

Status FilesWing::ShellExec(const wa::PureContextPtr& ctx, const domain::ShellExecReq& req, const wa::EmitterPtr& out) {
  // Refusals of the caller fail the call and send no chunk.
  const std::string caller = CallerID(ctx);
  if (Status st = core_.tables_.DenyUnboundSpawnChild(kShellExecOperation, caller); !st) return st;
  if (Status st = policy::RequireOperatorOrInternal(ctx->Identity().Role.Text()); !st) return st;
  Result<std::string> root = core_.RootPathFor(caller);
  if (!root) return zb::Fail(root.error());
  Result<std::optional<util::AgentCommand>> agent_or =
      core_.AgentCommandFor(ctx, caller, req.Confirm, req.ApprovedPaths);
  if (!agent_or) return zb::Fail(zb::Error::Prefix(kShellExecOperation, agent_or.error()));
  const std::optional<util::AgentCommand> agent = std::move(*agent_or);
  std::string folder = *root;
  if (!req.Dir.empty()) {
    Result<std::string> dir = core_.ResolveAbsolutePathConfirmFor(caller, req.Dir, ConfirmStands(ctx, req.Confirm));
    if (!dir) return zb::Fail(zb::Wrapf(dir.error(), kResolveDir, dir.error().Text()));
    folder = *dir;
  }
  const auto send = [&out](domain::ShellChunk chunk) -> Status {
    if (!out->Done().IsSet()) (void)out->Send(std::move(chunk));
    return {};
  };

  // From here on every outcome is an exit chunk.
  zb::Result<exec::ShellDir> checked = exec::ResolveShellDir(folder);
  if (!checked) return send(EarlyShellExit(1, fmt::format(kDirCheck, checked.error().Text())));
  const std::string run_dir = checked->dir;
  const std::string warning = checked->warning;
  const Status safe = req.Args.empty() ? exec::safety::CheckCommandLineSafety(req.Command)
                                       : exec::safety::CheckBashSafety(req.Command, req.Args);
  if (!safe) return send(EarlyShellExit(126, safe.error().Text()));

  const std::int64_t timeout_ms = exec::EffectiveTimeoutMs(req.Timeout);
  const wa::ClockPtr clock = ctx->Clock();
  auto [run_ctx, cancel] = wc::WithTimeout(ctx->Lifecycle(), std::chrono::milliseconds(timeout_ms), *clock);
  // The caller closing the stream ends the run (and kills the command).
  const wc::Signal::CallbackId on_gone = out->Done().OnNotify([cancel = cancel] { cancel(); });
  struct EndRun {
    const wa::EmitterPtr& out;
    wc::Signal::CallbackId id;
    const wc::CancelFunc& cancel;
    ~EndRun() {
      out->Done().RemoveOnNotify(id);
      cancel();
    }
  } end_run{out, on_gone, cancel};

  const ShellChoiceOf shell = DefaultShellChoice(core_.options_.detect_shell);
  std::string program;
  std::vector<std::string> args;
  if (req.Args.empty()) {
    program = shell.program;
    args = {shell.flag, req.Command};
  } else {
    program = exec::LookPathWithExtras(req.Command, shell.extra_bin);
    if (program.empty()) program = req.Command;
    args = req.Args;
  }
  std::unique_ptr<util::ProcessCommand> cmd = util::CommandContext(run_ctx, program, args);
  cmd->dir = run_dir;
  cmd->new_process_group = true;
  if (std::vector<std::string> env = exec::EnvWithExtras(shell.extra_bin); !env.empty()) cmd->env = std::move(env);
  // An agent's command runs confined to its roots (confine.h).
  if (agent) {
    cmd->confinement = agent->confinement;
    cmd->env =
        util::ConfinedEnvironment(cmd->env ? *cmd->env : util::ChildEnvironment(), agent->tmp_dir, agent->cache_dir);
  }

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return send(EarlyShellExit(1, fmt::format(kStdoutPipe, std::strerror(errno))));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return send(EarlyShellExit(1, fmt::format(kStderrPipe, std::strerror(err))));
  }
  const exec::FdPtr out_read = std::make_shared<exec::OwnedFd>(out_pipe[0]);
  const exec::FdPtr err_read = std::make_shared<exec::OwnedFd>(err_pipe[0]);
  cmd->stdout_fd = out_pipe[1];
  cmd->stderr_fd = err_pipe[1];
  const Status started = cmd->Start();
  // Only the child writes now.
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (!started) return send(EarlyShellExit(127, fmt::format(kStart, zb::Quote(run_dir), started.error().Text())));

  auto run = std::make_shared<ShellRun>();
  if (!warning.empty()) run->err.Append(warning + "\n");
  const wc::Signal::CallbackId on_end = run_ctx->Done().OnNotify([run] { run->CloseStreams(); });
  const wc::Signal::CallbackId on_left = out->Done().OnNotify([run] {
    run->CloseStreams();
    run->exit.Close();
  });
  wc::Go([run, fd = out_read] { ReadShellPipe(run, fd, 0); });
  wc::Go([run, fd = err_read] { ReadShellPipe(run, fd, 1); });
  wc::Go([run, out] { ForwardShellChunks(run, out); });

  Status waited;
  {
    const wc::BlockingScope blocking;
    waited = cmd->Wait();
  }
  // A program left running in the background may hold the pipes: a second
  // later what is still unread or queued is dropped.
  if (!run->readers_done.WaitFor(kDrainGrace, *clock)) {
    run->drained.Notify();
    run->stop_readers.Raise();
    run->CloseStreams();
  }

  std::string out_text, err_text;
  bool out_cut = false, err_cut = false;
  bool wrote_nothing;
  {
    std::lock_guard lock(run->mu);
    std::tie(out_text, out_cut) = run->out.Final();
    std::tie(err_text, err_cut) = run->err.Final();
    wrote_nothing = run->out.Empty() && run->err_bytes == 0;
  }
  domain::ShellChunk exit;
  exit.Kind = std::string(kShellKindExit);
  std::optional<std::string> replaced_err;  // a text of the run itself instead of the command's
  const std::optional<zb::Error> ended = run_ctx->Err();
  if (!waited && ended && cmd->ExitCode() < 0) {
    exit.Interrupted = true;
    if (ended->Is(wc::kDeadlineExceeded)) {
      exit.ExitCode = 124;
      replaced_err = fmt::format(kTimedOut, exec::FormatDuration(timeout_ms));
    } else {
      exit.ExitCode = 130;
      replaced_err = std::string(kCancelled);
    }
  } else if (!waited) {
    const std::string& why = waited.error().Text();
    if (why.starts_with("exit status") || why.starts_with("signal:")) {
      exit.ExitCode = cmd->ExitCode();
    } else {
      exit.ExitCode = 127;
      replaced_err = why;
    }
  }
  if (exit.ExitCode != 0 && wrote_nothing && !replaced_err) replaced_err = fmt::format(kNoOutput, exit.ExitCode);
  if (agent && !replaced_err) {
    if (std::string note = util::RefusedPathsNote(err_text + "\n" + out_text, agent->confinement); !note.empty()) {
      std::tie(err_text, err_cut) =
          exec::TruncateHeadTail(err_text.empty() ? note : err_text + "\n" + note, exec::kStderrLimit);
    }
  }
  if (replaced_err) {
    const std::string text = warning.empty() ? *replaced_err : warning + "\n" + *replaced_err;
    std::tie(err_text, err_cut) = exec::TruncateHeadTail(exec::SanitizeUTF8(text), exec::kStderrLimit);
  }
  exit.Stdout = std::move(out_text);
  exit.Stderr = std::move(err_text);
  exit.Truncated = out_cut || err_cut;
  exit.DirWarning = warning;

  // The forwarder sends it after every stream chunk.
  (void)run->exit.Push(std::move(exit));
  {
    const wc::BlockingScope blocking;
    wc::Select({run->forwarder_done, out->Done()});
  }
  run_ctx->Done().RemoveOnNotify(on_end);
  out->Done().RemoveOnNotify(on_left);
  cancel();
  // Every reader has left by now or leaves at once: the pipes are at their
  // end, the queues closed or the readers stopped.
  run->CloseStreams();
  run->stop_readers.Raise();
  {
    const wc::BlockingScope blocking;
    run->readers_done.Wait();
  }
  return {};
}

void FilesWing::AppendShellExecHandlers(std::vector<Registration>& out) {
  out.push_back(
      {kCallShellExec,
       [this](const wa::PureContextPtr& c, domain::ShellExecReq r, wa::EmitterPtr e) { return ShellExec(c, r, e); },
       {wa::Streaming<domain::ShellChunk>(), wa::WithDescription(std::string(kShellExecDescription)),
        wa::WithParams(ShellExecParams())}});
}

}  // namespace quillnest::project
