// A plain HTTP/1.1 client over a loopback socket for the gateway's tests:
// writes the bytes a test gives and reads the answer to the end, so tests
// see exactly what went over the wire.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

namespace wendrel::gateway::testing {

// The port of "host:port".
inline int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// Connects to 127.0.0.1:port with a read time-out (5 s unless told); -1 on
// failure. The time-out ends reads the server never answers; a test whose
// call may be slow under a loaded sanitizer build passes a longer one.
inline int Dial(int port, int read_timeout_s = 5) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{read_timeout_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads until the peer closes the connection (or the read time-out). A
// signal to the test process (a child process of the program under test
// ending, say) interrupts a read with a time-out even under SA_RESTART: the
// read is made again rather than taken for the end of the answer.
inline std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

inline void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Sends `request` and returns everything the server wrote until it closed.
inline std::string Exchange(int port, std::string_view request, int read_timeout_s = 5) {
  int fd = Dial(port, read_timeout_s);
  if (fd < 0) return "connect failed";
  WriteAll(fd, request);
  std::string out = ReadAll(fd);
  ::close(fd);
  return out;
}

// One answer taken apart.
struct RawResponse {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;

  // The value of the first header `name` (exact spelling), or "".
  std::string Header(std::string_view name) const {
    std::string key = "\r\n" + std::string(name) + ": ";
    auto at = head.find(key);
    if (at == std::string::npos) return {};
    auto start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
  }
  bool Has(std::string_view name) const { return head.find("\r\n" + std::string(name) + ": ") != std::string::npos; }
};

inline RawResponse Parse(const std::string& raw) {
  RawResponse r;
  auto end = raw.find("\r\n\r\n");
  r.head = raw.substr(0, end == std::string::npos ? raw.size() : end + 2);
  if (end != std::string::npos) r.body = raw.substr(end + 4);
  if (raw.size() > 12 && raw.starts_with("HTTP/1.1 ")) r.status = std::stoi(raw.substr(9, 3));
  return r;
}

// Sends one request with "Connection: close" added and parses the answer.
// `extra_headers` are whole lines, each ending in "\r\n".
inline RawResponse Request(int port, std::string_view method, std::string_view target,
                           std::string_view extra_headers = {}, std::string_view body = {}, std::string_view host = {},
                           int read_timeout_s = 5) {
  std::string req = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: " + (host.empty() ? "127.0.0.1:" + std::to_string(port) : std::string(host)) +
                    "\r\nConnection: close\r\n" + std::string(extra_headers);
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  return Parse(Exchange(port, req, read_timeout_s));
}

// Debian's Python, which has the websockets package (scripts/setup.sh).
inline constexpr const char* kPython = "/usr/bin/python3";

// Runs a Python script given as text with `args`; returns its exit status
// and everything it printed (standard output and error together).
inline std::pair<int, std::string> RunPython(std::string_view script, const std::string& args) {
  auto path = std::filesystem::temp_directory_path() / ("qn_gateway_client_" + std::to_string(::getpid()) + "_" +
                                                        std::to_string(std::hash<std::string_view>{}(script)) + ".py");
  std::ofstream(path) << script;
  std::string cmd = std::string(kPython) + " " + path.string() + " " + args + " 2>&1";
  std::string out;
  int status = -1;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    status = ::pclose(p);
  }
  std::filesystem::remove(path);
  return {status, out};
}

}  // namespace wendrel::gateway::testing
