// Finding out what kind of relay server an address names: a current one
// that carries the client's connections over one multiplexed session, or a
// legacy one that only speaks plain connections. Also the address splitter
// that the tunnel instances use for their relay addresses.
#pragma once

#include <string>
#include <utility>

#include "zarvo/base/error.h"

namespace quillnest::frpinstance::detect {

// Splits "host:port" (an IPv6 host in brackets, returned without them); the
// port is required and parsed as a signed decimal number, its range is not
// checked. Failures: the splitter's own text, or "invalid port %q: %w".
zarvo::base::Result<std::pair<std::string, int>> SplitHostPort(const std::string& addr);

// Whether a login error looks like a protocol mismatch: its text mentions a
// session shutdown, the protocol or a version mismatch.
bool IsVersionMismatchError(const zarvo::base::Error* err);

// Tries short logins with a throw-away client, multiplexed first and plain
// when that broke at the protocol level. True: connect without
// multiplexing. An error means the relay was not classified. Takes at most
// about six seconds; several probes may run at once.
zarvo::base::Result<bool> DetectServerCompatibility(const std::string& addr, const std::string& token, bool tls);

}  // namespace quillnest::frpinstance::detect
