// The etcd backend: a small client of the cluster's v3 JSON gateway over
// libcurl (keys and values travel base64-encoded, 64-bit numbers as
// decimal text), and the store on top of it.
#include "pkg/persist/etcd/etcd_persist.h"

#include <charconv>
#include <mutex>
#include <thread>

#include <boost/json.hpp>
#include <curl/curl.h>

#include <fmt/format.h>

#include "pkg/persist/encoding.h"
#include "pkg/persist/leveldb_persist.h"
#include "pkg/persist/name.h"
#include "pkg/persist/resolvers.h"
#include "pkg/persist/shared_handles.h"
#include "zarvo/base/no_destructor.h"
#include "zarvo/base/text.h"

namespace quillnest::persist::etcd {

using zarvo::base::Base64Decode;
using zarvo::base::Base64Encode;
using zarvo::base::Fail;
using zarvo::base::Quote;
using zarvo::base::Wrapf;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

namespace {

constexpr std::string_view kDocKind = "/d/";
constexpr std::string_view kSeqKind = "/s/";
constexpr std::string_view kAppendKind = "/a/";
constexpr std::size_t kMaxIdleHandles = 8;
// The gateway's code for a request without a valid token: the token has
// expired and is fetched again.
constexpr std::int64_t kUnauthenticated = 16;

std::string Key(std::string_view ns, std::string_view kind, std::string_view name) {
  std::string k = "/";
  k.append(ns).append(kind).append(name);
  return k;
}

std::size_t AppendBody(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The text of a field that holds a string, else "".
std::string_view Str(const json::object& o, std::string_view field) {
  const json::value* v = o.if_contains(field);
  return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

// Go's strconv.ParseUint(text, 10, 64) and its error texts.
Result<std::uint64_t> ParseUint(std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec == std::errc::invalid_argument || end != text.data() + text.size()) {
    return Fail(fmt::format("strconv.ParseUint: parsing {}: invalid syntax", Quote(text)));
  }
  if (ec == std::errc::result_out_of_range) {
    return Fail(fmt::format("strconv.ParseUint: parsing {}: value out of range", Quote(text)));
  }
  return v;
}

// A request that failed at the gateway, with its status code when it
// answered (0 for a transport failure).
struct CallError {
  Error error;
  std::int64_t code = 0;
};

}  // namespace

// One client: the gateway's base URL, the credential, and a pool of curl
// handles (each keeps its connection open for the next request). Safe from
// any thread: mu_ guards the pool, the token and the closed flag; a handle
// taken from the pool is used by one request alone, without the lock.
class Client {
 public:
  // Through a tunnel with TLS the URL names the cluster's own host, so that
  // its certificate is checked against it, and curl connects to the
  // tunnel's local end instead.
  explicit Client(ClientConfig cfg)
      : cfg_(std::move(cfg)),
        base_((cfg_.tls ? "https://" : "http://") +
              (cfg_.tls_target.empty() ? cfg_.endpoints.front() : cfg_.tls_target)) {
    if (!cfg_.tls_target.empty()) {
      connect_to_ = curl_slist_append(nullptr, (cfg_.tls_target + ":" + cfg_.endpoints.front()).c_str());
    }
  }
  ~Client() {
    Close();
    curl_slist_free_all(connect_to_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // POSTs the body to the gateway path and returns the answer's object. A
  // request made without a valid token fetches one first (once per call).
  Result<json::object> Call(std::string_view path, const json::object& body, Deadline deadline) {
    for (int attempt = 0;; ++attempt) {
      std::string token;
      if (!cfg_.username.empty()) {
        auto t = Token(deadline, attempt > 0);
        if (!t) return Fail(t.error());
        token = std::move(*t);
      }
      auto r = Post(path, json::serialize(body), token, deadline);
      if (r) return std::move(*r);
      if (r.error().code != kUnauthenticated || cfg_.username.empty() || attempt > 0) return Fail(r.error().error);
    }
  }

  // Drops the pooled handles; requests after this fail.
  void Close() {
    std::vector<CURL*> idle;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      idle.swap(idle_);
    }
    for (CURL* h : idle) curl_easy_cleanup(h);
  }

 private:
  // The token for the credential, fetched when there is none or `renew`.
  Result<std::string> Token(Deadline deadline, bool renew) {
    {
      std::lock_guard lock(mu_);
      if (!renew && !token_.empty()) return token_;
    }
    json::object auth{{"name", cfg_.username}, {"password", cfg_.password}};
    auto r = Post("/v3/auth/authenticate", json::serialize(auth), "", deadline);
    if (!r) return Fail(r.error().error);
    std::string token(Str(*r, "token"));
    std::lock_guard lock(mu_);
    token_ = token;
    return token;
  }

  Result<CURL*> Take() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(Error("etcdclient: client is closed"));
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    CURL* h = curl_easy_init();
    if (h == nullptr) return Fail(Error("curl: cannot create a handle"));
    return h;
  }

  void Give(CURL* h) {
    {
      std::lock_guard lock(mu_);
      if (!closed_ && idle_.size() < kMaxIdleHandles) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  std::expected<json::object, CallError> Post(std::string_view path, const std::string& body, const std::string& token,
                                              Deadline deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected(CallError{Error("context deadline exceeded")});
    auto taken = Take();
    if (!taken) return std::unexpected(CallError{taken.error()});
    CURL* h = *taken;
    curl_easy_reset(h);
    std::string url = base_ + std::string(path);
    std::string answer;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    if (!token.empty()) headers = curl_slist_append(headers, ("Authorization: " + token).c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(cfg_.dial_timeout, left).count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // the cluster is reached directly, never through a proxy
    if (connect_to_ != nullptr) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to_);
    if (cfg_.tls) {
      curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, cfg_.tls->verify_peer ? 1L : 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, cfg_.tls->verify_peer ? 2L : 0L);
    }
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    Give(h);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      // curl keeps its own time and may give up a fraction of a millisecond
      // before the deadline as this clock reads it; a caller told "timed
      // out" must find its deadline passed.
      const Clock::duration early = deadline - Clock::now();
      if (early > Clock::duration::zero() && early < std::chrono::milliseconds(50))
        std::this_thread::sleep_until(deadline);
    }
    if (rc != CURLE_OK) {
      std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
      return std::unexpected(CallError{Error(fmt::format("{}: {}", url, text))});
    }
    boost::system::error_code ec;
    json::value v = json::parse(answer, ec);
    if (ec || !v.is_object()) {
      return std::unexpected(CallError{
          Error(fmt::format("{}: HTTP {}: unreadable answer {}", url, status, Quote(answer.substr(0, 200))))});
    }
    json::object& o = v.as_object();
    if (status != 200) {
      std::int64_t code = 0;
      if (const json::value* c = o.if_contains("code"); c != nullptr && c->is_int64()) code = c->as_int64();
      std::string_view text = Str(o, "message");
      if (text.empty()) text = Str(o, "error");
      return std::unexpected(CallError{Error(text.empty() ? fmt::format("HTTP {}", status) : std::string(text)), code});
    }
    return std::move(o);
  }

  const ClientConfig cfg_;
  const std::string base_;
  curl_slist* connect_to_ = nullptr;  // set once in the constructor
  std::mutex mu_;
  std::vector<CURL*> idle_;  // guarded by mu_
  std::string token_;        // guarded by mu_
  bool closed_ = false;      // guarded by mu_
};

struct EtcdPersist::Handle {
  Client client;
  int refs = 1;  // guarded by the SharedHandles table's mutex
  explicit Handle(ClientConfig cfg) : client(std::move(cfg)) {}
};

namespace {

using Handle = EtcdPersist::Handle;

SharedHandles<Handle>& Handles() {
  static zarvo::base::NoDestructor<SharedHandles<Handle>> table;
  return *table;
}

// A new client whose endpoint answers the status call; closed again when it
// does not.
Result<std::shared_ptr<Handle>> Dial(const ClientConfig& cfg) {
  static std::once_flag curl_once;
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto h = std::make_shared<Handle>(cfg);
  auto status = h->client.Call("/v3/maintenance/status", json::object{}, Clock::now() + kDialTimeout);
  if (!status) {
    h->client.Close();
    return Fail(Wrapf(status.error(), "persist: etcd status {}: {}", cfg.endpoints.front(), status.error()));
  }
  return h;
}

Result<json::object> Run(Client* c, std::string_view path, const json::object& body, Deadline deadline) {
  if (c == nullptr) return Fail(Error("etcdclient: client is closed"));
  return c->Call(path, body, deadline);
}

json::string B64(std::string_view bytes) { return json::string(Base64Encode(bytes)); }

// A delete of every key that begins with `prefix`.
json::object DeletePrefix(const std::string& prefix) {
  return {{"request_delete_range",
           json::object{{"key", B64(prefix)}, {"range_end", B64(PrefixEnd(prefix).value_or(std::string(1, '\0')))}}}};
}

json::object DeleteKey(const std::string& key) { return {{"request_delete_range", json::object{{"key", B64(key)}}}}; }

json::object PutKey(const std::string& key, std::string_view value) {
  return {{"request_put", json::object{{"key", B64(key)}, {"value", B64(value)}}}};
}

// The first key-value of a range answer, or nullptr.
const json::object* FirstKV(const json::object& answer) {
  const json::value* kvs = answer.if_contains("kvs");
  if (kvs == nullptr || !kvs->is_array() || kvs->as_array().empty() || !kvs->as_array()[0].is_object()) return nullptr;
  return &kvs->as_array()[0].as_object();
}

}  // namespace

std::string SeqSuffix(std::uint64_t seq) { return fmt::format("{:020d}", seq); }

Result<ClientConfig> EtcdClientConfig(const PersistConfig& config) {
  std::string endpoint(zarvo::base::TrimSpace(config.Endpoint));
  if (endpoint.empty()) return Fail(Error("persist: etcd requires Endpoint (host:port)"));
  std::optional<TLSSettings> tls = TLSConfigFor(config);
  std::string tls_target;
  if (endpoint.starts_with("http://")) {
    endpoint.erase(0, 7);
    tls.reset();
  }
  if (endpoint.starts_with("https://")) {
    endpoint.erase(0, 8);
    tls = TLSSettings{};
  }
  if (!config.TunnelRef.empty()) {
    auto local = ResolveTunnel(config.TunnelRef, endpoint);
    if (!local) return Fail(local.error());
    if (tls) tls_target = endpoint;
    endpoint = *local;
  }
  auto cred = ResolveCredential(config.CredentialRef);
  if (!cred) return Fail(cred.error());
  bool has_credential = !cred->Username.empty() || !cred->Password.empty();
  if (auto st = CheckCredentialTransport(kBackend, endpoint, tls.has_value(), has_credential); !st) {
    return Fail(st.error());
  }
  return ClientConfig{.endpoints = {endpoint},
                      .dial_timeout = kDialTimeout,
                      .tls = tls,
                      .tls_target = tls_target,
                      .username = cred->Username,
                      .password = cred->Password};
}

Result<std::shared_ptr<Persist>> NewEtcdPersist(const PersistConfig& config) {
  auto cfg = EtcdClientConfig(config);
  if (!cfg) return Fail(cfg.error());
  std::string identity = cfg->username;
  identity.push_back('\0');
  identity += cfg->password;
  std::string key = NetHandleKey(identity, cfg->tls.has_value(), config);
  auto h = Handles().Acquire(key, [&] { return Dial(*cfg); });
  if (!h) return Fail(h.error());
  return std::shared_ptr<Persist>(
      std::make_shared<EtcdPersist>(std::move(*h), std::move(key), BackendNamespace(config)));
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterBackend(kBackend, NewEtcdPersist); });
}

std::size_t OpenClientCount() { return Handles().size(); }

EtcdPersist::EtcdPersist(std::shared_ptr<Handle> h, std::string key, std::string ns)
    : h_(std::move(h)), key_(std::move(key)), ns_(std::move(ns)) {}

// A store that is never closed keeps its reference: the client may be shared
// with stores that still run.
EtcdPersist::~EtcdPersist() = default;

Client* EtcdPersist::client() const { return closed_.load() ? nullptr : &h_->client; }

Status EtcdPersist::Close() {
  if (closed_.exchange(true)) return {};
  Handles().Release(h_, key_);
  return {};
}

Status EtcdPersist::Save(std::string_view name, ConstValueRef value) {
  if (Status st = ValidateName(name); !st) return st;
  auto bytes = Encode(value);
  if (!bytes) return Fail(Wrapf(bytes.error(), msg::kEncode, bytes.error()));
  json::object put{{"key", B64(Key(ns_, kDocKind, name))}, {"value", B64(*bytes)}};
  auto r = Run(client(), "/v3/kv/put", put, Clock::now() + kRequestTimeout);
  if (!r) return Fail(Wrapf(r.error(), "persist: etcd put {}: {}", Quote(name), r.error()));
  return {};
}

Status EtcdPersist::Load(std::string_view name, ValueRef target) {
  if (Status st = ValidateName(name); !st) return st;
  json::object get{{"key", B64(Key(ns_, kDocKind, name))}};
  auto r = Run(client(), "/v3/kv/range", get, Clock::now() + kRequestTimeout);
  if (!r) return Fail(Wrapf(r.error(), "persist: etcd get {}: {}", Quote(name), r.error()));
  const json::object* kv = FirstKV(*r);
  if (kv == nullptr) return Fail(ErrStateNotExist);
  auto bytes = Base64Decode(Str(*kv, "value"));
  if (!bytes) {
    Error cause("illegal base64 data in the gateway's answer");
    return Fail(Wrapf(cause, "persist: etcd get {}: {}", Quote(name), cause));
  }
  if (Status st = Decode(*bytes, target); !st) {
    return Fail(Wrapf(st.error(), "persist: decode {}: {}", Quote(name), st.error()));
  }
  return {};
}

Status EtcdPersist::Delete(std::string_view name) {
  if (Status st = ValidateName(name); !st) return st;
  json::array ops{DeleteKey(Key(ns_, kDocKind, name)), DeleteKey(Key(ns_, kSeqKind, name)),
                  DeletePrefix(Key(ns_, kDocKind, name) + "/"), DeletePrefix(Key(ns_, kAppendKind, name) + "/")};
  auto r = Run(client(), "/v3/kv/txn", json::object{{"success", std::move(ops)}}, Clock::now() + kRequestTimeout);
  if (!r) return Fail(Wrapf(r.error(), "persist: etcd delete {}: {}", Quote(name), r.error()));
  return {};
}

Result<std::vector<std::string>> EtcdPersist::List(std::string_view prefix) {
  if (Status st = ValidatePrefix(prefix); !st) return Fail(st.error());
  std::string p(prefix);
  if (!p.empty()) {
    if (p.ends_with('/')) p.pop_back();
    p.push_back('/');
  }
  const std::string doc_base = Key(ns_, kDocKind, "");
  const std::string base = doc_base + p;
  json::object range{{"key", B64(base)}, {"range_end", B64(*PrefixEnd(base))}, {"keys_only", true}};
  auto r = Run(client(), "/v3/kv/range", range, Clock::now() + kRequestTimeout);
  std::vector<std::string> names;
  if (r) {
    if (const json::value* kvs = r->if_contains("kvs"); kvs != nullptr && kvs->is_array()) {
      for (const json::value& kv : kvs->as_array()) {
        auto key = kv.is_object() ? Base64Decode(Str(kv.as_object(), "key")) : std::nullopt;
        if (!key || !key->starts_with(doc_base)) {
          r = Fail(Error("unreadable key in the gateway's answer"));
          break;
        }
        names.push_back(key->substr(doc_base.size()));
      }
    }
  }
  if (!r) return Fail(Wrapf(r.error(), "persist: etcd list {}: {}", Quote(prefix), r.error()));
  return names;
}

Status EtcdPersist::Append(std::string_view name, std::string_view data) {
  if (Status st = ValidateName(name); !st) return st;
  const std::string counter = Key(ns_, kSeqKind, name);
  const std::string records = Key(ns_, kAppendKind, name) + "/";
  for (int attempt = 0; attempt < kAppendAttempts; ++attempt) {
    auto got = Run(client(), "/v3/kv/range", json::object{{"key", B64(counter)}}, Clock::now() + kRequestTimeout);
    if (!got) return Fail(Wrapf(got.error(), "persist: etcd append seq {}: {}", Quote(name), got.error()));
    std::uint64_t next = 1;
    json::object compare{{"key", B64(counter)}, {"result", "EQUAL"}};
    if (const json::object* kv = FirstKV(*got)) {
      std::string stored = Base64Decode(Str(*kv, "value")).value_or("");
      auto last = ParseUint(stored);
      if (!last) {
        return Fail(Wrapf(last.error(), "persist: etcd append seq {}: corrupt counter {}: {}", Quote(name),
                          Quote(stored), last.error()));
      }
      next = *last + 1;
      // The counter must still be the version just read.
      compare["target"] = "MOD";
      compare["mod_revision"] = Str(*kv, "mod_revision");
    } else {
      // The counter must still be absent.
      compare["target"] = "CREATE";
      compare["create_revision"] = "0";
    }
    json::object txn{
        {"compare", json::array{compare}},
        {"success", json::array{PutKey(counter, std::to_string(next)), PutKey(records + SeqSuffix(next), data)}}};
    auto done = Run(client(), "/v3/kv/txn", txn, Clock::now() + kRequestTimeout);
    if (!done) return Fail(Wrapf(done.error(), "persist: etcd append {}: {}", Quote(name), done.error()));
    if (const json::value* ok = done->if_contains("succeeded"); ok != nullptr && ok->is_bool() && ok->as_bool()) {
      return {};
    }
    // Another writer advanced the counter first: read it again.
  }
  return Fail(fmt::format("persist: etcd append {}: exceeded {} concurrency retries", Quote(name), kAppendAttempts));
}

}  // namespace quillnest::persist::etcd
