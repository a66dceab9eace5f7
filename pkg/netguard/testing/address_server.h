// A one-answer HTTP server bound to one chosen address of this machine, for
// the tests that need a server somewhere other than 127.0.0.1 (another
// loopback address, IPv6 loopback, or an interface's own address): it
// answers every request with the same reply, closes the connection, and
// counts requests.
#pragma once

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>

namespace quillnest::netguard::testing {

// This machine's first IPv4 address on an interface that is up and not a
// loopback one; empty when it has none.
inline std::string FirstOwnAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string out;
  for (const ifaddrs* i = list; i != nullptr && out.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    std::array<char, INET_ADDRSTRLEN> text{};
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size()) != nullptr) out = text.data();
  }
  ::freeifaddrs(list);
  return out;
}

class AddressServer {
 public:
  // Listens on `address` (IPv4, or IPv6 when it holds a ":") at a free
  // port; `Listening()` says whether it could. Every answer is 200 with
  // `body`, or 302 to `location` when that is given.
  explicit AddressServer(const std::string& address, std::string body = "<p>reached</p>", std::string location = "")
      : address_(address), body_(std::move(body)), location_(std::move(location)) {
    const bool v6 = address.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t len = 0;
    bool parsed = false;
    if (v6) {
      auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
      addr->sin6_family = AF_INET6;
      parsed = ::inet_pton(AF_INET6, address.c_str(), &addr->sin6_addr) == 1;
      len = sizeof(sockaddr_in6);
    } else {
      auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
      addr->sin_family = AF_INET;
      parsed = ::inet_pton(AF_INET, address.c_str(), &addr->sin_addr) == 1;
      len = sizeof(sockaddr_in);
    }
    auto* any = reinterpret_cast<sockaddr*>(&storage);
    if (fd_ < 0 || !parsed || ::bind(fd_, any, len) != 0 || ::listen(fd_, 16) != 0) return;
    ::getsockname(fd_, any, &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~AddressServer() {
    stopping_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  AddressServer(const AddressServer&) = delete;
  AddressServer& operator=(const AddressServer&) = delete;

  bool Listening() const { return port_ != 0; }
  int Port() const { return port_; }
  std::string URL() const {
    const std::string host = address_.find(':') != std::string::npos ? "[" + address_ + "]" : address_;
    return "http://" + host + ":" + std::to_string(port_);
  }
  int Requests() const { return requests_; }

 private:
  void Serve() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // The request's head is read up to its blank line; no body is expected.
      std::string head;
      std::array<char, 4096> buf{};
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        head.append(buf.data(), static_cast<std::size_t>(n));
      }
      ++requests_;
      const std::string status = location_.empty() ? "200 OK" : "302 Found";
      std::string out = "HTTP/1.1 " + status + "\r\nContent-Type: text/html\r\nConnection: close\r\n";
      if (!location_.empty()) out += "Location: " + location_ + "\r\n";
      out += "Content-Length: " + std::to_string(body_.size()) + "\r\n\r\n" + body_;
      (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  std::string address_;
  std::string body_;
  std::string location_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace quillnest::netguard::testing
