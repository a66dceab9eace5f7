// The MongoDB connection: a driver client pool (safe from many threads),
// one client taken for each operation; documents become rows of text.
#include "pkg/actor/dbclient/backend/mongo_conn.h"

#include <mongoc/mongoc.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "pkg/actor/dbclient/backend/sql_text.h"
#include "zarvo/base/text.h"

namespace quillnest::dbclient::backend {

namespace zb = zarvo::base;
namespace json = boost::json;
using zb::Result;
using zb::Status;

namespace {

constexpr std::size_t kMaxColumns = 32;
constexpr int kMaxQueryLimit = 1000;

void InitMongoDriver() {
  static std::once_flag once;
  std::call_once(once, [] { mongoc_init(); });
}

// An owned BSON document (bson_t's alignment attribute keeps it out of
// std::unique_ptr's template arguments).
class BsonPtr {
 public:
  explicit BsonPtr(bson_t* b = nullptr) : b_(b) {}
  ~BsonPtr() {
    if (b_ != nullptr) bson_destroy(b_);
  }
  BsonPtr(BsonPtr&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  BsonPtr& operator=(BsonPtr&& o) noexcept {
    std::swap(b_, o.b_);
    return *this;
  }
  bson_t* get() const { return b_; }

 private:
  bson_t* b_;
};

std::string MongoError(const bson_error_t& e) { return e.message; }

std::string DateText(std::int64_t ms) {
  const std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  const int frac = static_cast<int>(ms - static_cast<std::int64_t>(secs) * 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string f = fmt::format("{:03}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

std::string ValueText(const bson_iter_t* it);

std::string ArrayText(const bson_iter_t* it) {
  bson_iter_t child;
  std::string out = "[";
  if (bson_iter_recurse(it, &child)) {
    bool first = true;
    while (bson_iter_next(&child)) {
      if (!first) out += ' ';
      first = false;
      out += ValueText(&child);
    }
  }
  return out + "]";
}

// One field value as text: object ids as 24 hex digits, times in RFC 3339,
// embedded documents as relaxed extended JSON.
std::string ValueText(const bson_iter_t* it) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED: return "null";
    case BSON_TYPE_OID: {
      char hex[25];
      bson_oid_to_string(bson_iter_oid(it), hex);
      return hex;
    }
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(it, &len);
      return std::string(s, len);
    }
    case BSON_TYPE_DATE_TIME: return DateText(bson_iter_date_time(it));
    case BSON_TYPE_DOCUMENT: {
      const uint8_t* data = nullptr;
      uint32_t len = 0;
      bson_iter_document(it, &len, &data);
      bson_t doc;
      if (!bson_init_static(&doc, data, len)) return "{}";
      std::size_t n = 0;
      char* text = bson_as_relaxed_extended_json(&doc, &n);
      std::string out(text, n);
      bson_free(text);
      return out;
    }
    case BSON_TYPE_ARRAY: return ArrayText(it);
    case BSON_TYPE_INT32: return std::to_string(bson_iter_int32(it));
    case BSON_TYPE_INT64: return std::to_string(bson_iter_int64(it));
    case BSON_TYPE_BOOL: return bson_iter_bool(it) ? "true" : "false";
    case BSON_TYPE_DOUBLE: return fmt::format("{}", bson_iter_double(it));
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t d;
      char text[BSON_DECIMAL128_STRING];
      bson_iter_decimal128(it, &d);
      bson_decimal128_to_string(&d, text);
      return text;
    }
    default: {
      // Anything else as its extended JSON value.
      bson_t wrap = BSON_INITIALIZER;
      bson_append_iter(&wrap, "v", 1, it);
      std::size_t n = 0;
      char* text = bson_as_relaxed_extended_json(&wrap, &n);
      std::string out(text, n);
      bson_free(text);
      bson_destroy(&wrap);
      const std::size_t colon = out.find(':');
      if (colon != std::string::npos && out.size() > colon + 3) out = out.substr(colon + 2, out.size() - colon - 4);
      return out;
    }
  }
}

// Documents to rows: the columns are the field names in order of first
// appearance, until 32 or more are known.
domain::DbRows MongoRows(const std::vector<BsonPtr>& docs, bool truncated) {
  domain::DbRows rows;
  for (const BsonPtr& d : docs) {
    bson_iter_t it;
    if (bson_iter_init(&it, d.get())) {
      while (bson_iter_next(&it)) {
        const std::string key = bson_iter_key(&it);
        if (std::find(rows.Columns.begin(), rows.Columns.end(), key) == rows.Columns.end()) rows.Columns.push_back(key);
      }
    }
    if (rows.Columns.size() >= kMaxColumns) break;
  }
  if (rows.Columns.empty()) {
    rows.Columns = {"_doc"};
    return rows;
  }
  for (const BsonPtr& d : docs) {
    std::vector<std::string> row;
    for (const std::string& c : rows.Columns) {
      bson_iter_t it;
      row.push_back(bson_iter_init_find(&it, d.get(), c.c_str()) ? ValueText(&it) : std::string("null"));
    }
    rows.Rows.push_back(std::move(row));
  }
  rows.Truncated = truncated;
  return rows;
}

// A JSON value into BSON as plain values: numbers as doubles, no extended
// notation interpreted.
void AppendJSON(bson_t* out, const char* key, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: BSON_APPEND_NULL(out, key); break;
    case json::kind::bool_: BSON_APPEND_BOOL(out, key, v.as_bool()); break;
    case json::kind::int64: BSON_APPEND_DOUBLE(out, key, static_cast<double>(v.as_int64())); break;
    case json::kind::uint64: BSON_APPEND_DOUBLE(out, key, static_cast<double>(v.as_uint64())); break;
    case json::kind::double_: BSON_APPEND_DOUBLE(out, key, v.as_double()); break;
    case json::kind::string:
      bson_append_utf8(out, key, -1, v.as_string().data(), static_cast<int>(v.as_string().size()));
      break;
    case json::kind::array: {
      bson_t child;
      bson_append_array_begin(out, key, -1, &child);
      std::size_t i = 0;
      for (const json::value& e : v.as_array()) AppendJSON(&child, std::to_string(i++).c_str(), e);
      bson_append_array_end(out, &child);
      break;
    }
    case json::kind::object: {
      bson_t child;
      bson_append_document_begin(out, key, -1, &child);
      for (const auto& m : v.as_object()) AppendJSON(&child, std::string(m.key()).c_str(), m.value());
      bson_append_document_end(out, &child);
      break;
    }
  }
}

BsonPtr DocumentOf(const json::object& o) {
  BsonPtr b(bson_new());
  for (const auto& m : o) AppendJSON(b.get(), std::string(m.key()).c_str(), m.value());
  return b;
}

// Reads every document of a cursor (copies, as the cursor reuses its own).
Result<std::vector<BsonPtr>> Drain(mongoc_cursor_t* cursor) {
  std::vector<BsonPtr> docs;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc)) docs.emplace_back(bson_copy(doc));
  bson_error_t err;
  if (mongoc_cursor_error(cursor, &err)) {
    mongoc_cursor_destroy(cursor);
    return zb::Fail(MongoError(err));
  }
  mongoc_cursor_destroy(cursor);
  return docs;
}

domain::DbTreeNode MongoNode(std::string path, std::string kind, std::string label) {
  domain::DbTreeNode n;
  n.Path = std::move(path);
  n.Kind = std::move(kind);
  n.Label = std::move(label);
  return n;
}

class MongoConn final : public Conn {
 public:
  MongoConn(mongoc_client_pool_t* pool, std::string db_hint) : pool_(pool), db_hint_(std::move(db_hint)) {}
  ~MongoConn() override { (void)Close(); }

  Status Close() override {
    std::lock_guard lk(mu_);
    if (pool_ != nullptr) mongoc_client_pool_destroy(pool_);
    pool_ = nullptr;
    return {};
  }

  Result<std::string> Ping(const Ctx&) override {
    Client c(this);
    if (!c) return zb::Fail("dbclient: connection is closed");
    BsonPtr ping(BCON_NEW("ping", BCON_INT32(1)));
    mongoc_read_prefs_t* primary = mongoc_read_prefs_new(MONGOC_READ_PRIMARY);
    bson_t reply;
    bson_error_t err;
    const bool ok = mongoc_client_command_simple(c.get(), "admin", ping.get(), primary, &reply, &err);
    bson_destroy(&reply);
    mongoc_read_prefs_destroy(primary);
    if (!ok) return zb::Fail(MongoError(err));
    BsonPtr info(BCON_NEW("buildInfo", BCON_INT32(1)));
    bson_t answer;
    std::string version;
    if (mongoc_client_command_simple(c.get(), "admin", info.get(), nullptr, &answer, &err)) {
      bson_iter_t it;
      if (bson_iter_init_find(&it, &answer, "version") && BSON_ITER_HOLDS_UTF8(&it))
        version = bson_iter_utf8(&it, nullptr);
    }
    bson_destroy(&answer);
    return version;
  }

  Result<TreePage> Tree(const Ctx&, const std::string& path, const std::string& cursor) override {
    if (!cursor.empty()) return zb::Fail("dbclient: mongo tree does not support cursor");
    Client c(this);
    if (!c) return zb::Fail("dbclient: connection is closed");
    TreePage page;
    bson_error_t err;
    if (path.empty()) {
      char** names = mongoc_client_get_database_names_with_opts(c.get(), nullptr, &err);
      if (names == nullptr) {
        if (db_hint_.empty()) return zb::Fail(fmt::format("dbclient: mongo ListDatabaseNames: {}", MongoError(err)));
        page.nodes.push_back(MongoNode(db_hint_, "database", db_hint_));
        return page;
      }
      for (char** n = names; *n != nullptr; ++n) page.nodes.push_back(MongoNode(*n, "database", *n));
      bson_strfreev(names);
      return page;
    }
    const std::string db = path.substr(0, path.find('/'));
    mongoc_database_t* d = mongoc_client_get_database(c.get(), db.c_str());
    char** names = mongoc_database_get_collection_names_with_opts(d, nullptr, &err);
    mongoc_database_destroy(d);
    if (names == nullptr) {
      return zb::Fail(fmt::format("dbclient: mongo ListCollectionNames {}: {}", zb::Quote(db), MongoError(err)));
    }
    for (char** n = names; *n != nullptr; ++n) page.nodes.push_back(MongoNode(db + "." + *n, "collection", *n));
    bson_strfreev(names);
    return page;
  }

  Result<domain::DbRows> Read(const Ctx&, const std::string& path, int limit, int offset) override {
    const std::size_t dot = path.find('.');
    if (dot == std::string::npos || dot + 1 == path.size()) {
      return zb::Fail(fmt::format("dbclient: mongo read expects path db.collection, got {}", zb::Quote(path)));
    }
    if (limit <= 0) limit = kDefaultPageSize;
    if (offset < 0) offset = 0;
    Client c(this);
    if (!c) return zb::Fail("dbclient: connection is closed");
    mongoc_collection_t* coll =
        mongoc_client_get_collection(c.get(), path.substr(0, dot).c_str(), path.substr(dot + 1).c_str());
    BsonPtr filter(bson_new());
    BsonPtr opts(BCON_NEW("limit", BCON_INT64(limit + 1), "skip", BCON_INT64(offset)));
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(coll, filter.get(), opts.get(), nullptr);
    Result<std::vector<BsonPtr>> docs = Drain(cur);
    mongoc_collection_destroy(coll);
    if (!docs) return zb::Fail(fmt::format("dbclient: mongo find {}: {}", zb::Quote(path), docs.error().Text()));
    const bool truncated = docs->size() > static_cast<std::size_t>(limit);
    if (truncated) docs->resize(static_cast<std::size_t>(limit));
    return MongoRows(*docs, truncated);
  }

  Result<domain::DbRows> Query(const Ctx&, const std::string& text, const std::string& mode) override {
    if (!mode.empty() && mode != "json" && mode != "auto") {
      return zb::Fail(fmt::format("dbclient: mongo profile only supports json mode, got {}", zb::Quote(mode)));
    }
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    auto bad = [](std::string why) { return zb::Fail(fmt::format("dbclient: mongo query must be JSON: {}", why)); };
    if (ec) return bad(ec.message());
    if (!v.is_object()) return bad("not an object");
    std::string collection;
    const json::object* filter = nullptr;
    const json::array* stages = nullptr;
    std::int64_t limit = 0, skip = 0;
    for (const auto& m : v.as_object()) {
      std::string key(m.key());
      for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      const json::value& val = m.value();
      if (key == "collection") {
        if (!val.is_string()) return bad("collection must be a string");
        collection = val.as_string();
      } else if (key == "filter") {
        if (val.is_null()) continue;
        if (!val.is_object()) return bad("filter must be an object");
        filter = &val.as_object();
      } else if (key == "aggregate") {
        if (val.is_null()) continue;
        if (!val.is_array()) return bad("aggregate must be an array");
        stages = &val.as_array();
      } else if (key == "limit" || key == "skip") {
        std::int64_t n = 0;
        if (val.is_int64()) {
          n = val.as_int64();
        } else if (val.is_uint64()) {
          n = static_cast<std::int64_t>(val.as_uint64());
        } else if (!val.is_null()) {
          return bad(key + " must be an integer");
        }
        (key == "limit" ? limit : skip) = n;
      }
    }
    if (collection.empty()) return zb::Fail("dbclient: mongo query requires `collection`");
    if (db_hint_.empty())
      return zb::Fail("dbclient: mongo profile requires a default database (set in profile.Database)");
    if (limit <= 0) limit = kDefaultPageSize;
    if (limit > kMaxQueryLimit) limit = kMaxQueryLimit;
    if (skip < 0) skip = 0;
    Client c(this);
    if (!c) return zb::Fail("dbclient: connection is closed");
    mongoc_collection_t* coll = mongoc_client_get_collection(c.get(), db_hint_.c_str(), collection.c_str());
    mongoc_cursor_t* cur = nullptr;
    const bool aggregate = stages != nullptr && !stages->empty();
    if (aggregate) {
      // The bound stands first, so at most limit + 1 documents enter the
      // query's own stages.
      BsonPtr pipeline(bson_new());
      bson_t arr;
      bson_append_array_begin(pipeline.get(), "pipeline", -1, &arr);
      BsonPtr first(BCON_NEW("$limit", BCON_INT64(limit + 1)));
      bson_append_document(&arr, "0", -1, first.get());
      std::size_t i = 1;
      for (const json::value& st : *stages) AppendJSON(&arr, std::to_string(i++).c_str(), st);
      bson_append_array_end(pipeline.get(), &arr);
      cur = mongoc_collection_aggregate(coll, MONGOC_QUERY_NONE, pipeline.get(), nullptr, nullptr);
    } else {
      BsonPtr f = filter ? DocumentOf(*filter) : BsonPtr(bson_new());
      BsonPtr opts(BCON_NEW("limit", BCON_INT64(limit + 1), "skip", BCON_INT64(skip)));
      cur = mongoc_collection_find_with_opts(coll, f.get(), opts.get(), nullptr);
    }
    Result<std::vector<BsonPtr>> docs = Drain(cur);
    mongoc_collection_destroy(coll);
    if (!docs) return zb::Fail(fmt::format("dbclient: mongo query: {}", docs.error().Text()));
    const bool truncated = docs->size() > static_cast<std::size_t>(limit);
    if (truncated) docs->resize(static_cast<std::size_t>(limit));
    return MongoRows(*docs, truncated);
  }

 private:
  // A client of the pool for one operation, given back when it ends.
  class Client {
   public:
    explicit Client(MongoConn* conn) : conn_(conn) {
      std::lock_guard lk(conn_->mu_);
      if (conn_->pool_ != nullptr) {
        pool_ = conn_->pool_;
        c_ = mongoc_client_pool_pop(pool_);
        ++conn_->in_use_;
      }
    }
    ~Client() {
      if (c_ == nullptr) return;
      std::lock_guard lk(conn_->mu_);
      mongoc_client_pool_push(pool_, c_);
      --conn_->in_use_;
    }
    explicit operator bool() const { return c_ != nullptr; }
    mongoc_client_t* get() const { return c_; }

   private:
    MongoConn* conn_;
    mongoc_client_pool_t* pool_ = nullptr;
    mongoc_client_t* c_ = nullptr;
  };

  std::mutex mu_;
  mongoc_client_pool_t* pool_;  // guarded by mu_; null once closed
  int in_use_ = 0;              // guarded by mu_
  const std::string db_hint_;
};

}  // namespace

Result<std::shared_ptr<Conn>> OpenMongo(const Ctx& ctx, const MongoDial& d) {
  InitMongoDriver();
  mongoc_uri_t* uri = mongoc_uri_new_for_host_port(d.host.c_str(), static_cast<uint16_t>(d.port));
  if (uri == nullptr) return zb::Fail("invalid address");
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, 10'000);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 10'000);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, 16);
  if (!d.username.empty()) {
    mongoc_uri_set_username(uri, d.username.c_str());
    mongoc_uri_set_password(uri, d.password.c_str());
    mongoc_uri_set_auth_source(uri, "admin");
  }
  if (d.tls) mongoc_uri_set_option_as_bool(uri, MONGOC_URI_TLS, true);
  mongoc_client_pool_t* pool = mongoc_client_pool_new(uri);
  mongoc_uri_destroy(uri);
  if (pool == nullptr) return zb::Fail("dbclient: mongo connect: cannot create the client");
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  auto conn = std::make_shared<MongoConn>(pool, d.db_hint);
  if (Result<std::string> v = conn->Ping(ctx); !v) {
    (void)conn->Close();
    return zb::Fail(v.error());
  }
  return std::shared_ptr<Conn>(conn);
}

}  // namespace quillnest::dbclient::backend
