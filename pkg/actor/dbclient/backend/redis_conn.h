// The Redis connection of the data-store client, over the storage layer's
// Redis connection (plain or TLS, with any hiredis): the databases and keys
// of a server, a key's value by its type, and commands from a fixed list of
// reads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/actor/dbclient/backend/conn.h"

namespace quillnest::dbclient::backend {

struct RedisDial {
  std::string host;
  std::string port;
  std::string username;  // with a password: AUTH with both (ACL user)
  std::string password;
  int db = 0;
  // TLS with at least version 1.2, the certificate verified against the
  // system's trusted roots and checked to name `server_name` (empty: the
  // dialled host), an IP address against its addresses.
  bool tls = false;
  std::string server_name;
};

// Connects (TLS when chosen), authenticates, selects the database and sends
// PING; on failure nothing stays open. The failure text carries no secret.
zarvo::base::Result<std::shared_ptr<Conn>> OpenRedis(const Ctx& ctx, const RedisDial& dial);

// Whether a command may run as a guarded query: its name is on the read
// list and its sub-command or options only read. The refusal otherwise.
zarvo::base::Status CheckRedisCommand(const std::vector<std::string>& words);

// A TTL reply as "no expiry", "missing" or a duration like 1h0m5s.
std::string FormatTTL(long long seconds);

}  // namespace quillnest::dbclient::backend
