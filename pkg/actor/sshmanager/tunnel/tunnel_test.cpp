#include "pkg/actor/sshmanager/tunnel/tunnel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/actor/sshmanager/client/ssh_client.h"
#include "pkg/actor/sshmanager/testing/sshd.h"

namespace quillnest::sshmanager::tunnel {
namespace {

namespace zb = zarvo::base;
using namespace std::chrono_literals;

TEST(ValidateTargetAddrTest, HostAndPortOrTheReason) {
  struct Case {
    const char* addr;
    const char* want;  // empty: valid
  };
  const std::vector<Case> cases{
      {"127.0.0.1:6379", ""},
      {"[::1]:5432", ""},
      {"db.internal:5432", ""},
      {"6379", "targetAddr \"6379\" must be host:port: address 6379: missing port in address"},
      {"a:b:c", "targetAddr \"a:b:c\" must be host:port: address a:b:c: too many colons in address"},
      {"[::1:5432", "targetAddr \"[::1:5432\" must be host:port: address [::1:5432: missing ']' in address"},
      {"x]:1", "targetAddr \"x]:1\" must be host:port: address x]:1: unexpected ']' in address"},
      {":6379", "targetAddr \":6379\" has an empty host"},
      {"db:", "targetAddr \"db:\" has an empty port"},
  };
  for (const Case& c : cases) {
    zb::Status st = ValidateTargetAddr(c.addr);
    if (*c.want == '\0') {
      EXPECT_TRUE(st) << c.addr << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.addr;
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
}

// A loopback TCP server that echoes what each connection sends and closes
// it at the end of its input.
class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lk(mu_);
        conns_.emplace_back([c] {
          char buf[65536];
          for (;;) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            if (::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
          }
          ::close(c);
        });
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    ::close(fd_);
    std::lock_guard lk(mu_);
    for (std::thread& t : conns_) t.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> conns_;  // guarded by mu_
};

// A port nothing listens on.
std::string ClosedPortAddr() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

int Connect(const std::string& addr) {
  const std::size_t colon = addr.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1))));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &a.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `data`, ends the sending side and reads until the peer closes.
std::string RoundTrip(int fd, const std::string& data) {
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  std::string_view rest = data;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  reader.join();
  return got;
}

class TunnelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = testing::Sshd::Start();
    ASSERT_TRUE(started) << started.error().Text();
    sshd_ = std::move(*started).release();
    ::setenv(std::string(client::kKnownHostsEnv).c_str(), sshd_->known_hosts_path().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }

  // Dials the real server and counts the dials.
  DialFunc CountingDial() {
    return [this](const domain::SshHost& h) -> zb::Result<std::shared_ptr<client::Client>> {
      dials_.fetch_add(1);
      auto c = client::Client::Dial(h);
      if (!c) return zb::Fail(c.error());
      return std::shared_ptr<client::Client>(std::move(*c));
    };
  }

  static domain::SshHost Host() {
    domain::SshHost h = sshd_->Host();
    h.ID = "h1";
    return h;
  }

  static testing::Sshd* sshd_;
  std::atomic<int> dials_{0};
};
testing::Sshd* TunnelTest::sshd_ = nullptr;

TEST_F(TunnelTest, OpensAreSharedAndEachHolderReleasesOnlyItsOwn) {
  Table table(CountingDial());
  EchoServer echo;
  auto first = table.Open("alice", Host(), echo.Addr());
  ASSERT_TRUE(first) << first.error().Text();
  auto second = table.Open("bob", Host(), echo.Addr());
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(first->local_addr, second->local_addr);
  EXPECT_EQ(first->ref_count, 1);
  EXPECT_EQ(second->ref_count, 2);
  EXPECT_EQ(dials_.load(), 1);

  // A holder with no reference of its own releases nothing.
  auto stranger = table.Release("carol", "h1", echo.Addr());
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().Text(), "tunnel \"h1\" -> \"" + echo.Addr() + "\" not found");
  ASSERT_EQ(table.List().size(), 1u);
  EXPECT_EQ(table.List()[0].RefCount, 2);

  auto r1 = table.Release("alice", "h1", echo.Addr());
  ASSERT_TRUE(r1) << r1.error().Text();
  EXPECT_FALSE(r1->Closed);
  EXPECT_EQ(r1->RefCount, 1);
  EXPECT_FALSE(table.Release("alice", "h1", echo.Addr())) << "alice's one reference is gone";
  auto r2 = table.Release("bob", "h1", echo.Addr());
  ASSERT_TRUE(r2) << r2.error().Text();
  EXPECT_TRUE(r2->Closed);
  EXPECT_EQ(r2->RefCount, 0);
  EXPECT_TRUE(table.List().empty());
  EXPECT_EQ(Connect(first->local_addr), -1) << "the listener is gone";
}

TEST_F(TunnelTest, BytesCrossBothWaysAndTheEndOfInputReachesTheTarget) {
  Table table(CountingDial());
  EchoServer echo;
  auto opened = table.Open("alice", Host(), echo.Addr());
  ASSERT_TRUE(opened) << opened.error().Text();
  std::string data(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  // Two connections at once over the one SSH connection.
  std::string got_a, got_b;
  std::thread a([&] {
    const int fd = Connect(opened->local_addr);
    got_a = RoundTrip(fd, data);
    ::close(fd);
  });
  std::thread b([&] {
    const int fd = Connect(opened->local_addr);
    got_b = RoundTrip(fd, "hello");
    ::close(fd);
  });
  a.join();
  b.join();
  EXPECT_TRUE(got_a == data) << "got " << got_a.size() << " of " << data.size() << " bytes";
  EXPECT_EQ(got_b, "hello");
  EXPECT_EQ(dials_.load(), 1);
}

TEST_F(TunnelTest, ARefusedTargetClosesTheConnectionAndReplacesTheSSHConnectionOnce) {
  Table table(CountingDial());
  const std::string target = ClosedPortAddr();
  auto opened = table.Open("alice", Host(), target);
  ASSERT_TRUE(opened) << opened.error().Text();
  const int fd = Connect(opened->local_addr);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(RoundTrip(fd, "ping"), "");
  ::close(fd);
  // The forwarding task may still be counting down as the close arrives.
  for (int i = 0; i < 200 && table.List()[0].ActiveConns != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(table.List()[0].ActiveConns, 0);
  EXPECT_EQ(dials_.load(), 2) << "one dial at the open, one replacement";
  // The tunnel stays for later attempts.
  ASSERT_EQ(table.List().size(), 1u);
}

TEST_F(TunnelTest, ClosingAHostsForwardsEndsThemWhateverTheirReferences) {
  Table table(CountingDial());
  EchoServer echo;
  auto a = table.Open("alice", Host(), echo.Addr());
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(table.Open("alice", Host(), echo.Addr()));
  domain::SshHost other = Host();
  other.ID = "h2";
  auto b = table.Open("alice", other, echo.Addr());
  ASSERT_TRUE(b) << b.error().Text();
  // A connection in progress ends with its forward.
  const int live = Connect(a->local_addr);
  ASSERT_GE(live, 0);
  table.CloseForHost("h1");
  const std::vector<domain::SshTunnelInfo> left = table.List();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].HostID, "h2");
  EXPECT_EQ(Connect(a->local_addr), -1);
  EXPECT_EQ(RoundTrip(live, "after"), "");
  ::close(live);

  table.CloseAll();
  EXPECT_TRUE(table.List().empty());
  EXPECT_EQ(Connect(b->local_addr), -1);
  auto late = table.Open("alice", Host(), echo.Addr());
  EXPECT_FALSE(late) << "a closed table opens nothing";
}

TEST_F(TunnelTest, ADialFailureStoresNothing) {
  Table table(CountingDial());
  domain::SshHost h = Host();
  h.Port = 1;  // nothing listens there
  auto r = table.Open("alice", h, "127.0.0.1:9");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("tunnel open: connect: ssh dial: ", 0), 0u) << r.error().Text();
  EXPECT_TRUE(table.List().empty());
}

}  // namespace
}  // namespace quillnest::sshmanager::tunnel
