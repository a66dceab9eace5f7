/*
 * Tests token issuing and checking, and where the signing secret comes from. The token tests build
 * Managers on a frozen clock, so expiry is tested by verifying with a second Manager set to a
 * later moment. Hand-signed tokens supply headers and claims that Issue would not produce, and the
 * refusals are compared by their full error text. The secret tests change the process environment
 * and temporary folders, with scoped objects that put the variable back after each use.
 */
#include "pkg/auth/jwt.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "pkg/persist/testing/test_support.h"
#include "zarvo/base/text.h"

namespace quillnest::auth {
namespace {

namespace zb = zarvo::base;
using persist::testing::ReadFile;
using persist::testing::TempDir;
using persist::testing::WriteFile;

// 64 bytes, above kMinSecretBytes; Forge signs with the same key by default, so its tokens pass
// the signature check of a Manager from At.
const std::string kSecret(64, 'k');
// The fraction of a second is there to show truncation: "exp" in the token is the whole second
// 1800007200, while TokenPair::ExpiresAt keeps the 123456789 ns.
const Time kT0 = Time::Unix(1'800'000'000, 123'456'789);

// The clock returns its own copy of t on each call, so time stands still for this Manager. Two
// Managers from At with different times still accept each other's tokens, because secret and
// issuer default to the same values.
Manager At(Time t, std::string secret = kSecret, std::string issuer = std::string(kDefaultIssuer)) {
  return Manager(JWTConfig{.Secret = std::move(secret),
                           .Issuer = std::move(issuer),
                           .ExpiryTime = kDefaultExpiry,
                           .RefreshExpiry = kDefaultRefreshExpiry},
                 [t] { return t; });
}

// Index 0 is the header, 1 the claims. A segment that does not decode yields a marker text that
// equals no expected JSON, so the comparison fails visibly; a missing segment throws from at().
std::string Part(std::string_view token, int index) {
  std::vector<std::string_view> parts = zb::Split(token, '.');
  return zb::Base64UrlDecode(parts.at(index)).value_or("<bad base64>");
}

// A token with any header and claims, signed with HMAC under `md`.
std::string Forge(std::string_view header, std::string_view claims, const EVP_MD* md = EVP_sha256(),
                  std::string_view key = kSecret) {
  // The MAC covers the two encoded segments and the dot between them, not the decoded JSON.
  // Nothing ties `md` to the "alg" in the header, so a test can make the two disagree.
  std::string input = zb::Base64UrlEncode(header) + "." + zb::Base64UrlEncode(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()), input.size(),
       mac, &len);
  // len is what HMAC wrote, 32 bytes for SHA-256 and 64 for SHA-512; the rest of the buffer is
  // uninitialised and must stay out.
  return input + "." + zb::Base64UrlEncode(std::string_view(reinterpret_cast<char*>(mac), len));
}

TEST(Tokens, AccessTokenCarriesExactClaimsAndLivesTwoHours) {
  const Manager m = At(kT0);
  Result<TokenPair> pair = m.Issue("u42", "ann", {"admin", "viewer"});
  ASSERT_TRUE(pair) << pair.error().Text();
  EXPECT_EQ(Part(pair->AccessToken, 0), R"({"alg":"HS256","typ":"JWT"})");
  // Compared as a whole string, so claim order matters too. No "gen" appears because Issue was
  // called with the default generation 0.
  EXPECT_EQ(Part(pair->AccessToken, 1),
            R"({"iss":"quillnest","sub":"u42","exp":1800007200,"iat":1800000000,"uid":"u42","usr":"ann",)"
            R"("rol":["admin","viewer"]})");
  EXPECT_EQ(pair->ExpiresAt, kT0.Add(std::chrono::hours(2)));  // not truncated
  EXPECT_TRUE(pair->RefreshToken.empty());

  Result<Claims> claims = m.Verify(pair->AccessToken);
  ASSERT_TRUE(claims) << claims.error().Text();
  EXPECT_EQ(claims->UserID, "u42");
  EXPECT_EQ(claims->Username, "ann");
  EXPECT_EQ(claims->Roles, (std::vector<std::string>{"admin", "viewer"}));
  EXPECT_EQ(*claims->Registered.ExpiresAt - *claims->Registered.IssuedAt, 7200);

  Result<TokenPair> no_roles = m.Issue("u1", "bob", {});
  ASSERT_TRUE(no_roles);
  // The closing brace in the searched text also pins "rol" as the last claim.
  EXPECT_NE(Part(no_roles->AccessToken, 1).find(R"("rol":null})"), std::string::npos);
}

TEST(Tokens, ExpiredTokenIsRefusedWithTheFixedError) {
  Result<TokenPair> pair = At(kT0).Issue("u1", "ann", {"viewer"});
  ASSERT_TRUE(pair);
  // The two checks sit on either side of "exp" 1800007200: the clock reads 1800007199 and a
  // fraction here, 1800007200 and the same fraction in the next call. Any leeway would make the
  // second one pass.
  EXPECT_TRUE(At(kT0.Add(std::chrono::seconds(7199))).Verify(pair->AccessToken));
  Result<Claims> late = At(kT0.Add(std::chrono::seconds(7200))).Verify(pair->AccessToken);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(kErrTokenExpired));
  EXPECT_EQ(late.error().Text(), "auth: token expired");
}

TEST(Tokens, RefusesTokensNotSignedOrScopedAsAccessTokens) {
  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  // Valid at kT0 in issuer and expiry, so the cases built on it can fail only through their header
  // or signature.
  const std::string good = R"({"iss":"quillnest","sub":"u1","exp":1900000000,"iat":1800000000,"uid":"u1"})";
  const Manager m = At(kT0);
  Result<GlassTokenPair> glass = m.IssueGlass("s1", "d1", std::chrono::seconds(0));
  ASSERT_TRUE(glass);
  std::string tampered = Forge(hs256, good);
  // Flips one bit in the third character of the claims segment: 'J' becomes 'K', still a base64url
  // character, so the segment decodes and the signature is what no longer matches.
  tampered[tampered.find('.') + 3] ^= 1;

  struct Case {
    std::string name;
    std::string token;
    std::string reason;  // what follows "auth: invalid token: "
  };
  // Each token is wrong in one chosen way. The "alg none" token ends in a dot to have three
  // segments with an empty signature, so it gets past the segment count; the HS512 one carries a
  // genuine MAC under the right key and is refused for its algorithm alone.
  const std::vector<Case> cases = {
      {"other secret", Forge(hs256, good, EVP_sha256(), std::string(64, 'x')),
       "token signature is invalid: signature is invalid"},
      {"alg none", zb::Base64UrlEncode(R"({"alg":"none"})") + "." + zb::Base64UrlEncode(good) + ".",
       "auth: unexpected signing method: none"},
      {"alg RS256", Forge(R"({"alg":"RS256"})", good), "auth: unexpected signing method: RS256"},
      {"alg HS512 even when well signed", Forge(R"({"alg":"HS512"})", good, EVP_sha512()),
       "auth: unexpected signing method: HS512"},
      {"other issuer", Forge(hs256, R"({"iss":"elsewhere","sub":"u1","exp":1900000000})"),
       "token has invalid claims: token has invalid issuer"},
      {"no expiry", Forge(hs256, R"({"iss":"quillnest","sub":"u1"})"),
       "token has invalid claims: token is missing required claim: exp claim is required"},
      {"not valid yet", Forge(hs256, R"({"iss":"quillnest","exp":1900000000,"nbf":1850000000})"),
       "token has invalid claims: token is not valid yet"},
      {"glasses token", glass->Token, "token has invalid claims: a scoped token is not an access token"},
      {"two segments", "a.b", "token is malformed: token contains an invalid number of segments"},
      {"tampered claims", tampered, "token signature is invalid: signature is invalid"},
  };
  for (const Case& c : cases) {
    Result<Claims> r = m.Verify(c.token);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(kErrInvalidToken)) << c.name;
    // The full text proves that a token was refused for its own fault and not by some other check.
    EXPECT_EQ(r.error().Text(), "auth: invalid token: " + c.reason) << c.name;
  }
}

TEST(Tokens, GlassTokens) {
  const Manager m = At(kT0);
  Result<GlassTokenPair> empty = m.IssueGlass("", "d", std::chrono::seconds(60));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "auth: glass session id is required");

  // An empty device id is allowed, unlike an empty session id, and is written as "did":"". The ttl
  // of 0 selects 300 s, hence "exp" 1800000300.
  Result<GlassTokenPair> pair = m.IssueGlass("sess", "", std::chrono::seconds(0));
  ASSERT_TRUE(pair);
  EXPECT_EQ(Part(pair->Token, 1),
            R"({"iss":"quillnest","sub":"sess","exp":1800000300,"iat":1800000000,"scope":"glass",)"
            R"("kind":"glass","sid":"sess","did":""})");
  Result<GlassClaims> claims = m.VerifyGlass(pair->Token);
  ASSERT_TRUE(claims) << claims.error().Text();
  EXPECT_EQ(claims->SessionID, "sess");
  EXPECT_FALSE(At(kT0.Add(std::chrono::seconds(300))).VerifyGlass(pair->Token));

  // An access token has no scope: not a glasses token.
  Result<TokenPair> access = m.Issue("u1", "ann", {"admin"});
  ASSERT_TRUE(access);
  // Signature, issuer and expiry are all good here, so the missing scope and kind cause the
  // refusal, reported as the bare fixed error without a reason.
  Result<GlassClaims> refused = m.VerifyGlass(access->AccessToken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "auth: invalid token");
}

TEST(Tokens, RefreshTokensAreFreshHex) {
  const Manager m = At(kT0);
  const std::string a = m.IssueRefreshToken();
  const std::string b = m.IssueRefreshToken();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_EQ(m.RefreshExpiryTime(), std::chrono::seconds(2592000));
}

// Sets or clears the secret variable for one test and restores it after.
class SecretEnv {
 public:
  // nullptr clears the variable, while "" would set it to an empty value. The old value is copied
  // first, since setenv may invalidate the pointer getenv returned. The environment belongs to the
  // whole process, so no other thread may use it meanwhile.
  explicit SecretEnv(const char* value) {
    if (const char* old = std::getenv("QUILLNEST_JWT_SECRET")) old_ = old;
    if (value) {
      setenv("QUILLNEST_JWT_SECRET", value, 1);
    } else {
      unsetenv("QUILLNEST_JWT_SECRET");
    }
  }
  ~SecretEnv() {
    if (old_) {
      setenv("QUILLNEST_JWT_SECRET", old_->c_str(), 1);
    } else {
      unsetenv("QUILLNEST_JWT_SECRET");
    }
  }

 private:
  // nullopt means the variable was not set, which the destructor restores by unsetting it.
  std::optional<std::string> old_;
};

// st starts zeroed, so a path that cannot be read gives mode 0, which matches neither 0600 nor
// 0700. The mask keeps only the permission bits.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Secret, GeneratedOnceAndStoredPrivately) {
  // The variable has to be cleared first: a long enough value would win and no file would be
  // written.
  SecretEnv env(nullptr);
  TempDir tmp;
  // Two levels that the test does not create, so the parent folder must be made as well.
  const std::string dir = tmp / "data/nested";
  const std::string secret = LoadOrGenerateSecret(dir);
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ReadFile(dir + "/jwt-secret"), secret);
  EXPECT_EQ(ModeOf(dir + "/jwt-secret"), 0600u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  // The second call must read the stored file back; generating again would give another value.
  EXPECT_EQ(LoadOrGenerateSecret(dir), secret);
}

TEST(Secret, Sources) {
  // 65 bytes: the line break counts as part of the key and must survive loading.
  const std::string hex_line = std::string(64, 'a') + "\n";
  const std::string env_secret(40, 'e');
  struct Case {
    std::string name;
    const char* env;
    std::optional<std::string> file;  // the file's content before
    std::string want;                 // "<new>" for a freshly generated secret
    bool file_written;
  };
  // 31 bytes is one short of kMinSecretBytes, so that file is replaced; the 5-byte environment
  // value falls through to the file instead.
  const std::vector<Case> cases = {
      {"file used unchanged, line break included", nullptr, hex_line, hex_line, false},
      {"short file replaced", nullptr, std::string(31, 'a'), "<new>", true},
      {"environment wins, no file touched", env_secret.c_str(), std::nullopt, env_secret, false},
      {"short environment value ignored", "short", hex_line, hex_line, false},
  };
  for (const Case& c : cases) {
    // Built anew in each round, so neither the variable nor a file carries over to the next case.
    SecretEnv env(c.env);
    TempDir tmp;
    const std::string file = tmp / "jwt-secret";
    if (c.file) WriteFile(file, *c.file);
    const std::string got = LoadOrGenerateSecret(tmp.path());
    if (c.want == "<new>") {
      // A random secret can only be checked by its length, which also rules out the 31-byte file
      // content.
      EXPECT_EQ(got.size(), 64u) << c.name;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
    // Three outcomes: the file holds the returned secret, keeps its earlier content, or was never
    // created.
    if (c.file_written) {
      EXPECT_EQ(ReadFile(file), got) << c.name;
    } else if (c.file) {
      EXPECT_EQ(ReadFile(file), *c.file) << c.name;
    } else {
      EXPECT_FALSE(persist::testing::Exists(file)) << c.name;
    }
  }
}

}  // namespace
}  // namespace quillnest::auth
