// The panel proxy against a backend on loopback.
#include "pkg/pluginhost/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "wendrel/concurrency/signal.h"

namespace quillnest::pluginhost {
namespace {

namespace gw = wendrel::gateway;
namespace wc = wendrel::concurrency;

// A one-connection backend on a free loopback port.
struct Backend {
  Backend() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::listen(fd, 1);
  }
  ~Backend() {
    if (thread.joinable()) thread.join();
    ::close(fd);
  }
  // Reads the request head, then runs `answer` on the connection.
  void Serve(std::function<void(int)> answer) {
    thread = std::thread([this, answer] {
      const int c = ::accept(fd, nullptr, nullptr);
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      answer(c);
      ::close(c);
    });
  }
  static void Send(int c, std::string_view s) {
    EXPECT_EQ(::write(c, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }

  int fd = -1;
  int port = 0;
  std::thread thread;
  std::string request;
};

// Records the streamed body piece by piece.
class Pieces final : public gw::BodyWriter {
 public:
  bool Write(std::string_view data) override {
    got.emplace_back(data);
    first.Notify();
    return true;
  }
  std::vector<std::string> got;
  wc::Signal first;
};

TEST(PluginProxyTest, StreamsEachPieceAndWithholdsTheClientsCredentials) {
  Backend b;
  b.Serve([&](int c) {
    Backend::Send(c,
                  "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "6\r\nfirst\n\r\n");
    // The second piece is written only once the first reached the client.
    // (The proxy runs the body on the test's thread below, so this waits on
    // its own thread.)
  });
  auto proxy = NewPluginProxy("127.0.0.1:" + std::to_string(b.port), "tok-2");
  gw::HttpRequest req;
  req.method = "GET";
  req.path = "/events";
  req.raw_query = "a=1";
  req.headers.Add("Cookie", "zarvo_session=user-secret");
  req.headers.Add("Origin", "http://127.0.0.1:9000");
  req.headers.Add("X-Zarvo-Gateway-Token", "forged");
  req.headers.Add("X-Forwarded-For", "6.6.6.6");
  req.headers.Add("Accept", "text/event-stream");
  gw::HttpResponse r;
  r.status = 0;
  proxy(req, [&](gw::HttpResponse got) { r = std::move(got); });
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_FALSE(r.headers.Has("Transfer-Encoding"));
  ASSERT_TRUE(r.stream);
  Pieces pieces;
  r.stream(pieces);
  EXPECT_EQ(pieces.got, std::vector<std::string>{"first\n"});
  b.thread.join();
  const std::string& seen = b.request;
  EXPECT_TRUE(seen.starts_with("GET /events?a=1 HTTP/1.1\r\n")) << seen;
  EXPECT_EQ(seen.find("Cookie"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Origin"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("forged"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("6.6.6.6"), std::string::npos) << seen;
  EXPECT_NE(seen.find("X-Zarvo-Gateway-Token: tok-2\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Accept: text/event-stream\r\n"), std::string::npos) << seen;
}

TEST(PluginProxyTest, PiecesReachTheClientBeforeTheBackendFinishes) {
  Backend b;
  wc::Signal go_on;
  b.Serve([&](int c) {
    Backend::Send(c, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\none\r\n");
    go_on.Wait();
    Backend::Send(c, "3\r\ntwo\r\n0\r\n\r\n");
  });
  auto proxy = NewPluginProxy("127.0.0.1:" + std::to_string(b.port), "t");
  gw::HttpRequest req;
  req.method = "GET";
  req.path = "";
  gw::HttpResponse r;
  proxy(req, [&](gw::HttpResponse got) { r = std::move(got); });
  ASSERT_TRUE(r.stream);
  struct Releasing final : gw::BodyWriter {
    bool Write(std::string_view d) override {
      got.emplace_back(d);
      // The backend holds its second piece until the first arrived here:
      // a buffering proxy would never get it.
      go_on->Notify();
      return true;
    }
    wc::Signal* go_on;
    std::vector<std::string> got;
  } w;
  w.go_on = &go_on;
  r.stream(w);
  EXPECT_EQ(w.got, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(b.request.starts_with("GET / HTTP/1.1\r\n"));
}

TEST(PluginProxyTest, UnreachableBackendIs502) {
  int port;
  {
    Backend closed;  // bound, then closed: nothing listens there
    port = closed.port;
  }
  auto proxy = NewPluginProxy("127.0.0.1:" + std::to_string(port), "t");
  gw::HttpRequest req;
  req.method = "GET";
  req.path = "/";
  gw::HttpResponse r;
  proxy(req, [&](gw::HttpResponse got) { r = std::move(got); });
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "plugin backend unavailable\n");
}

}  // namespace
}  // namespace quillnest::pluginhost
