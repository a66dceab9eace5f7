// A loopback relay and an echo server as a program of their own, for the
// page's browser test: it prints one JSON line with their ports, serves
// until its standard input closes or it is told to end, then stops both.
//
// Usage: frp_loopback_relay [TOKEN]
#include <csignal>
#include <cstdio>
#include <string>

#include <fmt/core.h>

#include "pkg/frp/testing/relay.h"

namespace {

extern "C" void OnSignal(int) {}

}  // namespace

int main(int argc, char** argv) {
  namespace t = quillnest::frp::testing;
  t::RelayOptions options;
  options.token = argc > 1 ? argv[1] : "";
  options.open_ports = true;
  auto relay = t::LoopbackRelay::Start(options);
  if (!relay) {
    fmt::print(stderr, "relay: {}\n", relay.error().Text());
    return 1;
  }
  auto echo = t::EchoServer::Start();
  if (!echo) {
    fmt::print(stderr, "echo: {}\n", echo.error().Text());
    return 1;
  }
  fmt::print("{{\"relay\":{},\"echo\":{}}}\n", (*relay)->Port(), (*echo)->Port());
  std::fflush(stdout);

  // A signal interrupts the blocking read below, so SIGTERM ends the
  // program as cleanly as a closed input does.
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  while (std::getchar() != EOF) {}
  (*echo)->Stop();
  (*relay)->Stop();
  return 0;
}
