// The object-storage connection of the data-store client: S3-compatible
// stores through the storage layer's signed S3 client. The tree shows
// buckets and folders; objects are listed, read, written, deleted and
// described through the object operations.
#pragma once

#include <memory>
#include <string>

#include "pkg/actor/dbclient/backend/conn.h"

namespace quillnest::dbclient::backend {

struct OSSDial {
  bool secure = true;
  std::string host_port;   // as it goes into the URL and the signature
  std::string connect_to;  // through a tunnel: the local forward
  std::string access_key;
  std::string secret;
};

// Lists the buckets (the probe).
zarvo::base::Result<std::shared_ptr<Conn>> OpenOSS(const Ctx& ctx, const OSSDial& dial);

}  // namespace quillnest::dbclient::backend
