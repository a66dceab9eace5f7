// What other code may use of the usage statistics service: its service
// name, its call ids and the event it takes records from. The records are
// the catalogue's (pkg/domain/gen/aistats.h).
#pragma once

#include <string_view>

namespace quillnest::aistats {

inline constexpr std::string_view kServiceName = "aistats";

// Call ids, in the order they are registered.
inline constexpr std::string_view kCallRecord = "aistats.record";
inline constexpr std::string_view kCallQuery = "aistats.query";
inline constexpr std::string_view kCallAggregates = "aistats.aggregates";
inline constexpr std::string_view kCallSeries = "aistats.series";
inline constexpr std::string_view kCallCostConfigure = "aistats.cost_configure";
inline constexpr std::string_view kCallCostList = "aistats.cost_list";
inline constexpr std::string_view kCallExport = "aistats.export";
inline constexpr std::string_view kCallBackfill = "aistats.backfill";
inline constexpr std::string_view kCallCleanup = "aistats.cleanup";
inline constexpr std::string_view kCallRollup = "aistats.rollup";

// The actor's own lane for the retention rounds, apart from its other calls.
inline constexpr std::string_view kLoopRollup = "aistats_rollup";

// The event every model call's publisher emits with an AIStatsRecord.
inline constexpr std::string_view kEventRecord = "aistats.record";

}  // namespace quillnest::aistats
