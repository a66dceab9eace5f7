// The compact JSON Web Token form (header.claims.signature, each part
// base64url without padding), HMAC-SHA-256 through OpenSSL, claims read
// with Boost.JSON, and the installation secret.
#include "pkg/auth/jwt.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "pkg/config/config.h"
#include "zarvo/base/text.h"

namespace quillnest::auth {

namespace zb = zarvo::base;
namespace json = boost::json;

// Makes and checks signed tokens of two kinds, access and glass, and finds the secret they are
// signed with. Issuing builds the claims text member by member and hands it to Compact, which
// encodes and signs it. Verifying runs the other way: Parse checks form, algorithm, signature,
// times and issuer, then Verify or VerifyGlass reads the claims of its own kind. Both kinds share
// one key and one issuer, so only the scope and kind claims keep them apart. DefaultJWTConfig
// supplies a secret from the environment, the data folder or the random generator, in that order.
const Error& kErrInvalidToken = *new Error("auth: invalid token");
// Never deleted, so code that runs during static destruction can still compare against it.
const Error& kErrTokenExpired = *new Error("auth: token expired");

namespace {

constexpr std::string_view kHeaderHS256 = R"({"alg":"HS256","typ":"JWT"})";
constexpr std::string_view kAlgHS256 = "HS256";

// The reasons a token is refused, appended to the invalid-token error.
constexpr std::string_view kMalformedSegments = "token is malformed: token contains an invalid number of segments";
constexpr std::string_view kMalformedHeader = "token is malformed: could not JSON decode header";
constexpr std::string_view kMalformedClaims = "token is malformed: could not JSON decode claim";
constexpr std::string_view kMalformedSignature = "token is malformed: could not base64 decode signature";
constexpr std::string_view kBadSignature = "token signature is invalid: signature is invalid";
constexpr std::string_view kMissingExp =
    "token has invalid claims: token is missing required claim: exp claim is required";
constexpr std::string_view kNotValidYet = "token has invalid claims: token is not valid yet";
constexpr std::string_view kBadIssuer = "token has invalid claims: token has invalid issuer";
constexpr std::string_view kScopedToken = "token has invalid claims: a scoped token is not an access token";

// Gives texts such as "auth: invalid token: token signature is invalid: signature is invalid".
Error Invalid(std::string_view reason) {
  return zb::Wrapf(kErrInvalidToken, "{}: {}", kErrInvalidToken.Text(), reason);
}

[[noreturn]] void Fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

std::string Hex(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

// 32 random bytes as hexadecimal; a failing generator ends the process with
// `what` and OpenSSL's reason.
std::string RandomHex32(std::string_view what) {
  unsigned char buf[32];
  if (RAND_bytes(buf, sizeof buf) != 1) Fatal(fmt::format("{}: RAND_bytes failed", what));
  return Hex(buf, sizeof buf);
}

// Returns the raw 32-byte MAC, or an empty string when HMAC fails; Compact and Parse both treat
// empty as a failure.
std::string Sign(std::string_view key, std::string_view signing_input) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac, &len) == nullptr) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(mac), len);
}

// Writing -------------------------------------------------------------------

void Key(std::string& out, std::string_view key) {
  if (out.size() > 1) out += ',';
  zb::AppendJSONQuoted(out, key);
  out += ':';
}

void StringMember(std::string& out, std::string_view key, std::string_view value) {
  Key(out, key);
  zb::AppendJSONQuoted(out, value);
}

void StringList(std::string& out, const std::vector<std::string>& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    zb::AppendJSONQuoted(out, values[i]);
  }
  out += ']';
}

// Registered claims in their fixed order; empty optional ones left out.
void WriteRegistered(std::string& out, const RegisteredClaims& c) {
  StringMember(out, "iss", c.Issuer);
  StringMember(out, "sub", c.Subject);
  if (!c.Audience.empty()) {
    Key(out, "aud");
    StringList(out, c.Audience);
  }
  // The comma operator keeps the key and its value in one statement under the if; split in two
  // without braces, the value would be written even when the claim is absent.
  if (c.ExpiresAt) Key(out, "exp"), out += std::to_string(*c.ExpiresAt);
  if (c.NotBefore) Key(out, "nbf"), out += std::to_string(*c.NotBefore);
  if (c.IssuedAt) Key(out, "iat"), out += std::to_string(*c.IssuedAt);
  if (!c.ID.empty()) StringMember(out, "jti", c.ID);
}

// The signature covers the encoded header, the dot and the encoded claims exactly as they appear
// in the token, which is the text Parse signs again.
std::string Compact(std::string_view key, std::string_view claims_json) {
  std::string token = zb::Base64UrlEncode(kHeaderHS256);
  token += '.';
  token += zb::Base64UrlEncode(claims_json);
  const std::string sig = Sign(key, token);
  if (sig.empty()) return {};
  token += '.';
  token += zb::Base64UrlEncode(sig);
  return token;
}

// Reading -------------------------------------------------------------------

std::optional<std::string> ReadString(const json::object& o, std::string_view key, bool& ok) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    ok = false;
    return std::nullopt;
  }
  return std::string(v->get_string());
}

// Accepts whole numbers up to INT64_MAX and also fractional ones, which are cut towards zero:
// 1700000000.9 becomes 1700000000. Verify reads the generation through it too.
std::optional<std::int64_t> ReadTime(const json::object& o, std::string_view key, bool& ok) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v->get_uint64());
  }
  // The bounds lie just inside the 64-bit range, about 9.223e18, because converting a double
  // beyond it to an integer is undefined.
  if (v->is_double() && v->get_double() > -9.2e18 && v->get_double() < 9.2e18) {
    return static_cast<std::int64_t>(v->get_double());
  }
  ok = false;
  return std::nullopt;
}

// A text or a list of texts, as the audience claim may be written.
std::vector<std::string> ReadStrings(const json::object& o, std::string_view key, bool& ok) {
  std::vector<std::string> out;
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return out;
  if (v->is_string()) {
    out.emplace_back(v->get_string());
    return out;
  }
  if (!v->is_array()) {
    ok = false;
    return out;
  }
  for (const json::value& e : v->get_array()) {
    if (!e.is_string()) {
      ok = false;
      return {};
    }
    out.emplace_back(e.get_string());
  }
  return out;
}

RegisteredClaims ReadRegistered(const json::object& o, bool& ok) {
  RegisteredClaims c;
  c.Issuer = ReadString(o, "iss", ok).value_or("");
  c.Subject = ReadString(o, "sub", ok).value_or("");
  c.Audience = ReadStrings(o, "aud", ok);
  c.ExpiresAt = ReadTime(o, "exp", ok);
  c.NotBefore = ReadTime(o, "nbf", ok);
  c.IssuedAt = ReadTime(o, "iat", ok);
  c.ID = ReadString(o, "jti", ok).value_or("");
  return c;
}

// Checks the header, the signature, the time claims and the issuer of a
// compact token and returns its claims object.
Result<json::object> Parse(std::string_view token, std::string_view key, std::string_view issuer,
                           std::int64_t now_unix) {
  const std::size_t d1 = token.find('.');
  // Exactly two dots are wanted. In a.b.c they are at 1 and 3; with no dot at all d2 stays npos,
  // and a third dot is refused too.
  const std::size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return zb::Fail(Invalid(kMalformedSegments));
  }
  const std::string_view header_part = token.substr(0, d1);
  const std::string_view claims_part = token.substr(d1 + 1, d2 - d1 - 1);
  const std::string_view sig_part = token.substr(d2 + 1);

  std::optional<std::string> header_bytes = zb::Base64UrlDecode(header_part);
  if (!header_bytes) return zb::Fail(Invalid(kMalformedHeader));
  boost::system::error_code ec;
  json::value header = json::parse(*header_bytes, ec);
  if (ec || !header.is_object()) return zb::Fail(Invalid(kMalformedHeader));
  const json::value* alg = header.get_object().if_contains("alg");
  std::string alg_text;
  if (alg != nullptr && alg->is_string()) {
    alg_text = std::string(alg->get_string());
  } else if (alg != nullptr) {
    // A value that is not text is written out only for the error message. A missing alg leaves the
    // text empty, and both cases fail the comparison below.
    alg_text = json::serialize(*alg);
  }
  if (alg_text != kAlgHS256) {
    return zb::Fail(Invalid(fmt::format("auth: unexpected signing method: {}", alg_text)));
  }

  std::optional<std::string> sig = zb::Base64UrlDecode(sig_part);
  if (!sig) return zb::Fail(Invalid(kMalformedSignature));
  const std::string want = Sign(key, token.substr(0, d2));
  // An empty result means HMAC failed, and without this test it would equal an empty signature.
  // The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both;
  // its time does not depend on where they differ.
  if (want.empty() || want.size() != sig->size() || CRYPTO_memcmp(want.data(), sig->data(), want.size()) != 0) {
    return zb::Fail(Invalid(kBadSignature));
  }

  // Claims are decoded only after the signature has matched, so the text parsed here was signed
  // with this key.
  std::optional<std::string> claims_bytes = zb::Base64UrlDecode(claims_part);
  if (!claims_bytes) return zb::Fail(Invalid(kMalformedClaims));
  json::value claims = json::parse(*claims_bytes, ec);
  if (ec || !claims.is_object()) return zb::Fail(Invalid(kMalformedClaims));
  json::object& o = claims.get_object();

  bool ok = true;
  const RegisteredClaims reg = ReadRegistered(o, ok);
  if (!ok) return zb::Fail(Invalid(kMalformedClaims));
  if (!reg.ExpiresAt) return zb::Fail(Invalid(kMissingExp));
  // With exp at 1000 a token passes at 999 and is refused at 1000; there is no allowance for
  // clocks that differ. This is the one refusal here that does not go through Invalid, so callers
  // can tell an expired token from a bad one.
  if (now_unix >= *reg.ExpiresAt) return zb::Fail(kErrTokenExpired);
  if (reg.NotBefore && now_unix < *reg.NotBefore) return zb::Fail(Invalid(kNotValidYet));
  if (reg.Issuer != issuer) return zb::Fail(Invalid(kBadIssuer));
  return std::move(o);
}

void Warn(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
}

}  // namespace

Manager::Manager(JWTConfig cfg, NowFunc now) : cfg_(std::move(cfg)), now_(std::move(now)) {}

Time Manager::Now() const { return now_ ? now_() : Time::Now(); }

Result<TokenPair> Manager::Issue(std::string_view user_id, std::string_view username,
                                 const std::vector<std::string>& roles, std::int64_t generation) const {
  const Time now = Now();
  const Time exp = now.Add(cfg_.ExpiryTime);
  RegisteredClaims reg;
  reg.Issuer = cfg_.Issuer;
  reg.Subject = std::string(user_id);
  reg.ExpiresAt = exp.UnixSeconds();
  reg.IssuedAt = now.UnixSeconds();

  std::string claims = "{";
  WriteRegistered(claims, reg);
  StringMember(claims, "uid", user_id);
  StringMember(claims, "usr", username);
  Key(claims, "rol");
  if (roles.empty()) {
    // ReadStrings treats null as an empty list, so a user without roles reads back the same.
    claims += "null";
  } else {
    StringList(claims, roles);
  }
  // Zero is left out, and Verify reads a missing gen as 0, so the value survives the round trip.
  if (generation != 0) Key(claims, "gen"), claims += std::to_string(generation);
  claims += '}';

  std::string token = Compact(cfg_.Secret, claims);
  if (token.empty()) return zb::Fail(zb::Wrapf(Error("HMAC failed"), "auth: sign token: HMAC failed"));
  return TokenPair{.AccessToken = std::move(token), .RefreshToken = {}, .ExpiresAt = exp};
}

Result<Claims> Manager::Verify(std::string_view token) const {
  Result<json::object> parsed = Parse(token, cfg_.Secret, cfg_.Issuer, Now().UnixSeconds());
  if (!parsed) return zb::Fail(parsed.error());
  const json::object& o = *parsed;
  // A glass token passes Parse, having the same key and issuer. Either claim being present is
  // enough to refuse it, whatever its value, even null.
  if (o.contains("scope") || o.contains("kind")) return zb::Fail(Invalid(kScopedToken));
  bool ok = true;
  Claims c;
  c.Registered = ReadRegistered(o, ok);
  c.UserID = ReadString(o, "uid", ok).value_or("");
  c.Username = ReadString(o, "usr", ok).value_or("");
  c.Roles = ReadStrings(o, "rol", ok);
  c.Generation = ReadTime(o, "gen", ok).value_or(0);
  if (!ok) return zb::Fail(Invalid(kMalformedClaims));
  return c;
}

std::string Manager::IssueRefreshToken() const { return RandomHex32("auth: failed to generate refresh token"); }

Result<GlassTokenPair> Manager::IssueGlass(std::string_view session_id, std::string_view device_id,
                                           std::chrono::seconds ttl) const {
  if (session_id.empty()) return zb::Fail(Error("auth: glass session id is required"));
  // Zero and negative lifetimes mean the default rather than a token that has already run out.
  if (ttl <= std::chrono::seconds::zero()) ttl = kDefaultGlassTTL;
  const Time now = Now();
  const Time exp = now.Add(ttl);
  RegisteredClaims reg;
  reg.Issuer = cfg_.Issuer;
  reg.Subject = std::string(session_id);
  reg.ExpiresAt = exp.UnixSeconds();
  reg.IssuedAt = now.UnixSeconds();

  std::string claims = "{";
  WriteRegistered(claims, reg);
  StringMember(claims, "scope", kGlassScope);
  StringMember(claims, "kind", kGlassKind);
  StringMember(claims, "sid", session_id);
  StringMember(claims, "did", device_id);
  claims += '}';

  std::string token = Compact(cfg_.Secret, claims);
  if (token.empty()) return zb::Fail(zb::Wrapf(Error("HMAC failed"), "auth: sign glass token: HMAC failed"));
  return GlassTokenPair{.Token = std::move(token), .ExpiresAt = exp};
}

Result<GlassClaims> Manager::VerifyGlass(std::string_view token) const {
  Result<json::object> parsed = Parse(token, cfg_.Secret, cfg_.Issuer, Now().UnixSeconds());
  if (!parsed) return zb::Fail(parsed.error());
  const json::object& o = *parsed;
  bool ok = true;
  GlassClaims c;
  c.Registered = ReadRegistered(o, ok);
  c.Scope = ReadString(o, "scope", ok).value_or("");
  c.Kind = ReadString(o, "kind", ok).value_or("");
  c.SessionID = ReadString(o, "sid", ok).value_or("");
  c.DeviceID = ReadString(o, "did", ok).value_or("");
  // An access token ends here, since it has no scope. The plain error is returned without a
  // reason. The device id may be empty, the session id may not.
  if (!ok || c.Scope != kGlassScope || c.Kind != kGlassKind || c.SessionID.empty()) {
    return zb::Fail(kErrInvalidToken);
  }
  return c;
}

// The secret ---------------------------------------------------------------

namespace {

std::string SecretFilePath(const std::string& data_dir) {
  return (std::filesystem::path(data_dir) / kSecretFileName).string();
}

// A missing, unreadable or too short file gives nothing, and LoadOrGenerateSecret then tries to
// write a new secret in its place. The content is used whole, so a line break at the end of the
// file is part of the key.
std::optional<std::string> ReadPersistedSecret(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || content.size() < kMinSecretBytes) return std::nullopt;
  return content;
}

// Creates the folder (0700, with parents) and writes the file with mode 0600
// from the start, so the secret is never readable by others, not even for a
// moment; an existing file is truncated and its mode tightened.
zb::Status WritePersistedSecret(const std::string& data_dir, const std::string& secret) {
  std::error_code ec;
  const std::filesystem::path dir(data_dir);
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return zb::Fail(fmt::format("mkdir {}: {}", data_dir, ec.message()));
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  }
  const std::string path = SecretFilePath(data_dir);
  FILE* f = nullptr;
  {
    // fopen asks for 0666 and the mask 077 leaves 0600. The mask belongs to the whole process, so
    // it is put back straight after the open.
    const mode_t old = umask(077);
    f = std::fopen(path.c_str(), "wb");
    umask(old);
  }
  if (f == nullptr) return zb::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  (void)chmod(path.c_str(), 0600);
  const bool ok = std::fwrite(secret.data(), 1, secret.size(), f) == secret.size();
  // fclose comes first in the test so that the file is closed even after a short write; it also
  // reports errors in data that was still buffered.
  if (std::fclose(f) != 0 || !ok) return zb::Fail(fmt::format("write {}: {}", path, std::strerror(errno)));
  return {};
}

}  // namespace

std::string LoadOrGenerateSecret(const std::string& data_dir) {
  // An empty variable counts as unset and passes silently, while a short one is warned about; both
  // go on to the file.
  if (const std::optional<std::string> env = util::SecretEnv(kSecretEnv); env && !env->empty()) {
    if (env->size() >= kMinSecretBytes) return *env;
    Warn(fmt::format("WARNING: {} is shorter than {} bytes and is ignored.", kSecretEnv, kMinSecretBytes));
  }
  const std::string path = SecretFilePath(data_dir);
  if (std::optional<std::string> persisted = ReadPersistedSecret(path)) return *persisted;
  std::string secret = RandomHex32("auth: failed to generate random JWT secret");
  // A failed write is not fatal: the secret still serves this process, but the next start makes
  // another, and tokens signed with this one then fail their signature check.
  if (zb::Status st = WritePersistedSecret(data_dir, secret); !st) {
    Warn(
        fmt::format("WARNING: {} not set and could not persist generated secret: {}. Tokens will not survive restarts.",
                    kSecretEnv, st.error().Text()));
  }
  return secret;
}

JWTConfig DefaultJWTConfig() {
  // Worked out once: concurrent first calls wait for the one computation.
  static const std::string secret = [] {
    // The data folder is read from the configuration once, on the first call; a later change to it
    // has no effect on the secret.
    const std::string configured = config::Get().DataDir;
    return LoadOrGenerateSecret(config::ResolveDataDir(configured.empty() ? config::DefaultDataDir() : configured));
  }();
  return JWTConfig{.Secret = secret,
                   .Issuer = std::string(kDefaultIssuer),
                   .ExpiryTime = kDefaultExpiry,
                   .RefreshExpiry = kDefaultRefreshExpiry};
}

}  // namespace quillnest::auth
