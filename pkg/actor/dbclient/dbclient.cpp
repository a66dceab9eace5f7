// The data-store client actor: its calls, the profile lookup in the
// profile manager and the deadlines of the backend operations.
#include "pkg/actor/dbclient/dbclient.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "pkg/actor/dbclient/dial/dial.h"
#include "pkg/actor/dbclient/rows_json.h"
#include "pkg/actor/dbmanager/api.h"
#include "pkg/domain/gen/dbclient.h"
#include "pkg/domain/gen/dbmanager.h"
#include "pkg/persist/resolvers.h"
#include "pkg/policy/roles.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/options.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::dbclient {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
using zb::Result;
using zb::Status;

namespace {

// Admin callers name a saved profile; the code turns that id into settings, the settings and path
// into a pooled connection, and the connection into an answer bounded in time. State holds the
// options, pool and kept lookups, and the registered handlers share it with the actor. Prepare is
// the way in for the lane calls and RequireStorage narrows it to object stores, while the
// connection test and the close take shorter ways. OnStart must run first, since it makes the pool
// the handlers use. Lookup, dial and operation have deadlines of their own, so a lane call may
// spend 10 + 10 + 30 seconds.
constexpr std::chrono::seconds kLookupTimeout{10};
constexpr std::chrono::seconds kDialTimeout{10};
constexpr std::chrono::seconds kPingTimeout{10};
constexpr std::chrono::seconds kOpTimeout{30};
constexpr std::size_t kMaxErrorBytes = 512;
// A read with limit 0 or below gets 500 rows; one asking for 5000 is cut to 1000 without an error.
constexpr int kDefaultReadLimit = 500;
constexpr int kMaxReadLimit = 1000;

constexpr std::string_view kHandlerErrorPrefix = "wendrel.handler.error: ";
constexpr std::string_view kErrNoManager = "dbclient: dbmanager service is not available";
constexpr std::string_view kErrEmptyResult = "dbclient: empty invoke result";
constexpr std::string_view kErrDescribePath = "dbclient.describe: path (db.table) is required";
// Holds one {} for the quoted backend name. It is formatted through fmt::runtime, so a wrong
// placeholder shows at run time and not when compiling.
constexpr std::string_view kErrNoDescribe = "dbclient.describe: backend {} does not support table structure";
constexpr std::string_view kErrNoStorage = "dbclient: backend {} does not support object storage operations";
// 50 * 1024 * 1024 bytes, counted on the raw object and not on its Base64 text, which is a third
// longer.
constexpr std::int64_t kObjectByteCap = 52'428'800;
constexpr int kDefaultListLimit = 1000;
constexpr int kMaxListLimit = 5000;

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A finished call's value as a typed message.
template <class T>
Result<T> DecodeInvokeResult(const zs::Any& v) {
  // The value comes in one of three shapes: the typed message itself, JSON bytes, or another value
  // that is written to JSON and parsed back. The typed shape is tried first because it needs no
  // parsing.
  if (const T* t = v.Get<T>()) return *t;
  std::string json;
  if (const zs::Bytes* b = v.Get<zs::Bytes>()) {
    if (b->str().empty()) return zb::Fail(std::string(kErrEmptyResult));
    json = b->str();
  } else {
    // Checked before marshalling, so that a nil value is reported as an empty result and not
    // parsed into a message with default fields.
    if (v.IsNil()) return zb::Fail(std::string(kErrEmptyResult));
    Result<std::string> enc = zarvo::transport::MarshalJSON(v);
    if (!enc) return zb::Fail(zb::Wrapf(enc.error(), "dbclient: re-marshal invoke result: {}", enc.error().Text()));
    json = std::move(*enc);
  }
  T out{};
  if (Status st = zarvo::transport::UnmarshalJSON(json, out); !st) return zb::Fail(st.error());
  return out;
}

// What a connection was dialled with: the profile's settings and its
// resolved secrets, hashed so that the pool keeps no copy of them.
std::size_t Fingerprint(const backend::ProfileSummary& p) {
  std::string all;
  for (const std::string* f : {&p.Backend, &p.Endpoint, &p.Database, &p.TunnelRef, &p.Username, &p.AccessKey}) {
    all += *f;
    // The zero byte keeps neighbouring fields apart: without it "ab" + "c" and "a" + "bc" would
    // hash alike, and a changed profile could keep its old connection.
    all.push_back('\0');
  }
  // When the credential does not resolve, the hash covers the profile's own six fields alone. Once
  // it resolves again the five added fields change the hash, even if they are empty, because of
  // their separators.
  if (Result<persist::Credential> c = persist::ResolveCredential(p.ID); c) {
    for (const std::string* f : {&c->Username, &c->Password, &c->AccessKey, &c->Secret, &c->Token}) {
      all += *f;
      all.push_back('\0');
    }
  }
  return std::hash<std::string>{}(all);
}

// Goes by the role's text alone; the role "system" is refused like a viewer's.
Status RequireAdminCaller(const wa::ContextPtr& c) { return policy::RequireAdmin(c->Identity().Role.Text()); }

std::string ProfileRequired(std::string_view call) { return fmt::format("{}: profileId is required", call); }

// Cancels its context when the scope ends, on early returns too, which frees the timer.
// WithTimeout hands it out without a copy; a copy's destructor would cancel the context while the
// original is still in use.
struct Deadline {
  wc::ContextPtr ctx;
  wc::CancelFunc cancel;
  ~Deadline() {
    if (cancel) cancel();
  }
};

}  // namespace

std::string DbKeyFor(const backend::ProfileSummary& profile, const std::string& path) {
  // The text before the separator, or the whole path when there is none: "3/str" gives "3", and
  // "3" gives "3" too.
  auto first_segment = [&](char sep) {
    const std::size_t at = path.find(sep);
    return at == std::string::npos ? path : path.substr(0, at);
  };
  if (profile.Backend == "redis") {
    std::string key = first_segment('/');
    // A path that is empty or starts with "/" names no database, so the profile's own is taken,
    // then "0".
    if (key.empty()) key = profile.Database;
    return key.empty() ? "0" : key;
  }
  if (profile.Backend == "postgres") {
    std::string key = first_segment('/');
    // Cut at the dot as well, since a table path is db.table: "shop.orders" gives "shop", and an
    // empty path falls back to the profile's database, then to "postgres".
    if (const std::size_t dot = key.find('.'); dot != std::string::npos) key = key.substr(0, dot);
    if (key.empty()) key = profile.Database;
    return key.empty() ? "postgres" : key;
  }
  // One key for the other kinds means one connection per profile, whatever path is asked for.
  return {};
}

// Held by shared_ptr, for the handlers registered in OnStart capture it and may outlive the Actor
// object. Both lanes work on it, which is why the kept lookups need a lock.
struct Actor::State {
  Options options;
  wc::ContextPtr lifecycle;  // set by OnStart
  wa::ClockPtr clock;        // set by OnStart
  std::unique_ptr<Pool> pool;

  // The manager's lookups, all asked under one revision of its profiles and
  // kept while that revision lasts, since each asking is an actor call of
  // its own. Only found profiles are kept; looked_mu is never held across
  // the call.
  std::mutex looked_mu;
  std::optional<std::uint64_t> looked_revision;                     // guarded by looked_mu
  std::unordered_map<std::string, backend::ProfileSummary> looked;  // guarded by looked_mu

  Deadline WithTimeout(std::chrono::seconds d) const {
    // The lifecycle context is the parent, so its end cuts a running operation short before its
    // own deadline. Before OnStart has set the lifecycle and clock, the background context and
    // real clock stand in.
    auto [ctx, cancel] = wc::WithTimeout(lifecycle ? lifecycle : wc::Background(), d, clock ? *clock : wc::RealClock());
    return Deadline{ctx, cancel};
  }

  Result<backend::ProfileSummary> LookupFromManager(const wa::ContextPtr& c, const std::string& id) const {
    wa::RefPtr manager = c->LookupService(dbmanager::kServiceName);
    if (!manager) return zb::Fail(std::string(kErrNoManager));
    // One deadline covers both the Invoke and the wait in Final, so the two together get 10
    // seconds, not 10 each.
    Deadline d = WithTimeout(kLookupTimeout);
    domain::DbProfileLookupReq req;
    req.ID = id;
    auto wrap = [](const zb::Error& e) {
      // The manager's own text, without the runtime's marker of a handler
      // error, so the user reads what the manager said.
      std::string_view text = e.Text();
      // "wendrel.handler.error: X" thus reads "dbclient: profile_lookup: X". The error itself is
      // still wrapped, so its cause stays attached.
      if (text.starts_with(kHandlerErrorPrefix)) text.remove_prefix(kHandlerErrorPrefix.size());
      return zb::Fail(zb::Wrapf(e, "dbclient: profile_lookup: {}", text));
    };
    Result<wa::CallPtr> call = manager->Invoke(d.ctx, dbmanager::kCallProfileLookup, req);
    if (!call) return wrap(call.error());
    if (!*call) return wrap(zb::Error(std::string(kErrEmptyResult)));
    Result<zs::Any> v = (*call)->Final(d.ctx);
    if (!v) return wrap(v.error());
    Result<domain::DbProfileLookupResp> resp = DecodeInvokeResult<domain::DbProfileLookupResp>(*v);
    if (!resp) return wrap(resp.error());
    const domain::DbProfile& p = resp->Profile;
    return backend::ProfileSummary{p.ID, p.Backend, p.Endpoint, p.Database, p.TunnelRef, p.Username, p.AccessKey};
  }

  Result<backend::ProfileSummary> KeptLookup(const wa::ContextPtr& c, const std::string& id) {
    // Read before asking, so that a change while the call runs leaves what
    // it answered already out of date.
    const std::uint64_t revision = dbmanager::ProfilesRevision().load(std::memory_order_acquire);
    {
      std::lock_guard lk(looked_mu);
      // A kept profile counts only while the manager's revision is the one it was stored under.
      // With no revision stored yet the comparison is false and the manager is asked.
      if (looked_revision == revision) {
        if (auto it = looked.find(id); it != looked.end()) return it->second;
      }
    }
    Result<backend::ProfileSummary> p = LookupFromManager(c, id);
    if (p) {
      std::lock_guard lk(looked_mu);
      // The lock was free during the call, so the other lane may have stored a newer revision
      // meanwhile. Say this call read 7: if 6 is stored, the map is emptied and moves to 7; if 8
      // is stored, this answer is returned but not kept.
      if (!looked_revision || *looked_revision < revision) {
        looked.clear();
        looked_revision = revision;
      }
      if (looked_revision == revision) looked.insert_or_assign(id, *p);
    }
    return p;
  }

  Result<backend::ProfileSummary> Lookup(const wa::ContextPtr& c, const std::string& id) {
    Result<backend::ProfileSummary> p = options.lookup ? options.lookup(c, id) : KeptLookup(c, id);
    // A profile that cannot be found keeps no connection open.
    if (!p) pool->CloseProfile(id);
    return p;
  }

  Result<std::shared_ptr<backend::Conn>> GetConn(const backend::ProfileSummary& p, const std::string& db_key) {
    // The fingerprint is taken anew on each call, so a changed password is noticed although the
    // profile and database key are the same. The lambda holds references to this call's arguments
    // and must run before Get returns.
    return pool->Get(p.ID, db_key, Fingerprint(p), [&]() -> Result<std::shared_ptr<backend::Conn>> {
      // This context is cancelled as soon as the dial returns. A connection must therefore not
      // keep it for later operations, which bring contexts of their own.
      Deadline d = WithTimeout(kDialTimeout);
      return options.dial ? options.dial(d.ctx, p, db_key) : dial::DialBackendConn(d.ctx, p, db_key);
    });
  }

  // The caller check, the id check, the lookup and the connection shared
  // by the lane calls.
  struct Target {
    backend::ProfileSummary profile;
    std::shared_ptr<backend::Conn> conn;
  };
  // The order matters. The role comes first, so a caller without rights learns nothing about ids
  // or arguments; the checks of the arguments come before the lookup, so a bad request costs no
  // manager call and no dial.
  Result<Target> Prepare(const wa::ContextPtr& c, std::string_view call, const std::string& profile_id,
                         const std::string& path, const std::function<Status()>& checks = {}) {
    if (Status st = RequireAdminCaller(c); !st) return zb::Fail(st.error());
    // Trimming serves this test alone. The id goes on as it was sent, so one with a leading blank
    // passes here and then fails in the lookup as not found.
    if (TrimSpace(profile_id).empty()) return zb::Fail(ProfileRequired(call));
    if (checks) {
      if (Status st = checks(); !st) return zb::Fail(st.error());
    }
    Result<backend::ProfileSummary> p = Lookup(c, profile_id);
    if (!p) return zb::Fail(p.error());
    Result<std::shared_ptr<backend::Conn>> conn = GetConn(*p, DbKeyFor(*p, path));
    if (!conn) return zb::Fail(conn.error());
    // The key and the connection were worked out from *p above; moving it earlier would leave them
    // an emptied profile.
    return Target{std::move(*p), std::move(*conn)};
  }

  // Calls ----------------------------------------------------------------

  Result<domain::DbDialTestResp> HandleDialTest(const wa::ContextPtr& c, const domain::DbDialTestReq& req) {
    if (Status st = RequireAdminCaller(c); !st) return zb::Fail(st.error());
    if (TrimSpace(req.ProfileID).empty()) return zb::Fail(ProfileRequired(kCallDialTest));
    Result<backend::ProfileSummary> p = Lookup(c, req.ProfileID);
    if (!p) return zb::Fail(p.error());
    // The clock starts after the lookup, so the latency covers the dial and the ping, or just the
    // ping when the pool had a connection.
    const auto start = std::chrono::steady_clock::now();
    domain::DbDialTestResp out;
    auto finish = [&](const zb::Error* err, std::string version) {
      out.LatencyMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      if (err != nullptr) {
        std::string text = err->Text();
        // A text of 600 bytes becomes its first 512 and the 14-byte marker, 526 in all.
        if (text.size() > kMaxErrorBytes) text = text.substr(0, kMaxErrorBytes) + "...(truncated)";
        out.Error = std::move(text);
      } else {
        out.Ok = true;
        out.ServerVersion = std::move(version);
      }
      return out;
    };
    // Dial and ping failures are the test's outcome, not the call's.
    Result<std::shared_ptr<backend::Conn>> conn = GetConn(*p, DbKeyFor(*p, ""));
    if (!conn) return finish(&conn.error(), {});
    Deadline d = WithTimeout(kPingTimeout);
    Result<std::string> version = (*conn)->Ping(d.ctx);
    if (!version) return finish(&version.error(), {});
    return finish(nullptr, std::move(*version));
  }

  Result<domain::DbTreeResp> HandleTree(const wa::ContextPtr& c, const domain::DbTreeReq& req) {
    Result<Target> t = Prepare(c, kCallTree, req.ProfileID, req.Path);
    if (!t) return zb::Fail(t.error());
    Deadline d = WithTimeout(kOpTimeout);
    Result<backend::TreePage> page = t->conn->Tree(d.ctx, req.Path, req.Cursor);
    if (!page) return zb::Fail(page.error());
    domain::DbTreeResp out;
    out.Nodes = std::move(page->nodes);
    out.Cursor = std::move(page->cursor);
    out.HasMore = page->has_more;
    return out;
  }

  Result<domain::DbRows> HandleRead(const wa::ContextPtr& c, const domain::DbReadReq& req) {
    Result<Target> t = Prepare(c, kCallRead, req.ProfileID, req.Path);
    if (!t) return zb::Fail(t.error());
    const int limit = req.Limit <= 0 ? kDefaultReadLimit : req.Limit > kMaxReadLimit ? kMaxReadLimit : req.Limit;
    const int offset = req.Offset < 0 ? 0 : req.Offset;
    Deadline d = WithTimeout(kOpTimeout);
    return t->conn->Read(d.ctx, req.Path, limit, offset);
  }

  Result<domain::DbRows> HandleQuery(const wa::ContextPtr& c, const domain::DbQueryReq& req) {
    // A query has no path, so it runs on the profile's own database. The path-based calls may pick
    // another.
    Result<Target> t = Prepare(c, kCallQuery, req.ProfileID, "");
    if (!t) return zb::Fail(t.error());
    Deadline d = WithTimeout(kOpTimeout);
    return t->conn->Query(d.ctx, req.Text, req.Mode.empty() ? std::string("auto") : req.Mode);
  }

  Result<domain::DbDescribeResp> HandleDescribe(const wa::ContextPtr& c, const domain::DbDescribeReq& req) {
    // Describe needs its path, so a blank one is refused here, before the profile is looked up.
    Result<Target> t = Prepare(c, kCallDescribe, req.ProfileID, req.Path, [&]() -> Status {
      if (TrimSpace(req.Path).empty()) return zb::Fail(std::string(kErrDescribePath));
      return {};
    });
    if (!t) return zb::Fail(t.error());
    // Describing is an extra interface that a connection may implement; the cast answers null for
    // kinds that don't.
    auto* describer = dynamic_cast<backend::Describer*>(t->conn.get());
    if (describer == nullptr) {
      return zb::Fail(fmt::format(fmt::runtime(kErrNoDescribe), zb::Quote(t->profile.Backend)));
    }
    Deadline d = WithTimeout(kOpTimeout);
    return describer->Describe(d.ctx, req.Path);
  }

  // The lane calls' steps for an object store.
  struct Storage {
    Target target;
    // Points into the connection that target owns, so it must not be used after target is gone.
    backend::ObjectStorage* store;
  };
  Result<Storage> RequireStorage(const wa::ContextPtr& c, std::string_view call, const std::string& profile_id,
                                 const std::function<Status()>& checks = {}) {
    Result<Target> t = Prepare(c, call, profile_id, "", checks);
    if (!t) return zb::Fail(t.error());
    auto* store = dynamic_cast<backend::ObjectStorage*>(t->conn.get());
    if (store == nullptr) return zb::Fail(fmt::format(fmt::runtime(kErrNoStorage), zb::Quote(t->profile.Backend)));
    // Moving the target moves the shared pointer, not the connection itself, so store stays valid.
    return Storage{std::move(*t), store};
  }

  Result<domain::DbObjectListResp> HandleObjectList(const wa::ContextPtr& c, const domain::DbObjectListReq& req) {
    Result<Storage> s = RequireStorage(c, kCallObjectList, req.ProfileID);
    if (!s) return zb::Fail(s.error());
    const int limit = req.Limit <= 0 ? kDefaultListLimit : req.Limit > kMaxListLimit ? kMaxListLimit : req.Limit;
    Deadline d = WithTimeout(kOpTimeout);
    Result<backend::ObjectPage> page = s->store->ObjectList(d.ctx, req.Path, req.Cursor, limit);
    if (!page) return zb::Fail(page.error());
    domain::DbObjectListResp out;
    out.Entries = std::move(page->entries);
    out.Cursor = std::move(page->cursor);
    out.HasMore = page->has_more;
    return out;
  }

  Result<domain::DbObjectReadResp> HandleObjectRead(const wa::ContextPtr& c, const domain::DbObjectReadReq& req) {
    Result<Storage> s = RequireStorage(c, kCallObjectRead, req.ProfileID);
    if (!s) return zb::Fail(s.error());
    Deadline d = WithTimeout(kOpTimeout);
    Result<backend::ObjectContent> got = s->store->ObjectRead(d.ctx, req.Path, kObjectByteCap);
    if (!got) return zb::Fail(got.error());
    domain::DbObjectReadResp out;
    out.Content = zb::Base64Encode(got->bytes);
    // The length of the bytes returned, not of the stored object: for a truncated object it is the
    // cap, and Truncated tells the two apart.
    out.Size = static_cast<std::int64_t>(got->bytes.size());
    out.Truncated = got->truncated;
    out.ContentType = std::move(got->content_type);
    out.Modified = std::move(got->modified);
    return out;
  }

  Result<domain::DbObjectWriteResp> HandleObjectWrite(const wa::ContextPtr& c, const domain::DbObjectWriteReq& req) {
    // Filled by the check below, so the content is decoded once: there to validate it, and here
    // for the write.
    std::string bytes;
    Result<Storage> s = RequireStorage(c, kCallObjectWrite, req.ProfileID, [&]() -> Status {
      if (req.Content.empty()) return zb::Fail("dbclient.object_write: content is required");
      std::optional<std::string> decoded = zb::Base64Decode(req.Content);
      if (!decoded) return zb::Fail("dbclient.object_write: decode base64: illegal base64 data");
      // The cap is inclusive: 52,428,800 decoded bytes pass, one more is refused before any lookup
      // or dial.
      if (static_cast<std::int64_t>(decoded->size()) > kObjectByteCap) {
        return zb::Fail(fmt::format("dbclient.object_write: payload exceeds {}-byte cap", kObjectByteCap));
      }
      bytes = std::move(*decoded);
      return {};
    });
    if (!s) return zb::Fail(s.error());
    Deadline d = WithTimeout(kOpTimeout);
    Result<std::int64_t> n = s->store->ObjectWrite(d.ctx, req.Path, req.ContentType, bytes);
    if (!n) return zb::Fail(n.error());
    domain::DbObjectWriteResp out;
    out.Size = *n;
    return out;
  }

  Result<domain::DbObjectDeleteResp> HandleObjectDelete(const wa::ContextPtr& c, const domain::DbObjectDeleteReq& req) {
    Result<Storage> s = RequireStorage(c, kCallObjectDelete, req.ProfileID);
    if (!s) return zb::Fail(s.error());
    Deadline d = WithTimeout(kOpTimeout);
    if (Status st = s->store->ObjectDelete(d.ctx, req.Path); !st) return zb::Fail(st.error());
    return domain::DbObjectDeleteResp{};
  }

  Result<domain::DbObjectMkdirResp> HandleObjectMkdir(const wa::ContextPtr& c, const domain::DbObjectMkdirReq& req) {
    Result<Storage> s = RequireStorage(c, kCallObjectMkdir, req.ProfileID, [&]() -> Status {
      if (TrimSpace(req.Name).empty()) return zb::Fail("dbclient.object_mkdir: name is required");
      return {};
    });
    if (!s) return zb::Fail(s.error());
    Deadline d = WithTimeout(kOpTimeout);
    if (Status st = s->store->ObjectMkdir(d.ctx, req.ParentPath, req.Name); !st) return zb::Fail(st.error());
    return domain::DbObjectMkdirResp{};
  }

  Result<domain::DbObjectStatResp> HandleObjectStat(const wa::ContextPtr& c, const domain::DbObjectStatReq& req) {
    Result<Storage> s = RequireStorage(c, kCallObjectStat, req.ProfileID);
    if (!s) return zb::Fail(s.error());
    Deadline d = WithTimeout(kOpTimeout);
    Result<backend::ObjectInfo> info = s->store->ObjectStat(d.ctx, req.Path);
    if (!info) return zb::Fail(info.error());
    domain::DbObjectStatResp out;
    out.Size = info->size;
    out.IsDir = info->is_dir;
    out.Modified = std::move(info->modified);
    out.ContentType = std::move(info->content_type);
    return out;
  }

  Result<domain::DbCloseResp> HandleClose(const wa::ContextPtr& c, const domain::DbCloseReq& req) {
    if (Status st = RequireAdminCaller(c); !st) return zb::Fail(st.error());
    // Neither the id nor the profile's existence is checked, so closing an unknown or empty id
    // succeeds too.
    pool->CloseProfile(req.ProfileID);
    return domain::DbCloseResp{};
  }
};

Actor::Actor(Options options) : state_(std::make_shared<State>()) { state_->options = std::move(options); }
Actor::~Actor() = default;

std::shared_ptr<wa::Actor> NewActor() { return std::make_shared<Actor>(); }

// The steps build on one another: lifecycle, clock and pool are ready before a handler that uses
// them is registered, the lane's loop before the calls that name it, and the service is exposed
// last, when its calls are all in place.
Status Actor::OnStart(const wa::ContextPtr& ctx) {
  const std::shared_ptr<State> s = state_;
  // Pages of rows are this actor's largest answers; they are written
  // straight from their cells.
  InstallRowsJSONWriter();
  s->lifecycle = ctx->Lifecycle();
  s->clock = ctx->Clock();
  // A pool from an earlier start is kept, along with the clock it was made with.
  if (!s->pool) {
    Pool::Now now = s->options.now ? s->options.now : [] { return std::chrono::steady_clock::now(); };
    s->pool = std::make_unique<Pool>(std::move(now));
  }
  if (Status st = ctx->RegisterLoop(kExecLane, wa::kStateful); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "dbclient: register exec loop: {}", st.error().Text()));
  }
  using C = const wa::ContextPtr&;
  // Calls without a loop of their own stay on the owner lane, so a connection test or a close does
  // not queue behind a 30-second query on the exec lane.
  const wa::RegisterOptions owner{wa::WithVisibility(wa::kVisibilityAdmin)};
  const wa::RegisterOptions lane{wa::WithVisibility(wa::kVisibilityAdmin), wa::WithLoop(std::string(kExecLane))};
  struct Row {
    std::string_view call_id, what;
    wa::Handler handler;
    wa::RegisterOptions options;
  };
  const Row rows[] = {
      {kCallDialTest, "dial_test", [s](C c, domain::DbDialTestReq r) { return s->HandleDialTest(c, r); }, owner},
      {kCallTree, "tree", [s](C c, domain::DbTreeReq r) { return s->HandleTree(c, r); }, lane},
      {kCallRead, "read", [s](C c, domain::DbReadReq r) { return s->HandleRead(c, r); }, lane},
      {kCallQuery, "query", [s](C c, domain::DbQueryReq r) { return s->HandleQuery(c, r); }, lane},
      {kCallDescribe, "describe", [s](C c, domain::DbDescribeReq r) { return s->HandleDescribe(c, r); }, lane},
      {kCallClose, "close", [s](C c, domain::DbCloseReq r) { return s->HandleClose(c, r); }, owner},
      {kCallObjectList, "object_list", [s](C c, domain::DbObjectListReq r) { return s->HandleObjectList(c, r); }, lane},
      {kCallObjectRead, "object_read", [s](C c, domain::DbObjectReadReq r) { return s->HandleObjectRead(c, r); }, lane},
      {kCallObjectWrite, "object_write", [s](C c, domain::DbObjectWriteReq r) { return s->HandleObjectWrite(c, r); },
       lane},
      {kCallObjectDelete, "object_delete",
       [s](C c, domain::DbObjectDeleteReq r) { return s->HandleObjectDelete(c, r); }, lane},
      {kCallObjectMkdir, "object_mkdir", [s](C c, domain::DbObjectMkdirReq r) { return s->HandleObjectMkdir(c, r); },
       lane},
      {kCallObjectStat, "object_stat", [s](C c, domain::DbObjectStatReq r) { return s->HandleObjectStat(c, r); }, lane},
  };
  // The first refusal ends the start, with the call's short name in the error; the service is then
  // not exposed.
  for (const Row& r : rows) {
    if (Status st = ctx->Register(r.call_id, r.handler, r.options); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "dbclient: register {}: {}", r.what, st.error().Text()));
    }
  }
  if (Status st = ctx->RegisterDomain(kServiceName).Expose(); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "dbclient: expose: {}", st.error().Text()));
  }
  return {};
}

// The pool is null when OnStart did not get as far as making it, and stopping then succeeds with
// nothing to close.
Status Actor::OnStop(const wa::ContextPtr&) { return state_->pool ? state_->pool->CloseAll() : Status{}; }

}  // namespace quillnest::dbclient
