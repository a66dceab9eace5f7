/*
 * Supplies the PostgreSQL side of the SQL document store: its statements, its connection options
 * and a connection class over libpq. Register puts Factory into the backend registry, and Factory
 * hands a new dialect together with the configuration to the shared SQL store. The dialect's
 * Connect turns ConnectOptions into an open libpq handle, which a PGConn then owns. Query and Exec
 * both go through Run, which sends one statement with its parameters and copies the answer out
 * before freeing libpq's result.
 */
#include "pkg/persist/postgres/postgres.h"

#include <libpq-fe.h>

#include <chrono>
#include <mutex>

#include <fmt/format.h>

namespace quillnest::persist::postgres {

using zarvo::base::Fail;
using zarvo::base::Result;
using zarvo::base::Status;

namespace {

// libpq ends its messages with a newline, which would break up the error text built around them.
// Null gives an empty string.
std::string Trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// One libpq connection. Parameters go in text form, except bytes, which go
// in binary form so any byte survives; results come back as text.
class PGConn final : public sql::Conn {
 public:
  // Takes ownership of the handle; the destructor closes it.
  explicit PGConn(PGconn* conn) : conn_(conn) {}
  ~PGConn() override { PQfinish(conn_); }

  Result<std::vector<std::string>> Query(std::string_view sql, const std::vector<sql::Param>& params) override {
    return Run(sql, params, true);
  }

  Status Exec(std::string_view sql, const std::vector<sql::Param>& params) override {
    auto rows = Run(sql, params, false);
    if (!rows) return Fail(rows.error());
    return {};
  }

  // Reads the state libpq noted during its last operation and sends nothing, so a lost server
  // shows up after a request has failed.
  bool Broken() const override { return PQstatus(conn_) == CONNECTION_BAD; }

 private:
  Result<std::vector<std::string>> Run(std::string_view sql, const std::vector<sql::Param>& params, bool rows) {
    std::vector<std::string> texts;
    // This reserve is required: values keeps pointers into these strings, and a reallocation would
    // move short strings and leave the pointers dangling.
    texts.reserve(params.size());
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const auto& p : params) {
      // The explicit offset keeps the server from reading the time in the session's time zone:
      // "2024-01-02 03:04:05" is sent as "2024-01-02 03:04:05+00".
      texts.push_back(p.kind == sql::Param::Kind::kTimeUTC ? p.value + "+00" : p.value);
      values.push_back(texts.back().c_str());
      // libpq ignores the length of a text parameter but needs it for a binary one, where a zero
      // byte does not end the value.
      lengths.push_back(static_cast<int>(texts.back().size()));
      formats.push_back(p.kind == sql::Param::Kind::kBytes ? 1 : 0);
    }
    // A string_view need not end in a zero byte, which libpq expects.
    const std::string text(sql);
    // The null type list lets the server infer each parameter's type from the statement, and the
    // final 0 asks for results as text.
    PGresult* res = PQexecParams(conn_, text.c_str(), static_cast<int>(params.size()), nullptr, values.data(),
                                 lengths.data(), formats.data(), 0);
    const ExecStatusType status = PQresultStatus(res);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      // With no result at all, the reason is found on the connection. The message is copied before
      // PQclear frees it.
      std::string why = Trimmed(res ? PQresultErrorMessage(res) : PQerrorMessage(conn_));
      if (why.empty()) why = Trimmed(PQerrorMessage(conn_));
      PQclear(res);
      return Fail(why);
    }
    std::vector<std::string> out;
    if (rows && status == PGRES_TUPLES_OK) {
      const int n = PQntuples(res);
      out.reserve(n);
      // Takes the first column of each row, so a query must put what it wants there. A SQL NULL
      // comes back as an empty string.
      for (int i = 0; i < n; ++i) out.emplace_back(PQgetvalue(res, i, 0), PQgetlength(res, i, 0));
    }
    PQclear(res);
    return out;
  }

  PGconn* const conn_;
};

class PostgresDialect final : public sql::Dialect {
 public:
  std::vector<std::string> CreateSchemaSQL() const override {
    // One string per statement, because PQexecParams accepts a single command per call. IF NOT
    // EXISTS lets the list run again on an existing database. The growing seq gives appended
    // records their order, and the index yields one name's records in that order.
    return {
        "CREATE TABLE IF NOT EXISTS persist_docs (\n"
        "  ns TEXT NOT NULL,\n"
        "  name TEXT NOT NULL,\n"
        "  value JSONB NOT NULL,\n"
        "  updated_at TIMESTAMPTZ NOT NULL,\n"
        "  PRIMARY KEY (ns, name)\n"
        ")",
        "CREATE TABLE IF NOT EXISTS persist_append (\n"
        "  seq BIGSERIAL PRIMARY KEY,\n"
        "  ns TEXT NOT NULL,\n"
        "  name TEXT NOT NULL,\n"
        "  data BYTEA NOT NULL\n"
        ")",
        "CREATE INDEX IF NOT EXISTS persist_append_name_idx ON persist_append (ns, name, seq)",
    };
  }

  std::string_view DriverName() const override { return kDriverName; }

  std::string Placeholder(int n) const override { return "$" + std::to_string(n); }

  // The four parameters are bound in the order ns, name, value, updated_at. EXCLUDED is the row
  // that could not be inserted, so a second save replaces both the value and the time.
  std::string UpsertDocsSQL() const override {
    return "INSERT INTO persist_docs (ns, name, value, updated_at) VALUES ($1, $2, $3, $4) ON CONFLICT (ns, name) "
           "DO UPDATE SET value = EXCLUDED.value, updated_at = EXCLUDED.updated_at";
  }

  Result<std::unique_ptr<sql::Conn>> Connect(const sql::ConnectParams& params) const override {
    // Must outlive the connect call, since keys and values point into its strings.
    const auto options = ConnectOptions(params);
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : options) {
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    // Both arrays end with a null pointer, which is how libpq finds their length.
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // The 0 turns off expansion of dbname, so a database name containing "=" is not parsed as a
    // connection string.
    PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 0);
    if (conn == nullptr) return Fail("out of memory");
    if (PQstatus(conn) != CONNECTION_OK) {
      // The server's message can quote the login name, so it is redacted. It is also copied before
      // PQfinish frees it.
      std::string why = sql::Redact(Trimmed(PQerrorMessage(conn)), params);
      PQfinish(conn);
      return Fail(why);
    }
    return std::unique_ptr<sql::Conn>(std::make_unique<PGConn>(conn));
  }
};

}  // namespace

std::shared_ptr<const sql::Dialect> NewDialect() { return std::make_shared<PostgresDialect>(); }

std::vector<std::pair<std::string, std::string>> ConnectOptions(const sql::ConnectParams& p) {
  using std::chrono::milliseconds;
  // The server setting and tcp_user_timeout count in milliseconds, whereas connect_timeout counts
  // in seconds. A request time-out of 30 s becomes 30000.
  const auto request_ms = std::chrono::duration_cast<milliseconds>(sql::kRequestTimeout).count();
  std::vector<std::pair<std::string, std::string>> o{
      {"host", p.host},
      {"port", p.port},
      {"dbname", p.database},
      {"application_name", "quillnest"},
      {"connect_timeout", std::to_string(sql::kConnectTimeout.count())},
      // The server cancels a statement that runs longer than the request
      // time-out; the TCP settings end a request whose server went away.
      {"options", fmt::format("-c statement_timeout={} -c client_min_messages=warning", request_ms)},
      {"tcp_user_timeout", std::to_string(request_ms)},
      {"keepalives", "1"},
      {"keepalives_idle", "10"},
      {"keepalives_interval", "5"},
      {"keepalives_count", "3"},
      {"gssencmode", "disable"},
      {"sslmode", p.tls ? "verify-full" : "disable"},
  };
  // Without this, libpq would look for a root certificate file in the user's home directory, and
  // verify-full fails when there is none.
  if (p.tls) o.emplace_back("sslrootcert", std::string(kSystemRoots));
  // Absent rather than empty: libpq then takes its usual defaults.
  if (!p.user.empty()) o.emplace_back("user", p.user);
  if (!p.password.empty()) o.emplace_back("password", p.password);
  return o;
}

Result<std::shared_ptr<Persist>> Factory(const PersistConfig& config) {
  return sql::NewSQLPersist(NewDialect(), config);
}

void Register() {
  // The registry throws on a name it already has, so the flag is what makes repeated calls
  // harmless. If the registration throws, the flag stays unset and the next call tries again.
  static std::once_flag once;
  std::call_once(once, [] { persist::RegisterBackend(kBackend, Factory); });
}

}  // namespace quillnest::persist::postgres
