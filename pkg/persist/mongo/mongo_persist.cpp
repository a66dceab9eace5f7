#include "pkg/persist/mongo/mongo_persist.h"

#include <mongoc/mongoc.h>

#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "pkg/persist/encoding.h"
#include "pkg/persist/name.h"
#include "pkg/persist/net.h"
#include "zarvo/base/text.h"

namespace quillnest::persist::mongo {

using zarvo::base::Error;
using zarvo::base::Fail;
using zarvo::base::Quote;
using zarvo::base::Wrapf;

namespace {

constexpr std::size_t kMaxCollectionName = 120;
constexpr std::string_view kAppendSuffix = "_append";
constexpr std::int32_t kConnectTimeoutMS = 10'000;
constexpr std::int32_t kSelectTimeoutMS = 10'000;
// The longest any one operation may wait on the server.
constexpr std::int32_t kOperationTimeoutMS = 30'000;
constexpr std::int32_t kMaxPoolSize = 16;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { mongoc_init(); });
}

Error BsonError(const bson_error_t& e) { return Error(e.message); }

// A bson_t on the stack, destroyed with its scope.
struct Bson {
  bson_t b = BSON_INITIALIZER;
  Bson() = default;
  Bson(const Bson&) = delete;
  Bson& operator=(const Bson&) = delete;
  ~Bson() { bson_destroy(&b); }
  bson_t* get() { return &b; }
};

void AppendUtf8(bson_t* b, std::string_view key, std::string_view value) {
  bson_append_utf8(b, key.data(), static_cast<int>(key.size()), value.data(), static_cast<int>(value.size()));
}

// {"$or": [{field: name}, {field: {"$regex": subtree}}]}
void SubtreeFilter(bson_t* filter, std::string_view field, std::string_view name) {
  bson_t list, first, second, regex;
  bson_append_array_begin(filter, "$or", 3, &list);
  bson_append_document_begin(&list, "0", 1, &first);
  AppendUtf8(&first, field, name);
  bson_append_document_end(&list, &first);
  bson_append_document_begin(&list, "1", 1, &second);
  bson_append_document_begin(&second, field.data(), static_cast<int>(field.size()), &regex);
  AppendUtf8(&regex, "$regex", SubtreeRegex(name));
  bson_append_document_end(&second, &regex);
  bson_append_document_end(&list, &second);
  bson_append_array_end(filter, &list);
}

}  // namespace

// Rules ---------------------------------------------------------------------

Status ValidateCollectionName(std::string_view name) {
  if (name.empty()) return Fail(std::string(msg::kCollEmpty));
  if (name.find('\0') != std::string_view::npos) return Fail(std::string(msg::kCollNul));
  if (name.find('$') != std::string_view::npos) return Fail(std::string(msg::kCollDollar));
  if (name.starts_with("system.")) return Fail(std::string(msg::kCollSystem));
  if (name.size() > kMaxCollectionName) return Fail(fmt::format(msg::kCollTooLong, name.size()));
  return {};
}

std::string SubtreeRegex(std::string_view name) {
  if (name.empty()) return "^";
  if (name.ends_with('/')) name.remove_suffix(1);
  std::string pattern = "^";
  for (char c : std::string(name) + "/") {
    if (std::string_view(R"(\.+*?()|[]{}^$)").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

Result<HostPort> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) { return Fail(fmt::format("address {}: {}", hp, why)); };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  std::size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  HostPort out;
  std::size_t j = 0;
  std::size_t k = 0;
  if (!hp.empty() && hp.front() == '[') {
    std::size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail(kMissingPort);
    if (end + 1 != i) return fail(hp[end + 1] == ':' ? kTooManyColons : kMissingPort);
    out.host = std::string(hp.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hp.substr(0, i));
    if (out.host.find(':') != std::string::npos) return fail(kTooManyColons);
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  out.port = std::string(hp.substr(i + 1));
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

// splitEndpoint's two failures.
Result<HostPort> SplitEndpoint(std::string_view endpoint) {
  auto hp = SplitHostPort(endpoint);
  if (!hp) return Fail(Wrapf(hp.error(), msg::kNotHostPort, hp.error()));
  if (hp->host.empty()) return Fail(std::string(msg::kEmptyHost));
  return hp;
}

}  // namespace

Result<DialPlan> PlanDial(const PersistConfig& config, Credential* cred_out) {
  if (config.Prefix.empty()) return Fail(std::string(msg::kNoPrefix));
  if (config.Endpoint.empty()) return Fail(std::string(msg::kNoEndpoint));
  if (auto st = ValidateCollectionName(config.Prefix); !st) {
    return Fail(Wrapf(st.error(), msg::kPrefix, Quote(config.Prefix), st.error()));
  }
  auto configured = SplitEndpoint(config.Endpoint);
  if (!configured) return Fail(Wrapf(configured.error(), msg::kEndpoint, Quote(config.Endpoint), configured.error()));
  auto cred = ResolveCredential(config.CredentialRef);
  if (!cred) return Fail(cred.error());
  std::string dial = JoinHostPort(configured->host, configured->port);
  bool tls = true;
  if (!config.TunnelRef.empty()) {
    auto local = ResolveTunnel(config.TunnelRef, config.Endpoint);
    if (!local) return Fail(local.error());
    // The SSH connection protects the traffic up to the forward's far end.
    dial = *local;
    tls = false;
  } else {
    tls = !IsLoopbackEndpoint(config.Endpoint);
  }
  auto addr = SplitEndpoint(dial);
  if (!addr) return Fail(Wrapf(addr.error(), msg::kDialAddr, Quote(dial), addr.error()));
  if (cred_out != nullptr) *cred_out = std::move(*cred);
  return DialPlan{std::move(*addr), tls};
}

// The store -------------------------------------------------------------------

// REQUIRES nothing of callers: every operation borrows a client of the pool
// for its own duration, so operations may run on any thread at once.
class MongoPersist final : public Persist, public Lister, public Appender, public Closer {
 public:
  MongoPersist(mongoc_client_pool_t* pool, std::string db, std::string coll)
      : pool_(pool), db_(std::move(db)), coll_(std::move(coll)), app_coll_(coll_ + std::string(kAppendSuffix)) {}
  ~MongoPersist() override { (void)Close(); }

  using Persist::Load;
  using Persist::Save;

  Status Save(std::string_view name, ConstValueRef value) override {
    if (auto st = ValidateName(name); !st) return st;
    auto json = Encode(value);
    if (!json) return Fail(Wrapf(json.error(), msg::kEncode, json.error()));
    Lease lease(this, coll_);
    if (!lease) return Fail(Wrapf(Closed(), msg::kUpsert, Quote(name), Closed()));
    Bson filter, update, opts;
    AppendUtf8(filter.get(), "_id", name);
    bson_t set;
    bson_append_document_begin(update.get(), "$set", 4, &set);
    AppendUtf8(&set, "value", *json);
    bson_append_document_end(update.get(), &set);
    BSON_APPEND_BOOL(opts.get(), "upsert", true);
    bson_error_t err;
    if (!mongoc_collection_update_one(lease.coll, filter.get(), update.get(), opts.get(), nullptr, &err)) {
      Error e = BsonError(err);
      return Fail(Wrapf(e, msg::kUpsert, Quote(name), e));
    }
    return {};
  }

  Status Load(std::string_view name, ValueRef target) override {
    if (auto st = ValidateName(name); !st) return st;
    Lease lease(this, coll_);
    if (!lease) return Fail(Wrapf(Closed(), msg::kLoad, Quote(name), Closed()));
    Bson filter, opts;
    AppendUtf8(filter.get(), "_id", name);
    BSON_APPEND_INT64(opts.get(), "limit", 1);
    BSON_APPEND_INT64(opts.get(), "maxTimeMS", kOperationTimeoutMS);
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(lease.coll, filter.get(), opts.get(), nullptr);
    const bson_t* doc = nullptr;
    std::string value;
    bool found = mongoc_cursor_next(cursor, &doc);
    bson_error_t err;
    bool failed = !found && mongoc_cursor_error(cursor, &err);
    bool has_value = false;
    if (found) {
      bson_iter_t it;
      if (bson_iter_init_find(&it, doc, "value") && BSON_ITER_HOLDS_UTF8(&it)) {
        uint32_t len = 0;
        const char* s = bson_iter_utf8(&it, &len);
        value.assign(s, len);
        has_value = true;
      }
    }
    mongoc_cursor_destroy(cursor);
    if (failed) {
      Error e = BsonError(err);
      return Fail(Wrapf(e, msg::kLoad, Quote(name), e));
    }
    if (!found) return Fail(ErrStateNotExist);
    if (!has_value) {
      Error e("stored document has no text field \"value\"");
      return Fail(Wrapf(e, msg::kLoad, Quote(name), e));
    }
    if (auto st = Decode(value, target); !st) return Fail(Wrapf(st.error(), msg::kDecode, Quote(name), st.error()));
    return {};
  }

  Status Delete(std::string_view name) override {
    if (auto st = ValidateName(name); !st) return st;
    {
      Lease lease(this, coll_);
      if (!lease) return Fail(Wrapf(Closed(), msg::kDelete, Quote(name), Closed()));
      Bson filter;
      SubtreeFilter(filter.get(), "_id", name);
      bson_error_t err;
      if (!mongoc_collection_delete_many(lease.coll, filter.get(), nullptr, nullptr, &err)) {
        Error e = BsonError(err);
        return Fail(Wrapf(e, msg::kDelete, Quote(name), e));
      }
    }
    Lease lease(this, app_coll_);
    if (!lease) return Fail(Wrapf(Closed(), msg::kDeleteAppend, Quote(name), Closed()));
    Bson filter;
    SubtreeFilter(filter.get(), "name", name);
    bson_error_t err;
    if (!mongoc_collection_delete_many(lease.coll, filter.get(), nullptr, nullptr, &err)) {
      Error e = BsonError(err);
      return Fail(Wrapf(e, msg::kDeleteAppend, Quote(name), e));
    }
    return {};
  }

  Result<std::vector<std::string>> List(std::string_view prefix) override {
    Lease lease(this, coll_);
    if (!lease) return Fail(Wrapf(Closed(), msg::kList, Quote(prefix), Closed()));
    Bson filter, opts;
    bson_t regex, projection, sort;
    bson_append_document_begin(filter.get(), "_id", 3, &regex);
    AppendUtf8(&regex, "$regex", SubtreeRegex(prefix));
    bson_append_document_end(filter.get(), &regex);
    bson_append_document_begin(opts.get(), "projection", 10, &projection);
    BSON_APPEND_INT32(&projection, "_id", 1);
    bson_append_document_end(opts.get(), &projection);
    bson_append_document_begin(opts.get(), "sort", 4, &sort);
    BSON_APPEND_INT32(&sort, "_id", 1);
    bson_append_document_end(opts.get(), &sort);
    BSON_APPEND_INT64(opts.get(), "maxTimeMS", kOperationTimeoutMS);
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(lease.coll, filter.get(), opts.get(), nullptr);
    std::vector<std::string> names;
    const bson_t* doc = nullptr;
    Status result;
    while (mongoc_cursor_next(cursor, &doc)) {
      bson_iter_t it;
      if (!bson_iter_init_find(&it, doc, "_id") || !BSON_ITER_HOLDS_UTF8(&it)) {
        Error e("_id is not a string");
        result = Fail(Wrapf(e, msg::kListDecode, e));
        break;
      }
      uint32_t len = 0;
      const char* s = bson_iter_utf8(&it, &len);
      names.emplace_back(s, len);
    }
    bson_error_t err;
    if (result && mongoc_cursor_error(cursor, &err)) {
      Error e = BsonError(err);
      // A failure before the first answer is the query's; later ones are
      // the reading's.
      result = Fail(names.empty() ? Wrapf(e, msg::kList, Quote(prefix), e) : Wrapf(e, msg::kListCursor, e));
    }
    mongoc_cursor_destroy(cursor);
    if (!result) return Fail(result.error());
    return names;
  }

  Status Append(std::string_view name, std::string_view data) override {
    if (auto st = ValidateName(name); !st) return st;
    Lease lease(this, app_coll_);
    if (!lease) return Fail(Wrapf(Closed(), msg::kAppend, Quote(name), Closed()));
    Bson doc;
    AppendUtf8(doc.get(), "name", name);
    bson_append_binary(doc.get(), "data", 4, BSON_SUBTYPE_BINARY, reinterpret_cast<const uint8_t*>(data.data()),
                       static_cast<uint32_t>(data.size()));
    bson_error_t err;
    if (!mongoc_collection_insert_one(lease.coll, doc.get(), nullptr, nullptr, &err)) {
      Error e = BsonError(err);
      return Fail(Wrapf(e, msg::kAppend, Quote(name), e));
    }
    return {};
  }

  Status Close() override {
    mongoc_client_pool_t* pool = nullptr;
    {
      std::lock_guard lock(mu_);
      pool = pool_;
      pool_ = nullptr;
    }
    // Destroying the pool ends its sessions and closes every connection.
    if (pool != nullptr) mongoc_client_pool_destroy(pool);
    return {};
  }

 private:
  static Error Closed() { return Error("store is closed"); }

  // A client of the pool and one collection, for one operation.
  struct Lease {
    Lease(MongoPersist* store, const std::string& name) : pool(store->Pool()) {
      if (pool == nullptr) return;
      client = mongoc_client_pool_pop(pool);
      coll = mongoc_client_get_collection(client, store->db_.c_str(), name.c_str());
    }
    ~Lease() {
      if (coll != nullptr) mongoc_collection_destroy(coll);
      if (client != nullptr) mongoc_client_pool_push(pool, client);
    }
    explicit operator bool() const { return coll != nullptr; }
    mongoc_client_pool_t* pool = nullptr;
    mongoc_client_t* client = nullptr;
    mongoc_collection_t* coll = nullptr;
  };

  mongoc_client_pool_t* Pool() {
    std::lock_guard lock(mu_);
    return pool_;
  }

  std::mutex mu_;
  mongoc_client_pool_t* pool_;  // guarded by mu_; null once closed
  const std::string db_;
  const std::string coll_;
  const std::string app_coll_;
};

Result<std::shared_ptr<Persist>> NewMongoPersist(const PersistConfig& config) {
  Credential cred;
  auto plan = PlanDial(config, &cred);
  if (!plan) return Fail(plan.error());
  GlobalInit();
  const std::string dial = JoinHostPort(plan->addr.host, plan->addr.port);

  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(plan->addr.port.data(), plan->addr.port.data() + plan->addr.port.size(), port);
  if (ec != std::errc() || end != plan->addr.port.data() + plan->addr.port.size()) {
    Error e(fmt::format("invalid port {}", Quote(plan->addr.port)));
    return Fail(Wrapf(e, msg::kConnect, e));
  }
  // Settings go in one by one: a user name or password with special
  // characters never has to survive a connection string.
  mongoc_uri_t* uri = mongoc_uri_new_for_host_port(plan->addr.host.c_str(), port);
  if (uri == nullptr) {
    Error e(fmt::format("invalid address {}", Quote(dial)));
    return Fail(Wrapf(e, msg::kConnect, e));
  }
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, kConnectTimeoutMS);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, kSelectTimeoutMS);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS, kOperationTimeoutMS);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, kMaxPoolSize);
  mongoc_uri_set_option_as_utf8(uri, MONGOC_URI_APPNAME, "quillnest");
  if (!cred.Username.empty()) {
    mongoc_uri_set_username(uri, cred.Username.c_str());
    mongoc_uri_set_password(uri, cred.Password.c_str());
    mongoc_uri_set_auth_source(uri, "admin");
  }
  if (plan->tls) mongoc_uri_set_option_as_bool(uri, MONGOC_URI_TLS, true);
  bson_error_t err;
  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri, &err);
  mongoc_uri_destroy(uri);
  if (pool == nullptr) {
    Error e = BsonError(err);
    return Fail(Wrapf(e, msg::kConnect, e));
  }
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  if (plan->tls) {
    // The system's trusted roots, host name checked, TLS 1.2 or later (the
    // driver's floor).
    mongoc_ssl_opt_t ssl = *mongoc_ssl_opt_get_default();
    mongoc_client_pool_set_ssl_opts(pool, &ssl);
  }
  auto store = std::make_shared<MongoPersist>(
      pool, config.Database.empty() ? std::string(kDefaultDatabase) : config.Database, config.Prefix);
  {
    mongoc_client_t* client = mongoc_client_pool_pop(pool);
    Bson ping;
    BSON_APPEND_INT32(ping.get(), "ping", 1);
    bool ok = mongoc_client_command_simple(client, "admin", ping.get(), nullptr, nullptr, &err);
    mongoc_client_pool_push(pool, client);
    if (!ok) {
      (void)store->Close();
      Error e = BsonError(err);
      return Fail(Wrapf(e, msg::kPing, dial, e));
    }
  }
  return store;
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!IsBackendRegistered(kBackend)) RegisterBackend(kBackend, NewMongoPersist);
  });
}

}  // namespace quillnest::persist::mongo
