// A connected, authenticated SSH client for one saved host, and the one
// place that speaks SSH: nothing outside this folder sees the SSH library.
//
// Every dial reads the known-hosts file afresh, before any connection is
// opened: a missing or unreadable file fails the dial without touching the
// network, and a server whose key the file does not list for the dialled
// host and port is refused before any credential is sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/domain/gen/sshmanager_part1.h"
#include "zarvo/base/error.h"

struct ssh_session_struct;

namespace quillnest::sshmanager::client {

// The environment variable naming the known-hosts file; unset or empty
// means ~/.ssh/known_hosts.
inline constexpr std::string_view kKnownHostsEnv = "QUILLNEST_SSH_KNOWN_HOSTS";
inline constexpr std::chrono::seconds kConnectTimeout{15};

// The known-hosts path a dial reads now, or the error naming why none.
zarvo::base::Result<std::string> KnownHostsPath();

// How one command ended.
struct ExecOutcome {
  std::string stdout_text;  // at most the capture limit; the rest was dropped
  std::string stderr_text;
  int exit_code = 0;
  bool timed_out = false;  // the command was killed at its time-out (exit code 124)
};

// Why a command has no outcome: it never started (the channel or the exec
// request failed, so it is safe to run it again elsewhere), or the
// connection broke while it ran (it may have had effects).
struct ExecFailure {
  bool started = false;
  std::string text;
};

class Client {
 public:
  // Dials `host` (its secret fields filled in) with host-key verification
  // and the authentication its AuthMethod names.
  static zarvo::base::Result<std::unique_ptr<Client>> Dial(const domain::SshHost& host);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs `command` on a new channel without a terminal or input, keeping
  // up to `capture` bytes of each stream. At `timeout` the remote command
  // is sent KILL and the outcome says timed out. Commands on one client
  // run one at a time (the SSH library's session is not thread-safe).
  std::expected<ExecOutcome, ExecFailure> Exec(std::string_view command, std::chrono::milliseconds timeout,
                                               std::size_t capture);

  // Disconnects; later commands fail as not started. Idempotent.
  void Close();

 private:
  explicit Client(ssh_session_struct* session) : session_(session) {}

  std::mutex mu_;
  ssh_session_struct* session_;  // guarded by mu_; null once closed
};

}  // namespace quillnest::sshmanager::client
