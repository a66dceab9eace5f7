// The client side of the relay protocol: one service logs into a relay
// server with a shared token and asks it to open the configured proxies.
//
// A service is made once (Create), run once on a task of its own (Run, which
// blocks that task until the service ends) and closed from any thread
// (GracefulClose). While it runs, ProxyState tells each proxy's phase.
//
// Proxy phases, in the order a proxy normally passes them: "new" (known,
// not yet asked for), "wait start" (asked for, the relay has not answered),
// "running" (the relay opened it), "start error" (the relay refused it),
// "check failed" and "closed" (ended with the service).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

namespace quillnest::frp {

// The client version this library reports.
inline constexpr char kClientVersion[] = "v0.67.0";

inline constexpr char kPhaseNew[] = "new";
inline constexpr char kPhaseWaitStart[] = "wait start";
inline constexpr char kPhaseStartError[] = "start error";
inline constexpr char kPhaseRunning[] = "running";
inline constexpr char kPhaseCheckFailed[] = "check failed";
inline constexpr char kPhaseClosed[] = "closed";

struct ClientSettings {
  std::string server_host;
  int server_port = 0;
  std::string token;
  // TLS to the relay, whose certificate must chain to the roots in
  // tls_ca_file (the system's trusted roots when empty) and name the host.
  bool tls = false;
  std::string tls_ca_file;
  bool tcp_mux = true;
  // A refused first login ends Run with the error instead of retrying.
  bool login_fail_exit = true;
};

enum class ProxyKind { kTcp, kUdp, kHttps };

struct ProxyConfig {
  std::string name;
  ProxyKind kind = ProxyKind::kTcp;
  std::string local_ip;
  int local_port = 0;
  int remote_port = 0;
  // kHttps: the host names the relay routes here, served by the
  // HTTPS-to-HTTP plug-in that ends TLS with the certificate and key files
  // and forwards plain HTTP to plugin_local_addr.
  std::vector<std::string> custom_domains;
  std::string plugin_local_addr;
  std::string host_header_rewrite;
  std::string crt_path;
  std::string key_path;
};

struct ProxyState {
  std::string phase;
  std::string err;
  std::string remote_addr;
};

class Service {
 public:
  // Checks the settings; the relay is not contacted.
  static zarvo::base::Result<std::shared_ptr<Service>> Create(ClientSettings settings,
                                                              std::vector<ProxyConfig> proxies);
  virtual ~Service();

  // Logs in and serves until `ctx` ends or the service is closed (no error
  // then). A refused first login with login_fail_exit set is the error
  // "login to the server failed: <cause>. With loginFailExit enabled, no
  // additional retries will be attempted". A session lost after a login is
  // logged into again with back-off. Called once.
  virtual zarvo::base::Status Run(const wendrel::concurrency::ContextPtr& ctx) = 0;
  // Starts the shutdown and returns: the relay is told the proxies close,
  // and the connection ends at the latest after `drain`.
  virtual void GracefulClose(wendrel::concurrency::Duration drain) = 0;
  // The proxy's working state, when the service has one for the name.
  virtual std::optional<ProxyState> State(const std::string& name) const = 0;
};

// The process-wide sink of the library's log lines. Each line is formatted
// as "2006-01-02 15:04:05.000 [I] message" with the level letter I, W, E, D
// or T; with the caller position on, " [file:line]" follows the level.
class LogSink {
 public:
  virtual ~LogSink();
  virtual void Write(const std::string& line) = 0;
};
// Replaces the sink every later line goes to (none: lines are dropped).
void SetLogSink(std::shared_ptr<LogSink> sink, bool caller_position);

}  // namespace quillnest::frp
