// Passing a visitor's HTTP requests to the local address, request by
// request, so that every request's Host header can be rewritten.
#include "pkg/frp/https2http.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string_view>

#include "pkg/frp/socket.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/wait_group.h"

namespace quillnest::frp {

namespace wc = wendrel::concurrency;

namespace {

// A request head larger than this ends the connection.
constexpr std::size_t kMaxHead = 64 * 1024;

bool HeaderIs(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  return std::equal(name.begin(), name.end(), line.begin(),
                    [](char want, char c) { return std::tolower(static_cast<unsigned char>(c)) == want; });
}

std::string_view Trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
  return v;
}

bool ContainsToken(std::string_view value, std::string_view token) {
  std::string lower(value);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find(token) != std::string::npos;
}

struct Head {
  std::string text;        // the head as passed on, with its blank line
  std::uint64_t body = 0;  // bytes of body that follow
  bool stream = false;     // the rest of the connection is a byte stream
  bool malformed = false;
};

// Rewrites the Host header and reads what follows the head.
Head Rewrite(std::string_view head, const std::string& host) {
  Head out;
  std::size_t pos = 0;
  bool first = true;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) break;
    if (!first && !host.empty() && HeaderIs(line, "host")) {
      out.text += "Host: " + host + "\r\n";
      continue;
    }
    first = false;
    if (HeaderIs(line, "content-length")) {
      const std::string_view v = Trim(line.substr(15));
      std::uint64_t n = 0;
      for (char c : v) {
        if (c < '0' || c > '9') {
          out.malformed = true;
          break;
        }
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      out.body = n;
    } else if (HeaderIs(line, "transfer-encoding") && ContainsToken(line.substr(18), "chunked")) {
      out.stream = true;
    } else if (HeaderIs(line, "upgrade")) {
      out.stream = true;
    }
    out.text.append(line);
    out.text += "\r\n";
  }
  out.text += "\r\n";
  return out;
}

// Passes requests from the visitor to the local side until either ends;
// false when the connection must end at once (a broken request).
bool Requests(Socket& visitor, Socket& local, const std::string& host) {
  std::string buf;
  char chunk[16 * 1024];
  for (;;) {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHead) return false;
      auto got = visitor.ReadSome(chunk, sizeof(chunk));
      if (!got || *got == 0) return buf.empty();
      buf.append(chunk, *got);
    }
    Head head = Rewrite(std::string_view(buf).substr(0, end + 4), host);
    if (head.malformed) return false;
    buf.erase(0, end + 4);
    if (!local.WriteAll(head.text)) return false;
    if (head.stream) {
      if (!buf.empty() && !local.WriteAll(buf)) return false;
      Pump(visitor, local);
      return true;
    }
    std::uint64_t left = head.body;
    const std::size_t now = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    if (now > 0 && !local.WriteAll(std::string_view(buf).substr(0, now))) return false;
    buf.erase(0, now);
    left -= now;
    while (left > 0) {
      auto got = visitor.ReadSome(chunk, static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof(chunk))));
      if (!got || *got == 0) return false;
      if (!local.WriteAll(std::string_view(chunk, *got))) return false;
      left -= *got;
    }
  }
}

}  // namespace

void ServeHttpsToHttp(Socket& visitor, Socket& local, const std::string& host_header_rewrite) {
  wc::WaitGroup replies;
  replies.Add();
  wc::Go([&] {
    Pump(local, visitor);
    replies.Done();
  });
  if (Requests(visitor, local, host_header_rewrite)) {
    // The visitor is done sending: let the local side finish its replies.
    local.CloseWrite();
  } else {
    visitor.Shutdown();
    local.Shutdown();
  }
  replies.Wait();
}

}  // namespace quillnest::frp
