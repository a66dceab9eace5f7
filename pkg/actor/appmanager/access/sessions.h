// The table of view sessions: issued, resolved and revoked at a given
// time. Sessions live in memory only and are signed with the registry's
// key of this run. Not synchronised: the registry's mutex guards it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "pkg/actor/appmanager/access/token.h"
#include "pkg/actor/appmanager/state/records.h"
#include "zarvo/base/error.h"

namespace quillnest::appmanager::access {

inline constexpr std::int64_t kSessionTTLSeconds = 86400;
inline constexpr std::string_view kErrSessionExpired = "appmanager: session token expired";
inline constexpr std::string_view kErrSessionNotFound = "appmanager: app session not found";
inline constexpr std::string_view kErrSessionNonce = "appmanager: session nonce mismatch";
inline constexpr std::string_view kErrSessionStale = "appmanager: [generation_stale] session generation stale";

// "builtin" and "project" stand; every other origin is "user".
std::string NormalizeOrigin(std::string_view origin);

class SessionTable {
 public:
  explicit SessionTable(std::string key) : key_(std::move(key)) {}

  // A new session for the app's view, expiring a day after `now_unix`, and
  // its token. Expired sessions are swept out first, so the table holds no
  // more than a day's issues.
  zarvo::base::Result<std::pair<Session, std::string>> Create(std::string app_id, std::string view_id,
                                                              std::string agent_id, std::string_view origin,
                                                              std::int64_t generation, std::int64_t now_unix);
  // The stored session a token names, when it is signed, unexpired, known,
  // of the same nonce and of the app's current generation (`records` holds
  // the generations; an app without a record skips that check).
  zarvo::base::Result<Session> Resolve(std::string_view token, const state::RecordTable& records,
                                       std::int64_t now_unix) const;
  // Forgets the session a signed token names, expired or stale alike.
  zarvo::base::Status Revoke(std::string_view token);
  // Forgets every session of the app.
  void DropApp(std::string_view app_id);

  const std::string& Key() const { return key_; }
  std::size_t size() const { return sessions_.size(); }

 private:
  void SweepExpired(std::int64_t now_unix);

  const std::string key_;
  std::map<std::string, Session, std::less<>> sessions_;
};

}  // namespace quillnest::appmanager::access
