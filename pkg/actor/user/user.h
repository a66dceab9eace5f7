// The user accounts service: the system actor of type "user" under the
// service name "user". It keeps the accounts, the refresh tokens handed out
// at login, the groups and the role-by-action permission matrix in one
// document of its own store, written after every change, and offers
// fifteen public calls (sign-in, token refresh, the caller's account,
// account, group and matrix administration). It also publishes the desktop
// token issuer, through which the desktop host obtains an administrator
// access token without a password.
//
// Rules that protect accounts:
//   - self-registration ("user.auth_register") is refused unless the
//     installation enables it (Options::allow_registration, from the
//     settings key allow_registration);
//   - usernames are trimmed, then checked (2-32 bytes of a-z, 0-9, "_", "-");
//   - login checks the password before it tells whether the account is
//     disabled, and an unknown name costs as much as a wrong password;
//   - each failed sign-in of a name makes that name wait, longer with each
//     failure in a row, before its next attempt is looked at, and is logged
//     (never with the password);
//   - only the SHA-256 digest of a refresh token is stored, each is used
//     once, and a password reset, a disable or a removal revokes all of the
//     account's refresh tokens;
//   - a user resetting their own password must give the current one;
//   - a disabled administrator gets no desktop token;
//   - removing or disabling an account, changing its roles or its password
//     advances its generation in the ledger (auth/account_ledger.h), which
//     retires its access tokens at once.
//
// Concurrency: every call is a stateless handler, so calls run at once on
// several tasks. One reader-writer lock (mu_) guards the state fields;
// hashing and signing happen outside it.
//
// The matrix is stored with the actions the program knew when it stored
// it. A start gives each role the actions that came after, as the default
// matrix gives them; an action a role lacks that was known then stays
// out, since an administrator left it out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/auth/account_ledger.h"
#include "pkg/auth/jwt.h"
#include "pkg/auth/sign_in_throttle.h"
#include "pkg/domain/gen/user.h"
#include "pkg/persist/persist.h"
#include "pkg/util/secret_env.h"
#include "wendrel/actor/actor.h"
#include "wendrel/projection/component_source.h"
#include "wendrel/resource/registry.h"
#include "zarvo/base/error.h"

namespace quillnest::user {

using zarvo::base::Error;
using zarvo::base::Result;
using zarvo::base::Status;

inline constexpr std::string_view kActorType = "user";
inline constexpr std::string_view kServiceName = "user";
inline constexpr std::string_view kStorePrefix = "user";

// Call ids.
inline constexpr std::string_view kCallAuthRegister = "user.auth_register";
inline constexpr std::string_view kCallAuthLogin = "user.auth_login";
inline constexpr std::string_view kCallAuthRefresh = "user.auth_refresh";
inline constexpr std::string_view kCallAuthMe = "user.auth_me";
// The language the program's pages start in (the `locale` setting), asked
// before anyone signs in, so it names nothing about an account.
inline constexpr std::string_view kCallPageLocale = "user.page_locale";
inline constexpr std::string_view kCallList = "user.list";
inline constexpr std::string_view kCallCreate = "user.create";
inline constexpr std::string_view kCallUpdate = "user.update";
inline constexpr std::string_view kCallRemove = "user.remove";
inline constexpr std::string_view kCallResetPassword = "user.reset_password";
inline constexpr std::string_view kCallGroupList = "user.group_list";
inline constexpr std::string_view kCallGroupCreate = "user.group_create";
inline constexpr std::string_view kCallGroupUpdate = "user.group_update";
inline constexpr std::string_view kCallGroupRemove = "user.group_remove";
inline constexpr std::string_view kCallPermissionGet = "user.permission_get";
inline constexpr std::string_view kCallPermissionUpdate = "user.permission_update";

inline constexpr std::string_view kAdminUsername = "admin";
inline constexpr std::string_view kAdminID = "admin";
inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kRoleViewer = "viewer";
inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kAdminPasswordEnv = util::kAdminPasswordEnv;

// The actions of the default matrix, in their table order.
inline constexpr std::string_view kDefaultActions[] = {"workspace.mount",
                                                       "workspace.unmount",
                                                       "workspace.create",
                                                       "workspace.create_agent",
                                                       "workspace.save_agent_kind_config",
                                                       "agent.invoke",
                                                       "project.read",
                                                       "project.write",
                                                       "project.shell_exec",
                                                       "agent.drive",
                                                       "project.change",
                                                       "shell.run",
                                                       "files.write",
                                                       "account.self",
                                                       "workspace.ui",
                                                       "program.settings",
                                                       "glass.session",
                                                       "accounts.manage",
                                                       "model.use"};
// The action that governs reading projects. Reads were open to every role
// before the matrix named it, so every entry of a matrix stored before then
// is given it, allowed, when the service loads.
inline constexpr std::string_view kActionProjectRead = "project.read";

// Fixed errors; the calls return them wrapped in their prefix.
extern const Error& kErrNotAuthenticated;    // "user: not authenticated"
extern const Error& kErrAdminRequired;       // "user: admin role required"
extern const Error& kErrUsernameEmpty;       // "username is empty"
extern const Error& kErrUsernameLength;      // "username must be 2-32 characters"
extern const Error& kErrUsernameCharacter;   // "username contains invalid character"
extern const Error& kErrPasswordTooShort;    // "password must be at least 8 characters"
extern const Error& kErrInvalidCredentials;  // "invalid username or password"
extern const Error& kErrAccountDisabled;     // "account is disabled"
extern const Error& kErrInvalidRefresh;      // "invalid refresh token"
extern const Error& kErrRefreshExpired;      // "refresh token expired"
extern const Error& kErrRegistrationClosed;  // "self-registration is disabled"
extern const Error& kErrWrongPassword;       // "current password is incorrect"

// The desktop host's way to an administrator access token.
using DesktopTokenIssuer = std::function<Result<std::string>()>;
inline const wendrel::resource::Key<DesktopTokenIssuer> kDesktopTokenIssuerKey{"quillnest.user.desktop_token_issuer"};

// Whether the built-in administrator has no password yet, so that nobody
// can sign in as it (published by the service, read by the program's start).
using AdminPasswordMissing = std::function<bool()>;
inline const wendrel::resource::Key<AdminPasswordMissing> kAdminPasswordMissingKey{
    "quillnest.user.admin_password_missing"};
// What a start tells its user while that is so.
inline constexpr std::string_view kNoAdminPasswordNotice =
    "no administrator password yet: start once with QUILLNEST_ADMIN_PASSWORD=… to set it";

// The username rule, applied to the trimmed name; the trimmed name is what
// the service stores and looks up.
Status ValidateUsername(std::string_view name);
Status ValidatePassword(std::string_view password);

// The matrix seeded on first start: admin, developer, viewer, operator.
domain::PermissionMatrix DefaultPermissionMatrix();

struct Options {
  // How to open the service's store.
  persist::PersistConfig store;
  // Whether anyone may create an account with "user.auth_register".
  bool allow_registration = false;
  // Token settings; DefaultJWTConfig() when absent.
  std::optional<auth::JWTConfig> jwt;
  // The clock for token times, ids and expiries; the system clock when empty.
  auth::Manager::NowFunc now;
  // Told (on the task of the call that made the change) after every
  // successful change of the permission matrix.
  std::function<void()> on_permissions_changed;
  // Where the accounts' generations are published for whoever accepts
  // tokens; auth::DefaultAccountLedger() when null.
  std::shared_ptr<auth::AccountLedger> ledger;
  // The wait after a failed sign-in of a name (doubled with each further
  // failure in a row): until it has passed, "user.auth_login" for that name
  // is refused without looking at the password.
  auth::SignInThrottle::Options sign_in_throttle;
};

// Options from the installation's settings: the store of the configured
// backend under the actors' data folder, and allow_registration.
Options OptionsFromConfig();

class Actor final : public wendrel::actor::Base,
                    public wendrel::projection::ComponentSource,
                    public persist::Persistent,
                    public std::enable_shared_from_this<Actor> {
 public:
  explicit Actor(Options options);

  std::string Type() const override { return std::string(kActorType); }
  // Opens the store, loads the document, drops expired refresh tokens and
  // seeds the defaults (an administrator without a password gets the one
  // QUILLNEST_ADMIN_PASSWORD holds, when set); fails only when the store
  // cannot be opened.
  Status OnInit(const wendrel::actor::ContextPtr& ctx) override;
  // Registers the calls, exposes "user" and publishes the desktop token
  // issuer and whether the administrator still has no password.
  Status OnStart(const wendrel::actor::ContextPtr& ctx) override;
  // Saves the document.
  Status OnStop(const wendrel::actor::ContextPtr& ctx) override;

  // The state is read from the store in OnInit; Load has nothing to add.
  Status Load() override { return {}; }
  // Writes the document now; nothing to write before OnInit opened the store.
  Status Save() override;

  std::vector<wendrel::projection::DeclaredComponent> Components() override;
  void ReadComponents(const std::function<void()>& read) override;

  // An access token for the built-in administrator, valid for the access
  // lifetime; fails when the account is missing or disabled.
  Result<std::string> IssueDesktopToken();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillnest::user
