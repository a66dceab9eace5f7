// POSIX sockets behind the relay client's small socket types.
#include "pkg/frp/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/wait_group.h"

namespace quillnest::frp {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;

namespace {

zb::Error SysError(std::string_view what, int err) { return zb::Errorf("{}: {}", what, std::strerror(err)); }

}  // namespace

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

zb::Status Socket::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n;
    {
      const wc::BlockingScope blocking;
      n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return zb::Fail(SysError("write", errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

zb::Result<std::size_t> Socket::ReadSome(char* out, std::size_t n) {
  for (;;) {
    ssize_t got;
    {
      const wc::BlockingScope blocking;
      got = ::recv(fd_, out, n, 0);
    }
    if (got < 0) {
      if (errno == EINTR) continue;
      return zb::Fail(SysError("read", errno));
    }
    return static_cast<std::size_t>(got);
  }
}

zb::Status Socket::ReadFull(char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    auto got = ReadSome(out + done, n - done);
    if (!got) return zb::Fail(got.error());
    if (*got == 0) return zb::Fail(zb::kEOF);
    done += *got;
  }
  return {};
}

void Socket::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

void Socket::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

// A clean end half-closes the output so the far side sees the end too; a
// failure ends both directions at once.
void Pump(Socket& from, Socket& to) {
  constexpr std::size_t kBuffer = 256 * 1024;
  std::unique_ptr<char[]> buf(new char[kBuffer]);
  for (;;) {
    auto got = from.ReadSome(buf.get(), kBuffer);
    if (!got) break;
    if (*got == 0) {
      to.CloseWrite();
      return;
    }
    if (!to.WriteAll(std::string_view(buf.get(), *got))) break;
  }
  from.Shutdown();
  to.Shutdown();
}

void Splice(Socket& a, Socket& b) {
  wc::WaitGroup other;
  other.Add();
  wc::Go([&a, &b, &other] {
    Pump(a, b);
    other.Done();
  });
  Pump(b, a);
  other.Wait();
}

std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

zb::Result<std::unique_ptr<Socket>> Dial(const std::string& host, int port, wc::Duration timeout) {
  const std::string addr = JoinHostPort(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  int rc;
  {
    const wc::BlockingScope blocking;
    rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  }
  if (rc != 0) return zb::Fail(zb::Errorf("dial tcp {}: lookup {}: {}", addr, host, ::gai_strerror(rc)));
  zb::Error last = zb::Errorf("dial tcp {}: no address", addr);
  const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = zb::Errorf("dial tcp {}: {}", addr, std::strerror(errno));
      continue;
    }
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int pr;
        {
          const wc::BlockingScope blocking;
          pr = ::poll(&p, 1, ms);
        }
        if (pr == 0) {
          err = ETIMEDOUT;
        } else {
          socklen_t len = sizeof(err);
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        }
      }
    }
    if (err != 0) {
      ::close(fd);
      last = err == ETIMEDOUT ? zb::Errorf("dial tcp {}: i/o timeout", addr)
                              : zb::Errorf("dial tcp {}: connect: {}", addr, std::strerror(err));
      continue;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ::freeaddrinfo(res);
    return std::make_unique<Socket>(fd);
  }
  ::freeaddrinfo(res);
  return zb::Fail(last);
}

zb::Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& host, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    return zb::Fail(zb::Errorf("listen tcp {}: not an IPv4 address", JoinHostPort(host, port)));
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return zb::Fail(SysError("socket", errno));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, 128) != 0) {
    const int err = errno;
    ::close(fd);
    return zb::Fail(SysError(fmt::format("listen tcp {}", JoinHostPort(host, port)), err));
  }
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return std::unique_ptr<Listener>(new Listener(fd, ntohs(sa.sin_port)));
}

Listener::~Listener() { ::close(fd_); }

zb::Result<std::unique_ptr<Socket>> Listener::Accept() {
  for (;;) {
    int fd;
    {
      const wc::BlockingScope blocking;
      fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return zb::Fail(SysError("accept", errno));
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return std::make_unique<Socket>(fd);
  }
}

// shutdown on a listening socket wakes accept on Linux; the descriptor
// itself is closed only at destruction, so a racing Accept never sees a
// reused number.
void Listener::Close() { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace quillnest::frp

namespace quillnest::frp {

namespace {

bool ParseAddr4(const std::string& host, int port, sockaddr_in& sa) {
  sa = sockaddr_in{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) == 1;
}

}  // namespace

zb::Result<std::unique_ptr<UdpSocket>> UdpSocket::Bind(const std::string& host, int port) {
  sockaddr_in sa{};
  if (!ParseAddr4(host, port, sa)) return zb::Fail(zb::Errorf("listen udp {}: not an IPv4 address", host));
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return zb::Fail(SysError("socket", errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    const int err = errno;
    ::close(fd);
    return zb::Fail(SysError(fmt::format("listen udp {}", JoinHostPort(host, port)), err));
  }
  return std::unique_ptr<UdpSocket>(new UdpSocket(fd));
}

zb::Result<std::unique_ptr<UdpSocket>> UdpSocket::Connect(const std::string& host, int port) {
  sockaddr_in sa{};
  if (!ParseAddr4(host, port, sa)) return zb::Fail(zb::Errorf("dial udp {}: not an IPv4 address", host));
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return zb::Fail(SysError("socket", errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    const int err = errno;
    ::close(fd);
    return zb::Fail(SysError(fmt::format("dial udp {}", JoinHostPort(host, port)), err));
  }
  return std::unique_ptr<UdpSocket>(new UdpSocket(fd));
}

UdpSocket::~UdpSocket() { ::close(fd_); }

int UdpSocket::Port() const {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

zb::Status UdpSocket::Send(std::string_view data) {
  if (::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) < 0) return zb::Fail(SysError("write udp", errno));
  return {};
}

zb::Status UdpSocket::SendTo(std::string_view data, const std::string& addr) {
  const auto colon = addr.rfind(':');
  sockaddr_in sa{};
  if (colon == std::string::npos || !ParseAddr4(addr.substr(0, colon), std::atoi(addr.c_str() + colon + 1), sa)) {
    return zb::Fail(zb::Errorf("write udp: bad address {}", addr));
  }
  if (::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0) {
    return zb::Fail(SysError("write udp", errno));
  }
  return {};
}

zb::Result<std::optional<std::string>> UdpSocket::Recv(wc::Duration wait, std::string* from) {
  pollfd p{fd_, POLLIN, 0};
  int rc;
  {
    const wc::BlockingScope blocking;
    rc = ::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
  }
  if (rc < 0 && errno != EINTR) return zb::Fail(SysError("read udp", errno));
  if (rc <= 0) return std::optional<std::string>();
  std::string buf(65536, '\0');
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
  if (n < 0) return zb::Fail(SysError("read udp", errno));
  buf.resize(static_cast<std::size_t>(n));
  if (from != nullptr) {
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof(ip));
    *from = fmt::format("{}:{}", ip, ntohs(sa.sin_port));
  }
  return std::optional<std::string>(std::move(buf));
}

}  // namespace quillnest::frp
