// The client side of an HTTPS virtual host: once the visitor's TLS has
// ended here, its HTTP requests go on in plain text to a local address,
// each with its Host header rewritten when a rewrite is set.
#pragma once

#include <string>

namespace quillnest::frp {

class Socket;

// Serves one visitor connection until either side ends it. Requests are
// passed on one by one; a request that upgrades the connection (a
// WebSocket) or sends a chunked body turns the rest of the connection into
// a plain byte stream. Replies flow back unchanged.
void ServeHttpsToHttp(Socket& visitor, Socket& local, const std::string& host_header_rewrite);

}  // namespace quillnest::frp
