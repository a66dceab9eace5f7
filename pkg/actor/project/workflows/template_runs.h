// The template run log: every instantiation of a workflow template, kept per
// project in the project's persisted store. Instantiation records a run, the
// deletion of a scheduled card's instance maps removes theirs, and
// "project.wiki_list_template_runs" lists a template's newest.
//
// Each run is its own small document "<log name>-log/<sequence>", so recording a
// run writes that run alone, never the whole log (a card firing every minute
// for months would otherwise rewrite a growing file each time). The store is
// shared by every project actor, so the log's name starts with the project's
// actor id. The log keeps its newest `max_runs` records: recording one past
// the bound deletes the oldest. The records are read once, at first use, and
// kept in memory after; the log is this project's only writer of them. A
// log of the older single-document form is moved to records at that read.
//
// Concurrency: `mu_` guards the in-memory records and is held by every
// method across its store access; no other lock is taken under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/project_wiki_part5.h"
#include "wendrel/actor/clock.h"
#include "zarvo/base/error.h"

namespace quillnest::persist {
class Persist;
}  // namespace quillnest::persist

namespace quillnest::project {

inline constexpr std::string_view kCallWikiListTemplateRuns = "project.wiki_list_template_runs";
inline constexpr std::string_view kTemplateRunsDocSuffix = ".template-runs";
inline constexpr std::size_t kDefaultMaxTemplateRuns = 1000;
inline constexpr int kDefaultTemplateRunsListLimit = 10;

namespace runmsg {
inline constexpr std::string_view kList = "project.wiki.list_template_runs";
inline constexpr std::string_view kTemplateRequired = "project.wiki.list_template_runs: TemplateMapId is required";
inline constexpr std::string_view kLoad = "load template runs: {}";
inline constexpr std::string_view kLoadForRemoval = "load template runs for removal: {}";
inline constexpr std::string_view kSave = "save template runs: {}";
inline constexpr std::string_view kDelete = "delete template run: {}";
inline constexpr std::string_view kNoLister = "the store cannot list its documents";
inline constexpr std::string_view kListLoad = "project.wiki.list_template_runs: load runs: {}";
inline constexpr std::string_view kManual = "manual";
}  // namespace runmsg

struct TemplateRunEntry {
  std::string TemplateMapID;
  std::string InstanceMapID;
  std::string SchedulerCardID;  // omitted when empty
  std::string Source;
  std::string StartedAt;  // RFC 3339 in UTC, whole seconds
  friend bool operator==(const TemplateRunEntry&, const TemplateRunEntry&) = default;
};

// Template map id -> its runs, newest first.
using TemplateRunTable = std::map<std::string, std::vector<TemplateRunEntry>>;

class TemplateRunLog {
 public:
  // A null clock: the system clock.
  explicit TemplateRunLog(wendrel::actor::ClockPtr clock, std::size_t max_runs = kDefaultMaxTemplateRuns);

  // Sets the store and the document's name. REQUIRES: called once, before
  // any other method (until then nothing is kept).
  void Attach(std::shared_ptr<persist::Persist> store, std::string doc_name);

  // Empty ids record nothing and succeed.
  zarvo::base::Status Record(std::string_view template_map_id, std::string_view instance_map_id,
                             std::string_view scheduler_card_id, std::string_view source);
  // Saves only when something was removed.
  zarvo::base::Status RemoveByInstance(const std::vector<std::string>& instance_map_ids);
  zarvo::base::Result<domain::WikiListTemplateRunsResp> List(const domain::WikiListTemplateRunsReq& req);

  // Every kept run by template, newest first.
  zarvo::base::Result<TemplateRunTable> Table();

 private:
  struct Stored {
    std::uint64_t seq = 0;
    TemplateRunEntry entry;
  };
  std::string RecordName(std::uint64_t seq) const;
  // Reads the records on first use; a failed read is tried again next time.
  // A record (or the older document) that exists and cannot be read fails
  // it with the cause naming the file, and stays as it is: until it reads,
  // every method answers that cause and nothing is written.
  zarvo::base::Status EnsureLoadedLocked();
  zarvo::base::Status MigrateSingleDocumentLocked();
  zarvo::base::Result<TemplateRunTable> TableLocked();

  const wendrel::actor::ClockPtr clock_;
  const std::size_t max_runs_;
  std::shared_ptr<persist::Persist> store_;  // set once, before use
  std::string doc_name_;                     // set once, before use
  std::mutex mu_;
  bool loaded_ = false;         // guarded by mu_
  std::deque<Stored> runs_;     // guarded by mu_; oldest first
  std::uint64_t next_seq_ = 0;  // guarded by mu_
};

}  // namespace quillnest::project
