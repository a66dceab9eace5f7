// The accounts' current standing, held against every signed-in call.
//
// An access token says who signed in and with which roles when it was
// issued; it stays valid for hours. So that removing, disabling or demoting
// an account, or giving it a new password, takes effect on its very next
// call, each account has a generation that those changes advance, every
// token carries the generation it was issued under, and whoever accepts a
// token asks the ledger whether that is still the account's generation.
//
// The accounts service writes the ledger after every change of its
// accounts (and once it has loaded them); the gateway and the debug routes
// read it. Until the accounts service has written it, no token passes.
//
// Thread-safe: one reader-writer lock; Check is a map look-up under the
// shared lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "pkg/auth/jwt.h"

namespace quillnest::auth {

using zarvo::base::Status;

class AccountLedger {
 public:
  // What a token is held against. An inactive account passes no token.
  struct Standing {
    std::int64_t generation = 0;
    bool active = false;
  };
  using Table = std::map<std::string, Standing, std::less<>>;

  // Replaces the whole table: the accounts that exist now, by user id.
  void Replace(Table accounts);

  // Whether a token of `user_id` issued under `generation` still speaks for
  // its account: the account exists, is active and is still at that
  // generation. An outdated token is refused with kErrTokenExpired, the
  // answer an expired token gets, so that a client does what it does then
  // (refresh, which fails for a removed or disabled account, or sign in).
  Status Check(std::string_view user_id, std::int64_t generation) const;
  Status Check(const Claims& claims) const { return Check(claims.UserID, claims.Generation); }

 private:
  mutable std::shared_mutex mu_;
  Table accounts_;  // guarded by mu_
};

// The installation's ledger: the one the accounts service keeps unless told
// otherwise, and the one the program's gateway and debug routes read.
std::shared_ptr<AccountLedger> DefaultAccountLedger();

}  // namespace quillnest::auth
