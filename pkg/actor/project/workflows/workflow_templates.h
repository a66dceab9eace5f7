// Workflow templates: a map saved as a reusable template (its task bodies
// and dependencies under new ids), a template copied into a fresh runnable
// instance map, the binding of a template to a scheduled card, the list of
// templates, and the naming of a scheduled fire's instance.
//
// Ids nest: task t of map m saved as template T is T::t, and instance I of
// T holds I::T::t. Both copies either complete or delete, newest first,
// every card they made. Two operations writing the same new card id do not
// overlap: the second is refused at once (`inflight_`, guarded by
// `inflight_mu_`, held only to reserve and release ids).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/project/workflows/template_runs.h"
#include "pkg/actor/project/workflowgraph/workflow_topo.h"
#include "pkg/domain/gen/project_wiki_part4.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/logger.h"
#include "zarvo/base/error.h"
#include "pkg/cards/fwd.h"

namespace quillnest::project {

class WorkflowCalls;

inline constexpr std::string_view kCallWikiTemplateSave = "project.wiki_template_save";
inline constexpr std::string_view kCallWikiTemplateInstantiate = "project.wiki_template_instantiate";
inline constexpr std::string_view kCallWikiAutomationBind = "project.wiki_automation_bind";
inline constexpr std::string_view kCallWikiListTemplates = "project.wiki_list_templates";

inline constexpr std::string_view kTemplateKey = "template";
inline constexpr std::string_view kSourceMapKey = "source_map";
inline constexpr std::string_view kInstanceOfKey = "instance_of";
inline constexpr std::string_view kSchedulerCardIDKey = "scheduler_card_id";
inline constexpr std::string_view kWorkflowTemplateKey = "workflow_template";
inline constexpr std::string_view kBoundTemplatePrefix = "tpl::";
inline constexpr std::string_view kSchedulerCardPrefix = "scheduler:";

namespace tplmsg {
inline constexpr std::string_view kSave = "project.wiki.template_save";
inline constexpr std::string_view kInstantiate = "project.wiki.template_instantiate";
inline constexpr std::string_view kBind = "project.wiki.automation_bind";
inline constexpr std::string_view kListTemplates = "project.wiki.list_templates";
inline constexpr std::string_view kMustDiffer = "{} must differ from {}";
inline constexpr std::string_view kAlreadyTemplate = "source map {} is already a template (data.template:true)";
inline constexpr std::string_view kNotTemplate = "source {} is not a template (data.template must be true)";
inline constexpr std::string_view kInputsInvalid = "inputs validation failed: {}";
inline constexpr std::string_view kNoTasksToSnapshot = "source map {} has no task cards to snapshot";
inline constexpr std::string_view kNoTasksToInstantiate = "template {} has no task cards to instantiate";
inline constexpr std::string_view kWouldOverwrite = "would overwrite existing card {}";
inline constexpr std::string_view kSaveTemplateMap = "save template map: {}";
inline constexpr std::string_view kSaveInstanceMap = "save instance map: {}";
inline constexpr std::string_view kInitGraph = "init graph: {}";
inline constexpr std::string_view kReadSourceTask = "read source task {}: {}";
inline constexpr std::string_view kReadTemplateTask = "read template task {}: {}";
inline constexpr std::string_view kSaveTemplateTask = "save template task {}: {}";
inline constexpr std::string_view kSaveInstanceTask = "save instance task {}: {}";
inline constexpr std::string_view kProjectEdges = "project edges for {}: {}";
inline constexpr std::string_view kSaveInclude = "save include list: {}";
inline constexpr std::string_view kSaveRemapped = "save remapped graph: {}";
inline constexpr std::string_view kSchedulerCard = "scheduler card {}: {}";
inline constexpr std::string_view kNotSchedulerCard = "{} is not a scheduler card (must start with {})";
inline constexpr std::string_view kSaveSchedulerCard = "save scheduler card: {}";
inline constexpr std::string_view kLogRecordFailed = "failed to record template run";
}  // namespace tplmsg

// Old node id -> new id.
using TemplateIDTable = std::map<std::string, std::string>;

// The graph with every node, edge and binding whose ids the table holds
// renamed, in input order; a binding fed by the map's inputs keeps "$map"
// and has its node renamed. The result has no map-level inputs.
workflowgraph::WorkflowTopoGraph RemapGraph(const TemplateIDTable& ids, const workflowgraph::WorkflowTopoGraph& graph);

// The text of an instance task card.
std::string BuildInstanceTaskRaw(std::string_view task_id, std::string_view instance_map_id,
                                 std::string_view template_task_id, std::string_view body,
                                 const std::vector<std::string>& deps, std::string_view stamp);

// The instance map id of a scheduled fire of `template_map_id` at `now`:
// "inst::" YYYYMMDDhhmmss "-" nine nanosecond digits "::" template id.
std::string WorkflowInstanceID(std::string_view template_map_id, const zarvo::base::Time& now);

// The first issue of `inputs` against the `inputs` contract of `card`; ""
// when they keep it.
std::string InstanceInputsIssue(const cards::CardRecord& card, const std::map<std::string, zarvo::schema::Any>& inputs);

class WorkflowTemplates {
 public:
  struct Deps {
    std::shared_ptr<cards::FSCardStore> store;
    workflowgraph::Topology* topology = nullptr;
    std::shared_ptr<WorkflowCalls> calls;  // card-changed announcements
    std::shared_ptr<TemplateRunLog> runs;
    wendrel::actor::LoggerPtr logger;  // may be null
    wendrel::actor::ClockPtr clock;    // null: the system clock
    std::vector<std::string> external_prefixes;
  };
  explicit WorkflowTemplates(Deps deps);

  zarvo::base::Result<domain::WikiTemplateSaveResp> Save(const wendrel::actor::PureContextPtr& ctx,
                                                         const domain::WikiTemplateSaveReq& req);
  zarvo::base::Result<domain::WikiTemplateInstantiateResp> Instantiate(const wendrel::actor::PureContextPtr& ctx,
                                                                       const domain::WikiTemplateInstantiateReq& req);
  zarvo::base::Result<domain::WikiAutomationBindResp> AutomationBind(const wendrel::actor::PureContextPtr& ctx,
                                                                     const domain::WikiAutomationBindReq& req);
  zarvo::base::Result<domain::WikiListTemplatesResp> ListTemplates();

 private:
  class Reservation;
  // The checks of a new map id, refusals under `prefix`.
  zarvo::base::Status CheckTarget(std::string_view prefix, std::string_view id);
  // Reserves ids for one operation; false when another holds one of them.
  bool Reserve(const std::vector<std::string>& ids);
  void Release(const std::vector<std::string>& ids);
  // Deletes the cards made so far, newest first, ignoring failures.
  void Rollback(const std::vector<std::string>& created);
  // Sets the map's include list to `ids` under its lock.
  zarvo::base::Status SaveIncludeList(std::string_view map_id, const std::vector<std::string>& ids,
                                      const zarvo::base::Time& now);
  // "card_changed" for the map, then each task card that reads.
  void Announce(const wendrel::actor::PureContextPtr& ctx, std::string_view map_id,
                const std::vector<std::string>& task_ids);
  domain::DadaVaveListItem ListItemOf(std::string_view id, std::string_view fallback_text);
  zarvo::base::Time Now() const;

  const Deps deps_;
  std::mutex inflight_mu_;
  std::set<std::string> inflight_;  // guarded by inflight_mu_
};

}  // namespace quillnest::project
