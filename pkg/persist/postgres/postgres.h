// The PostgreSQL document store ("postgres"): the SQL document store with
// PostgreSQL's statements, over libpq. libpq's header stays in postgres.cpp.
//
// A connection is opened with keyword arguments (never a connection
// string), so a user name or password may hold any character. It uses TLS
// with full certificate verification (sslmode verify-full, the system's
// root certificates) unless the server is on this machine, gives up
// connecting after the connect time-out, and has every statement cancelled
// by the server after the request time-out (with TCP time-outs for a
// server that vanishes mid-request).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/persist/persist.h"
#include "pkg/persist/sql/sql_persist.h"

namespace quillnest::persist::postgres {

inline constexpr std::string_view kBackend = "postgres";
inline constexpr std::string_view kDriverName = "postgres";
// Where Debian keeps the system's root certificates.
inline constexpr std::string_view kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

std::shared_ptr<const sql::Dialect> NewDialect();

// The libpq keyword arguments a connection is opened with, in order.
std::vector<std::pair<std::string, std::string>> ConnectOptions(const sql::ConnectParams& params);

// The registry's factory: needs Endpoint and Prefix.
Result<std::shared_ptr<Persist>> Factory(const PersistConfig& config);

// Adds "postgres" to the backend registry; later calls do nothing.
void Register();

}  // namespace quillnest::persist::postgres
