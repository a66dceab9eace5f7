// Model calls through a forward proxy: a SOCKS5 proxy (Debian's microsocks)
// with name resolution on the proxy side, between the client and the fake
// provider.
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "pkg/llmclient/client_stack.h"
#include "pkg/llmclient/event_queue.h"
#include "pkg/llmclient/http.h"
#include "pkg/llmclient/openai.h"
#include "pkg/llmclient/testing/fake_provider.h"
#include "wendrel/concurrency/context.h"

extern char** environ;

namespace quillnest::llmclient {
namespace {

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// microsocks on a free loopback port, stopped with the test.
class SocksProxy {
 public:
  SocksProxy() : port_(FreePort()) {
    const std::string port = std::to_string(port_);
    const char* argv[] = {"microsocks", "-i", "127.0.0.1", "-p", port.c_str(), nullptr};
    if (posix_spawnp(&pid_, "microsocks", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    for (int i = 0; i < 500 && pid_ > 0 && !Accepts(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~SocksProxy() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  bool Running() const { return pid_ > 0 && Accepts(port_); }
  std::string URL() const { return "socks5h://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  pid_t pid_ = -1;
};

TEST(Proxy, StreamsThroughSocks5WithProxySideNames) {
  auto& fake = testing::FakeProvider::Shared();
  fake.Reset();
  SocksProxy proxy;
  ASSERT_TRUE(proxy.Running()) << "microsocks did not start (scripts/setup.sh installs it)";
  Registry r;
  r.MustRegister(
      {"openai", [](std::string_view url, std::string_view key) { return NewOpenAIClient(url, key); }, nullptr});
  // "localhost" is resolved by the proxy, not here.
  const std::string base = "http://localhost:" + fake.BaseURL().substr(fake.BaseURL().rfind(':') + 1);
  auto client = NewClient(&r, "openai", base, "k", proxy.URL(), 0);
  ASSERT_TRUE(client) << client.error().Text();
  fake.Script(testing::ChatScript({R"({"choices":[{"delta":{"content":"via proxy"},"finish_reason":"stop"}]})"}));
  auto s = (*client)->Stream(wendrel::concurrency::Background(), Request{.model = "m", .user_text = "x"});
  ASSERT_TRUE(s) << s.error().Text();
  auto first = (*s)->Events().PopFor(std::chrono::seconds(10));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "via proxy");
  (void)(*s)->Close();
  EXPECT_EQ(fake.Requests().size(), 1u);

  // With the proxy gone, a client on the proxy's HTTP client cannot reach
  // the service at all: the call really went through the proxy.
  proxy.Stop();
  OpenAIClient through(base, "k");
  auto http = HTTPClientForProxy(proxy.URL());
  ASSERT_TRUE(http);
  through.SetHTTPClient(*http);
  EXPECT_FALSE(through.Stream(wendrel::concurrency::Background(), Request{.model = "m", .user_text = "x"}));
}

}  // namespace
}  // namespace quillnest::llmclient
