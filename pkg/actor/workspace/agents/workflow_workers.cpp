// The workers of a workflow: a temporary agent spawned for one task card
// of its owner's map ("workspace.agent_spawn_assign": the card claimed, a
// child worktree off the owner's, the card's body as the worker's goal),
// a card handed to an agent that is there already ("workspace.agent_assign"),
// the owner's review of the worker's result ("workspace.agent_review":
// approved, the worker's branch lands in the owner's worktree, the card is
// done and the worker goes; rejected, the card is back at work, the
// worker's worktree is rebased onto the owner's and the worker resumes
// with the feedback), and a map started on an existing agent
// ("workspace.workflow_start": loaded, its workflow activated, its first
// orchestration turn begun).
//
// Who may act on a worker is decided here, where the action happens: the
// owner agent that spawned it (its id the runtime's caller), or a person
// of the developer role or higher from the page.
#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/workspace/agents/agents_wing.h"
#include "pkg/actor/workspace/core/names.h"
#include "pkg/actor/workspace/core/peer_calls.h"
#include "pkg/actor/workspace/core/workspace_core.h"
#include "pkg/actor/workspace/kinds/kinds_wing.h"
#include "pkg/cards/cardstore_data.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/actor/workspace/projects/projects_wing.h"
#include "pkg/domain/gen/project_part2.h"
#include "pkg/domain/gen/project_part3.h"
#include "pkg/domain/gen/project_wiki_part1.h"
#include "pkg/domain/gen/project_wiki_part3.h"
#include "pkg/domain/gen/project_wiki_part4.h"
#include "pkg/domain/gen/workspace_workflow.h"
#include "pkg/panicprobe/guard.h"
#include "pkg/policy/roles.h"
#include "wendrel/actor/planner.h"
#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/id/actor_id.h"
#include "zarvo/base/text.h"

namespace quillnest::workspace {

namespace zb = zarvo::base;
using zb::Result;
using zb::Status;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;

namespace {

constexpr std::string_view kSpawnAssign = "workspace.agent_spawn_assign";
constexpr std::string_view kReview = "workspace.agent_review";
constexpr std::string_view kAssign = "workspace.agent_assign";
constexpr std::string_view kWorkflowStart = "workspace.workflow_start";

constexpr std::string_view kCallClaimTaskCard = "project.wiki_claim_task_card";
constexpr std::string_view kCallSetStatus = "project.wiki_set_status";
constexpr std::string_view kCallWorktreeCreate = "project.worktree_create";
constexpr std::string_view kCallWorktreeList = "project.worktree_list";
constexpr std::string_view kCallWorktreeBoundCheck = "project.worktree_bound_check";
constexpr std::string_view kCallWorktreeDiscardByID = "project.worktree_discard_by_id";
constexpr std::string_view kCallMergeToParent = "project.worktree_merge_to_parent";
constexpr std::string_view kCallRebaseToParent = "project.worktree_rebase_to_parent";
constexpr std::string_view kCallVerifyMerged = "project.worktree_verify_merged_to_parent";
constexpr std::string_view kCallResumeFromReview = "internal_resume_from_review";
constexpr std::string_view kCallAssignGoal = "internal_assign_goal";
constexpr std::string_view kCallAgentWorkflowStart = "workflow_start";
constexpr std::string_view kCallChatSubmit = "chat_submit";

// The owner's first orchestration turn once its map is active.
constexpr std::string_view kWorkflowKickoff =
    "Start workflow map {}: read the frontier, orchestrate the task cards and drive them to done.";

constexpr std::string_view kStatusDoing = "doing";
constexpr std::string_view kStatusDone = "done";
constexpr std::string_view kDecisionApprove = "approve";
constexpr std::string_view kDecisionReject = "reject";

// The worker's text when the reviewer gave none, and the notes put before
// it about the worker's worktree.
constexpr std::string_view kDefaultRejection = "Your work was rejected. Please revise based on the review.";
constexpr std::string_view kNoteRebased =
    "[Your worktree was rebased onto the owner's branch HEAD; continue from there.]";
constexpr std::string_view kNoteRebaseConflict =
    "[Rebasing your worktree onto the owner's branch met conflicts and was aborted ({}); rebase and resolve them "
    "yourself before you continue.]";

// How long a project may take for one card or worktree step; a merge or a
// rebase runs git, so it gets longer.
constexpr std::chrono::seconds kProjectStepTimeout{15};
constexpr std::chrono::seconds kGitStepTimeout{60};
constexpr std::chrono::seconds kResumeTimeout{30};
// An agent's activation claims the map and may make its worktree.
constexpr std::chrono::seconds kAgentStepTimeout{60};

// The longest branch name made from a card's id.
constexpr std::size_t kBranchSlugBytes = 40;

std::string DataString(const std::map<std::string, zs::Any>& data, std::string_view key) {
  auto it = data.find(std::string(key));
  if (it == data.end()) return {};
  const std::string* text = it->second.Get<std::string>();
  return text ? std::string(zb::TrimSpace(*text)) : std::string();
}

// The card's text below its front matter.
std::string CardBody(std::string_view raw) {
  if (!raw.starts_with("---\n") && !raw.starts_with("---\r\n")) return std::string(zb::TrimSpace(raw));
  std::size_t pos = raw.find('\n') + 1;
  while (pos < raw.size()) {
    std::size_t end = raw.find('\n', pos);
    std::string_view line = raw.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (zb::TrimSpace(line) == "---") {
      return end == std::string_view::npos ? std::string() : std::string(zb::TrimSpace(raw.substr(end + 1)));
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return std::string(zb::TrimSpace(raw));
}

// A branch name git takes as it is: ASCII letters, digits and "._-/", not
// starting with "-", "." or "/", without "..", "//" or a trailing "/" or
// ".lock".
bool GitSafeBranch(std::string_view name) {
  if (name.empty() || name.size() > 200) return false;
  if (name.front() == '-' || name.front() == '.' || name.front() == '/' || name.back() == '/' || name.back() == '.') {
    return false;
  }
  if (name.find("..") != std::string_view::npos || name.find("//") != std::string_view::npos ||
      name.find("/.") != std::string_view::npos || name.ends_with(".lock")) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '/';
  });
}

// "wf-" and the card id's ASCII letters and digits, runs of anything else
// as one "-", then "-" and a number the workspace hands out once.
std::string AutoBranch(std::string_view card_id, std::uint64_t seq) {
  std::string slug;
  for (char c : card_id) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) && u < 0x80) {
      slug.push_back(static_cast<char>(std::tolower(u)));
    } else if (!slug.empty() && slug.back() != '-') {
      slug.push_back('-');
    }
    if (slug.size() >= kBranchSlugBytes) break;
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  if (slug.empty()) slug = "task";
  return fmt::format("wf-{}-{}", slug, seq);
}

// The exec kind of a card's data table "exec", trimmed; empty when it has
// none.
std::string ExecKind(std::string_view card_id, std::string_view raw) {
  const cards::CardRecord card = cards::DecodeCard(card_id, raw);
  if (!card.Data) return {};
  auto exec = card.Data->find("exec");
  if (exec == card.Data->end() || exec->second.kind != cards::DataValue::Kind::kMap) return {};
  auto kind = exec->second.map->find("kind");
  if (kind == exec->second.map->end() || kind->second.kind != cards::DataValue::Kind::kString) return {};
  return std::string(zb::TrimSpace(kind->second.text));
}

// Why an agent may not take the card up: a gate waits for the user, and
// the kinds that run a card by themselves have no executor in this
// system. Empty for a card an agent works.
std::string ExecKindRefusal(std::string_view call, std::string_view card_id, std::string_view raw) {
  const std::string kind = ExecKind(card_id, raw);
  if (kind.empty() || kind == "worker_task") return {};
  if (kind == "gate") {
    return fmt::format(
        "{}: task card {} is a gate: it waits for the user's workspace.gate_approve or "
        "workspace.gate_reject, not for an agent",
        call, zb::Quote(card_id));
  }
  return fmt::format(
      "{}: task card {} has exec kind {}, which runs without an agent; this system has no executor "
      "for it, so the card cannot run",
      call, zb::Quote(card_id), zb::Quote(kind));
}

// The worker kind a card's category calls for; empty for a category the
// owner works itself.
std::string KindForCategory(std::string_view category) {
  if (category == "research") return {};
  if (category == "review") return "reviewer";
  if (category == "explore") return "scout";
  return "worker";
}

// A call to a project or an agent, its reply as Resp; failures name the
// call and carry the callee's error.
template <class Resp>
Result<Resp> AskProject(const wa::PureContextPtr& ctx, const wa::RefPtr& project, std::string_view call_id,
                        const zs::Any& payload, std::chrono::seconds limit) {
  bool sent = false;
  Result<zs::Any> reply = CallWithin(ctx, project, call_id, payload, limit, sent);
  if (!sent) return zb::Fail(fmt::format("{} not available: {}", call_id, reply.error().Text()));
  if (!reply) return zb::Fail(zb::Wrapf(reply.error(), "{}: {}", call_id, reply.error()));
  if (reply->IsNil()) return Resp{};
  Result<Resp> out = ReplyValue<Resp>(*reply);
  if (!out) return zb::Fail(zb::Wrapf(out.error(), "{}: unexpected reply: {}", call_id, out.error()));
  return out;
}

// The id of the worktree the agent `actor_id` is bound to in the project;
// empty when it is bound to none.
Result<std::string> BoundWorktreeID(const wa::PureContextPtr& ctx, const wa::RefPtr& project,
                                    const std::string& actor_id) {
  Result<domain::ProjectWorktreeBoundCheckResp> bound = AskProject<domain::ProjectWorktreeBoundCheckResp>(
      ctx, project, kCallWorktreeBoundCheck, domain::ProjectWorktreeBoundCheckReq{actor_id}, kProjectStepTimeout);
  if (!bound) return zb::Fail(bound.error());
  if (!bound->Bound || bound->WorktreePath.empty()) return std::string();
  Result<domain::ProjectWorktreeListResp> listed = AskProject<domain::ProjectWorktreeListResp>(
      ctx, project, kCallWorktreeList, domain::ProjectWorktreeListReq{}, kProjectStepTimeout);
  if (!listed) return zb::Fail(listed.error());
  for (const domain::ProjectWorktree& w : listed->Worktrees) {
    if (w.Path == bound->WorktreePath) return w.ID;
  }
  return std::string();
}

Status SetCardStatus(const wa::PureContextPtr& ctx, const wa::RefPtr& project, const std::string& card_id,
                     std::string_view status, std::string_view expected) {
  domain::WikiSetStatusReq req;
  req.ID = card_id;
  req.Status = std::string(status);
  req.ExpectedStatus = std::string(expected);
  Result<domain::WikiSetStatusResp> set =
      AskProject<domain::WikiSetStatusResp>(ctx, project, kCallSetStatus, req, kProjectStepTimeout);
  if (!set) return zb::Fail(set.error());
  return {};
}

wa::RefPtr LookupActor(const wa::PureContextPtr& ctx, std::string_view actor_id) {
  Result<wendrel::id::ActorID> id = wendrel::id::Parse(actor_id);
  return id ? ctx->LookupID(*id) : nullptr;
}

// Sent without waiting for the answer: the worker takes the feedback on
// its own lane and may run a long turn with it. The call's deadline is
// released once it settles.
void SendWithoutWaiting(const wa::PureContextPtr& ctx, const wa::RefPtr& target, std::string_view call_id,
                        zs::Any payload) {
  wa::PlannerPtr planner = ctx->Planner();
  if (!planner || !target) return;
  auto [bounded, release] = wc::WithTimeout(ctx->Lifecycle(), kResumeTimeout, *ctx->Clock());
  planner->Call(bounded, target, call_id, std::move(payload))
      .AsCallback([release = std::move(release)](zb::Result<zs::Any>) mutable { release(); });
}

// A task card claimed for an agent: moved from "backlog" or "todo" to
// "doing" by the project's compare-and-set, the one step two claims of one
// card cannot both pass. A card no agent takes up (a gate, or a kind that
// runs by itself) is given back at once and refused. The caller gives the
// card back with GiveBack when a later step fails.
class TaskCardClaim {
 public:
  static Result<TaskCardClaim> Take(const wa::PureContextPtr& ctx, const wa::RefPtr& project, std::string_view call,
                                    const std::string& card_id) {
    domain::WikiClaimTaskCardReq req;
    req.ID = card_id;
    req.Status = std::string(kStatusDoing);
    req.ExpectedStatuses = {"backlog", "todo"};
    Result<domain::WikiClaimTaskCardResp> claimed =
        AskProject<domain::WikiClaimTaskCardResp>(ctx, project, kCallClaimTaskCard, req, kProjectStepTimeout);
    if (!claimed) return zb::Fail(zb::Wrapf(claimed.error(), "{}: {}", call, claimed.error()));
    TaskCardClaim claim(ctx, project, call, card_id, std::move(*claimed));
    if (const std::string refusal = ExecKindRefusal(call, card_id, claim.card_.Raw); !refusal.empty()) {
      claim.GiveBack();
      return zb::Fail(refusal);
    }
    return claim;
  }

  // The claimed card as the project saved it.
  const domain::WikiClaimTaskCardResp& Card() const { return card_; }

  // Puts the card back in the status it had before the claim, if it is
  // still "doing"; a failure is only logged, the caller's own failure
  // being the one to report.
  void GiveBack() const {
    if (Status st = SetCardStatus(ctx_, project_, card_id_, card_.PreviousStatus, kStatusDoing); !st) {
      ctx_->Logger()->Warn(
          fmt::format("workspace: {} could not give the task card back", call_.substr(kCallPrefix.size())),
          {"card", card_id_, "error", st.error().Text()});
    }
  }

 private:
  static constexpr std::string_view kCallPrefix = "workspace.";

  TaskCardClaim(wa::PureContextPtr ctx, wa::RefPtr project, std::string_view call, std::string card_id,
                domain::WikiClaimTaskCardResp card)
      : ctx_(std::move(ctx)),
        project_(std::move(project)),
        call_(call),
        card_id_(std::move(card_id)),
        card_(std::move(card)) {}

  wa::PureContextPtr ctx_;
  wa::RefPtr project_;
  std::string_view call_;  // one of this file's call ids, which live for the program
  std::string card_id_;
  domain::WikiClaimTaskCardResp card_;
};

}  // namespace

// Spawn and assign -------------------------------------------------------------------

Result<domain::WorkspaceAgentSpawnAssignResp> AgentsWing::HandleAgentSpawnAssign(
    const wa::PureContextPtr& ctx, const domain::WorkspaceAgentSpawnAssignReq& req) {
  const std::string to(zb::TrimSpace(req.To));
  const std::string card_id(zb::TrimSpace(req.BoundTaskCardID));
  if (to.empty()) return zb::Fail(fmt::format("{}: To is required", kSpawnAssign));
  if (zb::TrimSpace(req.AgentKind).empty()) return zb::Fail(fmt::format("{}: AgentKind is required", kSpawnAssign));
  if (card_id.empty()) return zb::Fail(fmt::format("{}: BoundTaskCardId is required", kSpawnAssign));
  if (Status st = ValidateNameSegment(kSpawnAssign, to); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "{}: {}", kSpawnAssign, st.error()));
  }
  const std::string branch_asked(zb::TrimSpace(req.WorktreeBranch));
  if (!branch_asked.empty() && !GitSafeBranch(branch_asked)) {
    return zb::Fail(fmt::format("{}: WorktreeBranch {} is not a git-safe ASCII branch name", kSpawnAssign,
                                zb::Quote(branch_asked)));
  }

  // The owner: the agent that asks, as the runtime knows it. A person may
  // spawn a worker for a project of their own choosing, without an owner.
  const std::string caller = CallerOf(ctx);
  const bool person = static_cast<bool>(policy::RequireDeveloper(ctx->Identity().Role.Text()));
  std::optional<domain::AgentRef> owner;
  if (!req.CallerAgentID.empty() || !person) {
    if (req.CallerAgentID.empty()) return zb::Fail(fmt::format("{}: CallerAgentId is required", kSpawnAssign));
    if (caller != req.CallerAgentID) {
      return zb::Fail(fmt::format("{}: caller {} is not agent {}", kSpawnAssign, caller, req.CallerAgentID));
    }
    owner = core_.FindAgent([&](const domain::AgentRef& a) { return a.ActorID == req.CallerAgentID; });
    if (owner && owner->DeletionStatus == kAgentDeleting) owner.reset();
  }
  if (!req.CallerAgentID.empty() && !owner) {
    return zb::Fail(fmt::format("{}: caller agent {} is not registered", kSpawnAssign, zb::Quote(req.CallerAgentID)));
  }
  std::string project_id = req.ProjectID;
  if (project_id.empty() && owner) project_id = owner->ProjectID;
  if (project_id.empty()) return zb::Fail(fmt::format("{}: ProjectId is required", kSpawnAssign));
  if (owner && !owner->ProjectID.empty() && owner->ProjectID != project_id) {
    return zb::Fail(fmt::format("{}: project {} is not the caller's", kSpawnAssign, zb::Quote(project_id)));
  }
  if (auto [mount, mounted] = projects_->FindMountByActorID(project_id); !mounted || mount.System) {
    return zb::Fail(fmt::format("{}: project {} not found", kSpawnAssign, zb::Quote(project_id)));
  }
  wa::RefPtr project = LookupActor(ctx, project_id);
  if (!project) return zb::Fail(fmt::format("{}: project {} is not running", kSpawnAssign, zb::Quote(project_id)));

  Result<TaskCardClaim> claim = TaskCardClaim::Take(ctx, project, kSpawnAssign, card_id);
  if (!claim) return zb::Fail(claim.error());
  // From here on, every failure gives the card back as it was.
  const std::string category = DataString(claim->Card().Card.Data, "category");
  const std::string kind_name = KindForCategory(category);
  if (kind_name.empty()) {
    claim->GiveBack();
    return zb::Fail(fmt::format("{}: task card {} of category {} is worked by the owner, not a spawned worker",
                                kSpawnAssign, zb::Quote(card_id), zb::Quote(category)));
  }
  auto [kind, known] = kinds_->FindAgentKindConfig(kind_name);
  if (!known) {
    claim->GiveBack();
    return zb::Fail(fmt::format("{}: unknown agent kind {}", kSpawnAssign, zb::Quote(kind_name)));
  }
  std::string task = CardBody(claim->Card().Raw);
  if (task.empty()) task = card_id;

  // A coding owner works in a worktree of its own: the worker gets a child
  // of it, so that its changes reach the owner only through a merge.
  std::string child_worktree;
  if (owner) {
    Result<std::string> owner_worktree = BoundWorktreeID(ctx, project, owner->ActorID);
    if (!owner_worktree) {
      claim->GiveBack();
      return zb::Fail(zb::Wrapf(owner_worktree.error(), "{}: {}", kSpawnAssign, owner_worktree.error()));
    }
    if (!owner_worktree->empty()) {
      domain::ProjectWorktreeCreateReq create;
      create.Name = branch_asked.empty() ? AutoBranch(card_id, child_name_seq_.fetch_add(1) + 1) : branch_asked;
      create.ParentWorktreeID = *owner_worktree;
      create.WorkflowMapID = claim->Card().Card.Parent;
      Result<domain::ProjectWorktree> made =
          AskProject<domain::ProjectWorktree>(ctx, project, kCallWorktreeCreate, create, kGitStepTimeout);
      if (!made) {
        claim->GiveBack();
        return zb::Fail(zb::Wrapf(made.error(), "{}: create child worktree: {}", kSpawnAssign, made.error()));
      }
      child_worktree = made->ID;
    }
  }
  auto drop_worktree = [&] {
    if (child_worktree.empty()) return;
    Result<domain::ProjectWorktreeDiscardByIDResp> gone = AskProject<domain::ProjectWorktreeDiscardByIDResp>(
        ctx, project, kCallWorktreeDiscardByID, domain::ProjectWorktreeDiscardByIDReq{child_worktree, true},
        kGitStepTimeout);
    if (!gone) {
      ctx->Logger()->Warn("workspace: agent_spawn_assign could not discard the child worktree",
                          {"worktree", child_worktree, "error", gone.error().Text()});
    }
  };

  // The id and the placeholder are one edit, so no id is handed out twice.
  Result<std::string> registered = core_.EditAgents([&](AgentsEdit& e) -> Result<std::string> {
    Result<std::string> id = registry_->UniqueAgentID(e.list, kSpawnAssign, to);
    if (!id) return id;
    const std::string& spawn_name = *id;
    domain::AgentRef placeholder;
    placeholder.ID = spawn_name;
    placeholder.ProjectID = project_id;
    placeholder.DisplayName = to;
    placeholder.AgentKind = kind_name;
    placeholder.LoadState = std::string(kAgentLoading);
    placeholder.Status = "idle";
    if (owner) placeholder.ParentAgentID = owner->ActorID;
    e.list.push_back(std::move(placeholder));
    registry_->NoteTouched(e, spawn_name);
    return id;
  });
  if (!registered) {
    drop_worktree();
    claim->GiveBack();
    return zb::Fail(registered.error());
  }
  const std::string spawn_name = std::move(*registered);
  const auto is_placeholder = [&](const domain::AgentRef& a) {
    return a.ID == spawn_name && a.ProjectID == project_id;
  };

  AgentSpawnOptions o;
  o.DisplayName = to;
  o.Primary = kind.Primary;
  o.Fast = kind.Fast;
  o.Execution = kind.Execution;
  o.Review = kind.Review;
  o.Summary = kind.Summary;
  o.WorktreeID = child_worktree;
  o.PermissionMode = registry_->PermissionModePreference();
  if (owner) o.ParentAgentID = owner->ActorID;
  domain::AgentInternalAssignGoalReq goal;
  goal.Condition = task;
  goal.InterpretedGoal = std::string(zb::TrimSpace(req.InterpretedGoal));
  goal.MaxTurns = req.MaxTurns;
  goal.BoundTaskCardID = card_id;
  o.Goal = goal;
  Result<domain::AgentRef> spawned = registry_->SpawnAgentViaProject(ctx, project_id, spawn_name, kind_name, o);
  if (!spawned) {
    (void)core_.EraseAgent(is_placeholder);
    drop_worktree();
    claim->GiveBack();
    return zb::Fail(zb::Wrapf(spawned.error(), "{}: {}", kSpawnAssign, spawned.error()));
  }
  domain::AgentModeState mode;
  mode.BoundTaskCardID = card_id;
  spawned->Mode = mode;
  if (Status st = registry_->ReplacePlaceholder(ctx, kSpawnAssign, spawn_name, *spawned, is_placeholder); !st) {
    return zb::Fail(st.error());
  }
  return domain::WorkspaceAgentSpawnAssignResp{.AgentActorID = spawned->ActorID,
                                               .DisplayName = spawned->DisplayName,
                                               .Goal = goal.InterpretedGoal.empty() ? task : goal.InterpretedGoal};
}

// Review -----------------------------------------------------------------------------

Result<domain::WorkspaceAgentReviewResp> AgentsWing::HandleAgentReview(const wa::PureContextPtr& ctx,
                                                                       const domain::WorkspaceAgentReviewReq& req) {
  if (req.AgentActorID.empty()) return zb::Fail(fmt::format("{}: AgentActorId is required", kReview));
  const std::string decision(zb::TrimSpace(req.Decision));
  if (decision != kDecisionApprove && decision != kDecisionReject) {
    return zb::Fail(fmt::format("{}: Decision must be approve or reject, got {}", kReview, zb::Quote(req.Decision)));
  }
  // By actor id first, else by id: one view, so both look at one registry.
  const std::optional<domain::AgentRef> worker =
      core_.ReadAgents([&](const AgentsView& v) -> std::optional<domain::AgentRef> {
        auto it = std::find_if(v.list.begin(), v.list.end(),
                               [&](const domain::AgentRef& a) { return a.ActorID == req.AgentActorID; });
        if (it == v.list.end()) {
          it = std::find_if(v.list.begin(), v.list.end(),
                            [&](const domain::AgentRef& a) { return a.ID == req.AgentActorID; });
        }
        if (it == v.list.end() || it->DeletionStatus == kAgentDeleting) return std::nullopt;
        return *it;
      });
  if (!worker) return zb::Fail(fmt::format("{}: agent {} not found", kReview, zb::Quote(req.AgentActorID)));

  // An agent reviews only the workers it spawned; a person reviews any.
  const std::string caller = CallerOf(ctx);
  const bool person = req.CallerAgentID.empty() && policy::RequireDeveloper(ctx->Identity().Role.Text());
  if (!person) {
    if (req.CallerAgentID.empty()) return zb::Fail(fmt::format("{}: CallerAgentId is required", kReview));
    if (caller != req.CallerAgentID) {
      return zb::Fail(fmt::format("{}: caller {} is not agent {}", kReview, caller, req.CallerAgentID));
    }
    if (worker->ParentAgentID != caller) {
      return zb::Fail(
          fmt::format("{}: agent {} is not a worker of caller {}", kReview, zb::Quote(req.AgentActorID), caller));
    }
  }
  const std::string owner_id = worker->ParentAgentID;
  std::string card_id = req.TaskCardID;
  if (card_id.empty() && worker->Mode) card_id = worker->Mode->BoundTaskCardID;
  if (card_id.empty()) return zb::Fail(fmt::format("{}: agent {} has no bound task card", kReview, worker->ActorID));
  wa::RefPtr project = LookupActor(ctx, worker->ProjectID);
  if (!project) {
    return zb::Fail(fmt::format("{}: project {} is not running", kReview, zb::Quote(worker->ProjectID)));
  }

  // The two worktrees, where there are any: a non-coding workflow has none.
  std::string child_worktree, owner_worktree;
  if (!worker->ActorID.empty()) {
    Result<std::string> child = BoundWorktreeID(ctx, project, worker->ActorID);
    if (!child) return zb::Fail(zb::Wrapf(child.error(), "{}: {}", kReview, child.error()));
    child_worktree = std::move(*child);
  }
  if (!owner_id.empty()) {
    Result<std::string> parent = BoundWorktreeID(ctx, project, owner_id);
    if (!parent) return zb::Fail(zb::Wrapf(parent.error(), "{}: {}", kReview, parent.error()));
    owner_worktree = std::move(*parent);
  }
  const bool worktrees = !child_worktree.empty() && !owner_worktree.empty();

  domain::WorkspaceAgentReviewResp resp;
  resp.AgentActorID = worker->ActorID;
  resp.TaskCardID = card_id;
  if (decision == kDecisionApprove) {
    if (worktrees && person) {
      // From the page nobody has merged yet: the workspace merges.
      Result<domain::ProjectWorktreeMergeToParentResp> merged = AskProject<domain::ProjectWorktreeMergeToParentResp>(
          ctx, project, kCallMergeToParent, domain::ProjectWorktreeMergeToParentReq{child_worktree, owner_worktree},
          kGitStepTimeout);
      if (!merged) return zb::Fail(zb::Wrapf(merged.error(), "{}: {}", kReview, merged.error()));
    } else if (worktrees) {
      // The owner merges the branch itself, resolving what conflicts; the
      // review only checks that it did, then cleans the child up.
      Result<domain::ProjectWorktreeVerifyMergedResp> verified = AskProject<domain::ProjectWorktreeVerifyMergedResp>(
          ctx, project, kCallVerifyMerged, domain::ProjectWorktreeVerifyMergedReq{child_worktree, owner_worktree},
          kGitStepTimeout);
      if (!verified) return zb::Fail(zb::Wrapf(verified.error(), "{}: {}", kReview, verified.error()));
      if (verified->Status == "not_merged") {
        return zb::Fail(fmt::format(
            "{}: the worker's branch {} is not merged into your worktree; run git merge {} in your worktree first",
            kReview, zb::Quote(verified->Branch), verified->Branch));
      }
    }
    if (Status st = SetCardStatus(ctx, project, card_id, kStatusDone, ""); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "{}: {}", kReview, st.error()));
    }
    std::vector<domain::AgentRef> subtree =
        ComputeDeletionSubtree(worker->ActorID.empty() ? worker->ID : worker->ActorID);
    if (subtree.empty()) subtree.push_back(*worker);
    CascadeDelete(ctx, subtree);
    resp.Status = std::string(kStatusDone);
    return resp;
  }

  if (Status st = SetCardStatus(ctx, project, card_id, kStatusDoing, ""); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "{}: {}", kReview, st.error()));
  }
  std::string note;
  if (worktrees) {
    Result<domain::ProjectWorktreeRebaseToParentResp> rebased = AskProject<domain::ProjectWorktreeRebaseToParentResp>(
        ctx, project, kCallRebaseToParent, domain::ProjectWorktreeRebaseToParentReq{child_worktree, owner_worktree},
        kGitStepTimeout);
    note = rebased ? std::string(kNoteRebased) : fmt::format(fmt::runtime(kNoteRebaseConflict), rebased.error().Text());
  }
  const std::string_view feedback = zb::TrimSpace(req.Feedback);
  const std::string text = note.empty()
                               ? std::string(feedback.empty() ? kDefaultRejection : feedback)
                               : fmt::format("{}\n\n{}", note, feedback.empty() ? kDefaultRejection : feedback);
  // A worker put away meanwhile is brought back to take the feedback.
  wa::RefPtr target = LookupActor(ctx, worker->ActorID);
  if (!target) {
    Result<domain::AgentRef> loaded = registry_->LoadAgentByID(ctx, worker->ID);
    if (!loaded) return zb::Fail(zb::Wrapf(loaded.error(), "{}: {}", kReview, loaded.error()));
    target = LookupActor(ctx, loaded->ActorID);
  }
  if (!target) return zb::Fail(fmt::format("{}: agent {} is not running", kReview, worker->ActorID));
  domain::AgentInternalResumeFromReviewReq resume;
  resume.Feedback = text;
  Result<std::string> json = zarvo::transport::MarshalJSON(resume);
  if (!json) return zb::Fail(zb::Wrapf(json.error(), "{}: {}", kReview, json.error()));
  SendWithoutWaiting(ctx, target, kCallResumeFromReview, zs::Any(zs::Bytes(*json)));
  resp.Status = std::string(kStatusDoing);
  resp.Note = note;
  return resp;
}

// Assign ----------------------------------------------------------------------------

Result<domain::WorkspaceAgentAssignResp> AgentsWing::HandleAgentAssign(const wa::PureContextPtr& ctx,
                                                                       const domain::WorkspaceAgentAssignReq& req) {
  const std::string card_id(zb::TrimSpace(req.TaskCardID));
  if (req.AgentActorID.empty() || card_id.empty()) {
    return zb::Fail(fmt::format("{}: AgentActorId and TaskCardId are required", kAssign));
  }
  auto [target, found] = registry_->FindAgentRef(req.AgentActorID);
  if (!found || target.DeletionStatus == kAgentDeleting) {
    return zb::Fail(fmt::format("{}: agent {} not found", kAssign, zb::Quote(req.AgentActorID)));
  }
  // An owner hands work to its own workers; a person to any agent.
  const bool person = req.CallerAgentID.empty() && policy::RequireDeveloper(ctx->Identity().Role.Text());
  if (!person) {
    const std::string caller = CallerOf(ctx);
    if (req.CallerAgentID.empty()) return zb::Fail(fmt::format("{}: CallerAgentId is required", kAssign));
    if (caller != req.CallerAgentID) {
      return zb::Fail(fmt::format("{}: caller {} is not agent {}", kAssign, caller, req.CallerAgentID));
    }
    if (target.ParentAgentID != caller) {
      return zb::Fail(
          fmt::format("{}: agent {} is not a worker of caller {}", kAssign, zb::Quote(req.AgentActorID), caller));
    }
  }
  if (target.ProjectID.empty()) {
    return zb::Fail(fmt::format("{}: agent {} works in no project", kAssign, zb::Quote(req.AgentActorID)));
  }
  wa::RefPtr project = LookupActor(ctx, target.ProjectID);
  if (!project) return zb::Fail(fmt::format("{}: project {} is not running", kAssign, zb::Quote(target.ProjectID)));

  Result<TaskCardClaim> claim = TaskCardClaim::Take(ctx, project, kAssign, card_id);
  if (!claim) return zb::Fail(claim.error());
  // An agent put away is brought back to take the goal.
  Result<domain::AgentRef> loaded = registry_->LoadAgentByID(ctx, target.ID);
  wa::RefPtr agent = loaded ? LookupActor(ctx, loaded->ActorID) : nullptr;
  if (!agent) {
    claim->GiveBack();
    return zb::Fail(fmt::format("{}: agent {} could not be loaded: {}", kAssign, zb::Quote(req.AgentActorID),
                                loaded ? std::string("no actor") : loaded.error().Text()));
  }
  std::string task = CardBody(claim->Card().Raw);
  if (task.empty()) task = card_id;
  domain::AgentInternalAssignGoalReq goal;
  goal.Condition = task;
  goal.InterpretedGoal = std::string(zb::TrimSpace(req.InterpretedGoal));
  goal.MaxTurns = req.MaxTurns;
  goal.BoundTaskCardID = card_id;
  Result<domain::AgentInternalAssignGoalResp> taken =
      AskProject<domain::AgentInternalAssignGoalResp>(ctx, agent, kCallAssignGoal, goal, kAgentStepTimeout);
  if (!taken) {
    claim->GiveBack();
    return zb::Fail(zb::Wrapf(taken.error(), "{}: {}", kAssign, taken.error()));
  }
  core_.EditAgents([&](AgentsEdit& e) {
    auto it = std::find_if(e.list.begin(), e.list.end(), [&](const domain::AgentRef& a) { return a.ID == target.ID; });
    if (it == e.list.end()) return;
    if (!it->Mode) it->Mode = domain::AgentModeState{};
    it->Mode->BoundTaskCardID = card_id;
    registry_->NoteTouched(e, it->ID);
  });
  sources_.SaveAll();
  sources_.EmitAgentsChanged(ctx);
  return domain::WorkspaceAgentAssignResp{.AgentActorID = agent->ID().String(),
                                          .TaskCardID = card_id,
                                          .Goal = goal.InterpretedGoal.empty() ? task : goal.InterpretedGoal};
}

// Workflow start ----------------------------------------------------------------------

Result<domain::WorkspaceWorkflowStartResp> AgentsWing::HandleWorkflowStart(
    const wa::PureContextPtr& ctx, const domain::WorkspaceWorkflowStartReq& req) {
  const std::string map_id(zb::TrimSpace(req.MapCardID));
  if (req.AgentID.empty() || map_id.empty()) {
    return zb::Fail(fmt::format("{}: AgentId and MapCardId are required", kWorkflowStart));
  }
  auto [target, found] = registry_->FindAgentRef(req.AgentID);
  if (!found || target.DeletionStatus == kAgentDeleting) {
    return zb::Fail(fmt::format("{}: agent {} not found", kWorkflowStart, zb::Quote(req.AgentID)));
  }
  // A person starts a workflow on any agent; an agent on itself or on one
  // it spawned.
  if (!policy::RequireDeveloper(ctx->Identity().Role.Text())) {
    const std::string caller = CallerOf(ctx);
    if (caller.empty() || (caller != target.ActorID && caller != target.ParentAgentID)) {
      return zb::Fail(fmt::format("{}: caller {} may not start a workflow on agent {}", kWorkflowStart,
                                  caller.empty() ? std::string("(none)") : caller, zb::Quote(req.AgentID)));
    }
  }
  Result<domain::AgentRef> loaded = registry_->LoadAgentByID(ctx, target.ID);
  if (!loaded) return zb::Fail(zb::Wrapf(loaded.error(), "{}: {}", kWorkflowStart, loaded.error()));
  wa::RefPtr agent = LookupActor(ctx, loaded->ActorID);
  if (!agent) return zb::Fail(fmt::format("{}: agent {} is not running", kWorkflowStart, zb::Quote(req.AgentID)));
  // The agent's activation claims the map's ownership (and its worktree for
  // a coding map); refused, nothing is started.
  domain::AgentWorkflowStartReq start;
  start.MapCardID = map_id;
  Result<domain::AgentWorkflowStartResp> active =
      AskProject<domain::AgentWorkflowStartResp>(ctx, agent, kCallAgentWorkflowStart, start, kAgentStepTimeout);
  if (!active) return zb::Fail(zb::Wrapf(active.error(), "{}: {}", kWorkflowStart, active.error()));
  domain::AgentChatSubmitReq kickoff;
  kickoff.Text = fmt::format(fmt::runtime(kWorkflowKickoff), zb::Quote(map_id));
  Result<domain::AgentChatSubmitResp> submitted =
      AskProject<domain::AgentChatSubmitResp>(ctx, agent, kCallChatSubmit, kickoff, kAgentStepTimeout);
  if (!submitted) {
    return zb::Fail(zb::Wrapf(submitted.error(), "{}: the workflow is active but its first turn did not start: {}",
                              kWorkflowStart, submitted.error()));
  }
  return domain::WorkspaceWorkflowStartResp{.AgentActorID = loaded->ActorID, .MapCardID = map_id};
}

void AgentsWing::AddWorkerHandlers(HandlerMap& h) {
  h.emplace(kAssign,
            [this](const wa::PureContextPtr& c,
                   domain::WorkspaceAgentAssignReq req) -> Result<domain::WorkspaceAgentAssignResp> {
              return panicprobe::Guard(c, kAssign, req, [&]() -> Result<domain::WorkspaceAgentAssignResp> {
                return HandleAgentAssign(c, req);
              });
            });
  h.emplace(kWorkflowStart,
            [this](const wa::PureContextPtr& c,
                   domain::WorkspaceWorkflowStartReq req) -> Result<domain::WorkspaceWorkflowStartResp> {
              return panicprobe::Guard(c, kWorkflowStart, req, [&]() -> Result<domain::WorkspaceWorkflowStartResp> {
                return HandleWorkflowStart(c, req);
              });
            });
  h.emplace(kSpawnAssign,
            [this](const wa::PureContextPtr& c,
                   domain::WorkspaceAgentSpawnAssignReq req) -> Result<domain::WorkspaceAgentSpawnAssignResp> {
              return panicprobe::Guard(c, kSpawnAssign, req, [&]() -> Result<domain::WorkspaceAgentSpawnAssignResp> {
                return HandleAgentSpawnAssign(c, req);
              });
            });
  h.emplace(kReview,
            [this](const wa::PureContextPtr& c,
                   domain::WorkspaceAgentReviewReq req) -> Result<domain::WorkspaceAgentReviewResp> {
              return panicprobe::Guard(c, kReview, req, [&]() -> Result<domain::WorkspaceAgentReviewResp> {
                return HandleAgentReview(c, req);
              });
            });
}

}  // namespace quillnest::workspace
