// A usage record as the reads filter and count it: the fields they look at,
// read in place. The texts point into storage the reader keeps alive (the
// record itself, or a chunk of the recent window it holds a view of).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "pkg/domain/gen/aistats.h"

namespace quillnest::aistats {

struct RecordView {
  std::string_view WorkspaceID;
  std::string_view ProjectID;
  std::string_view AgentID;
  std::string_view SessionID;
  std::string_view Provider;
  std::string_view Model;
  std::string_view StopReason;
  std::string_view ErrorMessage;
  std::string_view CompletedAt;
  std::int64_t LatencyMs = 0;
  std::optional<domain::UsageData> Usage;

  static RecordView Of(const domain::AIStatsRecord& r) {
    return RecordView{r.WorkspaceID, r.ProjectID,    r.AgentID,     r.SessionID, r.Provider, r.Model,
                      r.StopReason,  r.ErrorMessage, r.CompletedAt, r.LatencyMs, r.Usage};
  }
};

}  // namespace quillnest::aistats
