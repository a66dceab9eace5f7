// The cookie bridge's endpoints without sockets: token check, cookie
// conversion, the pending requests, "/push" outcomes and tool messages.
#include "pkg/actor/cookiebridge/endpoints/endpoints.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillnest::cookiebridge {
namespace {

namespace zb = zarvo::base;

Request Auth(std::string authorization, std::string header = {}, std::string query = {}) {
  Request r;
  r.authorization = std::move(authorization);
  r.pairing_token_header = std::move(header);
  r.query = std::move(query);
  return r;
}
Request Body(std::string body, std::string method = "POST") {
  Request r;
  r.method = std::move(method);
  r.body = std::move(body);
  return r;
}
ChromeCookie Cookie(std::string domain, std::string name, std::string value, std::string same_site = {},
                    double expires = 0, std::string path = {}) {
  ChromeCookie c;
  c.Domain = std::move(domain);
  c.Name = std::move(name);
  c.Value = std::move(value);
  c.SameSite = std::move(same_site);
  c.ExpirationDate = expires;
  c.Path = std::move(path);
  return c;
}

TEST(TokenTest, CandidatesComeFromTheHeadersThenTheQuery) {
  const std::string token(64, 'a');
  struct Case {
    const char* name;
    Request req;
    bool pass;
  };
  const Case cases[] = {
      {"bearer", Auth("Bearer " + token), true},
      {"bare", Auth(token), true},
      {"lower-case prefix is not stripped", Auth("bearer " + token), false},
      {"header", Auth("", token), true},
      {"query", Auth("", "", "a=1&token=" + token), true},
      {"shorter", Auth(token.substr(1)), false},
      {"other", Auth(std::string(64, 'b')), false},
      {"none", Auth(""), false},
  };
  for (const auto& c : cases) EXPECT_EQ(TokenMatches(CandidateToken(c.req), token), c.pass) << c.name;
  EXPECT_FALSE(TokenMatches("", ""));
}

TEST(ConvertTest, KeepsOnlyTheRequestDomainAndMapsItsFields) {
  const zb::Time now = zb::Time::Unix(1'000'000);
  std::vector<ChromeCookie> in = {
      Cookie(".Example.COM", "sid", "v1", "no_restriction"),
      Cookie("sub.example.com", "x", "v2"),
      Cookie("example.com", "", "v3"),
      Cookie("example.com", "exp", "v4", "none", 1700000000.9, "/p"),
      Cookie("example.com", "frac", "v5", "strict", 0.9),
  };
  Converted out = ConvertChromeCookies(in, " .example.com ", now);
  EXPECT_EQ(out.skipped, 2);
  ASSERT_EQ(out.cookies.size(), 1u);
  const auto& list = out.cookies.at("example.com");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Domain, ".Example.COM");
  EXPECT_EQ(list[0].Path, "/");
  EXPECT_EQ(list[0].SameSite, "None");
  EXPECT_EQ(list[0].Expires, 1'000'000 + 2'592'000);
  EXPECT_EQ(list[1].Expires, 1700000000);
  EXPECT_EQ(list[1].SameSite, "");
  EXPECT_EQ(list[1].Path, "/p");
  EXPECT_EQ(list[2].Expires, 1'000'000 + 2'592'000);
  EXPECT_EQ(list[2].SameSite, "Strict");
}

TEST(WaitTest, WaitsAreBounded) {
  EXPECT_EQ(WaitSeconds(0), 120);
  EXPECT_EQ(WaitSeconds(-5), 120);
  EXPECT_EQ(WaitSeconds(30), 30);
  EXPECT_EQ(WaitSeconds(900), 600);
}

class FakeBridge : public Bridge {
 public:
  zb::Result<std::int64_t> Import(const std::string& id, const CookieMap& cookies) override {
    imported_into = id;
    if (fail) return zb::Fail(zb::Error("browserinstance.import_cookies: browser operator not available"));
    std::int64_t n = 0;
    for (const auto& [d, l] : cookies) n += static_cast<std::int64_t>(l.size());
    return n;
  }
  zb::Result<std::string> ResolveInstance(const std::string& want) override {
    if (want.empty() && instances != 1) {
      return zb::Fail(zb::Error("cookiebridge: instanceId is required (" + std::to_string(instances) +
                                " independent instances exist)"));
    }
    return want.empty() ? std::string("inst-0") : want;
  }
  bool Listening() override { return true; }
  std::string Addr() override { return "127.0.0.1:1"; }
  int instances = 1;
  bool fail = false;
  std::string imported_into;
};

TEST(PushTest, OutcomesReachTheWaiterOnceAndAnswerTheExtension) {
  PendingRegistry pending;
  FakeBridge bridge;
  std::vector<PushOutcome> seen;
  PendingRequest req = pending.Add("example.com", "inst-0", [&](PushOutcome o) { seen.push_back(std::move(o)); });
  EXPECT_TRUE(req.ID.starts_with("cb-"));
  EXPECT_TRUE(req.ID.ends_with("-1"));
  EXPECT_NE(HandlePending(pending).body.find("\"pollAfterSeconds\":3"), std::string::npos);

  Response unknown = HandlePush(Body(R"({"pendingId":"cb-0-9","cookies":[]})"), pending, bridge);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body,
            "{\"status\":\"error\",\"error\":\"pending request \\\"cb-0-9\\\" not found (expired or already "
            "served)\"}\n");
  Request too_big;
  too_big.body_too_large = true;
  Response big = HandlePush(too_big, pending, bridge);
  EXPECT_EQ(big.status, 400);
  EXPECT_NE(big.body.find("invalid payload: "), std::string::npos);

  Response other = HandlePush(
      Body(R"({"pendingId":")" + req.ID + R"(","cookies":[{"domain":"other.test","name":"a","value":"s3cret"}]})"),
      pending, bridge);
  EXPECT_EQ(other.status, 400);
  EXPECT_NE(other.body.find(R"(no cookies for domain \"example.com\" were pushed)"), std::string::npos);
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(seen[0].err);
  EXPECT_EQ(seen[0].err->Text(), R"(no cookies for domain "example.com" were pushed)");
  EXPECT_TRUE(pending.List().empty());

  seen.clear();
  PendingRequest ok = pending.Add("example.com", "inst-0", [&](PushOutcome o) { seen.push_back(std::move(o)); });
  Response good = HandlePush(
      Body(R"({"pendingId":")" + ok.ID +
           R"(","cookies":[{"domain":"example.com","name":"a","value":"s3cret"},{"domain":"x.test","name":"b"}]})"),
      pending, bridge);
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.body, "{\"status\":\"ok\",\"imported\":1,\"skipped\":1}\n");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].imported, 1);
  EXPECT_EQ(seen[0].domains, (std::vector<std::string>{"example.com"}));
}

// A cancel names a waiting tool call by its id; clients share no session,
// so an id that two waiting calls use ends neither of them.
TEST(McpTest, ACancelEndsOnlyTheOneCallWithThatId) {
  PendingRegistry pending;
  FakeBridge bridge;
  bridge.instances = 1;
  Scheduler sched;
  sched.go = [](std::function<void()> f) { f(); };
  sched.after = [](int, std::function<void()>) { return std::function<void()>([] {}); };
  std::map<int, std::string> answers;
  auto call = [&](int slot, const std::string& id) {
    HandleMcp(Body(R"({"jsonrpc":"2.0","id":)" + id +
                   R"(,"method":"tools/call","params":{"name":"import_site","arguments":{"domain":"example.com"}}})"),
              pending, bridge, sched, [&answers, slot](Response r) { answers[slot] = r.body; });
  };
  auto cancel = [&](const std::string& id) {
    Response got;
    HandleMcp(Body(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + id + "}}"),
              pending, bridge, sched, [&got](Response r) { got = std::move(r); });
    EXPECT_EQ(got.status, 202);
  };
  call(1, "7");
  call(2, "7");
  call(3, R"("seven")");
  ASSERT_EQ(pending.List().size(), 3u);
  cancel("7");  // two waiting calls have it
  EXPECT_EQ(pending.List().size(), 3u);
  EXPECT_TRUE(answers.empty());
  cancel(R"("seven")");
  EXPECT_EQ(pending.List().size(), 2u);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_NE(answers[3].find(R"("structuredContent":{"status":"error","detail":"cancelled by the client"})"),
            std::string::npos)
      << answers[3];

  // A client that leaves ends its own call, and then the id is no longer
  // ambiguous.
  Request leaving = Body(
      R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"import_site","arguments":{"domain":"example.com"}}})");
  leaving.hangup = std::make_shared<Hangup>();
  HandleMcp(leaving, pending, bridge, sched, [&answers](Response r) { answers[4] = r.body; });
  ASSERT_EQ(pending.List().size(), 3u);
  leaving.hangup->Fire();
  EXPECT_EQ(pending.List().size(), 2u);
  EXPECT_NE(answers[4].find("cancelled: the client closed the connection"), std::string::npos) << answers[4];
}

TEST(McpTest, ImportSiteWithoutAnInstanceAmongSeveralAnswersAnError) {
  PendingRegistry pending;
  FakeBridge bridge;
  bridge.instances = 2;
  Scheduler sched;
  sched.go = [](std::function<void()> f) { f(); };
  sched.after = [](int, std::function<void()>) { return std::function<void()>([] {}); };
  std::string answer;
  HandleMcp(
      Body(
          R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"import_site","arguments":{"domain":"example.com"}}})"),
      pending, bridge, sched, [&](Response r) { answer = r.body; });
  EXPECT_NE(answer.find(R"(cookiebridge: instanceId is required (2 independent instances exist))"), std::string::npos)
      << answer;
  EXPECT_NE(answer.find(R"(\"status\":\"error\")"), std::string::npos) << answer;
  EXPECT_TRUE(pending.List().empty());

  HandleMcp(
      Body(
          R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"import_site","arguments":{"domain":5}}})"),
      pending, bridge, sched, [&](Response r) { answer = r.body; });
  EXPECT_NE(answer.find("-32602"), std::string::npos) << answer;
}

}  // namespace
}  // namespace quillnest::cookiebridge
