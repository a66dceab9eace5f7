// The MySQL and MariaDB connection of the data-store client, over the
// MariaDB client library (whose header stays in mysql_conn.cpp).
#pragma once

#include <memory>

#include "pkg/actor/dbclient/backend/conn.h"
#include "pkg/persist/sql/sql_persist.h"

namespace quillnest::dbclient::backend {

// Opens the session with `params` (credentials as separate arguments,
// always over TCP, TLS 1.2 or later with verification as `params` says, no
// local files) and proves it with one round trip.
zarvo::base::Result<std::shared_ptr<Conn>> OpenMySQL(const Ctx& ctx, const persist::sql::ConnectParams& params);

}  // namespace quillnest::dbclient::backend
