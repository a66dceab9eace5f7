// The time budget of a one-shot summary, which grows with the size of what
// is to be summarised.
#pragma once

#include <chrono>
#include <cstdint>

#include "pkg/domain/gen/aigen_part1.h"

namespace quillnest::aiaggregator {

// The token estimate of the request's system text and the text of every
// content block of every message; nothing else is counted.
std::int64_t SummaryTokenEstimate(const domain::SendSessionMessageReq& req);
// 60 s plus 30 s for each whole 10,000 tokens, at most 300 s; 60 s for an
// estimate of 0 or less.
std::chrono::seconds SummaryBudget(std::int64_t tokens);
// How long a summary may run in all, failovers included: twice its budget.
std::chrono::seconds SummaryDeadline(std::int64_t tokens);

}  // namespace quillnest::aiaggregator
