// The project calls that edit workflow maps and their task cards: creating
// maps and task cards, their dependencies (workflow_maps.cpp), task outputs,
// map inputs and the inputs a claimed task receives (workflow_io.cpp),
// status changes and claims with the map follow-ups (workflow_status.cpp),
// and owner binding (workflow_owner.cpp).
//
// Locks, always in this order: a task card's store lock, the topology's
// include-append lock, a map card's store lock. Every read-modify-write of
// one card holds that card's store lock from its read to its save, so that
// no other change made through the store lands in between and is then
// overwritten. Nothing here takes the include-append lock while it holds a
// workflow card's lock. No lock is held while an event is emitted to a
// subscriber outside the store's own locks (the status change keeps the
// card's lock through its events, so that its follow-ups see its save).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/project/cardcheck/card_effects.h"
#include "pkg/cards/cardstore_data.h"
#include "pkg/actor/project/workflowgraph/card_editors.h"
#include "pkg/actor/project/workflowgraph/workflow_topo.h"
#include "pkg/domain/gen/project_wiki_part3.h"
#include "pkg/domain/gen/project_wiki_part4.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/logger.h"
#include "zarvo/base/error.h"
#include "pkg/cards/fwd.h"

namespace quillnest::project {

class TemplateRunLog;  // template_runs.h

inline constexpr std::string_view kCallWikiSetStatus = "project.wiki_set_status";
inline constexpr std::string_view kCallWikiClaimTaskCard = "project.wiki_claim_task_card";
inline constexpr std::string_view kCallWikiSetTaskOutputs = "project.wiki_set_task_outputs";
inline constexpr std::string_view kCallWikiSetMapOwner = "project.wiki_set_map_owner";
inline constexpr std::string_view kCallWikiUnbindAgent = "project.wiki_unbind_agent";
inline constexpr std::string_view kCallWikiCreateMap = "project.wiki_create_map";
inline constexpr std::string_view kCallWikiCreateTaskCard = "project.wiki_create_task_card";
inline constexpr std::string_view kCallWikiSetTaskDependencies = "project.wiki_set_task_dependencies";
inline constexpr std::string_view kCallWikiSetMapInputs = "project.wiki_set_map_inputs";
inline constexpr std::string_view kCallWikiPromoteNodeOutputs = "project.wiki_promote_node_outputs";
inline constexpr std::string_view kCallWikiListDependencies = "project.wiki_list_dependencies";

namespace wfmsg {
inline constexpr std::string_view kCreateMap = "project.wiki.create_map";
inline constexpr std::string_view kCreateTask = "project.wiki.create_task_card";
inline constexpr std::string_view kSetDeps = "project.wiki.set_task_dependencies";
inline constexpr std::string_view kSetOutputs = "project.wiki.set_task_outputs";
inline constexpr std::string_view kSetInputs = "project.wiki.set_map_inputs";
inline constexpr std::string_view kPromote = "project.wiki.promote_node_outputs";
inline constexpr std::string_view kSetStatus = "project.wiki.set_status";
inline constexpr std::string_view kClaim = "project.wiki.claim_task_card";
inline constexpr std::string_view kSetOwner = "project.wiki.set_map_owner";
inline constexpr std::string_view kUnbind = "project.wiki.unbind_agent";

// Texts after the call's prefix and ": ".
inline constexpr std::string_view kIDRequired = "{} is required";
inline constexpr std::string_view kIDTooLong = "{} is too long (max {} bytes): {}";
inline constexpr std::string_view kBuiltin = "cannot create builtin card";
inline constexpr std::string_view kExternal = "cannot create external card";
inline constexpr std::string_view kExists = "card {} already exists";
inline constexpr std::string_view kMapNotFound = "map {} not found: {}";
inline constexpr std::string_view kNotWorkflow = "card {} is type {}, not workflow";
inline constexpr std::string_view kIDsRequired = "MapId and TaskId are required";
inline constexpr std::string_view kNotInWorkflow = "task {} is not in workflow {}";
inline constexpr std::string_view kCardIDRequired = "CardId is required";
inline constexpr std::string_view kMapIDRequired = "MapId is required";
inline constexpr std::string_view kNodeIDRequired = "NodeId is required";
inline constexpr std::string_view kNoOutputs = "node {} has no task_outputs to promote";
inline constexpr std::string_view kStatusUnknown = "status {} is not recognized";
inline constexpr std::string_view kExpected = "expected status {}, got {}";
inline constexpr std::string_view kExpectedOneOf = "expected status one of [{}], got {}";
inline constexpr std::string_view kExpectedRequired = "ExpectedStatuses is required (claim must be guarded)";
inline constexpr std::string_view kDepsNotDone = "cannot claim task card {}: dependencies not done: {}";
inline constexpr std::string_view kMarshalEvidence = "marshal evidence: {}";
inline constexpr std::string_view kVerify = "verify after save: {}";
inline constexpr std::string_view kOverwritten = "concurrent writers kept overwriting card {} ({} attempts)";
inline constexpr std::string_view kOwnerRequired = "OwnerActorId is required";
inline constexpr std::string_view kNotMapOrTask = "card {} is type {}, not workflow or task";
inline constexpr std::string_view kAlreadyBound = "card {} already bound to owner {}";
inline constexpr std::string_view kAgentRequired = "AgentActorID required";

inline constexpr std::string_view kLogIncludeSave = "workflow: include append save failed";
inline constexpr std::string_view kLogTopoSync = "workflow_topo: failed to sync task card to graph snapshot";
inline constexpr std::string_view kLogHealing =
    "workflow: task card created via generic wiki_create_card under workflow map; healing scope membership";
inline constexpr std::string_view kLogHealSync = "workflow_topo: failed to sync healed task card to graph";
inline constexpr std::string_view kLogProjection = "workflow_topo: frontmatter projection failed";
inline constexpr std::string_view kLogAutoComplete = "workflow: auto-complete root failed";
inline constexpr std::string_view kLogAutoFail = "workflow: auto-fail root failed";
inline constexpr std::string_view kLogUnbound = "workflow: unbound deleted agent from card";
inline constexpr std::string_view kLogUnbindValidation = "workflow: unbindMapOwner validation failed";
inline constexpr std::string_view kLogUnbindSave = "workflow: unbindMapOwner save failed";
}  // namespace wfmsg

// The data-block keys these calls write.
inline constexpr std::string_view kOwnerAgentIDKey = "ownerAgentId";
inline constexpr std::string_view kTaskOutputsKey = "task_outputs";
inline constexpr std::string_view kReviewEvidenceKey = "review_evidence";

// A refusal: the call's prefix, ": " and the text.
zarvo::base::Error WorkflowRefusal(std::string_view prefix, std::string_view text);
// A failure of a step, its text after the call's prefix and ": ".
zarvo::base::Error WorkflowFailure(std::string_view prefix, const zarvo::base::Error& cause);

// The longest card id these calls create, in bytes.
inline constexpr std::size_t kMaxWorkflowCardIDBytes = 200;

class WorkflowCalls {
 public:
  struct Deps {
    std::shared_ptr<cards::FSCardStore> store;
    workflowgraph::Topology* topology = nullptr;
    wendrel::actor::LoggerPtr logger;  // may be null
    wendrel::actor::ClockPtr clock;    // null: the system clock
    // The id prefixes of the project's outside card sources.
    std::vector<std::string> external_prefixes;
    // The scheduled-card synchronisation of a saved card (its id and text);
    // empty: none.
    std::function<void(const wendrel::actor::PureContextPtr&, std::string_view id, std::string_view text)>
        sync_scheduler;
    // Reads a card's file past the store's caches; empty: the file under
    // the store's wiki folder.
    std::function<zarvo::base::Result<std::string>(std::string_view id)> read_file;
  };

  explicit WorkflowCalls(Deps deps);
  workflowgraph::Topology& Topology() const { return *deps_.topology; }

  // Maps and task cards (workflow_maps.cpp).
  zarvo::base::Result<domain::WikiCreateMapResp> CreateMap(const wendrel::actor::PureContextPtr& ctx,
                                                           const domain::WikiCreateMapReq& req);
  zarvo::base::Result<domain::WikiCreateTaskCardResp> CreateTaskCard(const wendrel::actor::PureContextPtr& ctx,
                                                                     const domain::WikiCreateTaskCardReq& req);
  zarvo::base::Result<domain::WikiSetTaskDependenciesResp> SetTaskDependencies(
      const wendrel::actor::PureContextPtr& ctx, const domain::WikiSetTaskDependenciesReq& req);
  zarvo::base::Result<domain::WikiListDependenciesResp> ListDependencies(const domain::WikiListDependenciesReq& req);
  // After the generic card creation saved `card`: a task card naming a
  // workflow map as parent joins the map's include list and graph. Never
  // fails; problems are logged.
  void HealTaskCardMapMembership(const wendrel::actor::PureContextPtr& ctx, const cards::CardRecord& card);
  // After card `id` of map `parent` was deleted: its dependants and the
  // map's include list lose it and the map's record takes the next
  // revision. A map without a record is left alone.
  void RemoveCardNodeFromTopo(const wendrel::actor::PureContextPtr& ctx, std::string_view parent, std::string_view id);
  // "card_changed" for a card as read from the store, then the scheduled-card
  // synchronisation of its text.
  void EmitCardChanged(const wendrel::actor::PureContextPtr& ctx, const cards::CardRecord& card);

  // Outputs and inputs (workflow_io.cpp).
  zarvo::base::Result<domain::WikiSetTaskOutputsResp> SetTaskOutputs(const wendrel::actor::PureContextPtr& ctx,
                                                                     const domain::WikiSetTaskOutputsReq& req);
  zarvo::base::Result<domain::WikiSetMapInputsResp> SetMapInputs(const wendrel::actor::PureContextPtr& ctx,
                                                                 const domain::WikiSetMapInputsReq& req);
  zarvo::base::Result<domain::WikiPromoteNodeOutputsResp> PromoteNodeOutputs(
      const wendrel::actor::PureContextPtr& ctx, const domain::WikiPromoteNodeOutputsReq& req);
  // A card's stored outputs; absent when it has none that read as a table.
  std::optional<workflowgraph::ValueTable> CardTaskOutputs(std::string_view card_id);
  // The inputs a task's bindings give it now; absent when none resolves.
  std::optional<workflowgraph::ValueTable> ResolveTaskBindings(std::string_view map_id, std::string_view task_id);

  // Statuses (workflow_status.cpp).
  zarvo::base::Result<domain::WikiSetStatusResp> SetStatus(const wendrel::actor::PureContextPtr& ctx,
                                                           const domain::WikiSetStatusReq& req);
  zarvo::base::Result<domain::WikiClaimTaskCardResp> ClaimTaskCard(const wendrel::actor::PureContextPtr& ctx,
                                                                   const domain::WikiClaimTaskCardReq& req);
  // The ids of the card's dependencies that are not done, in order.
  std::vector<std::string> UnmetDependencies(const cards::CardRecord& card);
  // An unowned map whose task cards are all done becomes "done".
  void MaybeAutoCompleteRoot(const wendrel::actor::PureContextPtr& ctx, std::string_view map_id);
  // An unfinished map becomes "done" when its task cards are, else "failed".
  void MaybeAutoFailRoot(const wendrel::actor::PureContextPtr& ctx, std::string_view map_id);

  // Gates (gate_notice.cpp). A gate card (exec kind "gate") waits for the
  // user while it is in "doing". After a write took a card from `before` to
  // `after` (null for a card just made, or just deleted): a gate that began
  // to wait is announced through the toast service, its button standing
  // for "workspace.gate_approve" of the card; a gate that stopped waiting,
  // however it was decided, takes its notices back. Failures are only
  // logged. It waits on the toast service, so no card lock may be held.
  void SyncGateNotice(const wendrel::actor::PureContextPtr& ctx, const cards::CardRecord* before,
                      const cards::CardRecord* after);

  // Owners (workflow_owner.cpp).
  zarvo::base::Result<domain::WikiSetMapOwnerResp> SetMapOwner(const wendrel::actor::PureContextPtr& ctx,
                                                               const domain::WikiSetMapOwnerReq& req);
  zarvo::base::Status UnbindAgent(const wendrel::actor::PureContextPtr& ctx,
                                  const domain::ProjectWikiUnbindAgentReq& req);
  // Clears a card's owner binding; true when it saved the card.
  bool UnbindMapOwner(std::string_view card_id);

 private:
  // The status change with the card's lock held by the caller; `before`
  // and `after` get the card as it was and as it was saved.
  zarvo::base::Result<domain::WikiSetStatusResp> SetStatusLocked(const wendrel::actor::PureContextPtr& ctx,
                                                                 const domain::WikiSetStatusReq& req,
                                                                 const std::string& status, cards::CardRecord& before,
                                                                 cards::CardRecord& after);
  // The checks of a new card id, refusals prefixed with `prefix`.
  zarvo::base::Status CheckNewCardID(std::string_view prefix, std::string_view field, std::string_view id);
  // Appends a task to its map's include list under the include-append lock
  // and the map's lock.
  void AppendToInclude(std::string_view map_id, std::string_view task_id);
  // Syncs a task's node into its map's graph, retrying a lost race.
  void SyncTaskWithRetry(const wendrel::actor::PureContextPtr& ctx, std::string_view map_id, std::string_view task_id,
                         const std::vector<std::string>& deps,
                         const std::vector<workflowgraph::WorkflowTopoBinding>& bindings, std::string_view log_message);
  zarvo::base::Result<std::string> ReadFile(std::string_view id);
  zarvo::base::Time Now() const;
  std::string NowStamp() const;  // RFC 3339 in UTC, whole seconds

  const Deps deps_;
};

// The card effects with the workflow calls' part in them: a task card made
// by the generic card creation joins its map's include list and graph.
// Every other effect goes to `inner` (nothing when it is null).
// The template run log drops the runs of deleted instance maps (none kept
// when `runs` is null).
CardEffectsPtr NewWorkflowCardEffects(std::shared_ptr<WorkflowCalls> calls, CardEffectsPtr inner,
                                      std::shared_ptr<TemplateRunLog> runs = nullptr);

}  // namespace quillnest::project
