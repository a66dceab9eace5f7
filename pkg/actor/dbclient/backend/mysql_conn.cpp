// The MySQL connection: one client session guarded by a mutex (a session
// serves one statement at a time); every statement in a read-only
// transaction that is rolled back. Literals in the catalogue statements are
// escaped by the client library for the session's character set.
#include "pkg/actor/dbclient/backend/mysql_conn.h"

#include <mysql.h>

#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "pkg/actor/dbclient/backend/sql_text.h"
#include "zarvo/base/text.h"

namespace quillnest::dbclient::backend {

namespace zb = zarvo::base;
using zb::Result;
using zb::Status;

namespace {

// Serves pings, user queries, table pages, tree listings and table descriptions over a single
// client handle. The methods build a statement and hand it to Run, which holds the mutex for the
// whole exchange, turns cells into text and rolls back. Catalogue methods first quote their values
// with Literal, which takes the same non-recursive mutex and so has to return before Run starts. A
// user's text passes CheckSQLAllowed and BoundedQuery on its way to Run. OpenMySQL sets the
// options before it connects and hands the connection out only after a successful ping.
constexpr std::string_view kSystemRootsFile = "/etc/ssl/certs/ca-certificates.crt";

// mysql_library_init is not thread-safe, and mysql_init would otherwise call it implicitly;
// call_once makes concurrent first openings wait for one initialisation.
void InitMySQLLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Reads the handle's last error, which the next command on the handle overwrites, so callers take
// the text before they roll back or close.
std::string MySQLError(MYSQL* c) { return fmt::format("Error {}: {}", mysql_errno(c), mysql_error(c)); }

// A cell as text; times in RFC 3339 (the session runs in UTC).
std::string MySQLCell(const MYSQL_FIELD& f, const char* v, unsigned long len) {
  // A SQL NULL becomes empty text, so it reads the same as an empty string.
  if (v == nullptr) return {};
  std::string s(v, len);
  // "2024-05-07 07:08:09" has 19 characters with the space at index 10; values of another shape
  // pass unchanged.
  if ((f.type == MYSQL_TYPE_DATETIME || f.type == MYSQL_TYPE_TIMESTAMP) && s.size() >= 19 && s[10] == ' ') {
    s[10] = 'T';
    // Trims the fraction only: "07:08:09.500000" becomes "07:08:09.5" and "07:08:09.000000"
    // becomes "07:08:09". The search for a dot protects whole seconds, so "07:08:10" keeps its
    // zero.
    while (s.find('.') != std::string::npos && (s.back() == '0' || s.back() == '.')) {
      const bool dot = s.back() == '.';
      s.pop_back();
      if (dot) break;
    }
    // The suffix relies on the time_zone command that OpenMySQL installs for the session.
    s += 'Z';
  }
  return s;
}

domain::DbTreeNode SqlNode(std::string path, std::string kind, std::string label) {
  domain::DbTreeNode n;
  n.Path = std::move(path);
  n.Kind = std::move(kind);
  n.Label = std::move(label);
  return n;
}

// Owns the handle from construction on. The lock is taken per statement, not per operation, so
// another thread's statement can run between the two that Describe sends.
class MyConn final : public Conn, public Describer {
 public:
  MyConn(MYSQL* c, std::string bound_db) : c_(c), bound_db_(std::move(bound_db)) {}
  ~MyConn() override { (void)Close(); }

  // Waits for a running statement, since Run keeps the mutex until it has finished. A second call
  // finds the null handle and does nothing, which lets the destructor call it again.
  Status Close() override {
    std::lock_guard lk(mu_);
    if (c_ != nullptr) mysql_close(c_);
    c_ = nullptr;
    return {};
  }

  // The context is not consulted; the read and write time-outs set on the handle bound the wait.
  Result<std::string> Ping(const Ctx&) override {
    Result<domain::DbRows> rows = Run("SELECT VERSION()", 1, false);
    if (!rows) return zb::Fail(rows.error());
    if (rows->Rows.empty() || rows->Rows[0].empty()) return zb::Fail("dbclient: sql ping: no version row");
    return rows->Rows[0][0];
  }

  Result<domain::DbRows> Query(const Ctx&, const std::string& text, const std::string& mode) override {
    if (!mode.empty() && mode != "sql" && mode != "auto") {
      return zb::Fail(fmt::format("dbclient: sql profile only supports sql mode, got {}", zb::Quote(mode)));
    }
    // The check sees the text as the user wrote it, before BoundedQuery works on it.
    if (Status st = CheckSQLAllowed(text); !st) return zb::Fail(st.error());
    Result<domain::DbRows> rows = Run(BoundedQuery(text), kQueryRowBound, true);
    if (!rows) return rows;
    FinishRows(*rows);
    return rows;
  }

  Result<domain::DbRows> Read(const Ctx&, const std::string& path, int limit, int offset) override {
    SQLPath p = SplitSQLPath(path);
    if (p.table.empty()) {
      return zb::Fail(fmt::format("dbclient: sql read expects path db.table or table, got {}", zb::Quote(path)));
    }
    if (p.database.empty()) p.database = bound_db_;
    if (limit <= 0) limit = kDefaultPageSize;
    if (offset < 0) offset = 0;
    // Asks for one row more than the page: a limit of 50 sends LIMIT 51, and a 51st row shows that
    // more follow. Run may read just as many, so it does not set Truncated itself.
    const std::string sql = fmt::format("SELECT * FROM {} LIMIT {} OFFSET {}",
                                        QuoteSQLIdentifiers('`', {p.database, p.table}), limit + 1, offset);
    Result<domain::DbRows> rows = Run(sql, static_cast<std::size_t>(limit) + 1, true);
    if (!rows) return rows;
    FinishRows(*rows, static_cast<std::size_t>(limit));
    return rows;
  }

  // An empty path lists databases; otherwise the whole path is taken as a database name. A listing
  // that fails gives an empty page rather than an error.
  Result<TreePage> Tree(const Ctx&, const std::string& path, const std::string& cursor) override {
    if (!cursor.empty()) return zb::Fail("dbclient: sql tree does not support cursor");
    TreePage page;
    if (path.empty()) {
      Result<domain::DbRows> rows = Run("SHOW DATABASES", SIZE_MAX, false);
      if (rows) {
        for (const auto& r : rows->Rows) page.nodes.push_back(SqlNode(r.at(0), "database", r.at(0)));
      }
      return page;
    }
    Result<domain::DbRows> rows = Run(fmt::format("SELECT table_name FROM information_schema.tables WHERE "
                                                  "table_schema = {} AND table_type IN ('BASE TABLE','VIEW') ORDER "
                                                  "BY table_name",
                                                  Literal(path)),
                                      SIZE_MAX, false);
    if (rows) {
      // Table "orders" in "shop" gets the path "shop.orders", the db.table form that Read and
      // Describe split again.
      for (const auto& r : rows->Rows) page.nodes.push_back(SqlNode(path + "." + r.at(0), "table", r.at(0)));
    }
    return page;
  }

  Result<domain::DbDescribeResp> Describe(const Ctx&, const std::string& path) override {
    SQLPath p = SplitSQLPath(path);
    if (p.table.empty()) {
      return zb::Fail(fmt::format("dbclient: sql describe expects path db.table or table, got {}", zb::Quote(path)));
    }
    if (p.database.empty()) p.database = bound_db_;
    domain::DbDescribeResp out;
    // Both Literal calls finish while the arguments are evaluated, before Run locks the mutex. The
    // comparison with 'YES' comes back as 1 or 0, hence the test against "1" below, and COALESCE
    // makes a missing default look like an empty one.
    Result<domain::DbRows> cols = Run(fmt::format("SELECT column_name, column_type, is_nullable='YES', "
                                                  "COALESCE(column_default,''),\n\t\tCOALESCE(column_key,''), "
                                                  "COALESCE(extra,'')\n\t\tFROM information_schema.columns\n\t\tWHERE "
                                                  "table_schema={} AND table_name={} ORDER BY ordinal_position",
                                                  Literal(p.database), Literal(p.table)),
                                      SIZE_MAX, false);
    if (!cols) return zb::Fail(zb::Wrapf(cols.error(), "describe {}: {}", p.table, cols.error().Text()));
    for (const auto& r : cols->Rows) {
      domain::DbColumnDef c;
      c.Name = r.at(0);
      c.DataType = r.at(1);
      c.Nullable = r.at(2) == "1";
      c.Default = r.at(3);
      c.Key = r.at(4);
      c.Extra = r.at(5);
      out.Columns.push_back(std::move(c));
    }
    // The statistics table has one row per indexed column; grouping folds them into one row per
    // index, so an index over a, then b, gives "a,b".
    Result<domain::DbRows> idx = Run(fmt::format("SELECT index_name, GROUP_CONCAT(column_name ORDER BY "
                                                 "seq_in_index), MAX(NON_UNIQUE)=0\n\t\tFROM "
                                                 "information_schema.statistics\n\t\tWHERE table_schema={} AND "
                                                 "table_name={} GROUP BY index_name",
                                                 Literal(p.database), Literal(p.table)),
                                     SIZE_MAX, false);
    if (!idx) return zb::Fail(zb::Wrapf(idx.error(), "describe {} indexes: {}", p.table, idx.error().Text()));
    for (const auto& r : idx->Rows) {
      domain::DbIndexDef d;
      d.Name = r.at(0);
      d.Columns = r.at(1);
      d.Unique = r.at(2) == "1";
      out.Indexes.push_back(std::move(d));
    }
    return out;
  }

 private:
  // A string literal for the session's character set.
  std::string Literal(const std::string& s) {
    std::lock_guard lk(mu_);
    // A closed handle is never reopened, so the statement built with this placeholder fails in
    // Run.
    if (c_ == nullptr) return "''";
    // Escaping can double each byte and the library adds a terminating null: 3 bytes need room for
    // 7. The resize below drops what was not used.
    std::string out(s.size() * 2 + 1, '\0');
    const unsigned long n = mysql_real_escape_string(c_, out.data(), s.data(), static_cast<unsigned long>(s.size()));
    out.resize(n);
    return "'" + out + "'";
  }

  // Runs one statement in a read-only transaction that is rolled back and
  // reads at most `max_rows` rows.
  Result<domain::DbRows> Run(const std::string& sql, std::size_t max_rows, bool wrap) {
    // Held until the rollback, because the session takes no other command while a result is still
    // being streamed.
    std::lock_guard lk(mu_);
    auto fail = [&](std::string why) -> Result<domain::DbRows> {
      if (!wrap) return zb::Fail(std::move(why));
      return zb::Fail(fmt::format("dbclient: sql query: {}", why));
    };
    if (c_ == nullptr) return fail("connection is closed");
    if (mysql_query(c_, "START TRANSACTION READ ONLY") != 0) return fail(MySQLError(c_));
    if (mysql_real_query(c_, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
      // Saved before the rollback, which would replace the handle's error.
      std::string why = MySQLError(c_);
      (void)mysql_query(c_, "ROLLBACK");
      return fail(std::move(why));
    }
    domain::DbRows rows;
    // Streams rows instead of buffering the whole result, so memory is bounded by max_rows. Null
    // means either a statement without a result set or a failure, and the field count checked
    // below tells them apart.
    MYSQL_RES* res = mysql_use_result(c_);
    if (res != nullptr) {
      const unsigned int n = mysql_num_fields(res);
      MYSQL_FIELD* fields = mysql_fetch_fields(res);
      for (unsigned int i = 0; i < n; ++i) rows.Columns.emplace_back(fields[i].name, fields[i].name_length);
      while (MYSQL_ROW row = mysql_fetch_row(res)) {
        // Tested after a fetch, so Truncated means that a further row really arrived: with
        // max_rows 2, two rows leave it unset and a third sets it and is dropped.
        if (rows.Rows.size() >= max_rows) {
          rows.Truncated = true;
          break;
        }
        // Lengths belong to the current row only and are needed because a cell may contain null
        // bytes.
        unsigned long* lens = mysql_fetch_lengths(res);
        std::vector<std::string> cells;
        cells.reserve(n);
        for (unsigned int i = 0; i < n; ++i) cells.push_back(MySQLCell(fields[i], row[i], lens[i]));
        rows.Rows.push_back(std::move(cells));
      }
      // A null row means the end or a failure; only the error number tells which.
      const bool streamed_error = mysql_errno(c_) != 0;
      std::string why = streamed_error ? MySQLError(c_) : std::string();
      // Reads off the rows left after an early stop; without it the rollback would be refused as
      // out of sync.
      mysql_free_result(res);
      if (streamed_error) {
        (void)mysql_query(c_, "ROLLBACK");
        return zb::Fail(fmt::format("dbclient: sql rows: {}", why));
      }
    } else if (mysql_field_count(c_) != 0) {
      std::string why = MySQLError(c_);
      (void)mysql_query(c_, "ROLLBACK");
      return fail(std::move(why));
    }
    (void)mysql_query(c_, "ROLLBACK");
    return rows;
  }

  std::mutex mu_;
  MYSQL* c_;  // guarded by mu_; null once closed
  const std::string bound_db_;
};

}  // namespace

Result<std::shared_ptr<Conn>> OpenMySQL(const Ctx& ctx, const persist::sql::ConnectParams& p) {
  // The whole text must be a number: "3306" passes, while "", "3306x" and "70000" are refused.
  unsigned int port = 0;
  auto [end, ec] = std::from_chars(p.port.data(), p.port.data() + p.port.size(), port);
  if (ec != std::errc() || end != p.port.data() + p.port.size() || port > 65535) {
    return zb::Fail(fmt::format("invalid port {}", zb::Quote(p.port)));
  }
  InitMySQLLibrary();
  MYSQL* c = mysql_init(nullptr);
  if (c == nullptr) return zb::Fail("out of memory");
  const unsigned int connect_timeout = static_cast<unsigned int>(persist::sql::kConnectTimeout.count());
  const unsigned int request_timeout = static_cast<unsigned int>(persist::sql::kRequestTimeout.count());
  const unsigned int tcp = MYSQL_PROTOCOL_TCP;
  const unsigned int no_local_files = 0;
  mysql_optionsv(c, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  mysql_optionsv(c, MYSQL_OPT_READ_TIMEOUT, &request_timeout);
  mysql_optionsv(c, MYSQL_OPT_WRITE_TIMEOUT, &request_timeout);
  // Without this the library may take "localhost" to mean a Unix socket and ignore the port.
  mysql_optionsv(c, MYSQL_OPT_PROTOCOL, &tcp);
  // Keeps the server from requesting a local file through LOAD DATA LOCAL.
  mysql_optionsv(c, MYSQL_OPT_LOCAL_INFILE, &no_local_files);
  // Set before connecting, so that Literal escapes for the character set the session really uses.
  mysql_optionsv(c, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(c, MYSQL_INIT_COMMAND, "SET time_zone = '+00:00'");
  if (p.tls) {
    const my_bool on = 1;
    const std::string roots(kSystemRootsFile);
    // Makes the connection fail when the server offers no TLS, instead of going on in plain text.
    mysql_optionsv(c, MYSQL_OPT_SSL_ENFORCE, &on);
    mysql_optionsv(c, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
    mysql_optionsv(c, MYSQL_OPT_SSL_CA, roots.c_str());
    mysql_optionsv(c, MARIADB_OPT_TLS_VERSION, "TLSv1.2,TLSv1.3");
  }
  if (mysql_real_connect(c, p.host.c_str(), p.user.empty() ? nullptr : p.user.c_str(),
                         p.password.empty() ? nullptr : p.password.c_str(),
                         p.database.empty() ? nullptr : p.database.c_str(), port, nullptr, 0) == nullptr) {
    // Taken before mysql_close frees the handle that holds the message.
    std::string why = persist::sql::Redact(MySQLError(c), p);
    mysql_close(c);
    return zb::Fail(std::move(why));
  }
  // From here on the object owns the handle, so the failure path below closes the connection and
  // not the raw handle.
  auto conn = std::make_shared<MyConn>(c, p.database);
  if (Result<std::string> v = conn->Ping(ctx); !v) {
    (void)conn->Close();
    return zb::Fail(v.error());
  }
  return std::shared_ptr<Conn>(conn);
}

}  // namespace quillnest::dbclient::backend
