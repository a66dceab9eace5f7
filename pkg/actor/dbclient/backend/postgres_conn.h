// The PostgreSQL connection of the data-store client, over libpq (whose
// header stays in postgres_conn.cpp). It keeps up to eight server sessions
// for concurrent operations, two of them idle, each retired after five
// minutes.
#pragma once

#include <memory>

#include "pkg/actor/dbclient/backend/conn.h"
#include "pkg/persist/sql/sql_persist.h"

namespace quillnest::dbclient::backend {

// Opens the first session with `params` (credentials as separate
// arguments, TLS with verification as `params` says) and proves it with
// one round trip; the session's failure text never carries the password.
zarvo::base::Result<std::shared_ptr<Conn>> OpenPostgres(const Ctx& ctx, const persist::sql::ConnectParams& params);

}  // namespace quillnest::dbclient::backend
