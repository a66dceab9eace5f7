// Signed tokens: the access tokens of signed-in users and the session tokens
// of the glasses link (JSON Web Tokens signed with HMAC-SHA-256 under one
// installation secret), and the opaque refresh tokens the user accounts
// service stores itself.
//
// Every part of the system that accepts tokens builds its Manager from
// DefaultJWTConfig, so they all sign and accept the same tokens.
//
// What Verify accepts, and why it is strict:
//   - only "alg" "HS256": a header naming "none", an RSA key or another HMAC
//     width is refused, so an attacker cannot choose how a token is checked;
//   - the signature, compared in constant time;
//   - "exp" must be present and in the future, "nbf" (when present) must
//     have passed; no leeway;
//   - "iss" must be the configured issuer, so tokens of another installation
//     that happens to share a secret are refused;
//   - a scoped token (one carrying "scope" or "kind", such as a glasses
//     session token) is not an access token.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/secret_env.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"

namespace quillnest::auth {

using zarvo::base::Error;
using zarvo::base::Result;
using zarvo::base::Time;

// Fixed errors; callers compare with Is().
extern const Error& kErrInvalidToken;  // "auth: invalid token"
extern const Error& kErrTokenExpired;  // "auth: token expired"

inline constexpr std::string_view kDefaultIssuer = "quillnest";
inline constexpr std::chrono::seconds kDefaultExpiry{2 * 60 * 60};
inline constexpr std::chrono::seconds kDefaultRefreshExpiry{30 * 24 * 60 * 60};
inline constexpr std::chrono::seconds kDefaultGlassTTL{300};
// The shortest signing key accepted: a shorter HMAC key is guessable.
inline constexpr std::size_t kMinSecretBytes = 32;

inline constexpr std::string_view kSecretEnv = util::kJWTSecretEnv;
inline constexpr std::string_view kSecretFileName = "jwt-secret";
inline constexpr std::string_view kGlassScope = "glass";
inline constexpr std::string_view kGlassKind = "glass";

struct JWTConfig {
  std::string Secret;  // the HMAC key, used byte for byte
  std::string Issuer;
  std::chrono::seconds ExpiryTime{0};     // access token lifetime
  std::chrono::seconds RefreshExpiry{0};  // refresh token lifetime
};

// The registered claims both token kinds carry. Absent times are nullopt.
struct RegisteredClaims {
  std::string Issuer;                     // "iss"
  std::string Subject;                    // "sub"
  std::vector<std::string> Audience;      // "aud", omitted when empty
  std::optional<std::int64_t> ExpiresAt;  // "exp", seconds since 1970
  std::optional<std::int64_t> NotBefore;  // "nbf"
  std::optional<std::int64_t> IssuedAt;   // "iat"
  std::string ID;                         // "jti", omitted when empty

  friend bool operator==(const RegisteredClaims&, const RegisteredClaims&) = default;
};

// Claims of a user access token.
struct Claims {
  RegisteredClaims Registered;
  std::string UserID;              // "uid"
  std::string Username;            // "usr"
  std::vector<std::string> Roles;  // "rol", written null when empty
  // "gen": the account's generation when the token was issued (left out
  // when 0). The accounts service advances it when the account is removed,
  // disabled, given other roles or a new password, which retires every
  // token issued before (account_ledger.h).
  std::int64_t Generation = 0;

  friend bool operator==(const Claims&, const Claims&) = default;
};

// Claims of a glasses session token; "sub" is the session id.
struct GlassClaims {
  RegisteredClaims Registered;
  std::string Scope;      // "scope"
  std::string Kind;       // "kind"
  std::string SessionID;  // "sid"
  std::string DeviceID;   // "did"

  friend bool operator==(const GlassClaims&, const GlassClaims&) = default;
};

// Issue fills the access token and its (untruncated) expiry; the user
// accounts service adds the refresh token.
struct TokenPair {
  std::string AccessToken;
  std::string RefreshToken;
  Time ExpiresAt;
};

struct GlassTokenPair {
  std::string Token;
  Time ExpiresAt;
};

// Signs and verifies tokens under one configuration. Immutable after
// construction: safe to use from any number of threads at once.
class Manager {
 public:
  using NowFunc = std::function<Time()>;

  // `now` is the clock the token times are read from (tests pass a fixed
  // one); empty means the system clock.
  explicit Manager(JWTConfig cfg, NowFunc now = {});

  // An access token for the user carrying the account's `generation`;
  // "auth: sign token: %w" on failure.
  Result<TokenPair> Issue(std::string_view user_id, std::string_view username, const std::vector<std::string>& roles,
                          std::int64_t generation = 0) const;
  // The claims of a valid access token; on failure kErrTokenExpired, or
  // kErrInvalidToken (possibly wrapped with the reason).
  Result<Claims> Verify(std::string_view token) const;

  // 32 random bytes as 64 lower-case hexadecimal digits. A failing random
  // source ends the process.
  std::string IssueRefreshToken() const;
  std::chrono::seconds RefreshExpiryTime() const { return cfg_.RefreshExpiry; }
  std::chrono::seconds ExpiryTime() const { return cfg_.ExpiryTime; }

  // A glasses session token living `ttl` (300 s when ttl <= 0).
  Result<GlassTokenPair> IssueGlass(std::string_view session_id, std::string_view device_id,
                                    std::chrono::seconds ttl) const;
  // The claims of a valid glasses token: as Verify, and the token must carry
  // scope and kind "glass" and a session id.
  Result<GlassClaims> VerifyGlass(std::string_view token) const;

 private:
  Time Now() const;

  const JWTConfig cfg_;
  const NowFunc now_;
};

// The installation's defaults. The secret is worked out once per process on
// the first call (LoadOrGenerateSecret over the configured data folder); every
// later call returns the same one.
JWTConfig DefaultJWTConfig();

// Works out the secret:
//   1. QUILLNEST_JWT_SECRET when it holds at least kMinSecretBytes bytes (a
//      shorter one is refused with a warning on standard error);
//   2. else the content of <data_dir>/jwt-secret, unchanged, when it holds at
//      least kMinSecretBytes bytes;
//   3. else 32 fresh random bytes as 64 hexadecimal digits, written to that
//      file with mode 0600 (the folder is created with mode 0700). When the
//      file cannot be written a warning is printed and the secret lives only
//      as long as the process.
std::string LoadOrGenerateSecret(const std::string& data_dir);

}  // namespace quillnest::auth
