// "shell.bash" and "shell.exec": the process, its readers and forwarder,
// the time limit and the exit chunk.
#include "pkg/actor/shell/exec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "pkg/actor/shell/vfs.h"
#include "pkg/exec/launch.h"
#include "pkg/exec/output.h"
#include "pkg/exec/safety/safety.h"
#include "pkg/exec/stream_fd.h"
#include "pkg/util/command.h"
#include "pkg/util/secret_env.h"
#include "pkg/util/path.h"
#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/bounded_queue.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/select.h"
#include "wendrel/concurrency/signal.h"
#include "zarvo/base/text.h"

namespace quillnest::shell {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;
namespace wa = wendrel::actor;

namespace {

// Runs a call's command and reports its outcome as chunks sent to the caller's emitter. For a
// process, two readers put each piece into a capture and a shared queue, a forwarder empties the
// queue into the emitter, and the handler waits for the process and builds the exit chunk from the
// captures. The handler hands that chunk over through a signal, so the forwarder sends it after
// the live ones. Built-in commands skip the process: they run on a task of their own while the
// handler waits for the result, the time limit, the actor's end or the caller's.
constexpr std::string_view kKindStdout = "stdout";
constexpr std::string_view kKindStderr = "stderr";
constexpr std::string_view kKindExit = "exit";
// At most 4096 bytes are read per piece, so a full queue stands for 32 * 4096 = 131072 bytes read.
constexpr std::size_t kChunkQueue = 32;  // both readers' pieces, in arrival order
constexpr auto kReaderGrace = std::chrono::seconds(1);

// getenv needs a terminated string, which a string_view does not promise, hence the copy. An unset
// variable and an empty one both give an empty string.
std::string EnvValue(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

// The exit chunk's fields, and nothing of the live chunks'.
domain::ShellChunk ExitChunk(int code, std::string out, std::string err) {
  domain::ShellChunk c;
  c.Kind = std::string(kKindExit);
  c.ExitCode = code;
  c.Stdout = std::move(out);
  c.Stderr = std::move(err);
  return c;
}

void SendExit(const wa::EmitterPtr& out, domain::ShellChunk chunk) {
  if (!out->Done().IsSet()) (void)out->Send(std::move(chunk));
}

// What the readers, the forwarder and the handler of one call share.
struct Run {
  // Held by shared_ptr in every task, because a reader can still be running when the handler
  // returns after the grace period.
  wc::BoundedQueue<domain::ShellChunk> chunks{kChunkQueue};
  exec::StopFd stop_readers;
  std::mutex mu;
  exec::HeadTailCapture out{exec::kStdoutLimit};  // guarded by mu
  exec::HeadTailCapture err{exec::kStderrLimit};  // guarded by mu
  // Must equal the number of ReadPipe tasks RunBash starts: the one that brings it to zero closes
  // the queue.
  std::atomic<int> readers_left{2};
  wc::Signal readers_done;
  std::mutex exit_mu;
  std::optional<domain::ShellChunk> exit;  // guarded by exit_mu
  wc::Signal exit_ready;
  wc::Signal forwarder_done;
};

void ReadPipe(const std::shared_ptr<Run>& run, const exec::FdPtr& fd, std::string_view kind) {
  while (std::optional<std::string> piece = exec::ReadPiece(fd->get(), run->stop_readers, exec::kReadPiece)) {
    // The text enters the capture before the queue, so a piece that Push refuses is still in the
    // final text.
    std::string text = exec::SanitizeUTF8(*piece);
    {
      std::lock_guard lock(run->mu);
      (kind == kKindStdout ? run->out : run->err).Append(text);
    }
    domain::ShellChunk chunk;
    chunk.Kind = std::string(kind);
    chunk.Text = std::move(text);
    // A closed queue: the command's context ended or forwarding stopped.
    if (!run->chunks.Push(std::move(chunk))) break;
  }
  // fetch_sub returns the value before the subtraction: the first reader to end sees 2, the last
  // sees 1. Closing the queue only then keeps the other reader's pieces coming.
  if (run->readers_left.fetch_sub(1) == 1) {
    run->chunks.Close();
    run->readers_done.Notify();
  }
}

void Forward(const std::shared_ptr<Run>& run, const wa::EmitterPtr& out) {
  while (std::optional<domain::ShellChunk> chunk = run->chunks.Pop()) {
    if (!out->Send(std::move(*chunk))) {
      // The caller has gone: no exit chunk either.
      run->chunks.Close();
      // Each way out of Forward notifies, since RunBash waits for this signal before it returns.
      run->forwarder_done.Notify();
      return;
    }
  }
  // Index 0 is exit_ready. The queue can run dry before the process has been waited for, so the
  // exit chunk may not exist yet; if the caller goes first, nothing more is sent.
  if (wc::Select({run->exit_ready, out->Done()}) == 0) {
    std::optional<domain::ShellChunk> exit;
    {
      std::lock_guard lock(run->exit_mu);
      exit = std::move(run->exit);
    }
    if (exit) (void)out->Send(std::move(*exit));
  }
  run->forwarder_done.Notify();
}

}  // namespace

zb::Result<ResolvedShell> ResolveShell(const std::function<util::ShellInfo()>& detect) {
  const util::ShellInfo info = detect ? detect() : util::DetectShellInfo();
  if (info.Executable.empty()) {
    const std::string bash = EnvValue(kBashEnv);
    if (!bash.empty()) return zb::Fail("QUILLNEST_BASH points to a missing or invalid file: " + bash);
    return zb::Fail(
        std::string("no shell found; install Git for Windows (bash.exe/git-bash.exe) or ensure PowerShell is on PATH"));
  }
  ResolvedShell out;
  out.executable = info.Executable;
  out.name = info.Name;
  out.extra_bin = info.ExtraBin;
  // "cmd" takes "/c", "pwsh" and "powershell" take "-Command", and any other name, such as "bash",
  // takes "-c".
  out.flag = info.Name == "cmd" ? "/c" : (info.Name == "pwsh" || info.Name == "powershell") ? "-Command" : "-c";
  return out;
}

// Works through the numbered steps on the handler's task. Until the process has started, a failure
// sends its exit chunk directly and returns, as there are no live chunks to come before it. After
// that only the forwarder sends.
void RunBash(const CommandEnv& env, const domain::ShellBashReq& req, const wa::EmitterPtr& out,
             const std::optional<util::AgentCommand>& agent) {
  wc::Clock& clock = env.clock != nullptr ? *env.clock : wc::RealClock();
  // 1. The folder.
  std::error_code ec;
  std::filesystem::path dir = req.Dir.empty() ? std::filesystem::current_path(ec) : std::filesystem::path(req.Dir);
  if (ec) return SendExit(out, ExitChunk(1, {}, "shell.bash: " + ec.message()));
  dir = std::filesystem::absolute(dir, ec);
  if (ec) return SendExit(out, ExitChunk(1, {}, "shell.bash: " + ec.message()));
  zb::Result<exec::ShellDir> resolved_dir = exec::ResolveShellDir(util::CleanSlashPath(dir.string()));
  if (!resolved_dir) return SendExit(out, ExitChunk(1, {}, "shell.bash: " + resolved_dir.error().Text()));
  const std::string run_dir = resolved_dir->dir;
  // A warning does not stop the call; it ends up at the head of the standard error and in
  // DirWarning.
  const std::string warning = resolved_dir->warning;

  // 2. The deny list, over every simple command of a whole line.
  const zb::Status safe = req.Args.empty() ? exec::safety::CheckCommandLineSafety(req.Command)
                                           : exec::safety::CheckBashSafety(req.Command, req.Args);
  if (!safe) return SendExit(out, ExitChunk(126, {}, safe.error().Text()));

  // 3. The time limit, and the caller going away, end the command.
  const std::int64_t timeout_ms = exec::EffectiveTimeoutMs(req.Timeout);
  // The actor's lifetime is the parent, so its end cancels the command too. Without one, only the
  // limit and the caller can.
  auto [cmd_ctx, cancel] =
      wc::WithTimeout(env.lifecycle ? env.lifecycle : wc::Background(), std::chrono::milliseconds(timeout_ms), clock);
  const wc::Signal::CallbackId on_gone = out->Done().OnNotify([cancel = cancel] { cancel(); });
  // Runs on every return below: takes the callback off the caller's signal, then cancels the
  // context. It holds references, so it has to be declared after `cancel`.
  struct EndCommand {
    const wa::EmitterPtr& out;
    wc::Signal::CallbackId id;
    const wc::CancelFunc& cancel;
    ~EndCommand() {
      out->Done().RemoveOnNotify(id);
      cancel();
    }
  } end_command{out, on_gone, cancel};

  // 4. The program, or the shell for a whole line.
  zb::Result<ResolvedShell> shell = ResolveShell(env.detect_shell);
  std::string program;
  std::vector<std::string> args;
  if (!req.Args.empty()) {
    program = exec::LookPathWithExtras(req.Command, shell ? shell->extra_bin : std::vector<std::string>{});
    // A name that is not found is passed on as given; if Start() then fails, the call ends with
    // code 127.
    if (program.empty()) program = req.Command;
    args = req.Args;
  } else {
    if (!shell) {
      domain::ShellChunk c = ExitChunk(127, {}, "shell.bash: " + shell.error().Text());
      c.ReturnCodeInterpretation = "no shell available";
      return SendExit(out, std::move(c));
    }
    program = shell->executable;
    // The whole line is a single argument, as in {"-c", "ls | wc"}, so the shell itself splits it.
    args = {shell->flag, req.Command};
  }

  // 5, 6. The process, in a group of its own, with both output pipes.
  std::unique_ptr<util::ProcessCommand> cmd = util::CommandContext(cmd_ctx, program, args);
  cmd->dir = run_dir;
  cmd->new_process_group = true;
  if (shell) {
    if (std::vector<std::string> extras = exec::EnvWithExtras(shell->extra_bin); !extras.empty()) cmd->env = extras;
  }
  if (agent) {
    cmd->confinement = agent->confinement;
    // Builds on the environment set from the shell's extras just above, so it has to come after
    // that step or they would be lost.
    cmd->env =
        util::ConfinedEnvironment(cmd->env ? *cmd->env : util::ChildEnvironment(), agent->tmp_dir, agent->cache_dir);
  }
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps other programs started meanwhile from inheriting a write end, which would hold
  // back the readers' end of file.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    return SendExit(out, ExitChunk(1, {}, fmt::format("shell.bash: stdout pipe: {}", std::strerror(errno))));
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Saved first, since the close calls may change errno.
    const int err = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return SendExit(out, ExitChunk(1, {}, fmt::format("shell.bash: stderr pipe: {}", std::strerror(err))));
  }
  // Each reader task takes a share of its descriptor, as it may outlast this function.
  const exec::FdPtr out_read = std::make_shared<exec::OwnedFd>(out_pipe[0]);
  const exec::FdPtr err_read = std::make_shared<exec::OwnedFd>(err_pipe[0]);
  cmd->stdout_fd = out_pipe[1];
  cmd->stderr_fd = err_pipe[1];
  // The write ends are closed before the status is looked at, so a failed start leaves neither
  // open. While this process held one, the readers would never see end of file.
  const zb::Status started = cmd->Start();
  // Only the child writes now: its end of the pipes closes ours.
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (!started) {
    return SendExit(
        out,
        ExitChunk(127, {}, fmt::format("shell.bash: start (dir={}): {}", zb::Quote(run_dir), started.error().Text())));
  }

  // 7, 8. Readers and forwarder.
  auto run = std::make_shared<Run>();
  // Frees a reader that is blocked on a full queue when the limit passes or the call is cancelled.
  const wc::Signal::CallbackId on_end = cmd_ctx->Done().OnNotify([run] { run->chunks.Close(); });
  wc::Go([run, fd = out_read] { ReadPipe(run, fd, kKindStdout); });
  wc::Go([run, fd = err_read] { ReadPipe(run, fd, kKindStderr); });
  wc::Go([run, out] { Forward(run, out); });

  // 9. The process's end; a program it left running that still holds the
  // pipes gets a second before forwarding stops.
  zb::Status waited;
  {
    const wc::BlockingScope blocking;
    waited = cmd->Wait();
  }
  // Normally both pipes end with the process and this returns as soon as the last pieces are
  // queued.
  if (!run->readers_done.WaitFor(kReaderGrace, clock)) {
    // Raise() is for a reader waiting for input, Close() for one waiting in Push and for the
    // forwarder waiting in Pop.
    run->stop_readers.Raise();
    run->chunks.Close();
  }

  // 10. The outcome.
  std::string out_text, err_text;
  bool out_cut = false, err_cut = false;
  bool captured_empty;
  {
    // Still needed after the process has ended: after a grace period that ran out, a reader may be
    // appending.
    std::lock_guard lock(run->mu);
    std::tie(out_text, out_cut) = run->out.Final();
    std::tie(err_text, err_cut) = run->err.Final();
    captured_empty = run->out.Empty();
  }
  domain::ShellChunk exit = ExitChunk(0, {}, {});
  const std::optional<zb::Error> ended = cmd_ctx->Err();
  // All three must hold. A program that exits by itself with code 3 just as the limit passes has a
  // code that is not negative, so it takes the next branch and reports 3, not 124.
  if (!waited && ended && cmd->ExitCode() < 0) {
    exit.Interrupted = true;
    // The captured standard error is replaced below, so whether it was cut no longer matters. The
    // captured standard output is kept.
    err_cut = false;
    if (ended->Is(wc::kDeadlineExceeded)) {
      exit.ExitCode = 124;
      exit.ReturnCodeInterpretation = "timeout";
      err_text = "shell.bash: timed out after " + exec::FormatDuration(timeout_ms);
    } else {
      exit.ExitCode = 130;
      exit.ReturnCodeInterpretation = "cancelled";
      err_text = "shell.bash: cancelled";
    }
  } else if (!waited) {
    exit.ExitCode = cmd->ExitCode();
    exit.ReturnCodeInterpretation = exec::InterpretExitCode(exit.ExitCode);
  }
  // 11, 12. The soft notes and the budgets.
  if (exit.ExitCode != 0 && captured_empty && err_text.empty()) {
    err_text = fmt::format(
        "[quillnest diagnostic: command exited with code {} but produced no output; common causes: command not "
        "found, missing PATH entry, or killed before output]",
        exit.ExitCode);
  }
  if (agent) {
    // Both texts are searched, but the note goes to the standard error only.
    if (std::string note = util::RefusedPathsNote(err_text + "\n" + out_text, agent->confinement); !note.empty()) {
      err_text = err_text.empty() ? note : err_text + "\n" + note;
    }
  }
  if (!warning.empty()) {
    std::tie(err_text, err_cut) = exec::TruncateHeadTail(warning + "\n" + err_text, exec::kStderrLimit);
  } else if (!err_cut) {
    // Text that the capture has already cut is not cut a second time.
    std::tie(err_text, err_cut) = exec::TruncateHeadTail(err_text, exec::kStderrLimit);
  }
  exit.Stdout = std::move(out_text);
  exit.Stderr = std::move(err_text);
  exit.Truncated = out_cut || err_cut;
  exit.DirWarning = warning;

  // 13, 14. The forwarder sends it after every live chunk.
  {
    // The chunk must be in place before exit_ready is notified: the forwarder looks at it once
    // after the signal and sends nothing if it is empty.
    std::lock_guard lock(run->exit_mu);
    run->exit = std::move(exit);
  }
  run->exit_ready.Notify();
  // Returning earlier would let the handler finish before the exit chunk is sent. The caller's own
  // signal ends the wait when nobody is left to receive it.
  wc::Select({run->forwarder_done, out->Done()});
  // The callback holds a share of `run`; removing it lets go of that share.
  cmd_ctx->Done().RemoveOnNotify(on_end);
}

// Looks the command up in the built-in table first; a name that is not there becomes a
// "shell.bash" request with the same fields. A built-in command has its output sent as one live
// chunk once it is done, not as it is produced.
void RunExec(const CommandEnv& env, const domain::ShellExecReq& req, const wa::EmitterPtr& out,
             const std::optional<util::AgentCommand>& agent) {
  const auto& table = BuiltinCommands();
  const auto builtin = table.find(req.Command);
  if (builtin == table.end()) {
    domain::ShellBashReq bash;
    bash.Command = req.Command;
    bash.Args = req.Args;
    bash.Dir = req.Dir;
    bash.Timeout = req.Timeout;
    return RunBash(env, bash, out, agent);
  }
  // An agent's built-in commands reach what its programs would.
  std::optional<std::vector<std::string>> reach;
  std::vector<std::string> hidden;
  if (agent) {
    // An agent with no writable folders gives an empty list here, which is not the same value as
    // the unset one used without an agent.
    reach = agent->confinement.read_write;
    hidden = agent->reach_hidden;
  }
  wc::Clock& clock = env.clock != nullptr ? *env.clock : wc::RealClock();
  const std::int64_t timeout_ms = exec::EffectiveTimeoutMs(req.Timeout);

  // The command runs on a task of its own; a caller that stops waiting
  // drops its result, the command itself runs to its end.
  struct Outcome {
    std::mutex mu;
    std::optional<BuiltinResult> result;  // guarded by mu
    wc::Signal ready;
  };
  // Shared with the task, which may store its result after this function has returned.
  auto outcome = std::make_shared<Outcome>();
  // Folder, arguments and function are copied in, because the task can outlive the request.
  wc::Go([outcome, fn = builtin->second, dir = req.Dir, args = req.Args, reach = std::move(reach),
          hidden = std::move(hidden)] {
    RealVFS fs = NewRealVFS(dir, reach, hidden);
    BuiltinResult r = fn(fs, args);
    {
      std::lock_guard lock(outcome->mu);
      // Stored before `ready` is notified, as the handler reads the result without checking that
      // there is one.
      outcome->result = std::move(r);
    }
    outcome->ready.Notify();
  });
  // A signal that is never set keeps the caller at index 2 below even when there is no actor
  // context.
  const wc::Signal actor_done = env.lifecycle ? env.lifecycle->Done() : wc::Signal::Never();
  // No value means the time limit passed; otherwise 0 is the result, 1 the actor and 2 the caller,
  // and the checks below depend on this order.
  const std::optional<std::size_t> first =
      wc::SelectFor({outcome->ready, actor_done, out->Done()}, std::chrono::milliseconds(timeout_ms), clock);
  if (!first) {
    return SendExit(
        out, ExitChunk(124, {},
                       fmt::format("shell: {}: timed out after {}", req.Command, exec::FormatDuration(timeout_ms))));
  }
  if (*first == 1)
    return SendExit(out, ExitChunk(124, {}, fmt::format("shell: {}: actor context cancelled", req.Command)));
  if (*first == 2) return;
  BuiltinResult r;
  {
    std::lock_guard lock(outcome->mu);
    r = std::move(*outcome->result);
  }
  // The same budgets as a program's output: a large cat is cut, not sent
  // whole.
  auto [out_text, out_cut] =
      r.out_cut ? std::pair{std::move(r.out), true} : exec::TruncateHeadTail(r.out, exec::kStdoutLimit);
  auto [err_text, err_cut] = exec::TruncateHeadTail(r.err, exec::kStderrLimit);
  if (!out_text.empty()) {
    domain::ShellChunk live;
    live.Kind = std::string(kKindStdout);
    // Copied, not moved, because the exit chunk carries the same text again. The standard error
    // travels in the exit chunk alone.
    live.Text = out_text;
    if (!out->Send(std::move(live))) return;
  }
  domain::ShellChunk exit = ExitChunk(r.code, std::move(out_text), std::move(err_text));
  exit.Truncated = out_cut || err_cut;
  SendExit(out, std::move(exit));
}

}  // namespace quillnest::shell
