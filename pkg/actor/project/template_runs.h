// The template run log: every instantiation of a workflow template, kept per
// project as one document of the project's persisted store. Instantiation
// records a run, the deletion of a scheduled card's instance maps removes
// theirs, and "project.wiki_list_template_runs" lists a template's newest.
//
// The store is shared by every project actor, so the document's name starts
// with the project's actor id. The log keeps its newest `max_runs` records;
// older ones are dropped at the save that passes the bound.
//
// Concurrency: `mu_` is held by record and remove across load, change and
// save, and by the list only while it loads; no other lock is taken under it.
#pragma once

#include <cstddef>
#include <map>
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
  void Attach(persist::Persist* store, std::string doc_name);

  // Empty ids record nothing and succeed.
  zarvo::base::Status Record(std::string_view template_map_id, std::string_view instance_map_id,
                             std::string_view scheduler_card_id, std::string_view source);
  // Saves only when something was removed.
  zarvo::base::Status RemoveByInstance(const std::vector<std::string>& instance_map_ids);
  zarvo::base::Result<domain::WikiListTemplateRunsResp> List(const domain::WikiListTemplateRunsReq& req);

  zarvo::base::Result<TemplateRunTable> Load();
  zarvo::base::Status Save(const TemplateRunTable& table);

 private:
  const wendrel::actor::ClockPtr clock_;
  const std::size_t max_runs_;
  persist::Persist* store_ = nullptr;  // set once, before use
  std::string doc_name_;               // set once, before use
  std::mutex mu_;
};

}  // namespace quillnest::project
