// The usage query and aggregates.
#include "pkg/actor/aistats/reads/query.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/actor/aistats/rollup/read_plan.h"
#include "pkg/actor/aistats/store/record_store.h"

namespace quillnest::aistats {

namespace zb = zarvo::base;
using domain::AIStatsCounters;
using domain::AIStatsRecord;

zb::Time ParseBound(std::string_view text) {
  if (text.empty()) return {};
  Result<zb::Time> t = zb::Time::ParseRFC3339(text);
  return t ? *t : zb::Time();
}

bool CanServeFromHot(const WindowView& window, const zb::Time& since, const zb::Time& until) {
  // The emptiness test must come first, as front() of an empty vector is undefined. A range with
  // an upper bound goes to the store, however recent it is.
  if (window.empty() || window.front().length == 0 || !until.IsZero() || since.IsZero()) return false;
  Result<zb::Time> oldest = zb::Time::ParseRFC3339(window.front().FirstCompletedAt());
  if (!oldest || oldest->IsZero()) return false;
  // Equality still counts as covered: with the oldest arrival completed at 10:00, a range from
  // 10:00 is served by the window and one from 09:59 is not.
  return !(since < *oldest);
}

std::vector<AIStatsRecord> FilterHotRecords(const WindowView& window, const zb::Time& since, const zb::Time& until,
                                            std::string_view scope, std::string_view scope_id,
                                            std::string_view workspace_id) {
  std::vector<AIStatsRecord> out;
  for (const RecentWindow::ChunkView& view : window) {
    for (const RecentWindow::Item& item : view.Items()) {
      const RecordView& r = item.fields;
      if (!workspace_id.empty() && r.WorkspaceID != workspace_id) continue;
      if (!MatchScope(scope, scope_id, r) || !RecordInTimeRange(since, until, r)) continue;
      // The tests above read the fields in place; only a match pays for a whole record.
      out.push_back(item.Whole());
    }
  }
  return out;
}

// Only the store path can return an error. The roll-up documents are not consulted here, so a
// caller that also reads them must drop the records they own, as SeriesAt does.
Result<std::vector<AIStatsRecord>> RangeRecords(const ReadSource& source, const zb::Time& since, const zb::Time& until,
                                                std::string_view scope, std::string_view scope_id,
                                                std::string_view workspace_id) {
  if (CanServeFromHot(source.window, since, until)) {
    return FilterHotRecords(source.window, since, until, scope, scope_id, workspace_id);
  }
  return LoadRangeRecords(*source.store, source.scanner, since, until, scope, scope_id, workspace_id);
}

// An empty list gives default counters.
AIStatsCounters SumCounters(const std::vector<AIStatsRecord>& records) {
  AIStatsCounters sum;
  for (const AIStatsRecord& r : records) sum = AddCounters(sum, RecordToCounters(r));
  return sum;
}

// Gathers the raw matches, works out the counters over all of them, and only then sorts and cuts
// the page, so that paging does not change the counters. Total counts the raw matches only: a
// record owned by a roll-up document can show in the counters but not in Total or in the page.
Result<domain::AIStatsQueryResp> QueryAt(const ReadSource& source, const zb::Time& now,
                                         const domain::AIStatsQueryReq& req, const AIStatsCounters& all_time) {
  const zb::Time since = ParseBound(req.Since);
  const zb::Time until = ParseBound(req.Until);
  // The plan is read from the store even when the window serves the records, so `source.store`
  // must not be null.
  Result<RollupRead> plan = PlanRollupRead(*source.store, since, until, now);
  if (!plan) return zb::Fail(plan.error());

  // The matches are counted and sorted by their fields read in place (in
  // the window's chunks, whose items are held here, or beside the loaded
  // records), and only the page is made whole.
  struct Match {
    // Set for each match, whichever source it came from; exactly one of the two pointers below is
    // set beside it.
    const RecordView* fields = nullptr;
    const RecentWindow::Item* item = nullptr;  // a record of the window
    const AIStatsRecord* record = nullptr;     // a loaded record
  };
  // These three own what the matches point to, so they must stay unchanged until the page has been
  // built.
  std::vector<AIStatsRecord> loaded;
  std::vector<RecordView> loaded_fields;
  std::vector<std::vector<RecentWindow::Item>> items;
  std::vector<Match> matches;
  // The same choice and the same tests as in RangeRecords, but with pointers kept where that
  // function would build whole records.
  if (CanServeFromHot(source.window, since, until)) {
    items.reserve(source.window.size());
    for (const RecentWindow::ChunkView& view : source.window) {
      for (const RecentWindow::Item& item : items.emplace_back(view.Items())) {
        const RecordView& r = item.fields;
        if (!req.WorkspaceID.empty() && r.WorkspaceID != req.WorkspaceID) continue;
        if (!MatchScope(req.Scope, req.ScopeID, r) || !RecordInTimeRange(since, until, r)) continue;
        // A record the plan's documents already count is left out, since MatchedRollupCounters
        // adds its share below.
        if (!IsRollupOwned(r, *plan)) matches.push_back({&r, &item, nullptr});
      }
    }
  } else {
    Result<std::vector<AIStatsRecord>> records =
        LoadRangeRecords(*source.store, source.scanner, since, until, req.Scope, req.ScopeID, req.WorkspaceID);
    if (!records) return zb::Fail(records.error());
    loaded = std::move(*records);
    loaded_fields.reserve(loaded.size());
    // Filled completely before the next loop takes addresses in it, so that no growth can move an
    // element a match points to.
    for (const AIStatsRecord& r : loaded) loaded_fields.push_back(RecordView::Of(r));
    matches.reserve(loaded.size());
    for (std::size_t i = 0; i < loaded.size(); ++i) {
      if (!IsRollupOwned(loaded_fields[i], *plan)) matches.push_back({&loaded_fields[i], nullptr, &loaded[i]});
    }
  }

  domain::AIStatsQueryResp resp;
  if (req.WorkspaceID.empty()) {
    // The range narrows the records and Total, but not these counters.
    resp.Counters = all_time;
  } else {
    for (const Match& m : matches) resp.Counters = AddCounters(resp.Counters, RecordToCounters(*m.fields));
    // Owned records were dropped above, so the raw sum and the roll-up sum do not overlap.
    resp.Counters = AddCounters(resp.Counters, MatchedRollupCounters(*plan, req.Scope, req.ScopeID, req.WorkspaceID));
  }
  // Only the exact text "desc" turns the order round; anything else, "DESC" included, sorts
  // ascending. The stamps are compared as text, which is time order as long as they share one
  // format and offset.
  if (req.Order == "desc") {
    std::sort(matches.begin(), matches.end(),
              [](const Match& a, const Match& b) { return a.fields->CompletedAt > b.fields->CompletedAt; });
  } else {
    std::sort(matches.begin(), matches.end(),
              [](const Match& a, const Match& b) { return a.fields->CompletedAt < b.fields->CompletedAt; });
  }
  const std::size_t total = matches.size();
  // A negative offset reads from the start; the test comes before the cast, which would turn it
  // into a huge number.
  const std::size_t offset = req.Offset < 0 ? 0 : static_cast<std::size_t>(req.Offset);
  resp.Total = static_cast<std::int64_t>(total);
  // Past the end the page is empty, but Total is still answered.
  if (offset <= total) {
    std::size_t end = total;
    // A limit of zero or less means no limit. With 25 matches and offset 20, a limit of 3 ends at
    // 23, while a limit of 10 would reach 30 and so ends at 25, giving five records.
    if (req.Limit > 0 && offset + static_cast<std::size_t>(req.Limit) < total) {
      end = offset + static_cast<std::size_t>(req.Limit);
    }
    resp.Records.reserve(end - offset);
    for (std::size_t i = offset; i < end; ++i) {
      resp.Records.push_back(matches[i].item != nullptr ? matches[i].item->Whole() : *matches[i].record);
    }
  }
  return resp;
}

namespace {

// Entries of "provider/model" keys cut at the first "/"; a key without one
// gives no entry.
void AppendModels(const CounterMap& model_map, std::vector<domain::AIStatsModelAggregate>& out) {
  for (const auto& [key, counters] : model_map) {
    // Only the first slash cuts, so a model name may hold slashes itself: "p/a/b" gives provider
    // "p" and model "a/b".
    const std::size_t slash = key.find('/');
    if (slash == std::string::npos) continue;
    out.push_back(
        {.Provider = key.substr(0, slash), .Model = key.substr(slash + 1), .Counters = counters, .LastRecordAt = {}});
  }
}

void AppendProviders(const CounterMap& provider_map, std::vector<domain::AIStatsProviderAggregate>& out) {
  for (const auto& [key, counters] : provider_map) {
    out.push_back({.Provider = key, .Counters = counters, .LastRecordAt = {}});
  }
}

}  // namespace

// Both branches end in maps with the same kind of keys, so the same helpers and the same ordering
// serve the running totals and the sums made here from the window.
domain::AIStatsAggregatesResp Aggregates(const Checkpoint& totals, const RecentWindow& window,
                                         std::string_view workspace_id) {
  domain::AIStatsAggregatesResp resp;
  if (workspace_id.empty()) {
    resp.Workspace = totals.Workspace;
    AppendModels(totals.Model, resp.Models);
    AppendProviders(totals.Provider, resp.Providers);
  } else {
    CounterMap providers;
    CounterMap models;
    for (const RecentWindow::ChunkView& view : window.View()) {
      for (const RecentWindow::Item& item : view.Items()) {
        const RecordView& r = item.fields;
        if (r.WorkspaceID != workspace_id) continue;
        const AIStatsCounters c = RecordToCounters(r);
        resp.Workspace = AddCounters(resp.Workspace, c);
        // A record without a provider counts in Workspace only, and one without a model in
        // Workspace and its provider. The entries may therefore add up to less than Workspace.
        if (!r.Provider.empty()) {
          AIStatsCounters& p = providers[std::string(r.Provider)];
          p = AddCounters(p, c);
        }
        if (!r.Provider.empty() && !r.Model.empty()) {
          // The key must have the "provider/model" form that AppendModels cuts again; the cut
          // gives the provider back as long as its name holds no slash.
          AIStatsCounters& m = models[fmt::format("{}/{}", r.Provider, r.Model)];
          m = AddCounters(m, c);
        }
      }
    }
    AppendModels(models, resp.Models);
    AppendProviders(providers, resp.Providers);
  }
  OrderAggregates(resp.Models, resp.Providers);
  return resp;
}

void OrderAggregates(std::vector<domain::AIStatsModelAggregate>& models,
                     std::vector<domain::AIStatsProviderAggregate>& providers) {
  // Costs of 2 with 5 requests, 2 with 9 and 3 with 1 come out as 3, then 2 with 9 requests, then
  // 2 with 5.
  std::sort(models.begin(), models.end(), [](const auto& a, const auto& b) {
    if (a.Counters.CostTotal != b.Counters.CostTotal) return a.Counters.CostTotal > b.Counters.CostTotal;
    return a.Counters.RequestCount > b.Counters.RequestCount;
  });
  // Providers with equal requests come in no promised order.
  std::sort(providers.begin(), providers.end(),
            [](const auto& a, const auto& b) { return a.Counters.RequestCount > b.Counters.RequestCount; });
}

}  // namespace quillnest::aistats
