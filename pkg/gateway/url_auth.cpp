// Resolves a connection's query token to the caller's role and subject.
#include "pkg/gateway/url_auth.h"

#include <utility>

#include "pkg/policy/roles.h"

namespace quillnest::gateway {
namespace {

namespace gw = wendrel::gateway;
namespace zb = zarvo::base;

constexpr std::string_view kQueryToken = "token";
constexpr std::string_view kRoleAnonymous = "anonymous";
// Ties the two hooks together: NewURLAuth gives out this role, and NewIdentityCheck knows a
// glasses identity by it.
constexpr std::string_view kRoleGlass = "glass";

}  // namespace

gw::URLAuth NewURLAuth(std::shared_ptr<const auth::Manager> tokens,
                       std::shared_ptr<const auth::AccountLedger> accounts) {
  return [tokens = std::move(tokens), accounts = std::move(accounts)](const wendrel::concurrency::ContextPtr&,
                                                                      const gw::QueryValues& query,
                                                                      gw::AppHost&) -> zb::Result<gw::CallerIdentity> {
    std::string token;
    // Only the first value of a repeated parameter counts, and a parameter with an empty list of
    // values is treated as no token.
    if (auto it = query.find(std::string(kQueryToken)); it != query.end() && !it->second.empty()) {
      token = it->second.front();
    }
    if (token.empty()) return gw::CallerIdentity{.role = std::string(kRoleAnonymous), .subject = ""};
    // A glasses token is scoped and so never passes Verify; try it first.
    if (auth::Result<auth::GlassClaims> glass = tokens->VerifyGlass(token);
        glass && glass->Scope == auth::kGlassScope) {
      return gw::CallerIdentity{.role = std::string(kRoleGlass), .subject = glass->SessionID};
    }
    // Two separate tests follow. Verify judges the token by itself; the ledger then judges whether
    // the account still stands as it did at issue. A token of generation 2 can pass the first and
    // fail the second once its account has moved to 3.
    auth::Result<auth::Claims> claims = tokens->Verify(token);
    if (!claims) return std::unexpected(zb::Error::Prefix("invalid token", claims.error()));
    if (zb::Status st = accounts->Check(*claims); !st)
      return std::unexpected(zb::Error::Prefix("invalid token", st.error()));
    return gw::CallerIdentity{
        .role = policy::TokenRole(claims->Roles), .subject = claims->UserID, .generation = claims->Generation};
  };
}

gw::IdentityCheck NewIdentityCheck(std::shared_ptr<const auth::AccountLedger> accounts) {
  return [accounts = std::move(accounts)](const gw::CallerIdentity& who) -> zb::Status {
    // A glasses session stands for a device link, not an account.
    if (who.role == kRoleGlass) return {};
    // Repeats the ledger half of the hook's test. The token itself is not needed, as the identity
    // carries the user id and generation copied from its claims.
    if (zb::Status st = accounts->Check(who.subject, who.generation); !st) {
      return zb::Fail(zb::Error::Prefix("invalid token", st.error()));
    }
    return {};
  };
}

}  // namespace quillnest::gateway
