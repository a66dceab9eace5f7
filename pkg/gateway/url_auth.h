// The gateway's URL authentication over the installation's signed tokens: a
// client puts its token into the connection URL's query ("token"), and this
// hook turns it into the caller's role and subject.
#pragma once

#include <memory>

#include "pkg/auth/account_ledger.h"
#include "pkg/auth/jwt.h"
#include "wendrel/gateway/server.h"

namespace quillnest::gateway {

// The URL authentication hook over `tokens` (shared, so the hook may outlive
// the caller's copy; the manager is immutable and safe from any thread) and
// the accounts' current standing:
//   - no token, or an empty one: role "anonymous", no subject;
//   - a valid glasses token: role "glass", subject its session id;
//   - a valid access token of an account that `accounts` holds active at
//     the token's generation: its role as policy::TokenRole reads it (the
//     first, "viewer" when it has none), subject its user id, and that
//     generation;
//   - anything else: the error "invalid token: <reason>", which makes the
//     gateway refuse the connection (a retired token reads as expired).
wendrel::gateway::URLAuth NewURLAuth(std::shared_ptr<const auth::Manager> tokens,
                                     std::shared_ptr<const auth::AccountLedger> accounts);

// The sessions' identity check over the same ledger: an identity of an
// account holds while the account is active at the identity's generation
// ("invalid token: auth: token expired" otherwise); a glasses identity
// always holds.
wendrel::gateway::IdentityCheck NewIdentityCheck(std::shared_ptr<const auth::AccountLedger> accounts);

}  // namespace quillnest::gateway
