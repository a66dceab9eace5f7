// The usage export: the roll-up documents and records of a scope and range
// as one JSON Lines or CSV text, roll-ups first.
//
// The functions keep no state and take no lock: the export reads the store
// only, never the window.
#pragma once

#include <string>
#include <string_view>

#include "pkg/actor/aistats/reads/query.h"
#include "pkg/domain/gen/aistats.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"

namespace quillnest::aistats {

namespace msg {
inline constexpr std::string_view kUnsupportedExportFormat = "aistats: unsupported export format {}";
inline constexpr std::string_view kMarshalExportRollup = "aistats: marshal export rollup: {}";
inline constexpr std::string_view kMarshalExportRecord = "aistats: marshal export record: {}";
}  // namespace msg

// The CSV header: 24 columns, the layout of a record row. A roll-up row has
// 17 values of its own layout and starts with "rollup".
inline constexpr std::string_view kExportCSVHeader =
    "id,workspaceId,projectId,agentId,sessionId,turnId,requestId,provider,model,responseModel,responseId,"
    "inputTokens,outputTokens,totalTokens,cacheCreationInputTokens,cacheReadInputTokens,reasoningTokens,"
    "costTotal,latencyMs,firstTokenMs,stopReason,errorMessage,startedAt,completedAt";

// One CSV value: as it is, or in double quotes with inner quotes doubled
// when it holds a comma, a double quote, a carriage return or a line feed,
// so that every row keeps its columns.
std::string CSVField(std::string_view value);

// "aistats.export" at the instant `now`.
Result<domain::AIStatsExportResp> ExportAt(persist::Persist& store, persist::PrefixScanner* scanner,
                                           const zarvo::base::Time& now, const domain::AIStatsExportReq& req);

}  // namespace quillnest::aistats
