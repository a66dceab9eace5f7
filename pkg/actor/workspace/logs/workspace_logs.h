// The log viewer's query: one page of at most 200 entries of the service
// log (the in-memory ring with the persisted log merged in) or of the web
// console's log, filtered, oldest first, with the cursor of the next older
// page. Whoever asks, the secrets in the entries are masked before they are
// filtered or answered.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/workspace/core/handler_map.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/logging/entry.h"

namespace quillnest::logging {
class BackendLogSource;  // pkg/logging/log_store.h
}  // namespace quillnest::logging

namespace quillnest::workspace {

inline constexpr int kLogsPageMax = 200;

// "workspace.logs_query".
void AddLogsHandlers(HandlerMap& h);

// The page size of a request: Tail when positive, else Limit, and 200
// where that is below 1 or above 200.
int LogsPageSize(const domain::WorkspaceLogsQueryReq& req);

// The persisted entries (the newest `count` before `cursor`, or the newest
// `count`) joined before `entries`, each Timestamp "|" Message kept once,
// sorted by timestamp (stable) and cut to the newest `count`. `entries`
// comes back unchanged without a source, a positive count or anything read.
std::vector<logging::LogEntry> MergePersistedBackendLogs(logging::BackendLogSource* source,
                                                         std::vector<logging::LogEntry> entries,
                                                         std::string_view cursor, int count);

// The entries that pass the request's cursor and filters, with the caller
// split into file and line.
std::vector<domain::WorkspaceLogEntry> FilterLogEntries(const std::vector<logging::LogEntry>& entries,
                                                        const domain::WorkspaceLogsQueryReq& req);

// "file:line" split at the last colon; a line that does not read is 0.
std::pair<std::string, std::int64_t> SplitLogCaller(std::string_view caller);

}  // namespace quillnest::workspace
