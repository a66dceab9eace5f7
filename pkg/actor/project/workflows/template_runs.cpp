// The template run log: its records, their removal and the list.
#include "pkg/actor/project/workflows/template_runs.h"

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "pkg/actor/project/core/errors.h"
#include "pkg/persist/document/document.h"
#include "pkg/persist/errors.h"
#include "pkg/persist/persist.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::project {

namespace zb = zarvo::base;

ZARVO_RECORD(TemplateRunEntry, "project", ZARVO_FIELD(TemplateMapID, "TemplateMapID", R"(json:"templateMapId")"),
             ZARVO_FIELD(InstanceMapID, "InstanceMapID", R"(json:"instanceMapId")"),
             ZARVO_FIELD(SchedulerCardID, "SchedulerCardID", R"(json:"schedulerCardId,omitempty")"),
             ZARVO_FIELD(Source, "Source", R"(json:"source")"),
             ZARVO_FIELD(StartedAt, "StartedAt", R"(json:"startedAt")"));

namespace {

constexpr std::string_view kRecordsSuffix = "-log";

// Reads `name` into `target` without moving a document that does not
// decode aside: ErrStateNotExist when absent, the cause naming the file
// when it cannot be read.
zb::Status ReadDocument(const std::shared_ptr<persist::Persist>& store, const std::string& name,
                        persist::ValueRef target) {
  persist::document::Document doc(std::string(kTypeName), store, name);
  switch (doc.Load(target, {})) {
    case persist::document::Outcome::kAbsent: return zb::Fail(persist::ErrStateNotExist);
    case persist::document::Outcome::kUnreadable: return zb::Fail(*doc.Unreadable());
    case persist::document::Outcome::kLoaded: break;
  }
  return {};
}

// The older form: every run in one document.
struct TemplateRunLogDoc {
  std::vector<TemplateRunEntry> Runs;
};
ZARVO_RECORD(TemplateRunLogDoc, "project", ZARVO_FIELD(Runs, "Runs", R"(json:"runs")"));

}  // namespace

TemplateRunLog::TemplateRunLog(wendrel::actor::ClockPtr clock, std::size_t max_runs)
    : clock_(std::move(clock)), max_runs_(max_runs) {}

void TemplateRunLog::Attach(std::shared_ptr<persist::Persist> store, std::string doc_name) {
  store_ = std::move(store);
  doc_name_ = std::move(doc_name);
}

std::string TemplateRunLog::RecordName(std::uint64_t seq) const {
  // Fixed width, so the store's name order is the order of recording. The
  // records sit beside the older single document's name, not below it: a
  // store's deletion of a name takes the documents below it too.
  return fmt::format("{}{}/{:020}", doc_name_, kRecordsSuffix, seq);
}

zb::Status TemplateRunLog::MigrateSingleDocumentLocked() {
  TemplateRunLogDoc doc;
  if (zb::Status st = ReadDocument(store_, doc_name_, persist::ValueRef::Of(doc)); !st) {
    if (st.error().Is(persist::ErrStateNotExist)) return {};
    return zb::Fail(zb::Error::Wrap(fmt::format(runmsg::kLoad, st.error().Text()), st.error()));
  }
  // The older document listed its runs oldest first. They take the first
  // sequence numbers, so a move interrupted before the document's deletion
  // writes the same records again the next time instead of doubling them.
  for (std::size_t i = 0; i < doc.Runs.size(); ++i) {
    if (zb::Status st = store_->Save(RecordName(i), doc.Runs[i]); !st) {
      return zb::Fail(zb::Error::Wrap(fmt::format(runmsg::kSave, st.error().Text()), st.error()));
    }
  }
  if (zb::Status st = store_->Delete(doc_name_); !st && !st.error().Is(persist::ErrStateNotExist)) {
    return zb::Fail(zb::Error::Wrap(fmt::format(runmsg::kSave, st.error().Text()), st.error()));
  }
  return {};
}

zb::Status TemplateRunLog::EnsureLoadedLocked() {
  if (loaded_ || !store_) return {};
  auto* lister = persist::As<persist::Lister>(*store_);
  if (!lister) return zb::Fail(zb::Error(fmt::format(runmsg::kLoad, runmsg::kNoLister)));
  if (zb::Status st = MigrateSingleDocumentLocked(); !st) return st;
  const std::string folder = doc_name_ + std::string(kRecordsSuffix);
  zb::Result<std::vector<std::string>> names = lister->List(folder);
  if (!names) return zb::Fail(zb::Error::Wrap(fmt::format(runmsg::kLoad, names.error().Text()), names.error()));
  const std::string lead = folder + "/";
  std::vector<Stored> found;
  for (const std::string& name : *names) {
    if (!name.starts_with(lead)) continue;
    const std::string_view digits = std::string_view(name).substr(lead.size());
    std::uint64_t seq = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seq);
    if (ec != std::errc() || end != digits.data() + digits.size()) continue;  // not one of ours
    Stored s{seq, {}};
    if (zb::Status st = ReadDocument(store_, name, persist::ValueRef::Of(s.entry)); !st) {
      if (st.error().Is(persist::ErrStateNotExist)) continue;
      return zb::Fail(zb::Error::Wrap(fmt::format(runmsg::kLoad, st.error().Text()), st.error()));
    }
    found.push_back(std::move(s));
  }
  std::sort(found.begin(), found.end(), [](const Stored& a, const Stored& b) { return a.seq < b.seq; });
  runs_.assign(std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  next_seq_ = runs_.empty() ? 0 : runs_.back().seq + 1;
  loaded_ = true;
  return {};
}

zb::Result<TemplateRunTable> TemplateRunLog::TableLocked() {
  if (zb::Status st = EnsureLoadedLocked(); !st) return zb::Fail(st.error());
  TemplateRunTable table;
  for (auto it = runs_.rbegin(); it != runs_.rend(); ++it) table[it->entry.TemplateMapID].push_back(it->entry);
  return table;
}

zb::Result<TemplateRunTable> TemplateRunLog::Table() {
  std::lock_guard lock(mu_);
  return TableLocked();
}

zb::Status TemplateRunLog::Record(std::string_view template_map_id, std::string_view instance_map_id,
                                  std::string_view scheduler_card_id, std::string_view source) {
  if (template_map_id.empty() || instance_map_id.empty()) return {};
  std::lock_guard lock(mu_);
  if (zb::Status st = EnsureLoadedLocked(); !st) return st;
  const zb::Time now = clock_ ? clock_->Now() : zb::Time::Now();
  Stored run{
      next_seq_,
      TemplateRunEntry{std::string(template_map_id), std::string(instance_map_id), std::string(scheduler_card_id),
                       source.empty() ? std::string(runmsg::kManual) : std::string(source), now.UTC().FormatRFC3339()}};
  if (store_) {
    if (zb::Status st = store_->Save(RecordName(run.seq), run.entry); !st) {
      return zb::Fail(zb::Error::Wrap(fmt::format(runmsg::kSave, st.error().Text()), st.error()));
    }
  }
  ++next_seq_;
  runs_.push_back(std::move(run));
  // A scheduled card firing for months must not grow the log without bound:
  // the oldest runs go first. A deletion that fails leaves its run kept, to
  // be dropped at a later record; the new run is recorded all the same.
  while (max_runs_ > 0 && runs_.size() > max_runs_) {
    if (store_) {
      zb::Status st = store_->Delete(RecordName(runs_.front().seq));
      if (!st && !st.error().Is(persist::ErrStateNotExist)) break;
    }
    runs_.pop_front();
  }
  return {};
}

zb::Status TemplateRunLog::RemoveByInstance(const std::vector<std::string>& instance_map_ids) {
  if (instance_map_ids.empty()) return {};
  const std::set<std::string_view> gone(instance_map_ids.begin(), instance_map_ids.end());
  std::lock_guard lock(mu_);
  if (zb::Status st = EnsureLoadedLocked(); !st) {
    return zb::Fail(zb::Error::Wrap(fmt::format(runmsg::kLoadForRemoval, st.error().Text()), st.error()));
  }
  for (auto it = runs_.begin(); it != runs_.end();) {
    if (!gone.contains(it->entry.InstanceMapID)) {
      ++it;
      continue;
    }
    if (store_) {
      zb::Status st = store_->Delete(RecordName(it->seq));
      if (!st && !st.error().Is(persist::ErrStateNotExist)) {
        return zb::Fail(zb::Error::Wrap(fmt::format(runmsg::kDelete, st.error().Text()), st.error()));
      }
    }
    it = runs_.erase(it);
  }
  return {};
}

zb::Result<domain::WikiListTemplateRunsResp> TemplateRunLog::List(const domain::WikiListTemplateRunsReq& req) {
  if (req.TemplateMapID.empty()) return zb::Fail(zb::Error(std::string(runmsg::kTemplateRequired)));
  zb::Result<TemplateRunTable> table = Table();
  if (!table) return zb::Fail(zb::Error::Wrap(fmt::format(runmsg::kListLoad, table.error().Text()), table.error()));
  const std::size_t limit =
      req.Limit > 0 ? static_cast<std::size_t>(req.Limit) : static_cast<std::size_t>(kDefaultTemplateRunsListLimit);
  domain::WikiListTemplateRunsResp resp;
  if (auto it = table->find(req.TemplateMapID); it != table->end()) {
    for (const TemplateRunEntry& e : it->second) {
      if (resp.Runs.size() >= limit) break;
      resp.Runs.push_back({e.InstanceMapID, e.StartedAt, e.SchedulerCardID, e.Source});
    }
  }
  return resp;
}

}  // namespace quillnest::project
