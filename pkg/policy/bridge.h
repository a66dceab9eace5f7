// The policy bridge: turns the user accounts service's role-by-action
// permission matrix into rules of the runtime's policy store and keeps the
// store in step with it.
//
// Access is denied by default. Every call-id scope the matrix governs (the
// scopes of the action table, and any other action the matrix names) is
// refused to every role by a wildcard rule, from the moment the bridge
// starts until the matrix is loaded, and afterwards to every role the
// matrix does not name ("anonymous", peers, misspelt roles). A role the
// matrix names gets an allow rule for each action it marks true and a deny
// rule for each it marks false; an action it leaves out stays denied. Deny
// wins where two actions share a scope. The runtime's own actors ("system"
// and "agent", unless the matrix names them) keep every right. Calls the
// matrix does not govern are untouched, and calls between actors that carry
// no caller role are never checked by the store.
//
// The bridge loads the matrix when it starts, retries until a load
// succeeds, and reloads after every change: Notify, or MatrixChanged, which
// the user accounts service calls after each matrix update, whoever made it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/user.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/service/policy_store.h"
#include "zarvo/base/error.h"

namespace wendrel::app {
class App;  // wendrel/app/app.h
}  // namespace wendrel::app

namespace quillnest::policy {

using wendrel::service::Policy;

inline constexpr std::string_view kUserService = "user";
inline constexpr std::string_view kCallPermissionGet = "user.permission_get";
inline constexpr std::string_view kBridgeRole = "system";
inline constexpr std::string_view kBridgeSubject = "quillnest-policy-bridge";

// One action of the matrix and the call-id scopes it covers.
//
// Most actions both grant and deny: marked false, their scopes are denied to
// the role outright, reads included. A grant-only action covers whole
// services whose reads stay open to every signed-in role: marked true it
// grants the changing calls of its scopes (which the gateway refuses to a
// role without a grant, by their effect class), marked false it adds no
// rule, so the gateway's default refusal of changing calls decides.
struct ActionScopes {
  std::string_view action;
  std::vector<std::string_view> scopes;
  bool grant_only = false;
};
// The fixed action table. An action not in it stands for itself.
const std::vector<ActionScopes>& ActionTable();
// The scopes of `action`.
std::vector<std::string> ScopesOf(std::string_view action);

// Whether `action` is a grant-only action of the table.
bool GrantOnly(std::string_view action);

// The deny rules of the matrix alone: for each entry in order, its actions
// in byte order, one rule per scope of each action marked false (none for a
// grant-only action).
std::vector<Policy> MatrixDenyRules(const std::vector<domain::PermissionEntry>& entries);

// What the store holds before the matrix is loaded: every scope of the
// action table denied to every role except the runtime's own.
std::vector<Policy> DefaultDenyRules();

// The whole rule set for a loaded matrix (see the top of this file).
std::vector<Policy> MatrixRules(const std::vector<domain::PermissionEntry>& entries);

// What the bridge needs of the application.
class StoreHost {
 public:
  virtual ~StoreHost() = default;
  // The service's actor; null when there is none.
  virtual wendrel::actor::RefPtr LookupService(std::string_view name) = 0;
  virtual std::shared_ptr<wendrel::service::PolicyStore> PolicyStore() = 0;
};
// The application as a host. The host keeps only a weak hold on it.
std::shared_ptr<StoreHost> HostOf(const std::shared_ptr<wendrel::app::App>& app);

// Reads the matrix from the service through "user.permission_get", as the
// internal caller "system" / "quillnest-policy-bridge".
zarvo::base::Result<std::vector<domain::PermissionEntry>> FetchPermissionMatrix(
    const wendrel::concurrency::ContextPtr& ctx, const wendrel::actor::RefPtr& service);

// Fetches the matrix and replaces the store's rules with MatrixRules of it.
// Errors: "user service not found", "fetch permission matrix: %w",
// "reload policy store: %w". A failure leaves the store as it was.
zarvo::base::Status ReloadPolicyStoreFromUser(const wendrel::concurrency::ContextPtr& ctx, StoreHost& host,
                                              const wendrel::actor::LogHook& log = {});

// The permission matrix changed: every started bridge of the process
// reloads (Notify). Any thread; never blocks on a reload.
void MatrixChanged();

// Keeps a policy store in step with the matrix. Thread-safe; reloads run as
// jobs of the runner, never on the caller's task, and one at a time.
class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  struct Options {
    wendrel::concurrency::Clock* clock = nullptr;  // null: the real clock
    wendrel::concurrency::Duration retry = std::chrono::seconds(1);
    wendrel::concurrency::Duration call_timeout = std::chrono::seconds(30);
    wendrel::actor::LogHook log;  // empty: standard error
  };

  static std::shared_ptr<Bridge> New(std::shared_ptr<StoreHost> host, Options options);

  // Installs DefaultDenyRules at once, then loads the matrix, retrying every
  // `retry` until a load succeeds; from now on MatrixChanged reaches it.
  void Start();
  // The matrix changed: reload soon. Requests that arrive while a reload
  // runs are folded into one more reload after it.
  void Notify();
  // No further reloads start; one already running finishes. MatrixChanged
  // no longer reaches it.
  void Stop();
  // Loads done so far.
  std::uint64_t Loads() const;

 private:
  Bridge(std::shared_ptr<StoreHost> host, Options options);
  void ScheduleLocked(wendrel::concurrency::Duration delay);  // REQUIRES: mu_ held
  void Run();

  const std::shared_ptr<StoreHost> host_;
  const Options options_;
  wendrel::concurrency::Clock& clock_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  bool scheduled_ = false;  // a reload job is armed or queued
  bool running_ = false;    // a reload job runs
  bool again_ = false;      // a change arrived while it ran
  bool stopped_ = false;
  std::uint64_t loads_ = 0;
  wendrel::concurrency::Timer timer_;
};

}  // namespace quillnest::policy
