// The signed token envelope, and the session and route token payloads in
// it.
#include "pkg/actor/appmanager/access/token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "zarvo/base/text.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace quillnest::appmanager::access {

// The payloads' JSON keys, in the order they are written.
ZARVO_RECORD(Session, "appmanager", ZARVO_FIELD(ID, "ID", R"(json:"sid")"),
             ZARVO_FIELD(AppID, "AppID", R"(json:"app")"), ZARVO_FIELD(ViewID, "ViewID", R"(json:"view")"),
             ZARVO_FIELD(AgentID, "AgentID", R"(json:"agent,omitempty")"),
             ZARVO_FIELD(ProjectID, "ProjectID", R"(json:"proj,omitempty")"),
             ZARVO_FIELD(Origin, "Origin", R"(json:"origin")"), ZARVO_FIELD(ExpiresAt, "ExpiresAt", R"(json:"exp")"),
             ZARVO_FIELD(Nonce, "Nonce", R"(json:"nonce")"), ZARVO_FIELD(Generation, "Generation", R"(json:"gen")"));
// The key "exp" is the one name this payload shares with Session. A session token read as a route
// token therefore yields empty app and callable names but a real expiry.
ZARVO_RECORD(RouteToken, "appmanager", ZARVO_FIELD(SourceAppID, "SourceAppID", R"(json:"src")"),
             ZARVO_FIELD(TargetAppID, "TargetAppID", R"(json:"dst")"),
             ZARVO_FIELD(Callable, "Callable", R"(json:"fn")"), ZARVO_FIELD(ExpiresAt, "ExpiresAt", R"(json:"exp")"));

namespace zb = zarvo::base;
namespace zt = zarvo::transport;

namespace {

constexpr std::size_t kNonceBytes = 16;

// Compact and without HTML escaping: the bytes are signed as written, and
// verification reads them back exactly, so only compactness matters.
zt::JSONWriteOptions Compact() {
  zt::JSONWriteOptions o;
  o.escape_html = false;
  return o;
}

}  // namespace

std::string NewSignedMAC(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  // The MAC is raw binary and may contain zero bytes, so the string is built from the length HMAC
  // reported, 32 for SHA-256, and not up to a terminator.
  return std::string(reinterpret_cast<const char*>(out), len);
}

// The "." lies outside the base64url alphabet, so the first dot in a token is where the payload
// ends.
std::string EncodeSignedToken(std::string_view payload, std::string_view mac) {
  return zb::Base64UrlEncode(payload) + "." + zb::Base64UrlEncode(mac);
}

// The checks run from key to shape to decoding to MAC, and the payload leaves only after the last
// one. Neither the expiry nor the kind of payload is looked at, so callers must judge both
// themselves.
zb::Result<std::string> DecodeAndVerify(std::string_view token, std::string_view key) {
  if (key.empty()) return zb::Fail(std::string(kErrKeyNotInitialized));
  const std::size_t dot = token.find('.');
  // "abc" has no dot, ".x" has an empty payload and "x." an empty signature. A second dot is not
  // caught here: it stays in the signature part and fails to decode there.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == token.size()) {
    return zb::Fail(std::string(kErrMalformedToken));
  }
  // Unpadded only: a padded part is another spelling of the same bytes.
  const auto decode = [](std::string_view part) -> std::optional<std::string> {
    if (part.find('=') != std::string_view::npos) return std::nullopt;
    return zb::Base64UrlDecode(part);
  };
  std::optional<std::string> payload = decode(token.substr(0, dot));
  if (!payload) return zb::Fail("appmanager: decode token payload: illegal base64 data");
  std::optional<std::string> sig = decode(token.substr(dot + 1));
  if (!sig) return zb::Fail("appmanager: decode token signature: illegal base64 data");
  // The MAC covers the decoded payload, not its base64 text, because the issuing functions sign
  // the JSON before encoding it.
  const std::string want = NewSignedMAC(key, *payload);
  // The sizes must be compared first: CRYPTO_memcmp reads want.size() bytes from both sides and
  // would run past the end of a shorter signature.
  if (sig->size() != want.size() || CRYPTO_memcmp(sig->data(), want.data(), want.size()) != 0) {
    return zb::Fail(std::string(kErrInvalidSignature));
  }
  return std::move(*payload);
}

zb::Result<std::string> NewSessionNonce() {
  unsigned char raw[kNonceBytes];
  // RAND_bytes returns 1 on success. On anything else the buffer must not be used, so the caller
  // gets an error and no nonce.
  if (RAND_bytes(raw, static_cast<int>(kNonceBytes)) != 1) return zb::Fail("random source failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(kNonceBytes * 2);
  for (unsigned char b : raw) {
    // The high four bits go first, so the byte 0x3f becomes "3f".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

zb::Result<std::string> IssueSessionToken(std::string_view key, const Session& session) {
  if (key.empty()) return zb::Fail("appmanager: session signing key not initialized");
  zb::Result<std::string> payload = zt::MarshalJSON(session, Compact());
  if (!payload) return zb::Fail(zb::Wrapf(payload.error(), "appmanager: marshal session: {}", payload.error().Text()));
  return EncodeSignedToken(*payload, NewSignedMAC(key, *payload));
}

// Success means that the payload was signed under `key`, no more. ExpiresAt is not compared with a
// clock here.
zb::Result<Session> ParseSessionToken(std::string_view token, std::string_view key) {
  zb::Result<std::string> payload = DecodeAndVerify(token, key);
  if (!payload) return zb::Fail(payload.error());
  Session s;
  if (zb::Status st = zt::UnmarshalJSON(*payload, s); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "appmanager: unmarshal session: {}", st.error().Text()));
  }
  return s;
}

zb::Result<std::string> IssueRouteToken(std::string_view key, const RouteToken& route) {
  if (key.empty()) return zb::Fail("appmanager: route signing key not initialized");
  zb::Result<std::string> payload = zt::MarshalJSON(route, Compact());
  if (!payload) {
    return zb::Fail(zb::Wrapf(payload.error(), "appmanager: marshal route token: {}", payload.error().Text()));
  }
  return EncodeSignedToken(*payload, NewSignedMAC(key, *payload));
}

zb::Result<RouteToken> ParseRouteToken(std::string_view token, std::string_view key) {
  zb::Result<std::string> payload = DecodeAndVerify(token, key);
  if (!payload) return zb::Fail(payload.error());
  RouteToken r;
  // A signed payload of another kind also gets through here, its missing keys leaving fields
  // empty, so a caller must compare TargetAppID and Callable with what it is about to do.
  if (zb::Status st = zt::UnmarshalJSON(*payload, r); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "appmanager: unmarshal route token: {}", st.error().Text()));
  }
  return r;
}

}  // namespace quillnest::appmanager::access
