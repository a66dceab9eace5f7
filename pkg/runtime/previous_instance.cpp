// The stop request to an earlier copy, over a plain loopback socket: the
// exchange is two tiny requests, not worth an HTTP client library here.
#include "pkg/runtime/previous_instance.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "pkg/auth/jwt.h"
#include "pkg/debug/routes.h"

namespace quillnest::runtime {

namespace {

// The status of one request, or 0 when there was no answer.
int Exchange(std::string_view addr, std::string_view method, std::string_view path, std::string_view headers,
             std::chrono::milliseconds timeout) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return 0;
  std::string host(addr.substr(0, colon));
  const std::string port(addr.substr(colon + 1));
  if (host.empty()) host = "localhost";
  // The gateway checks the Host header against loopback names, so a bare
  // ":port" is named as localhost there too.
  const std::string host_header = addr.front() == ':' ? "localhost" + std::string(addr) : std::string(addr);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return 0;
  int status = 0;
  for (addrinfo* ai = found; ai != nullptr && status == 0; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    timeval tv{.tv_sec = static_cast<time_t>(timeout.count() / 1000),
               .tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // also bounds connect
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      const std::string request =
          fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n{}Content-Length: 0\r\nConnection: close\r\n\r\n", method, path,
                      host_header, headers);
      std::string_view rest = request;
      while (!rest.empty()) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      std::string answer;
      char buf[512];
      while (rest.empty() && answer.find("\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
      }
      // "HTTP/1.1 200 OK"
      if (answer.starts_with("HTTP/") && answer.size() > 12) {
        const std::size_t space = answer.find(' ');
        if (space != std::string::npos) status = std::atoi(answer.c_str() + space + 1);
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return status;
}

}  // namespace

PreviousInstance ClosePreviousInstance(std::string_view gateway_addr, const PreviousInstanceTimes& times) {
  const auth::Manager tokens(auth::DefaultJWTConfig());
  auth::Result<auth::TokenPair> token = tokens.Issue(debug::kLocalToolUserID, debug::kLocalToolUserID, {"admin"});
  if (!token) return PreviousInstance::kNone;
  const std::string bearer = "Authorization: Bearer " + token->AccessToken + "\r\n";
  if (Exchange(gateway_addr, "POST", "/debug/shutdown", bearer, times.request) != 200) return PreviousInstance::kNone;
  const auto give_up = std::chrono::steady_clock::now() + times.wait;
  while (std::chrono::steady_clock::now() < give_up) {
    if (Exchange(gateway_addr, "GET", "/healthz", "", times.request) == 0) return PreviousInstance::kStopped;
    std::this_thread::sleep_for(times.poll);
  }
  return PreviousInstance::kTimedOut;
}

}  // namespace quillnest::runtime
