// Folding workflow maps in the flat card list: the task cards of a folded
// map leave the list while the map card itself stays. A map folds when the
// user folded it or its category; finished maps idle for over a week fall
// into date, month or year buckets that stay folded until opened, and the
// planned runs of a scheduled card stay folded under it until it is opened.
// Everything is a pure function of the list, the filter and the time.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/project_wiki_part1.h"
#include "zarvo/base/time.h"

namespace quillnest::project {

inline constexpr std::string_view kWorkflowCategoryTemplate = "template";
inline constexpr std::string_view kWorkflowCategoryCompleted = "completed";
inline constexpr std::string_view kWorkflowCategoryArchived = "archived";
inline constexpr std::string_view kWorkflowCategoryInProgress = "in-progress";
inline constexpr std::string_view kWorkflowCategoryPlanned = "planned";
inline constexpr std::string_view kWorkflowCategoryToStart = "to-start";

// The list without the task cards of folded maps, order kept; without a
// filter, the list as it came.
std::vector<domain::DadaVaveListItem> FilterWorkflowFoldVisible(std::vector<domain::DadaVaveListItem> items,
                                                                const domain::WikiWorkflowFilter* filter,
                                                                const zarvo::base::Time& now);
std::string ClassifyWorkflowCategory(const std::set<std::string, std::less<>>& agent_ids,
                                     std::span<const domain::DadaVaveListItem> items, const zarvo::base::Time& now,
                                     const domain::DadaVaveListItem& map);
// The greatest `Modified` text of the map and its listed tasks (byte order).
std::string WorkflowLastActivity(std::span<const domain::DadaVaveListItem> items, const domain::DadaVaveListItem& map);
// RFC 3339 with a zone; a zoneless date and time, or a date alone, as UTC.
std::optional<zarvo::base::Time> ParseCardTime(std::string_view text);
// "__epic_bucket__:date:YYYY-MM-DD", ":month:YYYY-MM" or ":year:YYYY", by
// age, the date being the last activity's in the local time zone.
std::string ArchivedBucketID(const zarvo::base::Time& last, const zarvo::base::Time& now);

}  // namespace quillnest::project
