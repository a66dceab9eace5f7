// The Redis backend: a small pool of RESP connections (connection.h: our
// socket, TLS and deadlines, so that every request is bounded in time and
// TLS works with any hiredis) and the store on top of it.
#include "pkg/persist/redis/redis_persist.h"

#include <mutex>
#include <unordered_set>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "pkg/persist/encoding.h"
#include "pkg/persist/redis/connection.h"
#include "pkg/persist/name.h"
#include "pkg/persist/resolvers.h"
#include "pkg/persist/shared_handles.h"
#include "zarvo/base/no_destructor.h"
#include "zarvo/base/text.h"

namespace quillnest::persist::redis {

using zarvo::base::Fail;
using zarvo::base::Quote;
using zarvo::base::Wrapf;

constexpr std::string_view kDocKind = ":d:";
constexpr std::string_view kAppendKind = ":a:";
constexpr std::size_t kMaxIdleConnections = 8;
constexpr std::string_view kScanCount = "200";

// A pool of connections to one server. Safe from any thread: mu_ guards the
// idle list and the closed flag; a connection taken from the pool is used by
// one request alone, without the lock.
class Client {
 public:
  explicit Client(DialOptions opt) : opt_(std::move(opt)) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  zarvo::base::Status Init() {
    if (!opt_.tls) return {};
    auto tls = TLSClientContext::Make(opt_.tls->verify_peer);
    if (!tls) return Fail(tls.error());
    tls_ = std::move(*tls);
    return {};
  }

  Result<Reply> Do(const std::vector<std::string_view>& args, Deadline deadline) {
    auto conn = Take(deadline);
    if (!conn) return Fail(conn.error());
    auto reply = (*conn)->Do(args, deadline);
    Give(std::move(*conn));
    return reply;
  }

  const DialOptions& options() const { return opt_; }

  // Drops the idle connections; requests after this fail.
  void Close() {
    std::vector<std::unique_ptr<Connection>> idle;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      idle.swap(idle_);
    }
  }

 private:
  Result<std::unique_ptr<Connection>> Take(Deadline deadline) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(Error("redis: client is closed"));
      while (!idle_.empty()) {
        auto conn = std::move(idle_.back());
        idle_.pop_back();
        if (!conn->Stale()) return conn;
      }
    }
    auto conn = std::make_unique<Connection>();
    Deadline dial_deadline = std::min(deadline, Clock::now() + opt_.dial_timeout);
    // Through a tunnel the certificate names the server, not the tunnel.
    const std::string server_name = opt_.tls_target.empty() ? std::string() : SplitHostPort(opt_.tls_target).first;
    if (auto st = conn->Connect(opt_.address, tls_.get(), server_name, dial_deadline); !st) return Fail(st.error());
    if (!opt_.username.empty() || !opt_.password.empty()) {
      std::vector<std::string_view> auth{"AUTH"};
      if (!opt_.username.empty()) auth.push_back(opt_.username);
      auth.push_back(opt_.password);
      if (auto r = conn->Do(auth, deadline); !r) return Fail(r.error());
    }
    return conn;
  }

  void Give(std::unique_ptr<Connection> conn) {
    if (conn->broken()) return;
    std::lock_guard lock(mu_);
    if (closed_ || idle_.size() >= kMaxIdleConnections) return;
    idle_.push_back(std::move(conn));
  }

  const DialOptions opt_;
  std::shared_ptr<const TLSClientContext> tls_;  // set once by Init, before any request
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mu_
  bool closed_ = false;                            // guarded by mu_
};

struct RedisPersist::Handle {
  Client client;
  int refs = 1;  // guarded by the SharedHandles table's mutex
  explicit Handle(DialOptions opt) : client(std::move(opt)) {}
};

namespace {

using Handle = RedisPersist::Handle;

SharedHandles<Handle>& Handles() {
  static zarvo::base::NoDestructor<SharedHandles<Handle>> table;
  return *table;
}

// A new client, answering PING; closed again when it does not.
Result<std::shared_ptr<Handle>> Dial(const DialOptions& opt) {
  auto h = std::make_shared<Handle>(opt);
  auto st = h->client.Init();
  if (st) {
    auto pong = h->client.Do({"PING"}, Clock::now() + kRequestTimeout);
    if (!pong) st = Fail(pong.error());
  }
  if (!st) {
    h->client.Close();
    return Fail(Wrapf(st.error(), "persist: redis ping {}: {}", opt.address, st.error()));
  }
  return h;
}

std::string Key(std::string_view ns, std::string_view kind, std::string_view name) {
  std::string k(ns);
  k.append(kind).append(name);
  return k;
}

// Every key that matches the pattern and begins with the literal prefix,
// each once, in the order the server first reported it.
Result<Reply> Run(Client* c, const std::vector<std::string_view>& args, Deadline deadline);

Result<std::vector<std::string>> ScanCollect(Client* c, Deadline deadline, const std::string& pattern,
                                             const std::string& prefix) {
  std::vector<std::string> keys;
  std::unordered_set<std::string> seen;
  std::string cursor = "0";
  do {
    auto r = Run(c, {"SCAN", cursor, "MATCH", pattern, "COUNT", kScanCount}, deadline);
    if (r &&
        (r->kind != Reply::Kind::kArray || r->elements.size() != 2 || r->elements[1].kind != Reply::Kind::kArray)) {
      r = Fail(Error("redis: unexpected SCAN reply"));
    }
    if (!r) return Fail(Wrapf(r.error(), "persist: redis scan {}: {}", Quote(pattern), r.error()));
    cursor = r->elements[0].str;
    for (Reply& k : r->elements[1].elements) {
      if (k.str.starts_with(prefix) && seen.insert(k.str).second) keys.push_back(std::move(k.str));
    }
  } while (cursor != "0");
  return keys;
}

}  // namespace

std::string EscapePattern(std::string_view literal) {
  std::string out;
  out.reserve(literal.size());
  for (char ch : literal) {
    if (ch == '*' || ch == '?' || ch == '[' || ch == ']' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

Result<DialOptions> RedisDialOptions(const PersistConfig& config) {
  std::string endpoint(zarvo::base::TrimSpace(config.Endpoint));
  if (endpoint.empty()) return Fail(Error("persist: redis requires Endpoint (host:port)"));
  DialOptions opt;
  bool is_url = endpoint.find("://") != std::string::npos;
  if (is_url) {
    // Only the address and the TLS choice of the URL count: a user,
    // password or database number in it is ignored.
    auto u = boost::urls::parse_uri(endpoint);
    std::optional<Error> cause;
    if (!u) {
      cause = Error(u.error().message());
    } else if (u->scheme() != "redis" && u->scheme() != "rediss") {
      cause = Error(fmt::format("invalid URL scheme: {}", std::string_view(u->scheme())));
    }
    if (cause) return Fail(Wrapf(*cause, "persist: redis endpoint {}: {}", Quote(config.Endpoint), *cause));
    std::string host = u->host_type() == boost::urls::host_type::ipv6 ? "[" + std::string(u->host_address()) + "]"
                                                                      : std::string(u->host_address());
    if (host.empty()) host = "localhost";
    std::string port = u->has_port() && !u->port().empty() ? std::string(u->port()) : "6379";
    opt.address = host + ":" + port;
    if (u->scheme() == "rediss") opt.tls = TLSSettings{};
  } else {
    opt.address = endpoint;
    opt.tls = TLSConfigFor(config);
  }
  if (!config.TunnelRef.empty()) {
    auto local = ResolveTunnel(config.TunnelRef, opt.address);
    if (!local) return Fail(local.error());
    if (opt.tls) opt.tls_target = opt.address;
    opt.address = *local;
  }
  auto cred = ResolveCredential(config.CredentialRef);
  if (!cred) return Fail(cred.error());
  opt.username = cred->Username;
  opt.password = cred->Password;
  bool has_credential = !opt.username.empty() || !opt.password.empty();
  if (auto st = CheckCredentialTransport(kBackend, opt.address, opt.tls.has_value(), has_credential); !st) {
    return Fail(st.error());
  }
  return opt;
}

Result<std::shared_ptr<Persist>> NewRedisPersist(const PersistConfig& config) {
  auto opt = RedisDialOptions(config);
  if (!opt) return Fail(opt.error());
  std::string identity = opt->username;
  identity.push_back('\0');
  identity += opt->password;
  std::string key = NetHandleKey(identity, opt->tls.has_value(), config);
  auto h = Handles().Acquire(key, [&] { return Dial(*opt); });
  if (!h) return Fail(h.error());
  return std::shared_ptr<Persist>(
      std::make_shared<RedisPersist>(std::move(*h), std::move(key), BackendNamespace(config)));
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterBackend(kBackend, NewRedisPersist); });
}

std::size_t OpenClientCount() { return Handles().size(); }

RedisPersist::RedisPersist(std::shared_ptr<Handle> h, std::string key, std::string ns)
    : h_(std::move(h)), key_(std::move(key)), ns_(std::move(ns)) {}

// A store that is never closed keeps its reference: the client may be shared
// with stores that still run.
RedisPersist::~RedisPersist() = default;

Client* RedisPersist::client() const { return closed_.load() ? nullptr : &h_->client; }

namespace {
// One command on the store's client; a closed store fails like a closed client.
Result<Reply> Run(Client* c, const std::vector<std::string_view>& args, Deadline deadline) {
  if (c == nullptr) return Fail(Error("redis: client is closed"));
  return c->Do(args, deadline);
}
}  // namespace

Status RedisPersist::Close() {
  if (closed_.exchange(true)) return {};
  Handles().Release(h_, key_);
  return {};
}

Status RedisPersist::Save(std::string_view name, ConstValueRef value) {
  if (Status st = ValidateName(name); !st) return st;
  auto bytes = Encode(value);
  if (!bytes) return Fail(Wrapf(bytes.error(), msg::kEncode, bytes.error()));
  auto r = Run(client(), {"SET", Key(ns_, kDocKind, name), *bytes}, Clock::now() + kRequestTimeout);
  if (!r) return Fail(Wrapf(r.error(), "persist: redis set {}: {}", Quote(name), r.error()));
  return {};
}

Status RedisPersist::Load(std::string_view name, ValueRef target) {
  if (Status st = ValidateName(name); !st) return st;
  auto r = Run(client(), {"GET", Key(ns_, kDocKind, name)}, Clock::now() + kRequestTimeout);
  if (!r) return Fail(Wrapf(r.error(), "persist: redis get {}: {}", Quote(name), r.error()));
  if (r->kind == Reply::Kind::kNil) return Fail(ErrStateNotExist);
  if (Status st = Decode(r->str, target); !st) {
    return Fail(Wrapf(st.error(), "persist: decode {}: {}", Quote(name), st.error()));
  }
  return {};
}

Status RedisPersist::Delete(std::string_view name) {
  if (Status st = ValidateName(name); !st) return st;
  Deadline deadline = Clock::now() + kRequestTimeout;
  std::vector<std::string> keys{Key(ns_, kDocKind, name), Key(ns_, kAppendKind, name)};
  for (std::string_view kind : {kDocKind, kAppendKind}) {
    // The name is matched literally: glob characters in it are escaped, and
    // the prefix check keeps out anything the pattern still lets through.
    std::string below = Key(ns_, kind, name) + "/";
    auto found = ScanCollect(client(), deadline, EscapePattern(below) + "*", below);
    if (!found) return Fail(found.error());
    for (std::string& k : *found) keys.push_back(std::move(k));
  }
  std::vector<std::string_view> args{"DEL"};
  args.insert(args.end(), keys.begin(), keys.end());
  auto r = Run(client(), args, deadline);
  if (!r) return Fail(Wrapf(r.error(), "persist: redis delete {}: {}", Quote(name), r.error()));
  return {};
}

Result<std::vector<std::string>> RedisPersist::List(std::string_view prefix) {
  if (Status st = ValidatePrefix(prefix); !st) return Fail(st.error());
  std::string p(prefix);
  if (!p.empty()) {
    if (p.ends_with('/')) p.pop_back();
    p.push_back('/');
  }
  const std::string doc_base = Key(ns_, kDocKind, "");
  const std::string base = doc_base + p;
  auto keys = ScanCollect(client(), Clock::now() + kRequestTimeout, EscapePattern(base) + "*", base);
  if (!keys) return Fail(keys.error());
  for (std::string& k : *keys) k.erase(0, doc_base.size());
  return std::move(*keys);
}

Status RedisPersist::Append(std::string_view name, std::string_view data) {
  if (Status st = ValidateName(name); !st) return st;
  auto r = Run(client(), {"APPEND", Key(ns_, kAppendKind, name), data}, Clock::now() + kRequestTimeout);
  if (!r) return Fail(Wrapf(r.error(), "persist: redis append {}: {}", Quote(name), r.error()));
  return {};
}

}  // namespace quillnest::persist::redis
