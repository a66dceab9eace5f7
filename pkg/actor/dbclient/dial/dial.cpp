// Choosing the dialer by store kind, the TLS rule and tunnels, and the
// dialers of the kinds this build serves (every kind).
#include "pkg/actor/dbclient/dial/dial.h"

#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "pkg/actor/dbclient/backend/etcd_conn.h"
#include "pkg/actor/dbclient/backend/mongo_conn.h"
#include "pkg/actor/dbclient/backend/mysql_conn.h"
#include "pkg/actor/dbclient/backend/oss_conn.h"
#include "pkg/actor/dbclient/backend/postgres_conn.h"
#include "pkg/actor/dbclient/backend/redis_conn.h"
#include "pkg/actor/dbclient/backend/webdav_conn.h"
#include "pkg/persist/net.h"
#include "pkg/persist/oss/oss_persist.h"
#include "pkg/persist/resolvers.h"
#include "pkg/persist/sql/sql_persist.h"
#include "zarvo/base/text.h"

namespace quillnest::dbclient::dial {

namespace zb = zarvo::base;
using zb::Result;

namespace {

constexpr std::string_view kErrUnsupported = "dbclient: unsupported backend {}";

// PostgreSQL and MySQL.
Result<std::shared_ptr<backend::Conn>> DialSQL(const backend::Ctx& ctx, const std::string& db_key, bool postgres,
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
    return zb::Fail(
        zb::Wrapf(dial_hp.error(), "dbclient: sql dial addr {}: {}", zb::Quote(addr), dial_hp.error().Text()));
  }
  persist::sql::ConnectParams params{.host = dial_hp->host,
                                     .port = dial_hp->port,
                                     .database = db_key.empty() ? p.Database : db_key,
                                     .user = cred.Username,
                                     .password = cred.Password,
                                     .tls = tls};
  Result<std::shared_ptr<backend::Conn>> conn =
      postgres ? backend::OpenPostgres(ctx, params) : backend::OpenMySQL(ctx, params);
  if (!conn) {
    return zb::Fail(zb::Wrapf(conn.error(), "dbclient: sql ping {} ({}): {}", addr, postgres ? "postgres" : "mysql",
                              conn.error().Text()));
  }
  return conn;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Redis: "host:port", or a redis:// or rediss:// URL of which only the
// address and the TLS choice count (a user, password or database written
// in it is disregarded: those come from the credential and the path).
Result<std::shared_ptr<backend::Conn>> DialRedis(const backend::Ctx& ctx, const std::string& db_key,
                                                 const backend::ProfileSummary& p, const persist::Credential& cred) {
  const std::string endpoint(TrimSpace(p.Endpoint));
  if (endpoint.empty()) return zb::Fail(fmt::format("dbclient: redis profile {} requires Endpoint", zb::Quote(p.ID)));
  std::string addr = endpoint;
  bool tls = persist::BackendTLSFor(endpoint, p.TunnelRef).has_value();
  // The name the server's certificate must hold: the URL's host, or the
  // host of the address as written; a tunnel does not change it.
  std::string server_name;
  if (const std::size_t scheme = endpoint.find("://"); scheme != std::string::npos) {
    const std::string name = endpoint.substr(0, scheme);
    if (name != "redis" && name != "rediss") {
      return zb::Fail(fmt::format("dbclient: redis endpoint {}: invalid URL scheme: {}", zb::Quote(p.Endpoint), name));
    }
    tls = name == "rediss";
    std::string rest = endpoint.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
    if (rest.empty()) rest = "localhost";
    const bool has_port =
        rest.starts_with('[') ? rest.find("]:") != std::string::npos : rest.find(':') != std::string::npos;
    addr = has_port ? rest : rest + ":6379";
  }
  if (Result<persist::sql::HostPort> named = persist::sql::SplitEndpoint(addr); named) server_name = named->host;
  if (!p.TunnelRef.empty()) {
    Result<std::string> local = persist::ResolveTunnel(p.TunnelRef, addr);
    if (!local) return zb::Fail(local.error());
    addr = *local;
  }
  backend::RedisDial dial{.host = {},
                          .port = {},
                          .username = cred.Username,
                          .password = cred.Password,
                          .db = 0,
                          .tls = tls,
                          .server_name = tls ? server_name : std::string()};
  if (!db_key.empty()) {
    std::string_view digits = db_key;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    long long v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      return zb::Fail(fmt::format("dbclient: redis db index {}: invalid syntax", zb::Quote(db_key)));
    }
    dial.db = v < 0 ? 0 : static_cast<int>(v);
  }
  Result<persist::sql::HostPort> hp = persist::sql::SplitEndpoint(addr);
  if (!hp) return zb::Fail(zb::Wrapf(hp.error(), "dbclient: redis ping {}: {}", addr, hp.error().Text()));
  dial.host = hp->host;
  dial.port = hp->port;
  Result<std::shared_ptr<backend::Conn>> conn = backend::OpenRedis(ctx, dial);
  if (!conn) return zb::Fail(zb::Wrapf(conn.error(), "dbclient: redis ping {}: {}", addr, conn.error().Text()));
  return conn;
}

// etcd: "host:port", or with "http://" (clear) or "https://" (TLS) before
// it; a tunnel replaces the address, while the URL keeps naming the
// cluster so that its certificate is checked against it.
Result<std::shared_ptr<backend::Conn>> DialEtcd(const backend::ProfileSummary& p, const persist::Credential& cred,
                                                const backend::Ctx& ctx) {
  std::string addr(TrimSpace(p.Endpoint));
  if (addr.empty()) return zb::Fail(fmt::format("dbclient: etcd profile {} requires Endpoint", zb::Quote(p.ID)));
  bool tls = persist::BackendTLSFor(addr, p.TunnelRef).has_value();
  if (addr.starts_with("http://")) {
    addr = addr.substr(7);
    tls = false;
  }
  if (addr.starts_with("https://")) {
    addr = addr.substr(8);
    tls = true;
  }
  backend::EtcdDial dial{.base_url = (tls ? "https://" : "http://") + addr,
                         .connect_to = {},
                         .username = cred.Username,
                         .password = cred.Password};
  if (!p.TunnelRef.empty()) {
    Result<std::string> local = persist::ResolveTunnel(p.TunnelRef, addr);
    if (!local) return zb::Fail(local.error());
    dial.connect_to = *local;
  }
  // A password goes only over TLS, through a tunnel or to this machine.
  if (!tls && p.TunnelRef.empty() && !cred.Username.empty() && !persist::IsLoopbackEndpoint(addr)) {
    return zb::Fail(
        fmt::format("dbclient: etcd {}: a password is sent only over https, a tunnel or to this machine", addr));
  }
  Result<std::shared_ptr<backend::Conn>> conn = backend::OpenEtcd(ctx, dial);
  if (!conn) return zb::Fail(zb::Wrapf(conn.error(), "dbclient: etcd status {}: {}", addr, conn.error().Text()));
  return conn;
}

// MongoDB: "host:port" only (no mongodb:// URL: its options would bypass
// the rules here).
Result<std::shared_ptr<backend::Conn>> DialMongo(const backend::ProfileSummary& p, const persist::Credential& cred,
                                                 const backend::Ctx& ctx) {
  Result<persist::sql::HostPort> hp = persist::sql::SplitEndpoint(p.Endpoint);
  if (!hp) {
    return zb::Fail(zb::Wrapf(hp.error(), "dbclient: mongo Endpoint {} must be host:port: {}", zb::Quote(p.Endpoint),
                              hp.error().Text()));
  }
  bool tls = persist::BackendTLSFor(p.Endpoint, p.TunnelRef).has_value();
  std::string addr = p.Endpoint;
  if (!p.TunnelRef.empty()) {
    Result<std::string> local = persist::ResolveTunnel(p.TunnelRef, p.Endpoint);
    if (!local) return zb::Fail(local.error());
    addr = *local;
    tls = false;
  }
  Result<persist::sql::HostPort> dial_hp = persist::sql::SplitEndpoint(addr);
  if (!dial_hp) {
    return zb::Fail(
        zb::Wrapf(dial_hp.error(), "dbclient: mongo dial addr {}: {}", zb::Quote(addr), dial_hp.error().Text()));
  }
  int port = 0;
  std::from_chars(dial_hp->port.data(), dial_hp->port.data() + dial_hp->port.size(), port);
  backend::MongoDial dial{.host = dial_hp->host,
                          .port = port,
                          .tls = tls,
                          .username = cred.Username,
                          .password = cred.Password,
                          .db_hint = p.Database};
  Result<std::shared_ptr<backend::Conn>> conn = backend::OpenMongo(ctx, dial);
  if (!conn) return zb::Fail(zb::Wrapf(conn.error(), "dbclient: mongo ping {}: {}", addr, conn.error().Text()));
  return conn;
}

// Object storage: "https://host[:port]", "http://host[:port]" or a bare
// host (TLS); through a tunnel the URL keeps naming the store, so TLS is
// checked against its name while the bytes go over the forward.
Result<std::shared_ptr<backend::Conn>> DialOSS(const backend::ProfileSummary& p, const persist::Credential& cred,
                                               const backend::Ctx& ctx) {
  Result<persist::oss::OSSEndpoint> ep = persist::oss::ParseOSSEndpoint(p.Endpoint);
  if (!ep) return zb::Fail(ep.error());
  const std::string target = ep->DialTarget();
  backend::OSSDial dial{
      .secure = ep->Secure, .host_port = target, .connect_to = {}, .access_key = cred.AccessKey, .secret = cred.Secret};
  if (!p.TunnelRef.empty()) {
    Result<std::string> local = persist::ResolveTunnel(p.TunnelRef, target);
    if (!local) return zb::Fail(local.error());
    dial.connect_to = *local;
  }
  Result<std::shared_ptr<backend::Conn>> conn = backend::OpenOSS(ctx, dial);
  if (!conn) return zb::Fail(zb::Wrapf(conn.error(), "dbclient: oss ListBuckets {}: {}", target, conn.error().Text()));
  return conn;
}

// WebDAV: an http or https URL with a host; the token goes as a bearer
// header on every request, else a user name or password answers the
// server's challenge.
Result<std::shared_ptr<backend::Conn>> DialWebDAV(const backend::ProfileSummary& p, const persist::Credential& cred,
                                                  const backend::Ctx& ctx) {
  const std::string& url = p.Endpoint;
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) {
    return zb::Fail(fmt::format("dbclient: webdav endpoint scheme must be http or https, got {}", zb::Quote("")));
  }
  const std::string scheme = url.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https") {
    return zb::Fail(fmt::format("dbclient: webdav endpoint scheme must be http or https, got {}", zb::Quote(scheme)));
  }
  std::string rest = url.substr(scheme_end + 3);
  const std::size_t path_at = rest.find_first_of("/?#");
  std::string host = rest.substr(0, path_at);
  if (const std::size_t at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  if (host.empty()) return zb::Fail("dbclient: webdav endpoint must include a host");
  std::string path = path_at == std::string::npos ? "/" : rest.substr(path_at);
  path = path.substr(0, path.find_first_of("?#"));
  if (!path.ends_with('/')) path += '/';
  backend::WebDAVDial dial{.root = scheme + "://" + host + path,
                           .connect_to = {},
                           .token = cred.Token,
                           .username = cred.Username,
                           .password = cred.Password};
  if (!p.TunnelRef.empty()) {
    Result<std::string> local = persist::ResolveTunnel(p.TunnelRef, host);
    if (!local) return zb::Fail(local.error());
    dial.connect_to = *local;
  }
  // A password or token goes only over https, a tunnel or to this machine.
  const bool secret = !cred.Token.empty() || !cred.Password.empty();
  if (secret && scheme == "http" && p.TunnelRef.empty() && !persist::IsLoopbackEndpoint(host)) {
    return zb::Fail(
        fmt::format("dbclient: webdav {}: credentials are sent only over https, a tunnel or to this machine", host));
  }
  Result<std::shared_ptr<backend::Conn>> conn = backend::OpenWebDAV(ctx, dial);
  if (!conn) return zb::Fail(zb::Wrapf(conn.error(), "dbclient: webdav ping {}: {}", dial.root, conn.error().Text()));
  return conn;
}

}  // namespace

Result<std::shared_ptr<backend::Conn>> DialBackendConn(const backend::Ctx& ctx, const backend::ProfileSummary& p,
                                                       const std::string& db_key) {
  Result<persist::Credential> cred = persist::ResolveCredential(p.ID);
  if (!cred) return zb::Fail(cred.error());
  if (p.Backend == "postgres") return DialSQL(ctx, db_key, true, p, *cred);
  if (p.Backend == "mysql") return DialSQL(ctx, db_key, false, p, *cred);
  if (p.Backend == "redis") return DialRedis(ctx, db_key, p, *cred);
  if (p.Backend == "etcd") return DialEtcd(p, *cred, ctx);
  if (p.Backend == "mongo") return DialMongo(p, *cred, ctx);
  if (p.Backend == "oss") return DialOSS(p, *cred, ctx);
  if (p.Backend == "webdav") return DialWebDAV(p, *cred, ctx);
  return zb::Fail(fmt::format(fmt::runtime(kErrUnsupported), zb::Quote(p.Backend)));
}

}  // namespace quillnest::dbclient::dial
