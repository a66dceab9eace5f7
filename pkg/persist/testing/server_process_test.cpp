#include "pkg/persist/testing/server_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace quillnest::persist::testing {
namespace {

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string ReadTrimmed(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

// A process that is gone, or a zombie nobody has reaped yet.
bool Ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, comm, state;
  stat >> pid_field >> comm >> state;
  return state == "Z";
}

// A loopback HTTP server that first starts a child which would outlive it
// if only the server were stopped, and notes its user id.
ServerOptions HttpServer() {
  return ServerOptions{
      .name = "http",
      .argv = {"sh", "-c",
               "sleep 300 & echo $! > child.pid; id -u > uid; "
               "exec python3 -m http.server --bind 127.0.0.1 {port} --directory {dir}"},
      .files = {{"given", "from file"}},
      .unprivileged = true,
  };
}

TEST(ServerProcess, StartsOnAFreeLoopbackPortAndStopsWithItsChildren) {
  int probes = 0;
  ServerOptions options = HttpServer();
  options.ready = [&probes](int) { return ++probes == 3; };  // ready at the third look
  auto server = ServerProcess::Start(options, {{"sh", "-c", "echo ready $(cat {dir}/given) > {dir}/prepared"}});
  ASSERT_TRUE(server) << server.error().Text();
  ServerProcess& s = **server;
  EXPECT_EQ(s.address(), "127.0.0.1:" + std::to_string(s.port()));
  EXPECT_TRUE(Accepts(s.port()));
  EXPECT_EQ(probes, 3);
  EXPECT_EQ(ReadTrimmed(s.dir() + "/prepared"), "ready from file");  // files, then prepare steps, in its folder
  if (::geteuid() == 0) {
    EXPECT_EQ(ReadTrimmed(s.dir() + "/uid"), std::to_string(::getpwnam("nobody")->pw_uid));
  } else {
    EXPECT_EQ(ReadTrimmed(s.dir() + "/uid"), std::to_string(::geteuid()));
  }
  const pid_t child = std::stoi(ReadTrimmed(s.dir() + "/child.pid"));
  const std::string dir = s.dir();

  s.Stop();
  EXPECT_FALSE(Accepts(s.port()));
  for (int i = 0; i < 100 && !Ended(child); ++i) ::usleep(20000);
  EXPECT_TRUE(Ended(child)) << "the server's child outlived it";
  server->reset();
  EXPECT_FALSE(std::ifstream(dir + "/uid").good()) << "folder left behind";
}

TEST(ServerProcess, AServerWhosePortWasTakenStartsAgainOnAnother) {
  // The first start finds a port taken (as a database does when another
  // process bound it first) and keeps running; the second one serves. The
  // taken one may be either port, so both are chosen again.
  ServerOptions options{
      .name = "taken",
      .argv = {"sh", "-c",
               "if [ ! -e tried ]; then echo {port} {port1} > tried; "
               "echo 'could not bind: Address already in use' >&2; exec sleep 30; fi; "
               "echo {port} {port1} > served; "
               "exec python3 -m http.server --bind 127.0.0.1 {port} --directory {dir}"},
      .more_ports = 1,
      .ready_timeout = std::chrono::seconds(20),
  };
  auto server = ServerProcess::Start(options);
  ASSERT_TRUE(server) << server.error().Text();
  const ServerProcess& s = **server;
  ASSERT_EQ(s.more_ports().size(), 1u);
  EXPECT_NE(s.more_ports()[0], s.port());
  const std::string served = ReadTrimmed(s.dir() + "/served");
  EXPECT_EQ(served, std::to_string(s.port()) + " " + std::to_string(s.more_ports()[0]));
  const std::string tried = ReadTrimmed(s.dir() + "/tried");
  EXPECT_NE(tried.substr(tried.find(' ')), served.substr(served.find(' '))) << "the second port was not chosen again";
  EXPECT_TRUE(Accepts(s.port()));
}

TEST(ServerProcess, APortAnotherProgramTookIsNotTakenForTheServer) {
  // The first start's port is taken by a program outside the server's
  // process group (in a session of its own) before the server binds it:
  // the port accepts, but not for the server, which is started again on
  // another port. The other program ends by itself.
  ServerOptions options{
      .name = "beaten",
      .argv = {"sh", "-c",
               "if [ ! -e tried ]; then echo {port} > tried; "
               "setsid timeout 10 python3 -c 'import socket, time; s = socket.socket(); "
               "s.bind((\"127.0.0.1\", {port})); s.listen(); time.sleep(10)' & exec sleep 30; fi; "
               "echo {port} > served; "
               "exec python3 -m http.server --bind 127.0.0.1 {port} --directory {dir}"},
      .ready_timeout = std::chrono::seconds(20),
  };
  auto server = ServerProcess::Start(options);
  ASSERT_TRUE(server) << server.error().Text();
  const ServerProcess& s = **server;
  EXPECT_EQ(ReadTrimmed(s.dir() + "/served"), std::to_string(s.port()));
  EXPECT_NE(ReadTrimmed(s.dir() + "/tried"), std::to_string(s.port()));
}

TEST(ServerProcess, FailsWithTheLogWhenTheServerCannotStart) {
  struct Case {
    const char* what;
    ServerOptions options;
    std::vector<std::vector<std::string>> prepare;
    std::string want;
  };
  const Case cases[] = {
      {"exits at once", {.name = "early", .argv = {"sh", "-c", "echo bad setting >&2; exit 3"}}, {}, "exit status 3"},
      {"never listens",
       {.name = "mute",
        .argv = {"sh", "-c", "echo waiting >&2; exec sleep 30"},
        .ready_timeout = std::chrono::milliseconds(300)},
       {},
       "not ready"},
      {"listens but never gets ready",
       {.name = "slow",
        .argv = {"sh", "-c", "echo waiting >&2; exec python3 -m http.server --bind 127.0.0.1 {port}"},
        .ready = [](int) { return false; },
        .ready_timeout = std::chrono::milliseconds(1500)},
       {},
       "not ready"},
      {"prepare fails",
       {.name = "prep", .argv = {"sleep", "30"}},
       {{"sh", "-c", "echo no space >&2; exit 1"}},
       "prepare"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto start = std::chrono::steady_clock::now();
    auto server = ServerProcess::Start(c.options, c.prepare);
    ASSERT_FALSE(server);
    EXPECT_NE(server.error().Text().find(c.want), std::string::npos) << server.error().Text();
    // The log's tail says why.
    const bool logged = server.error().Text().find("bad setting") != std::string::npos ||
                        server.error().Text().find("waiting") != std::string::npos ||
                        server.error().Text().find("no space") != std::string::npos;
    EXPECT_TRUE(logged) << server.error().Text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

TEST(ServerProcess, FreePortsAreBindable) {
  auto port = FreePort();
  ASSERT_TRUE(port) << port.error().Text();
  EXPECT_GT(*port, 0);
  EXPECT_FALSE(Accepts(*port));
}

}  // namespace
}  // namespace quillnest::persist::testing
