// The PostgreSQL connection: a few libpq sessions shared by concurrent
// operations, each operation in a read-only transaction that is rolled
// back, with the statement time-out taken from the caller's deadline.
#include "pkg/actor/dbclient/backend/postgres_conn.h"

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "pkg/actor/dbclient/backend/sql_text.h"
#include "pkg/persist/postgres/postgres.h"

namespace quillnest::dbclient::backend {

namespace zb = zarvo::base;
using zb::Result;
using zb::Status;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMaxOpen = 8;
constexpr std::size_t kMaxIdle = 2;
constexpr std::chrono::minutes kMaxLifetime{5};
constexpr std::chrono::seconds kDefaultStatementTimeout{30};

constexpr std::string_view kErrTreeCursor = "dbclient: sql tree does not support cursor";
constexpr std::string_view kErrReadPath = "dbclient: sql read expects path db.table or table, got {}";
constexpr std::string_view kErrDescribePath = "dbclient: sql describe expects path db.table or table, got {}";
constexpr std::string_view kErrMode = "dbclient: sql profile only supports sql mode, got {}";
constexpr std::string_view kErrClosed = "dbclient: connection is closed";
constexpr std::string_view kErrBroken = "connection lost during the statement";

// Type OIDs whose text form is rewritten.
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kTimestampOid = 1114;
constexpr Oid kTimestampTzOid = 1184;

std::string Trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// How a column's text form is rewritten, decided once per column.
enum class CellForm { kAsIs, kBool, kBytes, kTime };

CellForm FormOf(Oid type) {
  switch (type) {
    case kBoolOid: return CellForm::kBool;
    case kByteaOid: return CellForm::kBytes;
    case kTimestampOid:
    case kTimestampTzOid: return CellForm::kTime;
    default: return CellForm::kAsIs;
  }
}

// One rewritten cell as text: booleans as "true"/"false", byte strings as
// their bytes, times in RFC 3339 UTC (the session's time zone is UTC). The
// text is built in one string, without an intermediate copy.
std::string CellText(std::string_view v, CellForm form) {
  switch (form) {
    case CellForm::kAsIs: return std::string(v);
    case CellForm::kBool: return v == "t" ? "true" : v == "f" ? "false" : std::string(v);
    case CellForm::kBytes: {
      if (!v.starts_with("\\x")) return std::string(v);
      std::string out;
      out.reserve((v.size() - 2) / 2);
      for (std::size_t i = 2; i + 1 < v.size(); i += 2) {
        const int hi = HexValue(v[i]), lo = HexValue(v[i + 1]);
        if (hi < 0 || lo < 0) return std::string(v);
        out += static_cast<char>(hi * 16 + lo);
      }
      return out;
    }
    case CellForm::kTime: {
      // "2024-01-02 03:04:05.5+00" -> "2024-01-02T03:04:05.5Z"
      if (v.size() < 19 || v[10] != ' ') return std::string(v);
      const std::string_view body = v.ends_with("+00") ? v.substr(0, v.size() - 3) : v;
      std::string out;
      out.reserve(body.size() + 1);
      out.append(body);
      out[10] = 'T';
      out.push_back('Z');
      return out;
    }
  }
  return std::string(v);
}

// A page of rows gathered from a statement's results: one result per row in
// single-row mode, or one result with every row. The first result names
// the columns; rows past `max_rows` are counted, not kept.
class RowsBuilder {
 public:
  explicit RowsBuilder(std::size_t max_rows) : max_rows_(max_rows) {}

  void Add(const PGresult* res) {
    if (!named_) Name(res);
    const int rows = PQntuples(res);
    const int cols = static_cast<int>(forms_.size());
    for (int r = 0; r < rows; ++r, ++seen_) {
      if (seen_ >= max_rows_) continue;
      std::vector<std::string>& row = out_.Rows.emplace_back();
      row.reserve(forms_.size());
      for (int c = 0; c < cols; ++c) {
        // A null cell reads as "" of length 0, as libpq documents it, which
        // is the empty text a null shows as: no separate test is needed.
        const char* v = PQgetvalue(res, r, c);
        const auto n = static_cast<std::size_t>(PQgetlength(res, r, c));
        const CellForm form = forms_[static_cast<std::size_t>(c)];
        if (form == CellForm::kAsIs) {
          row.emplace_back(v, n);
        } else {
          row.push_back(CellText(std::string_view(v, n), form));
        }
      }
    }
  }

  domain::DbRows Take() && {
    if (seen_ > max_rows_) out_.Truncated = true;
    return std::move(out_);
  }

 private:
  void Name(const PGresult* res) {
    const int cols = PQnfields(res);
    forms_.reserve(static_cast<std::size_t>(cols));
    out_.Columns.reserve(static_cast<std::size_t>(cols));
    for (int c = 0; c < cols; ++c) {
      out_.Columns.emplace_back(PQfname(res, c));
      forms_.push_back(FormOf(PQftype(res, c)));
    }
    named_ = true;
  }

  const std::size_t max_rows_;
  std::size_t seen_ = 0;  // rows received, kept or not
  bool named_ = false;
  std::vector<CellForm> forms_;
  domain::DbRows out_;
};

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

struct Session {
  PGconn* pg = nullptr;
  Clock::time_point opened{};
};

class PgConn final : public Conn, public Describer {
 public:
  explicit PgConn(persist::sql::ConnectParams params) : params_(std::move(params)) {}
  ~PgConn() override { (void)Close(); }

  // Opens one session (used by the dialer's probe and by Acquire).
  Result<Session> Connect() const {
    std::vector<std::pair<std::string, std::string>> options = persist::postgres::ConnectOptions(params_);
    for (auto& [k, v] : options) {
      // Times in UTC, so that they read back in one form.
      if (k == "options") v += " -c TimeZone=UTC -c DateStyle=ISO";
    }
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : options) {
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    PGconn* pg = PQconnectdbParams(keys.data(), values.data(), 0);
    if (pg == nullptr) return zb::Fail("out of memory");
    if (PQstatus(pg) != CONNECTION_OK) {
      std::string why = persist::sql::Redact(Trimmed(PQerrorMessage(pg)), params_);
      PQfinish(pg);
      return zb::Fail(std::move(why));
    }
    return Session{pg, Clock::now()};
  }

  Status Close() override {
    std::vector<Session> idle;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      idle.swap(idle_);
      open_ -= static_cast<int>(idle.size());
    }
    freed_.notify_all();
    for (Session& s : idle) PQfinish(s.pg);
    return {};
  }

  Result<std::string> Ping(const Ctx& ctx) override {
    Result<domain::DbRows> rows = Run(ctx, "SELECT version()", {}, 1, false);
    if (!rows) return zb::Fail(rows.error());
    if (rows->Rows.empty() || rows->Rows[0].empty()) return zb::Fail("dbclient: sql ping: no version row");
    return rows->Rows[0][0];
  }

  Result<domain::DbRows> Query(const Ctx& ctx, const std::string& text, const std::string& mode) override {
    if (!mode.empty() && mode != "sql" && mode != "auto") {
      return zb::Fail(fmt::format(fmt::runtime(kErrMode), zb::Quote(mode)));
    }
    if (Status st = CheckSQLAllowed(text); !st) return zb::Fail(st.error());
    Result<domain::DbRows> rows = Run(ctx, BoundedQuery(text), {}, kQueryRowBound);
    if (!rows) return rows;
    FinishRows(*rows);
    return rows;
  }

  Result<domain::DbRows> Read(const Ctx& ctx, const std::string& path, int limit, int offset) override {
    const SQLPath p = SplitSQLPath(path);
    if (p.table.empty()) return zb::Fail(fmt::format(fmt::runtime(kErrReadPath), zb::Quote(path)));
    if (limit <= 0) limit = kDefaultPageSize;
    if (offset < 0) offset = 0;
    // The database part chose the session's database; the table is found
    // on the session's search path, as the tree lists it.
    const std::string sql =
        fmt::format("SELECT * FROM {} LIMIT {} OFFSET {}", QuoteSQLIdentifiers('"', {p.table}), limit + 1, offset);
    Result<domain::DbRows> rows = Run(ctx, sql, {}, static_cast<std::size_t>(limit) + 1);
    if (!rows) return rows;
    rows->Truncated = false;
    FinishRows(*rows, static_cast<std::size_t>(limit));
    return rows;
  }

  Result<TreePage> Tree(const Ctx& ctx, const std::string& path, const std::string& cursor) override {
    if (!cursor.empty()) return zb::Fail(std::string(kErrTreeCursor));
    TreePage page;
    if (path.empty()) {
      Result<domain::DbRows> rows =
          Run(ctx, "SELECT datname FROM pg_database WHERE datallowconn ORDER BY datname", {}, SIZE_MAX);
      if (!rows) return page;  // a listing that fails lists nothing
      for (const auto& r : rows->Rows) page.nodes.push_back(Node(r.at(0), "database", r.at(0)));
      return page;
    }
    // The tables and views of the session's current schema; the path's
    // database chose the session.
    Result<domain::DbRows> rows = Run(ctx,
                                      "SELECT table_name FROM information_schema.tables WHERE table_schema = "
                                      "current_schema() AND table_type IN ('BASE TABLE','VIEW') ORDER BY table_name",
                                      {}, SIZE_MAX);
    if (!rows) return page;
    const std::string db = SplitSQLPath(path).database.empty() ? path : SplitSQLPath(path).database;
    for (const auto& r : rows->Rows) page.nodes.push_back(Node(db + "." + r.at(0), "table", r.at(0)));
    return page;
  }

  Result<domain::DbDescribeResp> Describe(const Ctx& ctx, const std::string& path) override {
    const SQLPath p = SplitSQLPath(path);
    if (p.table.empty()) return zb::Fail(fmt::format(fmt::runtime(kErrDescribePath), zb::Quote(path)));
    domain::DbDescribeResp out;
    Result<domain::DbRows> cols = Run(ctx,
                                      "SELECT column_name, data_type, is_nullable='YES', COALESCE(column_default,'')\n"
                                      "\t\t\tFROM information_schema.columns\n"
                                      "\t\t\tWHERE table_schema=current_schema() AND table_name=$1 ORDER BY "
                                      "ordinal_position",
                                      {p.table}, SIZE_MAX, false);
    if (!cols) return zb::Fail(zb::Wrapf(cols.error(), "describe {}: {}", p.table, cols.error().Text()));
    for (const auto& r : cols->Rows) {
      domain::DbColumnDef c;
      c.Name = r.at(0);
      c.DataType = r.at(1);
      c.Nullable = r.at(2) == "true";
      c.Default = r.at(3);
      out.Columns.push_back(std::move(c));
    }
    Result<domain::DbRows> idx = Run(ctx,
                                     "SELECT indexname, indexdef FROM pg_indexes\n"
                                     "\t\t\tWHERE schemaname=current_schema() AND tablename=$1",
                                     {p.table}, SIZE_MAX, false);
    if (!idx) return zb::Fail(zb::Wrapf(idx.error(), "describe {} indexes: {}", p.table, idx.error().Text()));
    for (const auto& r : idx->Rows) {
      domain::DbIndexDef d;
      d.Name = r.at(0);
      d.Columns = PgIndexColumns(r.at(1));
      std::string head = r.at(1);
      for (char& ch : head) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      d.Unique = head.starts_with("CREATE UNIQUE");
      out.Indexes.push_back(std::move(d));
    }
    return out;
  }

 private:
  static domain::DbTreeNode Node(std::string path, std::string kind, std::string label) {
    domain::DbTreeNode n;
    n.Path = std::move(path);
    n.Kind = std::move(kind);
    n.Label = std::move(label);
    return n;
  }

  // A session: an idle one, a new one while fewer than eight are open, or
  // the next one given back before the deadline.
  Result<Session> Acquire(const Ctx& ctx) {
    const std::optional<Clock::time_point> deadline = ctx ? ctx->Deadline() : std::nullopt;
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) return zb::Fail(std::string(kErrClosed));
      while (!idle_.empty()) {
        Session s = idle_.back();
        idle_.pop_back();
        if (Clock::now() - s.opened < kMaxLifetime && PQstatus(s.pg) == CONNECTION_OK) return s;
        --open_;
        lk.unlock();
        PQfinish(s.pg);
        lk.lock();
      }
      if (open_ < kMaxOpen) break;
      if (deadline) {
        if (freed_.wait_until(lk, *deadline) == std::cv_status::timeout) {
          return zb::Fail("dbclient: sql query: context deadline exceeded");
        }
      } else {
        freed_.wait(lk);
      }
    }
    ++open_;
    lk.unlock();
    Result<Session> s = Connect();
    if (!s) {
      std::lock_guard relk(mu_);
      --open_;
      freed_.notify_one();
    }
    return s;
  }

  void Release(Session s) {
    bool keep = false;
    {
      std::lock_guard lk(mu_);
      keep = !closed_ && idle_.size() < kMaxIdle && PQstatus(s.pg) == CONNECTION_OK &&
             Clock::now() - s.opened < kMaxLifetime;
      if (keep) {
        idle_.push_back(s);
      } else {
        --open_;
      }
    }
    freed_.notify_one();
    if (!keep) PQfinish(s.pg);
  }

  // Closes a session that cannot be used again and frees its slot.
  void Discard(Session s) {
    {
      std::lock_guard lk(mu_);
      --open_;
    }
    freed_.notify_one();
    PQfinish(s.pg);
  }

  // Runs one statement in a read-only transaction that is rolled back, so
  // that no statement that slipped past the guard can change anything;
  // reads at most `max_rows` rows. `wrap` adds the query prefix to a
  // failure (the describe statements are wrapped by their caller).
  //
  // The whole exchange is one round trip: the transaction, its time limit,
  // the statement and a sync go out as one pipeline, then the rollback and
  // a second sync. A failure makes the server skip the rest up to the first
  // sync; the rollback after it still runs, so the session always comes
  // back with no transaction open. The extended protocol also takes one
  // statement per query only, whatever the text holds.
  //
  // The statement's rows are taken one result per row (single-row mode):
  // each row is turned into text while the server still sends the next
  // ones, and libpq's per-row result is small and freed at once instead of
  // the whole page being gathered into one large result first.
  Result<domain::DbRows> Run(const Ctx& ctx, const std::string& sql, const std::vector<std::string>& params,
                             std::size_t max_rows, bool wrap = true) {
    Result<Session> s = Acquire(ctx);
    if (!s) return zb::Fail(s.error());
    auto fail = [&](std::string why) -> Result<domain::DbRows> {
      if (!wrap) return zb::Fail(std::move(why));
      return zb::Fail(fmt::format("dbclient: sql query: {}", why));
    };
    std::chrono::milliseconds timeout = kDefaultStatementTimeout;
    if (ctx && ctx->Deadline()) {
      timeout = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx->Deadline() - Clock::now());
      if (timeout.count() < 1) timeout = std::chrono::milliseconds(1);
    }
    PGconn* pg = s->pg;
    std::vector<const char*> values;
    for (const std::string& p : params) values.push_back(p.c_str());
    const std::string limit = fmt::format("SET LOCAL statement_timeout = {}", timeout.count());
    auto send = [pg](const char* text, int n, const char* const* v) {
      return PQsendQueryParams(pg, text, n, nullptr, v, nullptr, nullptr, 0) == 1;
    };
    const bool sent = PQenterPipelineMode(pg) == 1 && send("BEGIN READ ONLY", 0, nullptr) &&
                      send(limit.c_str(), 0, nullptr) &&
                      send(sql.c_str(), static_cast<int>(values.size()), values.data()) && PQpipelineSync(pg) == 1 &&
                      send("ROLLBACK", 0, nullptr) && PQpipelineSync(pg) == 1;
    // The answers in the order sent: three statements, a sync, the
    // rollback, a sync. The first failure is the one reported.
    std::string why;
    RowsBuilder rows(max_rows);
    bool answered = false;  // the statement's final result was a success
    bool complete = sent;
    for (int step = 0; complete && step < 6; ++step) {
      // Without single-row mode (libpq refuses it only when the exchange is
      // not where it should be) the one result with every row comes below.
      if (step == 2) (void)PQsetSingleRowMode(pg);
      ResultPtr r(PQgetResult(pg));
      while (step == 2 && r && PQresultStatus(r.get()) == PGRES_SINGLE_TUPLE) {
        rows.Add(r.get());
        r.reset(PQgetResult(pg));
      }
      if (!r) {
        complete = false;
        break;
      }
      const ExecStatusType status = PQresultStatus(r.get());
      if (step == 3 || step == 5) {
        complete = status == PGRES_PIPELINE_SYNC;
        continue;
      }
      // Each statement's answer ends with an empty result.
      if (PGresult* end = PQgetResult(pg); end != nullptr) {
        PQclear(end);
        complete = false;
      }
      if (why.empty() && status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && status != PGRES_PIPELINE_ABORTED) {
        why = Trimmed(PQresultErrorMessage(r.get()));
        if (why.empty()) why = Trimmed(PQerrorMessage(pg));
      }
      if (step == 2 && (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK)) {
        rows.Add(r.get());
        answered = true;
      }
    }
    complete = complete && PQexitPipelineMode(pg) == 1 && PQtransactionStatus(pg) == PQTRANS_IDLE;
    if (!complete) {
      // A session left mid-exchange is not given back.
      if (why.empty()) why = Trimmed(PQerrorMessage(pg));
      Discard(*s);
      return fail(why.empty() ? std::string(kErrBroken) : std::move(why));
    }
    if (!why.empty() || !answered) {
      Release(*s);
      return fail(why.empty() ? std::string(kErrBroken) : std::move(why));
    }
    Release(*s);
    return std::move(rows).Take();
  }

  const persist::sql::ConnectParams params_;
  std::mutex mu_;
  std::condition_variable freed_;  // signalled when a session comes back or a slot frees
  std::vector<Session> idle_;      // guarded by mu_
  int open_ = 0;                   // guarded by mu_; idle, on loan and being opened
  bool closed_ = false;            // guarded by mu_
};

}  // namespace

Result<std::shared_ptr<Conn>> OpenPostgres(const Ctx& ctx, const persist::sql::ConnectParams& params) {
  auto conn = std::make_shared<PgConn>(params);
  if (Result<std::string> v = conn->Ping(ctx); !v) {
    (void)conn->Close();
    return zb::Fail(v.error());
  }
  return std::shared_ptr<Conn>(conn);
}

}  // namespace quillnest::dbclient::backend
