/*
 * Builds a response front to back in one string: status line, the handler's headers after
 * filtering, then the framing headers and the body. Whether the status allows a body is settled
 * before the header loop, because that decides both which handler headers are dropped and which
 * framing is added.
 */
#include "wendrel/gateway/http_wire.h"

#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <charconv>

namespace wendrel::gateway {
namespace {

// The characters a header name may hold.
bool IsToken(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

void AppendNumber(std::string& out, std::size_t n) {
  // A 64-bit size has at most 20 digits, so the conversion cannot run out of room and ec needs no
  // check.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

}  // namespace

void SerializeResponse(const HttpResponse& r, ResponseFraming framing, std::string& out) {
  out.clear();
  out += "HTTP/1.1 ";
  AppendNumber(out, static_cast<std::size_t>(r.status));
  out += ' ';
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(r.status));
  out.append(reason.data(), reason.size());
  out += "\r\n";

  bool bodiless = r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  for (const auto& [name, value] : r.headers.items) {
    if (!IsToken(name)) continue;
    if (!bodiless && (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding"))) continue;
    if (!framing.keep_alive && EqualFold(name, "Connection")) continue;
    out += name;
    out += ": ";
    // Marks where the value starts, so that the replacement below leaves the line ends already
    // written alone.
    std::size_t at = out.size();
    out += value;
    std::replace_if(
        out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    out += "\r\n";
  }
  if (!framing.keep_alive) out += "Connection: close\r\n";
  if (framing.streamed) {
    if (!bodiless && framing.keep_alive) out += "Transfer-Encoding: chunked\r\n";
    out += "\r\n";
    return;
  }
  if (!bodiless) {
    out += "Content-Length: ";
    // Counted from the body even when framing.head keeps it from being sent.
    AppendNumber(out, r.body.size());
    out += "\r\n";
  }
  out += "\r\n";
  if (!bodiless && !framing.head) out += r.body;
}

}  // namespace wendrel::gateway
