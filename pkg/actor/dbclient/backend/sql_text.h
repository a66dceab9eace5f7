// The text rules of the SQL backend, apart from any driver: which
// statements a guarded query may run and how it is bounded, how paths name
// tables, how names are quoted, and how results are cut to size.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/dbclient.h"
#include "zarvo/base/error.h"

namespace quillnest::dbclient::backend {

inline constexpr std::size_t kMaxRows = 500;
inline constexpr std::size_t kQueryRowBound = 501;
inline constexpr std::size_t kMaxCellBytes = 512;
inline constexpr std::string_view kCutMarker = "...(truncated)";
inline constexpr int kDefaultPageSize = 500;

// Success when `text` is one read statement (SELECT, WITH, SHOW, EXPLAIN
// after any leading comments) that writes no file; the refusal otherwise.
zarvo::base::Status CheckSQLAllowed(std::string_view text);

// The statement a guarded query sends for an allowed `text`: trimmed, its
// trailing ";" dropped; a SELECT or WITH becomes an outer SELECT over it
// with a bound of 501 rows, so that a limit clause of its own, a locking
// clause or a union cannot widen it. Other statements go as they are and
// are read to at most 501 rows.
std::string BoundedQuery(std::string_view text);

// "db.table" or "table", split at the first ".": the database part (empty
// without a ".") and the table part (which may hold further dots).
struct SQLPath {
  std::string database;
  std::string table;
};
SQLPath SplitSQLPath(std::string_view path);

// The parts between `quote` characters (each inside doubled), empty parts
// dropped, joined by ".".
std::string QuoteSQLIdentifiers(char quote, const std::vector<std::string>& parts);

// The column list of a PostgreSQL index definition: the text between its
// first "(" and last ")", or the whole definition.
std::string PgIndexColumns(std::string_view definition);

// Cuts `rows` to at most `keep` rows (setting Truncated when any were left
// out) and every cell to 512 bytes followed by the cut marker.
void FinishRows(domain::DbRows& rows, std::size_t keep = kMaxRows);

}  // namespace quillnest::dbclient::backend
