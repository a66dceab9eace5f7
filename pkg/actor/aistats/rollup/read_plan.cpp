// The read plan over roll-up documents, the records of a range and the
// replay of every document for a rebuild of the totals.
#include "pkg/actor/aistats/rollup/read_plan.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/aistats/store/record_store.h"
#include "pkg/persist/errors.h"

namespace quillnest::aistats {

namespace zb = zarvo::base;
using domain::AIStatsCounters;

namespace {

// The format is checked only at run time, so its placeholders must fit the overload: one for the
// cause here, two in the next one, where the name comes first. A format asking for more arguments
// than it gets makes fmt throw.
zb::Error PlanError(std::string_view format, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format(fmt::runtime(format), cause.Text()), cause);
}
zb::Error PlanError(std::string_view format, std::string_view what, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format(fmt::runtime(format), what, cause.Text()), cause);
}

// 00:00 UTC of a day "YYYY-MM-DD", of the first day of a month "YYYY-MM";
// none for a text that is not one.
std::optional<zb::Time> DayStartOf(std::string_view day) {
  const std::optional<Day> d = ParseDay(day);
  if (!d) return std::nullopt;
  return DayStart(*d);
}
std::optional<zb::Time> MonthStartOf(std::string_view month) {
  const std::optional<std::chrono::year_month> m = ParseMonth(month);
  if (!m) return std::nullopt;
  return DayStart(Day(*m / std::chrono::day(1)));
}
// This and MonthBefore dereference the parse result unchecked, so the caller must pass a valid
// "YYYY-MM". The calendar arithmetic carries the year: after 2026-12 comes 2027-01.
std::string MonthAfter(std::string_view month) { return FormatMonth(*ParseMonth(month) + std::chrono::months(1)); }
std::string MonthBefore(std::string_view month) { return FormatMonth(*ParseMonth(month) - std::chrono::months(1)); }

// The day "YYYY-MM-DD" of a name "rollups/daily/YYYY-MM/DD", or empty.
std::string DayOfName(std::string_view name) {
  // The prefix is optional, so a full key and a bare "2024-03/05" give the same day. The bare form
  // has 10 characters with the slash at index 7.
  if (name.starts_with(kRollupsDailyPrefix)) name.remove_prefix(kRollupsDailyPrefix.size());
  if (name.size() != 10 || name[7] != '/') return {};
  std::string day = fmt::format("{}-{}", name.substr(0, 7), name.substr(8));
  // A name of the right shape that is no real date, such as "2024-13/01", also gives the empty
  // string, so a non-empty result can be parsed again without a check.
  return ParseDay(day) ? day : std::string();
}

std::string MonthOfName(std::string_view name) {
  if (name.starts_with(kRollupsMonthlyPrefix)) name.remove_prefix(kRollupsMonthlyPrefix.size());
  if (name.size() != 7) return {};
  return ParseMonth(name) ? std::string(name) : std::string();
}

void SortByPeriod(std::vector<RollupDoc>& docs) {
  // Periods have a fixed width with the year first, so text order is time order.
  std::sort(docs.begin(), docs.end(), [](const RollupDoc& a, const RollupDoc& b) { return a.Period < b.Period; });
}

std::string UTCDay(const zb::Time& t) { return FormatDay(StartOfDayUTC(t)); }

// An absent key reads as zeros, so a document that never saw the id adds nothing to a sum.
AIStatsCounters Entry(const CounterMap& map, std::string_view key) {
  auto it = map.find(std::string(key));
  return it == map.end() ? AIStatsCounters{} : it->second;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes outside ASCII have where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns a view into the caller's text, valid only as long as that text; a text of spaces alone
// becomes empty.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A bucket under construction from roll-up documents.
struct RollupBucketAccum {
  domain::AIStatsBucket bucket;
  int sources = 0;
};

RollupBucketAccum NewRollupBucketAccum(std::int64_t start_ms, std::int64_t length_ms, const RollupLatency& latency,
                                       std::string_view grain, const AIStatsCounters& c, std::int64_t bucket_ms) {
  RollupBucketAccum a;
  domain::AIStatsBucket& b = a.bucket;
  // Two cases. With a two-day bucket (172,800,000 ms), a day starting at 259,200,000 is aligned
  // down to 172,800,000 and the bucket ends at 345,600,000. With a one-hour bucket the document
  // cannot be split, so the bucket keeps the day's own start and lasts the whole day.
  b.Start = bucket_ms >= length_ms ? (start_ms / bucket_ms) * bucket_ms : start_ms;
  b.End = b.Start + std::max(length_ms, bucket_ms);
  b.Requests = c.RequestCount;
  b.Errors = c.ErrorCount;
  b.InputTokens = c.InputTokens;
  b.OutputTokens = c.OutputTokens;
  b.CacheRead = c.CacheReadInputTokens;
  b.CacheWrite = c.CacheCreationInputTokens;
  b.ReasoningTokens = c.ReasoningTokens;
  b.Cost = c.CostTotal;
  b.LatencyP50 = latency.P50;
  b.LatencyP95 = latency.P95;
  b.LatencySumMs = latency.SumMs;
  b.TtftP50 = latency.TtftP50;
  b.Rollup = true;
  b.Grain = std::string(grain);
  a.sources = 1;
  return a;
}

// Percentiles of several documents cannot be combined, so a merged bucket
// has none.
void Merge(RollupBucketAccum& a, const RollupLatency& latency, const AIStatsCounters& c) {
  domain::AIStatsBucket& b = a.bucket;
  b.Requests += c.RequestCount;
  b.Errors += c.ErrorCount;
  b.InputTokens += c.InputTokens;
  b.OutputTokens += c.OutputTokens;
  b.CacheRead += c.CacheReadInputTokens;
  b.CacheWrite += c.CacheCreationInputTokens;
  b.ReasoningTokens += c.ReasoningTokens;
  b.Cost += c.CostTotal;
  b.LatencySumMs += latency.SumMs;
  b.LatencyP50 = 0;
  b.LatencyP95 = 0;
  b.TtftP50 = 0;
  ++a.sources;
}

}  // namespace

Result<RollupRead> PlanRollupRead(persist::Persist& store, const zb::Time& since, const zb::Time& until_in,
                                  const zb::Time& now) {
  RollupRead plan;
  persist::Lister* lister = persist::As<persist::Lister>(store);
  // Both owned sets stay empty as well, so no raw record is excluded and the read rests on the raw
  // records alone.
  if (lister == nullptr) return plan;
  const zb::Time until = until_in.IsZero() ? now : until_in;
  std::optional<zb::Time> since_day;
  // The start is cut down to its UTC midnight because a document cannot be counted in part: a read
  // since 2024-03-05T15:00Z still counts the whole document of 2024-03-05.
  if (!since.IsZero()) since_day = DayStart(StartOfDayUTC(since));

  Result<std::vector<std::string>> days = lister->List(kRollupsDailyPrefix);
  if (!days) return zb::Fail(PlanError(msg::kPlanListDailyRollups, days.error()));
  for (const std::string& name : *days) {
    const std::string day = DayOfName(name);
    if (day.empty()) continue;
    // Ownership is noted before the range test, so a day whose document the range leaves out still
    // has its raw records excluded by IsRollupOwned.
    plan.owned_daily.insert(day);
    const zb::Time start = *DayStartOf(day);
    // The upper end is exclusive for documents: with `until` at 2024-03-06T00:00Z the document of
    // 2024-03-06 is not loaded.
    if ((since_day && start < *since_day) || !(start < until)) continue;
    Result<std::optional<RollupDoc>> doc = LoadRollupDoc(store, name);
    if (!doc) return zb::Fail(doc.error());
    if (*doc) plan.daily.push_back(std::move(**doc));
  }
  SortByPeriod(plan.daily);

  Result<std::vector<std::string>> months = lister->List(kRollupsMonthlyPrefix);
  if (!months) return zb::Fail(PlanError(msg::kPlanListMonthlyRollups, months.error()));
  for (const std::string& name : *months) {
    const std::string month = MonthOfName(name);
    if (month.empty()) continue;
    plan.owned_months.insert(month);
    const zb::Time start = *MonthStartOf(month);
    const zb::Time next = *MonthStartOf(MonthAfter(month));
    // A month counts when it overlaps the range at all. For a read since 2024-03-31T12:00Z, March
    // stays, as April starts after 31 March; for one since 2024-04-01, March ends exactly at the
    // start and is dropped.
    if (!(start < until) || (since_day && !(next > *since_day))) continue;
    Result<std::optional<RollupDoc>> doc = LoadRollupDoc(store, name);
    if (!doc) return zb::Fail(doc.error());
    if (*doc) plan.monthly.push_back(std::move(**doc));
  }
  SortByPeriod(plan.monthly);
  return plan;
}

bool IsRollupOwned(const domain::AIStatsRecord& r, const RollupRead& plan) {
  return IsRollupOwned(RecordView::Of(r), plan);
}

bool IsRollupOwned(const RecordView& r, const RollupRead& plan) {
  // Tested first so that a plan without documents costs no time parsing.
  if (r.CompletedAt.empty() || (plan.owned_daily.empty() && plan.owned_months.empty())) return false;
  Result<zb::Time> t = zb::Time::ParseRFC3339(r.CompletedAt);
  if (!t) return false;
  // Documents cover UTC days, so the completion time is converted before the lookup:
  // 2024-03-01T00:30:00+01:00 belongs to 2024-02-29 and to month 2024-02.
  const std::string day = UTCDay(*t);
  return plan.owned_daily.contains(day) || plan.owned_months.contains(std::string_view(day).substr(0, 7));
}

void ExcludeRollupOwnedRecords(std::vector<domain::AIStatsRecord>& records, const RollupRead& plan) {
  if (plan.owned_daily.empty() && plan.owned_months.empty()) return;
  std::erase_if(records, [&](const domain::AIStatsRecord& r) { return IsRollupOwned(r, plan); });
}

AIStatsCounters SelectRollupCounters(const Checkpoint& v, std::string_view scope, std::string_view scope_id,
                                     std::string_view workspace_id) {
  // A known scope returns here even when its map lacks the id, giving zeros rather than the
  // workspace's totals. Only an unknown scope or an empty id falls through to the workspace.
  if (!scope_id.empty()) {
    if (scope == "agent") return Entry(v.Agent, scope_id);
    if (scope == "model") return Entry(v.Model, scope_id);
    if (scope == "project") return Entry(OrEmpty(v.Project), scope_id);
    if (scope == "session") return Entry(OrEmpty(v.Session), scope_id);
    if (scope == "provider") return Entry(v.Provider, scope_id);
    if (scope == "workspace") return Entry(v.WorkspaceMap, scope_id);
  }
  if (!workspace_id.empty()) return Entry(v.WorkspaceMap, workspace_id);
  return v.Workspace;
}

AIStatsCounters MatchedRollupCounters(const RollupRead& plan, std::string_view scope, std::string_view scope_id,
                                      std::string_view workspace_id) {
  AIStatsCounters sum;
  for (const auto* docs : {&plan.daily, &plan.monthly}) {
    for (const RollupDoc& d : *docs)
      sum = AddCounters(sum, SelectRollupCounters(d.Views, scope, scope_id, workspace_id));
  }
  return sum;
}

bool RollupDocMatchesModelFilter(const RollupDoc& doc, std::string_view filter) {
  // The filter is normalised once and each key is lowered in turn, so " Mini " is found in a key
  // such as "p/Mini-1".
  const std::string f = Lower(Trim(filter));
  if (f.empty()) return true;
  for (const auto* view : {&doc.Views.Model, &doc.Views.Provider}) {
    for (const auto& [key, counters] : *view) {
      if (Lower(key).find(f) != std::string::npos) return true;
    }
  }
  return false;
}

std::vector<domain::AIStatsBucket> BuildRollupBuckets(const RollupRead& plan, std::string_view scope,
                                                      std::string_view scope_id, std::string_view workspace_id,
                                                      std::string_view model_filter, std::int64_t bucket_ms) {
  std::map<std::int64_t, RollupBucketAccum> accums;
  const auto add = [&](const RollupDoc& d, std::int64_t start, std::int64_t length, std::string_view grain) {
    // The filter admits or refuses a document as a whole. The counters below come from the scope
    // alone, so an admitted document also brings the requests of its other models.
    if (!RollupDocMatchesModelFilter(d, model_filter)) return;
    const AIStatsCounters c = SelectRollupCounters(d.Views, scope, scope_id, workspace_id);
    // Periods without requests leave a gap instead of a zero bucket. Skipping them also keeps
    // Merge from clearing the percentiles of a bucket that has just one contributing document.
    if (c.RequestCount == 0) return;
    // Must stay the same formula as Start in NewRollupBucketAccum: the map's key decides which
    // documents merge and gives the output its order by Start.
    const std::int64_t key = bucket_ms >= length ? (start / bucket_ms) * bucket_ms : start;
    auto it = accums.find(key);
    if (it == accums.end()) {
      // The first document of a slot sets Start, End and Grain; Merge only adds counters and
      // leaves these as they are. Daily documents are added before monthly ones, so a shared slot
      // is labelled "day".
      accums.emplace(key, NewRollupBucketAccum(start, length, d.Latency, grain, c, bucket_ms));
    } else {
      Merge(it->second, d.Latency, c);
    }
  };
  for (const RollupDoc& d : plan.daily) {
    const std::optional<zb::Time> day = DayStartOf(d.Period);
    if (day) add(d, day->UnixMilli(), kDayMillis, "day");
  }
  for (const RollupDoc& d : plan.monthly) {
    const std::optional<zb::Time> month = MonthStartOf(d.Period);
    if (!month) continue;
    const std::int64_t start = month->UnixMilli();
    // Months differ in length, so it is measured to the start of the next one: February 2024 has
    // 29 days, or 2,505,600,000 ms.
    add(d, start, MonthStartOf(MonthAfter(d.Period))->UnixMilli() - start, "month");
  }
  std::vector<domain::AIStatsBucket> out;
  out.reserve(accums.size());
  for (auto& [key, a] : accums) out.push_back(std::move(a.bucket));
  return out;
}

Result<std::vector<domain::AIStatsRecord>> LoadRangeRecords(persist::Persist& store, persist::PrefixScanner* scanner,
                                                            const zb::Time& since, const zb::Time& until,
                                                            std::string_view scope, std::string_view scope_id,
                                                            std::string_view workspace_id) {
  Result<std::vector<std::string>> months = MonthsInRange(store, zb::Time(), zb::Time());
  if (!months) return zb::Fail(months.error());
  // Without a start no month is dropped, even when `until` is set; the test on each record below
  // then does all the cutting.
  if (!since.IsZero()) {
    // One spare month on each side: a range from 2024-03-10 to 2024-03-20 reads the filing months
    // 2024-02 to 2024-04.
    const std::string low = MonthBefore(MonthOf(since.UTC()));
    const std::string high = MonthAfter(MonthOf((until.IsZero() ? zb::Time::Now() : until).UTC()));
    std::erase_if(*months, [&](const std::string& m) { return m < low || m > high; });
  }
  std::vector<domain::AIStatsRecord> out;
  for (const std::string& month : *months) {
    Result<std::vector<domain::AIStatsRecord>> records = ScanMonthRecords(store, scanner, month);
    if (!records) return records;
    out.reserve(out.size() + records->size());
    for (domain::AIStatsRecord& r : *records) {
      // The months read are wider than the range, so each record is still tested by its own time.
      if (!RecordInTimeRange(since, until, r)) continue;
      if (!workspace_id.empty() && r.WorkspaceID != workspace_id) continue;
      if (!MatchScope(scope, scope_id, r)) continue;
      out.push_back(std::move(r));
    }
  }
  return out;
}

Result<AllRollups> LoadAllRollupDocs(persist::Persist& store) {
  persist::Lister* lister = persist::As<persist::Lister>(store);
  // An error here, where PlanRollupRead returns an empty plan: an empty replay could not be told
  // from a store that has no roll-ups.
  if (lister == nullptr) return zb::Fail(std::string(msg::kRollupReplayRequiresLister));
  Result<std::vector<std::string>> names = lister->List(kRollupsMonthlyPrefix);
  if (!names) return zb::Fail(PlanError(msg::kReplayListMonthly, names.error()));
  Result<std::vector<std::string>> months = RollupMonthsWithDailyDocs(store);
  if (!months) return zb::Fail(months.error());
  for (const std::string& month : *months) {
    // The closing slash limits the listing to the documents inside this one month. The names go
    // behind the monthly ones, which fixes the order of `docs`.
    Result<std::vector<std::string>> in_month = lister->List(fmt::format("{}{}/", kRollupsDailyPrefix, month));
    if (!in_month) return zb::Fail(PlanError(msg::kReplayListDaily, month, in_month.error()));
    names->insert(names->end(), in_month->begin(), in_month->end());
  }
  AllRollups out;
  for (const std::string& name : *names) {
    Result<std::optional<RollupDoc>> doc = LoadRollupDoc(store, name);
    if (!doc) return zb::Fail(doc.error());
    // A listed name that no longer has a document is passed over, not treated as a failure.
    if (!*doc) continue;
    // The ids must be copied before the next statement moves the document away. The set keeps an
    // id found in several documents once.
    out.stragglers.insert((*doc)->StragglerIDs.begin(), (*doc)->StragglerIDs.end());
    out.docs.push_back(std::move(**doc));
  }
  return out;
}

}  // namespace quillnest::aistats
