/*
 * Connects the shared SQL persistence layer to MySQL and MariaDB servers. Register ties kBackend
 * to Factory, which passes a MySQLDialect and the configuration to sql::NewSQLPersist. The dialect
 * supplies the schema, the upsert and Connect, which returns a MyConn that owns one client handle.
 * Query and Exec with parameters share Prepared, and statement errors go through Failure, which
 * also notes whether the connection was lost.
 */
#include "pkg/persist/mysql/mysql.h"

#include <mysql.h>
#include <errmsg.h>

#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "zarvo/base/text.h"

namespace quillnest::persist::mysql {

using zarvo::base::Errorf;
using zarvo::base::Fail;
using zarvo::base::Result;
using zarvo::base::Status;

namespace {

// The client library sets up process-wide state once, before the first
// connection of any thread.
void InitLibrary() {
  // Threads that connect at the same moment wait here until the first has finished, because
  // mysql_library_init must not run concurrently.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Errors after which the session is gone. An ordinary statement error, such as a duplicate key, is
// not among them and leaves the connection usable.
bool LostConnection(unsigned int code) {
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_SERVER_LOST_EXTENDED;
}

// One client connection. Statements with parameters run as prepared
// statements (values never enter the statement text); those without run as
// plain queries, which also covers transaction control.
class MyConn final : public sql::Conn {
 public:
  // Takes over the handle, which the destructor closes; the caller must not close it as well.
  explicit MyConn(MYSQL* conn) : conn_(conn) {}
  ~MyConn() override { mysql_close(conn_); }

  Result<std::vector<std::string>> Query(std::string_view sql, const std::vector<sql::Param>& params) override {
    return Prepared(sql, params, true);
  }

  Status Exec(std::string_view sql, const std::vector<sql::Param>& params) override {
    if (params.empty()) {
      if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) return Failure(mysql_errno(conn_), mysql_error(conn_));
      // A statement without result set leaves nothing to read; drain in case.
      if (MYSQL_RES* res = mysql_store_result(conn_)) mysql_free_result(res);
      return {};
    }
    auto rows = Prepared(sql, params, false);
    if (!rows) return Fail(rows.error());
    return {};
  }

  bool Broken() const override { return broken_; }

 private:
  std::unexpected<zarvo::base::Error> Failure(unsigned int code, const char* text) {
    // Set here and never cleared, so a later ordinary error cannot hide that the connection was
    // lost.
    if (LostConnection(code)) broken_ = true;
    return Fail(Errorf("Error {}: {}", code, text ? text : ""));
  }

  Result<std::vector<std::string>> Prepared(std::string_view sql, const std::vector<sql::Param>& params, bool rows) {
    MYSQL_STMT* st = mysql_stmt_init(conn_);
    if (st == nullptr) return Failure(mysql_errno(conn_), mysql_error(conn_));
    // Closes the statement on every return path. A failing return copies the error text into its
    // result first, while the statement still exists.
    struct Closer {
      MYSQL_STMT* st;
      ~Closer() { mysql_stmt_close(st); }
    } closer{st};
    auto fail = [&] { return Failure(mysql_stmt_errno(st), mysql_stmt_error(st)); };
    if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) return fail();

    std::vector<MYSQL_BIND> binds(params.size());
    std::vector<unsigned long> lengths(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      const auto& p = params[i];
      // The binds hold pointers into params and lengths, so neither may be resized or moved before
      // the statement has run. That is why both vectors get their full size up front.
      lengths[i] = p.value.size();
      // BLOB marks the value as binary, so the server does not treat it as text in the
      // connection's character set.
      binds[i].buffer_type = p.kind == sql::Param::Kind::kBytes ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
      binds[i].buffer = const_cast<char*>(p.value.data());
      binds[i].buffer_length = p.value.size();
      binds[i].length = &lengths[i];
    }
    if (!binds.empty() && mysql_stmt_bind_param(st, binds.data()) != 0) return fail();
    if (rows) {
      my_bool update_max = 1;  // makes store_result report the longest value
      mysql_stmt_attr_set(st, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
    }
    if (mysql_stmt_execute(st) != 0) return fail();
    std::vector<std::string> out;
    // Exec wants no rows, and a statement without a result set has none to bind.
    if (!rows || mysql_stmt_field_count(st) == 0) return out;
    // Reads the whole result into client memory. This has to come before the metadata is read, as
    // it fills in max_length, and it leaves the connection free for the next statement.
    if (mysql_stmt_store_result(st) != 0) return fail();
    MYSQL_RES* meta = mysql_stmt_result_metadata(st);
    unsigned long longest = meta ? mysql_fetch_field_direct(meta, 0)->max_length : 0;
    if (meta) mysql_free_result(meta);

    // The extra byte keeps the buffer from being empty when there are no rows or just empty
    // values.
    std::string buf(longest + 1, '\0');
    unsigned long length = 0;
    my_bool is_null = 0;
    MYSQL_BIND result{};
    result.buffer_type = MYSQL_TYPE_STRING;
    result.buffer = buf.data();
    result.buffer_length = buf.size();
    result.length = &length;
    result.is_null = &is_null;
    // One bind is passed, and the library reads one for each result column, so a query must select
    // exactly one column.
    if (mysql_stmt_bind_result(st, &result) != 0) return fail();
    for (;;) {
      int rc = mysql_stmt_fetch(st);
      if (rc == MYSQL_NO_DATA) break;
      // 1 is the error result. A truncated value has a code of its own and goes on to the length
      // check below.
      if (rc == 1) return fail();
      // length holds the value's full size even if the copy was cut: with a buffer of 13 bytes and
      // a value of 20 it is 20, and the column is fetched again.
      if (length > buf.size()) {  // longer than reported: fetch the whole column
        std::string whole(length, '\0');
        MYSQL_BIND again{};
        again.buffer_type = MYSQL_TYPE_STRING;
        again.buffer = whole.data();
        again.buffer_length = whole.size();
        if (mysql_stmt_fetch_column(st, &again, 0, 0) != 0) return fail();
        out.push_back(std::move(whole));
      } else {
        // The explicit length keeps values with zero bytes whole.
        out.emplace_back(buf.data(), length);
      }
    }
    return out;
  }

  MYSQL* const conn_;
  bool broken_ = false;
};

class MySQLDialect final : public sql::Dialect {
 public:
  std::vector<std::string> CreateSchemaSQL() const override {
    // IF NOT EXISTS lets these run again on an existing database. The primary key of persist_docs
    // is what the upsert collides on. In persist_append seq records the insertion order, and the
    // index ends in it so that one name's rows can be read in order without a sort.
    return {
        "CREATE TABLE IF NOT EXISTS persist_docs (\n"
        "  ns VARCHAR(128) NOT NULL,\n"
        "  name VARCHAR(512) NOT NULL,\n"
        "  value JSON NOT NULL,\n"
        "  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
        "  PRIMARY KEY (ns, name)\n"
        ")",
        "CREATE TABLE IF NOT EXISTS persist_append (\n"
        "  seq BIGINT AUTO_INCREMENT PRIMARY KEY,\n"
        "  ns VARCHAR(128) NOT NULL,\n"
        "  name VARCHAR(512) NOT NULL,\n"
        "  data BLOB NOT NULL,\n"
        "  KEY persist_append_name_idx (ns, name, seq)\n"
        ")",
    };
  }

  std::string_view DriverName() const override { return kDriverName; }

  // The placeholders carry no number, so the position is ignored and parameters must be given in
  // the order they appear.
  std::string Placeholder(int) const override { return "?"; }

  // VALUES(col) rather than a row alias ("AS new"): MariaDB accepts only
  // this form, and MySQL 8 still does.
  std::string UpsertDocsSQL() const override {
    return "INSERT INTO persist_docs (ns, name, value, updated_at) VALUES (?, ?, ?, ?) ON DUPLICATE KEY UPDATE "
           "value = VALUES(value), updated_at = VALUES(updated_at)";
  }

  Result<std::unique_ptr<sql::Conn>> Connect(const sql::ConnectParams& p) const override {
    unsigned int port = 0;
    auto [end, ec] = std::from_chars(p.port.data(), p.port.data() + p.port.size(), port);
    // The whole text must be a number in range: "3306" passes, "33x" stops before the end, ""
    // gives an error code and "70000" is too large. No handle exists yet, so there is nothing to
    // free.
    if (ec != std::errc() || end != p.port.data() + p.port.size() || port > 65535) {
      return Fail(Errorf("invalid port {}", zarvo::base::Quote(p.port)));
    }
    InitLibrary();
    MYSQL* conn = mysql_init(nullptr);
    if (conn == nullptr) return Fail("out of memory");
    const unsigned int connect_timeout = static_cast<unsigned int>(sql::kConnectTimeout.count());
    const unsigned int request_timeout = static_cast<unsigned int>(sql::kRequestTimeout.count());
    // For the host "localhost" the client library would otherwise use a Unix socket and ignore the
    // port.
    const unsigned int tcp = MYSQL_PROTOCOL_TCP;
    // Keeps the server from requesting files of this machine through LOAD DATA LOCAL.
    const unsigned int no_local_files = 0;
    mysql_optionsv(conn, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
    mysql_optionsv(conn, MYSQL_OPT_READ_TIMEOUT, &request_timeout);
    mysql_optionsv(conn, MYSQL_OPT_WRITE_TIMEOUT, &request_timeout);
    mysql_optionsv(conn, MYSQL_OPT_PROTOCOL, &tcp);
    mysql_optionsv(conn, MYSQL_OPT_LOCAL_INFILE, &no_local_files);
    mysql_optionsv(conn, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // Makes the session read and write TIMESTAMP values in UTC, whatever the server's own zone is.
    mysql_optionsv(conn, MYSQL_INIT_COMMAND, "SET time_zone = '+00:00'");
    if (p.tls) {
      const my_bool on = 1;
      const std::string roots(kSystemRoots);
      // Refuses to go on unencrypted if the server offers no TLS. The next two options check the
      // certificate against the roots in kSystemRoots.
      mysql_optionsv(conn, MYSQL_OPT_SSL_ENFORCE, &on);
      mysql_optionsv(conn, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
      mysql_optionsv(conn, MYSQL_OPT_SSL_CA, roots.c_str());
      mysql_optionsv(conn, MARIADB_OPT_TLS_VERSION, "TLSv1.2,TLSv1.3");
    }
    if (mysql_real_connect(conn, p.host.c_str(), p.user.empty() ? nullptr : p.user.c_str(),
                           p.password.empty() ? nullptr : p.password.c_str(), p.database.c_str(), port, nullptr,
                           0) == nullptr) {
      // Built before mysql_close, because the error text belongs to the handle.
      std::string why = sql::Redact(fmt::format("Error {}: {}", mysql_errno(conn), mysql_error(conn)), p);
      mysql_close(conn);
      return Fail(why);
    }
    // From here on MyConn closes the handle; the failure path above had to do it by hand.
    return std::unique_ptr<sql::Conn>(std::make_unique<MyConn>(conn));
  }
};

}  // namespace

std::shared_ptr<const sql::Dialect> NewDialect() { return std::make_shared<MySQLDialect>(); }

Result<std::shared_ptr<Persist>> Factory(const PersistConfig& config) {
  return sql::NewSQLPersist(NewDialect(), config);
}

void Register() {
  // Register may be called repeatedly, also from several threads, and adds the backend once.
  static std::once_flag once;
  std::call_once(once, [] { persist::RegisterBackend(kBackend, Factory); });
}

}  // namespace quillnest::persist::mysql
