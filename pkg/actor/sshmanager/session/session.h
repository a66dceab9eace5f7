// One interactive shell on a saved host: its own SSH connection with a
// login shell on a pseudo-terminal, kept open between calls, so that the
// shell's working folder and environment carry over from one command to
// the next. Sessions are shared by every caller allowed to use the host.
//
// Guarantees:
//   - everything the shell writes, standard output and standard error
//     mixed, goes to the session's broadcaster;
//   - once the shell ends, the connection breaks or Close is called, the
//     session is disconnected for good: the broadcaster is closed, the
//     channel and the connection are closed, and input is refused;
//   - a keepalive goes out every 30 seconds while connected; it never
//     closes the session itself (a dead connection ends the reader).
//
// Concurrency: `mu_` guards the connection state and the unfinished typed
// line; it is taken before the broadcaster's lock and never held across a
// network write or a wait. `run_mu_` keeps commands run in the session one
// at a time. One background job per session reads the shell's output.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/sshmanager/session/broadcaster.h"
#include "pkg/domain/gen/sshmanager_part1.h"
#include "wendrel/concurrency/signal.h"
#include "zarvo/base/error.h"

namespace quillnest::sshmanager::client {
class Client;
class Shell;
}  // namespace quillnest::sshmanager::client

namespace quillnest::sshmanager::session {

inline constexpr std::string_view kTerminalType = "xterm-256color";
inline constexpr int kDefaultCols = 80;
inline constexpr int kDefaultRows = 24;
inline constexpr std::chrono::seconds kKeepaliveEvery{30};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Dials `host` (its secrets filled in), starts a login shell on a
  // `cols` by `rows` terminal (80 by 24 for zeros) and the output reader.
  // Nothing stays open when it fails.
  static zarvo::base::Result<std::shared_ptr<Session>> Open(const domain::SshHost& host, std::string id, int cols,
                                                            int rows);
  ~Session();

  const std::string& ID() const { return id_; }
  const std::string& HostID() const { return host_id_; }
  const std::string& HostName() const { return host_name_; }
  const std::string& HostAddr() const { return host_addr_; }
  const std::string& User() const { return user_; }

  bool IsConnected() const;
  Broadcaster& Out() { return *out_; }
  // The connection, for file channels beside the shell; null once closed.
  std::shared_ptr<client::Client> Connection() const;

  // Writes `data` to the shell's input as it is.
  zarvo::base::Status Write(std::string_view data);
  zarvo::base::Status Resize(int cols, int rows);

  // Adds typed input to the unfinished line and returns the lines it
  // completed (split at every carriage return and line feed).
  std::vector<std::string> TakeTypedLines(std::string_view input);
  // Whether the shell's latest output asks for a password or passphrase:
  // what is typed next is a secret and is kept nowhere. Asked before the
  // input is written, so the shell's answer to it cannot hide the prompt.
  bool AwaitsSecret() const;

  // Commands run in the session hold this for their whole run.
  std::mutex& RunMutex() { return run_mu_; }

  // Disconnects for good. Idempotent.
  void Close();
  // Set once the output reader has ended and let go of the connection.
  wendrel::concurrency::Signal ReaderDone() const { return reader_done_; }

 private:
  Session() = default;
  void StartReader();

  std::string id_, host_id_, host_name_, host_addr_, user_;
  const std::shared_ptr<Broadcaster> out_ = std::make_shared<Broadcaster>();

  mutable std::mutex mu_;
  bool connected_ = false;                  // guarded by mu_
  std::shared_ptr<client::Client> client_;  // guarded by mu_; null once closed
  std::shared_ptr<client::Shell> shell_;    // guarded by mu_; null once closed
  std::string line_buf_;                    // guarded by mu_

  std::mutex run_mu_;
  const wendrel::concurrency::Signal reader_done_;
};

using SessionPtr = std::shared_ptr<Session>;

}  // namespace quillnest::sshmanager::session
