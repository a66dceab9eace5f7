// The etcd connection over the JSON gateway: range reads of one key or of
// a prefix, folders by "/", and the maintenance status as the probe.
#include "pkg/actor/dbclient/backend/etcd_conn.h"

#include <mutex>
#include <optional>
#include <set>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "pkg/actor/dbclient/backend/sql_text.h"
#include "pkg/persist/internal/http/http_client.h"
#include "zarvo/base/text.h"

namespace quillnest::dbclient::backend {

namespace zb = zarvo::base;
namespace json = boost::json;
namespace http = persist::internal::http;
using zb::Result;
using zb::Status;

namespace {

constexpr int kTreeLimit = 500;
constexpr int kQueryPage = 500;

std::string EtcdField(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The first key after every key that begins with `prefix`; "\0" (to the
// end of the key space) for an empty prefix or one of only 0xff bytes.
std::string RangeEnd(std::string prefix) {
  while (!prefix.empty()) {
    if (static_cast<unsigned char>(prefix.back()) < 0xff) {
      prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
      return prefix;
    }
    prefix.pop_back();
  }
  return std::string(1, '\0');
}

struct KV {
  std::string key;
  std::string value;
};

struct RangeResult {
  std::vector<KV> kvs;
  bool more = false;
};

domain::DbTreeNode EtcdNode(std::string path, std::string kind, std::string label) {
  domain::DbTreeNode n;
  n.Path = std::move(path);
  n.Kind = std::move(kind);
  n.Label = std::move(label);
  return n;
}

class EtcdConn final : public Conn {
 public:
  explicit EtcdConn(EtcdDial d)
      : dial_(std::move(d)),
        http_(http::ClientOptions{.connect_timeout = std::chrono::seconds(5),
                                  .request_timeout = std::chrono::seconds(30),
                                  .connect_to = dial_.connect_to}) {}

  Status Close() override { return {}; }

  Result<std::string> Ping(const Ctx&) override {
    Result<json::object> st = Call("/v3/maintenance/status", json::object{});
    if (!st) return zb::Fail(st.error());
    return EtcdField(*st, "version");
  }

  Result<domain::DbRows> Query(const Ctx& ctx, const std::string& text, const std::string& mode) override {
    if (!mode.empty() && mode != "auto" && mode != "cmd") {
      return zb::Fail(fmt::format("dbclient: etcd profile only supports auto/cmd mode, got {}", zb::Quote(mode)));
    }
    std::string_view t = text;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    if (t.empty()) return zb::Fail("dbclient: etcd query expects a key prefix");
    if (t.ends_with('/')) t.remove_suffix(1);
    return Read(ctx, std::string(t), kQueryPage, 0);
  }

  Result<domain::DbRows> Read(const Ctx&, const std::string& path, int limit, int offset) override {
    if (limit <= 0) limit = kDefaultPageSize;
    if (offset < 0) offset = 0;
    domain::DbRows rows;
    rows.Columns = {"key", "value"};
    Result<RangeResult> one = Range(path, std::nullopt, 0, false);
    if (!one) return zb::Fail(zb::Wrapf(one.error(), "dbclient: etcd get {}: {}", zb::Quote(path), one.error().Text()));
    if (!one->kvs.empty()) {
      rows.Rows.push_back({one->kvs[0].key, one->kvs[0].value});
      FinishRows(rows, 1);
      return rows;
    }
    const std::string prefix = path.ends_with('/') ? path : path + "/";
    Result<RangeResult> under = Range(prefix, RangeEnd(prefix), limit + offset + 1, false);
    if (!under) {
      return zb::Fail(zb::Wrapf(under.error(), "dbclient: etcd range {}: {}", zb::Quote(prefix), under.error().Text()));
    }
    if (under->kvs.empty()) return zb::Fail(fmt::format("dbclient: etcd key {} not found", zb::Quote(path)));
    const std::size_t n = under->kvs.size();
    for (std::size_t i = static_cast<std::size_t>(offset); i < n && rows.Rows.size() < static_cast<std::size_t>(limit);
         ++i) {
      rows.Rows.push_back({under->kvs[i].key, under->kvs[i].value});
    }
    rows.Truncated = n > static_cast<std::size_t>(offset) + static_cast<std::size_t>(limit);
    FinishRows(rows, SIZE_MAX);
    return rows;
  }

  Result<TreePage> Tree(const Ctx&, const std::string& path, const std::string& cursor) override {
    if (!cursor.empty()) {
      return zb::Fail(
          "dbclient: etcd tree does not support cursor pagination; use dbclient.query with a deeper prefix");
    }
    const std::string prefix = path.empty() || path.ends_with('/') ? path : path + "/";
    Result<RangeResult> r = Range(prefix.empty() ? std::string(1, '\0') : prefix, RangeEnd(prefix), kTreeLimit, true);
    if (!r) return zb::Fail(zb::Wrapf(r.error(), "dbclient: etcd range {}: {}", zb::Quote(prefix), r.error().Text()));
    TreePage page;
    std::set<std::string> folders;
    for (const KV& kv : r->kvs) {
      const std::string rest = kv.key.substr(std::min(prefix.size(), kv.key.size()));
      const std::size_t slash = rest.find('/');
      if (slash == std::string::npos) {
        page.nodes.push_back(EtcdNode(kv.key, "key", rest));
      } else if (const std::string folder = rest.substr(0, slash); folders.insert(folder).second) {
        page.nodes.push_back(EtcdNode(prefix + folder, "dir", folder));
      }
    }
    page.has_more = r->more;
    return page;
  }

 private:
  // POSTs to the gateway; a user name first takes a token (once, and
  // again when the cluster says it expired).
  Result<json::object> Call(std::string_view path, const json::object& body) {
    for (int attempt = 0;; ++attempt) {
      std::string token;
      if (!dial_.username.empty()) {
        Result<std::string> t = Token(attempt > 0);
        if (!t) return zb::Fail(t.error());
        token = std::move(*t);
      }
      http::Request req{.method = "POST",
                        .url = dial_.base_url + std::string(path),
                        .headers = {{"Content-Type", "application/json"}},
                        .body = json::serialize(body)};
      if (!token.empty()) req.headers.emplace_back("Authorization", token);
      Result<http::Response> resp = http_.Do(req);
      if (!resp) return zb::Fail(resp.error());
      boost::system::error_code ec;
      json::value v = json::parse(resp->body, ec);
      if (ec || !v.is_object()) return zb::Fail(fmt::format("HTTP {}: unreadable answer", resp->status));
      json::object& o = v.as_object();
      if (resp->status == 200) return std::move(o);
      std::string text = EtcdField(o, "message");
      if (text.empty()) text = EtcdField(o, "error");
      // 401 or "invalid auth token": take a fresh token once.
      if (!dial_.username.empty() && attempt == 0 && (resp->status == 401 || text.find("token") != std::string::npos)) {
        continue;
      }
      return zb::Fail(text.empty() ? fmt::format("HTTP {}", resp->status) : text);
    }
  }

  Result<std::string> Token(bool renew) {
    {
      std::lock_guard lk(mu_);
      if (!renew && !token_.empty()) return token_;
    }
    http::Request req{.method = "POST",
                      .url = dial_.base_url + "/v3/auth/authenticate",
                      .headers = {{"Content-Type", "application/json"}},
                      .body = json::serialize(json::object{{"name", dial_.username}, {"password", dial_.password}})};
    Result<http::Response> resp = http_.Do(req);
    if (!resp) return zb::Fail(resp.error());
    boost::system::error_code ec;
    json::value v = json::parse(resp->body, ec);
    if (ec || !v.is_object() || resp->status != 200) {
      return zb::Fail(fmt::format("etcd authenticate: HTTP {}", resp->status));
    }
    std::string token = EtcdField(v.as_object(), "token");
    std::lock_guard lk(mu_);
    token_ = token;
    return token;
  }

  Result<RangeResult> Range(const std::string& key, const std::optional<std::string>& end, int limit, bool keys_only) {
    json::object body{{"key", zb::Base64Encode(key)}};
    if (end) body["range_end"] = zb::Base64Encode(*end);
    if (limit > 0) body["limit"] = limit;
    if (keys_only) body["keys_only"] = true;
    Result<json::object> r = Call("/v3/kv/range", body);
    if (!r) return zb::Fail(r.error());
    RangeResult out;
    if (const json::value* m = r->if_contains("more"); m != nullptr && m->is_bool()) out.more = m->as_bool();
    if (const json::value* kvs = r->if_contains("kvs"); kvs != nullptr && kvs->is_array()) {
      for (const json::value& kv : kvs->as_array()) {
        if (!kv.is_object()) continue;
        KV item;
        item.key = zb::Base64Decode(EtcdField(kv.as_object(), "key")).value_or(std::string());
        item.value = zb::Base64Decode(EtcdField(kv.as_object(), "value")).value_or(std::string());
        out.kvs.push_back(std::move(item));
      }
    }
    return out;
  }

  const EtcdDial dial_;
  http::Client http_;
  std::mutex mu_;
  std::string token_;  // guarded by mu_
};

}  // namespace

Result<std::shared_ptr<Conn>> OpenEtcd(const Ctx& ctx, const EtcdDial& d) {
  auto conn = std::make_shared<EtcdConn>(d);
  if (Result<std::string> v = conn->Ping(ctx); !v) return zb::Fail(v.error());
  return std::shared_ptr<Conn>(conn);
}

}  // namespace quillnest::dbclient::backend
