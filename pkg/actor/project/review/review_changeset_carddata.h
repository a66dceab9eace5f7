// The stored form of a review changeset: one line of JSON under the key
// "reviewChangeset" of the worker's task card's data block, its conversions
// from and to the summary answer, and reading it back from a card.
//
// The JSON text never holds three dashes in a row: such a run would close
// the card's front matter early. Each dash of a run is written as the JSON
// escape "\u002d", which decodes to the same text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/project_review.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"
#include "pkg/cards/fwd.h"

namespace quillnest::project {

inline constexpr std::string_view kReviewChangesetKey = "reviewChangeset";
inline constexpr std::string_view kReviewStatusPreparing = "preparing";
inline constexpr std::string_view kReviewStatusReady = "ready";
inline constexpr std::string_view kReviewStatusFailed = "failed";

struct ReviewChangesetCardStats {
  std::int32_t TrackedChanged = 0;
  std::int32_t Untracked = 0;
  std::int32_t AddedLines = 0;
  std::int32_t DeletedLines = 0;
  std::int32_t TotalDiffLines = 0;
};
ZARVO_RECORD_DECLARE(ReviewChangesetCardStats);

struct ReviewChangesetCardFile {
  std::string Path;
  std::string Status;
  std::string OldPath;
  bool IsBinary = false;
  bool IsGenerated = false;
  std::int32_t DiffLines = 0;
};
ZARVO_RECORD_DECLARE(ReviewChangesetCardFile);

struct ReviewChangesetCardData {
  std::string Status;
  std::string ErrorMsg;
  std::string FrozenAt;
  std::string Baseline;
  std::string Head;
  std::string Branch;
  bool IsDirty = false;
  std::string AgentActorID;
  ReviewChangesetCardStats Stats;
  // Written as null when there are none.
  std::optional<std::vector<ReviewChangesetCardFile>> Files;
  std::vector<domain::ProjectReviewCommitInfo> Commits;
  std::vector<domain::ProjectReviewUntrackedFile> UntrackedFiles;
  domain::ProjectReviewTestResult TestResult;
  std::int32_t Generation = 0;
};
ZARVO_RECORD_DECLARE(ReviewChangesetCardData);

ReviewChangesetCardData SummaryToCardData(const domain::ProjectReviewChangesetSummaryResp& summary,
                                          std::int32_t generation);
domain::ProjectReviewChangesetSummaryResp CardDataToSummaryResp(std::string_view agent_id,
                                                                const ReviewChangesetCardData& data);

// Compact JSON with every run of three or more dashes escaped.
zarvo::base::Result<std::string> EncodeReviewCardData(const ReviewChangesetCardData& data);
// The card's changeset; nullopt when the key is missing, is no text, or does
// not decode.
std::optional<ReviewChangesetCardData> ReadReviewChangesetCardData(const cards::CardRecord& card);

}  // namespace quillnest::project
