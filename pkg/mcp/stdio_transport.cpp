// The standard-streams transport: a child process started without the
// program's secrets, in a working folder of its own, newline-delimited
// JSON on its standard input and output, its standard error handed to a
// callback.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "pkg/mcp/transport.h"
#include "pkg/exec/stream_fd.h"
#include "pkg/util/command.h"
#include "pkg/util/work_folder.h"
#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/signal.h"
#include "zarvo/base/text.h"

namespace quillnest::mcp {

Transport::~Transport() = default;

zarvo::base::Error MessageTooLong(std::string_view kind) {
  return zarvo::base::Errorf("{}: message exceeds {} bytes", kind, kMaxMessageBytes);
}

namespace {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;

// How long a closed server may take to end by itself.
constexpr std::chrono::seconds kCloseGrace{2};

// Reads `fd` to its end, handing each chunk to `fn`, which returns the error
// that ends the reading early, if any. Returns the read error or fn's,
// nullopt at a clean end.
template <class Fn>
std::optional<zb::Error> ReadAll(int fd, Fn fn) {
  const wc::BlockingScope blocking;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return std::nullopt;
    if (n < 0) {
      if (errno == EINTR) continue;
      return zb::Errorf("read: {}", std::strerror(errno));
    }
    if (std::optional<zb::Error> stop = fn(std::string_view(buf, static_cast<std::size_t>(n)))) return stop;
  }
}

// Shared between the transport and its reader jobs, which may outlive it.
struct StdioState {
  StdioOptions options;
  Transport::MessageFn on_message;
  Transport::ClosedFn on_closed;
  std::unique_ptr<util::ProcessCommand> cmd;
  // The child's working folder; it goes with this state, once the child
  // has been reaped and both readers have ended.
  std::unique_ptr<util::WorkFolder> work_folder;

  // Guards stdin_fd against a send racing Close.
  std::mutex write_mu;
  int stdin_fd = -1;  // guarded by write_mu
  std::atomic<bool> closed{false};

  // Set once the child has been reaped, end_error first.
  wc::Signal ended;
  std::optional<zb::Error> end_error;  // written before ended is set

  int stdout_fd = -1;  // owned by the stdout reader
  int stderr_fd = -1;  // owned by the stderr reader

  void CloseInput() {
    std::lock_guard lk(write_mu);
    if (stdin_fd >= 0) ::close(stdin_fd);
    stdin_fd = -1;
  }

  void ReadStdout() {
    // The start of the line not yet ended; only the bytes of each new chunk
    // are searched for its end.
    std::string pending;
    std::optional<zb::Error> err = ReadAll(stdout_fd, [&](std::string_view chunk) -> std::optional<zb::Error> {
      std::size_t start = 0;
      std::size_t from = pending.size();
      pending.append(chunk);
      for (std::size_t nl; (nl = pending.find('\n', from)) != std::string::npos; start = from = nl + 1) {
        std::string_view line = zb::TrimSpace(std::string_view(pending).substr(start, nl - start));
        if (!line.empty()) on_message(std::string(line));
      }
      pending.erase(0, start);
      if (pending.size() > kMaxMessageBytes) return MessageTooLong("stdio");
      return std::nullopt;
    });
    ::close(stdout_fd);
    CloseInput();
    // The child has closed its output (it has ended or is about to), or it
    // sent a line too long to read. A child that keeps running without its
    // output read is of no use; it is killed and reaped.
    cmd->Kill();
    zb::Status waited = cmd->Wait();
    if (!err && !closed.load() && !waited) err = zb::Errorf("server process ended: {}", waited.error().Text());
    if (!err && !closed.load()) err = zb::Error("server process ended");
    end_error = err;
    ended.Notify();
    on_closed(closed.load() ? std::nullopt : err);
  }

  void ReadStderr() {
    ReadAll(stderr_fd, [&](std::string_view chunk) -> std::optional<zb::Error> {
      if (options.on_stderr) options.on_stderr(chunk);
      return std::nullopt;
    });
    ::close(stderr_fd);
  }
};

class StdioTransport final : public Transport {
 public:
  explicit StdioTransport(StdioOptions options) : state_(std::make_shared<StdioState>()) {
    state_->options = std::move(options);
  }
  ~StdioTransport() override { Close(); }

  std::string_view Kind() const override { return "stdio"; }

  zb::Status Start(MessageFn on_message, ClosedFn on_closed) override {
    StdioState& s = *state_;
    if (s.cmd) return zb::Fail("stdio transport already started");
    // The server resolves a relative path against its working folder: it
    // gets one of its own, never this process's, which holds the
    // program's data folder.
    zb::Result<std::unique_ptr<util::WorkFolder>> folder = util::WorkFolder::Make("mcp");
    if (!folder) return zb::Fail(folder.error());
    s.work_folder = std::move(*folder);
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return zb::Fail(zb::Errorf("pipe: {}", std::strerror(errno)));
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]), ::close(in[1]);
      return zb::Fail(zb::Errorf("pipe: {}", std::strerror(errno)));
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
      ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
      return zb::Fail(zb::Errorf("pipe: {}", std::strerror(errno)));
    }
    s.on_message = std::move(on_message);
    s.on_closed = std::move(on_closed);
    s.cmd = util::Command(util::ProgramPath(s.options.command), s.options.args);
    s.cmd->dir = s.work_folder->Path();
    s.cmd->env = util::WithWorkingFolder(s.options.env, s.work_folder->Path());
    s.cmd->stdin_fd = in[0];
    s.cmd->stdout_fd = out[1];
    s.cmd->stderr_fd = err[1];
    // A server started through a launcher (npx, a shell script) dies with it.
    s.cmd->new_process_group = true;
    zb::Status started = s.cmd->Start();
    ::close(in[0]), ::close(out[1]), ::close(err[1]);
    if (!started) {
      ::close(in[1]), ::close(out[0]), ::close(err[0]);
      s.cmd.reset();
      return zb::Fail(started.error());
    }
    {
      std::lock_guard lk(s.write_mu);
      s.stdin_fd = in[1];
    }
    s.stdout_fd = out[0];
    s.stderr_fd = err[0];
    wc::Go([state = state_] { state->ReadStderr(); });
    wc::Go([state = state_] { state->ReadStdout(); });
    return {};
  }

  zb::Status Send(std::string message) override {
    message += '\n';
    StdioState& s = *state_;
    int err = 0;
    bool input_gone = false;
    {
      std::lock_guard lk(s.write_mu);
      if (s.stdin_fd < 0) {
        if (s.closed.load()) return zb::Fail("stdio transport closed");
        // Not closed by Close: the reader closed the input when the child's
        // output ended, so the child has gone before this send.
        input_gone = true;
      } else {
        // A server that has gone raises no SIGPIPE here: the write fails.
        err = exec::WriteAll(s.stdin_fd, message).second;
      }
    }
    if (!input_gone && err == 0) return {};
    // The child has gone; why it went (its exit status) says more than the
    // broken pipe or the closed input, and its reaping follows at once,
    // whichever of the two this send met first. Waited for without the
    // lock, which the reader takes as it closes the input.
    if ((input_gone || err == EPIPE) && s.ended.WaitFor(std::chrono::seconds(2)) && s.end_error) {
      return zb::Fail(*s.end_error);
    }
    if (input_gone) return zb::Fail("stdio transport closed");
    return zb::Fail(zb::Errorf("write: {}", std::strerror(err)));
  }

  void Close() override {
    StdioState& s = *state_;
    if (s.closed.exchange(true)) return;
    s.CloseInput();
    // A server ends when its input does; one that does not is killed after
    // a grace period. The reader reaps the child once its output ends.
    if (s.cmd) {
      wc::RealClock().AfterFunc(kCloseGrace, [state = state_] { state->cmd->Kill(); });
    }
  }

 private:
  std::shared_ptr<StdioState> state_;
};

}  // namespace

std::unique_ptr<Transport> NewStdioTransport(StdioOptions options) {
  return std::make_unique<StdioTransport>(std::move(options));
}

}  // namespace quillnest::mcp
