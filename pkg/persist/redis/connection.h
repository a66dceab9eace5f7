// One connection to a Redis server that speaks TLS with any hiredis: the
// socket, the TLS handshake and every deadline are ours (OpenSSL), hiredis
// only formats the commands and parses the replies. The store backend and
// the data-store client both dial through it. Neither OpenSSL's nor
// hiredis's headers are needed to use it.
//
// A connection carries one request at a time and is not safe for use from
// two threads at once; its owner serialises the requests. After an I/O
// failure it is broken and must be dropped.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarvo/base/error.h"

struct addrinfo;
struct ssl_st;
struct ssl_ctx_st;
struct redisReader;

namespace quillnest::persist::redis {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// One server reply, copied out of hiredis's reply tree.
struct Reply {
  enum class Kind { kString, kStatus, kInteger, kNil, kArray, kError };
  Kind kind = Kind::kNil;
  std::string str;
  long long integer = 0;
  std::vector<Reply> elements;
};

// The client side of TLS, shared by the connections made with it: at least
// TLS 1.2 and the platform's trusted roots (read when it is made, so
// SSL_CERT_FILE and SSL_CERT_DIR count as they stand then).
class TLSClientContext {
 public:
  // `verify_peer` false accepts any certificate; the store backend allows
  // it for its own settings, the data-store client never asks for it.
  static zarvo::base::Result<std::shared_ptr<const TLSClientContext>> Make(bool verify_peer);
  ~TLSClientContext();
  TLSClientContext(const TLSClientContext&) = delete;
  TLSClientContext& operator=(const TLSClientContext&) = delete;

 private:
  friend class Connection;
  explicit TLSClientContext(ssl_ctx_st* ctx) : ctx_(ctx) {}
  ssl_ctx_st* const ctx_;
};

class Connection {
 public:
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Dials `address` ("host:port", an IPv6 host in brackets) and, with `tls`, shakes hands and checks that the
  // certificate names `server_name` (empty: the dialled host), an IP address against the certificate's addresses, a
  // name against its names. The whole connect is bounded by `deadline`. Failures read "dial tcp <address>:
  // ..." or "tls: ...".
  zarvo::base::Status Connect(std::string_view address, const TLSClientContext* tls, std::string_view server_name,
                              Deadline deadline);

  // Sends one command and reads its reply. A server error reply is a
  // failure with the server's text; the connection stays usable. Time-outs
  // read "i/o timeout", a closed connection "EOF".
  zarvo::base::Result<Reply> Do(const std::vector<std::string_view>& args, Deadline deadline);

  // True after an I/O or protocol failure: the connection cannot carry
  // another request.
  bool broken() const { return broken_; }

  // True when the server has closed the connection (or sent something
  // nobody asked for) while it sat idle: it cannot carry a request.
  bool Stale() const;

 private:
  zarvo::base::Status ConnectOne(const addrinfo& ai, Deadline deadline);
  zarvo::base::Status Handshake(ssl_ctx_st* ctx, const std::string& host, Deadline deadline);
  zarvo::base::Status WaitSsl(int r, Deadline deadline);
  zarvo::base::Status WriteAll(std::string_view data, Deadline deadline);
  zarvo::base::Status ReadSome(Deadline deadline);

  int fd_ = -1;
  ssl_st* ssl_ = nullptr;
  redisReader* reader_;
  bool broken_ = false;
};

// "host:port" split at its last colon; brackets of an IPv6 host removed; no
// colon is port "6379".
std::pair<std::string, std::string> SplitHostPort(std::string_view address);

}  // namespace quillnest::persist::redis
