// Choosing the dialer by store kind, the TLS rule and tunnels, and the
// dialers of the kinds this build serves.
#include "pkg/actor/dbclient/dial/dial.h"

#include <fmt/format.h>

#include "pkg/actor/dbclient/backend/postgres_conn.h"
#include "pkg/persist/net.h"
#include "pkg/persist/resolvers.h"
#include "pkg/persist/sql/sql_persist.h"
#include "zarvo/base/text.h"

namespace quillnest::dbclient::dial {

namespace zb = zarvo::base;
using zb::Result;

namespace {

constexpr std::string_view kErrUnsupported = "dbclient: unsupported backend {}";
constexpr std::string_view kErrNotBuilt = "dbclient: backend {} is not available yet";

// PostgreSQL (MySQL shares the address rules once it is served).
Result<std::shared_ptr<backend::Conn>> DialSQL(const backend::Ctx& ctx, const std::string& db_key,
                                              const backend::ProfileSummary& p, const persist::Credential& cred) {
  Result<persist::sql::HostPort> hp = persist::sql::SplitEndpoint(p.Endpoint);
  if (!hp) {
    return zb::Fail(zb::Wrapf(hp.error(), "dbclient: sql Endpoint {} must be host:port: {}", zb::Quote(p.Endpoint),
                              hp.error().Text()));
  }
  // TLS with verification unless the store is on this machine or the SSH
  // tunnel already protects the way there.
  const bool tls = persist::BackendTLSFor(p.Endpoint, p.TunnelRef).has_value();
  std::string addr = p.Endpoint;
  if (!p.TunnelRef.empty()) {
    Result<std::string> local = persist::ResolveTunnel(p.TunnelRef, p.Endpoint);
    if (!local) return zb::Fail(local.error());
    addr = *local;
  }
  Result<persist::sql::HostPort> dial_hp = persist::sql::SplitEndpoint(addr);
  if (!dial_hp) {
    return zb::Fail(zb::Wrapf(dial_hp.error(), "dbclient: sql dial addr {}: {}", zb::Quote(addr),
                              dial_hp.error().Text()));
  }
  persist::sql::ConnectParams params{.host = dial_hp->host,
                                     .port = dial_hp->port,
                                     .database = db_key.empty() ? p.Database : db_key,
                                     .user = cred.Username,
                                     .password = cred.Password,
                                     .tls = tls};
  Result<std::shared_ptr<backend::Conn>> conn = backend::OpenPostgres(ctx, params);
  if (!conn) {
    return zb::Fail(zb::Wrapf(conn.error(), "dbclient: sql ping {} (postgres): {}", addr, conn.error().Text()));
  }
  return conn;
}

}  // namespace

Result<std::shared_ptr<backend::Conn>> DialBackendConn(const backend::Ctx& ctx, const backend::ProfileSummary& p,
                                                      const std::string& db_key) {
  Result<persist::Credential> cred = persist::ResolveCredential(p.ID);
  if (!cred) return zb::Fail(cred.error());
  if (p.Backend == "postgres") return DialSQL(ctx, db_key, p, *cred);
  if (p.Backend == "mysql" || p.Backend == "redis" || p.Backend == "etcd" || p.Backend == "mongo" ||
      p.Backend == "oss" || p.Backend == "webdav") {
    return zb::Fail(fmt::format(fmt::runtime(kErrNotBuilt), zb::Quote(p.Backend)));
  }
  return zb::Fail(fmt::format(fmt::runtime(kErrUnsupported), zb::Quote(p.Backend)));
}

}  // namespace quillnest::dbclient::dial
