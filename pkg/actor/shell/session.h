// Interactive terminal sessions for the page's terminal panel: the user's
// shell as a long-lived child on a pseudo-terminal (or on pipes), input
// written by "shell.session_write", output gathered into pieces of at most
// 64 KiB (batcher.h) and kept in a ring of the last 4096 pieces and at
// most 16 MiB, which "shell.session_fetch" reads for the session's opener.
// A "shell.session_output" event tells each piece's index (and the exit's
// text), never the output: any client may subscribe to the events.
//
// Per session one pump task per output stream (one on a pseudo-terminal,
// two on pipes) and one reaper task that waits for the child, publishes
// the exit event and removes the session.
//
// States: open -> closed (Close: process group killed, pumps stopped) or
// exiting (the child ended) -> gone (exit event published, removed from
// the registry, `Exited` raised). Close never removes a session; the
// reaper does.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/exec/stream_fd.h"
#include "pkg/domain/gen/shell_session.h"
#include "pkg/util/command.h"
#include "wendrel/concurrency/signal.h"
#include "zarvo/base/error.h"

namespace quillnest::shell {

inline constexpr std::size_t kSessionRingCap = 4096;
inline constexpr std::size_t kSessionRingBytes = std::size_t{16} << 20;
// While output flows, a stream's pieces are gathered for this long into
// one event of at most kOutputBatchBytes.
inline constexpr std::chrono::milliseconds kOutputBatchWindow{10};
inline constexpr std::size_t kOutputBatchBytes = std::size_t{64} << 10;
inline constexpr std::string_view kModePty = "pty";
inline constexpr std::string_view kModePipe = "pipe";
// The kind of the last event of a session: it has ended.
inline constexpr std::string_view kSessionExitKind = "exit";
// What a session on a pseudo-terminal tells its programs the terminal is:
// the page's terminal speaks xterm's sequences.
inline constexpr std::string_view kTerminalType = "xterm-256color";
inline constexpr std::string_view kErrSessionClosed = "session closed";
inline constexpr std::string_view kErrSessionNoStdin = "session has no stdin";

// A fetch from the ring.
struct SessionFetch {
  std::vector<domain::ShellSessionOutputEvent> events;
  std::int64_t next_idx = 0;
  bool truncated = false;
};

// The output ring alone: the latest events with consecutive indexes, at
// most `cap` of them and, but for the newest, `byte_cap` bytes of data.
// REQUIRES: the caller's lock (Session::mu_) held around each call.
class OutputRing {
 public:
  explicit OutputRing(std::size_t cap = kSessionRingCap, std::size_t byte_cap = kSessionRingBytes)
      : cap_(cap), byte_cap_(byte_cap) {}
  // Gives the event the next index and keeps it, dropping the oldest while
  // over either bound; returns the index.
  std::int64_t Append(domain::ShellSessionOutputEvent& event);
  // The events from `from_idx` on (all kept ones when older were dropped,
  // then `truncated`), and the index to fetch from next.
  SessionFetch Fetch(std::int64_t from_idx) const;

 private:
  std::size_t cap_;
  std::size_t byte_cap_;
  std::size_t bytes_ = 0;
  std::deque<domain::ShellSessionOutputEvent> events_;
  std::int64_t next_idx_ = 0;
};

class Session {
 public:
  // `owner`: the subject of the caller who opened it, the only one whose
  // calls reach it.
  Session(std::string id, std::string mode, std::string dir, std::string owner = {})
      : id_(std::move(id)), mode_(std::move(mode)), dir_(std::move(dir)), owner_(std::move(owner)) {}

  const std::string& ID() const { return id_; }
  const std::string& Mode() const { return mode_; }
  const std::string& Dir() const { return dir_; }
  const std::string& Owner() const { return owner_; }

  bool IsClosed() const;
  // Marks the session closed (once), kills the child's process group and
  // lets go of its streams, stopping the pumps. Never blocks on the child.
  void Close();
  // Writes all of `data` to the terminal or the child's input.
  zarvo::base::Result<std::size_t> Write(std::string_view data);
  // Sets the terminal's size (each value kept within 1..65535); nothing on
  // pipes.
  zarvo::base::Status Resize(int cols, int rows);
  std::int64_t AppendOutput(domain::ShellSessionOutputEvent& event);
  SessionFetch FetchOutput(std::int64_t from_idx) const;
  // Raised by the reaper once the session is gone.
  wendrel::concurrency::Signal Exited() const { return exited_; }

  // Set once at start, before the session is shared.
  std::unique_ptr<util::ProcessCommand> cmd;
  exec::FdPtr pty;                                   // the terminal's master side, pty mode
  exec::FdPtr stdin_pipe, stdout_pipe, stderr_pipe;  // pipe mode
  // Wakes the pumps at Close.
  std::shared_ptr<exec::StopFd> stop = std::make_shared<exec::StopFd>();
  // Pumps still reading; set before they start. The last one to reach the
  // end of its stream raises `pumps_done`, so the reaper can let the
  // output the child wrote before it exited be published first.
  std::atomic<int> pumps_left{0};
  const wendrel::concurrency::Signal pumps_done;

 private:
  const std::string id_;
  const std::string mode_;
  const std::string dir_;
  const std::string owner_;

  mutable std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
  OutputRing ring_;      // guarded by mu_
  // Serialises writes to the child's input; taken without mu_ held.
  std::mutex write_mu_;
  const wendrel::concurrency::Signal exited_;
};

using SessionPtr = std::shared_ptr<Session>;

// Sets the terminal window size of a pseudo-terminal master.
zarvo::base::Status SetWindowSize(int fd, int cols, int rows);

}  // namespace quillnest::shell
