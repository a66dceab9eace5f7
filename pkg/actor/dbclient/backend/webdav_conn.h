// The WebDAV connection of the data-store client over the storage layer's
// HTTP client: folders and files of a WebDAV server, browsed, read,
// written (missing folders made on the way), deleted and described.
#pragma once

#include <memory>
#include <string>

#include "pkg/actor/dbclient/backend/conn.h"

namespace quillnest::dbclient::backend {

struct WebDAVDial {
  std::string root;        // the server's root URL, ending in "/"
  std::string connect_to;  // through a tunnel: the local forward
  std::string token;       // sent as "Authorization: Bearer <token>" on every request
  std::string username;    // else: answers the server's Basic or Digest challenge
  std::string password;
};

// Asks the status of the root (the probe).
zarvo::base::Result<std::shared_ptr<Conn>> OpenWebDAV(const Ctx& ctx, const WebDAVDial& dial);

// The path split at "/", empty and "." segments dropped, ".." removing the
// segment before it, joined with one "/" in front ("/" for nothing).
std::string WebDAVPath(std::string_view path);

}  // namespace quillnest::dbclient::backend
