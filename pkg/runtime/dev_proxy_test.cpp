// The development proxy against a real HTTP server on loopback: what reaches
// the development server, what comes back, and how a failure is answered.
#include "pkg/runtime/dev_proxy.h"

#include <mutex>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wendrel/concurrency/bounded_queue.h"
#include "wendrel/gateway/http_listener.h"
#include "wendrel/gateway/testing/http_client.h"

namespace quillnest::runtime {
namespace {

namespace gw = wendrel::gateway;
namespace wc = wendrel::concurrency;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A development server that keeps the last request it got and answers 201
// with a header of its own and one that belongs to the connection.
class Backend {
 public:
  Backend() {
    server_ = gw::HttpServer::Make([this](gw::HttpRequest& req, gw::Responder respond) {
      {
        std::lock_guard lk(mu_);
        // Copied whole, so that the test can look at the request after the handler call has ended.
        got_ = req;
      }
      gw::HttpResponse r;
      r.status = 201;
      r.headers.Add("X-Backend", "yes");
      // The proxy has to remove this one on the way back, whereas X-Backend has to pass.
      r.headers.Add("Keep-Alive", "timeout=5");
      r.body = "hello from dev";
      respond(std::move(r));
    });
    // Port 0 lets the system pick a free port; the address returned names the real one, which the
    // tests put into the target URL.
    addr_ = *server_->Listen("127.0.0.1:0");
    server_->Serve();
  }
  ~Backend() { server_->Close(); }
  const std::string& Addr() const { return addr_; }
  gw::HttpRequest Got() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  std::shared_ptr<gw::HttpServer> server_;
  std::string addr_;
  std::mutex mu_;
  gw::HttpRequest got_;  // guarded by mu_
};

// Turns the handler's callback into a plain call that waits up to 20 seconds. The queue is shared
// with the callback, so an answer that comes after the wait still has somewhere to go. Status 0,
// which no real answer has, stands for no answer and fails the status checks.
gw::HttpResponse Serve(const gw::HttpHandler& handler, gw::HttpRequest req) {
  auto answers = std::make_shared<wc::BoundedQueue<gw::HttpResponse>>(1);
  handler(req, [answers](gw::HttpResponse r) { answers->Push(std::move(r)); });
  std::optional<gw::HttpResponse> r = answers->PopFor(std::chrono::seconds(20));
  if (r) return std::move(*r);
  gw::HttpResponse none;
  none.status = 0;
  return none;
}

gw::HttpRequest Incoming(std::string method, std::string raw_path, std::string raw_query, std::string body = "") {
  gw::HttpRequest req;
  req.method = std::move(method);
  // Copied here and moved only in the next line, so both fields hold the same text.
  req.raw_path = raw_path;
  req.path = std::move(raw_path);
  req.raw_query = std::move(raw_query);
  req.body = std::move(body);
  req.remote = "127.0.0.1:5555";
  return req;
}

TEST(ParseDevProxyURL, TakesPlainHTTPURLsOnly) {
  struct Case {
    std::string url;
    bool ok;
    std::string host, port, base_path, authority;
  };
  const Case cases[] = {
      {"http://localhost:5173", true, "localhost", "5173", "", "localhost:5173"},
      {"http://127.0.0.1", true, "127.0.0.1", "80", "", "127.0.0.1"},
      {"http://[::1]:3000/ui/", true, "::1", "3000", "/ui/", "[::1]:3000"},
      {"https://localhost:5173", false},
      {"localhost:5173", false},
      {"http://", false},
      {"not a url", false},
  };
  for (const Case& c : cases) {
    zarvo::base::Result<DevProxyTarget> t = ParseDevProxyURL(c.url);
    // Ends the test on a mismatch, before the result of a URL that should have parsed is read.
    ASSERT_EQ(bool(t), c.ok) << c.url;
    if (!t) continue;
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
    EXPECT_EQ(t->base_path, c.base_path) << c.url;
    EXPECT_EQ(t->authority, c.authority) << c.url;
  }
}

TEST(DevProxy, ForwardsTheRequestAndReturnsTheAnswerWithoutConnectionHeaders) {
  Backend backend;
  struct Case {
    std::string base;  // appended to the server's address
    gw::HttpRequest in;
    std::string want_target;
  };
  // The base is split into path and query. "/ui/?k=2" with "/save" and "x=3" joins the paths at a
  // single slash and puts the target's query first, giving "/ui/save?k=2&x=3". "/ui" has no slash
  // at its end and takes the one from "/".
  Case cases[] = {
      {"", Incoming("GET", "/app/main.js", "v=1"), "/app/main.js?v=1"},
      {"/ui/?k=2", Incoming("POST", "/save", "x=3", "payload"), "/ui/save?k=2&x=3"},
      {"/ui", Incoming("GET", "/", ""), "/ui/"},
  };
  for (Case& c : cases) {
    c.in.headers.Add("Host", "127.0.0.1:18080");
    // Names X-Secret, an ordinary header that would otherwise be forwarded, so its absence below
    // shows that the list is obeyed.
    c.in.headers.Add("Connection", "keep-alive, X-Secret");
    c.in.headers.Add("X-Secret", "s");
    c.in.headers.Add("Keep-Alive", "timeout=5");
    c.in.headers.Add("X-Forwarded-For", "10.0.0.1");
    c.in.headers.Add("Accept", "text/javascript");
    auto target = ParseDevProxyURL("http://" + backend.Addr() + c.base);
    ASSERT_TRUE(target) << target.error().Text();
    // Kept aside because the request is moved into Serve, and the comparisons come after that.
    const std::string method = c.in.method;
    const std::string body = c.in.body;
    gw::HttpResponse r = Serve(DevProxyHandler(*target, nullptr), std::move(c.in));

    EXPECT_EQ(r.status, 201) << c.want_target << ": " << r.body;
    EXPECT_EQ(r.body, "hello from dev");
    EXPECT_EQ(r.headers.Get("X-Backend"), "yes");
    EXPECT_FALSE(r.headers.Has("Keep-Alive"));

    // Serve has returned by now, so the request kept last is the one of this case.
    gw::HttpRequest got = backend.Got();
    EXPECT_EQ(got.method, method);
    EXPECT_EQ(got.target, c.want_target);
    EXPECT_EQ(got.body, body);
    EXPECT_EQ(got.headers.Get("Host"), backend.Addr());
    EXPECT_EQ(got.headers.Get("Accept"), "text/javascript");
    // The address already in the header stays in front, and the client's follows without its port.
    EXPECT_EQ(got.headers.Get("X-Forwarded-For"), "10.0.0.1, 127.0.0.1");
    EXPECT_FALSE(got.headers.Has("X-Secret")) << "named by the request's Connection header";
    EXPECT_FALSE(got.headers.Has("Keep-Alive"));
  }
}

TEST(DevProxy, AnUnreachableServerIsLoggedAndAnswered502) {
  // A port that was free a moment ago: nothing listens there.
  std::string addr;
  {
    // The inner block closes the server at its end, before the proxy is asked to reach it.
    Backend gone;
    addr = gone.Addr();
  }
  std::mutex mu;
  std::vector<std::pair<std::string, wendrel::actor::LogFields>> lines;
  wendrel::actor::LogHook log = [&](std::string_view level, std::string_view message, std::string_view,
                                    const wendrel::actor::LogFields& fields) {
    // The hook is called on the forwarding task, not on the test's thread, hence the lock.
    std::lock_guard lk(mu);
    lines.emplace_back(std::string(level) + " " + std::string(message), fields);
  };
  auto target = ParseDevProxyURL("http://" + addr);
  ASSERT_TRUE(target);
  // The proxy logs before it responds, so the line is already in `lines` when Serve returns with
  // the answer.
  gw::HttpResponse r = Serve(DevProxyHandler(*target, log), Incoming("GET", "/index.html", ""));
  EXPECT_EQ(r.status, 502);
  EXPECT_THAT(r.body, StartsWith("dev proxy: "));
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  std::lock_guard lk(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, "warn dev-proxy: request failed");
  EXPECT_EQ(*lines[0].second.at("method").Get<std::string>(), "GET");
  EXPECT_EQ(*lines[0].second.at("path").Get<std::string>(), "/index.html");
  // The client and the log must be given the same error; its wording depends on the system, so it
  // is not spelled out here.
  EXPECT_THAT(r.body, HasSubstr(*lines[0].second.at("error").Get<std::string>()));
}

}  // namespace
}  // namespace quillnest::runtime
