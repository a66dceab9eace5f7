/*
 * Boots the user service in a container over a temporary folder and checks its public calls from
 * outside, by their replies and exact error texts. Service wraps the container and sends each call
 * with the role and subject an As names, so an administrator's call needs no sign-in. An Env must
 * be built before the Service it is to affect, since the service reads the password variable while
 * starting. A restart is played by building a second Service over the same folder, once the first
 * has been destroyed. Time moves through an offset added to the service's clock, not by sleeping.
 */
#include "pkg/actor/user/user.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "pkg/actor/user/testing/booted_user.h"
#include "pkg/auth/jwt.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/runtime_callables.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "zarvo/transport/json.h"

// Requests are written with designated initializers that name only the
// fields a case sets; the rest are meant to stay empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::user {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wt = wendrel::app::testing;
using domain::AccountView;
using persist::testing::ReadFile;
using persist::testing::TempDir;
using persist::testing::WriteFile;

// Shared by the service and by the tests' own auth::Manager, so a token the service signs can be
// verified outside it.
const auth::JWTConfig kJWT{.Secret = std::string(64, 's'),
                           .Issuer = "quillnest",
                           .ExpiryTime = auth::kDefaultExpiry,
                           .RefreshExpiry = auth::kDefaultRefreshExpiry};

// Sets or clears one environment variable for a scope.
class Env {
 public:
  // The old value is copied into a string because a later setenv may invalidate the pointer getenv
  // returned. A null value clears the variable, which differs from setting it to an empty text.
  Env(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  // Restores a variable that was set to an empty text as empty, and removes one that was not set
  // at all. The environment belongs to the whole process, so two Env objects for one name must
  // nest.
  ~Env() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  // Kept as a pointer, not copied: the name must outlive the object, as the string literals passed
  // here do.
  const char* name_;
  std::optional<std::string> old_;
};

// Who calls: a role and a subject (the account id), or nobody.
struct As {
  // When the role is empty no caller headers are sent at all, so the subject is ignored too.
  std::string role;
  std::string subject;
};
const As kAnyone{};
// The identity comes from headers alone. Calls made with it work even while the administrator has
// no password, and on a document that holds no administrator account.
const As kAdmin{"admin", "admin"};
// The service's id, which names its document.
constexpr std::string_view kFixedID = "0123456789abcdef0123456789abcdef";

// A running container with the user service on a store in `dir`.
class Service {
 public:
  explicit Service(const std::string& dir, bool allow_registration = false,
                   std::chrono::milliseconds sign_in_delay = std::chrono::milliseconds::zero()) {
    Options o;
    o.store = persist::PersistConfig{.Backend = "fs", .DataDir = dir, .Prefix = "user"};
    o.allow_registration = allow_registration;
    o.jwt = kJWT;
    // The lambda holds its own share of the offset, so Advance reaches a clock the service already
    // keeps. After Advance(2s) the service reads the system time plus two seconds; real time goes
    // on passing as well.
    o.now = [offset = offset_] { return zb::Time::Now().Add(std::chrono::seconds(offset->load())); };
    // The counter is atomic and shared because the callback runs on the task of the call that made
    // the change, not on the test's thread.
    o.on_permissions_changed = [changed = changed_] { changed->fetch_add(1); };
    // Most tests sign in wrongly on purpose, one attempt after another; the
    // waits that follow failures have a test of their own.
    o.sign_in_throttle.delay = sign_in_delay;
    // The fixed id makes a second Service over the same folder find the document the first one
    // left; it also lets a test write that document before the start.
    booted_ = std::make_unique<testing::BootedUser>(o, kFixedID);
    ref_ = booted_->user;
    session_ = *app()->SpawnGatewaySession("client");
  }

  // The reply of `call_id` as `T`, or the error text without the handler
  // prefix.
  template <class T>
  zb::Result<T> Call(std::string_view call_id, const zs::Any& payload, const As& as = kAnyone) {
    // A caller with a role gets one header block carrying both role and subject. Without a role
    // the list stays empty and the service sees a caller that is not signed in.
    std::vector<wendrel::message::Headers> headers;
    if (!as.role.empty()) {
      headers.push_back({{"wendrel.caller_role", as.role}, {"wendrel.caller_subject", as.subject}});
    }
    zb::Result<zs::Any> v =
        app()->InvokeAsCaller(session_, ref_, call_id, payload, headers)->Final(wendrel::concurrency::Background());
    if (!v) {
      return zb::Fail(wendrel::app::testing::WithoutHandlerErrorPrefix(v.error().Text()));
    }
    // A reply may arrive as bytes that already hold JSON or as a typed value. Both are brought to
    // JSON text first, so one decoding path fills T.
    std::string json;
    if (const zs::Bytes* b = v->Get<zs::Bytes>()) {
      json = b->str();
    } else {
      json = *zarvo::transport::MarshalJSON(*v);
    }
    T out{};
    // The "decode: " prefix sets a reply that does not fit T apart from an error the service
    // itself answered.
    if (zb::Status st = zarvo::transport::UnmarshalJSON(json, out); !st)
      return zb::Fail("decode: " + st.error().Text());
    return out;
  }
  // Only the error text ("ok" on success).
  std::string Err(std::string_view call_id, const zs::Any& payload, const As& as = kAnyone) {
    // Makes the same call as Call but never decodes the reply, so a table can compare any call's
    // outcome with one string whatever its reply type is.
    zb::Result<zs::Any> v =
        app()->InvokeAsCaller(session_, ref_, call_id, payload, Headers(as))->Final(wendrel::concurrency::Background());
    if (v) return "ok";
    return wendrel::app::testing::WithoutHandlerErrorPrefix(v.error().Text());
  }

  zb::Result<domain::AuthLoginResp> Login(std::string user, std::string password) {
    return Call<domain::AuthLoginResp>(kCallAuthLogin, domain::AuthLoginReq{std::move(user), std::move(password)});
  }
  // Gives the outcome only. On success the old token is used up and the new pair is dropped, so a
  // test that needs the new tokens must use Call.
  std::string Refresh(const std::string& token) { return Err(kCallAuthRefresh, domain::AuthRefreshReq{token}); }
  std::optional<DesktopTokenIssuer> Issuer() {
    return wendrel::resource::Get(*app()->Resources(), kDesktopTokenIssuerKey);
  }
  // Steps add up: two calls with 2s put the service's clock four seconds ahead.
  void Advance(std::chrono::seconds d) { offset_->fetch_add(d.count()); }
  int PermissionChanges() const { return changed_->load(); }
  std::string Id() const { return ref_->ID().String(); }
  const std::shared_ptr<wendrel::app::App>& app() const { return booted_->booted.app; }

 private:
  static std::vector<wendrel::message::Headers> Headers(const As& as) {
    if (as.role.empty()) return {};
    return {{{"wendrel.caller_role", as.role}, {"wendrel.caller_subject", as.subject}}};
  }

  // The offset and the counter are shared with the callbacks in Options, so neither side depends
  // on the other's lifetime. ref_ and session_ are declared after booted_ and are therefore
  // released before the container goes.
  std::shared_ptr<std::atomic<std::int64_t>> offset_ = std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<std::atomic<int>> changed_ = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<testing::BootedUser> booted_;
  wendrel::actor::RefPtr ref_;
  wendrel::actor::RefPtr session_;
};

// An account made by the administrator, and a signed-in identity for it.
As MakeUser(Service& s, const std::string& name, const std::string& password = "password1") {
  // The request names no roles. The returned identity states "viewer" by itself and is not
  // refreshed when a test later changes the account's roles.
  auto made =
      s.Call<AccountView>(kCallCreate, domain::AccountCreateReq{.Username = name, .Password = password}, kAdmin);
  // EXPECT is used because an ASSERT cannot leave a function that returns a value. After a failure
  // the subject is empty, and the test goes on to fail where it uses it.
  EXPECT_TRUE(made) << (made ? "" : made.error().Text());
  return As{"viewer", made ? made->ID : ""};
}

TEST(UserService, FirstStartWithoutAdminPassword) {
  // Clears whatever the surrounding environment holds, which would otherwise give the
  // administrator a password on this first start.
  Env env("QUILLNEST_ADMIN_PASSWORD", nullptr);
  TempDir tmp;
  Service s(tmp.path());
  // An account without a password must not be matched by an empty one; the answer is the same as
  // for any wrong password.
  EXPECT_EQ(s.Login("admin", "").error().Text(), "user.auth.login: invalid username or password");
  EXPECT_EQ(s.Login("admin", "anything1").error().Text(), "user.auth.login: invalid username or password");

  std::optional<DesktopTokenIssuer> issuer = s.Issuer();
  ASSERT_TRUE(issuer);
  zb::Result<std::string> token = (*issuer)();
  ASSERT_TRUE(token) << token.error().Text();
  // Verified by a separate manager with the same settings, which shows the desktop token is an
  // ordinary signed access token. It is issued although nobody can sign in by password yet.
  auto claims = auth::Manager(kJWT).Verify(*token);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->UserID, "admin");
  EXPECT_EQ(claims->Roles, std::vector<std::string>{"admin"});

  // Any signed-in caller may read the matrix: this one is a viewer whose subject is no account the
  // test made.
  auto matrix = s.Call<domain::PermissionMatrix>(kCallPermissionGet, {}, As{"viewer", "u1"});
  ASSERT_TRUE(matrix) << matrix.error().Text();
  std::vector<std::string> roles;
  for (const auto& e : matrix->Entries) {
    roles.push_back(e.Role);
    // A seeded row names each action and marks the denied ones false. That matters on later
    // starts, where an action missing from a row means an administrator left it out.
    EXPECT_EQ(e.Actions.size(), std::size(kDefaultActions)) << e.Role;
  }
  EXPECT_EQ(roles, (std::vector<std::string>{"admin", "developer", "viewer", "operator", "glass"}));
  // The rows are read by position, as the order checked above fixes them: 1 is the developer and 3
  // the operator.
  EXPECT_FALSE(matrix->Entries[1].Actions.at("workspace.mount"));
  EXPECT_TRUE(matrix->Entries[3].Actions.at("project.shell_exec"));

  auto groups = s.Call<domain::GroupListResp>(kCallGroupList, {}, As{"viewer", "u1"});
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->Items.size(), 3u);
  EXPECT_EQ(groups->Items[0].Name, "admins");
  // The count comes from the accounts: the seeded administrator is the one member.
  EXPECT_EQ(groups->Items[0].MemberCount, 1);
}

TEST(UserService, AdminPasswordIsReadOnlyWhenNoAccountExists) {
  TempDir tmp;
  {
    // Declared before the service so that it is set when the service starts. At the end of the
    // block the service stops first, then the variable is restored, and only then does the second
    // start open the store.
    Env env("QUILLNEST_ADMIN_PASSWORD", "first-secret");
    Service s(tmp.path());
    auto login = s.Login("admin", "first-secret");
    ASSERT_TRUE(login) << login.error().Text();
    EXPECT_EQ(login->Account.Roles, std::vector<std::string>{"admin"});
  }
  Env env("QUILLNEST_ADMIN_PASSWORD", "second-secret");
  Service again(tmp.path());
  // The password the first start stored still holds. The variable's new value is ignored because
  // the administrator already has one.
  EXPECT_TRUE(again.Login("admin", "first-secret"));
  EXPECT_FALSE(again.Login("admin", "second-secret"));
}

// While the administrator has no password, any start with the variable set
// gives it one; the service says meanwhile that it has none.
TEST(UserService, AStartWithTheVariableGivesAPasswordlessAdministratorItsPassword) {
  TempDir tmp;
  {
    Service s(tmp.path());
    EXPECT_FALSE(s.Login("admin", "first-secret"));
    std::optional<AdminPasswordMissing> missing =
        wendrel::resource::Get(*s.app()->Resources(), kAdminPasswordMissingKey);
    ASSERT_TRUE(missing);
    EXPECT_TRUE((*missing)());
    // A second account makes the next start load a document with more than the administrator in
    // it, so the test can tell filling in a password from seeding afresh.
    MakeUser(s, "bob");
  }
  {
    Env env("QUILLNEST_ADMIN_PASSWORD", "first-secret");
    Service s(tmp.path());
    auto login = s.Login("admin", "first-secret");
    ASSERT_TRUE(login) << login.error().Text();
    // Asked again after a start with the variable, the same resource now answers that a password
    // exists.
    EXPECT_FALSE((*wendrel::resource::Get(*s.app()->Resources(), kAdminPasswordMissingKey))());
    EXPECT_TRUE(s.Login("bob", "password1")) << "the other accounts stay as they were";
  }
  Env env("QUILLNEST_ADMIN_PASSWORD", "second-secret");
  Service again(tmp.path());
  EXPECT_TRUE(again.Login("admin", "first-secret")) << "once it has one, the variable is not read";
  EXPECT_FALSE(again.Login("admin", "second-secret"));
}

// An administrator watching the accounts sees them without their password
// hashes.
TEST(UserService, TheAccountsComponentCarriesNoPasswordHash) {
  TempDir tmp;
  Env env("QUILLNEST_ADMIN_PASSWORD", "first-secret");
  Service s(tmp.path());
  MakeUser(s, "bob");
  // Built by hand because this request goes to the container itself, without a session, and not
  // through Service::Call to the user actor.
  const std::vector<wendrel::message::Headers> admin{
      {{"wendrel.caller_role", "admin"}, {"wendrel.caller_subject", "admin"}}};
  zb::Result<zs::Any> v = s.app()
                              ->InvokeAsCaller(nullptr, s.app()->Self(), wendrel::app::kCallProjectionGet,
                                               wendrel::app::ProjectionGetReq{"user", "Accounts", 0}, admin)
                              ->Final(wendrel::concurrency::Background());
  ASSERT_TRUE(v) << v.error().Text();
  const std::string shown = v->Get<zs::Bytes>() ? v->Get<zs::Bytes>()->str() : *zarvo::transport::MarshalJSON(*v);
  // Finding the name first proves that the accounts were sent at all; without it the search for a
  // hash below would pass on an empty reply.
  EXPECT_NE(shown.find("bob"), std::string::npos) << shown;
  // Bcrypt hashes start with "$2", so a single search covers the hash of any account in the reply.
  EXPECT_EQ(shown.find("$2"), std::string::npos) << "no bcrypt hash: " << shown;
  // Signing in after the component was read shows that the hash was left out of what is shown, not
  // blanked in the service's own state.
  EXPECT_TRUE(s.Login("bob", "password1")) << "the stored hash is untouched";
}

TEST(UserService, SelfRegistrationIsOffUnlessEnabled) {
  TempDir tmp;
  // The two services have folders of their own, so they can run side by side without meeting in
  // one document.
  Service closed(tmp / "closed");
  EXPECT_EQ(closed.Err(kCallAuthRegister, domain::AuthRegisterReq{.Username = "ann", .Password = "password1"}),
            "user.auth.register: self-registration is disabled");

  Service open(tmp / "open", /*allow_registration=*/true);
  auto made = open.Call<AccountView>(
      kCallAuthRegister, domain::AuthRegisterReq{.Username = "ann", .Password = "password1", .Roles = {"admin"}});
  ASSERT_TRUE(made) << made.error().Text();
  // The request asked for the administrator role. Self-registration ignores that wish and gives
  // the viewer role and no groups.
  EXPECT_EQ(made->Roles, std::vector<std::string>{"viewer"});
  EXPECT_TRUE(made->Groups.empty());
  EXPECT_TRUE(made->ID.starts_with("u"));
}

TEST(UserService, UsernameAndPasswordRules) {
  TempDir tmp;
  Service s(tmp.path(), true);
  const std::string ok_pw = "12345678";
  struct Case {
    std::string username;
    std::string password;
    std::string want;  // "ok" or the error text
  };
  // The rows run in order on one service, and the last depends on the one before: " eve " is
  // stored as "eve", so the plain name then exists. The blank name fails as empty, not as too
  // short, because trimming comes first. The password of "dog" is nine bytes long but only three
  // UTF-8 characters; it passes, so the minimum of eight counts bytes.
  const std::vector<Case> cases = {
      {"ab", ok_pw, "ok"},
      {std::string(32, 'z'), ok_pw, "ok"},
      {"a", ok_pw, "user.auth.register: username must be 2-32 characters"},
      {std::string(33, 'y'), ok_pw, "user.auth.register: username must be 2-32 characters"},
      {"   ", ok_pw, "user.auth.register: username is empty"},
      {"Bob", ok_pw, "user.auth.register: username contains invalid character"},
      {"b.ob", ok_pw, "user.auth.register: username contains invalid character"},
      {"cat", "1234567", "user.auth.register: password must be at least 8 characters"},
      {"dog", "\xe5\xaf\x86\xe7\xa0\x81\xe5\xaf\x86", "ok"},
      {" eve ", ok_pw, "ok"},
      {"eve", ok_pw, "user.auth.register: username \"eve\" already exists"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.Err(kCallAuthRegister, domain::AuthRegisterReq{.Username = c.username, .Password = c.password}), c.want)
        << c.username;
  }
  // Names are stored trimmed, and sign-in trims too.
  auto login = s.Login("eve", ok_pw);
  ASSERT_TRUE(login) << login.error().Text();
  EXPECT_EQ(login->Account.Username, "eve");
  EXPECT_TRUE(s.Login(" eve", ok_pw));
}

TEST(UserService, LoginAnswersGenericallyUntilThePasswordIsRight) {
  TempDir tmp;
  Service s(tmp.path());
  const As bob = MakeUser(s, "bob");
  ASSERT_EQ(s.Err(kCallUpdate, domain::AccountUpdateReq{.ID = bob.subject, .Status = "disabled"}, kAdmin), "ok");
  // A wrong password for a disabled account and an unknown name get one answer; the disabled state
  // shows only with the right password. The test relies on the zero sign-in delay, since the last
  // attempt for bob follows a failed one and would otherwise be refused unread.
  EXPECT_EQ(s.Login("bob", "wrong-password").error().Text(), "user.auth.login: invalid username or password");
  EXPECT_EQ(s.Login("nobody", "password1").error().Text(), "user.auth.login: invalid username or password");
  EXPECT_EQ(s.Login("bob", "password1").error().Text(), "user.auth.login: account is disabled");
}

// A failed sign-in makes its name wait, longer after each further failure;
// an attempt made sooner is refused without looking at the password, and
// the right password after the wait gets in and starts over.
TEST(UserService, FailedSignInsMakeTheNameWaitLongerEachTime) {
  TempDir tmp;
  Service s(tmp.path(), false, std::chrono::seconds(2));
  MakeUser(s, "bob");
  const std::string refused = "user.auth.login: too many failed sign-ins: try again in 2s";
  // Bob's first failure at 0s opens a wait of 2s. Attempts inside it are refused and do not count
  // as failures, or the wait would be longer than the steps below allow.
  EXPECT_EQ(s.Login("bob", "wrong-password").error().Text(), "user.auth.login: invalid username or password");
  EXPECT_EQ(s.Login("bob", "password1").error().Text(), refused) << "even the right password waits";
  // Waits are kept per name: bob's does not hold up another name, whose first attempt is still
  // looked at.
  EXPECT_EQ(s.Login("nobody", "password1").error().Text(), "user.auth.login: invalid username or password");
  EXPECT_EQ(s.Login("nobody", "password1").error().Text(), refused) << "unknown names wait alike";
  s.Advance(std::chrono::seconds(2));
  // At 2s the first wait is over and the attempt is judged. This second failure doubles the wait
  // to 4s, so it ends at 6s.
  EXPECT_EQ(s.Login("bob", "wrong-again").error().Text(), "user.auth.login: invalid username or password");
  s.Advance(std::chrono::seconds(2));
  // At 4s the right password is still refused, and the text gives the time left, 6 - 4 = 2s, not
  // the whole wait. Slightly less than 2s really remains, as real time passes too, so the text has
  // to be rounded to whole seconds.
  EXPECT_EQ(s.Login("bob", "password1").error().Text(), "user.auth.login: too many failed sign-ins: try again in 2s")
      << "the second failure in a row doubled the wait";
  s.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(s.Login("bob", "password1"));
  EXPECT_EQ(s.Login("bob", "wrong-password").error().Text(), "user.auth.login: invalid username or password");
  // Two seconds are enough because the success at 6s cleared the count. Had it gone on, this third
  // failure would have cost 8s.
  s.Advance(std::chrono::seconds(2));
  EXPECT_TRUE(s.Login("bob", "password1")) << "a success started the count over";
}

// Each change that takes an account's rights away retires its tokens in
// the ledger at once; other changes leave them be.
TEST(UserService, ChangesThatTakeRightsAwayAdvanceTheAccountsGeneration) {
  TempDir tmp;
  Service s(tmp.path());
  const As bob = MakeUser(s, "bob");
  auth::Manager tokens(kJWT);
  // A retired token still has a valid signature, so Verify alone would accept it; the ledger is
  // what tells that its generation has passed. The options name no ledger, so the service
  // publishes to the default one read here.
  auto holds = [&](const std::string& token) {
    return static_cast<bool>(auth::DefaultAccountLedger()->Check(*tokens.Verify(token)));
  };
  // Signs in anew for each case, because the change in the case before may have retired the
  // earlier token.
  auto token = [&] { return s.Login("bob", "password1")->Token; };
  struct Case {
    std::string name;
    domain::AccountUpdateReq change;
    bool retires;
  };
  // The order matters. "Same roles" has to run while bob is still a viewer, as it checks that
  // writing equal roles counts as no change; "disabled" comes last because it stops him from
  // signing in.
  const Case cases[] = {
      {"display name", {.ID = bob.subject, .DisplayName = "Bob"}, false},
      {"same roles", {.ID = bob.subject, .Roles = {"viewer"}}, false},
      {"new roles", {.ID = bob.subject, .Roles = {"developer"}}, true},
      {"disabled", {.ID = bob.subject, .Status = "disabled"}, true},
  };
  for (const Case& c : cases) {
    const std::string before = token();
    ASSERT_TRUE(holds(before)) << c.name;
    ASSERT_EQ(s.Err(kCallUpdate, c.change, kAdmin), "ok") << c.name;
    EXPECT_EQ(holds(before), !c.retires) << c.name;
    if (c.change.Status == "disabled") {
      // Enabling the account lets the sign-ins further down work again.
      ASSERT_EQ(s.Err(kCallUpdate, domain::AccountUpdateReq{.ID = bob.subject, .Status = "active"}, kAdmin), "ok");
      EXPECT_FALSE(holds(before)) << "enabling the account again brings no old token back";
    }
  }
  const std::string before = token();
  ASSERT_EQ(
      s.Err(kCallResetPassword, domain::AccountResetPasswordReq{.ID = bob.subject, .Password = "password2"}, kAdmin),
      "ok");
  EXPECT_FALSE(holds(before)) << "a new password";
  const std::string last = s.Login("bob", "password2")->Token;
  ASSERT_EQ(s.Err(kCallRemove, domain::AccountDeleteReq{.ID = bob.subject}, kAdmin), "ok");
  EXPECT_FALSE(holds(last)) << "removed";
}

TEST(UserService, RefreshTokensWorkOnceAndExpire) {
  TempDir tmp;
  Service s(tmp.path());
  MakeUser(s, "bob");
  auto login = s.Login("bob", "password1");
  ASSERT_TRUE(login);
  // Only the digest is stored.
  const std::string doc = ReadFile(tmp / ("user/" + s.Id() + ".json"));
  // The file can be read while the service runs because the sign-in has already been written to
  // it. Finding the "refreshTokens" key as well shows that tokens are stored there, so the missing
  // plain text proves something.
  EXPECT_EQ(doc.find(login->RefreshToken), std::string::npos);
  EXPECT_NE(doc.find("refreshTokens"), std::string::npos);

  auto rotated = s.Call<domain::AuthRefreshResp>(kCallAuthRefresh, domain::AuthRefreshReq{login->RefreshToken});
  ASSERT_TRUE(rotated) << rotated.error().Text();
  EXPECT_TRUE(auth::Manager(kJWT).Verify(rotated->Token));
  // Using the token replaced it with a new pair, so a second use finds nothing stored.
  EXPECT_EQ(s.Refresh(login->RefreshToken), "user.auth.refresh: invalid refresh token");

  // One second past the 30 days for which the test expects a refresh token to hold.
  s.Advance(std::chrono::hours(24 * 30) + std::chrono::seconds(1));
  EXPECT_EQ(s.Refresh(rotated->RefreshToken), "user.auth.refresh: refresh token expired");
  // The first late attempt is told that the token expired and also removes it. From then on it is
  // as unknown as a token that never existed.
  EXPECT_EQ(s.Refresh(rotated->RefreshToken), "user.auth.refresh: invalid refresh token");
}

TEST(UserService, ResetDisableAndRemovalRevokeRefreshTokens) {
  TempDir tmp;
  Service s(tmp.path());
  struct Case {
    std::string name;
    std::function<std::string(const As& user)> act;
  };
  const std::vector<Case> cases = {
      {"reset",
       [&](const As& u) {
         return s.Err(kCallResetPassword, domain::AccountResetPasswordReq{.ID = u.subject, .Password = "new-password"},
                      kAdmin);
       }},
      {"disable",
       [&](const As& u) {
         return s.Err(kCallUpdate, domain::AccountUpdateReq{.ID = u.subject, .Status = "disabled"}, kAdmin);
       }},
      {"remove", [&](const As& u) { return s.Err(kCallRemove, domain::AccountDeleteReq{.ID = u.subject}, kAdmin); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets an account of its own, user0 to user2, since the actions leave it disabled,
    // removed or with another password.
    const std::string name = fmt::format("user{}", n++);
    const As u = MakeUser(s, name);
    auto login = s.Login(name, "password1");
    ASSERT_TRUE(login) << c.name;
    ASSERT_EQ(c.act(u), "ok") << c.name;
    // The answer is "invalid" even for the disabled account, not "account is disabled": the stored
    // token is gone, so no account is reached through it.
    EXPECT_EQ(s.Refresh(login->RefreshToken), "user.auth.refresh: invalid refresh token") << c.name;
  }
}

TEST(UserService, SelfServiceResetAsksForTheCurrentPassword) {
  TempDir tmp;
  Service s(tmp.path());
  const As bob = MakeUser(s, "bob");
  const As eve = MakeUser(s, "eve");
  using Req = domain::AccountResetPasswordReq;
  struct Case {
    std::string name;
    Req req;
    As as;
    std::string want;
  };
  // The refusals come first, while bob's password is still "password1"; the row that succeeds
  // changes it. The "someone else's" row gives eve's correct password and is refused all the same,
  // since the target decides. "Too short" gives the right current password, so that nothing but
  // the length is left to refuse.
  const std::vector<Case> cases = {
      {"no current password", Req{.ID = bob.subject, .Password = "new-password"}, bob,
       "user.reset_password: current password is incorrect"},
      {"wrong current password", Req{.ID = bob.subject, .Password = "new-password", .CurrentPassword = "nope-nope"},
       bob, "user.reset_password: current password is incorrect"},
      {"someone else's", Req{.ID = eve.subject, .Password = "new-password", .CurrentPassword = "password1"}, bob,
       "user.reset_password: cannot reset other user's password"},
      {"not signed in", Req{.ID = bob.subject, .Password = "new-password"}, kAnyone,
       "user.reset_password: user: not authenticated"},
      {"too short", Req{.ID = bob.subject, .Password = "short", .CurrentPassword = "password1"}, bob,
       "user.reset_password: password must be at least 8 characters"},
      {"own, with the current password",
       Req{.ID = bob.subject, .Password = "new-password", .CurrentPassword = "password1"}, bob, "ok"},
      {"admin, for anyone", Req{.ID = eve.subject, .Password = "eve-password"}, kAdmin, "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(s.Err(kCallResetPassword, c.req, c.as), c.want) << c.name;
  EXPECT_TRUE(s.Login("bob", "new-password"));
  EXPECT_TRUE(s.Login("eve", "eve-password"));
}

TEST(UserService, BuiltinAdministratorGuards) {
  Env env("QUILLNEST_ADMIN_PASSWORD", "admin-secret");
  TempDir tmp;
  Service s(tmp.path());
  using Req = domain::AccountUpdateReq;
  EXPECT_EQ(s.Err(kCallUpdate, Req{.ID = "admin", .Roles = {"viewer"}}, kAdmin),
            "user.update: cannot change roles of built-in admin account");
  EXPECT_EQ(s.Err(kCallUpdate, Req{.ID = "admin", .DisplayName = "Boss"}, kAdmin),
            "user.update: cannot change name of built-in admin account");
  // The name is compared without its surrounding spaces, so this counts as unchanged and passes
  // where "Boss" does not. The reply keeps the spaces as sent.
  auto padded = s.Call<AccountView>(kCallUpdate, Req{.ID = "admin", .DisplayName = "  Administrator "}, kAdmin);
  ASSERT_TRUE(padded) << padded.error().Text();
  EXPECT_EQ(padded->DisplayName, "  Administrator ");
  EXPECT_EQ(s.Err(kCallRemove, domain::AccountDeleteReq{.ID = "admin"}, kAdmin),
            "user.remove: cannot delete default admin");
  EXPECT_EQ(s.Err(kCallList, {}), "user.list: user: not authenticated");
  // No account has the id "x", yet the answer is about the role: the caller is checked before the
  // account is looked up.
  EXPECT_EQ(s.Err(kCallRemove, domain::AccountDeleteReq{.ID = "x"}, As{"developer", "u1"}),
            "user.remove: user: admin role required");

  // A disabled administrator signs in nowhere, the desktop included.
  ASSERT_EQ(s.Err(kCallUpdate, Req{.ID = "admin", .Status = "disabled"}, kAdmin), "ok");
  EXPECT_EQ(s.Login("admin", "admin-secret").error().Text(), "user.auth.login: account is disabled");
  zb::Result<std::string> token = (*s.Issuer())();
  // The issuer looks at the account on each request. It gave a token while the administrator
  // merely lacked a password, but it refuses once the account is disabled.
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Text(), "user.IssueDesktopToken: admin account is disabled");
}

// The roles the program gives its own services, agents and glasses pass
// checks no person may pass, so no account is given one, not even by an
// administrator.
TEST(UserService, NoAccountIsGivenARoleOfTheProgramsOwn) {
  TempDir tmp;
  Service s(tmp.path());
  const As user = MakeUser(s, "carol");
  for (const std::string role : {"system", "agent", "glass", "plugin"}) {
    // One reserved role refuses the whole request, even next to the permitted "viewer".
    EXPECT_EQ(
        s.Err(kCallCreate,
              domain::AccountCreateReq{.Username = "x" + role, .Password = "password1", .Roles = {"viewer", role}},
              kAdmin),
        "user.create: role \"" + role + "\" is reserved for the program");
    EXPECT_EQ(s.Err(kCallUpdate, domain::AccountUpdateReq{.ID = user.subject, .Roles = {role}}, kAdmin),
              "user.update: role \"" + role + "\" is reserved for the program");
  }
  // An ordinary role still goes through for the same account, so the refusals above come from the
  // role names and not from changing roles as such.
  EXPECT_EQ(s.Err(kCallUpdate, domain::AccountUpdateReq{.ID = user.subject, .Roles = {"developer"}}, kAdmin), "ok");
}

TEST(UserService, Groups) {
  TempDir tmp;
  Service s(tmp.path());
  auto made = s.Call<domain::Group>(kCallGroupCreate, domain::GroupCreateReq{.Name = "  ops  "}, kAdmin);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(made->Name, "ops");
  EXPECT_TRUE(made->ID.starts_with("g"));
  // The first group was stored trimmed, so "ops" meets "  ops  " as a duplicate.
  EXPECT_EQ(s.Err(kCallGroupCreate, domain::GroupCreateReq{.Name = "ops"}, kAdmin),
            "user.group.create: group \"ops\" already exists");
  EXPECT_EQ(s.Err(kCallGroupCreate, domain::GroupCreateReq{.Name = " "}, kAdmin), "user.group.create: name is empty");
  EXPECT_EQ(s.Err(kCallGroupRemove, domain::GroupDeleteReq{.ID = "admins"}, kAdmin), "ok");
  auto me = s.Call<AccountView>(kCallAuthMe, {}, kAdmin);
  ASSERT_TRUE(me);
  // The seeded administrator was a member of "admins". Removing a group also takes it off the
  // accounts that name it.
  EXPECT_TRUE(me->Groups.empty());
}

TEST(UserService, PermissionUpdateAppendsAndTellsTheBridge) {
  TempDir tmp;
  Service s(tmp.path());
  // The start tells the bridge once: the matrix can be read from then on.
  ASSERT_TRUE(wt::Eventually([&] { return s.PermissionChanges() == 1; }));
  domain::PermissionUpdateReq req{.Role = "auditor", .Actions = {{"agent.invoke", false}}};
  EXPECT_EQ(s.Err(kCallPermissionUpdate, req, As{"developer", "u1"}),
            "user.permission.update: user: admin role required");
  // A refused update does not run the callback; the count still shows the start alone.
  EXPECT_EQ(s.PermissionChanges(), 1);
  auto matrix = s.Call<domain::PermissionMatrix>(kCallPermissionUpdate, req, kAdmin);
  ASSERT_TRUE(matrix) << matrix.error().Text();
  // The five seeded rows plus the new one: a role the matrix does not know is appended at the end
  // and not refused.
  ASSERT_EQ(matrix->Entries.size(), 6u);
  EXPECT_EQ(matrix->Entries.back().Role, "auditor");
  EXPECT_EQ(s.PermissionChanges(), 2);
}

TEST(UserService, LoadsTheOlderDocumentLayout) {
  Env env("QUILLNEST_ADMIN_PASSWORD", nullptr);
  TempDir tmp;
  // Written before the service exists, at the path made from its fixed id, so the start loads it.
  // It has neither refresh tokens nor a list of known actions, and it holds a member count that
  // does not match its accounts.
  WriteFile(tmp / ("user/" + std::string(kFixedID) + ".json"),
            R"({"accounts":[{"id":"u7","username":"old","displayName":"Old","passwordHash":"","roles":["viewer"],)"
            R"("groups":["team"],"status":"active","createdAt":"2024-01-01T00:00:00Z"}],)"
            R"("groups":[{"id":"g1","name":"team","description":"","roles":null,"memberCount":3}],)"
            R"("permissions":{"entries":[{"role":"viewer","actions":{"agent.invoke":false}}]}})");
  Service s(tmp.path());
  auto list = s.Call<domain::AccountListResp>(kCallList, {}, kAdmin);
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->Items.size(), 1u);  // no administrator seeded over it
  EXPECT_EQ(list->Items[0].Username, "old");
  EXPECT_EQ(list->Items[0].Groups, std::vector<std::string>{"team"});
  auto groups = s.Call<domain::GroupListResp>(kCallGroupList, {}, kAdmin);
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->Items.size(), 1u);
  // The stored count of 3 is not used. One account lists "team", by the group's name and not its
  // id, so the answer is 1.
  EXPECT_EQ(groups->Items[0].MemberCount, 1);
  auto matrix = s.Call<domain::PermissionMatrix>(kCallPermissionGet, {}, kAdmin);
  ASSERT_TRUE(matrix);
  // The glasses' row, which came later, is added; no other role is.
  ASSERT_EQ(matrix->Entries.size(), 2u);
  EXPECT_EQ(matrix->Entries[1].Role, "glass");
  // A stored denial stays a denial; the start adds missing actions without touching those the row
  // already names.
  EXPECT_FALSE(matrix->Entries[0].Actions.at("agent.invoke"));
  // Actions that came later are given as the defaults give them to the role.
  EXPECT_TRUE(matrix->Entries[0].Actions.at("account.self"));
  EXPECT_FALSE(matrix->Entries[0].Actions.at("program.settings"));
  // Reading projects was open to every role before the matrix governed it.
  EXPECT_TRUE(matrix->Entries[0].Actions.at("project.read"));
}

// Accounts that cannot be read keep the service up failed: an empty table
// would seed an administrator anyone could claim. Sign-in and every other
// call, a change included, answer the cause naming the file, the desktop
// gets no token, and neither the change nor the stop writes the file.
TEST(UserService, AnUnreadableDocumentFailsTheServiceAndIsNeverWrittenOver) {
  // With a password at hand, a start that took the unreadable file for an empty one would seed an
  // administrator, and the sign-in below would succeed.
  Env env("QUILLNEST_ADMIN_PASSWORD", "first-password");
  // Text that is not JSON, JSON whose accounts have the wrong type, and raw bytes. The last needs
  // its explicit length, because a C string would end at the leading zero byte.
  const std::string unreadable[] = {"{not json", R"({"accounts": "not a list"})", std::string("\x00\x01", 2)};
  for (const std::string& bytes : unreadable) {
    SCOPED_TRACE(bytes);
    TempDir tmp;
    const std::string file = tmp / ("user/" + std::string(kFixedID) + ".json");
    WriteFile(file, bytes);
    // Only the beginning is compared; what follows the bracket is the reader's own account of the
    // failure.
    const std::string cause = "user: cannot start: " + file + " cannot be read (";
    {
      Service s(tmp.path());
      // The list mixes a sign-in, a call open to anyone, a read and two changes. All are sent as
      // the administrator, so a refusal cannot come from a missing role.
      const std::pair<std::string_view, zs::Any> calls[] = {
          {kCallAuthLogin, domain::AuthLoginReq{"admin", "first-password"}},
          {kCallPageLocale, {}},
          {kCallList, {}},
          {kCallCreate, domain::AccountCreateReq{.Username = "intruder", .Password = "password1"}},
          {kCallPermissionUpdate, domain::PermissionUpdateReq{}},
      };
      for (const auto& [call_id, payload] : calls) {
        const std::string err = s.Err(call_id, payload, kAdmin);
        EXPECT_TRUE(err.starts_with(cause)) << call_id << ": " << err;
      }
      std::optional<DesktopTokenIssuer> issuer = s.Issuer();
      // The issuer is published even though the service failed, so the desktop host gets the cause
      // and not a missing resource.
      ASSERT_TRUE(issuer);
      zb::Result<std::string> token = (*issuer)();
      ASSERT_FALSE(token);
      EXPECT_TRUE(token.error().Text().starts_with(cause)) << token.error().Text();
      const std::vector<wendrel::actor::FailedActor> failed = s.app()->FailedActors();
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].Type, kActorType);
    }
    // Checked after the block has ended, so it covers the stop, which normally saves the document,
    // as well as the refused changes.
    EXPECT_EQ(ReadFile(file), bytes);
  }
}

// The actions of `role` in the matrix the service answers with; empty when
// the role has no entry.
std::map<std::string, bool> ActionsOf(Service& s, std::string_view role) {
  // An empty map can mean a failed call or a role without a row. The failed call is also reported
  // by the EXPECT, so the two can be told apart in the output.
  auto matrix = s.Call<domain::PermissionMatrix>(kCallPermissionGet, {}, kAdmin);
  EXPECT_TRUE(matrix) << (matrix ? "" : matrix.error().Text());
  if (!matrix) return {};
  for (const domain::PermissionEntry& e : matrix->Entries) {
    if (e.Role == role) return e.Actions;
  }
  return {};
}

// An administrator narrows a role by leaving actions out of it, reading
// projects included: the next starts keep the role as narrow as it was left.
TEST(UserService, ARoleNarrowedByLeavingActionsOutStaysNarrowAcrossStarts) {
  TempDir tmp;
  const std::map<std::string, bool> narrowed = {{"agent.drive", true}};
  {
    Service s(tmp.path());
    // The update replaces the operator's row instead of merging into it: the actions not sent are
    // gone, not set to false.
    auto updated = s.Call<domain::PermissionMatrix>(
        kCallPermissionUpdate, domain::PermissionUpdateReq{.Role = "operator", .Actions = narrowed}, kAdmin);
    ASSERT_TRUE(updated) << updated.error().Text();
  }
  // Two starts, so that whatever the first one stores is itself loaded and checked by the second.
  for (int start = 0; start < 2; ++start) {
    Service again(tmp.path());
    EXPECT_EQ(ActionsOf(again, "operator"), narrowed) << "start " << start;
    // The roles nobody narrowed keep every action.
    EXPECT_EQ(ActionsOf(again, "developer").size(), std::size(kDefaultActions)) << "start " << start;
  }
}

// A document stored before the service kept the actions it knew: an action
// it names for any role existed then, so a role that lacks it was narrowed
// and stays so; an action it names nowhere came later and is given as the
// defaults give it. The start records what it knew, so a later narrowing
// holds too.
TEST(UserService, AnOlderMatrixGetsOnlyTheActionsItNamesNowhere) {
  Env env("QUILLNEST_ADMIN_PASSWORD", nullptr);
  TempDir tmp;
  // Three actions are named in the whole document, and the operator's row has one of them. The
  // other two, "shell.run" and "project.read", therefore count as left out of it on purpose.
  WriteFile(tmp / ("user/" + std::string(kFixedID) + ".json"),
            R"({"accounts":[],"groups":[],"permissions":{"entries":[)"
            R"({"role":"admin","actions":{"agent.drive":true,"shell.run":true,"project.read":true}},)"
            R"({"role":"operator","actions":{"agent.drive":true}}]}})");
  {
    Service s(tmp.path());
    const std::map<std::string, bool> op = ActionsOf(s, "operator");
    EXPECT_FALSE(op.contains("shell.run")) << "named for the administrator, so left out of the operator";
    EXPECT_FALSE(op.contains("project.read")) << "named for the administrator, so left out of the operator";
    EXPECT_TRUE(op.at("agent.drive"));
    // Named nowhere: given as the defaults give it to an operator.
    EXPECT_TRUE(op.at("account.self"));
    EXPECT_FALSE(op.at("program.settings"));
    EXPECT_TRUE(op.at("model.use"));
    // Of the 19 default actions the operator gets 17: the one it had and the 16 named nowhere,
    // with denied ones present as false. The two named only for the administrator stay missing.
    EXPECT_EQ(op.size(), std::size(kDefaultActions) - 2);
    auto updated = s.Call<domain::PermissionMatrix>(
        kCallPermissionUpdate, domain::PermissionUpdateReq{.Role = "operator", .Actions = {{"agent.drive", true}}},
        kAdmin);
    ASSERT_TRUE(updated) << updated.error().Text();
  }
  Service again(tmp.path());
  // The earlier start had given the operator "account.self" and others. They do not come back,
  // because that start stored them as known and the update then left them out.
  EXPECT_EQ(ActionsOf(again, "operator"), (std::map<std::string, bool>{{"agent.drive", true}}));
}

}  // namespace
}  // namespace quillnest::user
