// The template run log's document, its record, removal and list.
#include "pkg/actor/project/template_runs.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "pkg/persist/errors.h"
#include "pkg/persist/persist.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::project {

namespace zb = zarvo::base;

// Keeps a log of which instances were started from which template, as one stored document. In
// memory the runs are grouped by template, newest first; in the document they form a single list,
// oldest first, and Load and Save convert between the two. Record and RemoveByInstance hold the
// mutex over the whole load, change and save, so neither loses the other's update. List needs it
// only while loading. Until a store is attached, loads give an empty table and saves succeed
// without writing.
ZARVO_RECORD(TemplateRunEntry, "project", ZARVO_FIELD(TemplateMapID, "TemplateMapID", R"(json:"templateMapId")"),
             ZARVO_FIELD(InstanceMapID, "InstanceMapID", R"(json:"instanceMapId")"),
             ZARVO_FIELD(SchedulerCardID, "SchedulerCardID", R"(json:"schedulerCardId,omitempty")"),
             ZARVO_FIELD(Source, "Source", R"(json:"source")"),
             ZARVO_FIELD(StartedAt, "StartedAt", R"(json:"startedAt")"));

namespace {

struct TemplateRunLogDoc {
  std::vector<TemplateRunEntry> Runs;
};
ZARVO_RECORD(TemplateRunLogDoc, "project", ZARVO_FIELD(Runs, "Runs", R"(json:"runs")"));

}  // namespace

TemplateRunLog::TemplateRunLog(wendrel::actor::ClockPtr clock, std::size_t max_runs)
    : clock_(std::move(clock)), max_runs_(max_runs) {}

// Keeps the bare pointer, so the store must outlive its use here. The mutex is not taken, so this
// must not overlap with the other calls.
void TemplateRunLog::Attach(persist::Persist* store, std::string doc_name) {
  store_ = store;
  doc_name_ = std::move(doc_name);
}

// Does not lock; callers hold `mu_`.
zb::Result<TemplateRunTable> TemplateRunLog::Load() {
  TemplateRunTable table;
  if (!store_) return table;
  TemplateRunLogDoc doc;
  if (zb::Status st = store_->Load(doc_name_, doc); !st) {
    // A document not yet written counts as an empty log. Other errors are passed on, which stops
    // Record from replacing an unreadable log with a single entry.
    if (st.error().Is(persist::ErrStateNotExist)) return table;
    return zb::Fail(zb::Error::Wrap(fmt::format(runmsg::kLoad, st.error().Text()), st.error()));
  }
  // The document lists oldest first; read backwards, runs of one second
  // keep their newest-first order through the stable sort.
  for (auto it = doc.Runs.rbegin(); it != doc.Runs.rend(); ++it) table[it->TemplateMapID].push_back(*it);
  for (auto& [id, runs] : table) {
    // Comparing the texts orders them by time because Record writes them all in UTC and in one
    // format.
    std::stable_sort(runs.begin(), runs.end(),
                     [](const TemplateRunEntry& a, const TemplateRunEntry& b) { return a.StartedAt > b.StartedAt; });
  }
  return table;
}

zb::Status TemplateRunLog::Save(const TemplateRunTable& table) {
  if (!store_) return {};
  TemplateRunLogDoc doc;
  // Reversing each group puts its oldest run first, and the stable sort then merges the groups by
  // time without swapping runs of the same second within a group.
  for (const auto& [id, runs] : table) doc.Runs.insert(doc.Runs.end(), runs.rbegin(), runs.rend());
  std::stable_sort(doc.Runs.begin(), doc.Runs.end(),
                   [](const TemplateRunEntry& a, const TemplateRunEntry& b) { return a.StartedAt < b.StartedAt; });
  // A scheduled card firing for months must not grow the document without
  // bound: the oldest runs go first.
  if (max_runs_ > 0 && doc.Runs.size() > max_runs_) {
    // The limit covers all templates together: with 5 runs and a limit of 3, the first 2 go,
    // whichever template they belong to. A limit of 0 keeps everything.
    doc.Runs.erase(doc.Runs.begin(), doc.Runs.begin() + static_cast<std::ptrdiff_t>(doc.Runs.size() - max_runs_));
  }
  if (zb::Status st = store_->Save(doc_name_, doc); !st) {
    return zb::Fail(zb::Error::Wrap(fmt::format(runmsg::kSave, st.error().Text()), st.error()));
  }
  return {};
}

zb::Status TemplateRunLog::Record(std::string_view template_map_id, std::string_view instance_map_id,
                                  std::string_view scheduler_card_id, std::string_view source) {
  // Without both ids there is nothing to link, and the call succeeds without writing.
  if (template_map_id.empty() || instance_map_id.empty()) return {};
  std::lock_guard lock(mu_);
  zb::Result<TemplateRunTable> table = Load();
  if (!table) return zb::Fail(table.error());
  const zb::Time now = clock_ ? clock_->Now() : zb::Time::Now();
  TemplateRunEntry entry{std::string(template_map_id), std::string(instance_map_id), std::string(scheduler_card_id),
                         source.empty() ? std::string(runmsg::kManual) : std::string(source),
                         now.UTC().FormatRFC3339()};
  std::vector<TemplateRunEntry>& runs = (*table)[entry.TemplateMapID];
  // Goes to the front without a sort, keeping the newest-first order that Save reverses. A
  // template's first run finds the empty list just created by the lookup.
  runs.insert(runs.begin(), std::move(entry));
  return Save(*table);
}

zb::Status TemplateRunLog::RemoveByInstance(const std::vector<std::string>& instance_map_ids) {
  if (instance_map_ids.empty()) return {};
  // Holds views into the caller's strings, which stay alive for the whole call.
  const std::set<std::string_view> gone(instance_map_ids.begin(), instance_map_ids.end());
  std::lock_guard lock(mu_);
  zb::Result<TemplateRunTable> table = Load();
  if (!table) {
    return zb::Fail(zb::Error::Wrap(fmt::format(runmsg::kLoadForRemoval, table.error().Text()), table.error()));
  }
  std::size_t removed = 0;
  for (auto it = table->begin(); it != table->end();) {
    removed += std::erase_if(it->second, [&](const TemplateRunEntry& e) { return gone.contains(e.InstanceMapID); });
    // Drops a template whose last run is gone; erase returns the next position, so the loop must
    // not advance again.
    it = it->second.empty() ? table->erase(it) : std::next(it);
  }
  // No match means no change, so the document is not rewritten.
  if (removed == 0) return {};
  return Save(*table);
}

zb::Result<domain::WikiListTemplateRunsResp> TemplateRunLog::List(const domain::WikiListTemplateRunsReq& req) {
  if (req.TemplateMapID.empty()) return zb::Fail(zb::Error(std::string(runmsg::kTemplateRequired)));
  zb::Result<TemplateRunTable> table;
  {
    // The table is a local copy, so the lock can go before filtering.
    std::lock_guard lock(mu_);
    table = Load();
  }
  if (!table) return zb::Fail(zb::Error::Wrap(fmt::format(runmsg::kListLoad, table.error().Text()), table.error()));
  // Zero and negative limits both select the default.
  const std::size_t limit =
      req.Limit > 0 ? static_cast<std::size_t>(req.Limit) : static_cast<std::size_t>(kDefaultTemplateRunsListLimit);
  domain::WikiListTemplateRunsResp resp;
  // An unknown template gives an empty list, not an error.
  if (auto it = table->find(req.TemplateMapID); it != table->end()) {
    for (const TemplateRunEntry& e : it->second) {
      if (resp.Runs.size() >= limit) break;
      resp.Runs.push_back({e.InstanceMapID, e.StartedAt, e.SchedulerCardID, e.Source});
    }
  }
  return resp;
}

}  // namespace quillnest::project
