// A loopback HTTP/1.1 server standing in for a remote service in tests: it
// answers each request with what the test's handler returns, one connection
// at a time (Connection: close), and records the requests it received.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quillnest::util::testing {

struct Received {
  std::string method;
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name, letter case ignored; empty when absent.
  std::string Header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // When set, the body is `repeat_size` bytes of `body` repeated (a large
  // body without holding it whole).
  std::size_t repeat_size = 0;
  // When set, the connection closes after this many body bytes, short of
  // the length the headers announced (a transfer that breaks off).
  std::size_t close_after = 0;
};

class HttpServer {
 public:
  using Handler = std::function<Reply(const Received&)>;
  explicit HttpServer(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "http://127.0.0.1:<port>".
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  std::vector<Received> Requests() const;

 private:
  void Serve();
  void Answer(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<Received> received_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace quillnest::util::testing
