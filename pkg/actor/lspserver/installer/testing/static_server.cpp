// The loopback test server: a blocking accept loop and one thread per
// connection, all joined when the server is destroyed.
#include "pkg/actor/lspserver/installer/testing/static_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace quillnest::lspserver::installer::testing {

namespace {

// Answers HTTP requests from routes set by the test, then from files of a folder, then with a 404.
// The constructor opens the socket and starts the acceptor thread, which gives each connection a
// worker thread running Serve. Routes, hit counts and the worker list are shared under mu_. The
// atomic stopping_ ends both the accept loop and stalled answers, so the destructor sets it before
// it joins anything.
void SendAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that has
    // hung up into an error return, where SIGPIPE would end the test process.
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 404: return "Not Found";
    default: return "Status";
  }
}

}  // namespace

StaticServer::StaticServer(std::string folder) : folder_(std::move(folder)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 64);
  // The bind asked for port 0, so the port the kernel chose is read back here, before URL or Port
  // can be called.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 50 ms timeout lets the loop look at stopping_ again when no client connects; a bare
      // accept would block the join in the destructor.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lk(mu_);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  });
}

StaticServer::~StaticServer() {
  stopping_ = true;
  acceptor_.join();
  // The acceptor has been joined, so no worker can be added now. The threads are joined without
  // mu_ held because Serve locks it, and joining under the lock could deadlock.
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(mu_);
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
  ::close(listen_fd_);
}

void StaticServer::Set(const std::string& path, Route route) {
  std::lock_guard lk(mu_);
  routes_[path] = std::move(route);
}

std::string StaticServer::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int StaticServer::Hits(const std::string& path) {
  std::lock_guard lk(mu_);
  return hits_[path];
}

void StaticServer::Serve(int fd) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    request.append(buf, static_cast<std::size_t>(n));
  }
  std::istringstream line(request.substr(0, request.find("\r\n")));
  std::string method, target;
  line >> method >> target;
  const std::string path = target.substr(0, target.find('?'));
  Route route;
  bool found = false;
  {
    // The hit is counted before the answer is sent, so a client that has its answer finds it in
    // Hits. The route is copied so that sending and stalling run without the lock.
    std::lock_guard lk(mu_);
    ++hits_[path];
    if (auto it = routes_.find(path); it != routes_.end()) route = it->second, found = true;
  }
  // A route set by the test wins over a file of the same name. The path "/" and paths containing
  // ".." get the 404.
  if (!found && !folder_.empty() && path.find("..") == std::string::npos && path.size() > 1) {
    std::ifstream in(folder_ + path, std::ios::binary);
    if (in) {
      std::ostringstream body;
      body << in.rdbuf();
      route.body = body.str();
      found = true;
    }
  }
  if (!found) route = Route{.status = 404, .body = "not found"};
  std::string head = "HTTP/1.1 " + std::to_string(route.status) + " " + Reason(route.status) + "\r\n";
  head += "Content-Type: application/octet-stream\r\nConnection: close\r\n";
  // A stalling body declares one byte more than it sends.
  if (route.declare_length)
    head += "Content-Length: " + std::to_string(route.body.size() + (route.stall ? 1 : 0)) + "\r\n";
  if (!route.location.empty()) head += "Location: " + route.location + "\r\n";
  head += "\r\n";
  SendAll(fd, head);
  if (method != "HEAD") SendAll(fd, route.body);
  // With a declared length, a 5-byte body announces 6, so the client keeps waiting for the last
  // byte until the server is destroyed.
  if (route.stall) {
    while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace quillnest::lspserver::installer::testing
