// A connected, authenticated SSH client for one saved host, and the one
// place that speaks SSH: nothing outside this folder sees the SSH library.
//
// One connection carries any number of channels at once (commands, one
// interactive shell, SFTP). The SSH library's session is not thread-safe,
// so every library call on it runs under the connection's one lock, and no
// call waits for the network under it longer than one request takes: a
// channel that waits for data polls the socket with the lock released. A
// thread that read the socket under the lock may have taken data meant for
// another channel; it wakes the other waiters, so they look again.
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
#include <optional>
#include <vector>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/domain/gen/sshmanager_part1.h"
#include "pkg/envvars/envvars.h"
#include "zarvo/base/error.h"

namespace quillnest::sshmanager::client {

// The environment variable naming the known-hosts file; unset or empty
// means ~/.ssh/known_hosts.
inline constexpr std::string_view kKnownHostsEnv = envvars::kSSHKnownHosts;
inline constexpr std::chrono::seconds kConnectTimeout{15};

// The known-hosts path a dial reads now, or the error naming why none.
zarvo::base::Result<std::string> KnownHostsPath();

// A dial's refusals: "ssh dial: <why>"; a known-hosts file that is not
// there or does not read, "strict host key: knownhosts <path>: <why>"; and
// the two verdicts on the server's key.
inline constexpr std::string_view kErrDial = "ssh dial: {}";
inline constexpr std::string_view kErrKnownHosts = "strict host key: knownhosts {}: {}";
inline constexpr std::string_view kErrKeyUnknown = "knownhosts: key is unknown";
inline constexpr std::string_view kErrKeyMismatch =
    "host key mismatch: the server's key differs from the one known for it";

// A trust whose server now presents another key than the one the user saw:
// "ssh trust: the host now presents the key <now>, not <shown>".
inline constexpr std::string_view kErrTrustKeyChanged = "ssh trust: the host now presents the key {}, not {}";
// A trust of a host whose known-hosts entry names another key: a changed key
// is never trusted over the one known.
inline constexpr std::string_view kErrTrustKnownOther =
    "ssh trust: another key is known for this host; remove it from {} first";

// The key a server presents: its type ("ssh-ed25519"), its SHA-256
// fingerprint as OpenSSH writes it ("SHA256:<base64>"), and whether the
// known-hosts file lists it for the dialled host and port already.
struct HostKey {
  std::string type;
  std::string fingerprint;
  bool known = false;
};

// Connects to the saved host's address and port (within kConnectTimeout)
// and reads the key the server presents, without signing in.
zarvo::base::Result<HostKey> FetchHostKey(const domain::SshHost& host);

// Records the key the server presents in the known-hosts file for the host's
// address and port, creating the file when there is none, but only when its
// fingerprint is `fingerprint` (the one the user was shown). Already known:
// nothing to do. Another key known for the host: refused.
zarvo::base::Result<HostKey> TrustHostKey(const domain::SshHost& host, std::string_view fingerprint);

// How one command ended.
struct ExecOutcome {
  std::string stdout_text;  // at most the capture limit; the rest was dropped
  std::string stderr_text;
  int exit_code = 0;
  bool timed_out = false;  // the command was killed at its time-out (exit code 124)
};

// Why a command has no outcome: it never started (the channel failed, or
// the server refused the exec request, so it is safe to run it again
// elsewhere), or the connection broke once the request was out (it may
// have run and had effects).
struct ExecFailure {
  bool started = false;
  std::string text;
};

struct Conn;  // the library session and its lock; ssh_client.cpp

class Shell;
class Sftp;
class TcpChannel;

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
  // Commands on one client may run at the same time, each on its own
  // channel. `input`, when given, is written to the command's standard
  // input, which is then closed.
  std::expected<ExecOutcome, ExecFailure> Exec(std::string_view command, std::chrono::milliseconds timeout,
                                               std::size_t capture, std::optional<std::string_view> input = {});

  // A login shell on a pseudo-terminal of type `term`, `cols` by `rows`,
  // with no terminal modes; standard error arrives mixed into its output.
  zarvo::base::Result<std::unique_ptr<Shell>> OpenShell(std::string_view term, int cols, int rows);
  // An SFTP client on a new channel; fails when the server offers no SFTP.
  zarvo::base::Result<std::unique_ptr<Sftp>> OpenSftp();
  // A direct TCP/IP channel to `host`:`port` as the server resolves and
  // reaches it (a local port forward's one connection).
  zarvo::base::Result<std::unique_ptr<TcpChannel>> OpenDirectTcpip(const std::string& host, int port);
  // Sends OpenSSH's keepalive request; fails once the connection is gone.
  zarvo::base::Status SendKeepalive();

  // Disconnects; later commands fail as not started, and the channels on
  // it end. Idempotent.
  void Close();

 private:
  explicit Client(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}

  const std::shared_ptr<Conn> conn_;
};

// An interactive shell channel. Safe from several threads: one reads while
// others write or resize.
class Shell {
 public:
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Writes all of `data` to the shell's input.
  zarvo::base::Status Write(std::string_view data);
  zarvo::base::Status Resize(int cols, int rows);
  // Waits at most `wait` for output and returns what came (empty when
  // nothing did), or nullopt once the shell has ended and its output is
  // drained, the channel was closed or the connection broke.
  std::optional<std::string> Read(std::chrono::milliseconds wait);
  // Closes the channel; a waiting Read returns nullopt. Idempotent.
  void Close();

 private:
  friend class Client;
  struct Impl;
  explicit Shell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A direct TCP/IP channel. Safe from two threads: one reads while the other
// writes, as a forwarded connection's two directions do.
class TcpChannel {
 public:
  ~TcpChannel();
  TcpChannel(const TcpChannel&) = delete;
  TcpChannel& operator=(const TcpChannel&) = delete;

  // Writes all of `data`, waiting for the peer's window as it fills.
  zarvo::base::Status Write(std::string_view data);
  // Waits at most `wait` for bytes and returns what came (empty when
  // nothing did), or nullopt once the far side ended and its bytes are
  // drained, the channel was closed or the connection broke.
  std::optional<std::string> Read(std::chrono::milliseconds wait);
  // Half-closes: the target sees the end of its input, and may still answer.
  void SendEof();
  // Closes the channel; a waiting Read returns nullopt. Idempotent.
  void Close();

 private:
  friend class Client;
  struct Impl;
  explicit TcpChannel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What SFTP tells of one path.
struct SftpAttrs {
  std::string name;
  std::int64_t size = 0;
  std::uint32_t permissions = 0;  // the POSIX st_mode bits: type and permissions
  std::int64_t mtime = 0;         // seconds since the epoch
  bool IsDir() const { return (permissions & 0170000u) == 0040000u; }
  bool IsLink() const { return (permissions & 0170000u) == 0120000u; }
};

// An SFTP client on its own channel, used by one call at a time.
class Sftp {
 public:
  ~Sftp();
  Sftp(const Sftp&) = delete;
  Sftp& operator=(const Sftp&) = delete;

  // The entries of a folder, in the server's order, without "." and "..".
  zarvo::base::Result<std::vector<SftpAttrs>> ReadDir(const std::string& path);
  zarvo::base::Result<std::string> ReadFile(const std::string& path);
  // Creates or truncates the file and writes all of `data`.
  zarvo::base::Status WriteFile(const std::string& path, std::string_view data);
  // Creates a folder; an existing one is an error here.
  zarvo::base::Status Mkdir(const std::string& path);
  zarvo::base::Status Remove(const std::string& path);
  zarvo::base::Status RemoveEmptyDir(const std::string& path);
  zarvo::base::Status Rename(const std::string& from, const std::string& to);
  zarvo::base::Status Chmod(const std::string& path, std::uint32_t mode);
  // Follows symbolic links.
  zarvo::base::Result<SftpAttrs> Stat(const std::string& path);
  // Does not follow them.
  zarvo::base::Result<SftpAttrs> Lstat(const std::string& path);
  // Closes the SFTP channel only. Idempotent.
  void Close();

 private:
  friend class Client;
  struct Impl;
  explicit Sftp(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillnest::sshmanager::client
