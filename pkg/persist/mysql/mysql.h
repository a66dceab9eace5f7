// The MySQL and MariaDB document store ("mysql"): the SQL document store
// with MySQL's statements, over the MariaDB client library (which speaks to
// both servers). Its header stays in mysql.cpp.
//
// A connection passes host, port, user, password and database as separate
// arguments, always over TCP (the client library would otherwise take
// "localhost" for its local socket). It uses TLS 1.2 or later with
// certificate verification against the system's root certificates unless
// the server is on this machine, gives up connecting after the connect
// time-out, and gives up on any read or write after the request time-out.
// Sessions run in UTC, so `updated_at` holds UTC times.
#pragma once

#include <memory>
#include <string_view>

#include "pkg/persist/persist.h"
#include "pkg/persist/sql/sql_persist.h"

namespace quillnest::persist::mysql {

inline constexpr std::string_view kBackend = "mysql";
inline constexpr std::string_view kDriverName = "mysql";
// Where Debian keeps the system's root certificates.
inline constexpr std::string_view kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

std::shared_ptr<const sql::Dialect> NewDialect();

// The registry's factory: needs Endpoint and Prefix.
Result<std::shared_ptr<Persist>> Factory(const PersistConfig& config);

// Adds "mysql" to the backend registry; later calls do nothing.
void Register();

}  // namespace quillnest::persist::mysql
