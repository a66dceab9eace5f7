// The usage export as JSON Lines or CSV.
#include "pkg/actor/aistats/reads/export.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/actor/aistats/rollup/read_plan.h"
#include "pkg/actor/aistats/store/record_store.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::aistats {

namespace zb = zarvo::base;
using domain::AIStatsCounters;
using domain::AIStatsRecord;

namespace {

// One roll-up line of the JSON Lines export; its members are declared in
// sorted key order, which is the order they are written in.
struct ExportRollupLine {
  std::string Granularity;
  RollupLatency Latency;
  std::string Period;
  // Marks the line as a roll-up, since record lines follow in the same text.
  bool Rollup = true;
  Checkpoint Views;
};
ZARVO_RECORD(ExportRollupLine, "aistats", ZARVO_FIELD(Granularity, "Granularity", R"(json:"granularity")"),
             ZARVO_FIELD(Latency, "Latency", R"(json:"latency")"), ZARVO_FIELD(Period, "Period", R"(json:"period")"),
             ZARVO_FIELD(Rollup, "Rollup", R"(json:"rollup")"), ZARVO_FIELD(Views, "Views", R"(json:"views")"));

// The format is only known at run time, so fmt cannot check it while compiling: it may hold no
// more than one placeholder, which takes the text of the cause.
zb::Error ExportError(std::string_view format, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format(fmt::runtime(format), cause.Text()), cause);
}

// Fixed notation with six decimals, never an exponent: 0.5 gives 0.500000 and 0.0000004 gives
// 0.000000.
std::string Decimal(double v) { return fmt::format("{:.6f}", v); }

// The values must keep the order of kExportCSVHeader: eleven texts, nine numbers and four texts
// make its 24 columns. A field added here needs its name at the same place in the header.
void AppendRecordRow(std::string& out, const AIStatsRecord& r) {
  // A record without usage still fills its columns, with the defaults of UsageData.
  const domain::UsageData u = r.Usage ? *r.Usage : domain::UsageData{};
  const std::string_view texts[] = {r.ID,        r.WorkspaceID, r.ProjectID, r.AgentID,       r.SessionID, r.TurnID,
                                    r.RequestID, r.Provider,    r.Model,     r.ResponseModel, r.ResponseID};
  for (std::string_view t : texts) {
    out += CSVField(t);
    out += ',';
  }
  // The format ends in a comma, so the stop reason can follow directly.
  fmt::format_to(std::back_inserter(out), "{},{},{},{},{},{},{},{},{},", u.InputTokens, u.OutputTokens, u.TotalTokens,
                 u.CacheCreationInputTokens, u.CacheReadInputTokens, u.ReasoningTokens, Decimal(u.CostTotal),
                 r.LatencyMs, r.FirstTokenMs);
  out += CSVField(r.StopReason);
  out += ',';
  out += CSVField(r.ErrorMessage);
  out += ',';
  out += CSVField(r.StartedAt);
  out += ',';
  out += CSVField(r.CompletedAt);
  out += '\n';
}

// Period and granularity come from the document, but the numbers come from `c`, which the caller
// has already narrowed to the scope and workspace asked for.
void AppendRollupRow(std::string& out, const RollupDoc& d, const AIStatsCounters& c) {
  fmt::format_to(std::back_inserter(out), "rollup,{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{}\n",
                 CSVField(d.Period), CSVField(d.Granularity), c.RequestCount, c.ErrorCount, c.LatencySumMs,
                 c.InputTokens, c.OutputTokens, c.TotalTokens, c.CacheCreationInputTokens, c.CacheReadInputTokens,
                 c.ReasoningTokens, Decimal(c.CostInput), Decimal(c.CostOutput), Decimal(c.CostCacheRead),
                 Decimal(c.CostCacheWrite), Decimal(c.CostTotal));
}

}  // namespace

std::string CSVField(std::string_view value) {
  if (value.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(value);
  std::string out;
  // Room for the two outer quotes; doubled inner quotes may still make the string grow.
  out.reserve(value.size() + 2);
  out += '"';
  for (char c : value) {
    // An inner quote is written twice: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// The plan comes before the records, because it decides which of them a roll-up document already
// counts. Those are dropped, so that their usage is not exported twice.
Result<domain::AIStatsExportResp> ExportAt(persist::Persist& store, persist::PrefixScanner* scanner,
                                           const zb::Time& now, const domain::AIStatsExportReq& req) {
  const zb::Time since = ParseBound(req.Since);
  const zb::Time until = ParseBound(req.Until);
  Result<RollupRead> plan = PlanRollupRead(store, since, until, now);
  if (!plan) return zb::Fail(plan.error());
  Result<std::vector<AIStatsRecord>> records =
      LoadRangeRecords(store, scanner, since, until, req.Scope, req.ScopeID, req.WorkspaceID);
  if (!records) return zb::Fail(records.error());
  ExcludeRollupOwnedRecords(*records, *plan);
  SortRecords(*records, "");

  // A Scope without a ScopeID does not make the export selective: a document with requests is then
  // kept even if its selected counters show none.
  const bool selective = !req.ScopeID.empty() || !req.WorkspaceID.empty();
  std::vector<std::pair<RollupDoc, AIStatsCounters>> docs;
  for (auto* list : {&plan->daily, &plan->monthly}) {
    for (RollupDoc& d : *list) {
      if (d.Requests == 0) continue;
      // The views must be read before `d` is moved into `docs` below.
      AIStatsCounters selected = SelectRollupCounters(d.Views, req.Scope, req.ScopeID, req.WorkspaceID);
      if (selective && selected.RequestCount == 0) continue;
      docs.emplace_back(std::move(d), selected);
    }
  }
  // Periods are compared as text. Among equal periods the daily documents stay ahead of the
  // monthly ones, as they were added first.
  std::stable_sort(docs.begin(), docs.end(),
                   [](const auto& a, const auto& b) { return a.first.Period < b.first.Period; });

  std::string format = req.Format;
  // The cast matters: std::tolower is undefined for a negative char.
  for (char& c : format) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (format.empty()) format = "jsonl";
  std::string out;
  if (format == "jsonl") {
    // The views are moved out of `docs`, which nothing reads after this loop.
    for (auto& [d, selected] : docs) {
      ExportRollupLine line{.Granularity = d.Granularity,
                            .Latency = d.Latency,
                            .Period = d.Period,
                            .Rollup = true,
                            .Views = std::move(d.Views)};
      Result<std::string> json = zarvo::transport::MarshalJSON(line);
      // One failed line fails the whole export; the text built so far is dropped.
      if (!json) return zb::Fail(ExportError(msg::kMarshalExportRollup, json.error()));
      out += *json;
      out += '\n';
    }
    for (const AIStatsRecord& r : *records) {
      Result<std::string> json = zarvo::transport::MarshalJSON(r);
      if (!json) return zb::Fail(ExportError(msg::kMarshalExportRecord, json.error()));
      out += *json;
      out += '\n';
    }
  } else if (format == "csv") {
    // Written even when nothing matches, so an empty CSV export is one header line, while an empty
    // JSON Lines export is an empty text.
    out += kExportCSVHeader;
    out += '\n';
    for (const auto& [d, selected] : docs) AppendRollupRow(out, d, selected);
    for (const AIStatsRecord& r : *records) AppendRecordRow(out, r);
  } else {
    // The format is judged after the reads, so a store error is answered first. The message quotes
    // the format as it was sent, not in lower case.
    return zb::Fail(fmt::format(fmt::runtime(msg::kUnsupportedExportFormat), zb::Quote(req.Format)));
  }
  return domain::AIStatsExportResp{std::move(out)};
}

}  // namespace quillnest::aistats
