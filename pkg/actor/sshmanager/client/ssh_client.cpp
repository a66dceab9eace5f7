// The SSH client over libssh: dial with known-hosts verification, key or
// password login, and one command per channel.
#include "pkg/actor/sshmanager/client/ssh_client.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <libssh/libssh.h>

namespace quillnest::sshmanager::client {

namespace zb = zarvo::base;

namespace {

constexpr std::string_view kErrHomeDir = "strict host key: resolve home dir: {}";
constexpr std::string_view kErrKnownHosts = "strict host key: knownhosts {}: {}";
constexpr std::string_view kErrReadKey = "read key file: {}";
constexpr std::string_view kErrNoKey = "no private key provided";
constexpr std::string_view kErrParseKey = "parse private key: {}";
constexpr std::string_view kErrAuthMethod = "unsupported auth method: {}";
constexpr std::string_view kErrDial = "ssh dial: {}";
constexpr int kTimedOutExitCode = 124;
constexpr int kPollMillis = 50;

zb::Error Errorf(std::string_view format, std::string_view a, std::string_view b = {}) {
  return zb::Error(fmt::format(fmt::runtime(format), a, b));
}

std::string SessionError(ssh_session s) { return ssh_get_error(s); }

// Reads the whole known-hosts file and checks every entry parses, so a
// broken file fails the dial before anything reaches the network.
zb::Status CheckKnownHosts(const std::string& path) {
  std::ifstream in(path);
  if (!in) return zb::Fail(Errorf(kErrKnownHosts, path, "open: " + std::string(std::strerror(errno))));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    ssh_knownhosts_entry* entry = nullptr;
    // A host pattern that matches anything keeps the parse a pure syntax check.
    const int rc = ssh_known_hosts_parse_line(nullptr, line.c_str() + start, &entry);
    ssh_knownhosts_entry_free(entry);
    if (rc == SSH_ERROR) return zb::Fail(Errorf(kErrKnownHosts, path, fmt::format("line {}: illegal entry", n)));
  }
  if (in.bad()) return zb::Fail(Errorf(kErrKnownHosts, path, "read failed"));
  return {};
}

struct SessionCloser {
  void operator()(ssh_session s) const {
    if (ssh_is_connected(s)) ssh_disconnect(s);
    ssh_free(s);
  }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionCloser>;

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};

}  // namespace

zb::Result<std::string> KnownHostsPath() {
  if (const char* env = std::getenv(std::string(kKnownHostsEnv).c_str()); env != nullptr && *env != '\0') {
    return std::string(env);
  }
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  }
  if (home.empty()) return zb::Fail(Errorf(kErrHomeDir, "no home folder for the current user"));
  return (std::filesystem::path(home) / ".ssh" / "known_hosts").string();
}

zb::Result<std::unique_ptr<Client>> Client::Dial(const domain::SshHost& host) {
  zb::Result<std::string> known = KnownHostsPath();
  if (!known) return zb::Fail(known.error());
  if (zb::Status st = CheckKnownHosts(*known); !st) return zb::Fail(st.error());

  // The key is settled before dialling, so a bad key costs no connection.
  std::unique_ptr<ssh_key_struct, KeyFree> key;
  if (host.AuthMethod == "key") {
    std::string text = host.KeyData;
    if (text.empty() && !host.KeyPath.empty()) {
      std::ifstream in(host.KeyPath, std::ios::binary);
      if (!in) return zb::Fail(Errorf(kErrReadKey, fmt::format("open {}: {}", host.KeyPath, std::strerror(errno))));
      std::stringstream s;
      s << in.rdbuf();
      text = s.str();
    }
    if (text.empty()) return zb::Fail(zb::Error(std::string(kErrNoKey)));
    ssh_key parsed = nullptr;
    if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &parsed) != SSH_OK) {
      return zb::Fail(Errorf(kErrParseKey, "not an unencrypted private key"));
    }
    key.reset(parsed);
  } else if (host.AuthMethod != "password") {
    return zb::Fail(Errorf(kErrAuthMethod, host.AuthMethod));
  }

  SessionPtr s(ssh_new());
  if (!s) return zb::Fail(Errorf(kErrDial, "out of memory"));
  const std::string user = host.User.empty() ? "root" : host.User;
  const unsigned int port = host.Port == 0 ? 22u : static_cast<unsigned int>(host.Port);
  const long timeout = kConnectTimeout.count();
  const int no = 0;
  // Commands are short request-and-answer exchanges: without TCP_NODELAY
  // each one waits out the peer's delayed acknowledgement.
  const int yes = 1;
  // Only this file decides which servers are trusted: no system-wide file,
  // no ~/.ssh/config, no agent.
  if (ssh_options_set(s.get(), SSH_OPTIONS_HOST, host.Host.c_str()) != SSH_OK ||
      ssh_options_set(s.get(), SSH_OPTIONS_PORT, &port) != SSH_OK ||
      ssh_options_set(s.get(), SSH_OPTIONS_USER, user.c_str()) != SSH_OK ||
      ssh_options_set(s.get(), SSH_OPTIONS_TIMEOUT, &timeout) != SSH_OK ||
      ssh_options_set(s.get(), SSH_OPTIONS_KNOWNHOSTS, known->c_str()) != SSH_OK ||
      ssh_options_set(s.get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK ||
      ssh_options_set(s.get(), SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
      ssh_options_set(s.get(), SSH_OPTIONS_NODELAY, &yes) != SSH_OK) {
    return zb::Fail(Errorf(kErrDial, SessionError(s.get())));
  }
  if (ssh_connect(s.get()) != SSH_OK) return zb::Fail(Errorf(kErrDial, SessionError(s.get())));
  switch (ssh_session_is_known_server(s.get())) {
    case SSH_KNOWN_HOSTS_OK:
      break;
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      return zb::Fail(Errorf(kErrDial, "host key mismatch: the server's key differs from the one known for it"));
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      return zb::Fail(Errorf(kErrDial, "knownhosts: key is unknown"));
    default:
      return zb::Fail(Errorf(kErrDial, "knownhosts: " + SessionError(s.get())));
  }
  const int rc = key ? ssh_userauth_publickey(s.get(), nullptr, key.get())
                     : ssh_userauth_password(s.get(), nullptr, host.Password.c_str());
  if (rc != SSH_AUTH_SUCCESS) {
    return zb::Fail(Errorf(kErrDial, "unable to authenticate: " + SessionError(s.get())));
  }
  return std::unique_ptr<Client>(new Client(s.release()));
}

Client::~Client() { Close(); }

void Client::Close() {
  std::lock_guard lk(mu_);
  if (session_ == nullptr) return;
  SessionCloser{}(session_);
  session_ = nullptr;
}

std::expected<ExecOutcome, ExecFailure> Client::Exec(std::string_view command, std::chrono::milliseconds timeout,
                                                     std::size_t capture) {
  std::lock_guard lk(mu_);
  if (session_ == nullptr) return std::unexpected(ExecFailure{false, "connection closed"});
  ssh_channel ch = ssh_channel_new(session_);
  if (ch == nullptr) return std::unexpected(ExecFailure{false, "open session: " + SessionError(session_)});
  struct ChannelFree {
    void operator()(ssh_channel c) const {
      ssh_channel_close(c);
      ssh_channel_free(c);
    }
  };
  std::unique_ptr<ssh_channel_struct, ChannelFree> owned(ch);
  if (ssh_channel_open_session(ch) != SSH_OK) {
    return std::unexpected(ExecFailure{false, "open session: " + SessionError(session_)});
  }
  const std::string cmd(command);
  if (ssh_channel_request_exec(ch, cmd.c_str()) != SSH_OK) {
    return std::unexpected(ExecFailure{false, "exec request: " + SessionError(session_)});
  }
  ExecOutcome out;
  std::array<char, 16384> buf{};
  auto keep = [capture](std::string& into, const char* data, int n) {
    const std::size_t room = capture > into.size() ? capture - into.size() : 0;
    into.append(data, std::min(room, static_cast<std::size_t>(n)));
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ssh_channel_request_send_signal(ch, "KILL");
      out.exit_code = kTimedOutExitCode;
      out.timed_out = true;
      return out;
    }
    const int n = ssh_channel_read_timeout(ch, buf.data(), buf.size(), 0, kPollMillis);
    if (n == SSH_ERROR) return std::unexpected(ExecFailure{true, SessionError(session_)});
    if (n > 0) keep(out.stdout_text, buf.data(), n);
    int m = 0;
    while ((m = ssh_channel_read_nonblocking(ch, buf.data(), buf.size(), 1)) > 0) keep(out.stderr_text, buf.data(), m);
    if (m == SSH_ERROR) return std::unexpected(ExecFailure{true, SessionError(session_)});
    // Both streams drained (a drained stream past its end reads as SSH_EOF)
    // and the remote side ended.
    if (n == 0 && (m == 0 || m == SSH_EOF) && (ssh_channel_is_eof(ch) != 0 || ssh_channel_is_open(ch) == 0)) break;
  }
  const int status = ssh_channel_get_exit_status(ch);
  if (status < 0) return std::unexpected(ExecFailure{true, "command ended without an exit status"});
  out.exit_code = status;
  return out;
}

}  // namespace quillnest::sshmanager::client
