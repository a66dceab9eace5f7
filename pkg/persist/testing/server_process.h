// Real servers for backend tests: starts a program (a database, a cache, an
// object store) in a temporary folder of its own, on 127.0.0.1 and a free
// port, waits until it accepts connections, and stops it with all its
// children when the test program is done.
//
// When the tests run as root, a server that refuses root (PostgreSQL,
// MariaDB) is run as the unprivileged user "nobody" instead; its folder is
// handed to that user. Setup commands (initdb and the like) run the same way
// through Run().
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zarvo/base/error.h"

namespace quillnest::persist::testing {

struct ServerOptions {
  // A short name for messages ("postgres").
  std::string name{};
  // Program and arguments. In every argument "{port}" becomes the chosen
  // port and "{dir}" the server's folder.
  std::vector<std::string> argv{};
  // How many more ports the server listens on (a cluster member's peer
  // port): "{port1}" ... "{portN}" in the arguments. They are chosen afresh
  // with "{port}" whenever the server starts again because a port was taken.
  std::size_t more_ports = 0;
  // Files written into the server's folder before anything runs: relative
  // path -> content (configuration, password files, start-up scripts).
  std::map<std::string, std::string> files{};
  // Extra environment variables for the program.
  std::map<std::string, std::string> env{};
  // Run as "nobody" when this process is root.
  bool unprivileged = false;
  // Readiness beyond accepting a connection (a server may accept while it
  // still starts up): called with the port once the port accepts, again
  // until it answers true or the ready time-out passes. None: accepting is
  // enough.
  std::function<bool(int port)> ready{};
  // How long the server may take to accept its first connection.
  std::chrono::milliseconds ready_timeout{std::chrono::seconds(30)};
  // The signal that asks the server to shut down (PostgreSQL wants SIGINT
  // for a shutdown that does not wait for its clients to leave).
  int stop_signal = SIGTERM;
  // How long a stop waits after stop_signal before it sends SIGKILL.
  std::chrono::milliseconds stop_grace{std::chrono::seconds(10)};
};

// One running server. Destroying it stops the server (its whole process
// group) and removes its folder. Not copyable; use from one thread.
class ServerProcess {
 public:
  // Makes a fresh folder, writes the files, runs `prepare` steps first when given (each a
  // command line with the same "{port}"/"{dir}" substitutions, run to its
  // end), then starts the server and waits for it to listen on its port.
  // On failure the error carries the tail of the server's log.
  static zarvo::base::Result<std::unique_ptr<ServerProcess>> Start(
      ServerOptions options, const std::vector<std::vector<std::string>>& prepare = {});

  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }
  // The ports of ServerOptions::more_ports, "{port1}" first.
  const std::vector<int>& more_ports() const { return more_ports_; }
  // "127.0.0.1:<port>".
  std::string address() const;
  // The server's own folder (its data, its log "server.log").
  const std::string& dir() const { return dir_; }
  // What the server wrote to its standard output and error so far.
  std::string Log() const;

  // Stops the server: stop_signal to its process group, SIGKILL after the grace
  // time. Idempotent.
  void Stop();

 private:
  ServerProcess() = default;

  ServerOptions options_;
  std::string dir_;
  int port_ = 0;
  std::vector<int> more_ports_;
  pid_t pid_ = -1;  // leader of the server's own process group; -1 once reaped
};

// An IPv4 address of this machine's own that is not loopback (for tests of
// what a client does towards a host it must treat as remote), or "" when
// the machine has none.
std::string NonLoopbackAddress();

// A TCP port on 127.0.0.1 that was free a moment ago.
zarvo::base::Result<int> FreePort();

// Runs a command to its end with its output appended to `log_path`; fails
// with the log's tail when it exits non-zero. `unprivileged` as above.
zarvo::base::Status Run(const std::vector<std::string>& argv, const std::string& dir, const std::string& log_path,
                        bool unprivileged, const std::map<std::string, std::string>& env = {});

// The last `max_bytes` bytes of a file.
std::string Tail(const std::string& path, std::size_t max_bytes = 2000);

}  // namespace quillnest::persist::testing
