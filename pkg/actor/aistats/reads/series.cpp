// The usage time series.
#include "pkg/actor/aistats/reads/series.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

#include "pkg/actor/aistats/rollup/read_plan.h"

namespace quillnest::aistats {

namespace zb = zarvo::base;
using domain::AIStatsRecord;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // Works byte by byte; the cast keeps std::tolower defined for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result points into the text behind `s` and must not outlive it. A text of spaces alone gives
// an empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// An error message alone makes a record failed, whatever its stop reason, and an aborted one
// counts as failed too.
bool Failed(const AIStatsRecord& r) {
  return r.StopReason == "error" || r.StopReason == "aborted" || !r.ErrorMessage.empty();
}

// The sums of one bucket plus its single samples, which must be kept until the end because a
// percentile cannot be worked out from sums. Only `bucket` goes into the answer.
struct BucketAccum {
  domain::AIStatsBucket bucket;
  std::vector<double> latency;
  std::vector<double> ttft;
  std::int64_t latency_sum = 0;
};

// The same for one provider and model, but over all the records rather than one bucket.
struct ModelAccum {
  domain::AIStatsModelStat stat;
  std::vector<double> latency;
  std::vector<double> ttft;
  std::int64_t latency_sum = 0;
};

// A length of zero or less means a day, which also keeps the division in AggregateSeries away from
// zero. SeriesAt passes the same length to the roll-ups, so that both kinds of bucket share their
// starts.
std::int64_t BucketLength(std::int64_t bucket_ms) { return bucket_ms > 0 ? bucket_ms : kDayMillis; }

}  // namespace

// Reorders `values`, so a caller must not rely on their order afterwards; an empty list gives 0.
// `p` must not be negative, as the rank is cast to an unsigned type.
double Percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  const double at = std::floor(static_cast<double>(values.size()) * p / 100);
  // The rank is capped at the last element. Of ten values, p 50 takes index 5, the sixth smallest;
  // p 95 gives 9.5 and takes index 9, the largest; p 100 gives 10 and is capped to 9.
  const auto i = static_cast<std::ptrdiff_t>(std::min(static_cast<std::size_t>(at), values.size() - 1));
  // Only the value at the rank is needed, not the whole order.
  std::nth_element(values.begin(), values.begin() + i, values.end());
  return values[static_cast<std::size_t>(i)];
}

// Keeps a record when the filter, trimmed and in lower case, is part of its provider or of its
// model. The two names are searched apart, not as one "provider/model" text. A blank filter keeps
// all records.
void FilterRecordsByModel(std::vector<AIStatsRecord>& records, std::string_view filter) {
  const std::string f = Lower(Trim(filter));
  if (f.empty()) return;
  std::erase_if(records, [&](const AIStatsRecord& r) {
    return Lower(r.Provider).find(f) == std::string::npos && Lower(r.Model).find(f) == std::string::npos;
  });
}

// One pass feeds three sets of figures: the record's bucket, its model and the overall values. The
// percentiles follow after the pass, when the samples are complete.
domain::AIStatsSeriesResp AggregateSeries(const std::vector<AIStatsRecord>& records, std::int64_t bucket_ms) {
  const std::int64_t b = BucketLength(bucket_ms);
  // Ordered by start, so the buckets come out in time order without a sort.
  std::map<std::int64_t, BucketAccum> buckets;
  std::unordered_map<std::string, ModelAccum> models;
  std::vector<double> all_latency;
  std::vector<double> all_ttft;
  all_latency.reserve(records.size());
  domain::AIStatsSeriesResp resp;
  // Records come mostly in time order, so the last bucket is tried first;
  // one key buffer serves every model lookup.
  BucketAccum* last = nullptr;
  std::int64_t last_key = 0;
  std::string model_key;
  for (const AIStatsRecord& r : records) {
    // A record whose completion time is empty or unreadable counts nowhere, not even in the
    // overall figures.
    if (r.CompletedAt.empty()) continue;
    Result<zb::Time> t = zb::Time::ParseRFC3339(r.CompletedAt);
    if (!t) continue;
    const std::int64_t ms = t->UnixMilli();
    // Aligned down from the epoch, before it too.
    std::int64_t key = (ms / b) * b;
    // Integer division rounds towards zero, so before the epoch the key lands one bucket too late.
    // With a length of 1000, -1500 first gives -1000 and is moved to -2000; an exact -2000 stays.
    if (ms < 0 && ms % b != 0) key -= b;
    if (last == nullptr || key != last_key) {
      auto [it, fresh] = buckets.try_emplace(key);
      if (fresh) {
        it->second.bucket.Start = key;
        it->second.bucket.End = key + b;
        it->second.bucket.Grain = "raw";
      }
      // Inserting into a std::map does not move its other elements, so the pointer stays valid
      // while buckets are added.
      last = &it->second;
      last_key = key;
    }
    BucketAccum& a = *last;
    const bool failed = Failed(r);
    ++a.bucket.Requests;
    if (failed) {
      ++a.bucket.Errors;
      // Failures without a code are gathered under "unknown", so the codes counted here add up to
      // Errors.
      ++a.bucket.ErrorCodes[r.ErrorCode.empty() ? std::string("unknown") : r.ErrorCode];
    }
    if (r.Usage) {
      a.bucket.InputTokens += r.Usage->InputTokens;
      a.bucket.OutputTokens += r.Usage->OutputTokens;
      a.bucket.CacheRead += r.Usage->CacheReadInputTokens;
      a.bucket.CacheWrite += r.Usage->CacheCreationInputTokens;
      a.bucket.ReasoningTokens += r.Usage->ReasoningTokens;
      a.bucket.Cost += r.Usage->CostTotal;
    }
    // A latency that is not positive is no sample: it enters neither the percentiles nor the sum,
    // though the request itself is counted.
    if (r.LatencyMs > 0) {
      a.latency.push_back(static_cast<double>(r.LatencyMs));
      a.latency_sum += r.LatencyMs;
    }
    if (r.FirstTokenMs > 0) a.ttft.push_back(static_cast<double>(r.FirstTokenMs));

    // Without both names a record still counts in its bucket and in the overall figures, but in no
    // model.
    if (!r.Provider.empty() && !r.Model.empty()) {
      model_key.assign(r.Provider);
      model_key += '/';
      model_key += r.Model;
      auto mit = models.find(model_key);
      if (mit == models.end()) {
        mit = models.emplace(model_key, ModelAccum{}).first;
        mit->second.stat.Provider = r.Provider;
        mit->second.stat.Model = r.Model;
      }
      ModelAccum& m = mit->second;
      ++m.stat.Requests;
      if (failed) ++m.stat.Errors;
      if (r.Usage) {
        m.stat.InputTokens += r.Usage->InputTokens;
        m.stat.OutputTokens += r.Usage->OutputTokens;
        m.stat.CacheRead += r.Usage->CacheReadInputTokens;
        m.stat.CacheWrite += r.Usage->CacheCreationInputTokens;
        m.stat.CostTotal += r.Usage->CostTotal;
        m.stat.CostInput += r.Usage->CostInput;
        m.stat.CostOutput += r.Usage->CostOutput;
        m.stat.CostCacheRead += r.Usage->CostCacheRead;
        m.stat.CostCacheWrite += r.Usage->CostCacheWrite;
      }
      if (r.LatencyMs > 0) {
        m.latency.push_back(static_cast<double>(r.LatencyMs));
        m.latency_sum += r.LatencyMs;
      }
      if (r.FirstTokenMs > 0) m.ttft.push_back(static_cast<double>(r.FirstTokenMs));
    }

    if (r.LatencyMs > 0) {
      // Kept apart from the buckets' samples, because overall percentiles cannot be derived from
      // those of the buckets.
      all_latency.push_back(static_cast<double>(r.LatencyMs));
      resp.OverallLatencySumMs += r.LatencyMs;
    }
    if (r.FirstTokenMs > 0) all_ttft.push_back(static_cast<double>(r.FirstTokenMs));
    if (r.Usage) resp.OverallOutputTokens += r.Usage->OutputTokens;
  }

  resp.Buckets.reserve(buckets.size());
  for (auto& [key, a] : buckets) {
    // Several percentiles may be taken from one list in turn, as its order does not affect the
    // result.
    a.bucket.LatencyP50 = Percentile(a.latency, 50);
    a.bucket.LatencyP95 = Percentile(a.latency, 95);
    a.bucket.TtftP50 = Percentile(a.ttft, 50);
    a.bucket.LatencySumMs = a.latency_sum;
    resp.Buckets.push_back(std::move(a.bucket));
  }
  resp.ModelStats.reserve(models.size());
  for (auto& [key, m] : models) {
    m.stat.LatencyP95 = Percentile(m.latency, 95);
    m.stat.TtftP50 = Percentile(m.ttft, 50);
    m.stat.LatencySumMs = m.latency_sum;
    resp.ModelStats.push_back(std::move(m.stat));
  }
  // The models come from an unordered map, so only this sort gives them an order.
  std::sort(resp.ModelStats.begin(), resp.ModelStats.end(),
            [](const auto& x, const auto& y) { return x.Requests > y.Requests; });
  resp.OverallLatencyP50 = Percentile(all_latency, 50);
  resp.OverallLatencyP95 = Percentile(all_latency, 95);
  resp.OverallTtftP50 = Percentile(all_ttft, 50);
  return resp;
}

// Raw records and roll-up buckets are worked out apart and then merged by start. The roll-ups
// reach Buckets only; ModelStats and the overall figures come from the raw records.
Result<domain::AIStatsSeriesResp> SeriesAt(const ReadSource& source, const zb::Time& now,
                                           const domain::AIStatsSeriesReq& req) {
  const zb::Time since = ParseBound(req.Since);
  const zb::Time until = ParseBound(req.Until);
  Result<RollupRead> plan = PlanRollupRead(*source.store, since, until, now);
  if (!plan) return zb::Fail(plan.error());
  Result<std::vector<AIStatsRecord>> records =
      RangeRecords(source, since, until, req.Scope, req.ScopeID, req.WorkspaceID);
  if (!records) return zb::Fail(records.error());
  // Must come before the aggregation, or usage that a roll-up document already counts would be
  // added twice in the merge below.
  ExcludeRollupOwnedRecords(*records, *plan);
  FilterRecordsByModel(*records, req.ModelFilter);
  domain::AIStatsSeriesResp resp = AggregateSeries(*records, req.BucketMs);

  const std::vector<domain::AIStatsBucket> rolled =
      BuildRollupBuckets(*plan, req.Scope, req.ScopeID, req.WorkspaceID, req.ModelFilter, BucketLength(req.BucketMs));
  // Taken before the loop appends, so the search covers raw buckets only. With raw starts 0 and
  // 100 and rolled starts 100 and 200, the first rolled bucket is added into the raw one and the
  // second is appended, while `raw` stays 2.
  const std::size_t raw = resp.Buckets.size();
  for (const domain::AIStatsBucket& r : rolled) {
    auto it = std::find_if(resp.Buckets.begin(), resp.Buckets.begin() + static_cast<std::ptrdiff_t>(raw),
                           [&](const domain::AIStatsBucket& b) { return b.Start == r.Start; });
    if (it == resp.Buckets.begin() + static_cast<std::ptrdiff_t>(raw)) {
      resp.Buckets.push_back(r);
      continue;
    }
    // Only sums are added. The percentiles stay those of the raw records, since two percentiles
    // cannot be combined by adding.
    it->Requests += r.Requests;
    it->Errors += r.Errors;
    it->InputTokens += r.InputTokens;
    it->OutputTokens += r.OutputTokens;
    it->CacheRead += r.CacheRead;
    it->CacheWrite += r.CacheWrite;
    it->ReasoningTokens += r.ReasoningTokens;
    it->Cost += r.Cost;
    it->LatencySumMs += r.LatencySumMs;
  }
  // Appended roll-up buckets stand behind the raw ones until this sort; those with equal starts
  // keep the order in which they were appended.
  std::stable_sort(resp.Buckets.begin(), resp.Buckets.end(),
                   [](const auto& x, const auto& y) { return x.Start < y.Start; });
  return resp;
}

}  // namespace quillnest::aistats
