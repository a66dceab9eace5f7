// The roll-up documents: their descriptions, keys, loading and the UTC
// calendar helpers the round and the reads share.
#include "pkg/actor/aistats/rollup/documents.h"

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>

namespace quillnest::aistats {

namespace zb = zarvo::base;
namespace chr = std::chrono;

// A percentile of 0 is left out of the JSON, so a missing p50, p95 or ttftP50 stands for 0.
ZARVO_RECORD_DEFINE(RollupLatency, "aistats", ZARVO_FIELD(Count, "Count", R"(json:"count")"),
                    ZARVO_FIELD(SumMs, "SumMs", R"(json:"sumMs")"), ZARVO_FIELD(MaxMs, "MaxMs", R"(json:"maxMs")"),
                    ZARVO_FIELD(P50, "P50", R"(json:"p50,omitempty")"),
                    ZARVO_FIELD(P95, "P95", R"(json:"p95,omitempty")"),
                    ZARVO_FIELD(TtftP50, "TtftP50", R"(json:"ttftP50,omitempty")"));

// The tags fix the names in the JSON form. Empty StragglerIDs are omitted.
ZARVO_RECORD_DEFINE(RollupDoc, "aistats", ZARVO_FIELD(Period, "Period", R"(json:"period")"),
                    ZARVO_FIELD(Granularity, "Granularity", R"(json:"granularity")"),
                    ZARVO_FIELD(Views, "Views", R"(json:"views")"),
                    ZARVO_FIELD(Latency, "Latency", R"(json:"latency")"),
                    ZARVO_FIELD(Requests, "Requests", R"(json:"requests")"),
                    ZARVO_FIELD(StragglerIDs, "StragglerIDs", R"(json:"straggler_ids,omitempty")"));

namespace {

// Digits only, exactly `text.size()` of them.
std::optional<int> Digits(std::string_view text) {
  // Checked up front because from_chars alone would accept a minus sign and stop quietly at the
  // first other character, reading "1x" as 1. Callers pass at most four digits, so the value
  // cannot overflow.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

}  // namespace

// "2025-03-02" becomes the prefix followed by "2025-03/02". The size check keeps substr from
// throwing on a short text, which gets an empty day part; the text is not validated here.
std::string DailyRollupKey(std::string_view day) {
  return fmt::format("{}{}/{}", kRollupsDailyPrefix, day.substr(0, 7), day.size() > 8 ? day.substr(8) : "");
}

std::string DailyRollupMonthName(std::string_view month) { return fmt::format("{}{}", kRollupsDailyPrefix, month); }

std::string MonthlyRollupKey(std::string_view month) { return fmt::format("{}{}", kRollupsMonthlyPrefix, month); }

// Keeps three outcomes apart: the document, an empty optional when the key does not exist, and an
// error for any other failure. Callers must check both levels before using the document.
Result<std::optional<RollupDoc>> LoadRollupDoc(persist::Persist& store, std::string_view key) {
  RollupDoc doc;
  if (Status st = store.Load(key, doc); !st) {
    if (st.error().Is(persist::ErrStateNotExist)) return std::optional<RollupDoc>();
    return zb::Fail(zb::Error::Wrap(fmt::format(fmt::runtime(msg::kLoadRollup), key, st.error().Text()), st.error()));
  }
  return std::optional<RollupDoc>(std::move(doc));
}

Result<std::vector<std::string>> RollupMonthsWithDailyDocs(persist::Persist& store) {
  // Listing is an optional ability of a store; without it the months cannot be found and the call
  // fails.
  persist::Lister* lister = persist::As<persist::Lister>(store);
  if (lister == nullptr) return zb::Fail(std::string(msg::kDailyEnumerationRequiresLister));
  Result<std::vector<std::string>> names = lister->List(kRollupsDailyPrefix);
  if (!names) {
    return zb::Fail(
        zb::Error::Wrap(fmt::format(fmt::runtime(msg::kListDailyRollups), names.error().Text()), names.error()));
  }
  // A month appears once per day document in the listing. The set removes the repeats and returns
  // the months in ascending order.
  std::set<std::string, std::less<>> months;
  for (const std::string& name : *names) {
    if (!name.starts_with(kRollupsDailyPrefix)) continue;
    const std::string_view rest = std::string_view(name).substr(kRollupsDailyPrefix.size());
    // Needs a month, a slash and at least one character of day, as in "2025-03/02". Other names
    // are skipped without an error, and the month text itself is not parsed.
    if (rest.size() < 9 || rest[7] != '/') continue;
    months.emplace(rest.substr(0, 7));
  }
  return std::vector<std::string>(months.begin(), months.end());
}

std::optional<Day> ParseDay(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const std::optional<int> y = Digits(text.substr(0, 4)), m = Digits(text.substr(5, 2)), d = Digits(text.substr(8, 2));
  if (!y || !m || !d) return std::nullopt;
  const chr::year_month_day ymd{chr::year(*y), chr::month(static_cast<unsigned>(*m)),
                                chr::day(static_cast<unsigned>(*d))};
  // Rejects dates that have the right form but do not exist, such as 2025-02-30.
  if (!ymd.ok()) return std::nullopt;
  return Day(ymd);
}

std::optional<chr::year_month> ParseMonth(std::string_view text) {
  if (text.size() != 7 || text[4] != '-') return std::nullopt;
  const std::optional<int> y = Digits(text.substr(0, 4)), m = Digits(text.substr(5, 2));
  if (!y || !m || *m < 1 || *m > 12) return std::nullopt;
  return chr::year_month(chr::year(*y), chr::month(static_cast<unsigned>(*m)));
}

std::string FormatDay(Day day) {
  const chr::year_month_day ymd(day);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::string FormatMonth(chr::year_month month) {
  return fmt::format("{:04}-{:02}", static_cast<int>(month.year()), static_cast<unsigned>(month.month()));
}

// floor rounds towards the earlier day, so instants before 1970 also land on the day that contains
// them; a plain cast would round towards zero.
Day StartOfDayUTC(const zb::Time& t) { return chr::floor<chr::days>(chr::sys_seconds(chr::seconds(t.UnixSeconds()))); }

zb::Time DayStart(Day day) { return zb::Time::Unix(chr::sys_seconds(day).time_since_epoch().count()); }

// Gives 29 for "2024-02" and 0 for a text that is not a month.
int DaysInMonth(std::string_view month) {
  const std::optional<chr::year_month> ym = ParseMonth(month);
  if (!ym) return 0;
  return static_cast<int>(
      static_cast<unsigned>(chr::year_month_day_last(ym->year(), chr::month_day_last(ym->month())).day()));
}

// A record is filed under the month of its own offset, which can differ from its UTC month near a
// month's end, so the days on either side are included. 2024-02-29 gives 2024-02 and 2024-03; a
// day in mid-month gives one month.
std::vector<std::string> FilingMonthsOfDay(Day day) {
  std::vector<std::string> out;
  for (Day d : {day - chr::days(1), day, day + chr::days(1)}) {
    std::string month = FormatDay(d).substr(0, 7);
    // The days ascend, so comparing with the last entry is enough to avoid duplicates.
    if (out.empty() || out.back() != month) out.push_back(std::move(month));
  }
  return out;
}

}  // namespace quillnest::aistats
