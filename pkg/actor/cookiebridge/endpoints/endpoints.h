// What the cookie bridge's HTTP endpoints do, apart from any socket: the
// pairing-token check, the waiting import requests, the conversion of the
// cookies a paired browser extension pushes, the "/pending" and "/push"
// answers, and the tool server's JSON-RPC messages ("/mcp").
//
// Guarantees:
//   - the token is compared in constant time over its whole length, and an
//     empty token never matches;
//   - a pushed cookie is kept only when its domain is the request's domain
//     (after trimming, one leading dot dropped and lower case); cookie values
//     never reach a tool result, only counts and domain names;
//   - an import request's outcome is delivered once: a second push is
//     imported and answered but reaches nobody, and an outcome offered after
//     the request ended is dropped;
//   - a waiting "import_site" ends as soon as its client closes the
//     connection or cancels the call ("notifications/cancelled"), and is no
//     longer offered to the extension.
//
// Concurrency: `PendingRegistry` guards its entries with its own mutex,
// held only inside its operations; callbacks run with no lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/browser_cookie.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::cookiebridge {

inline constexpr std::size_t kMaxPushBody = 32u << 20;  // 32 MiB
inline constexpr int kPollAfterSeconds = 3;
inline constexpr int kDefaultWaitSeconds = 120;
inline constexpr int kMaxWaitSeconds = 600;
inline constexpr std::string_view kServerName = "cookiebridge";
inline constexpr std::string_view kServerVersion = "1.0.0";

using CookieMap = std::map<std::string, std::vector<domain::BrowserCookieEntry>>;

// Tells the side that answers a request that its client went away (closed
// or reset the connection) before the answer. Safe from any thread; a
// function set after the client went runs at once, and runs at most once.
class Hangup {
 public:
  void OnHangup(std::function<void()> fn);
  void Fire();

 private:
  std::mutex mu_;
  bool fired_ = false;        // guarded by mu_
  std::function<void()> fn_;  // guarded by mu_
};

// One HTTP request as the endpoints see it.
struct Request {
  std::string method;
  std::string path;   // without the query
  std::string query;  // after "?", undecoded
  std::string authorization, pairing_token_header;
  std::string body;
  bool body_too_large = false;     // the body was cut at kMaxPushBody
  std::string body_error;          // why the body could not be read, if it could not
  std::shared_ptr<Hangup> hangup;  // fired when the client leaves unanswered; may be null
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};
using Respond = std::function<void(Response)>;

// The candidate token of a request: "Authorization" (less an exact "Bearer "
// prefix), else "X-Pairing-Token", else the first "token" query value.
std::string CandidateToken(const Request& req);
// Constant-time equality of two non-empty tokens of the same length.
bool TokenMatches(std::string_view candidate, std::string_view token);

std::string NormalizeCookieDomain(std::string_view domain);

// One cookie as the extension reads it.
struct ChromeCookie {
  std::string Domain, Name, Value, Path;
  bool Secure = false, HTTPOnly = false;
  std::string SameSite;
  double ExpirationDate = 0;
  bool HostOnly = false, Session = false;
  std::string PartitionKeyJSON;
};
ZARVO_RECORD_DECLARE(ChromeCookie);

struct Converted {
  CookieMap cookies;  // by normalised domain
  int skipped = 0;
};
// Keeps the cookies of `filter` (all when empty) as cookie entries; cookies
// without an expiry last 30 days from `now`.
Converted ConvertChromeCookies(const std::vector<ChromeCookie>& cookies, std::string_view filter,
                               zarvo::base::Time now);

// The wait of an import request: 120 s below 1, at most 600 s.
int WaitSeconds(std::int64_t asked);

struct PendingRequest {
  std::string ID;
  std::string Domain;
  std::string InstanceID;
  zarvo::base::Time CreatedAt;
};
ZARVO_RECORD_DECLARE(PendingRequest);

struct PushOutcome {
  std::int64_t imported = 0;
  int skipped = 0;
  std::vector<std::string> domains;
  std::optional<zarvo::base::Error> err;
};

// The import requests that wait for the extension; none is stored.
class PendingRegistry {
 public:
  // A new request "cb-<unix second>-<n>"; `on_outcome` gets the first
  // outcome offered for it.
  // `call_key` names the tool call that waits on it (empty for none).
  PendingRequest Add(std::string domain, std::string instance_id, std::function<void(PushOutcome)> on_outcome,
                     std::string call_key = "");
  // The request the tool call `call_key` waits on, when exactly one does.
  std::optional<std::string> FindByCall(const std::string& call_key) const;
  std::vector<PendingRequest> List() const;
  std::optional<PendingRequest> Get(const std::string& id) const;
  void Remove(const std::string& id);
  // Hands the outcome to the request's waiter unless one was handed over
  // already or the request is gone; never waits.
  void Offer(const std::string& id, PushOutcome outcome);

 private:
  struct Entry {
    PendingRequest req;
    std::function<void(PushOutcome)> on_outcome;  // null once used
    std::string call_key;
  };
  mutable std::mutex mu_;
  std::int64_t next_id_ = 0;              // guarded by mu_
  std::map<std::string, Entry> entries_;  // guarded by mu_
};

// The bridge side the endpoints call.
class Bridge {
 public:
  virtual ~Bridge();
  // Imports into the instance; the number imported.
  virtual zarvo::base::Result<std::int64_t> Import(const std::string& instance_id, const CookieMap& cookies) = 0;
  // The id of the instance named `want` (id or name), or of the only one.
  virtual zarvo::base::Result<std::string> ResolveInstance(const std::string& want) = 0;
  virtual bool Listening() = 0;
  virtual std::string Addr() = 0;
};

// "/pending".
Response HandlePending(const PendingRegistry& pending);
// "/push", with the import done by `bridge`.
Response HandlePush(const Request& req, PendingRegistry& pending, Bridge& bridge);

// Runs `job` away from the listener (a waiting import must not hold it up)
// and arms timers.
struct Scheduler {
  std::function<void(std::function<void()>)> go;
  // Calls the function after the seconds, unless the returned stop ran.
  std::function<std::function<void()>(int seconds, std::function<void()>)> after;
};

// "/mcp": one JSON-RPC message (or batch) of the streamable HTTP transport.
void HandleMcp(const Request& req, PendingRegistry& pending, Bridge& bridge, const Scheduler& sched, Respond respond);

}  // namespace quillnest::cookiebridge
