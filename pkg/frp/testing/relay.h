// A loopback relay server for tests: it speaks the server side of the relay
// protocol as far as this client uses it (token login, plain or multiplexed
// control connections, proxy requests answered with a remote address). With
// open_ports, a tcp proxy opens a loopback listener at its remote port (a
// free one for 0) and each visitor there is carried to the client over a
// work connection; a udp proxy opens a loopback UDP port whose datagrams
// travel on one work connection; https proxies are reached through one HTTPS port, which
// routes each visitor by the server name of its TLS hello.
//
// In legacy mode it does not speak multiplexing: a multiplexed login is
// broken off by closing the connection, which the client reports as
// "session shutdown", and plain logins are served.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "zarvo/base/error.h"

namespace quillnest::frp::testing {

struct RelayOptions {
  std::string token;
  bool legacy = false;
  // Logins are read and never answered.
  bool silent = false;
  // Plain logins are answered with this error, when it is set.
  std::string plain_login_error;
  // Proxies of these names are never answered ("wait start" on the client).
  std::set<std::string> hold_proxies;
  // tcp proxies listen at their remote ports and carry visitors (a client
  // that logs in again takes over the ports its earlier session held);
  // without it the relay only answers the requests, so tests that run at
  // once may name the same ports.
  bool open_ports = false;
  // With both set, every connection to the relay is TLS with this
  // certificate chain and key (PEM files).
  std::string tls_cert_file;
  std::string tls_key_file;
};

class LoopbackRelay {
 public:
  // Listens on a loopback port the system picks, or on `port`.
  static zarvo::base::Result<std::unique_ptr<LoopbackRelay>> Start(RelayOptions options);
  static zarvo::base::Result<std::unique_ptr<LoopbackRelay>> StartOn(int port, RelayOptions options);
  ~LoopbackRelay();  // Stop
  LoopbackRelay(const LoopbackRelay&) = delete;
  LoopbackRelay& operator=(const LoopbackRelay&) = delete;

  int Port() const;
  // "127.0.0.1:<port>".
  std::string Addr() const;
  // The HTTPS port of the https proxies; 0 without open_ports.
  int VhostHttpsPort() const;
  // Logins accepted so far, and multiplexed logins seen (served or broken off).
  int Logins() const;
  int MuxSessions() const;
  // Ends every connection and waits for their tasks.
  void Stop();

  struct Impl;

 private:
  explicit LoopbackRelay(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// A loopback TCP server that sends back every byte it receives, for the
// local end of a proxy.
class EchoServer {
 public:
  static zarvo::base::Result<std::unique_ptr<EchoServer>> Start();
  ~EchoServer();  // Stop
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  int Port() const;
  // Ends every connection and waits for their tasks.
  void Stop();

  struct Impl;

 private:
  explicit EchoServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillnest::frp::testing
