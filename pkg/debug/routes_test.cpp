// The debug routes through a real gateway server on loopback: the access
// guard before everything, then what each route answers.
#include "pkg/debug/routes.h"

#include <future>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wendrel/app/testing/test_actors.h"
#include "wendrel/gateway/router.h"
#include "wendrel/gateway/testing/gateway_fixture.h"
#include "wendrel/gateway/testing/http_client.h"

namespace quillnest::debug {
namespace {

namespace gw = wendrel::gateway;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using ::testing::HasSubstr;
using std::chrono::seconds;

std::shared_ptr<const auth::Manager> Tokens() {
  return std::make_shared<const auth::Manager>(auth::JWTConfig{.Secret = std::string(64, 'k'),
                                                               .Issuer = std::string(auth::kDefaultIssuer),
                                                               .ExpiryTime = auth::kDefaultExpiry,
                                                               .RefreshExpiry = auth::kDefaultRefreshExpiry});
}

std::string Bearer(const auth::Manager& m, std::vector<std::string> roles) {
  auth::Result<auth::TokenPair> pair = m.Issue("debug", "debug", roles);
  EXPECT_TRUE(pair);
  return "Authorization: Bearer " + (pair ? pair->AccessToken : "") + "\r\n";
}

class DebugRoutesTest : public ::testing::Test {
 protected:
  DebugRoutesTest() {
    gateway_ = gw::Server::New(gw::NewAppHost(*b_.app));
    gateway_->SetAddr("127.0.0.1:0");
    Deps deps{.App = gw::NewAppHost(*b_.app),
              .Topology = [] { return std::optional<zs::Any>(std::string("nodes")); },
              .Tokens = tokens_};
    gateway_->SetExtraRoutes([deps](gw::Router& r) { RegisterRoutes(r, deps); });
    run_ = std::async(std::launch::async, [this] { return gateway_->Run(ctx_); });
    EXPECT_TRUE(gateway_->ReadyChan().WaitFor(seconds(10)));
    port_ = gw::testing::PortOf(gateway_->Addr());
    EXPECT_TRUE(b_.app->Spawn(gw::testing::Callee("t"), "t"));
  }
  ~DebugRoutesTest() override {
    SetEvalJS({});
    cancel_();
    if (run_.valid()) run_.wait();
  }

  wendrel::app::testing::Booted b_{{}};
  std::shared_ptr<const auth::Manager> tokens_ = Tokens();
  const std::string admin_ = Bearer(*tokens_, {"viewer", "admin"});
  std::shared_ptr<gw::Server> gateway_;
  std::pair<wendrel::concurrency::ContextPtr, wendrel::concurrency::CancelFunc> ctx_pair_ =
      wendrel::concurrency::WithCancel(nullptr);
  wendrel::concurrency::ContextPtr ctx_ = ctx_pair_.first;
  wendrel::concurrency::CancelFunc cancel_ = ctx_pair_.second;
  std::future<zb::Status> run_;
  int port_ = 0;
};

TEST_F(DebugRoutesTest, GuardRefusesAllButLocalAdministrators) {
  const std::string other_secret =
      Bearer(auth::Manager(auth::JWTConfig{.Secret = std::string(64, 'x'),
                                           .Issuer = std::string(auth::kDefaultIssuer),
                                           .ExpiryTime = auth::kDefaultExpiry,
                                           .RefreshExpiry = auth::kDefaultRefreshExpiry}),
             {"admin"});
  for (std::string_view route : {kRouteTopology, kRouteInvoke, kRouteEvalJS}) {
    for (const std::string& headers : {std::string(), Bearer(*tokens_, {"viewer"}), Bearer(*tokens_, {}),
                                       other_secret, std::string("Authorization: Bearer junk\r\n")}) {
      for (std::string_view method : {"GET", "POST"}) {
        auto r = gw::testing::Request(port_, method, route, headers);
        EXPECT_EQ(r.status, 401) << method << " " << route << " " << headers;
        EXPECT_EQ(r.body, "{\"error\":\"unauthorized\"}\n");
      }
    }
  }
  gw::HttpRequest far;
  far.remote = "10.0.0.1:4000";
  far.headers.Set("Authorization", admin_.substr(15, admin_.size() - 17));
  EXPECT_FALSE(IsLocalAdmin(far, *tokens_)) << "only loopback clients";
  for (std::string remote : {"127.0.0.1:4000", "[::1]:4000"}) {
    far.remote = remote;
    EXPECT_TRUE(IsLocalAdmin(far, *tokens_)) << remote;
  }
}

TEST_F(DebugRoutesTest, RoutesAnswerAdministrators) {
  struct Case {
    std::string method, route, headers, body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"GET", "/debug/topology", "", "", 200, "\"nodes\"\n"},
      {"POST", "/debug/topology", "", "", 405, "{\"error\":\"method not allowed\"}\n"},
      {"GET", "/debug/invoke", "", "", 405, "{\"error\":\"method not allowed\"}\n"},
      {"POST", "/debug/invoke", "", "", 400, "{\"error\":\"missing callID\"}\n"},
      {"POST", "/debug/invoke", "", "{", 400, "{\"error\":\"invalid json\"}\n"},
      {"POST", "/debug/invoke", "", R"({"callID":"t.echo","target":"zz"})", 404,
       "{\"error\":\"target actor not found\"}\n"},
      {"POST", "/debug/invoke", "", R"({"callID":"t.echo","payload":"hi"})", 200, "\"hi\""},
      {"POST", "/debug/invoke", "", R"({"callID":"t.who"})", 200, R"("role":"admin")"},
      {"POST", "/debug/invoke", "", R"({"callID":"t.who","role":"viewer"})", 200, R"("role":"viewer")"},
      {"POST", "/debug/invoke", "X-Role: user\r\n", R"({"callID":"t.who","role":"viewer"})", 200,
       R"("role":"user")"},
      {"POST", "/debug/eval-js", "", R"({"script":"1"})", 503,
       "{\"error\":\"eval-js not available in this runtime mode\"}\n"},
  };
  for (const Case& c : cases) {
    auto r = gw::testing::Request(port_, c.method, c.route, admin_ + c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.route << " " << c.body << ": " << r.body;
    EXPECT_THAT(r.body, HasSubstr(c.answer)) << c.route << " " << c.body;
  }
}

TEST_F(DebugRoutesTest, EvalJSRunsTheInstalledEvaluator) {
  SetEvalJS([](const wendrel::concurrency::ContextPtr&, const std::string& script) -> zb::Result<zs::Any> {
    if (script == "boom") return zb::Fail("js error: boom");
    return zs::Any(std::string("ran ") + script);
  });
  auto post = [&](std::string body) { return gw::testing::Request(port_, "POST", kRouteEvalJS, admin_, body); };
  auto ok = post(R"({"script":"x"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"result\":\"ran x\"}\n");
  auto failed = post(R"({"script":"boom"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "{\"error\":\"js error: boom\"}\n");
  EXPECT_EQ(post("{}").body, "{\"error\":\"missing script\"}\n");
}

}  // namespace
}  // namespace quillnest::debug
