#include "pkg/persist/sql/sql_persist.h"

#include <charconv>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "pkg/persist/encoding.h"
#include "pkg/persist/errors.h"
#include "pkg/persist/name.h"
#include "pkg/persist/net.h"
#include "pkg/persist/sql/errors.h"
#include "pkg/persist/sql/pool.h"
#include "zarvo/base/text.h"

namespace quillnest::persist::sql {

using zarvo::base::Errorf;
using zarvo::base::Fail;
using zarvo::base::Quote;
using zarvo::base::Wrapf;

Conn::~Conn() = default;
Dialect::~Dialect() = default;

namespace {

// Go's net.SplitHostPort, whose error texts it keeps.
Result<HostPort> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) { return Fail(Errorf("address {}: {}", hp, why)); };
  const std::size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  std::size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    const std::size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    if (end + 1 != i) return fail(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  // A port is a number: this keeps a URL ("postgres://h/db") from passing
  // as host "postgres" with port "//h/db".
  const std::string_view port = hp.substr(i + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return fail("invalid port");
  }
  return HostPort{std::string(host), std::string(port)};
}

std::string NowUTC() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros < 0 ? micros + 1000000 : micros);
}

Param Text(std::string_view s) { return Param{Param::Kind::kText, std::string(s)}; }

// One store: its namespace, its dialect and its own pool. It holds no other
// state, so it is safe from any number of threads; the pool serialises
// access to each connection.
class SQLPersist final : public Persist, public Lister, public Appender, public Saver, public Closer {
 public:
  SQLPersist(std::shared_ptr<const Dialect> dialect, std::unique_ptr<Pool> pool, std::string ns)
      : dialect_(std::move(dialect)), pool_(std::move(pool)), ns_(std::move(ns)) {}

  using Persist::Load;
  using Persist::Save;

  Status Save(std::string_view name, ConstValueRef value) override {
    if (Status st = ValidateName(name); !st) return st;
    auto json = Encode(value);
    if (!json) return Fail(Wrapf(json.error(), msg::kEncode, json.error()));
    auto conn = pool_->Acquire();
    if (!conn) return Fail(Wrapf(conn.error(), msg::kUpsert, Quote(name), conn.error()));
    Status st = (*conn)->Exec(dialect_->UpsertDocsSQL(), UpsertParams(name, *json, NowUTC()));
    if (!st) return Fail(Wrapf(st.error(), msg::kUpsert, Quote(name), st.error()));
    return {};
  }

  Status SaveAll(const std::vector<Doc>& docs) override {
    if (docs.empty()) return {};
    const auto deadline = std::chrono::steady_clock::now() + kSaveAllDeadline;
    auto conn = pool_->Acquire();
    if (!conn) return Fail(Wrapf(conn.error(), msg::kBeginTx, conn.error()));
    if (Status st = (*conn)->Exec("BEGIN", {}); !st) return Fail(Wrapf(st.error(), msg::kBeginTx, st.error()));
    // Every failure below rolls the whole batch back.
    auto abort = [&](Error e) -> Status {
      (void)(*conn)->Exec("ROLLBACK", {});
      return Fail(std::move(e));
    };
    auto expired = [&] { return std::chrono::steady_clock::now() >= deadline; };
    const std::string now = NowUTC();
    const std::string upsert = dialect_->UpsertDocsSQL();
    for (const auto& doc : docs) {
      if (Status st = ValidateName(doc.Name); !st) return abort(st.error());
      auto json = Encode(doc.Value);
      if (!json) return abort(Wrapf(json.error(), msg::kEncodeNamed, Quote(doc.Name), json.error()));
      if (expired()) return abort(Errorf(msg::kUpsert, Quote(doc.Name), msg::kDeadlineExceeded));
      if (Status st = (*conn)->Exec(upsert, UpsertParams(doc.Name, *json, now)); !st) {
        return abort(Wrapf(st.error(), msg::kUpsert, Quote(doc.Name), st.error()));
      }
    }
    if (expired()) return abort(Errorf(msg::kCommitSaveAll, msg::kDeadlineExceeded));
    if (Status st = (*conn)->Exec("COMMIT", {}); !st) {
      return abort(Wrapf(st.error(), msg::kCommitSaveAll, st.error()));
    }
    return {};
  }

  Status Load(std::string_view name, ValueRef target) override {
    if (Status st = ValidateName(name); !st) return st;
    auto conn = pool_->Acquire();
    if (!conn) return Fail(Wrapf(conn.error(), msg::kLoad, Quote(name), conn.error()));
    auto rows = (*conn)->Query(LoadSQL(*dialect_), {Text(ns_), Text(name)});
    if (!rows) return Fail(Wrapf(rows.error(), msg::kLoad, Quote(name), rows.error()));
    if (rows->empty()) return Fail(ErrStateNotExist);
    if (Status st = Decode(rows->front(), target); !st) {
      return Fail(Wrapf(st.error(), msg::kDecode, Quote(name), st.error()));
    }
    return {};
  }

  Status Delete(std::string_view name) override {
    if (Status st = ValidateName(name); !st) return st;
    const std::vector<Param> params{Text(ns_), Text(name), Text(SubtreePattern(name))};
    auto conn = pool_->Acquire();
    if (!conn) return Fail(Wrapf(conn.error(), msg::kDelete, Quote(name), conn.error()));
    if (Status st = (*conn)->Exec(DeleteDocsSQL(*dialect_), params); !st) {
      return Fail(Wrapf(st.error(), msg::kDelete, Quote(name), st.error()));
    }
    if (Status st = (*conn)->Exec(DeleteAppendSQL(*dialect_), params); !st) {
      return Fail(Wrapf(st.error(), msg::kDeleteAppend, Quote(name), st.error()));
    }
    return {};
  }

  Result<std::vector<std::string>> List(std::string_view prefix) override {
    auto conn = pool_->Acquire();
    if (!conn) return Fail(Wrapf(conn.error(), msg::kList, Quote(prefix), conn.error()));
    auto rows = (*conn)->Query(ListSQL(*dialect_), {Text(ns_), Text(SubtreePattern(prefix))});
    if (!rows) return Fail(Wrapf(rows.error(), msg::kList, Quote(prefix), rows.error()));
    return std::move(*rows);
  }

  Status Append(std::string_view name, std::string_view data) override {
    if (Status st = ValidateName(name); !st) return st;
    auto conn = pool_->Acquire();
    if (!conn) return Fail(Wrapf(conn.error(), msg::kAppend, Quote(name), conn.error()));
    Status st = (*conn)->Exec(AppendInsertSQL(*dialect_),
                              {Text(ns_), Text(name), Param{Param::Kind::kBytes, std::string(data)}});
    if (!st) return Fail(Wrapf(st.error(), msg::kAppend, Quote(name), st.error()));
    return {};
  }

  Status Close() override {
    pool_->Close();
    return {};
  }

 private:
  std::vector<Param> UpsertParams(std::string_view name, const std::string& json, const std::string& now) const {
    return {Text(ns_), Text(name), Text(json), Param{Param::Kind::kTimeUTC, now}};
  }

  const std::shared_ptr<const Dialect> dialect_;
  const std::unique_ptr<Pool> pool_;
  const std::string ns_;
};

}  // namespace

Result<HostPort> SplitEndpoint(std::string_view endpoint) {
  auto hp = SplitHostPort(endpoint);
  if (!hp) return Fail(Wrapf(hp.error(), msg::kNotHostPort, hp.error()));
  if (hp->host.empty()) return Fail(std::string(msg::kEmptyHost));
  return hp;
}

std::string EscapeLike(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '!' || c == '%' || c == '_') out += '!';
    out += c;
  }
  return out;
}

std::string SubtreePattern(std::string_view name) {
  if (name.empty()) return "%";
  if (name.back() == '/') name.remove_suffix(1);
  return EscapeLike(std::string(name) + "/") + "%";
}

std::string LoadSQL(const Dialect& d) {
  return "SELECT value FROM persist_docs WHERE ns = " + d.Placeholder(1) + " AND name = " + d.Placeholder(2);
}

std::string ListSQL(const Dialect& d) {
  return "SELECT name FROM persist_docs WHERE ns = " + d.Placeholder(1) + " AND name LIKE " + d.Placeholder(2) +
         " ESCAPE '!' ORDER BY name";
}

std::string DeleteDocsSQL(const Dialect& d) {
  return "DELETE FROM persist_docs WHERE ns = " + d.Placeholder(1) + " AND (name = " + d.Placeholder(2) +
         " OR name LIKE " + d.Placeholder(3) + " ESCAPE '!')";
}

std::string DeleteAppendSQL(const Dialect& d) {
  return "DELETE FROM persist_append WHERE ns = " + d.Placeholder(1) + " AND (name = " + d.Placeholder(2) +
         " OR name LIKE " + d.Placeholder(3) + " ESCAPE '!')";
}

std::string AppendInsertSQL(const Dialect& d) {
  return "INSERT INTO persist_append (ns, name, data) VALUES (" + d.Placeholder(1) + ", " + d.Placeholder(2) + ", " +
         d.Placeholder(3) + ")";
}

std::string Redact(std::string text, const ConnectParams& params) {
  for (const std::string* secret : {&params.password, &params.user}) {
    if (secret->empty()) continue;
    for (std::size_t at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at + 3)) {
      text.replace(at, secret->size(), "***");
    }
  }
  return text;
}

Result<ConnectParams> ConnectParamsFor(const PersistConfig& config) {
  auto cred = ResolveCredential(config.CredentialRef);
  if (!cred) return Fail(cred.error());
  std::string target = config.Endpoint;
  if (!config.TunnelRef.empty()) {
    auto local = ResolveTunnel(config.TunnelRef, config.Endpoint);
    if (!local) return Fail(local.error());
    target = *local;
  }
  auto hp = SplitEndpoint(target);
  if (!hp) return Fail(hp.error());
  ConnectParams p;
  p.host = hp->host;
  p.port = hp->port;
  p.database = config.Database.empty() ? std::string(kDefaultDatabase) : config.Database;
  p.user = cred->Username;
  p.password = cred->Password;
  // Only a connection that stays on this machine goes without TLS: the
  // endpoint itself, or the tunnel's local end (the SSH connection protects
  // the rest of the way). A tunnel that hands back a remote address gets
  // TLS, so credentials never cross a network in clear text.
  p.tls = !IsLoopbackEndpoint(target);
  return p;
}

Result<std::shared_ptr<Persist>> NewSQLPersist(std::shared_ptr<const Dialect> dialect, const PersistConfig& config) {
  if (config.Prefix.empty()) return Fail(std::string(msg::kNeedPrefix));
  if (config.Endpoint.empty()) return Fail(std::string(msg::kNeedEndpoint));
  if (auto hp = SplitEndpoint(config.Endpoint); !hp) {
    return Fail(Wrapf(hp.error(), msg::kBadEndpoint, Quote(config.Endpoint), hp.error()));
  }
  auto params = ConnectParamsFor(config);
  if (!params) return Fail(params.error());
  const std::string target = params->host.find(':') != std::string::npos ? "[" + params->host + "]:" + params->port
                                                                         : params->host + ":" + params->port;

  auto pool = std::make_unique<Pool>([dialect, p = *params]() { return dialect->Connect(p); });
  {
    // The first connection proves the server answers and the credential
    // is accepted; the driver bounds it by the connect time-out.
    auto conn = pool->Acquire();
    if (!conn) return Fail(Wrapf(conn.error(), msg::kPing, target, dialect->DriverName(), conn.error()));
    if (auto rows = (*conn)->Query("SELECT 1", {}); !rows) {
      return Fail(Wrapf(rows.error(), msg::kPing, target, dialect->DriverName(), rows.error()));
    }
    for (const auto& stmt : dialect->CreateSchemaSQL()) {
      if (Status st = (*conn)->Exec(stmt, {}); !st) {
        return Fail(Wrapf(st.error(), msg::kSchema, dialect->DriverName(), st.error()));
      }
    }
  }
  return std::shared_ptr<Persist>(std::make_shared<SQLPersist>(std::move(dialect), std::move(pool), config.Prefix));
}

}  // namespace quillnest::persist::sql
