// The retention round: candidates, the day step with its stragglers, the
// month step and the document arithmetic they share.
#include "pkg/actor/aistats/rollup/round.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/aistats/store/record_store.h"
#include "pkg/persist/encoding.h"
#include "zarvo/base/text.h"

namespace quillnest::aistats {

namespace zb = zarvo::base;
namespace chr = std::chrono;
using domain::AIStatsCounters;
using domain::AIStatsRecord;
using zarvo::transport::ValueRef;

// What the day step reads of every record filed under a month.
struct RecordStamp {
  std::string ID;
  std::string CompletedAt;
};
ZARVO_RECORD_DECLARE(RecordStamp);
ZARVO_RECORD_DEFINE(RecordStamp, "aistats", ZARVO_FIELD(ID, "ID", R"(json:"ID")"),
                    ZARVO_FIELD(CompletedAt, "CompletedAt", R"(json:"CompletedAt")"));

ZARVO_RECORD_DEFINE(AIStatsRollupReq, "aistats", ZARVO_FIELD(DryRun, "DryRun", R"(json:"dryRun")"),
                    ZARVO_FIELD(OnlyDay, "OnlyDay", R"(json:"onlyDay,omitempty")"));

ZARVO_RECORD_DEFINE(AIStatsRollupResp, "aistats", ZARVO_FIELD(DryRun, "DryRun", R"(json:"dryRun")"),
                    ZARVO_FIELD(DaysExamined, "DaysExamined", R"(json:"daysExamined")"),
                    ZARVO_FIELD(DaysComputed, "DaysComputed", R"(json:"daysComputed")"),
                    ZARVO_FIELD(DaysExisting, "DaysExisting", R"(json:"daysExisting")"),
                    ZARVO_FIELD(RecordsDeleted, "RecordsDeleted", R"(json:"recordsDeleted")"),
                    ZARVO_FIELD(MonthMarkersCleared, "MonthMarkersCleared", R"(json:"monthMarkersCleared")"),
                    ZARVO_FIELD(MonthsExamined, "MonthsExamined", R"(json:"monthsExamined")"),
                    ZARVO_FIELD(MonthsComputed, "MonthsComputed", R"(json:"monthsComputed")"),
                    ZARVO_FIELD(MonthsExisting, "MonthsExisting", R"(json:"monthsExisting")"),
                    ZARVO_FIELD(MonthsIncomplete, "MonthsIncomplete", R"(json:"monthsIncomplete")"),
                    ZARVO_FIELD(MonthsNotEligible, "MonthsNotEligible", R"(json:"monthsNotEligible")"));

namespace {

// At most this many days get a new or changed document per round.
constexpr std::int64_t kMaxDaysPerRound = 7;

// The format must have at most two placeholders, filled with `what` and then the cause's text. It
// is checked only at run time, so one placeholder too many throws instead of failing to compile.
// The cause stays attached, which lets callers still test for it.
zb::Error Wrapped(std::string_view format, std::string_view what, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format(fmt::runtime(format), what, cause.Text()), cause);
}

// Cuts the text form: "2024-02-29" gives "2024-02".
std::string MonthOfDay(Day d) { return FormatDay(d).substr(0, 7); }

void AddInto(AIStatsCounters& into, const AIStatsCounters& c) { into = AddCounters(into, c); }

// Indexing `into` creates a zero entry for a key it lacks, so a model or workspace first seen in
// `from` is added with its own counts.
void AddMap(CounterMap& into, const CounterMap& from) {
  for (const auto& [key, c] : from) AddInto(into[key], c);
}

// The instant of a record's completion; none when it does not parse or is
// the zero time.
std::optional<zb::Time> CompletedAt(std::string_view text) {
  Result<zb::Time> t = zb::Time::ParseRFC3339(text);
  if (!t || t->IsZero()) return std::nullopt;
  return *t;
}

}  // namespace

// Each setting falls back on its own, so a valid raw window is kept even if the daily one is 0.
RollupWindow WindowFromSettings(std::int64_t raw_days, std::int64_t daily_days) {
  RollupWindow w;
  if (raw_days > 0) w.raw_days = raw_days;
  if (daily_days > 0) w.daily_days = daily_days;
  return w;
}

// Counted in whole UTC days: at 2025-06-30T15:00Z with 90 raw days the result is 2025-04-01, and
// 2025-03-31 is the newest day to be rolled up.
Day RawCutoff(const zb::Time& now, const RollupWindow& window) {
  return StartOfDayUTC(now) - chr::days(window.raw_days);
}

// With 550 daily days, 2025-06-30 leads back to 2023-12-28 and so to "2023-12". That month is
// itself not yet due, since MonthLocked compares strictly; 2023-11 is.
std::string DailyCutoffMonth(const zb::Time& now, const RollupWindow& window) {
  return MonthOfDay(StartOfDayUTC(now) - chr::days(window.daily_days));
}

std::optional<zb::Error> DayParseError(std::string_view text) {
  // Empty exactly when the text is a valid day, so a caller whose own ParseDay failed on the same
  // text may read the result without a check.
  if (ParseDay(text)) return std::nullopt;
  const bool shaped = text.size() == 10 && text[4] == '-' && text[7] == '-' &&
                      std::all_of(text.begin(), text.end(), [](char c) { return c == '-' || (c >= '0' && c <= '9'); });
  if (!shaped) return zb::Error(fmt::format(R"(parsing time "{}" as "2006-01-02": cannot parse)", text));
  // The month is judged first: "2025-13-01" names the month as out of range, and "2025-02-30",
  // whose month is valid, names the day.
  const int month = (text[5] - '0') * 10 + (text[6] - '0');
  return zb::Error(
      fmt::format(R"(parsing time "{}": {} out of range)", text, month < 1 || month > 12 ? "month" : "day"));
}

double Percentile(const std::vector<std::int64_t>& sorted, double p) {
  const std::size_t n = sorted.size();
  if (n == 0) return 0;
  // Truncation picks an element of the list and does not interpolate: four values at p 50 give
  // index 2, the third value, and twenty values at p 95 give index 19, the last. A p of 100 gives
  // index n, which the next line pulls back into the list.
  auto idx = static_cast<std::size_t>(static_cast<double>(n) * p / 100.0);
  if (idx >= n) idx = n - 1;
  return static_cast<double>(sorted[idx]);
}

RollupDoc AggregateDayRollup(std::string_view day, const std::vector<AIStatsRecord>& records) {
  RollupDoc doc;
  doc.Period = std::string(day);
  doc.Granularity = std::string(kGranularityDaily);
  std::vector<std::int64_t> latencies, first_tokens;
  for (const AIStatsRecord& r : records) {
    Apply(doc.Views, r);
    // Records without a positive latency still count in the views but not here, so Latency.Count
    // can be lower than Requests. Zeros would otherwise pull the percentiles down.
    if (r.LatencyMs > 0) {
      latencies.push_back(r.LatencyMs);
      doc.Latency.SumMs += r.LatencyMs;
      doc.Latency.MaxMs = std::max(doc.Latency.MaxMs, r.LatencyMs);
    }
    if (r.FirstTokenMs > 0) first_tokens.push_back(r.FirstTokenMs);
  }
  // Percentile indexes straight into the list, so both must be ascending first.
  std::sort(latencies.begin(), latencies.end());
  std::sort(first_tokens.begin(), first_tokens.end());
  doc.Latency.Count = static_cast<std::int64_t>(latencies.size());
  doc.Latency.P50 = Percentile(latencies, 50);
  doc.Latency.P95 = Percentile(latencies, 95);
  doc.Latency.TtftP50 = Percentile(first_tokens, 50);
  doc.Requests = doc.Views.Workspace.RequestCount;
  return doc;
}

void ApplyStragglersToDoc(RollupDoc& doc, const std::vector<AIStatsRecord>& records) {
  // The records are first tallied into an empty checkpoint and then added view by view. Applying
  // them directly to the document would also fill the views that a monthly document must not
  // carry.
  Checkpoint add;
  for (const AIStatsRecord& r : records) Apply(add, r);
  Checkpoint& v = doc.Views;
  AddInto(v.Workspace, add.Workspace);
  AddMap(v.WorkspaceMap, add.WorkspaceMap);
  AddMap(v.Provider, add.Provider);
  AddMap(v.Model, add.Model);
  if (doc.Granularity != kGranularityMonthly) {
    AddMap(Present(v.Session), OrEmpty(add.Session));
    AddMap(Present(v.Project), OrEmpty(add.Project));
    AddMap(v.Agent, add.Agent);
  }
  // Uses the same positive latency rule as AggregateDayRollup, so the count keeps its meaning. The
  // percentiles cannot follow, because the document does not hold the single latencies they came
  // from.
  for (const AIStatsRecord& r : records) {
    if (r.LatencyMs <= 0) continue;
    ++doc.Latency.Count;
    doc.Latency.SumMs += r.LatencyMs;
    doc.Latency.MaxMs = std::max(doc.Latency.MaxMs, r.LatencyMs);
  }
  doc.Requests += static_cast<std::int64_t>(records.size());
}

// An id whose raw record is gone can be forgotten, since nothing is left that could be folded in
// twice; this keeps the list from growing. With old ids a and b, straggler c, and b and c live,
// the result is b, c.
std::vector<std::string> GuardAfter(const std::vector<std::string>& old_ids,
                                    const std::vector<AIStatsRecord>& stragglers,
                                    const std::set<std::string, std::less<>>& live) {
  if (old_ids.empty() && stragglers.empty()) return {};
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  auto add = [&](const std::string& id) {
    // The live test comes first, so `seen` holds just the ids that were written out.
    if (live.contains(id) && seen.insert(id).second) out.push_back(id);
  };
  for (const std::string& id : old_ids) add(id);
  for (const AIStatsRecord& r : stragglers) add(r.ID);
  return out;
}

RollupDoc MergeDailyRollups(std::string_view month, const std::vector<RollupDoc>& daily) {
  RollupDoc doc;
  doc.Period = std::string(month);
  doc.Granularity = std::string(kGranularityMonthly);
  // These two views are absent from a monthly document, not merely empty. The agent view is left
  // out of the sums below for the same reason.
  doc.Views.Session.reset();
  doc.Views.Project.reset();
  for (const RollupDoc& d : daily) {
    AddInto(doc.Views.Workspace, d.Views.Workspace);
    AddMap(doc.Views.WorkspaceMap, d.Views.WorkspaceMap);
    AddMap(doc.Views.Provider, d.Views.Provider);
    AddMap(doc.Views.Model, d.Views.Model);
    // Counts, sums and maxima combine across days. Percentiles do not, so P50, P95 and TtftP50
    // keep their defaults.
    doc.Latency.Count += d.Latency.Count;
    doc.Latency.SumMs += d.Latency.SumMs;
    doc.Latency.MaxMs = std::max(doc.Latency.MaxMs, d.Latency.MaxMs);
    doc.Requests += d.Requests;
    // The ids move along because a raw record whose deletion failed may still exist. DayLocked
    // falls back to the monthly document once the daily ones are gone, and must recognise such a
    // record as already counted.
    doc.StragglerIDs.insert(doc.StragglerIDs.end(), d.StragglerIDs.begin(), d.StragglerIDs.end());
  }
  return doc;
}

Rollup::Rollup(persist::Persist& store, persist::PrefixScanner* scanner, std::shared_mutex& mu,
               std::shared_ptr<wendrel::actor::Logger> log)
    : store_(store), scanner_(scanner), mu_(mu), log_(std::move(log)) {}

void Rollup::Count(AIStatsRollupResp& counts, const DayResult& r) {
  ++counts.DaysExamined;
  // Each counted day lands in exactly one of the two, so DaysExamined is their sum.
  ++(r.computed ? counts.DaysComputed : counts.DaysExisting);
  counts.RecordsDeleted += r.deleted;
  // Counts the day step once, even if it cleared the markers of two months.
  if (r.cleared) ++counts.MonthMarkersCleared;
}

Result<std::vector<std::string>> Rollup::CandidateMonths(std::vector<std::string>& raw) {
  // Zero times leave both ends of the range open.
  Result<std::vector<std::string>> months = MonthsInRange(store_, zb::Time(), zb::Time());
  if (!months) {
    return zb::Fail(
        zb::Error::Wrap(fmt::format(fmt::runtime(msg::kListRawMonths), months.error().Text()), months.error()));
  }
  raw = *months;
  Result<std::vector<std::string>> daily = RollupMonthsWithDailyDocs(store_);
  if (!daily) return daily;
  // The set removes months found in both lists and sorts the rest, so the oldest months use up the
  // day quota first. Months with daily documents but no raw records are included so that their
  // missing days can be filled in and the month can be merged.
  std::set<std::string, std::less<>> all(months->begin(), months->end());
  all.insert(daily->begin(), daily->end());
  return std::vector<std::string>(all.begin(), all.end());
}

Rollup::Outcome Rollup::Round(const zb::Time& now, const RollupWindow& window, bool dry_run,
                              std::string_view only_day) {
  Outcome out;
  out.counts.DryRun = dry_run;
  const Day cutoff = RawCutoff(now, window);
  // A single requested day is forced past the cutoff test. It has no quota and does not start the
  // month phase.
  if (!only_day.empty()) {
    std::unique_lock lk(mu_);
    DayResult r = DayLocked(cutoff, only_day, true, dry_run, false);
    lk.unlock();
    if (!r.status) {
      out.status = r.status;
      return out;
    }
    Count(out.counts, r);
    return out;
  }

  std::vector<std::string> raw;
  Result<std::vector<std::string>> candidates = CandidateMonths(raw);
  if (!candidates) {
    out.status = zb::Fail(candidates.error());
    return out;
  }
  // `walked` tells whether a neighbouring day gets its turn in its own month; `raw_months` tells
  // whether a month can have records spilling over its ends.
  const std::set<std::string, std::less<>> walked(candidates->begin(), candidates->end());
  const std::set<std::string, std::less<>> raw_months(raw.begin(), raw.end());

  // Day phase. A record's own offset may file it under the month before or
  // after its UTC day, so a month with raw records also has the neighbouring
  // day beyond each of its ends examined when the neighbouring month is not
  // walked anyway; such a day is rolled up only when records lie on it.
  std::int64_t computed = 0;
  // Needed because a break inside the step loop leaves just that month; this flag stops the loop
  // over months as well.
  bool day_phase = true;
  for (const std::string& month : *candidates) {
    if (!day_phase || computed >= kMaxDaysPerRound) break;
    const std::optional<chr::year_month> ym = ParseMonth(month);
    if (!ym) continue;
    const Day first{*ym / chr::day(1)}, last{*ym / chr::last};
    struct Step {
      Day day;
      bool neighbour;
    };
    std::vector<Step> steps;
    const bool has_raw = raw_months.contains(month);
    // For raw month 2024-03 this adds 2024-02-29 unless 2024-02 is walked, and the later line adds
    // 2024-04-01 unless 2024-04 is. Adding them regardless would examine such a day twice and
    // count it twice.
    if (has_raw && !walked.contains(MonthOfDay(first - chr::days(1)))) steps.push_back({first - chr::days(1), true});
    for (Day d = first; d <= last; d += chr::days(1)) steps.push_back({d, false});
    if (has_raw && !walked.contains(MonthOfDay(last + chr::days(1)))) steps.push_back({last + chr::days(1), true});
    for (const Step& s : steps) {
      // The steps ascend, so the first day at or past the cutoff ends the month. A leading
      // neighbour that is already too young is skipped, and the first day of the month, younger
      // still, then breaks the loop.
      if (s.day >= cutoff) {
        if (s.neighbour && s.day < first) continue;
        break;
      }
      const std::string day = FormatDay(s.day);
      // This look happens without the lock and serves the quota alone. DayLocked loads the
      // document again under the lock and decides by what it finds there.
      Result<std::optional<RollupDoc>> doc = LoadRollupDoc(store_, DailyRollupKey(day));
      if (!doc) {
        out.status = zb::Fail(doc.error());
        return out;
      }
      if (!doc->has_value() && computed >= kMaxDaysPerRound) {
        day_phase = false;
        break;
      }
      std::unique_lock lk(mu_);
      DayResult r = DayLocked(cutoff, day, false, dry_run, s.neighbour);
      lk.unlock();
      if (!r.status) {
        // A step can fail after it has saved or deleted something, for instance while clearing a
        // marker. Counting it first keeps those deletions in the reported totals.
        if (r.ran) Count(out.counts, r);
        out.status = zb::Fail(Wrapped(msg::kRollupDay, day, r.status.error()));
        return out;
      }
      // A neighbour day without records is neither counted nor charged to the quota.
      if (!r.ran) continue;
      Count(out.counts, r);
      // A dry run sets `computed` too, so the quota limits it in the same way.
      if (r.computed) ++computed;
    }
  }

  // Month phase.
  Result<std::vector<std::string>> months = RollupMonthsWithDailyDocs(store_);
  if (!months) {
    out.status = zb::Fail(months.error());
    return out;
  }
  const std::string cutoff_month = DailyCutoffMonth(now, window);
  for (const std::string& month : *months) {
    std::unique_lock lk(mu_);
    Result<MonthOutcome> m = MonthLocked(cutoff_month, month, dry_run);
    lk.unlock();
    if (!m) {
      out.status = zb::Fail(Wrapped(msg::kRollupMonth, month, m.error()));
      return out;
    }
    ++out.counts.MonthsExamined;
    switch (*m) {
      case MonthOutcome::kComputed: ++out.counts.MonthsComputed; break;
      case MonthOutcome::kExisting: ++out.counts.MonthsExisting; break;
      case MonthOutcome::kIncomplete: ++out.counts.MonthsIncomplete; break;
      case MonthOutcome::kNotEligible: ++out.counts.MonthsNotEligible; break;
    }
  }
  return out;
}

Result<std::vector<persist::KV>> Rollup::MonthDocuments(std::string_view month) {
  // The closing slash restricts the match to entries below this month.
  const std::string prefix = fmt::format("{}{}/", kRecordsPrefix, month);
  if (scanner_ != nullptr) {
    Result<std::vector<persist::KV>> kvs = scanner_->ScanPrefix(prefix);
    if (!kvs) return zb::Fail(Wrapped(msg::kScanRecords, prefix, kvs.error()));
    return kvs;
  }
  persist::Lister* lister = persist::As<persist::Lister>(store_);
  if (lister == nullptr) return zb::Fail(std::string(msg::kRecordListingRequiresLister));
  Result<std::vector<std::string>> names = lister->List(prefix);
  if (!names) return zb::Fail(Wrapped(msg::kListRecords, prefix, names.error()));
  std::vector<persist::KV> out;
  out.reserve(names->size());
  for (std::string& name : *names) {
    // Takes the stored JSON undecoded, so this path yields the same name and bytes pairs as a scan
    // and DayLocked can decode either.
    zarvo::schema::RawJSON raw;
    if (Status st = store_.Load(name, raw); !st) {
      if (st.error().Is(persist::ErrStateNotExist)) continue;  // deleted after the listing
      return zb::Fail(Wrapped(msg::kLoadRecord, name, st.error()));
    }
    out.push_back({std::move(name), std::string(raw.text())});
  }
  return out;
}

Result<bool> Rollup::MonthRecordsEmpty(std::string_view month) {
  persist::Lister* lister = persist::As<persist::Lister>(store_);
  // Without a lister the question is left open, and "not empty" is the careful answer: the caller
  // then keeps the month's marker.
  if (lister == nullptr) return false;
  const std::string prefix = fmt::format("{}{}/", kRecordsPrefix, month);
  // One document answers the question; a listing would name them all.
  if (scanner_ != nullptr) {
    Result<std::vector<persist::KV>> last = scanner_->ScanPrefixReverse(prefix, 1);
    if (!last) return zb::Fail(Wrapped(msg::kListMonthRecords, month, last.error()));
    return last->empty();
  }
  Result<std::vector<std::string>> names = lister->List(prefix);
  if (!names) return zb::Fail(Wrapped(msg::kListMonthRecords, month, names.error()));
  return names->empty();
}

// Works in four stages: read the day's raw records, find the document that holds the day, save it
// with new records folded in, then delete the raw records and clear markers. If a deletion fails,
// the record's id is already in the saved list, so the next step for this day deletes it without
// adding it again.
Rollup::DayResult Rollup::DayLocked(Day cutoff, std::string_view day_text, bool forced, bool dry_run,
                                    bool only_with_records) {
  DayResult out;
  const std::optional<Day> day = ParseDay(day_text);
  if (!day) {
    out.status = zb::Fail(Wrapped(msg::kBadDay, zb::Quote(day_text), *DayParseError(day_text)));
    return out;
  }
  if (!forced && *day >= cutoff) {
    out.ran = true;
    return out;
  }
  const std::string month = MonthOfDay(*day);

  const std::vector<std::string> filing = FilingMonthsOfDay(*day);
  // Gathers the id of every record read, before the time test below skips any. A monthly document
  // can list ids from other days, and GuardAfter would drop those if this set held just the ids of
  // this day.
  std::set<std::string, std::less<>> stored;
  std::vector<AIStatsRecord> records;
  const zb::Time start = DayStart(*day), end = DayStart(*day + chr::days(1));
  for (const std::string& m : filing) {
    Result<std::vector<persist::KV>> docs = MonthDocuments(m);
    if (!docs) {
      out.status = zb::Fail(docs.error());
      return out;
    }
    // Only the id and time of most records matter here; the day's own
    // records are read whole.
    for (const persist::KV& kv : *docs) {
      RecordStamp stamp;
      // One document that cannot be decoded ends the step here, before anything has been written
      // or deleted.
      if (Status st = persist::Decode(kv.Value, ValueRef::Of(stamp)); !st) {
        out.status = zb::Fail(Wrapped(msg::kDecodeRecord, kv.Name, st.error()));
        return out;
      }
      stored.insert(stamp.ID);
      const std::optional<zb::Time> t = CompletedAt(stamp.CompletedAt);
      // The day includes its first instant and excludes the next midnight, so a record at
      // 00:00:00Z belongs to one day only. A record without a usable time is passed over and stays
      // raw.
      if (!t || *t < start || *t >= end) continue;
      AIStatsRecord r;
      if (Status st = persist::Decode(kv.Value, ValueRef::Of(r)); !st) {
        out.status = zb::Fail(Wrapped(msg::kDecodeRecord, kv.Name, st.error()));
        return out;
      }
      records.push_back(std::move(r));
    }
  }

  std::string key = DailyRollupKey(day_text);
  Result<std::optional<RollupDoc>> target = LoadRollupDoc(store_, key);
  // Once a month is merged its daily documents are gone, so a late record of 2024-02-10 goes into
  // the document of 2024-02. `key` changes along with it, so that `save` writes back to where the
  // document came from. If neither exists, `key` still names the new daily document.
  if (target && !target->has_value()) {
    const std::string monthly = MonthlyRollupKey(month);
    target = LoadRollupDoc(store_, monthly);
    if (target && target->has_value()) key = monthly;
  }
  if (!target) {
    out.status = zb::Fail(target.error());
    return out;
  }
  // Leaves `ran` false and writes nothing. Going on would create an empty document in a month that
  // this round is not walking.
  if (only_with_records && records.empty()) return out;
  out.ran = true;

  auto save = [&](const RollupDoc& doc) -> Status {
    if (Status st = store_.Save(key, doc); !st) return zb::Fail(Wrapped(msg::kSaveRollup, key, st.error()));
    return {};
  };
  RollupDoc doc;
  std::vector<AIStatsRecord> to_delete;
  if (target->has_value()) {
    doc = std::move(**target);
    const std::set<std::string, std::less<>> owned(doc.StragglerIDs.begin(), doc.StragglerIDs.end());
    std::vector<AIStatsRecord> stragglers;
    // A listed id means the totals already include the record, so it just needs deleting. With a
    // listed and raw records a and b, a is deleted, while b is folded in first.
    for (AIStatsRecord& r : records) (owned.contains(r.ID) ? to_delete : stragglers).push_back(std::move(r));
    if (dry_run) {
      out.computed = !stragglers.empty();
      return out;
    }
    if (!stragglers.empty()) ApplyStragglersToDoc(doc, stragglers);
    std::vector<std::string> ids = GuardAfter(doc.StragglerIDs, stragglers, stored);
    const std::set<std::string, std::less<>> kept(ids.begin(), ids.end());
    // Comparing sizes is not enough: if a was dropped and b added, the list still has one entry,
    // but a is missing from `kept`.
    const bool changed =
        ids.size() != doc.StragglerIDs.size() || std::any_of(doc.StragglerIDs.begin(), doc.StragglerIDs.end(),
                                                             [&](const std::string& id) { return !kept.contains(id); });
    // Folded stragglers are saved even when the list reads the same, so
    // that no raw record goes whose totals the store does not hold.
    if (changed || !stragglers.empty()) {
      doc.StragglerIDs = std::move(ids);
      if (out.status = save(doc); !out.status) return out;
    }
    // Must come before the move below, which leaves the stragglers' contents unspecified.
    // GuardAfter above merely read them.
    out.computed = !stragglers.empty();
    to_delete.insert(to_delete.end(), std::make_move_iterator(stragglers.begin()),
                     std::make_move_iterator(stragglers.end()));
  } else {
    if (dry_run) {
      out.computed = true;
      return out;
    }
    // A day without records also gets a document, with zero totals. MonthLocked needs one for
    // every day of the month, so a gap would keep the month from being merged.
    doc = AggregateDayRollup(day_text, records);
    // The ids go into the first save together with the totals. They are taken out again below,
    // once the raw records are really gone.
    for (const AIStatsRecord& r : records) doc.StragglerIDs.push_back(r.ID);
    if (out.status = save(doc); !out.status) return out;
    out.computed = true;
    to_delete = std::move(records);
  }

  std::set<std::string, std::less<>> deleted;
  std::set<std::string, std::less<>> deleted_from;
  bool all_deleted = true;
  // A failed deletion is logged and the loop goes on without failing the step. The record's id
  // stays listed, so a later step for this day tries again.
  for (const AIStatsRecord& r : to_delete) {
    if (Status st = DeleteRecord(store_, r); !st) {
      log_->Warn(msg::kLogDeleteRecordFailed, {"error", st.error().Text(), "id", r.ID});
      all_deleted = false;
      continue;
    }
    deleted.insert(r.ID);
    // The filing month comes from the record's own offset and can differ from the month of this
    // day.
    deleted_from.insert(RecordMonth(r));
    ++out.deleted;
  }
  // The ids are removed only if every deletion worked. After a partial failure the list is left
  // whole, and GuardAfter drops the ids of the deleted records when the day is next processed.
  if (all_deleted && !deleted.empty()) {
    const std::size_t before = doc.StragglerIDs.size();
    std::erase_if(doc.StragglerIDs, [&](const std::string& id) { return deleted.contains(id); });
    if (doc.StragglerIDs.size() != before) {
      if (out.status = save(doc); !out.status) return out;
    }
  }

  // If every deletion failed, the raw records are still there and so the markers must stay. If
  // there was nothing to delete, the check below still runs, which clears a marker left over from
  // an earlier failure.
  if (out.deleted == 0 && !to_delete.empty()) return out;
  deleted_from.insert(month);
  for (const std::string& m : deleted_from) {
    Result<bool> empty = MonthRecordsEmpty(m);
    if (!empty) {
      out.status = zb::Fail(empty.error());
      return out;
    }
    // Records of other days are still filed under this month, so its marker is kept.
    if (!*empty) continue;
    if (Status st = store_.Delete(MonthMarkerKey(m)); !st) {
      out.status = zb::Fail(Wrapped(msg::kClearMonthMarker, m, st.error()));
      return out;
    }
    out.cleared = true;
  }
  return out;
}

Result<Rollup::MonthOutcome> Rollup::MonthLocked(std::string_view cutoff_month, std::string_view month, bool dry_run) {
  // Text order equals time order for the fixed "YYYY-MM" form. With a cutoff of 2023-12, 2023-11
  // goes on and 2023-12 is not eligible.
  if (!(month < cutoff_month)) return MonthOutcome::kNotEligible;
  const std::string key = MonthlyRollupKey(month);
  Result<std::optional<RollupDoc>> existing = LoadRollupDoc(store_, key);
  if (!existing) return zb::Fail(existing.error());
  if (existing->has_value()) return MonthOutcome::kExisting;
  persist::Lister* lister = persist::As<persist::Lister>(store_);
  if (lister == nullptr) return zb::Fail(fmt::format(fmt::runtime(msg::kMonthNeedsLister), month));
  const std::string name = DailyRollupMonthName(month);
  Result<std::vector<std::string>> listed = lister->List(name + "/");
  if (!listed) return zb::Fail(Wrapped(msg::kListDailyDocs, month, listed.error()));
  // Judged by the number of documents: February 2024 needs 29. Because empty days get documents
  // too, a lower number means a day that has not been rolled up.
  if (static_cast<int>(listed->size()) != DaysInMonth(month)) return MonthOutcome::kIncomplete;
  // A dry run relies on the listing and does not load the documents.
  if (dry_run) return MonthOutcome::kComputed;
  std::vector<RollupDoc> daily;
  daily.reserve(listed->size());
  for (const std::string& n : *listed) {
    Result<std::optional<RollupDoc>> d = LoadRollupDoc(store_, n);
    if (!d) return zb::Fail(d.error());
    // A listed document that cannot be found any more makes the month incomplete, rather than
    // producing a monthly total that lacks a day.
    if (!d->has_value()) return MonthOutcome::kIncomplete;
    daily.push_back(std::move(**d));
  }
  if (Status st = store_.Save(key, MergeDailyRollups(month, daily)); !st) {
    return zb::Fail(Wrapped(msg::kSaveMonthly, month, st.error()));
  }
  // Removes the daily documents through the month's own name, and after the save: in the opposite
  // order a refused save would lose the totals of the whole month.
  if (Status st = store_.Delete(name); !st) return zb::Fail(Wrapped(msg::kCascadeDaily, month, st.error()));
  return MonthOutcome::kComputed;
}

}  // namespace quillnest::aistats
