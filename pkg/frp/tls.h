// TLS over a connected stream: the client side towards a relay, verified
// against trusted roots and the relay's name, and the server side that ends
// a visitor's TLS with a certificate and key from files. The stream below
// may itself be a TLS stream (a visitor's TLS inside the relay's).
#pragma once

#include <memory>
#include <string>

#include "pkg/frp/socket.h"
#include "wendrel/concurrency/clock.h"
#include "zarvo/base/error.h"

namespace quillnest::frp {

// Runs the client handshake over `below` and returns the TLS stream. The
// relay's certificate must chain to the roots in `ca_file` (the system's
// trusted roots when empty) and name `host` (a DNS name or an IP address);
// TLS 1.2 at least. `timeout` bounds each read of the handshake on a plain
// connection.
zarvo::base::Result<std::unique_ptr<Socket>> TlsClient(std::unique_ptr<Socket> below, const std::string& host,
                                                       const std::string& ca_file,
                                                       wendrel::concurrency::Duration timeout);

// Runs the server handshake over `below` with the PEM certificate chain and
// private key at the two paths.
zarvo::base::Result<std::unique_ptr<Socket>> TlsServer(std::unique_ptr<Socket> below, const std::string& cert_file,
                                                       const std::string& key_file,
                                                       wendrel::concurrency::Duration timeout);

}  // namespace quillnest::frp
