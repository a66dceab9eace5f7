// A gibibyte through a shared local port forward against OpenSSH's own
// `ssh -N -L`, both through the same loopback sshd to the same target in
// one run: socat serves an endless stream, and the benchmark reads 1 GiB
// from the forward's local port. Each reports bytes per second; the target
// is the forward at no less than 0.7 times the `ssh -L` figure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "pkg/actor/sshmanager/client/ssh_client.h"
#include "pkg/actor/sshmanager/testing/sshd.h"
#include "pkg/actor/sshmanager/tunnel/tunnel.h"
#include "pkg/persist/testing/server_process.h"

namespace {

using quillnest::persist::testing::ServerProcess;
using quillnest::sshmanager::testing::Sshd;
namespace client = quillnest::sshmanager::client;
namespace tunnel = quillnest::sshmanager::tunnel;

constexpr std::int64_t kGiB = std::int64_t{1} << 30;

[[noreturn]] void Die(const std::string& what) {
  fmt::print(stderr, "{}\n", what);
  std::exit(1);
}

Sshd& Server() {
  static Sshd* server = [] {
    auto s = Sshd::Start();
    if (!s) Die("sshd: " + s.error().Text());
    ::setenv(std::string(client::kKnownHostsEnv).c_str(), (*s)->known_hosts_path().c_str(), 1);
    return s->release();
  }();
  return *server;
}

// socat writing zeros to every connection until it is closed.
ServerProcess& Target() {
  static ServerProcess* target = [] {
    auto t = ServerProcess::Start(
        {.name = "socat",
         .argv = {"socat", "-u", "OPEN:/dev/zero", "TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork"}});
    if (!t) Die("socat: " + t.error().Text());
    return t->release();
  }();
  return *target;
}

// Reads `bytes` from `addr`; false when it could not.
bool Drain(const std::string& addr, std::int64_t bytes) {
  const std::size_t colon = addr.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1))));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &a.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return false;
  }
  std::vector<char> buf(1 << 18);
  while (bytes > 0) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    bytes -= n;
  }
  ::close(fd);
  return bytes <= 0;
}

void Measure(benchmark::State& state, const std::string& local) {
  if (!Drain(local, 1 << 20)) {
    state.SkipWithError("the warm-up read failed");
    return;
  }
  for (auto _ : state) {
    if (!Drain(local, kGiB)) state.SkipWithError("a read ended early");
  }
  state.SetBytesProcessed(state.iterations() * kGiB);
}

void BM_TunnelForwardGiB(benchmark::State& state) {
  tunnel::Table table([](const quillnest::domain::SshHost& h) -> zarvo::base::Result<std::shared_ptr<client::Client>> {
    auto c = client::Client::Dial(h);
    if (!c) return zarvo::base::Fail(c.error());
    return std::shared_ptr<client::Client>(std::move(*c));
  });
  auto opened = table.Open("bench", Server().Host(), Target().address());
  if (!opened) {
    state.SkipWithError(opened.error().Text().c_str());
    return;
  }
  Measure(state, opened->local_addr);
}
BENCHMARK(BM_TunnelForwardGiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_OpenSshForwardGiB(benchmark::State& state) {
  Sshd& sshd = Server();
  const auto host = sshd.Host();
  auto forward = ServerProcess::Start(
      {.name = "ssh -L",
       .argv = {"/usr/bin/ssh", "-N", "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes", "-o",
                "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=" + sshd.known_hosts_path(), "-o",
                "GlobalKnownHostsFile=/dev/null", "-i", sshd.client_key_path(), "-p", std::to_string(host.Port), "-L",
                "127.0.0.1:{port}:" + Target().address(), host.User + "@127.0.0.1"}});
  if (!forward) {
    state.SkipWithError(forward.error().Text().c_str());
    return;
  }
  Measure(state, (*forward)->address());
}
BENCHMARK(BM_OpenSshForwardGiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
