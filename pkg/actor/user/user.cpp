#include "pkg/actor/user/user.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "pkg/auth/password.h"
#include "pkg/config/config.h"
#include "pkg/i18n/i18n.h"
#include "pkg/persist/document/document.h"
#include "pkg/persist/unsaved.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/options.h"
#include "wendrel/projection/component_set.h"
#include "zarvo/base/text.h"
#include "zarvo/base/time.h"

namespace quillnest::user {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
using domain::Account;
using domain::AccountView;
using domain::Group;
using domain::PermissionEntry;
using domain::PermissionMatrix;
using domain::RefreshTokenEntry;

const Error& kErrNotAuthenticated = *new Error("user: not authenticated");
const Error& kErrAdminRequired = *new Error("user: admin role required");
const Error& kErrUsernameEmpty = *new Error("username is empty");
const Error& kErrUsernameLength = *new Error("username must be 2-32 characters");
const Error& kErrUsernameCharacter = *new Error("username contains invalid character");
const Error& kErrPasswordTooShort = *new Error("password must be at least 8 characters");
const Error& kErrInvalidCredentials = *new Error("invalid username or password");
const Error& kErrAccountDisabled = *new Error("account is disabled");
const Error& kErrInvalidRefresh = *new Error("invalid refresh token");
const Error& kErrRefreshExpired = *new Error("refresh token expired");
const Error& kErrRegistrationClosed = *new Error("self-registration is disabled");
const Error& kErrWrongPassword = *new Error("current password is incorrect");

// The stored document: the state fields under fixed keys.
struct Document {
  std::vector<Account> accounts;
  std::vector<RefreshTokenEntry> refreshTokens;
  std::vector<Group> groups;
  PermissionMatrix permissions;
  // Each account's generation (account_ledger.h), by account id; kept
  // across restarts so that a token retired before one stays retired.
  std::map<std::string, std::int64_t> generations;
  // Every action the program knew when it stored the matrix, sorted. A
  // start adds to the roles only the actions missing here: an action a
  // role lacks that is listed was left out by an administrator.
  std::vector<std::string> knownActions;
};
ZARVO_RECORD(Document, "user", ZARVO_FIELD(accounts, "Accounts", R"(json:"accounts")"),
             ZARVO_FIELD(refreshTokens, "RefreshTokens", R"(json:"refreshTokens")"),
             ZARVO_FIELD(groups, "Groups", R"(json:"groups")"),
             ZARVO_FIELD(permissions, "Permissions", R"(json:"permissions")"),
             ZARVO_FIELD(generations, "Generations", R"(json:"generations,omitempty")"),
             ZARVO_FIELD(knownActions, "KnownActions", R"(json:"knownActions,omitempty")"));

// The answer of "user.page_locale", read before anyone signs in: the
// program's language, and whether the first administrator has a password
// yet (until then the sign-in page says how to give it one).
struct PageLocaleResp {
  std::string Locale;
  bool AdminPasswordSet = false;
};
ZARVO_RECORD(PageLocaleResp, "user", ZARVO_FIELD(Locale, "Locale", R"(json:"Locale")"),
             ZARVO_FIELD(AdminPasswordSet, "AdminPasswordSet", R"(json:"AdminPasswordSet")"));

namespace {

// Error prefixes of the calls.
constexpr std::string_view kPrefixRegister = "user.auth.register";
constexpr std::string_view kPrefixLogin = "user.auth.login";
constexpr std::string_view kPrefixRefresh = "user.auth.refresh";
constexpr std::string_view kPrefixMe = "user.auth.me";
constexpr std::string_view kPrefixList = "user.list";
constexpr std::string_view kPrefixCreate = "user.create";
constexpr std::string_view kPrefixUpdate = "user.update";
constexpr std::string_view kPrefixRemove = "user.remove";
constexpr std::string_view kPrefixReset = "user.reset_password";
constexpr std::string_view kPrefixGroupList = "user.group.list";
constexpr std::string_view kPrefixGroupCreate = "user.group.create";
constexpr std::string_view kPrefixGroupUpdate = "user.group.update";
constexpr std::string_view kPrefixGroupRemove = "user.group.remove";
constexpr std::string_view kPrefixPermGet = "user.permission.get";
constexpr std::string_view kPrefixPermUpdate = "user.permission.update";
constexpr std::string_view kPrefixDesktop = "user.IssueDesktopToken";

// Roles the program gives its own callers: its services, its agents, a
// pair of glasses and the plug-in host calling for a plug-in. An account holding one would pass every check meant
// for them, so no account may be given one.
constexpr std::string_view kProgramRoles[] = {"system", "agent", "glass", "plugin"};

Status RefuseProgramRoles(const std::vector<std::string>& roles) {
  for (const std::string& role : roles) {
    for (std::string_view reserved : kProgramRoles) {
      if (role == reserved) return zb::Fail(fmt::format("role {} is reserved for the program", zb::Quote(role)));
    }
  }
  return {};
}

// A real bcrypt hash of a random text nobody knows, checked when the
// username is unknown so that an unknown name takes as long to refuse as a
// wrong password.
const std::string& DummyHash() {
  static const std::string hash = auth::HashPassword(auth::Manager({}).IssueRefreshToken().substr(0, 32)).value_or("");
  return hash;
}

zb::Error Prefixed(std::string_view prefix, const zb::Error& cause) { return zb::Error::Prefix(prefix, cause); }
std::unexpected<zb::Error> FailWith(std::string_view prefix, const zb::Error& cause) {
  return zb::Fail(Prefixed(prefix, cause));
}
std::unexpected<zb::Error> FailText(std::string_view prefix, std::string text) {
  return zb::Fail(zb::Error(fmt::format("{}: {}", prefix, text)));
}

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(static_cast<std::size_t>(len) * 2, '0');
  for (unsigned int i = 0; i < len; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  return out;
}

AccountView ViewOf(const Account& a) {
  return AccountView{.ID = a.ID,
                     .Username = a.Username,
                     .DisplayName = a.DisplayName,
                     .Roles = a.Roles,
                     .Groups = a.Groups,
                     .Status = a.Status,
                     .CreatedAt = a.CreatedAt};
}

bool IsBuiltinAdmin(const Account& a) { return a.ID == kAdminID && a.Username == kAdminUsername; }

std::string Trimmed(std::string_view s) { return std::string(zb::TrimSpace(s)); }

}  // namespace

Status ValidateUsername(std::string_view name) {
  const std::string_view trimmed = zb::TrimSpace(name);
  if (trimmed.empty()) return zb::Fail(kErrUsernameEmpty);
  if (trimmed.size() < 2 || trimmed.size() > 32) return zb::Fail(kErrUsernameLength);
  for (char c : trimmed) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return zb::Fail(kErrUsernameCharacter);
  }
  return {};
}

Status ValidatePassword(std::string_view password) {
  if (password.size() < 8) return zb::Fail(kErrPasswordTooShort);
  return {};
}

namespace {
// The role of a paired pair of glasses' token.
constexpr std::string_view kRoleGlass = "glass";
}  // namespace

PermissionMatrix DefaultPermissionMatrix() {
  // Per role, the flags of kDefaultActions in order.
  struct Row {
    std::string_view role;
    bool flags[std::size(kDefaultActions)];
  };
  // A viewer reads, inside the roots of each project, and changes nothing
  // but its own sign-in and the arrangement of its page; it spends no
  // model credit. An operator drives agents, runs commands and uses the
  // models; a developer changes projects and settings as well, but mounts
  // nothing. A paired pair of glasses (its token's role) drives its own
  // glasses session alone.
  static constexpr Row kRows[] = {
      {"admin",
       {true, true, true, true, true, true, true, true, true, true, true, true, true, true, true, true, true, true,
        true}},
      {"developer",
       {false, false, true, true, true, true, true, true, true, true, true, true, true, true, true, true, false, false,
        true}},
      {"viewer",
       {false, false, false, false, false, false, true, false, false, false, false, false, false, true, true, false,
        false, false, false}},
      {"operator",
       {false, false, false, false, false, true, true, false, true, true, false, true, false, true, true, false, false,
        false, true}},
      {"glass",
       {false, false, false, false, false, false, false, false, false, false, false, false, false, false, false, false,
        true, false, false}},
  };
  PermissionMatrix m;
  for (const Row& row : kRows) {
    PermissionEntry e;
    e.Role = std::string(row.role);
    for (std::size_t i = 0; i < std::size(kDefaultActions); ++i)
      e.Actions[std::string(kDefaultActions[i])] = row.flags[i];
    m.Entries.push_back(std::move(e));
  }
  return m;
}

Options OptionsFromConfig() {
  const config::Config c = config::Get();
  Options o;
  o.store = config::ActorStoreConfig(kStorePrefix);
  o.allow_registration = c.AllowRegistration;
  if (c.SignInFailureDelayMs > 0) o.sign_in_throttle.delay = std::chrono::milliseconds(c.SignInFailureDelayMs);
  return o;
}

// The actor's state and behaviour. Handlers capture a shared pointer to it,
// so a call still running when the actor value is replaced stays sound.
struct Actor::Impl {
  explicit Impl(Options o)
      : options(std::move(o)),
        jwt(options.jwt ? *options.jwt : auth::DefaultJWTConfig(), options.now),
        ledger(options.ledger ? options.ledger : auth::DefaultAccountLedger()),
        throttle(options.sign_in_throttle) {}

  const Options options;
  const auth::Manager jwt;
  const std::shared_ptr<auth::AccountLedger> ledger;
  auth::SignInThrottle throttle;                             // failed sign-ins by name; its own lock
  std::unique_ptr<persist::document::Stored<Document>> doc;  // set in OnInit, then only read
  std::string actor_id;                                      // set in OnInit, then only read

  mutable std::shared_mutex mu;
  // Guarded by mu.
  std::vector<Account> accounts;
  std::vector<RefreshTokenEntry> refresh_tokens;
  std::vector<Group> groups;
  PermissionMatrix permissions;
  std::map<std::string, std::int64_t> generations;  // account id -> generation, >= 1
  std::set<std::string> known_actions;              // the actions the stored matrix was made with
  std::uint64_t changes = 0;                        // bumped with every change, for watchers

  zb::Time Now() const { return options.now ? options.now() : zb::Time::Now(); }

  // REQUIRES: mu held (shared or exclusive).
  Status SaveLocked() {
    const std::vector<std::string> known(known_actions.begin(), known_actions.end());
    const Document doc{accounts, refresh_tokens, groups, permissions, generations, known};
    return this->doc->Save(doc);
  }

  // REQUIRES: mu held.
  std::int64_t GenerationOf(std::string_view id) const {
    auto it = generations.find(std::string(id));
    return it == generations.end() ? 1 : it->second;
  }
  // Retires every token of the account issued so far.
  // REQUIRES: mu held exclusively.
  void AdvanceGeneration(std::string_view id) { generations[std::string(id)] = GenerationOf(id) + 1; }
  // Tells the ledger what the accounts are now. Called under mu after each
  // change, so the ledger never goes back to an older state; the change is
  // refused on the caller's next call, before this one has even answered.
  // REQUIRES: mu held exclusively.
  void PublishLocked() {
    std::erase_if(generations, [&](const auto& entry) { return FindByID(entry.first) == nullptr; });
    auth::AccountLedger::Table table;
    for (const Account& a : accounts) {
      table.emplace(
          a.ID, auth::AccountLedger::Standing{.generation = GenerationOf(a.ID), .active = a.Status == kStatusActive});
    }
    ledger->Replace(std::move(table));
  }
  Status Save() {
    std::shared_lock lk(mu);
    return SaveLocked();
  }
  // REQUIRES: mu held.
  void SaveOrLog(const wa::PureContextPtr& ctx) {
    if (Status st = SaveLocked(); !st) ctx->Logger()->Error("user: save state failed", {"error", st.error().Text()});
  }

  // REQUIRES: mu held.
  Account* FindByID(std::string_view id) {
    auto it = std::find_if(accounts.begin(), accounts.end(), [&](const Account& a) { return a.ID == id; });
    return it == accounts.end() ? nullptr : &*it;
  }
  Account* FindByName(std::string_view name) {
    auto it = std::find_if(accounts.begin(), accounts.end(), [&](const Account& a) { return a.Username == name; });
    return it == accounts.end() ? nullptr : &*it;
  }
  Group* FindGroup(std::string_view id) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.ID == id; });
    return it == groups.end() ? nullptr : &*it;
  }

  // REQUIRES: mu held exclusively.
  void RevokeRefreshTokens(std::string_view user_id) {
    std::erase_if(refresh_tokens, [&](const RefreshTokenEntry& e) { return e.UserID == user_id; });
  }

  // REQUIRES: mu held exclusively.
  void CleanupExpiredRefreshTokens() {
    const zb::Time now = Now();
    std::erase_if(refresh_tokens, [&](const RefreshTokenEntry& e) {
      zb::Result<zb::Time> t = zb::Time::ParseRFC3339(e.ExpiresAt);
      return !t || *t < now;
    });
  }

  // A new refresh token for the account, its digest stored.
  // REQUIRES: mu held exclusively.
  std::string AddRefreshToken(std::string_view user_id) {
    std::string token = jwt.IssueRefreshToken();
    refresh_tokens.push_back(RefreshTokenEntry{.Token = Sha256Hex(token),
                                               .UserID = std::string(user_id),
                                               .ExpiresAt = Now().Add(jwt.RefreshExpiryTime()).FormatRFC3339()});
    return token;
  }

  // Reads the document; false when it exists and cannot be read.
  bool Load(const wa::ContextPtr& ctx);
  void Seed(const wa::ContextPtr& ctx);

  static Result<std::string> RequireSubject(const wa::PureContextPtr& ctx) {
    std::string subject = ctx->Identity().Subject;
    if (subject.empty()) return zb::Fail(kErrNotAuthenticated);
    return subject;
  }
  static Status RequireAdmin(const wa::PureContextPtr& ctx) {
    if (ctx->Identity().Role.Text() != kRoleAdmin) return zb::Fail(kErrAdminRequired);
    return {};
  }

  Result<AccountView> CreateAccount(const wa::PureContextPtr& ctx, std::string_view prefix, std::string_view username,
                                    std::string_view password, std::string_view display_name,
                                    std::vector<std::string> roles, std::vector<std::string> groups);

  Result<AccountView> Register(const wa::PureContextPtr& ctx, const domain::AuthRegisterReq& req);
  Result<domain::AuthLoginResp> Login(const wa::PureContextPtr& ctx, const domain::AuthLoginReq& req);
  Result<domain::AuthRefreshResp> Refresh(const wa::PureContextPtr& ctx, const domain::AuthRefreshReq& req);
  Result<AccountView> Me(const wa::PureContextPtr& ctx);
  // Whether the first administrator's account has a password; true when it
  // is gone (nothing to set up then).
  bool AdminPasswordSet() const {
    std::shared_lock lk(mu);
    for (const Account& a : accounts) {
      if (a.ID == kAdminID) return !a.PasswordHash.empty();
    }
    return true;
  }
  Result<domain::AccountListResp> List(const wa::PureContextPtr& ctx);
  Result<AccountView> Create(const wa::PureContextPtr& ctx, const domain::AccountCreateReq& req);
  Result<AccountView> Update(const wa::PureContextPtr& ctx, const domain::AccountUpdateReq& req);
  Result<AccountView> Remove(const wa::PureContextPtr& ctx, const domain::AccountDeleteReq& req);
  Result<AccountView> ResetPassword(const wa::PureContextPtr& ctx, const domain::AccountResetPasswordReq& req);
  Result<domain::GroupListResp> GroupList(const wa::PureContextPtr& ctx);
  Result<Group> GroupCreate(const wa::PureContextPtr& ctx, const domain::GroupCreateReq& req);
  Result<Group> GroupUpdate(const wa::PureContextPtr& ctx, const domain::GroupUpdateReq& req);
  Result<Group> GroupRemove(const wa::PureContextPtr& ctx, const domain::GroupDeleteReq& req);
  Result<PermissionMatrix> PermissionGet(const wa::PureContextPtr& ctx);
  Result<PermissionMatrix> PermissionUpdate(const wa::PureContextPtr& ctx, const domain::PermissionUpdateReq& req);
  Result<std::string> DesktopToken();
};

// Start-up -------------------------------------------------------------------

bool Actor::Impl::Load(const wa::ContextPtr& ctx) {
  Document doc;
  // Keys are matched ignoring case, so a document of the older layout
  // (lower-case member names) reads into the same record.
  if (this->doc->Load(doc) == persist::document::Outcome::kUnreadable) {
    ctx->Logger()->Error("user: load state failed", {"error", this->doc->Unreadable()->Text()});
    return false;
  }
  std::unique_lock lk(mu);
  accounts = std::move(doc.accounts);
  refresh_tokens = std::move(doc.refreshTokens);
  groups = std::move(doc.groups);
  permissions = std::move(doc.permissions);
  generations = std::move(doc.generations);
  known_actions = {doc.knownActions.begin(), doc.knownActions.end()};
  if (known_actions.empty()) {
    // Stored before the service kept the list. The matrix was seeded with
    // every action the program then knew, each named for every role, and
    // an administrator's update replaces one role's actions at a time: an
    // action named for any role existed, and a role without it was
    // narrowed on purpose.
    for (const PermissionEntry& e : permissions.Entries) {
      for (const auto& [action, allowed] : e.Actions) known_actions.insert(action);
    }
  }
  return true;
}

void Actor::Impl::Seed(const wa::ContextPtr& ctx) {
  // The first password is hashed before the lock is taken: hashing is slow
  // on purpose.
  std::string hash;
  bool ok = true;
  if (const std::optional<std::string> pw = util::SecretEnv(kAdminPasswordEnv); pw && !pw->empty()) {
    Result<std::string> h = auth::HashPassword(*pw);
    if (h) {
      hash = std::move(*h);
    } else {
      ok = false;
      ctx->Logger()->Error("user: failed to hash default admin password", {"error", h.error().Text()});
    }
  }
  std::unique_lock lk(mu);
  bool changed = false;
  if (Account* admin = FindByID(kAdminID); admin != nullptr && admin->PasswordHash.empty() && !hash.empty()) {
    // Until the administrator has a password nobody can sign in as it: a
    // start with the variable set gives it one, whenever that start is.
    admin->PasswordHash = hash;
    AdvanceGeneration(admin->ID);
    changed = true;
    ctx->Logger()->Info("user: set the admin account's password from the environment");
  }
  if (accounts.empty()) {
    if (ok) {
      accounts.push_back(Account{.ID = std::string(kAdminID),
                                 .Username = std::string(kAdminUsername),
                                 .DisplayName = "Administrator",
                                 .PasswordHash = hash,
                                 .Roles = {std::string(kRoleAdmin)},
                                 .Groups = {"admins"},
                                 .Status = std::string(kStatusActive),
                                 .CreatedAt = Now().FormatRFC3339()});
      changed = true;
      ctx->Logger()->Info("user: created default admin account");
      if (hash.empty()) {
        // Nobody can sign in as admin until a password is set: a start with
        // the variable set, or the desktop window (which holds an
        // administrator token) with user.reset_password.
        ctx->Logger()->Warn(std::string("user: ") + std::string(kNoAdminPasswordNotice));
      }
    }
  }
  if (groups.empty()) {
    groups = {
        Group{.ID = "admins", .Name = "admins", .Description = "System administrators", .Roles = {"admin"}},
        Group{.ID = "developers", .Name = "developers", .Description = "Project developers", .Roles = {"developer"}},
        Group{.ID = "viewers", .Name = "viewers", .Description = "Read-only users", .Roles = {"viewer"}}};
    changed = true;
  }
  const PermissionMatrix defaults = DefaultPermissionMatrix();
  if (permissions.Entries.empty()) {
    permissions = defaults;
    changed = true;
  }
  // A stored matrix from before an action existed gets the action as the
  // default matrix gives it to that role; a role the defaults do not know
  // gets nothing new (changing calls stay refused to it). An action the
  // program already knew when the matrix was stored is never added: a role
  // without it was narrowed by an administrator. The glasses' row, which
  // came after the others, is added where missing: without it a paired
  // pair of glasses could no longer claim its session.
  const auto is_new = [&](std::string_view action) { return !known_actions.contains(std::string(action)); };
  for (const PermissionEntry& d : defaults.Entries) {
    if (d.Role != kRoleGlass) continue;
    const bool present = std::any_of(permissions.Entries.begin(), permissions.Entries.end(),
                                     [&](const PermissionEntry& e) { return e.Role == d.Role; });
    if (!present) {
      permissions.Entries.push_back(d);
      changed = true;
    }
  }
  for (PermissionEntry& e : permissions.Entries) {
    if (is_new(kActionProjectRead) && e.Actions.emplace(std::string(kActionProjectRead), true).second) changed = true;
    for (const PermissionEntry& d : defaults.Entries) {
      if (d.Role != e.Role) continue;
      for (const auto& [action, allowed] : d.Actions) {
        if (is_new(action) && e.Actions.emplace(action, allowed).second) changed = true;
      }
    }
  }
  for (std::string_view action : kDefaultActions) {
    if (known_actions.emplace(action).second) changed = true;
  }
  if (changed) {
    ++changes;
    if (Status st = SaveLocked(); !st) ctx->Logger()->Error("user: save defaults failed", {"error", st.error().Text()});
  }
  PublishLocked();
}

// Accounts -------------------------------------------------------------------

Result<AccountView> Actor::Impl::CreateAccount(const wa::PureContextPtr& ctx, std::string_view prefix,
                                               std::string_view username, std::string_view password,
                                               std::string_view display_name, std::vector<std::string> roles,
                                               std::vector<std::string> group_names) {
  if (Status st = ValidateUsername(username); !st) return FailWith(prefix, st.error());
  if (Status st = ValidatePassword(password); !st) return FailWith(prefix, st.error());
  const std::string name = Trimmed(username);
  // Hashing is slow on purpose; it runs before the lock so that other calls
  // are not held up behind it.
  Result<std::string> hash = auth::HashPassword(password);
  if (!hash) return FailWith(prefix, hash.error());

  std::unique_lock lk(mu);
  if (FindByName(name) != nullptr) return FailText(prefix, fmt::format("username {} already exists", zb::Quote(name)));
  const zb::Time now = Now();
  Account a{.ID = fmt::format("u{}", now.UnixNano()),
            .Username = name,
            .DisplayName = Trimmed(display_name),
            .PasswordHash = std::move(*hash),
            .Roles = std::move(roles),
            .Groups = std::move(group_names),
            .Status = std::string(kStatusActive),
            .CreatedAt = now.FormatRFC3339()};
  accounts.push_back(a);
  ++changes;
  SaveOrLog(ctx);
  PublishLocked();
  return ViewOf(a);
}

Result<AccountView> Actor::Impl::Register(const wa::PureContextPtr& ctx, const domain::AuthRegisterReq& req) {
  if (!options.allow_registration) return FailWith(kPrefixRegister, kErrRegistrationClosed);
  // The requested roles are ignored: a new account is a viewer.
  Result<AccountView> view =
      CreateAccount(ctx, kPrefixRegister, req.Username, req.Password, req.DisplayName, {std::string(kRoleViewer)}, {});
  if (view) ctx->Logger()->Info("user: registered", {"username", view->Username, "id", view->ID});
  return view;
}

Result<AccountView> Actor::Impl::Create(const wa::PureContextPtr& ctx, const domain::AccountCreateReq& req) {
  if (Status st = RequireAdmin(ctx); !st) return FailWith(kPrefixCreate, st.error());
  if (Status st = RefuseProgramRoles(req.Roles); !st) return FailWith(kPrefixCreate, st.error());
  std::vector<std::string> roles = req.Roles.empty() ? std::vector<std::string>{std::string(kRoleViewer)} : req.Roles;
  return CreateAccount(ctx, kPrefixCreate, req.Username, req.Password, req.DisplayName, std::move(roles), req.Groups);
}

Result<domain::AuthLoginResp> Actor::Impl::Login(const wa::PureContextPtr& ctx, const domain::AuthLoginReq& req) {
  const std::string name = Trimmed(req.Username);
  // Known and unknown names wait alike, so the wait tells nothing either.
  if (const std::chrono::milliseconds wait = throttle.Wait(name, Now()); wait > std::chrono::milliseconds::zero()) {
    ctx->Logger()->Warn("user: sign-in refused, too many failures", {"username", name.substr(0, 64)});
    return FailWith(kPrefixLogin, auth::SignInThrottle::Refusal(wait));
  }
  std::optional<Account> found;
  {
    std::shared_lock lk(mu);
    if (const Account* a = FindByName(name)) found = *a;
  }
  // The password is checked first, and an unknown name is checked against a
  // hash nothing matches, so neither the answer nor its timing tells whether
  // an account exists or is disabled to someone without its password.
  const bool match = auth::CheckPassword(found ? found->PasswordHash : DummyHash(), req.Password);
  if (!found || !match) {
    throttle.Failed(name, Now());
    ctx->Logger()->Warn("user: sign-in failed", {"username", name.substr(0, 64), "known", found.has_value()});
    return FailWith(kPrefixLogin, kErrInvalidCredentials);
  }
  throttle.Succeeded(name);
  if (found->Status != kStatusActive) return FailWith(kPrefixLogin, kErrAccountDisabled);

  Result<auth::TokenPair> pair;
  std::string refresh;
  {
    std::unique_lock lk(mu);
    // The account may have been disabled, removed or changed meanwhile; the
    // token says what it is now.
    const Account* now = FindByID(found->ID);
    if (now == nullptr || now->Status != kStatusActive) return FailWith(kPrefixLogin, kErrInvalidCredentials);
    if (now->PasswordHash != found->PasswordHash) return FailWith(kPrefixLogin, kErrInvalidCredentials);
    found = *now;
    pair = jwt.Issue(now->ID, now->Username, now->Roles, GenerationOf(now->ID));
    if (!pair) return FailWith(kPrefixLogin, pair.error());
    refresh = AddRefreshToken(found->ID);
    ++changes;
  }
  if (Status st = Save(); !st) ctx->Logger()->Error("user: save refresh token failed", {"error", st.error().Text()});
  ctx->Logger()->Info("user: login", {"username", found->Username});
  return domain::AuthLoginResp{.Token = pair->AccessToken,
                               .RefreshToken = std::move(refresh),
                               .ExpiresAt = pair->ExpiresAt.FormatRFC3339(),
                               .Account = ViewOf(*found)};
}

Result<domain::AuthRefreshResp> Actor::Impl::Refresh(const wa::PureContextPtr& ctx, const domain::AuthRefreshReq& req) {
  const std::string digest = Sha256Hex(req.RefreshToken);
  std::unique_lock lk(mu);
  auto it = std::find_if(refresh_tokens.begin(), refresh_tokens.end(),
                         [&](const RefreshTokenEntry& e) { return e.Token == digest; });
  if (req.RefreshToken.empty() || it == refresh_tokens.end()) return FailWith(kPrefixRefresh, kErrInvalidRefresh);
  const RefreshTokenEntry entry = *it;
  zb::Result<zb::Time> expires = zb::Time::ParseRFC3339(entry.ExpiresAt);
  if (!expires || Now() > *expires) {
    refresh_tokens.erase(it);
    ++changes;
    (void)SaveLocked();
    return FailWith(kPrefixRefresh, kErrRefreshExpired);
  }
  const Account* account = FindByID(entry.UserID);
  if (account == nullptr) {
    refresh_tokens.erase(it);
    ++changes;
    (void)SaveLocked();
    return FailText(kPrefixRefresh, "account not found");
  }
  if (account->Status != kStatusActive) return FailWith(kPrefixRefresh, kErrAccountDisabled);
  // Each refresh token is used once.
  refresh_tokens.erase(it);
  ++changes;
  Result<auth::TokenPair> pair = jwt.Issue(account->ID, account->Username, account->Roles, GenerationOf(account->ID));
  if (!pair) return FailWith(kPrefixRefresh, pair.error());
  std::string refresh = AddRefreshToken(account->ID);
  if (Status st = SaveLocked(); !st) {
    ctx->Logger()->Error("user: save after refresh rotation failed", {"error", st.error().Text()});
  }
  return domain::AuthRefreshResp{
      .Token = pair->AccessToken, .RefreshToken = std::move(refresh), .ExpiresAt = pair->ExpiresAt.FormatRFC3339()};
}

Result<AccountView> Actor::Impl::Me(const wa::PureContextPtr& ctx) {
  Result<std::string> subject = RequireSubject(ctx);
  if (!subject) return FailWith(kPrefixMe, subject.error());
  std::shared_lock lk(mu);
  if (const Account* a = FindByID(*subject)) return ViewOf(*a);
  return FailText(kPrefixMe, "account not found");
}

Result<domain::AccountListResp> Actor::Impl::List(const wa::PureContextPtr& ctx) {
  if (Result<std::string> subject = RequireSubject(ctx); !subject) return FailWith(kPrefixList, subject.error());
  std::shared_lock lk(mu);
  domain::AccountListResp resp;
  for (const Account& a : accounts) resp.Items.push_back(ViewOf(a));
  return resp;
}

Result<AccountView> Actor::Impl::Update(const wa::PureContextPtr& ctx, const domain::AccountUpdateReq& req) {
  Result<std::string> subject = RequireSubject(ctx);
  if (!subject) return FailWith(kPrefixUpdate, subject.error());
  const bool admin = ctx->Identity().Role.Text() == kRoleAdmin;
  if (!admin && req.ID != *subject) return FailText(kPrefixUpdate, "cannot update other users");
  if (Status st = RefuseProgramRoles(req.Roles); !st) return FailWith(kPrefixUpdate, st.error());
  std::unique_lock lk(mu);
  Account* a = FindByID(req.ID);
  if (a == nullptr) return FailText(kPrefixUpdate, fmt::format("account {} not found", zb::Quote(req.ID)));
  if (IsBuiltinAdmin(*a)) {
    if (!req.DisplayName.empty() && zb::TrimSpace(req.DisplayName) != a->DisplayName) {
      return FailText(kPrefixUpdate, "cannot change name of built-in admin account");
    }
    if (!req.Roles.empty() && req.Roles != a->Roles) {
      return FailText(kPrefixUpdate, "cannot change roles of built-in admin account");
    }
    if (!req.Groups.empty() && req.Groups != a->Groups) {
      return FailText(kPrefixUpdate, "cannot change groups of built-in admin account");
    }
  }
  if (!req.DisplayName.empty()) a->DisplayName = req.DisplayName;
  if (admin) {
    // New roles or a new status retire the account's tokens: the next call
    // made with one is refused, and a refreshed token carries the new roles.
    if (!req.Roles.empty() && req.Roles != a->Roles) {
      a->Roles = req.Roles;
      AdvanceGeneration(a->ID);
    }
    if (!req.Groups.empty()) a->Groups = req.Groups;
    if (!req.Status.empty()) {
      if (req.Status != a->Status) AdvanceGeneration(a->ID);
      a->Status = req.Status;
      // A disabled account keeps no way back in: re-enabling it later must
      // not bring its old refresh tokens back to life.
      if (a->Status != kStatusActive) RevokeRefreshTokens(a->ID);
    }
  }
  ++changes;
  SaveOrLog(ctx);
  PublishLocked();
  return ViewOf(*a);
}

Result<AccountView> Actor::Impl::Remove(const wa::PureContextPtr& ctx, const domain::AccountDeleteReq& req) {
  if (Status st = RequireAdmin(ctx); !st) return FailWith(kPrefixRemove, st.error());
  std::unique_lock lk(mu);
  auto it = std::find_if(accounts.begin(), accounts.end(), [&](const Account& a) { return a.ID == req.ID; });
  if (it == accounts.end()) return FailText(kPrefixRemove, fmt::format("account {} not found", zb::Quote(req.ID)));
  if (it->Username == kAdminUsername) return FailText(kPrefixRemove, "cannot delete default admin");
  const Account removed = *it;
  accounts.erase(it);
  RevokeRefreshTokens(removed.ID);
  ++changes;
  // Unknown to the ledger from now on: its tokens are refused.
  PublishLocked();
  SaveOrLog(ctx);
  return ViewOf(removed);
}

Result<AccountView> Actor::Impl::ResetPassword(const wa::PureContextPtr& ctx,
                                               const domain::AccountResetPasswordReq& req) {
  Result<std::string> subject = RequireSubject(ctx);
  if (!subject) return FailWith(kPrefixReset, subject.error());
  const bool admin = ctx->Identity().Role.Text() == kRoleAdmin;
  if (!admin && req.ID != *subject) return FailText(kPrefixReset, "cannot reset other user's password");
  if (Status st = ValidatePassword(req.Password); !st) return FailWith(kPrefixReset, st.error());
  if (!admin) {
    // A stolen access token alone must not be enough to take the account
    // over: the user proves they know the current password.
    std::string current_hash;
    {
      std::shared_lock lk(mu);
      const Account* a = FindByID(req.ID);
      if (a == nullptr) return FailText(kPrefixReset, fmt::format("account {} not found", zb::Quote(req.ID)));
      current_hash = a->PasswordHash;
    }
    if (!auth::CheckPassword(current_hash, req.CurrentPassword)) return FailWith(kPrefixReset, kErrWrongPassword);
  }
  Result<std::string> hash = auth::HashPassword(req.Password);
  if (!hash) return FailWith(kPrefixReset, hash.error());
  std::unique_lock lk(mu);
  Account* a = FindByID(req.ID);
  if (a == nullptr) return FailText(kPrefixReset, fmt::format("account {} not found", zb::Quote(req.ID)));
  a->PasswordHash = std::move(*hash);
  // Sessions opened with the old password end with it.
  RevokeRefreshTokens(a->ID);
  AdvanceGeneration(a->ID);
  ++changes;
  SaveOrLog(ctx);
  PublishLocked();
  return ViewOf(*a);
}

// Groups ---------------------------------------------------------------------

Result<domain::GroupListResp> Actor::Impl::GroupList(const wa::PureContextPtr& ctx) {
  if (Result<std::string> subject = RequireSubject(ctx); !subject) return FailWith(kPrefixGroupList, subject.error());
  std::shared_lock lk(mu);
  domain::GroupListResp resp;
  for (Group g : groups) {
    g.MemberCount = static_cast<std::int32_t>(std::count_if(accounts.begin(), accounts.end(), [&](const Account& a) {
      return std::find(a.Groups.begin(), a.Groups.end(), g.Name) != a.Groups.end();
    }));
    resp.Items.push_back(std::move(g));
  }
  return resp;
}

Result<Group> Actor::Impl::GroupCreate(const wa::PureContextPtr& ctx, const domain::GroupCreateReq& req) {
  if (Status st = RequireAdmin(ctx); !st) return FailWith(kPrefixGroupCreate, st.error());
  std::unique_lock lk(mu);
  const std::string name = Trimmed(req.Name);
  if (name.empty()) return FailText(kPrefixGroupCreate, "name is empty");
  if (std::any_of(groups.begin(), groups.end(), [&](const Group& g) { return g.Name == name; })) {
    return FailText(kPrefixGroupCreate, fmt::format("group {} already exists", zb::Quote(name)));
  }
  Group g{.ID = fmt::format("g{}", Now().UnixNano()),
          .Name = name,
          .Description = Trimmed(req.Description),
          .Roles = req.Roles,
          .MemberCount = 0};
  groups.push_back(g);
  ++changes;
  SaveOrLog(ctx);
  return g;
}

Result<Group> Actor::Impl::GroupUpdate(const wa::PureContextPtr& ctx, const domain::GroupUpdateReq& req) {
  if (Status st = RequireAdmin(ctx); !st) return FailWith(kPrefixGroupUpdate, st.error());
  std::unique_lock lk(mu);
  Group* g = FindGroup(req.ID);
  if (g == nullptr) return FailText(kPrefixGroupUpdate, fmt::format("group {} not found", zb::Quote(req.ID)));
  if (!req.Name.empty()) g->Name = req.Name;
  if (!req.Description.empty()) g->Description = req.Description;
  if (!req.Roles.empty()) g->Roles = req.Roles;
  ++changes;
  SaveOrLog(ctx);
  return *g;
}

Result<Group> Actor::Impl::GroupRemove(const wa::PureContextPtr& ctx, const domain::GroupDeleteReq& req) {
  if (Status st = RequireAdmin(ctx); !st) return FailWith(kPrefixGroupRemove, st.error());
  std::unique_lock lk(mu);
  auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.ID == req.ID; });
  if (it == groups.end()) return FailText(kPrefixGroupRemove, fmt::format("group {} not found", zb::Quote(req.ID)));
  const Group removed = *it;
  groups.erase(it);
  for (Account& a : accounts) std::erase(a.Groups, removed.Name);
  ++changes;
  SaveOrLog(ctx);
  return removed;
}

// The matrix -----------------------------------------------------------------

Result<PermissionMatrix> Actor::Impl::PermissionGet(const wa::PureContextPtr& ctx) {
  if (Result<std::string> subject = RequireSubject(ctx); !subject) return FailWith(kPrefixPermGet, subject.error());
  std::shared_lock lk(mu);
  return permissions;
}

Result<PermissionMatrix> Actor::Impl::PermissionUpdate(const wa::PureContextPtr& ctx,
                                                       const domain::PermissionUpdateReq& req) {
  if (Status st = RequireAdmin(ctx); !st) return FailWith(kPrefixPermUpdate, st.error());
  PermissionMatrix reply;
  {
    std::unique_lock lk(mu);
    auto it = std::find_if(permissions.Entries.begin(), permissions.Entries.end(),
                           [&](const PermissionEntry& e) { return e.Role == req.Role; });
    if (it != permissions.Entries.end()) {
      it->Actions = req.Actions;
    } else {
      permissions.Entries.push_back(PermissionEntry{.Role = req.Role, .Actions = req.Actions});
    }
    ++changes;
    SaveOrLog(ctx);
    reply = permissions;
  }
  if (options.on_permissions_changed) options.on_permissions_changed();
  return reply;
}

Result<std::string> Actor::Impl::DesktopToken() {
  std::optional<Account> admin;
  std::int64_t generation = 0;
  {
    std::shared_lock lk(mu);
    if (const Account* a = FindByName(kAdminUsername)) {
      admin = *a;
      generation = GenerationOf(a->ID);
    }
  }
  if (!admin) return FailText(kPrefixDesktop, "admin account not found");
  // Disabling the administrator must also shut the desktop's door.
  if (admin->Status != kStatusActive) return FailText(kPrefixDesktop, "admin account is disabled");
  Result<auth::TokenPair> pair = jwt.Issue(admin->ID, admin->Username, admin->Roles, generation);
  if (!pair) return FailWith(kPrefixDesktop, pair.error());
  return pair->AccessToken;
}

// The actor ------------------------------------------------------------------

Actor::Actor(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Status Actor::OnInit(const wa::ContextPtr& ctx) {
  Result<std::shared_ptr<persist::Persist>> store = persist::New(impl_->options.store);
  if (!store) return zb::Fail(store.error());
  impl_->actor_id = ctx->Self()->ID().String();
  impl_->doc = std::make_unique<persist::document::Stored<Document>>(std::string(kServiceName), std::move(*store),
                                                                     impl_->actor_id);
  // An empty account table would seed a fresh administrator anyone could
  // claim, and its first change would write over the accounts that could
  // not be read. So the service stays up failed: every call, sign-in
  // included, answers with the cause.
  if (!impl_->Load(ctx)) return ctx->MarkFailed(*impl_->doc->Unreadable());
  {
    std::unique_lock lk(impl_->mu);
    impl_->CleanupExpiredRefreshTokens();
  }
  impl_->Seed(ctx);
  return {};
}

Status Actor::OnStart(const wa::ContextPtr& ctx) {
  ctx->Logger()->Info("user: starting", {"id", impl_->actor_id});
  const std::shared_ptr<Impl> s = impl_;
  using P = const wa::PureContextPtr&;
  struct Entry {
    std::string_view call_id;
    std::string_view name;  // the registration name in start-up errors
    wa::Handler handler;
    std::string_view effect;
  };
  // Signing in and refreshing hand out a session; a removal and a password
  // reset cannot be taken back.
  constexpr std::string_view kNone = "none";
  constexpr std::string_view kMutating = "mutating";
  constexpr std::string_view kIrreversible = "irreversible";
  const Entry entries[] = {
      {kCallAuthRegister, "auth.register", [s](P c, domain::AuthRegisterReq r) { return s->Register(c, r); },
       kMutating},
      {kCallAuthLogin, "auth.login", [s](P c, domain::AuthLoginReq r) { return s->Login(c, r); }, kIrreversible},
      {kCallAuthRefresh, "auth.refresh", [s](P c, domain::AuthRefreshReq r) { return s->Refresh(c, r); },
       kIrreversible},
      {kCallAuthMe, "auth.me", [s](P c) { return s->Me(c); }, kNone},
      {kCallPageLocale, "page_locale",
       [s](P) { return PageLocaleResp{.Locale = i18n::Default(), .AdminPasswordSet = s->AdminPasswordSet()}; }, kNone},
      {kCallList, "list", [s](P c) { return s->List(c); }, kNone},
      {kCallCreate, "create", [s](P c, domain::AccountCreateReq r) { return s->Create(c, r); }, kMutating},
      {kCallUpdate, "update", [s](P c, domain::AccountUpdateReq r) { return s->Update(c, r); }, kMutating},
      {kCallRemove, "remove", [s](P c, domain::AccountDeleteReq r) { return s->Remove(c, r); }, kIrreversible},
      {kCallResetPassword, "reset_password",
       [s](P c, domain::AccountResetPasswordReq r) { return s->ResetPassword(c, r); }, kIrreversible},
      {kCallGroupList, "group.list", [s](P c) { return s->GroupList(c); }, kNone},
      {kCallGroupCreate, "group.create", [s](P c, domain::GroupCreateReq r) { return s->GroupCreate(c, r); },
       kMutating},
      {kCallGroupUpdate, "group.update", [s](P c, domain::GroupUpdateReq r) { return s->GroupUpdate(c, r); },
       kMutating},
      {kCallGroupRemove, "group.remove", [s](P c, domain::GroupDeleteReq r) { return s->GroupRemove(c, r); },
       kIrreversible},
      {kCallPermissionGet, "permission.get", [s](P c) { return s->PermissionGet(c); }, kNone},
      {kCallPermissionUpdate, "permission.update",
       [s](P c, domain::PermissionUpdateReq r) { return s->PermissionUpdate(c, r); }, kMutating},
  };
  for (const Entry& e : entries) {
    if (Status st = ctx->Register(e.call_id, e.handler,
                                  {wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect(std::string(e.effect))});
        !st) {
      return zb::Fail(zb::Wrapf(st.error(), "user: register {}: {}", e.name, st.error().Text()));
    }
  }
  if (Status st = ctx->RegisterDomain(kServiceName).Expose(); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "user: expose service: {}", st.error().Text()));
  }
  // The issuer refers to this actor's state, not to the actor value.
  DesktopTokenIssuer issuer = [weak = std::weak_ptr<Impl>(impl_)]() -> Result<std::string> {
    std::shared_ptr<Impl> live = weak.lock();
    if (!live) return FailText(kPrefixDesktop, "user service stopped");
    if (const auto& cause = live->doc->Unreadable()) return zb::Fail(*cause);
    return live->DesktopToken();
  };
  if (Status st = wendrel::resource::Set(*ctx->Resources(), kDesktopTokenIssuerKey, std::move(issuer)); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "user: publish desktop token issuer: {}", st.error().Text()));
  }
  AdminPasswordMissing missing = [weak = std::weak_ptr<Impl>(impl_)] {
    std::shared_ptr<Impl> live = weak.lock();
    if (!live) return false;
    std::shared_lock lk(live->mu);
    const Account* admin = live->FindByID(kAdminID);
    return admin != nullptr && admin->PasswordHash.empty();
  };
  if (Status st = wendrel::resource::Set(*ctx->Resources(), kAdminPasswordMissingKey, std::move(missing)); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "user: publish admin password state: {}", st.error().Text()));
  }
  // The matrix can be read from now on: whoever enforces it loads it at
  // once instead of at its next retry, during which every role but the
  // system's own would be refused the actions the matrix governs.
  if (impl_->options.on_permissions_changed) impl_->options.on_permissions_changed();
  return {};
}

Status Actor::Save() {
  if (!impl_->doc) return {};
  return impl_->Save();
}

Status Actor::OnStop(const wa::ContextPtr&) {
  // A document that could not be read has nothing of this run to keep.
  if (!impl_->doc || impl_->doc->Unreadable()) return {};
  // What the final save could not write is reported as the program exits.
  return persist::NoteFinalSave(kServiceName, impl_->Save());
}

std::vector<wendrel::projection::DeclaredComponent> Actor::Components() {
  namespace wp = wendrel::projection;
  const std::shared_ptr<Impl> s = impl_;
  // Read under mu (ReadComponents); the counter tells watchers when to look.
  wp::ChangeCounter counter = [s] { return s->changes; };
  // Watchers see the accounts without their password hashes: a hash is
  // worth guessing against offline, and no page has a use for it.
  wp::DeclaredComponent accounts{.Name = "Accounts",
                                 .Visibility = wa::kVisibilityAdmin,
                                 .Snapshot = [s]() -> Result<zarvo::schema::Any> {
                                   std::vector<Account> shown = s->accounts;
                                   for (Account& a : shown) a.PasswordHash.clear();
                                   return wp::SnapshotValue(zarvo::schema::TypeOf<std::vector<Account>>(), &shown);
                                 },
                                 .Changes = counter,
                                 .Type = zarvo::schema::TypeOf<std::vector<Account>>()};
  return {std::move(accounts), wp::DeclareValue("RefreshTokens", wa::kVisibilityAdmin, &impl_->refresh_tokens, counter),
          wp::DeclareValue("Groups", wa::kVisibilityPublic, &impl_->groups, counter),
          wp::DeclareValue("Permissions", wa::kVisibilityPublic, &impl_->permissions, counter)};
}

void Actor::ReadComponents(const std::function<void()>& read) {
  std::shared_lock lk(impl_->mu);
  read();
}

Result<std::string> Actor::IssueDesktopToken() { return impl_->DesktopToken(); }

}  // namespace quillnest::user
