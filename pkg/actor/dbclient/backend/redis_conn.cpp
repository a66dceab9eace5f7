// The Redis connection: one storage-layer connection guarded by a mutex (it
// serves one command at a time), every command bounded by the caller's
// deadline.
#include "pkg/actor/dbclient/backend/redis_conn.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <charconv>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "pkg/actor/dbclient/backend/sql_text.h"
#include "pkg/persist/redis/connection.h"
#include "zarvo/base/text.h"

namespace quillnest::dbclient::backend {

namespace zb = zarvo::base;
using persist::redis::Reply;
using zb::Result;
using zb::Status;
using Clock = persist::redis::Clock;

namespace {

// Implements the Conn interface for a Redis server: free-form read commands, a listing of
// databases and keys, and the contents of one key as rows. OpenRedis dials, authenticates and
// selects the database before handing out a RedisConn, so a handle stays tied to one database, and
// Read and Tree refuse paths of another. Everything sent to the server goes through
// RedisConn::Command, which takes the lock and drops a connection that broke. The whitelist is
// applied in Query through CheckRedisCommand, not in Command, so the class itself can still send
// AUTH, SELECT and CONFIG GET. Tree builds paths of the form "db/key", which Read takes apart
// again.
constexpr std::chrono::seconds kDefaultTimeout{30};
constexpr std::chrono::seconds kDialTimeout{10};
// The COUNT given to SCAN. Redis takes it as a hint for the work per call, so a page of Tree can
// hold more or fewer keys than this, or none.
constexpr int kScanCount = 200;
// Used by Tree when the server won't tell its number of databases, or gives one outside 1 to
// kMaxDatabases.
constexpr int kDefaultDatabases = 16;
constexpr int kMaxDatabases = 1024;

// The commands Query lets through. CheckRedisCommand looks names up in upper case, so an entry in
// lower case would never match. A command that also has writing sub-commands needs an entry in
// ReadSubcommands as well, or all its forms pass.
const std::set<std::string, std::less<>>& ReadCommands() {
  static const std::set<std::string, std::less<>> kRead{"GET",
                                                        "MGET",
                                                        "GETRANGE",
                                                        "STRLEN",
                                                        "EXISTS",
                                                        "TYPE",
                                                        "TTL",
                                                        "PTTL",
                                                        "SCAN",
                                                        "DBSIZE",
                                                        "HGET",
                                                        "HMGET",
                                                        "HGETALL",
                                                        "HKEYS",
                                                        "HVALS",
                                                        "HLEN",
                                                        "HEXISTS",
                                                        "HSCAN",
                                                        "LRANGE",
                                                        "LLEN",
                                                        "LINDEX",
                                                        "SMEMBERS",
                                                        "SISMEMBER",
                                                        "SMISMEMBER",
                                                        "SCARD",
                                                        "SSCAN",
                                                        "SRANDMEMBER",
                                                        "ZRANGE",
                                                        "ZREVRANGE",
                                                        "ZRANGEBYSCORE",
                                                        "ZREVRANGEBYSCORE",
                                                        "ZRANGEBYLEX",
                                                        "ZCARD",
                                                        "ZSCORE",
                                                        "ZMSCORE",
                                                        "ZRANK",
                                                        "ZREVRANK",
                                                        "ZCOUNT",
                                                        "ZLEXCOUNT",
                                                        "ZSCAN",
                                                        "XLEN",
                                                        "XRANGE",
                                                        "XREVRANGE",
                                                        "XINFO",
                                                        "XREAD",
                                                        "PFCOUNT",
                                                        "BITCOUNT",
                                                        "BITPOS",
                                                        "GETBIT",
                                                        "TIME",
                                                        "ECHO",
                                                        "PING",
                                                        "INFO",
                                                        "SLOWLOG",
                                                        "LATENCY",
                                                        "COMMAND"};
  return kRead;
}

// The sub-commands that only read, for the commands that have some that
// write (SLOWLOG RESET, LATENCY RESET).
const std::map<std::string, std::set<std::string, std::less<>>, std::less<>>& ReadSubcommands() {
  // A command without an entry here is judged by its name alone. Sub-commands are looked up in
  // upper case, like the names.
  static const std::map<std::string, std::set<std::string, std::less<>>, std::less<>> kSub{
      {"SLOWLOG", {"GET", "LEN", "HELP"}},
      {"LATENCY", {"LATEST", "HISTORY", "DOCTOR", "GRAPH", "HISTOGRAM", "HELP"}},
      {"XINFO", {"STREAM", "GROUPS", "CONSUMERS", "HELP"}},
      {"COMMAND", {"COUNT", "INFO", "DOCS", "LIST", "GETKEYS", "GETKEYSANDFLAGS", "HELP"}},
  };
  return kSub;
}

// Makes command words comparable with the upper-case tables. The cast to unsigned char is needed
// because toupper is undefined for negative char values, which bytes outside ASCII can have.
std::string UpperWord(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Splits at runs of whitespace. Quotes and backslashes have no special meaning: GET "a b" gives
// the three words GET, "a and b". Blank text gives an empty list, which CheckRedisCommand refuses.
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    // With trailing whitespace the first inner loop reaches the end and j equals i, so no empty
    // word is added.
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// Parses a whole decimal number with an optional leading plus sign, which from_chars doesn't
// accept by itself. Empty, malformed or overflowing text gives 0, so a caller can't tell it from a
// real 0: "+7" gives 7, "12x" gives 0.
long long ParseInt(std::string_view s) {
  long long v = 0;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

// The deadline of one command: the caller's, else the default.
persist::redis::Deadline DeadlineOf(const Ctx& ctx, std::chrono::seconds fallback) {
  // The context may be null or carry no deadline; both lead to the fallback, counted from now.
  if (ctx && ctx->Deadline()) return *ctx->Deadline();
  return Clock::now() + fallback;
}

// Turns a reply into the text of one cell, recursing into arrays. A nil by itself becomes empty
// text, but inside an array it becomes <nil>, so that its place stays visible: an array of a, nil
// and 3 gives [a <nil> 3].
std::string ScalarText(const Reply& r) {
  switch (r.kind) {
    case Reply::Kind::kInteger: return std::to_string(r.integer);
    case Reply::Kind::kNil: return {};
    case Reply::Kind::kArray: {
      std::string out = "[";
      for (std::size_t i = 0; i < r.elements.size(); ++i) {
        if (i) out += ' ';
        const Reply& e = r.elements[i];
        out += e.kind == Reply::Kind::kNil ? std::string("<nil>") : ScalarText(e);
      }
      return out + "]";
    }
    default: return r.str;
  }
}

domain::DbRows PropertyRows() {
  domain::DbRows rows;
  rows.Columns = {"property", "value"};
  return rows;
}

domain::DbTreeNode KeyNode(std::string path, std::string kind, std::string label) {
  domain::DbTreeNode n;
  n.Path = std::move(path);
  n.Kind = std::move(kind);
  n.Label = std::move(label);
  return n;
}

// One session bound to database db_. The lock is held per command and not per method, so in
// methods that send several, such as Read, commands of other threads can run in between and the
// key may change from one step to the next.
class RedisConn final : public Conn {
 public:
  RedisConn(std::unique_ptr<persist::redis::Connection> c, std::shared_ptr<const persist::redis::TLSClientContext> tls,
            int db)
      : tls_(std::move(tls)), c_(std::move(c)), db_(db) {}
  ~RedisConn() override { (void)Close(); }

  // Takes the same lock as Command, so it waits for a running command to end. Calling it again is
  // harmless, and later commands fail with "connection is closed".
  Status Close() override {
    std::lock_guard lk(mu_);
    c_.reset();
    return {};
  }

  // One command; the reply, or the failure (an error reply included).
  Result<Reply> Command(const Ctx& ctx, const std::vector<std::string>& words) {
    // The views borrow from words, which must stay unchanged until Do has returned.
    const std::vector<std::string_view> args(words.begin(), words.end());
    std::lock_guard lk(mu_);
    // c_ is null after Close and after a wire failure. Nothing here dials again, so the handle
    // stays unusable from then on.
    if (c_ == nullptr) return zb::Fail("dbclient: connection is closed");
    Result<Reply> r = c_->Do(args, DeadlineOf(ctx, kDefaultTimeout));
    // A connection that failed on the wire serves no further command: the
    // pool starts afresh next time.
    if (!r && c_->broken()) c_.reset();
    return r;
  }

  // Proves the connection with PING, then tries to return the server's version, which may be
  // empty.
  Result<std::string> Ping(const Ctx& ctx) override {
    if (Result<Reply> p = Command(ctx, {"PING"}); !p) return zb::Fail(p.error());
    Result<Reply> info = Command(ctx, {"INFO", "server"});
    // The server has already answered PING, so a refused INFO only costs the version and doesn't
    // count as a failed ping.
    if (!info) return std::string();
    const std::string text = ScalarText(*info);
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t nl = text.find('\n', at);
      // The last line may lack a newline; taking the end of the text instead lets the loop handle
      // it and then stop.
      if (nl == std::string::npos) nl = text.size();
      std::string line = text.substr(at, nl - at);
      while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
      // 14 is the length of "redis_version:". The carriage return that ends INFO lines was
      // stripped above, so the result is the bare version.
      if (line.starts_with("redis_version:")) return line.substr(14);
      at = nl + 1;
    }
    return std::string();
  }

  // Runs one whitelisted command and returns its reply in a single "result" column: a row for each
  // element of an array, else one row. An empty mode, "cmd" and "auto" mean the same here.
  Result<domain::DbRows> Query(const Ctx& ctx, const std::string& text, const std::string& mode) override {
    if (!mode.empty() && mode != "cmd" && mode != "auto") {
      return zb::Fail(fmt::format("dbclient: redis profile only supports cmd mode, got {}", zb::Quote(mode)));
    }
    const std::vector<std::string> words = Words(text);
    // This must come before the command is sent, and it also guarantees that words[0] below
    // exists.
    if (Status st = CheckRedisCommand(words); !st) return zb::Fail(st.error());
    Result<Reply> r = Command(ctx, words);
    const std::string name = UpperWord(words[0]);
    if (!r) return zb::Fail(fmt::format("dbclient: redis {}: {}", name, r.error().Text()));
    // A nil reply, such as GET on a missing key, is reported as an error and not as an empty row.
    // Nil elements within an array, as from MGET, do become empty cells.
    if (r->kind == Reply::Kind::kNil) return zb::Fail(fmt::format("dbclient: redis {}: redis: nil", name));
    domain::DbRows rows;
    rows.Columns = {"result"};
    if (r->kind == Reply::Kind::kArray) {
      for (const Reply& e : r->elements) rows.Rows.push_back({ScalarText(e)});
    } else {
      rows.Rows.push_back({ScalarText(*r)});
    }
    FinishRows(rows);
    return rows;
  }

  // Shows one key as property/value rows: its type and ttl first, then a page of its contents in a
  // form that depends on the type. A key that doesn't exist is no error and gives the single row
  // exists=false.
  Result<domain::DbRows> Read(const Ctx& ctx, const std::string& path, int limit, int offset) override {
    if (limit <= 0) limit = kDefaultPageSize;
    if (offset < 0) offset = 0;
    // Only the first slash separates, so keys may contain slashes themselves: "0/a/b" is key "a/b"
    // in database 0.
    const std::size_t slash = path.find('/');
    if (slash == std::string::npos) {
      return zb::Fail(fmt::format("dbclient: redis read expects path dbIndex/key, got {}", zb::Quote(path)));
    }
    const long long db = ParseInt(std::string_view(path).substr(0, slash));
    // Commands act on the database selected at opening, so a path of another database would
    // silently read the wrong key if it weren't refused here.
    if (db != db_) return zb::Fail(fmt::format("redis read path is bound to db {}, this handle is db {}", db, db_));
    const std::string key = path.substr(slash + 1);
    if (key.empty()) return zb::Fail("dbclient: redis read expects path dbIndex/key, got empty key");
    Result<Reply> type = Command(ctx, {"TYPE", key});
    if (!type) {
      return zb::Fail(fmt::format("dbclient: redis TYPE {}: {}", zb::Quote(key), type.error().Text()));
    }
    const std::string kind = ScalarText(*type);
    domain::DbRows rows = PropertyRows();
    if (kind == "none") {
      rows.Rows.push_back({"exists", "false"});
      return rows;
    }
    Result<Reply> ttl = Command(ctx, {"TTL", key});
    rows.Rows.push_back({"type", kind});
    // A TTL command that fails doesn't fail the read; the value then falls back to 0 and is shown
    // as "0s".
    rows.Rows.push_back({"ttl", FormatTTL(ttl && ttl->kind == Reply::Kind::kInteger ? ttl->integer : 0)});
    const std::size_t from = static_cast<std::size_t>(offset);
    // The page is the half-open range from..to. limit is at least 1 here, so to - 1 below can't
    // wrap around.
    const std::size_t to = from + static_cast<std::size_t>(limit);
    // Collects an array reply as texts. A failure or another kind of reply gives an empty list, so
    // Read then returns just the type and ttl rows, for example when the key changed its type
    // after TYPE.
    auto elements = [&](std::initializer_list<std::string> cmd) -> std::vector<std::string> {
      std::vector<std::string> out;
      Result<Reply> r = Command(ctx, std::vector<std::string>(cmd));
      if (!r || r->kind != Reply::Kind::kArray) return out;
      for (const Reply& e : r->elements) out.push_back(ScalarText(e));
      return out;
    };
    if (kind == "string") {
      Result<Reply> v = Command(ctx, {"GET", key});
      if (!v) return zb::Fail(v.error());
      rows.Rows.push_back({"value", ScalarText(*v)});
    } else if (kind == "list") {
      // LRANGE includes its end index, hence to - 1: offset 100 and limit 50 ask for 100 to 149.
      // The server does the paging, so the row label has to add from again.
      const std::vector<std::string> items = elements({"LRANGE", key, std::to_string(from), std::to_string(to - 1)});
      for (std::size_t i = 0; i < items.size(); ++i) rows.Rows.push_back({std::to_string(from + i), items[i]});
    } else if (kind == "set") {
      const std::vector<std::string> items = elements({"SMEMBERS", key});
      // SMEMBERS has no range, so the whole set is fetched and the page cut here. With 120
      // members, offset 100 and limit 50, rows 100 to 119 come out; an offset past the end gives
      // none.
      for (std::size_t p = from; p < std::min(items.size(), to); ++p)
        rows.Rows.push_back({std::to_string(p), items[p]});
    } else if (kind == "zset") {
      const std::vector<std::string> items =
          elements({"ZRANGE", key, std::to_string(from), std::to_string(to - 1), "WITHSCORES"});
      // The indexes of ZRANGE count members, but with WITHSCORES the flat reply holds member and
      // score in turn, so 50 members come as 100 elements. The test on i + 1 keeps an odd tail
      // from being read past the end.
      for (std::size_t i = 0; i + 1 < items.size(); i += 2) rows.Rows.push_back({items[i], items[i + 1]});
    } else if (kind == "hash") {
      const std::vector<std::string> items = elements({"HGETALL", key});
      std::vector<std::pair<std::string, std::string>> fields;
      for (std::size_t i = 0; i + 1 < items.size(); i += 2) fields.emplace_back(items[i], items[i + 1]);
      // Redis promises no order for HGETALL, so the fields are sorted by name before the page is
      // cut; otherwise pages could overlap or miss fields.
      std::sort(fields.begin(), fields.end());
      for (std::size_t p = from; p < std::min(fields.size(), to); ++p)
        rows.Rows.push_back({fields[p].first, fields[p].second});
    } else if (kind == "stream") {
      Result<Reply> len = Command(ctx, {"XLEN", key});
      // The whole stream is fetched and the page cut from it below, so the cost grows with the
      // stream and not with limit.
      Result<Reply> entries = Command(ctx, {"XRANGE", key, "-", "+"});
      if (entries && entries->kind == Reply::Kind::kArray) {
        const std::size_t n = entries->elements.size();
        for (std::size_t p = from; p < std::min(n, to); ++p) {
          const Reply& e = entries->elements[p];
          // An entry is a pair of ID and field list. One without that shape is skipped but still
          // counts towards the page, which then has fewer rows.
          if (e.kind != Reply::Kind::kArray || e.elements.size() < 2) continue;
          std::string fields;
          const Reply& f = e.elements[1];
          // The field list is flat, name and value in turn: a, 1, b, 2 becomes "a=1 b=2".
          for (std::size_t i = 0; i + 1 < f.elements.size(); i += 2) {
            if (!fields.empty()) fields += ' ';
            fields += ScalarText(f.elements[i]) + "=" + ScalarText(f.elements[i + 1]);
          }
          rows.Rows.push_back({ScalarText(e.elements[0]), std::move(fields)});
        }
      }
      // The length comes last, after the entries of the page.
      rows.Rows.push_back({"length", len && len->kind == Reply::Kind::kInteger ? std::to_string(len->integer) : "0"});
    } else {
      rows.Rows.push_back({"value", fmt::format("(unsupported type {})", zb::Quote(kind))});
    }
    FinishRows(rows, SIZE_MAX);
    return rows;
  }

  // Lists the databases for an empty path, else one SCAN step over the keys of the bound database.
  // The cursor of a page goes back in unchanged to get the next one; an empty cursor starts from
  // the beginning.
  Result<TreePage> Tree(const Ctx& ctx, const std::string& path, const std::string& cursor) override {
    TreePage page;
    if (path.empty()) {
      int count = kDefaultDatabases;
      // The reply is the pair of setting name and value, so the number is element 1. Servers may
      // refuse CONFIG, so a failure just leaves the default count in place.
      if (Result<Reply> cfg = Command(ctx, {"CONFIG", "GET", "databases"});
          cfg && cfg->kind == Reply::Kind::kArray && cfg->elements.size() >= 2) {
        const long long n = ParseInt(ScalarText(cfg->elements[1]));
        if (n >= 1 && n <= kMaxDatabases) count = static_cast<int>(n);
      }
      for (int i = 0; i < count; ++i)
        page.nodes.push_back(KeyNode(std::to_string(i), "database", fmt::format("db{}", i)));
      return page;
    }
    // Without a slash, find gives npos and substr takes the whole path, so "3" and "3/x" both name
    // database 3.
    const long long db = ParseInt(std::string_view(path).substr(0, path.find('/')));
    if (db != db_) return zb::Fail(fmt::format("redis tree expects path {}, this handle is bound to db {}", db, db_));
    // SCAN cursors are unsigned 64-bit numbers, which a signed type couldn't hold in full. The
    // text must be a number to its last character; a sign or trailing characters are refused.
    unsigned long long at = 0;
    if (!cursor.empty()) {
      auto [p, ec] = std::from_chars(cursor.data(), cursor.data() + cursor.size(), at);
      if (ec != std::errc() || p != cursor.data() + cursor.size()) {
        return zb::Fail(fmt::format("dbclient: invalid redis cursor {}", zb::Quote(cursor)));
      }
    }
    Result<Reply> r = Command(ctx, {"SCAN", std::to_string(at), "MATCH", "*", "COUNT", std::to_string(kScanCount)});
    if (!r) return zb::Fail(fmt::format("dbclient: redis scan: {}", r.error().Text()));
    if (r->kind != Reply::Kind::kArray || r->elements.size() != 2)
      return zb::Fail("dbclient: redis scan: unexpected reply");
    const std::string next = ScalarText(r->elements[0]);
    // SCAN may return a key more than once during a full iteration, and duplicates aren't removed
    // here.
    for (const Reply& key : r->elements[1].elements) {
      const std::string k = ScalarText(key);
      page.nodes.push_back(KeyNode(fmt::format("{}/{}", db_, k), "key", k));
    }
    // Only the cursor "0" ends the iteration. A page without any keys can still have has_more set,
    // so callers must go by that flag and not by the number of nodes.
    if (next != "0") {
      page.cursor = next;
      page.has_more = true;
    }
    return page;
  }

 private:
  // Connect gets this context as a raw pointer, so the handle keeps it alive. It is declared
  // before c_ and therefore destroyed after it.
  const std::shared_ptr<const persist::redis::TLSClientContext> tls_;  // null without TLS
  std::mutex mu_;
  std::unique_ptr<persist::redis::Connection> c_;  // guarded by mu_; null once closed or broken
  const int db_;
};

}  // namespace

// Refuses whatever isn't known to only read. AUTH and SELECT aren't on the list either, so text
// passed to Query can't move the handle to another user or database.
Status CheckRedisCommand(const std::vector<std::string>& words) {
  if (words.empty()) return zb::Fail("dbclient: empty redis command");
  const std::string name = UpperWord(words[0]);
  if (!ReadCommands().contains(name)) {
    return zb::Fail(fmt::format("dbclient: redis command {} is not on the read whitelist", zb::Quote(name)));
  }
  // A bare name without a sub-command passes; COMMAND alone is a valid read.
  if (auto sub = ReadSubcommands().find(name); sub != ReadSubcommands().end() && words.size() > 1) {
    const std::string s = UpperWord(words[1]);
    if (!sub->second.contains(s)) {
      return zb::Fail(
          fmt::format("dbclient: redis command {} {} is not on the read whitelist", zb::Quote(name), zb::Quote(s)));
    }
  }
  // A blocking read would hold the connection for as long as it waits.
  if (name == "XREAD") {
    // The word is refused in any position and any letter case, so a stream key named "block" is
    // refused too.
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (UpperWord(words[i]) == "BLOCK") return zb::Fail("dbclient: redis XREAD BLOCK is not allowed");
    }
  }
  return {};
}

// Formats the seconds from TTL, where Redis uses -1 for a key without expiry and -2 for a missing
// key. Once a larger unit appears, the smaller ones follow even when zero: 59 gives "59s", 3600
// gives "1h0m0s" and 3725 gives "1h2m5s".
std::string FormatTTL(long long s) {
  if (s == -1) return "no expiry";
  if (s == -2) return "missing";
  std::string out;
  if (s >= 3600) out += fmt::format("{}h", s / 3600);
  if (s >= 60) out += fmt::format("{}m", s % 3600 / 60);
  return out + fmt::format("{}s", s % 60);
}

// Dials, then logs in, selects the database and pings, returning a handle only if every step
// worked. Without TLS the context stays null.
Result<std::shared_ptr<Conn>> OpenRedis(const Ctx& ctx, const RedisDial& d) {
  std::shared_ptr<const persist::redis::TLSClientContext> tls;
  if (d.tls) {
    // Server certificates are always verified.
    Result<std::shared_ptr<const persist::redis::TLSClientContext>> made =
        persist::redis::TLSClientContext::Make(/*verify_peer=*/true);
    if (!made) return zb::Fail(made.error());
    tls = std::move(*made);
  }
  // A colon in the host marks an IPv6 address, which needs brackets to keep it apart from the
  // port: ::1 with port 6379 becomes [::1]:6379.
  const std::string address =
      d.host.find(':') != std::string::npos ? "[" + d.host + "]:" + d.port : d.host + ":" + d.port;
  auto c = std::make_unique<persist::redis::Connection>();
  // Dialing takes at most kDialTimeout even if the caller allows more; a caller with only 3
  // seconds left gets those 3. The steps after it go by the rules of Command.
  const auto dial_deadline = std::min(DeadlineOf(ctx, kDialTimeout), Clock::now() + kDialTimeout);
  if (Status st = c->Connect(address, tls.get(), d.server_name, dial_deadline); !st) return zb::Fail(st.error());
  auto conn = std::make_shared<RedisConn>(std::move(c), std::move(tls), d.db);
  auto step = [&](std::vector<std::string> words) -> Status {
    Result<Reply> r = conn->Command(ctx, words);
    if (!r) return zb::Fail(r.error());
    return {};
  };
  Status st;
  // AUTH must come first, since a server that requires a password refuses SELECT and PING before
  // it. Without a user name the one-argument form logs in as the default user; without a password
  // no AUTH is sent, even if a user name is set.
  if (!d.password.empty()) {
    st = d.username.empty() ? step({"AUTH", d.password}) : step({"AUTH", d.username, d.password});
  }
  // A new Redis connection starts in database 0, so SELECT is only needed for others. Each step
  // runs only if the one before succeeded, so st keeps the first failure.
  if (st && d.db != 0) st = step({"SELECT", std::to_string(d.db)});
  if (st) st = step({"PING"});
  if (!st) {
    (void)conn->Close();
    return zb::Fail(st.error());
  }
  return std::shared_ptr<Conn>(conn);
}

}  // namespace quillnest::dbclient::backend
