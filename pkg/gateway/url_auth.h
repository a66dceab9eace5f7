// The gateway's URL authentication over the installation's signed tokens: a
// client puts its token into the connection URL's query ("token"), and this
// hook turns it into the caller's role and subject.
#pragma once

#include <memory>

#include "pkg/auth/jwt.h"
#include "wendrel/gateway/server.h"

namespace quillnest::gateway {

// The URL authentication hook over `tokens` (shared, so the hook may outlive
// the caller's copy; the manager is immutable and safe from any thread):
//   - no token, or an empty one: role "anonymous", no subject;
//   - a valid glasses token: role "glass", subject its session id;
//   - a valid access token: its first role ("viewer" when it has none),
//     subject its user id;
//   - anything else: the error "invalid token: <reason>", which makes the
//     gateway refuse the connection.
wendrel::gateway::URLAuth NewURLAuth(std::shared_ptr<const auth::Manager> tokens);

}  // namespace quillnest::gateway
