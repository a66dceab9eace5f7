// The usage record documents: their keys, reading by month and range, the
// scope and time tests, sorting and deletion.
#include "pkg/actor/aistats/store/record_store.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "pkg/persist/encoding.h"

namespace quillnest::aistats {

namespace zb = zarvo::base;
using zarvo::transport::ValueRef;

namespace {

// Builds the message from `format`, then wraps `cause`, so callers can still test the error's
// kind, not just read its text. `fmt::runtime` is needed because the format arrives as a
// parameter; its placeholders are therefore matched at run time, first `what`, then the cause.
zb::Error RecordError(std::string_view format, std::string_view what, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format(fmt::runtime(format), what, cause.Text()), cause);
}
// For formats with a single placeholder, which takes the cause's text.
zb::Error RecordError(std::string_view format, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format(fmt::runtime(format), cause.Text()), cause);
}

// The closing slash ends the month segment: "2024-03" gives "records/2024-03/", which matches only
// keys with exactly that month.
std::string MonthPrefix(std::string_view month) { return fmt::format("{}{}/", kRecordsPrefix, month); }

// Reads keys and values in one scan and decodes each value here. The first value that fails to
// decode ends the load with an error naming its key; the records decoded so far are dropped.
Result<std::vector<domain::AIStatsRecord>> LoadViaScanner(persist::PrefixScanner& scanner, const std::string& prefix) {
  Result<std::vector<persist::KV>> kvs = scanner.ScanPrefix(prefix);
  if (!kvs) return zb::Fail(RecordError(msg::kScanRecords, prefix, kvs.error()));
  std::vector<domain::AIStatsRecord> out;
  out.reserve(kvs->size());
  for (const persist::KV& kv : *kvs) {
    domain::AIStatsRecord r;
    if (Status st = persist::Decode(kv.Value, ValueRef::Of(r)); !st) {
      return zb::Fail(RecordError(msg::kDecodeRecord, kv.Name, st.error()));
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Lists the names first, then loads each document by itself, so a deletion can fall between the
// two steps. A store that offers no listing is an error, not an empty result.
Result<std::vector<domain::AIStatsRecord>> LoadViaList(persist::Persist& store, const std::string& prefix) {
  persist::Lister* lister = persist::As<persist::Lister>(store);
  if (lister == nullptr) return zb::Fail(std::string(msg::kRecordListingRequiresLister));
  Result<std::vector<std::string>> names = lister->List(prefix);
  if (!names) return zb::Fail(RecordError(msg::kListRecords, prefix, names.error()));
  std::vector<domain::AIStatsRecord> out;
  out.reserve(names->size());
  for (const std::string& name : *names) {
    domain::AIStatsRecord r;
    if (Status st = store.Load(name, r); !st) {
      if (st.error().Is(persist::ErrStateNotExist)) continue;  // deleted after the listing
      return zb::Fail(RecordError(msg::kLoadRecord, name, st.error()));
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

// The first seven characters of RFC 3339 text are the year and month: "2024-03-09T10:00:00Z" gives
// "2024-03". The fixed width and zero padding let months be compared and sorted as plain strings.
std::string MonthOf(const zb::Time& t) { return t.FormatRFC3339().substr(0, 7); }

// A record completed at "2024-04-01T00:30:00+02:00" is filed under "2024-04", though in UTC it is
// still March.
std::string RecordMonth(const domain::AIStatsRecord& record) {
  Result<zb::Time> t = zb::Time::ParseRFC3339(record.CompletedAt);
  if (!t || t->IsZero()) return MonthOf(zb::Time::Now().UTC());
  return MonthOf(*t);
}

// The month segment holds no slash, so the first slash after the prefix always ends it, whatever
// the ID contains. MonthsFromRecords relies on this.
std::string RecordKey(const domain::AIStatsRecord& record) {
  return fmt::format("{}{}/{}", kRecordsPrefix, RecordMonth(record), record.ID);
}

std::string MonthMarkerKey(std::string_view month) { return fmt::format("{}{}", kMonthsPrefix, month); }

Result<std::vector<domain::AIStatsRecord>> ScanMonthRecords(persist::Persist& store, persist::PrefixScanner* scanner,
                                                            std::string_view month) {
  const std::string prefix = MonthPrefix(month);
  return scanner != nullptr ? LoadViaScanner(*scanner, prefix) : LoadViaList(store, prefix);
}

Result<std::vector<std::string>> ListMonthMarkers(persist::Persist& store) {
  persist::Lister* lister = persist::As<persist::Lister>(store);
  if (lister == nullptr) return zb::Fail(std::string(msg::kMonthListingRequiresLister));
  Result<std::vector<std::string>> names = lister->List(kMonthsPrefix);
  if (!names) return zb::Fail(RecordError(msg::kListMonths, names.error()));
  std::vector<std::string> out;
  // Keeps the part after the prefix: "months/2024-03" gives "2024-03".
  for (const std::string& name : *names) {
    if (name.starts_with(kMonthsPrefix)) out.push_back(name.substr(kMonthsPrefix.size()));
  }
  return out;
}

// Recovers the months from the record keys themselves, each once and in the order first met; it
// lists every record key to do so.
Result<std::vector<std::string>> MonthsFromRecords(persist::Persist& store) {
  persist::Lister* lister = persist::As<persist::Lister>(store);
  if (lister == nullptr) return zb::Fail(std::string(msg::kMonthExtractionRequiresLister));
  Result<std::vector<std::string>> names = lister->List(kRecordsPrefix);
  if (!names) return zb::Fail(RecordError(msg::kListRecordsForMonths, names.error()));
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& name : *names) {
    if (!name.starts_with(kRecordsPrefix)) continue;
    // For "records/2024-03/abc" the rest is "2024-03/abc", the slash is at 7 and the month is
    // "2024-03". A key with no slash, or with nothing before it, names no month and is skipped.
    std::string_view rest = std::string_view(name).substr(kRecordsPrefix.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0) continue;
    std::string month(rest.substr(0, slash));
    // `insert` copies the month into the set, so the string may still be moved into the result.
    if (seen.insert(month).second) out.push_back(std::move(month));
  }
  return out;
}

Result<std::vector<std::string>> MonthsInRange(persist::Persist& store, const zb::Time& since, const zb::Time& until) {
  Result<std::vector<std::string>> months = ListMonthMarkers(store);
  if (!months) return months;
  // The fallback runs only when there are no markers at all; a single marker is enough to make the
  // markers the whole answer.
  if (months->empty()) {
    months = MonthsFromRecords(store);
    if (!months) return months;
  }
  std::vector<std::string> out = std::move(*months);
  if (!since.IsZero()) {
    const std::string low = MonthOf(since);
    const std::string high = MonthOf(until.IsZero() ? zb::Time::Now().UTC() : until);
    // Both end months are kept, since they may be covered only in part; LoadRecords then tests
    // each record's own time. When `until` falls in an earlier month than `since`, nothing is
    // left.
    std::erase_if(out, [&](const std::string& m) { return m < low || m > high; });
  }
  // The markers come in whatever order the store lists them, so the ascending order is made here.
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::vector<domain::AIStatsRecord>> LoadRecords(persist::Persist& store, persist::PrefixScanner* scanner,
                                                       const zb::Time& since, const zb::Time& until,
                                                       std::string_view scope, std::string_view scope_id,
                                                       std::string_view workspace_id) {
  Result<std::vector<std::string>> months = MonthsInRange(store, since, until);
  if (!months) return zb::Fail(months.error());
  std::vector<domain::AIStatsRecord> out;
  for (const std::string& month : *months) {
    Result<std::vector<domain::AIStatsRecord>> records = ScanMonthRecords(store, scanner, month);
    if (!records) return records;
    for (domain::AIStatsRecord& r : *records) {
      // This runs even with both ends open, so a record whose completion time does not parse is
      // left out of every load. All three tests must come before the move below, which empties the
      // record.
      if (!RecordInTimeRange(since, until, r)) continue;
      if (!workspace_id.empty() && r.WorkspaceID != workspace_id) continue;
      // Applied on top of the workspace test: scope "agent" with a workspace set yields only that
      // agent's records in that workspace.
      if (!MatchScope(scope, scope_id, r)) continue;
      out.push_back(std::move(r));
    }
  }
  return out;
}

bool MatchScope(std::string_view scope, std::string_view scope_id, const domain::AIStatsRecord& r) {
  return MatchScope(scope, scope_id, RecordView::Of(r));
}

bool MatchScope(std::string_view scope, std::string_view scope_id, const RecordView& r) {
  // Only this scope treats an empty id as a wildcard; for "project", "session", "agent" and
  // "provider" an empty id matches just the records whose own field is empty.
  if (scope == "workspace") return scope_id.empty() || r.WorkspaceID == scope_id;
  if (scope == "project") return r.ProjectID == scope_id;
  if (scope == "session") return r.SessionID == scope_id;
  if (scope == "agent") return r.AgentID == scope_id;
  if (scope == "provider") return r.Provider == scope_id;
  if (scope == "model") {
    // Split at the first slash, so a model name may contain more: "p/a/b" means provider "p" and
    // model "a/b". An id without a slash matches nothing.
    const std::size_t slash = scope_id.find('/');
    if (slash == std::string_view::npos) return false;
    return r.Provider == scope_id.substr(0, slash) && r.Model == scope_id.substr(slash + 1);
  }
  return true;
}

bool RecordInTimeRange(const zb::Time& since, const zb::Time& until, const domain::AIStatsRecord& r) {
  return RecordInTimeRange(since, until, RecordView::Of(r));
}

bool RecordInTimeRange(const zb::Time& since, const zb::Time& until, const RecordView& r) {
  Result<zb::Time> t = zb::Time::ParseRFC3339(r.CompletedAt);
  if (!t || t->IsZero()) return false;
  // Both ends are inclusive: a record completed exactly at `since` or `until` passes.
  if (!since.IsZero() && *t < since) return false;
  if (!until.IsZero() && *t > until) return false;
  return true;
}

void SortRecords(std::vector<domain::AIStatsRecord>& records, std::string_view order) {
  if (order == "desc") {
    std::sort(records.begin(), records.end(), [](const domain::AIStatsRecord& a, const domain::AIStatsRecord& b) {
      // Strict comparison, as `std::sort` requires: equal texts must compare false both ways.
      return a.CompletedAt > b.CompletedAt;
    });
  } else {
    std::sort(records.begin(), records.end(), [](const domain::AIStatsRecord& a, const domain::AIStatsRecord& b) {
      return a.CompletedAt < b.CompletedAt;
    });
  }
}

// The key is rebuilt from the record, so its ID and CompletedAt must be those it was filed with.
// The month's marker is left in place.
Status DeleteRecord(persist::Persist& store, const domain::AIStatsRecord& record) {
  const std::string key = RecordKey(record);
  if (Status st = store.Delete(key); !st) return zb::Fail(RecordError(msg::kDeleteRecord, key, st.error()));
  return {};
}

}  // namespace quillnest::aistats
