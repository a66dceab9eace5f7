// A loopback HTTP/1.1 server for the installer's tests: it serves the
// files of a folder by name and routes set up by the test (a status, a
// body with or without a declared length, or a body that stalls), one
// connection per request. It listens on 127.0.0.1 on a free port.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillnest::lspserver::installer::testing {

struct Route {
  int status = 200;
  std::string body{};
  bool declare_length = true;  // false: no Content-Length, the body ends with the connection
  bool stall = false;          // declare one byte more, send the body, hold the connection until the server stops
  std::string location{};      // a Location header (redirects)
};

class StaticServer {
 public:
  // Serves the files under `folder` ("" for none) at "/<name>".
  explicit StaticServer(std::string folder = "");
  ~StaticServer();
  StaticServer(const StaticServer&) = delete;
  StaticServer& operator=(const StaticServer&) = delete;

  void Set(const std::string& path, Route route);
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string URL(const std::string& path) const;
  int Port() const { return port_; }
  // How many requests arrived for `path`.
  int Hits(const std::string& path);

 private:
  void Serve(int fd);
  std::string folder_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::map<std::string, Route> routes_;  // guarded by mu_
  std::map<std::string, int> hits_;      // guarded by mu_
  std::vector<std::thread> workers_;     // guarded by mu_
  std::thread acceptor_;
};

}  // namespace quillnest::lspserver::installer::testing
