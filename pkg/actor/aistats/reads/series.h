// The usage time series: equal buckets of calls, errors by code, tokens,
// cost and latency percentiles, one line per provider and model, and the
// overall latency figures, over raw records and roll-up documents.
//
// The functions keep no state and take no lock (see query.h).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "pkg/actor/aistats/reads/query.h"
#include "pkg/domain/gen/aistats.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"

namespace quillnest::aistats {

// The value at index floor(n * p / 100) of the values in ascending order
// (the last one past the end); 0 for no values. Reorders `values`.
double Percentile(std::vector<double>& values, double p);

// Records whose provider or model holds the trimmed filter, ignoring case;
// an empty filter keeps all.
void FilterRecordsByModel(std::vector<domain::AIStatsRecord>& records, std::string_view filter);

// Buckets of `bucket_ms` (a day when 0 or less) aligned to the epoch, model
// lines by requests and the overall figures of the records. A record whose
// completion time does not parse is left out.
domain::AIStatsSeriesResp AggregateSeries(const std::vector<domain::AIStatsRecord>& records, std::int64_t bucket_ms);

// "aistats.series" at the instant `now`: the raw buckets with the roll-up
// buckets merged in by start. Model lines and overall figures come from raw
// records only.
Result<domain::AIStatsSeriesResp> SeriesAt(const ReadSource& source, const zarvo::base::Time& now,
                                           const domain::AIStatsSeriesReq& req);

}  // namespace quillnest::aistats
