// The role-and-scope policy store: may a caller with a given role invoke a
// given call id?
//
// Rules are keyed by scope (a call id or a dotted prefix of call ids) and
// role (a dotted role, or the empty role for every role). The cell asks the
// store on every call that carries a caller role, so a lookup reads one
// immutable snapshot and normally takes no lock; Reload builds a new snapshot
// and swaps it in whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "wendrel/id/identity.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::service {

// One rule. The empty role matches every role.
struct Policy {
  std::string Scope;  // a call id or a dotted prefix of call ids
  id::Role Role;
  bool Allow = false;  // false denies
};

// The answer to one question; Found is false when no rule applies (and then
// Allow is false too).
struct PolicyCheckResult {
  bool Allow = false;
  bool Found = false;

  friend bool operator==(const PolicyCheckResult&, const PolicyCheckResult&) = default;
};
ZARVO_RECORD(PolicyCheckResult, "service", ZARVO_FIELD(Allow, "Allow", R"(json:"allow")"),
             ZARVO_FIELD(Found, "Found", R"(json:"found")"));

class PolicyStore {
 public:
  virtual ~PolicyStore() = default;

  // Decides `scope` for `role` by the most specific rule present:
  //   1. the scope with the role, then with each dotted prefix of the role
  //      (longest first), then the scope's wildcard;
  //   2. the same for each dotted prefix of the scope, longest first.
  // An exact scope thus beats its prefixes, a named role (or role prefix)
  // beats the wildcard, and a longer role prefix beats a shorter one.
  virtual PolicyCheckResult Evaluate(const id::Role& role, std::string_view scope) const = 0;
  // Replaces every rule at once; a later rule with the same scope and role
  // overrides an earlier one. Never fails.
  virtual zarvo::base::Status Reload(std::span<const Policy> policies) = 0;
  // Version of the rules in force: the number of reloads published so far.
  virtual std::uint64_t Version() const = 0;
};

// The runtime's store: starts empty at version 0. Evaluate and Version are
// safe from any thread and take no lock in the steady state; concurrent
// reloads are serialised, so the rules in force always carry the highest
// version handed out and an older rule set never replaces a newer one.
class DefaultPolicyStore final : public PolicyStore {
 public:
  DefaultPolicyStore();

  PolicyCheckResult Evaluate(const id::Role& role, std::string_view scope) const override;
  zarvo::base::Status Reload(std::span<const Policy> policies) override;
  std::uint64_t Version() const override;

 private:
  struct Snapshot;

  const Snapshot& Current() const;

  const std::uint64_t store_id_;  // tells apart the stores in a thread's cache
  // Version of the published snapshot; readers compare it with the snapshot
  // their thread last took and only take the lock when it moved on.
  std::atomic<std::uint64_t> published_{0};
  // Guards current_ and numbers reloads, so publication order is version
  // order.
  mutable std::mutex mu_;
  std::shared_ptr<const Snapshot> current_;  // guarded by mu_
};

}  // namespace wendrel::service
