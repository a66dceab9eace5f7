// The Redis backend: a small RESP client (hiredis formats the commands and
// parses the replies; the socket, TLS and deadlines are ours, so that every
// request is bounded in time and TLS works with any hiredis) and the store
// on top of it.
#include "pkg/persist/redis/redis_persist.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include <arpa/inet.h>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "pkg/persist/encoding.h"
#include "pkg/persist/name.h"
#include "pkg/persist/resolvers.h"
#include "pkg/persist/shared_handles.h"
#include "zarvo/base/no_destructor.h"
#include "zarvo/base/text.h"

namespace quillnest::persist::redis {

using zarvo::base::Fail;
using zarvo::base::Quote;
using zarvo::base::Wrapf;
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

constexpr std::string_view kDocKind = ":d:";
constexpr std::string_view kAppendKind = ":a:";
constexpr std::size_t kMaxIdleConnections = 8;
constexpr std::string_view kScanCount = "200";

// The wire level, named (not anonymous) because the shared client holds it.
namespace wire {


Error TimeoutError() { return Error("i/o timeout"); }

Error ErrnoError(std::string_view op, int err) { return Error(fmt::format("{}: {}", op, std::strerror(err))); }

std::string SslErrorText() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "tls: connection failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return fmt::format("tls: {}", buf);
}

// "host:port" split; brackets of an IPv6 host removed.
std::pair<std::string, std::string> SplitHostPort(std::string_view address) {
  std::size_t colon = address.rfind(':');
  std::string_view host = colon == std::string_view::npos ? address : address.substr(0, colon);
  std::string_view port = colon == std::string_view::npos ? std::string_view("6379") : address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(port)};
}

// Waits until the socket is ready for `events` or the deadline passes.
zarvo::base::Status WaitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Fail(TimeoutError());
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(ErrnoError("poll", errno));
    if (r > 0) return {};
  }
}

// OpenSSL's socket BIO writes with plain send(), which raises SIGPIPE (and
// so ends the process) when the server has closed the connection. This one
// writes with MSG_NOSIGNAL, so a closed connection is an error value like
// any other; everything else is the socket BIO's.
int SendNoSignal(BIO* b, const char* data, int len) {
  int fd = -1;
  BIO_get_fd(b, &fd);
  ssize_t n = ::send(fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  BIO_clear_retry_flags(b);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

BIO_METHOD* NoSignalSocketMethod() {
  static BIO_METHOD* method = [] {
    const BIO_METHOD* socket = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
    BIO_meth_set_write(m, SendNoSignal);
    BIO_meth_set_read(m, BIO_meth_get_read(socket));
    BIO_meth_set_puts(m, BIO_meth_get_puts(socket));
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(socket));
    BIO_meth_set_create(m, BIO_meth_get_create(socket));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(socket));
    return m;
  }();
  return method;
}

// One server reply, copied out of hiredis's reply tree.
struct Reply {
  enum class Kind { kString, kStatus, kInteger, kNil, kArray, kError };
  Kind kind = Kind::kNil;
  std::string str;
  long long integer = 0;
  std::vector<Reply> elements;
};

Reply CopyReply(const redisReply& r) {
  Reply out;
  switch (r.type) {
    case REDIS_REPLY_STRING:
      out.kind = Reply::Kind::kString;
      break;
    case REDIS_REPLY_STATUS:
      out.kind = Reply::Kind::kStatus;
      break;
    case REDIS_REPLY_ERROR:
      out.kind = Reply::Kind::kError;
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = Reply::Kind::kInteger;
      out.integer = r.integer;
      return out;
    case REDIS_REPLY_ARRAY:
      out.kind = Reply::Kind::kArray;
      out.elements.reserve(r.elements);
      for (std::size_t i = 0; i < r.elements; ++i) out.elements.push_back(CopyReply(*r.element[i]));
      return out;
    default:
      out.kind = Reply::Kind::kNil;
      return out;
  }
  out.str.assign(r.str, r.len);
  return out;
}

// One connection: a socket (with TLS when chosen) and hiredis's reply
// parser. Used by one request at a time; after an I/O failure it is broken
// and is dropped instead of going back to the pool.
class Connection {
 public:
  Connection() : reader_(redisReaderCreate()) {}
  ~Connection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    if (reader_ != nullptr) redisReaderFree(reader_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  zarvo::base::Status Connect(const DialOptions& opt, SSL_CTX* tls, Deadline deadline) {
    auto [host, port] = SplitHostPort(opt.address);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
      return Fail(fmt::format("dial tcp {}: lookup {}: {}", opt.address, host, ::gai_strerror(rc)));
    }
    Error last("no address");
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      auto st = ConnectOne(*ai, deadline);
      if (st) break;
      last = st.error();
    }
    ::freeaddrinfo(list);
    if (fd_ < 0) return Fail(Wrapf(last, "dial tcp {}: {}", opt.address, last));
    if (tls != nullptr) {
      std::string name = opt.tls_target.empty() ? host : SplitHostPort(opt.tls_target).first;
      if (auto st = Handshake(tls, name, deadline); !st) return st;
    }
    return {};
  }

  // Sends one command and reads its reply. A server error reply is a
  // failure with the server's text; the connection stays usable.
  Result<Reply> Do(const std::vector<std::string_view>& args, Deadline deadline) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    argv.reserve(args.size());
    lens.reserve(args.size());
    for (std::string_view a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    char* cmd = nullptr;
    int len = redisFormatCommandArgv(&cmd, static_cast<int>(args.size()), argv.data(), lens.data());
    if (len < 0) return Fail(Error("redis: cannot format command"));
    std::string_view wire(cmd, static_cast<std::size_t>(len));
    auto sent = WriteAll(wire, deadline);
    redisFreeCommand(cmd);
    if (!sent) return Fail(sent.error());
    for (;;) {
      void* raw = nullptr;
      if (redisReaderGetReply(reader_, &raw) != REDIS_OK) {
        broken_ = true;
        return Fail(fmt::format("redis: protocol error: {}", reader_->errstr));
      }
      if (raw != nullptr) {
        Reply reply = CopyReply(*static_cast<redisReply*>(raw));
        freeReplyObject(raw);
        if (reply.kind == Reply::Kind::kError) return Fail(Error(reply.str));
        return reply;
      }
      if (auto st = ReadSome(deadline); !st) return Fail(st.error());
    }
  }

  bool broken() const { return broken_; }

  // True when the server has closed the connection (or sent something
  // nobody asked for) while it sat in the pool: it cannot carry a request.
  bool Stale() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
  }

 private:
  zarvo::base::Status ConnectOne(const addrinfo& ai, Deadline deadline) {
    int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
    if (fd < 0) return Fail(ErrnoError("socket", errno));
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        int err = errno;
        ::close(fd);
        return Fail(ErrnoError("connect", err));
      }
      if (auto st = WaitFor(fd, POLLOUT, deadline); !st) {
        ::close(fd);
        return st;
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        ::close(fd);
        return Fail(ErrnoError("connect", err));
      }
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = fd;
    return {};
  }

  zarvo::base::Status Handshake(SSL_CTX* ctx, const std::string& host, Deadline deadline) {
    ssl_ = SSL_new(ctx);
    if (ssl_ == nullptr) return Fail(SslErrorText());
    BIO* bio = BIO_new(NoSignalSocketMethod());
    if (bio == nullptr) return Fail(SslErrorText());
    BIO_set_fd(bio, fd_, BIO_NOCLOSE);
    SSL_set_bio(ssl_, bio, bio);
    // The certificate must name the host we dialled: an IP address is
    // checked against the certificate's addresses, a name against its names.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    in6_addr probe{};
    bool is_ip = ::inet_pton(AF_INET, host.c_str(), &probe) == 1 || ::inet_pton(AF_INET6, host.c_str(), &probe) == 1;
    if (is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
      SSL_set_tlsext_host_name(ssl_, host.c_str());
    }
    for (;;) {
      int r = SSL_connect(ssl_);
      if (r == 1) return {};
      if (auto st = WaitSsl(r, deadline); !st) return st;
    }
  }

  // After an SSL call returned r <= 0: waits for what it wants, or fails.
  zarvo::base::Status WaitSsl(int r, Deadline deadline) {
    switch (SSL_get_error(ssl_, r)) {
      case SSL_ERROR_WANT_READ:
        return WaitFor(fd_, POLLIN, deadline);
      case SSL_ERROR_WANT_WRITE:
        return WaitFor(fd_, POLLOUT, deadline);
      case SSL_ERROR_ZERO_RETURN:
        return Fail(Error("EOF"));
      case SSL_ERROR_SYSCALL:
        if (ERR_peek_error() == 0) return Fail(errno != 0 ? ErrnoError("tls", errno) : Error("EOF"));
        return Fail(SslErrorText());
      default:
        return Fail(SslErrorText());
    }
  }

  zarvo::base::Status WriteAll(std::string_view data, Deadline deadline) {
    while (!data.empty()) {
      if (ssl_ != nullptr) {
        int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
        int r = SSL_write(ssl_, data.data(), chunk);
        if (r > 0) {
          data.remove_prefix(static_cast<std::size_t>(r));
        } else if (auto st = WaitSsl(r, deadline); !st) {
          broken_ = true;
          return st;
        }
        continue;
      }
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto st = WaitFor(fd_, POLLOUT, deadline); !st) {
          broken_ = true;
          return st;
        }
      } else {
        broken_ = true;
        return Fail(ErrnoError("write", errno));
      }
    }
    return {};
  }

  // Reads what has arrived (waiting for at least one byte) into the parser.
  zarvo::base::Status ReadSome(Deadline deadline) {
    char buf[16384];
    for (;;) {
      if (ssl_ != nullptr) {
        int r = SSL_read(ssl_, buf, sizeof buf);
        if (r > 0) {
          redisReaderFeed(reader_, buf, static_cast<std::size_t>(r));
          return {};
        }
        if (auto st = WaitSsl(r, deadline); !st) {
          broken_ = true;
          return st;
        }
        continue;
      }
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        redisReaderFeed(reader_, buf, static_cast<std::size_t>(n));
        return {};
      }
      if (n == 0) {
        broken_ = true;
        return Fail(Error("EOF"));
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        broken_ = true;
        return Fail(ErrnoError("read", errno));
      }
      if (auto st = WaitFor(fd_, POLLIN, deadline); !st) {
        broken_ = true;
        return st;
      }
    }
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  redisReader* reader_;
  bool broken_ = false;
};

}  // namespace wire

using wire::Connection;
using wire::SslErrorText;
using wire::Reply;

// A pool of connections to one server. Safe from any thread: mu_ guards the
// idle list and the closed flag; a connection taken from the pool is used by
// one request alone, without the lock.
class Client {
 public:
  explicit Client(DialOptions opt) : opt_(std::move(opt)) {}
  ~Client() {
    if (tls_ != nullptr) SSL_CTX_free(tls_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  zarvo::base::Status Init() {
    if (!opt_.tls) return {};
    tls_ = SSL_CTX_new(TLS_client_method());
    if (tls_ == nullptr) return Fail(SslErrorText());
    SSL_CTX_set_min_proto_version(tls_, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(tls_);
    SSL_CTX_set_verify(tls_, opt_.tls->verify_peer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    return {};
  }

  Result<Reply> Do(const std::vector<std::string_view>& args, Deadline deadline) {
    auto conn = Take(deadline);
    if (!conn) return Fail(conn.error());
    auto reply = (*conn)->Do(args, deadline);
    Give(std::move(*conn));
    return reply;
  }

  const DialOptions& options() const { return opt_; }

  // Drops the idle connections; requests after this fail.
  void Close() {
    std::vector<std::unique_ptr<Connection>> idle;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      idle.swap(idle_);
    }
  }

 private:
  Result<std::unique_ptr<Connection>> Take(Deadline deadline) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(Error("redis: client is closed"));
      while (!idle_.empty()) {
        auto conn = std::move(idle_.back());
        idle_.pop_back();
        if (!conn->Stale()) return conn;
      }
    }
    auto conn = std::make_unique<Connection>();
    Deadline dial_deadline = std::min(deadline, Clock::now() + opt_.dial_timeout);
    if (auto st = conn->Connect(opt_, tls_, dial_deadline); !st) return Fail(st.error());
    if (!opt_.username.empty() || !opt_.password.empty()) {
      std::vector<std::string_view> auth{"AUTH"};
      if (!opt_.username.empty()) auth.push_back(opt_.username);
      auth.push_back(opt_.password);
      if (auto r = conn->Do(auth, deadline); !r) return Fail(r.error());
    }
    return conn;
  }

  void Give(std::unique_ptr<Connection> conn) {
    if (conn->broken()) return;
    std::lock_guard lock(mu_);
    if (closed_ || idle_.size() >= kMaxIdleConnections) return;
    idle_.push_back(std::move(conn));
  }

  const DialOptions opt_;
  SSL_CTX* tls_ = nullptr;  // set once by Init, before any request
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mu_
  bool closed_ = false;                            // guarded by mu_
};

struct RedisPersist::Handle {
  Client client;
  int refs = 1;  // guarded by the SharedHandles table's mutex
  explicit Handle(DialOptions opt) : client(std::move(opt)) {}
};

namespace {

using Handle = RedisPersist::Handle;

SharedHandles<Handle>& Handles() {
  static zarvo::base::NoDestructor<SharedHandles<Handle>> table;
  return *table;
}

// A new client, answering PING; closed again when it does not.
Result<std::shared_ptr<Handle>> Dial(const DialOptions& opt) {
  auto h = std::make_shared<Handle>(opt);
  auto st = h->client.Init();
  if (st) {
    auto pong = h->client.Do({"PING"}, Clock::now() + kRequestTimeout);
    if (!pong) st = Fail(pong.error());
  }
  if (!st) {
    h->client.Close();
    return Fail(Wrapf(st.error(), "persist: redis ping {}: {}", opt.address, st.error()));
  }
  return h;
}

std::string Key(std::string_view ns, std::string_view kind, std::string_view name) {
  std::string k(ns);
  k.append(kind).append(name);
  return k;
}

// Every key that matches the pattern and begins with the literal prefix,
// each once, in the order the server first reported it.
Result<Reply> Run(Client* c, const std::vector<std::string_view>& args, Deadline deadline);

Result<std::vector<std::string>> ScanCollect(Client* c, Deadline deadline, const std::string& pattern,
                                             const std::string& prefix) {
  std::vector<std::string> keys;
  std::unordered_set<std::string> seen;
  std::string cursor = "0";
  do {
    auto r = Run(c, {"SCAN", cursor, "MATCH", pattern, "COUNT", kScanCount}, deadline);
    if (r && (r->kind != Reply::Kind::kArray || r->elements.size() != 2 ||
              r->elements[1].kind != Reply::Kind::kArray)) {
      r = Fail(Error("redis: unexpected SCAN reply"));
    }
    if (!r) return Fail(Wrapf(r.error(), "persist: redis scan {}: {}", Quote(pattern), r.error()));
    cursor = r->elements[0].str;
    for (Reply& k : r->elements[1].elements) {
      if (k.str.starts_with(prefix) && seen.insert(k.str).second) keys.push_back(std::move(k.str));
    }
  } while (cursor != "0");
  return keys;
}

}  // namespace

std::string EscapePattern(std::string_view literal) {
  std::string out;
  out.reserve(literal.size());
  for (char ch : literal) {
    if (ch == '*' || ch == '?' || ch == '[' || ch == ']' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

Result<DialOptions> RedisDialOptions(const PersistConfig& config) {
  std::string endpoint(zarvo::base::TrimSpace(config.Endpoint));
  if (endpoint.empty()) return Fail(Error("persist: redis requires Endpoint (host:port)"));
  DialOptions opt;
  bool is_url = endpoint.find("://") != std::string::npos;
  if (is_url) {
    // Only the address and the TLS choice of the URL count: a user,
    // password or database number in it is ignored.
    auto u = boost::urls::parse_uri(endpoint);
    std::optional<Error> cause;
    if (!u) {
      cause = Error(u.error().message());
    } else if (u->scheme() != "redis" && u->scheme() != "rediss") {
      cause = Error(fmt::format("invalid URL scheme: {}", std::string_view(u->scheme())));
    }
    if (cause) return Fail(Wrapf(*cause, "persist: redis endpoint {}: {}", Quote(config.Endpoint), *cause));
    std::string host = u->host_type() == boost::urls::host_type::ipv6
                           ? "[" + std::string(u->host_address()) + "]"
                           : std::string(u->host_address());
    if (host.empty()) host = "localhost";
    std::string port = u->has_port() && !u->port().empty() ? std::string(u->port()) : "6379";
    opt.address = host + ":" + port;
    if (u->scheme() == "rediss") opt.tls = TLSSettings{};
  } else {
    opt.address = endpoint;
    opt.tls = TLSConfigFor(config);
  }
  if (!config.TunnelRef.empty()) {
    auto local = ResolveTunnel(config.TunnelRef, opt.address);
    if (!local) return Fail(local.error());
    if (opt.tls) opt.tls_target = opt.address;
    opt.address = *local;
  }
  auto cred = ResolveCredential(config.CredentialRef);
  if (!cred) return Fail(cred.error());
  opt.username = cred->Username;
  opt.password = cred->Password;
  bool has_credential = !opt.username.empty() || !opt.password.empty();
  if (auto st = CheckCredentialTransport(kBackend, opt.address, opt.tls.has_value(), has_credential); !st) {
    return Fail(st.error());
  }
  return opt;
}

Result<std::shared_ptr<Persist>> NewRedisPersist(const PersistConfig& config) {
  auto opt = RedisDialOptions(config);
  if (!opt) return Fail(opt.error());
  std::string identity = opt->username;
  identity.push_back('\0');
  identity += opt->password;
  std::string key = NetHandleKey(identity, opt->tls.has_value(), config);
  auto h = Handles().Acquire(key, [&] { return Dial(*opt); });
  if (!h) return Fail(h.error());
  return std::shared_ptr<Persist>(std::make_shared<RedisPersist>(std::move(*h), std::move(key), BackendNamespace(config)));
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterBackend(kBackend, NewRedisPersist); });
}

std::size_t OpenClientCount() { return Handles().size(); }

RedisPersist::RedisPersist(std::shared_ptr<Handle> h, std::string key, std::string ns)
    : h_(std::move(h)), key_(std::move(key)), ns_(std::move(ns)) {}

// A store that is never closed keeps its reference: the client may be shared
// with stores that still run.
RedisPersist::~RedisPersist() = default;

Client* RedisPersist::client() const { return closed_.load() ? nullptr : &h_->client; }

namespace {
// One command on the store's client; a closed store fails like a closed client.
Result<Reply> Run(Client* c, const std::vector<std::string_view>& args, Deadline deadline) {
  if (c == nullptr) return Fail(Error("redis: client is closed"));
  return c->Do(args, deadline);
}
}  // namespace

Status RedisPersist::Close() {
  if (closed_.exchange(true)) return {};
  Handles().Release(h_, key_);
  return {};
}

Status RedisPersist::Save(std::string_view name, ConstValueRef value) {
  if (Status st = ValidateName(name); !st) return st;
  auto bytes = Encode(value);
  if (!bytes) return Fail(Wrapf(bytes.error(), msg::kEncode, bytes.error()));
  auto r = Run(client(), {"SET", Key(ns_, kDocKind, name), *bytes}, Clock::now() + kRequestTimeout);
  if (!r) return Fail(Wrapf(r.error(), "persist: redis set {}: {}", Quote(name), r.error()));
  return {};
}

Status RedisPersist::Load(std::string_view name, ValueRef target) {
  if (Status st = ValidateName(name); !st) return st;
  auto r = Run(client(), {"GET", Key(ns_, kDocKind, name)}, Clock::now() + kRequestTimeout);
  if (!r) return Fail(Wrapf(r.error(), "persist: redis get {}: {}", Quote(name), r.error()));
  if (r->kind == Reply::Kind::kNil) return Fail(ErrStateNotExist);
  if (Status st = Decode(r->str, target); !st) {
    return Fail(Wrapf(st.error(), "persist: decode {}: {}", Quote(name), st.error()));
  }
  return {};
}

Status RedisPersist::Delete(std::string_view name) {
  if (Status st = ValidateName(name); !st) return st;
  Deadline deadline = Clock::now() + kRequestTimeout;
  std::vector<std::string> keys{Key(ns_, kDocKind, name), Key(ns_, kAppendKind, name)};
  for (std::string_view kind : {kDocKind, kAppendKind}) {
    // The name is matched literally: glob characters in it are escaped, and
    // the prefix check keeps out anything the pattern still lets through.
    std::string below = Key(ns_, kind, name) + "/";
    auto found = ScanCollect(client(), deadline, EscapePattern(below) + "*", below);
    if (!found) return Fail(found.error());
    for (std::string& k : *found) keys.push_back(std::move(k));
  }
  std::vector<std::string_view> args{"DEL"};
  args.insert(args.end(), keys.begin(), keys.end());
  auto r = Run(client(), args, deadline);
  if (!r) return Fail(Wrapf(r.error(), "persist: redis delete {}: {}", Quote(name), r.error()));
  return {};
}

Result<std::vector<std::string>> RedisPersist::List(std::string_view prefix) {
  if (Status st = ValidatePrefix(prefix); !st) return Fail(st.error());
  std::string p(prefix);
  if (!p.empty()) {
    if (p.ends_with('/')) p.pop_back();
    p.push_back('/');
  }
  const std::string doc_base = Key(ns_, kDocKind, "");
  const std::string base = doc_base + p;
  auto keys = ScanCollect(client(), Clock::now() + kRequestTimeout, EscapePattern(base) + "*", base);
  if (!keys) return Fail(keys.error());
  for (std::string& k : *keys) k.erase(0, doc_base.size());
  return std::move(*keys);
}

Status RedisPersist::Append(std::string_view name, std::string_view data) {
  if (Status st = ValidateName(name); !st) return st;
  auto r = Run(client(), {"APPEND", Key(ns_, kAppendKind, name), data}, Clock::now() + kRequestTimeout);
  if (!r) return Fail(Wrapf(r.error(), "persist: redis append {}: {}", Quote(name), r.error()));
  return {};
}

}  // namespace quillnest::persist::redis
