/*
 * Checks the serializer and the header name comparison against tables of cases. Each serializer
 * row pairs a response and its framing with the exact bytes expected, so header order and blank
 * lines count as much as content. The comparison rows are tried in both argument orders.
 */
#include "wendrel/gateway/http_wire.h"

#include <gtest/gtest.h>

namespace wendrel::gateway {
namespace {

// The headers stay in the order given, which the expected strings rely on.
HttpResponse Make(int status, std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.items = std::move(headers);
  r.body = std::move(body);
  return r;
}

TEST(SerializeResponse, FramesEachKindOfAnswer) {
  struct Case {
    const char* name;
    HttpResponse response;
    // An empty initializer means kept alive, with a body and not streamed; a row names only the
    // flags it changes.
    ResponseFraming framing;
    std::string want;
  };
  // Handler headers come first in each expected string, then Connection, then the framing header.
  // Lengths count bytes: "{}\n" is 3.
  const Case cases[] = {
      {"kept alive",
       Make(200, {{"Content-Type", "application/json"}}, "{}\n"),
       {},
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 3\r\n\r\n{}\n"},
      {"closing replaces the handler's connection header",
       Make(404, {{"Connection", "keep-alive"}}, "x"),
       {.keep_alive = false},
       "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx"},
      {"head states the length and sends no body",
       Make(200, {}, "hello"),
       {.head = true},
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"},
      {"no content has neither body nor length",
       Make(204, {{"X-A", "1"}}, "ignored"),
       {},
       "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n"},
      {"not modified likewise", Make(304, {}, ""), {}, "HTTP/1.1 304 Not Modified\r\n\r\n"},
      {"the computed length wins over the handler's",
       Make(200, {{"content-length", "999"}, {"Transfer-Encoding", "chunked"}}, "ab"),
       {},
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab"},
      {"line breaks in values cannot start a header",
       Make(302, {{"Location", "/a\r\nSet-Cookie: s=1"}, {"Bad Name", "v"}, {"", "v"}}, ""),
       {},
       "HTTP/1.1 302 Found\r\nLocation: /a  Set-Cookie: s=1\r\nContent-Length: 0\r\n\r\n"},
      {"a stream on a kept-alive connection is chunked, the head alone is written",
       Make(200, {{"Content-Type", "text/event-stream"}, {"Content-Length", "9"}}, "ignored"),
       {.streamed = true},
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"a stream on a closing connection runs until the close",
       Make(200, {}, "ignored"),
       {.keep_alive = false, .streamed = true},
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
  };
  // Starts with text in it and serves every row, so output that was not cleared first would fail
  // the comparison.
  std::string out = "left over from an earlier response";
  for (const auto& c : cases) {
    SerializeResponse(c.response, c.framing, out);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(EqualFold, FoldsASCIILettersOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // '[' is 0x5B and '{' is 0x7B, 0x20 apart just like 'A' and 'a'; the last bytes of the final
  // pair, 0x84 and 0xA4, differ the same way. Ignoring that bit without checking for a letter
  // would make both pairs equal.
  const Case cases[] = {
      {"Content-Length", "content-LENGTH", true},
      {"ETag", "etag", true},
      {"", "", true},
      {"Vary", "Var", false},
      {"[", "{", false},                // differ in the bit that folds letters
      {"\xC3\x84", "\xC3\xA4", false},  // non-ASCII letters stay as they are
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // Swapped, "Var" comes before "Vary", which catches a comparison that stops at the end of its
    // first argument.
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace wendrel::gateway
