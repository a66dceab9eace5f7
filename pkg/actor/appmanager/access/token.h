// The signed tokens of the app registry: view sessions and app-to-app route
// tokens share one envelope, the compact JSON of the payload and its
// HMAC-SHA256 under the registry's key, each in unpadded base64url, joined
// by ".". The key is drawn at every start, so no token outlives the process
// that issued it. Pure functions: no state, no locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::appmanager::access {

inline constexpr std::string_view kErrKeyNotInitialized = "appmanager: signing key not initialized";
inline constexpr std::string_view kErrMalformedToken = "appmanager: malformed token";
inline constexpr std::string_view kErrInvalidSignature = "appmanager: invalid token signature";

// One view session; the same record is the session token's payload.
struct Session {
  std::string ID;               // "sid": a random version 4 UUID
  std::string AppID;            // "app"
  std::string ViewID;           // "view"
  std::string AgentID;          // "agent", left out when empty
  std::string ProjectID;        // "proj", left out when empty
  std::string Origin;           // "origin": "builtin", "project" or "user"
  std::int64_t ExpiresAt = 0;   // "exp": Unix seconds
  std::string Nonce;            // "nonce": 32 lowercase hex digits
  std::int64_t Generation = 0;  // "gen": the app record's generation at issue
};

// Consent for one callable of one target app, for a few minutes.
struct RouteToken {
  std::string SourceAppID;     // "src"
  std::string TargetAppID;     // "dst"
  std::string Callable;        // "fn"
  std::int64_t ExpiresAt = 0;  // "exp": Unix seconds
};

// HMAC-SHA256 of `data` under `key` (32 bytes).
std::string NewSignedMAC(std::string_view key, std::string_view data);
std::string EncodeSignedToken(std::string_view payload, std::string_view mac);
// The payload bytes exactly as the token carries them, once the MAC over
// them checks out (compared in constant time).
zarvo::base::Result<std::string> DecodeAndVerify(std::string_view token, std::string_view key);

// 16 random bytes as 32 lowercase hexadecimal digits.
zarvo::base::Result<std::string> NewSessionNonce();

zarvo::base::Result<std::string> IssueSessionToken(std::string_view key, const Session& session);
zarvo::base::Result<Session> ParseSessionToken(std::string_view token, std::string_view key);

zarvo::base::Result<std::string> IssueRouteToken(std::string_view key, const RouteToken& route);
zarvo::base::Result<RouteToken> ParseRouteToken(std::string_view token, std::string_view key);

}  // namespace quillnest::appmanager::access
