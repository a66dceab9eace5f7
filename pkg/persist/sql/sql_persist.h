// The SQL document store: every store's documents and append records in two
// tables shared by all stores of one database, told apart by the namespace
// column `ns` (the store's Prefix). One implementation serves every SQL
// database; a `Dialect` supplies the statements that differ and the way to
// connect, so no driver header is needed here.
//
// Tables (column types per dialect):
//   persist_docs   (ns, name, value JSON, updated_at)  primary key (ns, name)
//   persist_append (seq, ns, name, data)               index (ns, name, seq)
//
// Names below a document N are those beginning "N/"; Delete removes N and
// its subtree (documents and append records), List returns the full names
// below a prefix. LIKE patterns escape their wildcards with "!", so a name
// holding "%", "_" or "!" matches only itself.
//
// Connections. Credentials travel as separate connection arguments, never
// spliced into a connection string. A connection to a host that is not on
// this machine always uses TLS with certificate verification, so no
// credential goes out in clear text; through an SSH tunnel the local
// forward needs none. Every connection has a connect time-out and a request
// time-out, so a dead server never hangs a caller.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/persist/persist.h"
#include "pkg/persist/resolvers.h"

namespace quillnest::persist::sql {

inline constexpr std::chrono::seconds kConnectTimeout{10};
// The longest a single statement may take, connection included, before the
// driver gives up on it.
inline constexpr std::chrono::seconds kRequestTimeout{30};
// The longest a batch save's transaction may last.
inline constexpr std::chrono::seconds kSaveAllDeadline{30};
inline constexpr std::string_view kDefaultDatabase = "quillnest";

// One statement parameter.
struct Param {
  enum class Kind { kText, kBytes, kTimeUTC };
  Kind kind = Kind::kText;
  std::string value{};  // kTimeUTC: "YYYY-MM-DD HH:MM:SS.ffffff", in UTC
};

// What a connection is opened with; the driver passes each field as its
// own argument.
struct ConnectParams {
  std::string host{};  // without brackets, also for IPv6
  std::string port{};
  std::string database{};
  std::string user{};
  std::string password{};
  bool tls = false;  // TLS with certificate verification against the system's roots
  friend bool operator==(const ConnectParams&, const ConnectParams&) = default;
};

// One open database connection, used by one caller at a time (the pool
// hands it out).
class Conn {
 public:
  virtual ~Conn();
  // Runs a statement and returns the first column of every row as bytes.
  virtual zarvo::base::Result<std::vector<std::string>> Query(std::string_view sql,
                                                              const std::vector<Param>& params) = 0;
  // Runs a statement that returns no rows.
  virtual zarvo::base::Status Exec(std::string_view sql, const std::vector<Param>& params) = 0;
  // True once the connection is lost; the pool then drops it.
  virtual bool Broken() const = 0;
};

class Dialect {
 public:
  virtual ~Dialect();
  // Statements that create the tables and index when missing, run in order
  // at every open.
  virtual std::vector<std::string> CreateSchemaSQL() const = 0;
  virtual std::string_view DriverName() const = 0;
  // The n-th statement parameter, n from 1.
  virtual std::string Placeholder(int n) const = 0;
  // Insert-or-replace of one document: (ns, name, value, updated_at).
  virtual std::string UpsertDocsSQL() const = 0;
  // Opens one connection with the connect and request time-outs set.
  virtual zarvo::base::Result<std::unique_ptr<Conn>> Connect(const ConnectParams& params) const = 0;
};

// Opens a store: checks Prefix and Endpoint, resolves the credential and
// tunnel, connects (bounded by the connect time-out), creates the schema.
// Of the configuration it uses Prefix, Endpoint ("host:port", never a URL),
// Database, CredentialRef and TunnelRef.
Result<std::shared_ptr<Persist>> NewSQLPersist(std::shared_ptr<const Dialect> dialect, const PersistConfig& config);

// The connection arguments NewSQLPersist would use for `config`: the
// endpoint (or the tunnel's local address), the database ("quillnest" when
// none is configured), the resolved credential and the TLS choice.
Result<ConnectParams> ConnectParamsFor(const PersistConfig& config);

// Host and port of "host:port" or "[v6 host]:port"; the errors are
// "not host:port (use host:port, not a URL): ..." and "empty host".
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> SplitEndpoint(std::string_view endpoint);

// "!" -> "!!", "%" -> "!%", "_" -> "!_".
std::string EscapeLike(std::string_view s);
// The LIKE pattern of everything below a name or prefix: one trailing "/"
// dropped, "/" appended, escaped, "%" appended; "%" for an empty prefix.
std::string SubtreePattern(std::string_view name);

// Statement texts.
std::string LoadSQL(const Dialect& d);
std::string ListSQL(const Dialect& d);
std::string DeleteDocsSQL(const Dialect& d);
std::string DeleteAppendSQL(const Dialect& d);
std::string AppendInsertSQL(const Dialect& d);

// `text` with every occurrence of the user name and password replaced, so a
// driver's message never carries them.
std::string Redact(std::string text, const ConnectParams& params);

}  // namespace quillnest::persist::sql
