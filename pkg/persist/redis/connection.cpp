// A RESP connection over our own socket and OpenSSL, with hiredis as the
// command formatter and reply parser only.
#include "pkg/persist/redis/connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace quillnest::persist::redis {

using zarvo::base::Error;
using zarvo::base::Fail;
using zarvo::base::Result;
using zarvo::base::Status;
using zarvo::base::Wrapf;

namespace {

Error TimeoutError() { return Error("i/o timeout"); }

Error ErrnoError(std::string_view op, int err) { return Error(fmt::format("{}: {}", op, std::strerror(err))); }

// Takes the oldest queued OpenSSL error as the cause and drops the rest. The queue belongs to the
// thread, not to the connection, so leftovers would be blamed on a later failure.
std::string SslErrorText() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "tls: connection failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return fmt::format("tls: {}", buf);
}

// Waits until the socket is ready for `events` or the deadline passes.
Status WaitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    // Rounded up, so 0.4 ms left still polls for 1 ms; rounding down would report a time-out
    // before the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Fail(TimeoutError());
    pollfd p{fd, events, 0};
    // The cap keeps the value within an int. With 90 s left this polls for 60 s, gets 0, goes
    // round and polls for the remaining 30 s.
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(ErrnoError("poll", errno));
    // A socket error or hang-up also counts as ready; the caller's next call on the socket reports
    // what happened.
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
  // The retry flag makes SSL_get_error report SSL_ERROR_WANT_WRITE, so WaitSsl polls and the write
  // is tried again instead of failing for a full send buffer.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

BIO_METHOD* NoSignalSocketMethod() {
  // Built on first use, exactly once even with several threads, and never freed, since BIOs of
  // live connections point to it.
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

// Copies the tree recursively, so the result owns its data and Do can free hiredis's reply at
// once. Strings are copied by length and may hold zero bytes. An error inside an array stays an
// element of kind kError, and a type without a case becomes kNil.
Reply CopyReply(const redisReply& r) {
  Reply out;
  switch (r.type) {
    case REDIS_REPLY_STRING: out.kind = Reply::Kind::kString; break;
    case REDIS_REPLY_STATUS: out.kind = Reply::Kind::kStatus; break;
    case REDIS_REPLY_ERROR: out.kind = Reply::Kind::kError; break;
    case REDIS_REPLY_INTEGER:
      out.kind = Reply::Kind::kInteger;
      out.integer = r.integer;
      return out;
    case REDIS_REPLY_ARRAY:
      out.kind = Reply::Kind::kArray;
      out.elements.reserve(r.elements);
      for (std::size_t i = 0; i < r.elements; ++i) out.elements.push_back(CopyReply(*r.element[i]));
      return out;
    default: out.kind = Reply::Kind::kNil; return out;
  }
  out.str.assign(r.str, r.len);
  return out;
}

}  // namespace

// "[::1]:6380" splits at the last colon into "[::1]" and "6380", and the host then loses its
// brackets; "cache" gives "cache" and "6379". The brackets are required: a bare "::1" would split
// into ":" and "1".
std::pair<std::string, std::string> SplitHostPort(std::string_view address) {
  std::size_t colon = address.rfind(':');
  std::string_view host = colon == std::string_view::npos ? address : address.substr(0, colon);
  std::string_view port = colon == std::string_view::npos ? std::string_view("6379") : address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(port)};
}

Result<std::shared_ptr<const TLSClientContext>> TLSClientContext::Make(bool verify_peer) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return Fail(SslErrorText());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(ctx);
  // With SSL_VERIFY_NONE the handshake goes on whatever the certificate check finds, so the name
  // set in Handshake has no effect either.
  SSL_CTX_set_verify(ctx, verify_peer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  return std::shared_ptr<const TLSClientContext>(new TLSClientContext(ctx));
}

// SSL_new takes its own reference to the context, so a connection that is still open keeps working
// after this.
TLSClientContext::~TLSClientContext() { SSL_CTX_free(ctx_); }

Connection::Connection() : reader_(redisReaderCreate()) {}

// The SSL object goes first because its BIO still refers to the socket. That BIO does not own the
// descriptor, so it is closed once, here.
Connection::~Connection() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
  if (reader_ != nullptr) redisReaderFree(reader_);
}

// Tries the resolved addresses in order, all against the same deadline, and keeps the first that
// accepts. Only a failed TCP connect moves on to the next address; a failed handshake ends the
// attempt.
Status Connection::Connect(std::string_view address, const TLSClientContext* tls, std::string_view server_name,
                           Deadline deadline) {
  auto [host, port] = SplitHostPort(address);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return Fail(fmt::format("dial tcp {}: lookup {}: {}", address, host, ::gai_strerror(rc)));
  }
  Error last("no address");
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto st = ConnectOne(*ai, deadline);
    if (st) break;
    last = st.error();
  }
  ::freeaddrinfo(list);
  // ConnectOne sets fd_ only on success, so a negative value means that no address worked; the
  // last failure is the one reported.
  if (fd_ < 0) return Fail(Wrapf(last, "dial tcp {}: {}", address, last));
  if (tls != nullptr) {
    std::string name = server_name.empty() ? host : std::string(server_name);
    if (auto st = Handshake(tls->ctx_, name, deadline); !st) return st;
  }
  return {};
}

// Sends the whole command, then alternates between asking the parser for a reply and feeding it
// more bytes. Arguments go with their lengths, so they may hold spaces or zero bytes and need no
// terminator.
Result<Reply> Connection::Do(const std::vector<std::string_view>& args, Deadline deadline) {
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
  // WriteAll reads from this buffer, so it is freed only after the write, and before the result is
  // checked so that a failure does not leak it.
  redisFreeCommand(cmd);
  if (!sent) return Fail(sent.error());
  for (;;) {
    void* raw = nullptr;
    if (redisReaderGetReply(reader_, &raw) != REDIS_OK) {
      // After a parse error the start of the next reply is unknown, so the connection cannot be
      // used again.
      broken_ = true;
      return Fail(fmt::format("redis: protocol error: {}", reader_->errstr));
    }
    // raw stays null while the parser holds only part of a reply; ReadSome then fetches more.
    if (raw != nullptr) {
      Reply reply = CopyReply(*static_cast<redisReply*>(raw));
      freeReplyObject(raw);
      // The error reply was read completely, so broken_ stays false and the next command can
      // follow.
      if (reply.kind == Reply::Kind::kError) return Fail(Error(reply.str));
      return reply;
    }
    if (auto st = ReadSome(deadline); !st) return Fail(st.error());
  }
}

bool Connection::Stale() const {
  pollfd p{fd_, POLLIN, 0};
  // The zero time-out makes this a check without waiting. An idle connection should be silent, so
  // any event counts as stale, and so does a failed poll.
  return ::poll(&p, 1, 0) != 0;
}

Status Connection::ConnectOne(const addrinfo& ai, Deadline deadline) {
  // Non-blocking mode is what makes the deadlines work: calls that would wait return at once, and
  // the waiting is done in WaitFor.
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
    // Becoming writable only says that the connect attempt has ended; SO_ERROR tells whether it
    // succeeded (0) or why not.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      ::close(fd);
      return Fail(ErrnoError("connect", err));
    }
  }
  // Commands go out at once instead of being held back to be merged with later data.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
  return {};
}

Status Connection::Handshake(SSL_CTX* ctx, const std::string& host, Deadline deadline) {
  ssl_ = SSL_new(ctx);
  if (ssl_ == nullptr) return Fail(SslErrorText());
  BIO* bio = BIO_new(NoSignalSocketMethod());
  if (bio == nullptr) return Fail(SslErrorText());
  // BIO_NOCLOSE leaves the descriptor to the destructor. SSL_set_bio then hands the BIO to ssl_,
  // which frees it.
  BIO_set_fd(bio, fd_, BIO_NOCLOSE);
  SSL_set_bio(ssl_, bio, bio);
  // The certificate must name the host we dialled: an IP address is
  // checked against the certificate's addresses, a name against its names.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  // Only whether the text parses matters, not the result; the buffer is large enough for either
  // address family.
  in6_addr probe{};
  bool is_ip = ::inet_pton(AF_INET, host.c_str(), &probe) == 1 || ::inet_pton(AF_INET6, host.c_str(), &probe) == 1;
  if (is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    // The server name extension carries host names only, so it is not sent for an IP address.
    SSL_set_tlsext_host_name(ssl_, host.c_str());
  }
  for (;;) {
    int r = SSL_connect(ssl_);
    if (r == 1) return {};
    if (auto st = WaitSsl(r, deadline); !st) return st;
  }
}

// After an SSL call returned r <= 0: waits for what it wants, or fails.
Status Connection::WaitSsl(int r, Deadline deadline) {
  // The direction comes from OpenSSL, not from the caller: a read may have to wait until the
  // socket is writable, and a write until it is readable.
  switch (SSL_get_error(ssl_, r)) {
    case SSL_ERROR_WANT_READ: return WaitFor(fd_, POLLIN, deadline);
    case SSL_ERROR_WANT_WRITE: return WaitFor(fd_, POLLOUT, deadline);
    case SSL_ERROR_ZERO_RETURN: return Fail(Error("EOF"));
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() == 0) return Fail(errno != 0 ? ErrnoError("tls", errno) : Error("EOF"));
      return Fail(SslErrorText());
    default: return Fail(SslErrorText());
  }
}

Status Connection::WriteAll(std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    if (ssl_ != nullptr) {
      // SSL_write takes an int length, so 2.5 MiB goes out as 1, 1 and 0.5 MiB. After a wait, data
      // is unchanged and the same pointer and length are passed again, as OpenSSL requires of a
      // retry.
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
        // Part of the command may already be sent, so another one would land in the middle of it.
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
Status Connection::ReadSome(Deadline deadline) {
  char buf[16384];
  for (;;) {
    if (ssl_ != nullptr) {
      // Reading comes before polling because OpenSSL may already hold decrypted bytes, which
      // poll() on the socket would not show.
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
      // After a time-out the reply may still arrive, and the next command would take it for its
      // own.
      broken_ = true;
      return st;
    }
  }
}

}  // namespace quillnest::persist::redis
