// The MongoDB connection of the data-store client, over the C driver
// (whose headers stay in mongo_conn.cpp): databases and collections, pages
// of documents, and JSON queries (a find or an aggregation).
#pragma once

#include <memory>
#include <string>

#include "pkg/actor/dbclient/backend/conn.h"

namespace quillnest::dbclient::backend {

struct MongoDial {
  std::string host;
  int port = 0;
  bool tls = false;      // verified against the system's roots
  std::string username;  // with a user name: authentication against "admin"
  std::string password;
  std::string db_hint;  // the profile's database: queries run in it
};

// Connects and pings the primary; nothing stays open on failure.
zarvo::base::Result<std::shared_ptr<Conn>> OpenMongo(const Ctx& ctx, const MongoDial& dial);

}  // namespace quillnest::dbclient::backend
