// The ledger of the accounts' generations.
#include "pkg/auth/account_ledger.h"

#include <mutex>
#include <utility>

#include "zarvo/base/no_destructor.h"

namespace quillnest::auth {

void AccountLedger::Replace(Table accounts) {
  std::unique_lock lk(mu_);
  accounts_ = std::move(accounts);
}

Status AccountLedger::Check(std::string_view user_id, std::int64_t generation) const {
  std::shared_lock lk(mu_);
  auto it = accounts_.find(user_id);
  if (it == accounts_.end() || !it->second.active || it->second.generation != generation) {
    return zarvo::base::Fail(kErrTokenExpired);
  }
  return {};
}

std::shared_ptr<AccountLedger> DefaultAccountLedger() {
  // A late request may still ask during static destruction.
  static zarvo::base::NoDestructor<std::shared_ptr<AccountLedger>> ledger(std::make_shared<AccountLedger>());
  return *ledger;
}

}  // namespace quillnest::auth
