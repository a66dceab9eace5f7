// The Redis document backend (registry name "redis"): each store keeps its
// documents and append streams as plain string keys below its namespace
// (BackendNamespace: Database and Prefix), in database 0 of the server.
//
// Key layout (parts joined as shown, no expiry on any key):
//   ns + ":d:" + name   the document's JSON encoding, replaced whole by Save
//   ns + ":a:" + name   the append stream: every Append's bytes, concatenated
// The documents below a name n are the keys that begin ns + ":d:" + n + "/".
//
// Stores that reach one server with the same TLS choice, credential and
// tunnel share one client (a small pool of connections), counted by
// reference and closed with the last store. A process-wide mutex guards the
// table of clients and their counts; it is held while a new client dials
// and pings, so opens and closes of Redis stores wait for each other.
//
// Every request has a 10-second deadline (List and Delete: one for all
// their commands); connecting is bounded by the same deadline. A credential
// is sent only over TLS or to a host on this machine.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/persist/net.h"
#include "pkg/persist/persist.h"

namespace quillnest::persist::redis {

inline constexpr std::string_view kBackend = "redis";
inline constexpr std::chrono::seconds kDialTimeout{10};
inline constexpr std::chrono::seconds kRequestTimeout{10};

// How the client reaches the server.
struct DialOptions {
  std::string address;  // host:port (an IPv6 host in brackets)
  std::chrono::milliseconds dial_timeout = kDialTimeout;
  std::optional<TLSSettings> tls;
  // Through a tunnel: the server's own host:port, which its certificate
  // names (the address is then the tunnel's local end). Empty otherwise.
  std::string tls_target;
  std::string username;
  std::string password;
};

// Endpoint "host:port" or a redis:// / rediss:// URL (of which only the
// address and the TLS choice count), the tunnel's local address in place of
// the endpoint's, and the credential.
Result<DialOptions> RedisDialOptions(const PersistConfig& config);

class Client;  // a pool of connections to one server (redis_persist.cpp)

class RedisPersist final : public Persist, public Lister, public Appender, public Closer {
 public:
  struct Handle;  // a shared client and its count of stores

  RedisPersist(std::shared_ptr<Handle> h, std::string key, std::string ns);
  ~RedisPersist() override;

  using Persist::Load;
  using Persist::Save;
  Status Delete(std::string_view name) override;
  Status Load(std::string_view name, ValueRef target) override;
  Status Save(std::string_view name, ConstValueRef value) override;
  // Names at any depth below the prefix, in the order the server's scan
  // reports them (no sorting), each once.
  Result<std::vector<std::string>> List(std::string_view prefix) override;
  Status Append(std::string_view name, std::string_view data) override;
  // Gives the client back; the last store using it closes it. Later calls
  // on this store fail. Closing twice does nothing.
  Status Close() override;

  const std::string& ns() const { return ns_; }
  bool SharesClientWith(const RedisPersist& other) const { return h_ == other.h_; }

 private:
  Client* client() const;  // nullptr once this store is closed

  std::shared_ptr<Handle> h_;
  const std::string key_;  // never shown: it holds the credential
  const std::string ns_;
  std::atomic<bool> closed_{false};
};

// The registry's factory.
Result<std::shared_ptr<Persist>> NewRedisPersist(const PersistConfig& config);

// Registers NewRedisPersist under kBackend; later calls do nothing.
void Register();

// How many shared clients are open in this process.
std::size_t OpenClientCount();

// The literal text as a SCAN pattern that matches exactly itself: the glob
// characters * ? [ ] and \ are escaped with a backslash.
std::string EscapePattern(std::string_view literal);

}  // namespace quillnest::persist::redis
