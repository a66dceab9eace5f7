/*
 * Tests the flag first, then the missing identity, then the role text, so a caller without an
 * identity never reaches the role comparison.
 */
#include "pkg/policy/confirm.h"

#include "pkg/policy/roles.h"

namespace quillnest::policy {

bool ConfirmStands(const wendrel::id::Identity& caller, bool confirm) {
  if (!confirm) return false;
  if (caller.IsZero()) return true;
  const std::string& role = caller.Role.Text();
  return role == kRoleAdmin || role == kRoleAgent || role == kRoleSystem;
}

}  // namespace quillnest::policy
