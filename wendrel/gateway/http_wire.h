// The bytes of one HTTP/1.1 response: status line, headers and body in a
// single buffer, so that a reply leaves the server in one write.
//
// The listener wrote responses through the HTTP library's serializer before;
// that walked a chain of buffer views per response and cost a sixth of the
// server's own time on the health route. A response here is small and built
// whole anyway, so a plain append does the job.
#pragma once

#include <string>

#include "wendrel/gateway/http.h"

namespace wendrel::gateway {

struct ResponseFraming {
  // False adds "Connection: close" (and drops the handler's own Connection
  // headers); true leaves the connection header to the handler.
  bool keep_alive = true;
  // An answer to HEAD: the length GET would send, and no body.
  bool head = false;
  // A streamed answer (HttpResponse::stream): only the status line and the
  // headers are written here, with "Transfer-Encoding: chunked" when
  // `keep_alive` holds; otherwise the body runs until the connection closes.
  bool streamed = false;
};

// Appends the response to `out` (cleared first, so that a connection can
// reuse one buffer). The body's length is stated by a Content-Length header
// computed here; handler headers of that name or Transfer-Encoding are
// dropped. 1xx, 204 and 304 answers carry neither body nor length. Carriage
// returns and line feeds inside header values become spaces, and headers
// whose names are not HTTP tokens are dropped, so a value taken from a
// request can never start a header or a response of its own.
void SerializeResponse(const HttpResponse& r, ResponseFraming framing, std::string& out);

}  // namespace wendrel::gateway
