// Tests of the route table and of the cross-origin policy around it.
#include "wendrel/gateway/cors.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "wendrel/gateway/router.h"

namespace wendrel::gateway {
namespace {

// Runs the route table, the cross-origin wrapper, the published names and the query and error
// helpers in memory, without a socket. Named makes a handler that answers with its own name, so
// the body of a response tells which route ran. Req builds the request, and Call passes it to a
// handler and catches the response. The policy tests fill an OriginPolicy first and then ask it
// directly or through WithCORS.
HttpHandler Named(std::string name) {
  return [name](HttpRequest&, Responder respond) {
    HttpResponse r;
    r.body = name;
    respond(std::move(r));
  };
}

HttpResponse Call(const HttpHandler& h, HttpRequest request) {
  HttpResponse out;
  // Remains -1 when the handler does not answer, so a missing response cannot pass for a 200.
  out.status = -1;
  // Captures a local by reference, so the handler must respond before it returns.
  h(request, [&](HttpResponse r) { out = std::move(r); });
  return out;
}

HttpRequest Req(std::string method, std::string path, std::string host, std::string origin = "") {
  HttpRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.headers.Set("Host", std::move(host));
  // An empty argument leaves the header out altogether, which stands for a request that no browser
  // page sent.
  if (!origin.empty()) r.headers.Set("Origin", std::move(origin));
  return r;
}

TEST(RouterTest, MostSpecificPatternWins) {
  Router router;
  // A pattern ending in a slash covers everything below it; one without matches that path alone.
  for (const char* p : {"/", "/api/", "/api/glass_interact.bootstrap", "/healthz", "/debug/", "/debug/pprof/"}) {
    ASSERT_TRUE(router.Handle(p, Named(p)));
  }
  EXPECT_FALSE(router.Handle("/api/", Named("second")));  // a taken pattern stays
  HttpHandler serve = [&](HttpRequest& r, Responder respond) { router.Serve(r, std::move(respond)); };
  // Where several patterns match, the longest wins: "/debug/pprof/heap" fits "/", "/debug/" and
  // "/debug/pprof/" and goes to the last. "/api" lacks the slash of "/api/" and falls through to
  // "/", and the "/api/" row also shows that the refused second handler did not replace the first.
  const std::pair<const char*, const char*> cases[] = {
      {"/healthz", "/healthz"},
      {"/healthz/", "/"},
      {"/healthzx", "/"},
      {"/api/", "/api/"},
      {"/api/workspace.list", "/api/"},
      {"/api/glass_interact.bootstrap", "/api/glass_interact.bootstrap"},
      {"/api/glass_interact.bootstrap/x", "/api/"},
      {"/api", "/"},
      {"/debug/pprof/heap", "/debug/pprof/"},
      {"/debug/vars", "/debug/"},
      {"/anything/else", "/"},
  };
  for (auto [path, route] : cases) {
    EXPECT_EQ(Call(serve, Req("GET", path, "")).body, route) << path;
  }
  // Without a "/" pattern there is nothing to fall back on, so an unmatched path gives 404.
  Router empty;
  HttpHandler none = [&](HttpRequest& r, Responder respond) { empty.Serve(r, std::move(respond)); };
  EXPECT_EQ(Call(none, Req("GET", "/x", "")).status, 404);
}

TEST(CORSTest, HostAndOriginDecideAndOptionsStopsEarly) {
  // Port 5173 belongs to no listener, so the row with that origin can pass only through this list.
  OriginPolicy policy({"http://localhost:5173"});
  policy.AddListener("127.0.0.1:8080");
  HttpHandler h = WithCORS(policy, Named("route"));
  struct Case {
    const char* method;
    const char* host;
    const char* origin;
    int status;         // 200 reached the route
    const char* allow;  // Access-Control-Allow-Origin
    bool credentials;
  };
  // Host and Origin are judged separately, so most refused rows break just one of them.
  // "app.localhost" fails because names are compared whole, the https row because the server's own
  // origin is http, and the Host without a port because it means port 80.
  const Case cases[] = {
      {"GET", "127.0.0.1:8080", "", 200, "*", false},
      {"GET", "localhost:8080", "http://localhost:8080", 200, "http://localhost:8080", true},
      {"GET", "127.0.0.1:8080", "http://127.0.0.1:8080", 200, "http://127.0.0.1:8080", true},
      {"POST", "[::1]:8080", "http://[::1]:8080", 200, "http://[::1]:8080", true},
      {"GET", "LOCALHOST:8080", "http://localhost:5173", 200, "http://localhost:5173", true},
      {"OPTIONS", "127.0.0.1:8080", "http://localhost:8080", 204, "http://localhost:8080", true},
      {"OPTIONS", "127.0.0.1:8080", "", 204, "*", false},
      // other local ports are other programs
      {"GET", "127.0.0.1:8080", "http://localhost:3000", 403, "", false},
      {"GET", "127.0.0.1:8080", "http://app.localhost:8080", 403, "", false},
      {"GET", "127.0.0.1:8080", "https://localhost:8080", 403, "", false},
      {"GET", "127.0.0.1:8080", "null", 403, "", false},
      {"OPTIONS", "127.0.0.1:8080", "https://evil.example", 403, "", false},
      // a rebound name, a wrong port or no Host at all
      {"GET", "evil.example:8080", "", 403, "", false},
      {"GET", "127.0.0.1:9090", "", 403, "", false},
      {"GET", "127.0.0.1", "", 403, "", false},
      {"GET", "", "", 403, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " host=" + c.host + " origin=" + c.origin);
    HttpResponse r = Call(h, Req(c.method, "/x", c.host, c.origin));
    EXPECT_EQ(r.status, c.status);
    // Comparing the two truth values checks both directions: the route ran for a 200 and did not
    // run for a 204 or 403.
    EXPECT_EQ(r.body == "route", c.status == 200);
    // A missing header reads as empty, so the empty `allow` of the 403 rows asserts that the
    // header is absent.
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), c.allow);
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Credentials"), c.credentials ? "true" : "");
    if (c.status == 403) {
      EXPECT_EQ(r.body, "{\"error\":\"gateway: request denied\"}\n");
      EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(r.headers.Get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
      EXPECT_EQ(r.headers.Get("Access-Control-Allow-Headers"),
                "Content-Type, Authorization, X-Customer-ID, X-Role, X-Subject");
    }
    if (c.status == 204) {
      EXPECT_TRUE(r.body.empty());
    }
  }
}

TEST(CORSTest, AnyAddressListenerTakesNumericHostsOnly) {
  OriginPolicy policy;
  policy.AddListener("0.0.0.0:7000");
  // This address was never registered; it passes because it is numeric and the port is right.
  // "printer.lan" below has the right port too but is a name, which could be rebound.
  EXPECT_TRUE(policy.HostAllowed("192.168.1.20:7000"));
  EXPECT_TRUE(policy.HostAllowed("localhost:7000"));
  EXPECT_FALSE(policy.HostAllowed("printer.lan:7000"));
  EXPECT_FALSE(policy.HostAllowed("192.168.1.20:7001"));
}

TEST(CORSTest, PublishedNamesPassUntilWithdrawn) {
  auto published = std::make_shared<PublishedHosts>();
  OriginPolicy p;
  p.AddListener("127.0.0.1:18080");
  // The policy shares the object and does not copy its contents, so the changes made through
  // `published` below take effect at once.
  p.SetPublished(published);
  // Covers three kinds of entry: one stored in lower case with a fixed port, one skipped as
  // malformed without costing its neighbours, and one admitted on any port.
  published->Set("inst-1", {"Relay.Example:7000", "bad:port", "docs.example"});
  published->Set("inst-2", {"other.example:9000"});
  struct Case {
    std::string_view value;
    bool origin;  // an Origin value, else a Host value
    bool allowed;
  };
  const Case cases[] = {
      {"relay.example:7000", false, true},
      {"relay.example:7001", false, false},
      {"relay.example", false, true},  // no port: the scheme's own
      {"docs.example", false, true},
      {"docs.example:8443", false, true},
      {"other.example:9000", false, true},
      {"bad", false, false},
      {"rebound.example:18080", false, false},
      {"127.0.0.1:18080", false, true},
      {"http://relay.example:7000", true, true},
      {"http://relay.example", true, false},  // port 80, not 7000
      {"https://docs.example", true, true},
      {"ftp://docs.example", true, false},
      {"https://docs.example/path", true, false},
      {"http://rebound.example:7000", true, false},
  };
  for (const Case& c : cases) {
    // One table serves both checks, because the same name can differ between them: "relay.example"
    // passes as a Host, while its http origin means port 80 and fails.
    EXPECT_EQ(c.origin ? p.OriginAllowed(c.value) : p.HostAllowed(c.value), c.allowed) << c.value;
  }
  // Withdrawing one owner must leave the other's names in place, which the last of the three
  // checks below confirms.
  published->Remove("inst-1");
  EXPECT_FALSE(p.HostAllowed("relay.example:7000"));
  EXPECT_FALSE(p.OriginAllowed("https://docs.example"));
  EXPECT_TRUE(p.HostAllowed("other.example:9000"));
  // Setting again replaces what the owner published.
  published->Set("inst-2", {"new.example:9000"});
  EXPECT_FALSE(p.HostAllowed("other.example:9000"));
  EXPECT_TRUE(p.HostAllowed("new.example:9000"));
}

TEST(HttpTest, QueryValuesAndErrorBodies) {
  QueryValues q = ParseQuery("token=a%2Bb&limit=5&token=c+d&flag&=x&bad=%zz");
  // "%2B" decodes to a plus sign while a bare "+" becomes a space, and a repeated key keeps its
  // values in the order they came.
  EXPECT_EQ(q["token"], (std::vector<std::string>{"a+b", "c d"}));
  EXPECT_EQ(q["limit"], std::vector<std::string>{"5"});
  EXPECT_EQ(q["flag"], std::vector<std::string>{""});
  EXPECT_EQ(q[""], std::vector<std::string>{"x"});
  // An escape that is not valid hex stays as text and does not fail the whole query.
  EXPECT_EQ(q["bad"], std::vector<std::string>{"%zz"});
  EXPECT_EQ(ErrorBody("a \"b\" <c>"), "{\"error\":\"a \\\"b\\\" \\u003cc\\u003e\"}\n");
}

}  // namespace
}  // namespace wendrel::gateway
