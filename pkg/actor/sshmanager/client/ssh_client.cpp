// The SSH client over libssh: dial with known-hosts verification, key or
// password login, and one command per channel.
#include "pkg/actor/sshmanager/client/ssh_client.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <set>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <atomic>

#include <fmt/format.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <libssh/sftp.h>

#include "wendrel/concurrency/blocking.h"

namespace quillnest::sshmanager::client {

namespace zb = zarvo::base;

namespace {

constexpr std::string_view kErrHomeDir = "strict host key: resolve home dir: {}";
constexpr std::string_view kErrReadKey = "read key file: {}";
constexpr std::string_view kErrNoKey = "no private key provided";
constexpr std::string_view kErrParseKey = "parse private key: {}";
constexpr std::string_view kErrAuthMethod = "unsupported auth method: {}";
constexpr int kTimedOutExitCode = 124;
constexpr int kPollMillis = 50;

// The format is chosen at run time and may use one or both arguments; fmt ignores an argument that
// the format does not use. Messages from the library go in as arguments, never as the format, so
// braces in them do no harm.
zb::Error Errorf(std::string_view format, std::string_view a, std::string_view b = {}) {
  return zb::Error(fmt::format(fmt::runtime(format), a, b));
}

// Copies the text at once, since the library keeps it in the session and a later call may replace
// it. On a shared connection call it under the same lock as the call that failed.
std::string SessionError(ssh_session s) { return ssh_get_error(s); }

// Reads the whole known-hosts file and checks every entry parses, so a
// broken file fails the dial before anything reaches the network.
zb::Status CheckKnownHosts(const std::string& path) {
  std::ifstream in(path);
  // A missing file is an error here. Dial relies on that, while TrustHostKey asks first whether
  // the file exists and skips this check if it does not.
  if (!in) return zb::Fail(Errorf(kErrKnownHosts, path, "open: " + std::string(std::strerror(errno))));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    // Blank lines and comments are counted too, so the number in the message is the line number an
    // editor shows.
    ++n;
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    ssh_knownhosts_entry* entry = nullptr;
    // A host pattern that matches anything keeps the parse a pure syntax check.
    const int rc = ssh_known_hosts_parse_line(nullptr, line.c_str() + start, &entry);
    // Freed before the result is looked at, so neither outcome leaks the entry.
    ssh_knownhosts_entry_free(entry);
    if (rc == SSH_ERROR) return zb::Fail(Errorf(kErrKnownHosts, path, fmt::format("line {}: illegal entry", n)));
  }
  // getline ends the loop both at the end of the file and on a read error; only bad() tells them
  // apart, and without it a half-read file would pass.
  if (in.bad()) return zb::Fail(Errorf(kErrKnownHosts, path, "read failed"));
  return {};
}

// Says goodbye to the server if the connection is still up, then frees the session and with it the
// channels made on it. Channel pointers must not be used after this.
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

// The library session of one connection. `mu` guards every call into the
// library on it; `waiters` lists the wake-up descriptors of the threads that
// wait for data on one of its channels.
struct Conn {
  std::mutex mu;
  ssh_session session = nullptr;  // guarded by mu; null once closed
  std::atomic<int> fd{-1};        // the socket while open; -1 after close

  std::mutex waiters_mu;
  // Guarded by its own mutex and not by mu, so a thread can register, leave or be woken while
  // another holds mu during a slow library call.
  std::set<int> waiters;  // guarded by waiters_mu

  ~Conn() {
    if (session != nullptr) SessionCloser{}(session);
  }

  bool SocketReadable() const {
    // A timeout of 0 makes this a look and not a wait. The descriptor is loaded once, so the test
    // for -1 and the poll see the same value.
    pollfd p{fd.load(), POLLIN, 0};
    return p.fd >= 0 && ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
  }

  // Wakes every waiting thread but the one that owns `self`.
  void Kick(int self) {
    std::lock_guard lk(waiters_mu);
    const std::uint64_t one = 1;
    for (int w : waiters) {
      // The result is dropped on purpose: the descriptors do not block, and if a counter is too
      // full to take more, that waiter already has a wake-up pending.
      if (w != self) (void)!::write(w, &one, sizeof one);
    }
  }

  // Runs `op` on the open session under the lock (a null session when
  // closed). An operation that waits for an answer (`waits`), or one that
  // found bytes on the socket, may have taken another channel's data into
  // the library's buffers, so the other waiters are woken to look again.
  template <class F>
  auto Locked(bool waits, int self, F&& op) {
    // Looked at before the lock is taken and before op can empty the socket; afterwards there
    // would be no sign that bytes had been there.
    const bool readable = !waits && SocketReadable();
    struct Kicker {
      Conn& c;
      bool on;
      int self;
      // The kick sits in a destructor so that it follows each way out of op. The object is
      // declared before the lock guard and so is destroyed after it: the waiters wake when mu is
      // free again, instead of running straight into it.
      ~Kicker() {
        if (on) c.Kick(self);
      }
    } kick{*this, waits || readable, self};
    std::lock_guard lk(mu);
    // The member itself is passed, not a copy, so an op that takes a reference can set it to null;
    // Client::Close does this.
    return op(session);
  }
};

// Not in an anonymous namespace: the channel classes hold one.
namespace conn_internal {

// A thread's registration as a waiter on a connection: its own eventfd,
// polled together with the socket.
class Waiter {
 public:
  explicit Waiter(Conn& c) : c_(c), efd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    std::lock_guard lk(c_.waiters_mu);
    // Registered before the owner makes its first library call, so a wake-up that arrives between
    // a fruitless read and the wait stays in the eventfd counter and ends the next poll at once.
    c_.waiters.insert(efd_);
  }
  ~Waiter() {
    {
      std::lock_guard lk(c_.waiters_mu);
      // Taken off the list before the descriptor is closed. The other way round, Kick could write
      // to a number that the system has already given to another file.
      c_.waiters.erase(efd_);
    }
    ::close(efd_);
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  int fd() const { return efd_; }

  // Waits until the socket is readable, another thread woke this one, or
  // `d` passed. The wait is bounded, since bytes taken by another thread in
  // the instant before it polled would otherwise wake nobody.
  void Wait(std::chrono::milliseconds d) {
    // A deadline that has passed gives a negative duration, which becomes 0 and not poll's endless
    // wait. Long waits are cut to 250 ms, so callers loop and check again: a wait of 5 s may take
    // twenty rounds or more.
    const int ms = static_cast<int>(std::clamp<std::int64_t>(d.count(), 0, kMaxPollMillis));
    // poll skips negative descriptors, so after a close, when fd is -1, just the eventfd is
    // watched.
    std::array<pollfd, 2> p{pollfd{c_.fd.load(), POLLIN, 0}, pollfd{efd_, POLLIN, 0}};
    {
      const wendrel::concurrency::BlockingScope blocking;
      (void)::poll(p.data(), p.size(), ms);
    }
    // Reading sets the counter back to zero, so several kicks count as one wake-up. The descriptor
    // does not block, so this returns at once when the socket or the timeout ended the poll.
    std::uint64_t n = 0;
    (void)!::read(efd_, &n, sizeof n);
  }

 private:
  static constexpr std::int64_t kMaxPollMillis = 250;
  Conn& c_;
  const int efd_;
};

struct ChannelFree {
  void operator()(ssh_channel c) const {
    // Both calls work on the session the channel belongs to, so this needs the connection's lock
    // held and the session not yet freed.
    ssh_channel_close(c);
    ssh_channel_free(c);
  }
};

// Rounds towards zero and turns negative once the deadline has passed; callers must allow for
// both.
std::chrono::milliseconds Left(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
}

}  // namespace conn_internal
using namespace conn_internal;

zb::Result<std::string> KnownHostsPath() {
  // A variable that is set but empty counts as unset, here and for HOME below. The view is copied
  // into a string because getenv needs a terminated text.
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

namespace {

struct StringFree {
  void operator()(char* s) const { ssh_string_free_char(s); }
};

// A session to the host's address and port that verifies nothing yet and
// reads no configuration; `known` is the known-hosts file its checks read.
zb::Result<SessionPtr> OpenUnverified(const domain::SshHost& host, const std::string& known) {
  SessionPtr s(ssh_new());
  if (!s) return zb::Fail(Errorf(kErrDial, "out of memory"));
  // Port 0 in the record means the default: 0 becomes 22, while 2222 stays 2222.
  const unsigned int port = host.Port == 0 ? 22u : static_cast<unsigned int>(host.Port);
  const long timeout = kConnectTimeout.count();
  const int no = 0;
  // No user name is set, since no login follows: the connection serves only to see which key the
  // server presents.
  if (ssh_options_set(s.get(), SSH_OPTIONS_HOST, host.Host.c_str()) != SSH_OK ||
      ssh_options_set(s.get(), SSH_OPTIONS_PORT, &port) != SSH_OK ||
      ssh_options_set(s.get(), SSH_OPTIONS_TIMEOUT, &timeout) != SSH_OK ||
      ssh_options_set(s.get(), SSH_OPTIONS_KNOWNHOSTS, known.c_str()) != SSH_OK ||
      ssh_options_set(s.get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK ||
      ssh_options_set(s.get(), SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK) {
    return zb::Fail(Errorf(kErrDial, SessionError(s.get())));
  }
  if (ssh_connect(s.get()) != SSH_OK) return zb::Fail(Errorf(kErrDial, SessionError(s.get())));
  return s;
}

// The connected server's key: type, fingerprint, and whether `known` lists
// it. A file that is not there lists nothing.
zb::Result<HostKey> PresentedKey(ssh_session s) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(s, &raw) != SSH_OK) return zb::Fail(Errorf(kErrDial, SessionError(s)));
  std::unique_ptr<ssh_key_struct, KeyFree> key(raw);
  unsigned char* hash = nullptr;
  std::size_t hash_len = 0;
  // The hash is memory of the library and has a free function of its own, which is why it is
  // released by hand below, before the check of the text made from it, so that both ways out have
  // freed it.
  if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &hash_len) != 0) {
    return zb::Fail(Errorf(kErrDial, "host key hash failed"));
  }
  std::unique_ptr<char, StringFree> print(ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hash_len));
  ssh_clean_pubkey_hash(&hash);
  if (!print) return zb::Fail(Errorf(kErrDial, "host key hash failed"));
  HostKey out{.type = ssh_key_type_to_char(ssh_key_type(key.get())), .fingerprint = print.get()};
  const ssh_known_hosts_e state = ssh_session_is_known_server(s);
  // Only a failed check is an error. A changed key, an unknown host and a missing file all give
  // known = false, so a caller that must tell them apart has to ask the session again, as
  // TrustHostKey does.
  if (state == SSH_KNOWN_HOSTS_ERROR) return zb::Fail(Errorf(kErrDial, "knownhosts: " + SessionError(s)));
  out.known = state == SSH_KNOWN_HOSTS_OK;
  return out;
}

// Writers of the known-hosts file take turns, so two trusts never mix
// their lines.
std::mutex known_hosts_write_mu;

}  // namespace

// Reports what the server presents and neither logs in nor writes anything. The known-hosts file
// need not exist, in contrast to Dial. The session closes when this returns.
zb::Result<HostKey> FetchHostKey(const domain::SshHost& host) {
  zb::Result<std::string> known = KnownHostsPath();
  if (!known) return zb::Fail(known.error());
  zb::Result<SessionPtr> s = OpenUnverified(host, *known);
  if (!s) return zb::Fail(s.error());
  return PresentedKey(s->get());
}

// Connects anew and does not reuse what FetchHostKey saw, so the caller passes the fingerprint it
// accepted and the fresh key has to match it. Only then, and only if the host has no other key on
// file, is a line added.
zb::Result<HostKey> TrustHostKey(const domain::SshHost& host, std::string_view fingerprint) {
  zb::Result<std::string> known = KnownHostsPath();
  if (!known) return zb::Fail(known.error());
  // A file that is there must read as known-hosts lines before one is added.
  if (std::filesystem::exists(*known)) {
    if (zb::Status st = CheckKnownHosts(*known); !st) return zb::Fail(st.error());
  }
  zb::Result<SessionPtr> s = OpenUnverified(host, *known);
  if (!s) return zb::Fail(s.error());
  zb::Result<HostKey> key = PresentedKey(s->get());
  if (!key) return key;
  // The key may have changed between showing it and accepting it; without this comparison the new
  // key would be stored under a consent given for the old one.
  if (key->fingerprint != fingerprint) {
    return zb::Fail(Errorf(kErrTrustKeyChanged, key->fingerprint, fingerprint));
  }
  // Trusting a key a second time succeeds without writing, so the file gains no duplicate line.
  if (key->known) return key;
  const ssh_known_hosts_e state = ssh_session_is_known_server(s->get());
  // The file holds a different key, or a key of another type, for this host. Nothing is added, and
  // the old entry has to be dealt with first.
  if (state == SSH_KNOWN_HOSTS_CHANGED || state == SSH_KNOWN_HOSTS_OTHER) {
    return zb::Fail(Errorf(kErrTrustKnownOther, *known));
  }
  char* raw_line = nullptr;
  if (ssh_session_export_known_hosts_entry(s->get(), &raw_line) != SSH_OK || raw_line == nullptr) {
    return zb::Fail(Errorf(kErrKnownHosts, *known, "entry: " + SessionError(s->get())));
  }
  std::unique_ptr<char, StringFree> line(raw_line);
  // Copied so that any line ends can be taken off; exactly one is put back when the text is
  // assembled.
  std::string entry = line.get();
  while (!entry.empty() && (entry.back() == '\n' || entry.back() == '\r')) entry.pop_back();
  // Held from the look at the last byte to the write, so no other thread's line can come between
  // them. It covers this process only.
  std::lock_guard lk(known_hosts_write_mu);
  std::error_code ec;
  const std::filesystem::path path(*known);
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return zb::Fail(Errorf(kErrKnownHosts, *known, "create folder: " + ec.message()));
  }
  // Appended on a line of its own, also after a last line without an end.
  bool needs_newline = false;
  // Opened at its end, so tellg gives the size, and an empty or missing file needs no newline. A
  // file ending in "...AAAA" gets "\n", the entry and "\n"; one ending in "\n" gets just the entry
  // and "\n".
  if (std::ifstream in(path, std::ios::binary | std::ios::ate); in && in.tellg() > 0) {
    in.seekg(-1, std::ios::end);
    needs_newline = in.get() != '\n';
  }
  // Append mode puts the text at the end whatever its length is by then. The mode 0600 applies
  // only when the file is created here; an existing file keeps its rights.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return zb::Fail(Errorf(kErrKnownHosts, *known, "open: " + std::string(std::strerror(errno))));
  const std::string text = (needs_newline ? "\n" : "") + entry + "\n";
  const bool wrote = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Saved before close, which may set errno itself.
  const int write_errno = errno;
  ::close(fd);
  if (!wrote) return zb::Fail(Errorf(kErrKnownHosts, *known, "write: " + std::string(std::strerror(write_errno))));
  key->known = true;
  return key;
}

// The steps run from cheap to costly and from no trust to trust: file, key, connection, host
// check, login. A failure at any of them ends the dial, and the smart pointers release what was
// made so far.
zb::Result<std::unique_ptr<Client>> Client::Dial(const domain::SshHost& host) {
  zb::Result<std::string> known = KnownHostsPath();
  if (!known) return zb::Fail(known.error());
  if (zb::Status st = CheckKnownHosts(*known); !st) return zb::Fail(st.error());

  // The key is settled before dialling, so a bad key costs no connection.
  std::unique_ptr<ssh_key_struct, KeyFree> key;
  if (host.AuthMethod == "key") {
    std::string text = host.KeyData;
    // Key text in the record wins; the path is read only when there is none. An empty key file
    // ends in the same error as giving no key at all.
    if (text.empty() && !host.KeyPath.empty()) {
      std::ifstream in(host.KeyPath, std::ios::binary);
      if (!in) return zb::Fail(Errorf(kErrReadKey, fmt::format("open {}: {}", host.KeyPath, std::strerror(errno))));
      std::stringstream s;
      s << in.rdbuf();
      text = s.str();
    }
    if (text.empty()) return zb::Fail(zb::Error(std::string(kErrNoKey)));
    ssh_key parsed = nullptr;
    // No passphrase and no callback to ask for one are passed, so an encrypted key fails here
    // instead of waiting for input.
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
  // Must come before the login below: the password would otherwise go to a server whose identity
  // is not yet settled. Anything but an exact match ends the dial, and unlike TrustHostKey nothing
  // is added to the file.
  switch (ssh_session_is_known_server(s.get())) {
    case SSH_KNOWN_HOSTS_OK: break;
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER: return zb::Fail(Errorf(kErrDial, kErrKeyMismatch));
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND: return zb::Fail(Errorf(kErrDial, kErrKeyUnknown));
    default: return zb::Fail(Errorf(kErrDial, "knownhosts: " + SessionError(s.get())));
  }
  // The user is null because it was set as a session option above. Without a key the method can
  // only be "password", as every other value was refused earlier.
  const int rc = key ? ssh_userauth_publickey(s.get(), nullptr, key.get())
                     : ssh_userauth_password(s.get(), nullptr, host.Password.c_str());
  // Anything else fails, including a partial success, where the server asks for a further method
  // after this one.
  if (rc != SSH_AUTH_SUCCESS) {
    return zb::Fail(Errorf(kErrDial, "unable to authenticate: " + SessionError(s.get())));
  }
  auto conn = std::make_shared<Conn>();
  // From here the connection owns the session. Each shell, forward and SFTP session shares the
  // Conn, so its memory stays valid for them even after the client is gone.
  conn->session = s.release();
  conn->fd.store(ssh_get_fd(conn->session));
  return std::unique_ptr<Client>(new Client(std::move(conn)));
}

Client::~Client() { Close(); }

void Client::Close() {
  // Waiting channels wake, find the session gone and end.
  conn_->Locked(true, -1, [&](ssh_session& s) {
    if (s == nullptr) return;
    // Set before the session is freed, so a thread about to poll does not pick up a number that
    // may soon belong to another file. A second Close finds the null session and does nothing.
    conn_->fd.store(-1);
    SessionCloser{}(s);
    s = nullptr;
  });
}

zb::Status Client::SendKeepalive() {
  return conn_->Locked(false, -1, [&](ssh_session s) -> zb::Status {
    // A connection the library already knows to be lost is reported without trying to send.
    if (s == nullptr || ssh_is_connected(s) == 0) return zb::Fail("connection closed");
    if (ssh_send_keepalive(s) != SSH_OK) return zb::Fail("keepalive: " + SessionError(s));
    return {};
  });
}

// Runs one command on a channel of its own and takes the lock in short steps, so other channels of
// the connection get their turn in between. The first field of a failure tells whether the command
// may have run: false up to a refused request, true for everything later. Reaching the timeout is
// not a failure but an outcome with timed_out set and the output so far.
std::expected<ExecOutcome, ExecFailure> Client::Exec(std::string_view command, std::chrono::milliseconds timeout,
                                                     std::size_t capture, std::optional<std::string_view> input) {
  Waiter waiter(*conn_);
  const int self = waiter.fd();
  std::unique_ptr<ssh_channel_struct, ChannelFree> owned;
  std::optional<ExecFailure> failed = conn_->Locked(true, self, [&](ssh_session s) -> std::optional<ExecFailure> {
    if (s == nullptr) return ExecFailure{false, "connection closed"};
    ssh_channel ch = ssh_channel_new(s);
    if (ch == nullptr) return ExecFailure{false, "open session: " + SessionError(s)};
    // Handed over before the open is tried, so a channel that fails to open is also released by
    // the guard below.
    owned.reset(ch);
    if (ssh_channel_open_session(ch) != SSH_OK) return ExecFailure{false, "open session: " + SessionError(s)};
    const std::string cmd(command);
    if (ssh_channel_request_exec(ch, cmd.c_str()) != SSH_OK) {
      // A refusal leaves the session up, and the command did not run. A
      // connection that broke while the request was out may have started
      // it already (it may even be what broke the connection), so it
      // counts as started and is not run again.
      const bool broken = ssh_is_connected(s) == 0 || (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
      return ExecFailure{broken, "exec request: " + SessionError(s)};
    }
    return std::nullopt;
  });
  // The channel goes with the lock held, as every library call on it.
  struct FreeLocked {
    Conn& c;
    std::unique_ptr<ssh_channel_struct, ChannelFree>& ch;
    // Declared last of the three, so it runs before the waiter and the plain pointer go. By then
    // the pointer is empty, and its own deleter, which takes no lock, has nothing left to do.
    ~FreeLocked() {
      c.Locked(true, -1, [&](ssh_session s) {
        // After a close the session freed its channels already.
        if (s == nullptr) (void)ch.release();
        ch.reset();
      });
    }
  } free_locked{*conn_, owned};
  if (failed) return std::unexpected(*failed);
  ssh_channel ch = owned.get();

  if (input) {
    std::string_view rest = *input;
    while (!rest.empty()) {
      // Large input goes in pieces so that the lock is free in between: 70000 bytes go as 32768,
      // 32768 and 4464, if each write takes its whole piece.
      const std::size_t piece = std::min<std::size_t>(rest.size(), 32768);
      const int n = conn_->Locked(true, self, [&](ssh_session s) {
        return s == nullptr ? SSH_ERROR : ssh_channel_write(ch, rest.data(), static_cast<uint32_t>(piece));
      });
      if (n == SSH_ERROR) return std::unexpected(ExecFailure{true, "write input: connection lost"});
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    conn_->Locked(true, self, [&](ssh_session s) {
      // Sent after empty input too: a command that reads its input to the end would otherwise wait
      // until the timeout. When no input was passed at all, nothing is sent.
      if (s != nullptr) ssh_channel_send_eof(ch);
    });
  }

  ExecOutcome out;
  std::array<char, 16384> buf{};
  auto keep = [capture](std::string& into, const char* data, int n) {
    // Bytes beyond the limit are read but dropped. With capture 10 and 8 bytes kept, a piece of 5
    // adds 2, and later pieces add none. Reading on matters, since a full window would block the
    // remote command. Each stream has its own limit.
    const std::size_t room = capture > into.size() ? capture - into.size() : 0;
    into.append(data, std::min(room, static_cast<std::size_t>(n)));
  };
  // The clock starts after the channel is open and the input is sent, so time spent there does not
  // count towards the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      conn_->Locked(true, self, [&](ssh_session s) {
        if (s != nullptr) ssh_channel_request_send_signal(ch, "KILL");
      });
      out.exit_code = kTimedOutExitCode;
      out.timed_out = true;
      return out;
    }
    enum class Step { kMore, kWait, kEnded, kBroken };
    std::string broken;
    const Step step = conn_->Locked(false, self, [&](ssh_session s) {
      if (s == nullptr) {
        broken = "connection closed";
        return Step::kBroken;
      }
      bool got = false;
      // Stream 0 is standard output, 1 is standard error. Both are emptied in each round, so a
      // command that fills one of them cannot stall while the other is being read.
      for (int stream = 0; stream < 2; ++stream) {
        int n = 0;
        while ((n = ssh_channel_read_nonblocking(ch, buf.data(), buf.size(), stream)) > 0) {
          keep(stream == 0 ? out.stdout_text : out.stderr_text, buf.data(), n);
          got = true;
        }
        if (n == SSH_ERROR) {
          broken = SessionError(s);
          return Step::kBroken;
        }
      }
      // Data that arrived goes before the end test: after kMore the loop looks again at once, and
      // the channel counts as ended only in a round that brought nothing. Otherwise the last bytes
      // could be lost.
      if (got) return Step::kMore;
      if (ssh_channel_is_eof(ch) != 0 || ssh_channel_is_open(ch) == 0) return Step::kEnded;
      return Step::kWait;
    });
    if (step == Step::kBroken) return std::unexpected(ExecFailure{true, broken});
    if (step == Step::kEnded) break;
    if (step == Step::kWait) waiter.Wait(Left(deadline));
  }
  // The exit status may come just after the end of output.
  int status = -1;
  while (status < 0) {
    status = conn_->Locked(false, self, [&](ssh_session s) -> int {
      // -2 is a marker of this loop for "no status can come any more", whereas -1 from the library
      // means "not yet". Both are below zero and give the same error after the loop.
      if (s == nullptr) return -2;
      int st = ssh_channel_get_exit_status(ch);
      if (st < 0 && ssh_channel_is_open(ch) == 0) return -2;
      return st;
    });
    if (status == -2) break;
    if (status < 0) {
      // Tested after the status was asked for, so a status that is already there is taken even
      // when the deadline has passed.
      if (std::chrono::steady_clock::now() >= deadline) break;
      waiter.Wait(std::min(Left(deadline), std::chrono::milliseconds(kPollMillis)));
    }
  }
  if (status < 0) return std::unexpected(ExecFailure{true, "command ended without an exit status"});
  out.exit_code = status;
  return out;
}

// Shell ----------------------------------------------------------------------------------

struct Shell::Impl {
  std::shared_ptr<Conn> conn;
  ssh_channel ch = nullptr;  // guarded by conn->mu; null once closed
  Waiter waiter;
  explicit Impl(std::shared_ptr<Conn> c) : conn(std::move(c)), waiter(*conn) {}
};

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Shell::~Shell() { Close(); }

zb::Result<std::unique_ptr<Shell>> Client::OpenShell(std::string_view term, int cols, int rows) {
  // The waiter exists before the channel does, so wake-ups count from the first call on. If a step
  // below fails, the impl goes with its ch still null and the channel is freed by owned, inside
  // the lock.
  auto impl = std::make_unique<Shell::Impl>(conn_);
  const std::string t(term);
  zb::Status st = conn_->Locked(true, impl->waiter.fd(), [&](ssh_session s) -> zb::Status {
    if (s == nullptr) return zb::Fail("connection closed");
    ssh_channel ch = ssh_channel_new(s);
    if (ch == nullptr) return zb::Fail("open session: " + SessionError(s));
    std::unique_ptr<ssh_channel_struct, ChannelFree> owned(ch);
    if (ssh_channel_open_session(ch) != SSH_OK) return zb::Fail("open session: " + SessionError(s));
    // The terminal has to be asked for before the shell, which finds out when it starts whether it
    // has one.
    if (ssh_channel_request_pty_size(ch, t.c_str(), cols, rows) != SSH_OK) {
      return zb::Fail("request pty: " + SessionError(s));
    }
    if (ssh_channel_request_shell(ch) != SSH_OK) return zb::Fail("start shell: " + SessionError(s));
    impl->ch = owned.release();
    return {};
  });
  if (!st) return zb::Fail(st.error());
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

// Returns once the library has taken all the data; it does not wait for the shell to react. Other
// channels may run between two pieces.
zb::Status Shell::Write(std::string_view data) {
  while (!data.empty()) {
    const std::size_t piece = std::min<std::size_t>(data.size(), 32768);
    std::string err;
    const int n = impl_->conn->Locked(false, impl_->waiter.fd(), [&](ssh_session s) {
      if (s == nullptr || impl_->ch == nullptr) {
        err = "channel closed";
        return SSH_ERROR;
      }
      const int w = ssh_channel_write(impl_->ch, data.data(), static_cast<uint32_t>(piece));
      if (w == SSH_ERROR) err = SessionError(s);
      return w;
    });
    if (n == SSH_ERROR) return zb::Fail(err);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

zb::Status Shell::Resize(int cols, int rows) {
  return impl_->conn->Locked(true, impl_->waiter.fd(), [&](ssh_session s) -> zb::Status {
    if (s == nullptr || impl_->ch == nullptr) return zb::Fail("channel closed");
    if (ssh_channel_change_pty_size(impl_->ch, cols, rows) != SSH_OK) return zb::Fail(SessionError(s));
    return {};
  });
}

// Three results: text when something arrived, an empty string when the wait passed without data,
// and no value when the channel has ended. A wait of 0 makes one pass and returns. Standard output
// and error are joined in one string, output first within each pass.
std::optional<std::string> Shell::Read(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::array<char, 16384> buf{};
  for (;;) {
    std::string got;
    const bool ended = impl_->conn->Locked(false, impl_->waiter.fd(), [&](ssh_session s) {
      if (s == nullptr || impl_->ch == nullptr) return true;
      for (int stream = 0; stream < 2; ++stream) {
        int n = 0;
        while ((n = ssh_channel_read_nonblocking(impl_->ch, buf.data(), buf.size(), stream)) > 0) {
          got.append(buf.data(), static_cast<std::size_t>(n));
        }
        // With data in hand the error is held back: the caller gets the data now and meets the
        // error on its next read.
        if (n == SSH_ERROR) return got.empty();
      }
      if (!got.empty()) return false;
      return ssh_channel_is_eof(impl_->ch) != 0 || ssh_channel_is_open(impl_->ch) == 0;
    });
    if (!got.empty()) return got;
    if (ended) return std::nullopt;
    const std::chrono::milliseconds left = Left(deadline);
    if (left.count() <= 0) return std::string();
    impl_->waiter.Wait(left);
  }
}

void Shell::Close() {
  // impl_ is null only in an object that was moved from. Calling Close again is harmless, as ch is
  // null after the first time.
  if (!impl_) return;
  impl_->conn->Locked(true, -1, [&](ssh_session s) {
    if (impl_->ch == nullptr) return;
    // A closed session freed its channels with it.
    if (s != nullptr) ChannelFree{}(impl_->ch);
    impl_->ch = nullptr;
  });
}

// Direct TCP/IP channels -------------------------------------------------------------------

struct TcpChannel::Impl {
  std::shared_ptr<Conn> conn;
  ssh_channel ch = nullptr;  // guarded by conn->mu; null once closed
  // The reader and the writer each wait on a descriptor of their own, so a
  // wake-up meant for one is never taken by the other.
  Waiter read_waiter;
  Waiter write_waiter;
  explicit Impl(std::shared_ptr<Conn> c) : conn(std::move(c)), read_waiter(*conn), write_waiter(*conn) {}
};

TcpChannel::TcpChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpChannel::~TcpChannel() { Close(); }

zb::Result<std::unique_ptr<TcpChannel>> Client::OpenDirectTcpip(const std::string& host, int port) {
  auto impl = std::make_unique<TcpChannel::Impl>(conn_);
  zb::Status st = conn_->Locked(true, impl->read_waiter.fd(), [&](ssh_session s) -> zb::Status {
    if (s == nullptr) return zb::Fail("connection closed");
    ssh_channel ch = ssh_channel_new(s);
    if (ch == nullptr) return zb::Fail("open channel: " + SessionError(s));
    std::unique_ptr<ssh_channel_struct, ChannelFree> owned(ch);
    // The last two arguments tell the server where the connection claims to come from; they do not
    // bind anything on this side.
    if (ssh_channel_open_forward(ch, host.c_str(), port, "127.0.0.1", 0) != SSH_OK) {
      return zb::Fail("open channel: " + SessionError(s));
    }
    impl->ch = owned.release();
    return {};
  });
  if (!st) return zb::Fail(st.error());
  return std::unique_ptr<TcpChannel>(new TcpChannel(std::move(impl)));
}

// Returns when all data is written or the channel is gone. There is no time limit of its own:
// while the peer keeps its window shut, the loop goes on, but with the lock free during each wait.
zb::Status TcpChannel::Write(std::string_view data) {
  constexpr std::size_t kPiece = 32768;
  while (!data.empty()) {
    std::string err;
    const int n = impl_->conn->Locked(false, impl_->write_waiter.fd(), [&](ssh_session s) {
      if (s == nullptr || impl_->ch == nullptr || ssh_channel_is_open(impl_->ch) == 0) {
        err = "channel closed";
        return SSH_ERROR;
      }
      // Writing past the peer's window would block under the lock until it
      // reopens; take in what arrived (a window adjust among it) and write
      // only what fits.
      std::uint32_t window = ssh_channel_window_size(impl_->ch);
      if (window == 0) {
        if (ssh_channel_poll(impl_->ch, 0) == SSH_ERROR) {
          err = SessionError(s);
          return SSH_ERROR;
        }
        window = ssh_channel_window_size(impl_->ch);
        // 0 means "nothing fits yet" and is not an error; the caller's loop waits outside the lock
        // and tries again.
        if (window == 0) return 0;
      }
      // The smallest of the three wins: with 100000 bytes left and a window of 20000, 20000 are
      // written and the next round looks at the window anew.
      const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>({data.size(), kPiece, window}));
      const int w = ssh_channel_write(impl_->ch, data.data(), piece);
      if (w == SSH_ERROR) err = SessionError(s);
      return w;
    });
    if (n == SSH_ERROR) return zb::Fail(err);
    if (n == 0) {
      impl_->write_waiter.Wait(std::chrono::milliseconds(kPollMillis));
      continue;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Gives the same three results as Shell::Read, but reads stream 0 only, since a forwarded
// connection carries a single stream.
std::optional<std::string> TcpChannel::Read(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::array<char, 65536> buf{};
  for (;;) {
    std::string got;
    const bool ended = impl_->conn->Locked(false, impl_->read_waiter.fd(), [&](ssh_session s) {
      if (s == nullptr || impl_->ch == nullptr) return true;
      int n = 0;
      // Limits how long one call holds the lock while a fast peer keeps sending. The size is
      // tested before each read, so the result can pass 262144 bytes by up to one buffer less a
      // byte.
      while (got.size() < 4 * buf.size() &&
             (n = ssh_channel_read_nonblocking(impl_->ch, buf.data(), buf.size(), 0)) > 0) {
        got.append(buf.data(), static_cast<std::size_t>(n));
      }
      if (n == SSH_ERROR) return got.empty();
      if (!got.empty()) return false;
      return ssh_channel_is_eof(impl_->ch) != 0 || ssh_channel_is_open(impl_->ch) == 0;
    });
    if (!got.empty()) return got;
    if (ended) return std::nullopt;
    const std::chrono::milliseconds left = Left(deadline);
    if (left.count() <= 0) return std::string();
    impl_->read_waiter.Wait(left);
  }
}

void TcpChannel::SendEof() {
  impl_->conn->Locked(true, -1, [&](ssh_session s) {
    // Ends only the sending direction, so the peer's answer can still be read afterwards. The
    // channel is freed by Close.
    if (s != nullptr && impl_->ch != nullptr && ssh_channel_is_open(impl_->ch) != 0) ssh_channel_send_eof(impl_->ch);
  });
}

void TcpChannel::Close() {
  if (!impl_) return;
  impl_->conn->Locked(true, -1, [&](ssh_session s) {
    if (impl_->ch == nullptr) return;
    if (s != nullptr) ChannelFree{}(impl_->ch);
    impl_->ch = nullptr;
  });
}

// SFTP -----------------------------------------------------------------------------------

namespace {

std::string SftpErrorText(int code) {
  switch (code) {
    case SSH_FX_EOF: return "end of file";
    case SSH_FX_NO_SUCH_FILE: return "file does not exist";
    case SSH_FX_PERMISSION_DENIED: return "permission denied";
    case SSH_FX_FAILURE: return "failure";
    case SSH_FX_BAD_MESSAGE: return "bad message";
    case SSH_FX_NO_CONNECTION: return "no connection";
    case SSH_FX_CONNECTION_LOST: return "connection lost";
    case SSH_FX_OP_UNSUPPORTED: return "operation unsupported";
    case SSH_FX_INVALID_HANDLE: return "invalid handle";
    case SSH_FX_NO_SUCH_PATH: return "no such path";
    case SSH_FX_FILE_ALREADY_EXISTS: return "file already exists";
    case SSH_FX_WRITE_PROTECT: return "write protected";
    case SSH_FX_NO_MEDIA: return "no media";
    default: return fmt::format("sftp error {}", code);
  }
}

struct SftpFileClose {
  void operator()(sftp_file f) const { sftp_close(f); }
};

// Copies what it needs, so the caller can and must free the attributes afterwards. Servers leave
// the name out in answers about a single path, which is what the fallback is for.
SftpAttrs FromAttributes(sftp_attributes a, std::string_view fallback_name) {
  SftpAttrs out;
  out.name = a->name != nullptr ? a->name : std::string(fallback_name);
  out.size = static_cast<std::int64_t>(a->size);
  out.permissions = a->permissions;
  out.mtime = static_cast<std::int64_t>(a->mtime);
  return out;
}

// The last part of a path, ignoring slashes at its end: "/a/b/" gives "b", "notes" gives "notes",
// and "/" stays "/" instead of becoming empty.
std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const std::size_t slash = p.rfind('/');
  if (slash == std::string::npos || p.size() == 1) return p;
  return p.substr(slash + 1);
}

constexpr std::size_t kSftpChunk = 65536;
// Together with the chunk size this bounds the data asked for ahead at 16 x 65536 bytes, 1 MiB per
// file being read.
constexpr std::size_t kSftpReadsInFlight = 16;

}  // namespace

struct Sftp::Impl {
  std::shared_ptr<Conn> conn;
  sftp_session sftp = nullptr;  // guarded by conn->mu; null once closed
  Waiter waiter;
  explicit Impl(std::shared_ptr<Conn> c) : conn(std::move(c)), waiter(*conn) {}

  // Runs `op` with the open SFTP session under the connection's lock.
  template <class F>
  zb::Status Run(std::string_view what, const std::string& path, F&& op) {
    return conn->Locked(true, waiter.fd(), [&](ssh_session s) -> zb::Status {
      if (s == nullptr || sftp == nullptr) return zb::Fail(fmt::format("{} {}: connection closed", what, path));
      if (op(sftp)) return {};
      // The error code is read under the same lock as the failed call, before another call on this
      // SFTP session can replace it. Texts read like "open /x: permission denied".
      return zb::Fail(fmt::format("{} {}: {}", what, path, SftpErrorText(sftp_get_error(sftp))));
    });
  }
};

Sftp::Sftp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Sftp::~Sftp() { Close(); }

zb::Result<std::unique_ptr<Sftp>> Client::OpenSftp() {
  auto impl = std::make_unique<Sftp::Impl>(conn_);
  zb::Status st = conn_->Locked(true, impl->waiter.fd(), [&](ssh_session s) -> zb::Status {
    if (s == nullptr) return zb::Fail("connection closed");
    sftp_session sf = sftp_new(s);
    if (sf == nullptr) return zb::Fail("sftp: " + SessionError(s));
    if (sftp_init(sf) != SSH_OK) {
      // Not stored in the impl yet, so it has to be freed here, while the lock is held.
      sftp_free(sf);
      return zb::Fail("sftp: subsystem request failed");
    }
    impl->sftp = sf;
    return {};
  });
  if (!st) return zb::Fail(st.error());
  return std::unique_ptr<Sftp>(new Sftp(std::move(impl)));
}

void Sftp::Close() {
  if (!impl_) return;
  impl_->conn->Locked(true, -1, [&](ssh_session s) {
    if (impl_->sftp == nullptr) return;
    // Freeing talks to the server over the session, so it is skipped once the session is gone; the
    // pointer is cleared either way.
    if (s != nullptr) sftp_free(impl_->sftp);
    impl_->sftp = nullptr;
  });
}

zb::Result<std::vector<SftpAttrs>> Sftp::ReadDir(const std::string& path) {
  std::vector<SftpAttrs> out;
  // The whole listing runs under one lock, so other channels of the connection wait until a large
  // folder is read.
  zb::Status st = impl_->Run("open dir", path, [&](sftp_session sf) {
    sftp_dir dir = sftp_opendir(sf, path.c_str());
    if (dir == nullptr) return false;
    while (sftp_attributes a = sftp_readdir(sf, dir)) {
      const std::string name = a->name != nullptr ? a->name : "";
      if (name != "." && name != "..") out.push_back(FromAttributes(a, name));
      sftp_attributes_free(a);
    }
    // sftp_readdir returns null both at the end and on an error. Only this test tells them apart,
    // so a listing that broke off fails instead of looking complete.
    const bool ok = sftp_dir_eof(dir) != 0;
    sftp_closedir(dir);
    return ok;
  });
  if (!st) return zb::Fail(st.error());
  return out;
}

// Keeps up to 16 reads under way and takes the answers in the order they were asked for. A file of
// 150000 bytes arrives as 65536, 65536 and 18928; the short third piece marks the end, and the ids
// still queued are worked off before the text is returned.
zb::Result<std::string> Sftp::ReadFile(const std::string& path) {
  std::unique_ptr<sftp_file_struct, SftpFileClose> file;
  zb::Status st = impl_->Run("open", path, [&](sftp_session sf) {
    file.reset(sftp_open(sf, path.c_str(), O_RDONLY, 0));
    return file != nullptr;
  });
  if (!st) return zb::Fail(st.error());
  struct CloseLocked {
    Impl& impl;
    std::unique_ptr<sftp_file_struct, SftpFileClose>& f;
    ~CloseLocked() {
      impl.conn->Locked(true, -1, [&](ssh_session s) {
        // A handle can be closed only through a live SFTP session. If either is gone, the pointer
        // is let go without a call.
        if (s == nullptr || impl.sftp == nullptr) (void)f.release();
        f.reset();
      });
    }
  } close_locked{*impl_, file};
  // Several reads are asked for ahead, so a large file does not wait one
  // round trip per piece. Each answer is taken with the lock held only for
  // that answer.
  std::string out;
  std::deque<std::uint32_t> pending;
  bool eof = false;
  std::array<char, kSftpChunk> buf{};
  for (;;) {
    std::string err;
    int n = 0;
    const bool open = impl_->conn->Locked(true, impl_->waiter.fd(), [&](ssh_session s) {
      if (s == nullptr || impl_->sftp == nullptr) return false;
      while (!eof && pending.size() < kSftpReadsInFlight) {
        // Each request starts where the previous one ended, so the queue order is also the order
        // of the pieces in the file.
        const int id = sftp_async_read_begin(file.get(), kSftpChunk);
        if (id < 0) {
          err = SftpErrorText(sftp_get_error(impl_->sftp));
          return true;
        }
        pending.push_back(static_cast<std::uint32_t>(id));
      }
      if (pending.empty()) return true;
      const std::uint32_t id = pending.front();
      pending.pop_front();
      n = sftp_async_read(file.get(), buf.data(), kSftpChunk, id);
      if (n < 0) err = SftpErrorText(sftp_get_error(impl_->sftp));
      return true;
    });
    if (!open) return zb::Fail(fmt::format("read {}: connection closed", path));
    if (!err.empty()) return zb::Fail(fmt::format("read {}: {}", path, err));
    if (n == 0) {
      // The end; the answers still owed for reads past it are drained.
      if (!eof) eof = true;
      if (pending.empty()) break;
      continue;
    }
    // Happens when a piece was short although the file went on, for example with a server that
    // answers with less than was asked for. The read fails rather than returning a text with a
    // hole in it.
    if (eof) return zb::Fail(fmt::format("read {}: data past the end of file", path));
    if (static_cast<std::size_t>(n) < kSftpChunk) {
      // A short piece before the end would leave a gap in the later ones,
      // asked for at fixed offsets; files from disk end at their short piece.
      out.append(buf.data(), static_cast<std::size_t>(n));
      eof = true;
      continue;
    }
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

zb::Status Sftp::WriteFile(const std::string& path, std::string_view data) {
  std::unique_ptr<sftp_file_struct, SftpFileClose> file;
  zb::Status st = impl_->Run("create", path, [&](sftp_session sf) {
    // An existing file is emptied right here, so a later failure leaves it with only the part
    // written so far. Empty data still creates or empties the file.
    file.reset(sftp_open(sf, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    return file != nullptr;
  });
  if (!st) return st;
  struct CloseLocked {
    Impl& impl;
    std::unique_ptr<sftp_file_struct, SftpFileClose>& f;
    ~CloseLocked() {
      impl.conn->Locked(true, -1, [&](ssh_session s) {
        if (s == nullptr || impl.sftp == nullptr) (void)f.release();
        f.reset();
      });
    }
  } close_locked{*impl_, file};
  while (!data.empty()) {
    const std::size_t piece = std::min(data.size(), kSftpChunk / 2);
    ssize_t n = 0;
    st = impl_->Run("write", path, [&](sftp_session) {
      n = sftp_write(file.get(), data.data(), piece);
      // Zero bytes count as a failure, since the loop would otherwise repeat the same piece for
      // ever.
      return n > 0;
    });
    if (!st) return st;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

zb::Status Sftp::Mkdir(const std::string& path) {
  return impl_->Run("mkdir", path, [&](sftp_session sf) { return sftp_mkdir(sf, path.c_str(), 0755) == 0; });
}
zb::Status Sftp::Remove(const std::string& path) {
  // For files and links; folders go through RemoveEmptyDir, and nothing here descends into them.
  return impl_->Run("remove", path, [&](sftp_session sf) { return sftp_unlink(sf, path.c_str()) == 0; });
}
zb::Status Sftp::RemoveEmptyDir(const std::string& path) {
  return impl_->Run("rmdir", path, [&](sftp_session sf) { return sftp_rmdir(sf, path.c_str()) == 0; });
}
zb::Status Sftp::Rename(const std::string& from, const std::string& to) {
  // An error names just the source path, even when the destination is the cause.
  return impl_->Run("rename", from, [&](sftp_session sf) { return sftp_rename(sf, from.c_str(), to.c_str()) == 0; });
}
zb::Status Sftp::Chmod(const std::string& path, std::uint32_t mode) {
  return impl_->Run("chmod", path, [&](sftp_session sf) { return sftp_chmod(sf, path.c_str(), mode) == 0; });
}

// Follows a symbolic link and describes its target, while Lstat below describes the link itself.
zb::Result<SftpAttrs> Sftp::Stat(const std::string& path) {
  SftpAttrs out;
  zb::Status st = impl_->Run("stat", path, [&](sftp_session sf) {
    sftp_attributes a = sftp_stat(sf, path.c_str());
    if (a == nullptr) return false;
    out = FromAttributes(a, BaseName(path));
    // The name comes from the path that was asked for, whatever the server sent: "/var/log/" gives
    // "log".
    out.name = BaseName(path);
    sftp_attributes_free(a);
    return true;
  });
  if (!st) return zb::Fail(st.error());
  return out;
}

// Use this one where links must be recognised, such as before deleting a tree: Stat would report a
// link to a folder as a folder.
zb::Result<SftpAttrs> Sftp::Lstat(const std::string& path) {
  SftpAttrs out;
  zb::Status st = impl_->Run("lstat", path, [&](sftp_session sf) {
    sftp_attributes a = sftp_lstat(sf, path.c_str());
    if (a == nullptr) return false;
    out = FromAttributes(a, BaseName(path));
    out.name = BaseName(path);
    sftp_attributes_free(a);
    return true;
  });
  if (!st) return zb::Fail(st.error());
  return out;
}

}  // namespace quillnest::sshmanager::client
