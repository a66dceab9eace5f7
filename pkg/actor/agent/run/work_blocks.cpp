// The hot context's goal, workflow and task-board blocks: the agent's state
// read under the session lock, the project asked for the bound task card,
// the map and its frontier (each block within one 15 s budget), and the
// texts made by the goals library. No block reports an error: an
// unreachable project gives no bound-task block and the workflow block's
// fallback lines.
#include "pkg/actor/agent/run/work_blocks.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/core/agent_core.h"
#include "pkg/actor/agent/core/project_calls.h"
#include "pkg/actor/agent/context/replies.h"
#include "pkg/actor/agent/goalrules/goal_card.h"
#include "pkg/actor/agent/goalrules/work_blocks.h"
#include "pkg/agentkit/mechanism_prompts.h"
#include "pkg/domain/gen/project_wiki_part1.h"
#include "pkg/domain/gen/project_wiki_part3.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/context.h"

namespace quillnest::agent {
// Named: the folder's sources are compiled together in one unit.
namespace work_blocks {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// One deadline covers all the calls a block makes, not each call: when the card read takes 12 s,
// the read after it has 3 s left.
constexpr wc::Duration kBlockBudget = std::chrono::seconds(15);
constexpr std::string_view kProjectService = "project";
constexpr std::string_view kCallWikiGetCardHierarchy = "project.wiki_get_card_hierarchy";
constexpr std::int32_t kHierarchyLevels = 32;

// A card read carries its text, a hierarchy read its tree; answers without
// them are of another kind.
struct BlockCardReply {
  // Optional, so an answer without the field can be told from one whose text is empty: CardRaw
  // gives none for the first and an empty text for the second.
  std::optional<std::string> Raw;
};
ZARVO_RECORD_AS(BlockCardReply, "agentBlockCardReply", "agent", ZARVO_FIELD(Raw, "Raw", R"(json:"Raw")"));
struct BlockTreeReply {
  std::optional<std::string> Tree;
};
ZARVO_RECORD_AS(BlockTreeReply, "agentBlockTreeReply", "agent", ZARVO_FIELD(Tree, "Tree", R"(json:"Tree")"));
struct BlockFrontierReply {
  // An empty list is a frontier without cards; an absent one marks an answer of another kind, and
  // the view's frontier is then left as it was.
  std::optional<std::vector<domain::FrontierTaskCard>> TaskCards;
};
ZARVO_RECORD_AS(BlockFrontierReply, "agentBlockFrontierReply", "agent",
                ZARVO_FIELD(TaskCards, "TaskCards", R"(json:"TaskCards")"));

// The prompts are put together at the first call and shared by reference afterwards, so both goal
// texts are made from the same set.
const goalrules::GoalPrompts& Prompts() {
  static const goalrules::GoalPrompts prompts{agentkit::GoalCompletionCheckPrompt,
                                              agentkit::GoalCompletionCheckBoundPrompt,
                                              agentkit::GoalPreviousAssessmentPrompt};
  return prompts;
}

domain::ContentBlock TextBlock(std::string text) {
  domain::ContentBlock b;
  b.Type = "text";
  b.Text = std::move(text);
  return b;
}

// The project calls of one block, all within one budget from the agent's
// lifecycle.
class BlockCalls {
 public:
  // The budget starts running here, at construction, so an object is made right before its block's
  // calls and not kept for later ones. Without a lifecycle the background context is the parent,
  // and without a given clock the real one measures the time.
  BlockCalls(const wa::PureContextPtr& ctx, const wa::ClockPtr& clock)
      : ctx_(ctx), project_(ctx->LookupService(kProjectService)) {
    wc::ContextPtr life = ctx->Lifecycle();
    const wa::ClockPtr use = clock ? clock : wa::RealClock();
    auto [bounded, release] = wc::WithTimeout(life ? life : wc::Background(), kBlockBudget, *use);
    bounded_ = std::move(bounded);
    release_ = std::move(release);
  }
  // Ends the bounded context as soon as the block is done instead of leaving its timer to run out.
  // Copying is deleted because a copy would call the same release a second time.
  ~BlockCalls() { release_(); }
  BlockCalls(const BlockCalls&) = delete;
  BlockCalls& operator=(const BlockCalls&) = delete;

  // Call uses the planner without a check of its own, so this has to be true before Call or
  // CardRaw is used.
  bool Available() const { return project_ && ctx_->Planner(); }
  zb::Result<zs::Any> Call(std::string_view call_id, const zs::Any& payload) {
    return ctx_->Planner()->Call(bounded_, project_, call_id, payload).Await();
  }
  // The card's text, or none when the read failed or answered something
  // else; `failed` tells the two apart.
  std::optional<std::string> CardRaw(std::string_view id, bool* failed) {
    domain::WikiGetCardReq req;
    req.ID = std::string(id);
    zb::Result<zs::Any> reply = Call(kCallWikiGetCard, zs::Any(req));
    *failed = !reply;
    if (!reply) return std::nullopt;
    // An answer that already has the expected type is used directly; any other is decoded by its
    // field names into the small reply record.
    if (const auto* typed = reply->Get<domain::WikiGetCardResp>()) return typed->Raw;
    std::optional<BlockCardReply> card = context::DecodeReply<BlockCardReply>(*reply);
    // The call itself succeeded here, so `failed` stays false although no text is given.
    if (!card || !card->Raw) return std::nullopt;
    return *card->Raw;
  }

 private:
  wa::PureContextPtr ctx_;
  wa::RefPtr project_;
  wc::ContextPtr bounded_;
  std::function<void()> release_;
};

}  // namespace work_blocks

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wb = work_blocks;

namespace work_blocks {

// Needs a goal with a non-empty BoundTaskCardID, which BuildGoalBlock checks. The block is all or
// nothing: it needs both the card's text and its tree, so a failed or foreign answer to either
// read gives no block at all.
std::optional<domain::ContentBlock> BoundTaskGoalBlock(AgentCore& core, const wa::PureContextPtr& ctx,
                                                       const domain::SessionGoal& goal) {
  BlockCalls calls(ctx, core.Clock());
  if (!calls.Available()) return std::nullopt;
  bool failed = false;
  std::optional<std::string> raw = calls.CardRaw(goal.BoundTaskCardID, &failed);
  // Whether the read failed or answered something else makes no difference here, unlike in
  // WorkflowBlock, so `failed` is not looked at.
  if (!raw) return std::nullopt;
  domain::WikiGetCardHierarchyReq req;
  req.ID = goal.BoundTaskCardID;
  req.Level = kHierarchyLevels;
  zb::Result<zs::Any> reply = calls.Call(kCallWikiGetCardHierarchy, zs::Any(req));
  if (!reply) return std::nullopt;
  std::string tree;
  if (const auto* typed = reply->Get<domain::WikiGetCardHierarchyResp>()) {
    tree = typed->Tree;
  } else {
    std::optional<BlockTreeReply> read = context::DecodeReply<BlockTreeReply>(*reply);
    if (!read || !read->Tree) return std::nullopt;
    tree = *read->Tree;
  }
  return TextBlock(goalrules::BoundTaskGoalBlockText(goal, goalrules::TaskCardBody(*raw), tree,
                                                     !core.ParentAgentID().empty(), Prompts()));
}

// The active workflow's map card decides the form. Without a map id, the pending text is given if
// the workflow mode card is enabled, and nothing otherwise. With a map id there is always a block:
// what could not be read is left out of the view, and the text is made from the rest.
std::optional<domain::ContentBlock> WorkflowBlock(AgentCore& core, const wa::PureContextPtr& ctx) {
  std::string map_id;
  if (const std::optional<domain::ActiveWorkflow> active = core.Session().ActiveWorkflow()) map_id = active->MapCardID;
  if (map_id.empty()) {
    if (!core.Mounted().CardRefEnabled(components::kWorkflowModeCard)) return std::nullopt;
    return TextBlock(goalrules::PendingWorkflowBlockText());
  }
  goalrules::WorkflowView view;
  BlockCalls calls(ctx, core.Clock());
  view.project = calls.Available();
  if (view.project) {
    bool failed = false;
    std::optional<std::string> raw = calls.CardRaw(map_id, &failed);
    // A map that answered without a usable text still counts as read, so the frontier is asked for
    // while map_raw stays unset.
    view.map_read = !failed;
    if (raw) view.map_raw = std::move(*raw);
  }
  // Set only where the project was available, so the call below has its project and planner. After
  // a failed map read the frontier is not asked for.
  if (view.map_read) {
    domain::WikiFrontierReq req;
    req.MapID = map_id;
    if (zb::Result<zs::Any> reply = calls.Call(kCallWikiFrontier, zs::Any(req))) {
      if (const auto* typed = reply->Get<domain::WikiFrontierResp>()) {
        view.frontier = typed->TaskCards;
      } else if (std::optional<BlockFrontierReply> read = context::DecodeReply<BlockFrontierReply>(*reply);
                 read && read->TaskCards) {
        view.frontier = std::move(read->TaskCards);
      }
    }
  }
  return TextBlock(goalrules::ActiveWorkflowBlockText(map_id, view));
}

std::optional<domain::ContentBlock> TaskBoardBlock(AgentCore& core) {
  std::vector<domain::TurnTask> tasks;
  // The lambda returns the list by value, so the text is made from a copy after the read has
  // ended, and later changes to the tasks do not touch it.
  tasks = core.Session().Read(
      [](const session::SessionRecord& rec, const session::DocumentState&) { return rec.Raw().Tasks; });
  std::optional<std::string> text = goalrules::TaskBoardText(tasks);
  if (!text) return std::nullopt;
  return TextBlock(std::move(*text));
}

}  // namespace work_blocks

std::optional<domain::ContentBlock> BuildGoalBlock(AgentCore& core, const wa::PureContextPtr& ctx) {
  std::optional<domain::SessionGoal> goal;
  // The turns' chunks, shared rather than copied.
  session::SharedList<domain::Turn> turns;
  // Only the state is taken inside the read; the project calls and the text making come after it,
  // so the session is not held while the project answers. The turns are taken only for an unbound
  // goal, since the bound-task text does not use them.
  core.Session().Read([&](const session::SessionRecord& rec, const session::DocumentState&) {
    goal = rec.Raw().Goal;
    if (goal && goal->BoundTaskCardID.empty()) turns = rec.SharedTurns().Turns;
  });
  if (!goal) return std::nullopt;
  if (!goal->BoundTaskCardID.empty()) return wb::BoundTaskGoalBlock(core, ctx, *goal);
  std::optional<std::string> text = goalrules::GoalBlockText(*goal, turns, wb::Prompts());
  if (!text) return std::nullopt;
  return wb::TextBlock(std::move(*text));
}

std::vector<domain::ContentBlock> BuildWorkBlocks(AgentCore& core, const wa::PureContextPtr& ctx) {
  std::vector<domain::ContentBlock> out;
  // The elements of a braced list are evaluated from left to right, so the blocks are built one
  // after another and keep the order goal, workflow, task board. Each has its own budget, so two
  // slow project reads can add up to about 30 s.
  for (std::optional<domain::ContentBlock> block :
       {BuildGoalBlock(core, ctx), wb::WorkflowBlock(core, ctx), wb::TaskBoardBlock(core)}) {
    if (block) out.push_back(std::move(*block));
  }
  return out;
}

}  // namespace quillnest::agent
