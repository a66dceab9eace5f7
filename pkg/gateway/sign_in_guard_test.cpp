// The guard in front of signing in: waits per client address that grow with
// each failure, a bound on attempts under way, the statuses of the accounts
// service's refusals, and a log line per failure without the password.
#include "pkg/gateway/sign_in_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/actor/user/user.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "zarvo/transport/json.h"

namespace quillnest::gateway {
namespace {

namespace gw = wendrel::gateway;
namespace zb = zarvo::base;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

// A guard over a no-op inner interceptor, on a clock that moves only when a test advances it.
// Waits run 1, 2, 4 and then at most 8 seconds. The guard refers to `clock` and its hook writes to
// `lines`, so both are declared before it and outlive it.
struct Fixture {
  wendrel::concurrency::testing::FakeClock clock;
  std::vector<std::string> lines;
  SignInGuard guard{
      gw::Nop(),
      {.delay = seconds(1), .max_delay = seconds(8), .max_keys = 100},
      clock,
      [this](std::string_view, std::string_view message, std::string_view, const wendrel::actor::LogFields& fields) {
        std::string line(message);
        for (const auto& [k, v] : fields) {
          if (const std::string* text = v.Get<std::string>()) line += " " + k + "=" + *text;
        }
        lines.push_back(line);
      }};

  static gw::GatewayRequest SignIn(std::string remote) {
    gw::GatewayRequest r;
    r.call_id = std::string(kCallAuthLogin);
    r.remote = std::move(remote);
    // "Password" has 8 letters like "username", so it passes the guard's length filter and only
    // the name comparison keeps its value out of the log.
    r.payload = zarvo::transport::AnyMap{{"username", std::string("ann")}, {"Password", std::string("guess-1")}};
    return r;
  }
  // One attempt through the guard; the accounts service's answer is `outcome`.
  zb::Status Attempt(const std::string& remote, std::optional<zb::Error> outcome) {
    gw::GatewayRequest r = SignIn(remote);
    zb::Status st = guard.Before(nullptr, r);
    // A refused attempt ends here: it holds no slot and has no outcome to count.
    if (st) {
      const gw::GatewayResponse response{.body = {}, .error = std::move(outcome), .duration = {}};
      guard.Answering(r, response);
      guard.After(nullptr, r, response);
    }
    return st;
  }
};

zb::Error Wrong() { return zb::Error::Prefix("user.auth.login", user::kErrInvalidCredentials); }

TEST(SignInGuard, FailuresFromAnAddressMakeItWaitLongerEachTime) {
  Fixture f;
  // At t = 0 the first failure starts a wait of 1 s.
  ASSERT_TRUE(f.Attempt("10.0.0.1:5000", Wrong()));
  zb::Status early = f.Attempt("10.0.0.1:5001", std::nullopt);
  ASSERT_FALSE(early) << "the same address on another port";
  EXPECT_EQ(early.error().Text(), "too many failed sign-ins: try again in 1s");
  EXPECT_TRUE(f.Attempt("10.0.0.2:5000", std::nullopt)) << "other addresses are not held up";
  f.clock.Advance(seconds(1));
  // At t = 1 s the first wait is over. This second failure in a row doubles the wait to 2 s, so
  // the address is held until t = 3 s.
  ASSERT_TRUE(f.Attempt("10.0.0.1:5000", Wrong()));
  f.clock.Advance(seconds(1));
  EXPECT_FALSE(f.Attempt("10.0.0.1:5000", std::nullopt)) << "two seconds after the second failure";
  f.clock.Advance(seconds(1));
  ASSERT_TRUE(f.Attempt("10.0.0.1:5000", std::nullopt)) << "a success forgets the address";
  // The success at t = 3 s ended the run, so this failure costs 1 s again and the attempt at t = 4
  // s passes. As the third in a row it would have cost 4 s.
  ASSERT_TRUE(f.Attempt("10.0.0.1:5000", Wrong()));
  f.clock.Advance(seconds(1));
  EXPECT_TRUE(f.Attempt("10.0.0.1:5000", std::nullopt));

  ASSERT_FALSE(f.lines.empty());
  // The first line comes from the first attempt, and the address stands in it without its port.
  EXPECT_THAT(f.lines.front(), HasSubstr("gateway: sign-in failed remote=10.0.0.1 username=ann"));
  for (const std::string& line : f.lines) EXPECT_THAT(line, Not(HasSubstr("guess-1")));
}

// The gateway tells After only once the answer has gone, maybe after the
// client's next attempt: a failure counts from the moment it is answered.
TEST(SignInGuard, AFailureCountsBeforeTheClientHasItsAnswer) {
  Fixture f;
  const gw::GatewayRequest first = Fixture::SignIn("10.0.0.4:1");
  ASSERT_TRUE(f.guard.Before(nullptr, first));
  // After is not called, so the refusal below must come from the failure counted in Answering. One
  // slot of four is taken, so the in-flight bound can't be the cause.
  f.guard.Answering(first, gw::GatewayResponse{.body = {}, .error = Wrong(), .duration = {}});
  EXPECT_FALSE(f.guard.Before(nullptr, Fixture::SignIn("10.0.0.4:2"))) << "the first attempt's After has not run";
}

TEST(SignInGuard, OnlyAFewAttemptsOfOneAddressAreUnderWayAtOnce) {
  Fixture f;
  std::vector<gw::GatewayRequest> open;
  for (int i = 0; i < kMaxSignInsInFlight; ++i) {
    open.push_back(Fixture::SignIn("10.0.0.3:1"));
    ASSERT_TRUE(f.guard.Before(nullptr, open.back()));
  }
  // The fifth attempt, from another port: the slots belong to the address, not to the connection.
  EXPECT_FALSE(f.guard.Before(nullptr, Fixture::SignIn("10.0.0.3:2")));
  // Frees one slot, 4 down to 3, so the next attempt fits. Answering is never called in this test,
  // so no failure is counted and the throttle plays no part.
  f.guard.After(nullptr, open.front(), gw::GatewayResponse{});
  EXPECT_TRUE(f.guard.Before(nullptr, Fixture::SignIn("10.0.0.3:2")));
  gw::GatewayRequest other = Fixture::SignIn("10.0.0.3:1");
  // The address has four attempts under way again here, so only the different call id lets this
  // request through.
  other.call_id = "user.list";
  EXPECT_TRUE(f.guard.Before(nullptr, other)) << "other calls pass";
}

TEST(SignInGuard, RefusedSignInsAnswerTheClientsStatusNotAServerFault) {
  Fixture f;
  const gw::GatewayRequest r = Fixture::SignIn("10.0.0.4:1");
  struct Case {
    zb::Error err;
    int status;
  };
  // The first and sixth errors are built from plain text, so they match by their words; the other
  // refusals wrap or are the fixed error itself. The 0 in the last row is the no-op inner
  // interceptor's answer, which shows that an unknown error is handed on.
  const Case cases[] = {
      {zb::Error("wendrel.handler.error: " + Wrong().Text()), 401},
      {zb::Error::Prefix("user.auth.refresh", user::kErrInvalidRefresh), 401},
      {zb::Error::Prefix("user.auth.refresh", user::kErrRefreshExpired), 401},
      {zb::Error::Prefix("user.auth.login", user::kErrAccountDisabled), 403},
      {auth::SignInThrottle::Refusal(seconds(3)), 429},
      {zb::Error("user.auth.login: " + auth::SignInThrottle::Refusal(seconds(3)).Text()), 429},
      {zb::Error("something else broke"), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(f.guard.HTTPStatus(r, c.err), c.status) << c.err.Text();
}

}  // namespace
}  // namespace quillnest::gateway
