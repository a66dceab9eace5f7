/*
 * Exercises dialling, host-key trust and command execution against live SSH servers from the
 * testing helpers. Tests in the fixture share one server, started before the first of them and
 * deleted after the last, while the password test starts a server of its own. The known-hosts file
 * reaches the client through an environment variable, which is process-wide state: the fixture
 * points it at the server's file before each test, and a test that needs another file overrides
 * it. Errors are mostly checked by prefix, since the rest of the text comes from lower layers.
 */
#include "pkg/actor/sshmanager/client/ssh_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/actor/sshmanager/testing/sshd.h"

namespace quillnest::sshmanager::client {
namespace {

using namespace std::chrono_literals;

// Owns the shared server through a raw static pointer: the suite set-up takes it out of its smart
// pointer, so the suite tear-down has to delete it.
class SshClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = testing::Sshd::Start();
    ASSERT_TRUE(started) << started.error().Text();
    sshd_ = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }
  // Runs before each fixture test, so an override left by one test does not reach the next. The
  // std::string copy gives setenv a NUL-terminated name.
  void SetUp() override { ::setenv(std::string(kKnownHostsEnv).c_str(), sshd_->known_hosts_path().c_str(), 1); }
  void TearDown() override { ::unsetenv(std::string(kKnownHostsEnv).c_str()); }

  // Uses EXPECT because ASSERT macros need a void function. A failed dial is therefore reported
  // here, with the server's log, and comes back as null, which callers check before using the
  // client.
  static std::unique_ptr<Client> MustDial(const domain::SshHost& h) {
    auto c = Client::Dial(h);
    EXPECT_TRUE(c) << c.error().Text() << "\n" << sshd_->Log();
    return c ? std::move(*c) : nullptr;
  }

  static testing::Sshd* sshd_;
};
testing::Sshd* SshClientTest::sshd_ = nullptr;

// A loopback listener nobody accepts on, to see whether a dial connected.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing leaves the port at 0, so bind picks a free one and getsockname reads it back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  bool Connected() const {
    // The kernel completes connections into the backlog without an accept, so a past dial is still
    // found here. The socket is non-blocking, so with nothing queued accept returns -1 at once
    // instead of hanging the test. A found connection is taken off the queue.
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c >= 0) ::close(c);
    return c >= 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// With the variable unset, the client falls back to .ssh/known_hosts under HOME, as the expected
// error shows. HOME is pointed at a folder without one, and the host's port at a listener that
// would notice a connection.
TEST_F(SshClientTest, WithoutAKnownHostsFileNothingReachesTheNetwork) {
  ::unsetenv(std::string(kKnownHostsEnv).c_str());
  const std::string home = sshd_->known_hosts_path() + ".home";  // holds no .ssh folder
  const char* old_home = std::getenv("HOME");
  // Copied before HOME is changed, because setenv may invalidate the pointer getenv returned.
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  Listener l;
  domain::SshHost h = sshd_->Host();
  h.Port = l.port();
  auto c = Client::Dial(h);
  // Put back ahead of the assertions, since a failing ASSERT leaves the test at once.
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
  ASSERT_FALSE(c);
  // rfind with position 0 matches at the start only, so this is a prefix test; the system's reason
  // after the colon stays open.
  EXPECT_EQ(c.error().Text().rfind("strict host key: knownhosts " + home + "/.ssh/known_hosts: ", 0), 0u)
      << c.error().Text();
  EXPECT_FALSE(l.Connected());
}

// A known-hosts file that lists nothing.
std::string EmptyKnownHosts() {
  // The static runs the lambda once, so the file is written on the first call and later calls only
  // return the path. The process id in the name keeps test processes running side by side apart.
  static const std::string path = [] {
    std::string p =
        (std::filesystem::temp_directory_path() / ("qn-empty-known-hosts-" + std::to_string(::getpid()))).string();
    std::ofstream(p) << "# no hosts\n";
    return p;
  }();
  return path;
}

TEST_F(SshClientTest, DialRefusesWhatItCannotVerifyOrUse) {
  struct Case {
    const char* name;
    std::function<void(domain::SshHost&)> edit;
    // Empty means the fixture's own known-hosts file stays in force.
    std::string known_hosts;
    std::string want_prefix;
  };
  const std::vector<Case> cases{
      {"another key for the host", [](domain::SshHost&) {}, sshd_->wrong_known_hosts_path(), "ssh dial: "},
      {"the host missing from the file", [](domain::SshHost&) {}, EmptyKnownHosts(), "ssh dial: "},
      {"auth method is case-sensitive", [](domain::SshHost& h) { h.AuthMethod = "Key"; }, "",
       "unsupported auth method: Key"},
      {"no key at all", [](domain::SshHost& h) { h.KeyData.clear(); }, "", "no private key provided"},
      {"unreadable key file",
       [](domain::SshHost& h) {
         h.KeyData.clear();
         h.KeyPath = "/nonexistent/id";
       },
       "", "read key file: "},
      {"not a key", [](domain::SshHost& h) { h.KeyData = "hello"; }, "", "parse private key: "},
      {"wrong password",
       [](domain::SshHost& h) {
         h.AuthMethod = "password";
         h.Password = "nope";
       },
       "", "ssh dial: "},
  };
  for (const Case& c : cases) {
    if (!c.known_hosts.empty()) ::setenv(std::string(kKnownHostsEnv).c_str(), c.known_hosts.c_str(), 1);
    // Each case edits a fresh host that would otherwise dial successfully, so the refusal comes
    // from that one change.
    domain::SshHost h = sshd_->Host();
    c.edit(h);
    auto got = Client::Dial(h);
    ::setenv(std::string(kKnownHostsEnv).c_str(), sshd_->known_hosts_path().c_str(), 1);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text().rfind(c.want_prefix, 0), 0u) << c.name << ": " << got.error().Text();
  }
  std::filesystem::remove(EmptyKnownHosts());
}

// An unknown host's key is read without signing in, and recorded only as
// the fingerprint the user was shown; afterwards a dial passes. A key other
// than the one known is never recorded over it.
TEST_F(SshClientTest, TrustRecordsTheKeyTheUserSaw) {
  const std::string dir = sshd_->known_hosts_path() + ".trust";
  const std::string file = dir + "/ssh/known_hosts";  // neither folder nor file there yet
  // Clears what an interrupted earlier run may have left, as the test depends on the file being
  // absent.
  std::filesystem::remove_all(dir);
  ::setenv(std::string(kKnownHostsEnv).c_str(), file.c_str(), 1);
  const domain::SshHost h = sshd_->Host();

  zarvo::base::Result<HostKey> key = FetchHostKey(h);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_TRUE(key->fingerprint.starts_with("SHA256:")) << key->fingerprint;
  EXPECT_FALSE(key->type.empty());
  EXPECT_FALSE(key->known);
  EXPECT_FALSE(std::filesystem::exists(file));  // reading the key writes nothing
  // Fetching the key must not count as trusting it: the dial is still refused.
  ASSERT_FALSE(Client::Dial(h));

  // A well-formed fingerprint that differs from the server's: a 32-byte SHA-256 digest takes 43
  // base64 characters without padding.
  const std::string other = "SHA256:" + std::string(43, 'A');
  zarvo::base::Result<HostKey> refused = TrustHostKey(h, other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), fmt::format(fmt::runtime(kErrTrustKeyChanged), key->fingerprint, other));
  EXPECT_FALSE(std::filesystem::exists(file));

  zarvo::base::Result<HostKey> trusted = TrustHostKey(h, key->fingerprint);
  ASSERT_TRUE(trusted) << trusted.error().Text();
  EXPECT_TRUE(trusted->known);
  // Asks again rather than relying on the returned value, which shows that the key was really
  // recorded in the file.
  EXPECT_TRUE(FetchHostKey(h)->known);
  MustDial(h);
  // Trusting again adds no second line.
  ASSERT_TRUE(TrustHostKey(h, key->fingerprint));
  std::ifstream in(file);
  int lines = 0;
  for (std::string line; std::getline(in, line);) lines += line.empty() ? 0 : 1;
  EXPECT_EQ(lines, 1);

  ::setenv(std::string(kKnownHostsEnv).c_str(), sshd_->wrong_known_hosts_path().c_str(), 1);
  // The fingerprint is the one the server truly presents, yet trusting fails because this file
  // already lists another key for the host.
  zarvo::base::Result<HostKey> over = TrustHostKey(h, key->fingerprint);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), fmt::format(fmt::runtime(kErrTrustKnownOther), sshd_->wrong_known_hosts_path()));
  std::filesystem::remove_all(dir);
}

TEST_F(SshClientTest, KeyTextWinsOverAKeyFile) {
  domain::SshHost h = sshd_->Host();
  h.KeyPath = "/nonexistent/id";  // never read while the text is there
  // Reading the missing path would fail the dial, so success proves that the key text was used.
  // Clearing the text then makes the path count.
  ASSERT_NE(MustDial(h), nullptr);
  h.KeyData.clear();
  h.KeyPath = sshd_->client_key_path();
  ASSERT_NE(MustDial(h), nullptr);
}

TEST_F(SshClientTest, ExecCapturesStreamsAndExitStatus) {
  auto c = MustDial(sshd_->Host());
  ASSERT_NE(c, nullptr);
  auto out = c->Exec("echo out; echo err >&2; exit 3", 10s, 1 << 18);
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(out->stdout_text, "out\n") << sshd_->Log();
  EXPECT_EQ(out->stderr_text, "err\n");
  // A non-zero exit is a normal outcome, not an error: the Result holds a value and the status is
  // in exit_code.
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_FALSE(out->timed_out);
  // The capture keeps the first bytes and reads the rest away.
  auto big = c->Exec("head -c 1000000 /dev/zero | tr '\\0' x", 30s, 262144);
  ASSERT_TRUE(big) << big.error().text;
  // The command writes 1,000,000 bytes and 262,144 are kept. The zero exit status below shows the
  // pipeline still ran to its end, which needs the surplus to be read.
  EXPECT_EQ(big->stdout_text.size(), 262144u);
  EXPECT_EQ(big->exit_code, 0);
}

TEST_F(SshClientTest, ExecStopsAtItsTimeOutAndTheClientStaysUsable) {
  auto c = MustDial(sshd_->Host());
  ASSERT_NE(c, nullptr);
  auto slow = c->Exec("echo started; sleep 30", 1500ms, 1024);
  ASSERT_TRUE(slow) << slow.error().text;
  EXPECT_TRUE(slow->timed_out);
  EXPECT_EQ(slow->exit_code, 124);
  // Output that arrived before the deadline is kept, although the command was cut off.
  EXPECT_EQ(slow->stdout_text, "started\n");
  auto next = c->Exec("true", 10s, 1024);
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_EQ(next->exit_code, 0);
  c->Close();
  auto closed = c->Exec("true", 10s, 1024);
  ASSERT_FALSE(closed);
  // ExecCache relies on this flag: false means the command had no effects yet, so it may be run
  // again on a new connection.
  EXPECT_FALSE(closed.error().started);
}

}  // namespace
}  // namespace quillnest::sshmanager::client

namespace quillnest::sshmanager::client {
namespace {

TEST(SshClientPasswordTest, LogsInWithAPasswordAndRefusesAWrongOne) {
  auto server = testing::PasswordServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  ::setenv(std::string(kKnownHostsEnv).c_str(), (*server)->known_hosts_path().c_str(), 1);
  domain::SshHost h = (*server)->Host();
  auto c = Client::Dial(h);
  ASSERT_TRUE(c) << c.error().Text();
  auto out = (*c)->Exec("uname", std::chrono::seconds(10), 1024);
  ASSERT_TRUE(out) << out.error().text;
  // The expected text shows that this server answers with the command line it was given, not with
  // the output of uname.
  EXPECT_EQ(out->stdout_text, "ran: uname\n");
  EXPECT_EQ(out->exit_code, 0);
  // Only the password changes, so the second dial's refusal is due to it and not to the host key
  // or address.
  h.Password = "wrong";
  auto refused = Client::Dial(h);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text().rfind("ssh dial: ", 0), 0u) << refused.error().Text();
  ::unsetenv(std::string(kKnownHostsEnv).c_str());
}

}  // namespace
}  // namespace quillnest::sshmanager::client
