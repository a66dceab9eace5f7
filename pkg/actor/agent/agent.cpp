// The agent actor's construction over its core and the public components
// it declares, read from the copy the core's last snapshot build published.
#include "pkg/actor/agent/agent.h"

#include <cassert>
#include <chrono>
#include <mutex>
#include <utility>

#include "pkg/actor/agent/memory/memory_wing.h"
#include "pkg/actor/agent/core/core_calls.h"
#include "pkg/actor/agent/core/stats.h"
#include "pkg/actor/agent/coordinator/coordinator_wing.h"
#include "pkg/actor/agent/coordinator/guidance.h"
#include "pkg/actor/agent/chat/chat_reads.h"
#include "pkg/actor/agent/chat/chat_wing.h"
#include "pkg/actor/agent/dispatch/dispatch_stream.h"
#include "pkg/actor/agent/interact/confirmations.h"
#include "pkg/actor/agent/run/run_host.h"
#include "pkg/actor/agent/run/run_wing.h"
#include "pkg/actor/agent/run/turn_request.h"
#include "pkg/actor/agent/compaction/compact_turn.h"
#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/config/config_wing.h"
#include "pkg/actor/agent/debug/debug_wing.h"
#include "pkg/actor/agent/goal/goal_wing.h"
#include "pkg/actor/agent/plans/plans_wing.h"
#include "pkg/actor/agent/run/turn_rules.h"
#include "pkg/actor/agent/run/turn_services.h"
#include "pkg/actor/agent/tasks/tasks_wing.h"
#include "pkg/actor/agent/workflows/workflows_wing.h"
#include "pkg/actor/agent/core/project_calls.h"
#include "pkg/actor/agent/goalrules/goal_rules.h"
#include "pkg/actor/agent/core/system_step.h"
#include "pkg/actor/agent/handoffs/handoffs_wing.h"
#include "pkg/actor/agent/media/media_wing.h"
#include "pkg/actor/agent/skills/skills_wing.h"
#include "pkg/actor/agent/goalrules/plan_approval.h"
#include "pkg/topology/provider.h"
#include "pkg/actor/agent/context/layout.h"
#include "pkg/actor/agent/context/prompt_components.h"
#include "pkg/actor/agent/context/prompt_context.h"
#include "pkg/actor/agent/context/turn_start.h"
#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/actor/agent/session/diagnostics.h"
#include "pkg/actor/agent/request/tool_surface.h"
#include "pkg/actor/agent/routes/route_order.h"
#include "pkg/actor/agent/turn/turn_engine.h"
#include "pkg/actor/agent/tools/local_callables.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/projection/snapshot.h"

namespace quillnest::agent {

namespace {

namespace wp = wendrel::projection;
namespace wa = wendrel::actor;

constexpr std::string_view kErrTitleNoPlanner = "planner unavailable";

// A delegated child is a child whatever the identity says, and is named
// from its kind's table, not by its spawner.
session::Identity IdentityOf(Actor::Config& config) {
  // Moves the identity out of the config, so config.identity must not be read after this call.
  // config.child is only tested here and stays in place for the children wing, which takes it over
  // later in the constructor.
  session::Identity id = std::move(config.identity);
  if (config.child) {
    id.child = true;
    id.display_name = children::PickChildDisplayName(id.kind);
  }
  return id;
}

// The answer's status: the store's refusal when there was one.
zarvo::base::Status NotSaved(const std::optional<zarvo::base::Error>& refusal) {
  // The wings report a failed save as an optional error, while the run expects a status. An empty
  // optional becomes the default, successful status; a held error is copied into a failed one.
  if (refusal) return zarvo::base::Fail(*refusal);
  return {};
}

// A configured base_dir wins. With no base_dir and no store there is nothing to derive one from,
// so the empty string is returned as it is; only an empty base_dir together with a store goes on
// to ask the session storage.
std::string BaseDir(const Actor::Config& config) {
  if (!config.base_dir.empty() || !config.store) return config.base_dir;
  return session::SessionStorage::StoreBaseDir(*config.store, config.actor_data_dir);
}

// A component read from the published copy; `field` picks its value.
template <class T, class Pick>
wp::DeclaredComponent PublishedComponent(std::string name, const AgentCore* actor,
                                         std::uint64_t (*counter)(const AgentCore*), Pick pick) {
  // Both lambdas keep the bare actor pointer, so the component must not be read once the actor is
  // gone. Snapshot and Changes each go back to the actor when called; nothing is captured from the
  // published copy at the time of declaration.
  return wp::DeclaredComponent{
      .Name = std::move(name),
      .Visibility = wa::kVisibilityPublic,
      .Snapshot = [actor, pick]() -> zarvo::base::Result<zarvo::schema::Any> {
        // The local shared pointer keeps this copy alive until the value has been made, even if a
        // newer build is published in the meantime.
        std::shared_ptr<const PublicComponents> pub = actor->Published();
        if (!pub) {
          // Before the first publication a reader gets a default value of the declared type, such
          // as an empty string or a zero revision, rather than an error.
          const T empty{};
          return wp::SnapshotValue(zarvo::schema::TypeOf<T>(), &empty);
        }
        // The address is taken straight from what pick returns, so pick has to return a reference
        // into the copy. That is why the lambdas in Components spell out const auto& as their
        // return type: a plain auto would return a temporary, whose address cannot be taken.
        return wp::SnapshotValue(zarvo::schema::TypeOf<T>(), &pick(*pub));
      },
      .Changes = [actor, counter] { return counter(actor); },
      .Type = zarvo::schema::TypeOf<T>(),
  };
}

// The session component: the records are held in chunks, so its value is
// made as one domain::Session only when a reader takes it, which the change
// counter limits to once per change of the records.
wp::DeclaredComponent SessionComponent(const AgentCore* actor, std::uint64_t (*counter)(const AgentCore*)) {
  return wp::DeclaredComponent{
      .Name = "Session",
      .Visibility = wa::kVisibilityPublic,
      .Snapshot = [actor]() -> zarvo::base::Result<zarvo::schema::Any> {
        // Takes the published copy once, so the null test and the conversion see the same one.
        // With nothing published yet the reader gets an empty domain::Session.
        std::shared_ptr<const PublicComponents> pub = actor->Published();
        const domain::Session value = pub ? pub->Session.ToSession() : domain::Session{};
        return wp::SnapshotValue(zarvo::schema::TypeOf<domain::Session>(), &value);
      },
      .Changes = [actor, counter] { return counter(actor); },
      .Type = zarvo::schema::TypeOf<domain::Session>(),
  };
}

}  // namespace

// What the children reach of the shell.
class Actor::ChildrenSeam final : public ChildrenHost {
 public:
  // Only stores the reference. The seam is made in the middle of the actor's own construction,
  // when wings it forwards to, such as run_, may not exist yet, so they are looked up at each call
  // and must not be touched here.
  explicit ChildrenSeam(Actor& actor) : actor_(actor) {}

  // The return leg of a dream: the memory starts its child through MemorySeam::SpawnDreamer, and
  // the children hand the summary back here. The two wings meet only through these seams.
  void FinishDream(const wa::ContextPtr& ctx, std::string_view summary) override {
    actor_.memory_->FinishDream(ctx, summary);
  }
  // Starts the turn under an empty name; the message entry point is the one that passes a name of
  // its own, through ChatSeam::StartTurn.
  zarvo::base::Result<std::string> StartTurn(const wa::ContextPtr& ctx, domain::TurnInput input) override {
    return actor_.run_->StartTurnWithName(ctx, "", std::move(input));
  }
  std::string StepsText(zarvo::base::ListRef<domain::Step> steps) override { return SummarizeChildFromSteps(steps); }
  std::vector<domain::ToolSpec> ToolSurface(const wa::PureContextPtr& ctx) override {
    // No model: the tools a model brings of its own are the engine's to add.
    return actor_.run_->Request().RecomputeTurnToolSurface(ctx, "");
  }
  std::vector<std::string> AutoAllowTools(const wa::PureContextPtr& ctx) override {
    return actor_.run_->Request().TurnKindConfig(ctx).AutoAllowTools;
  }

 private:
  Actor& actor_;
};

// What the memory reaches of the shell: the core's save, slots, active turn
// and step events, the kind's role prompt, the run's prompt caches and
// pending turns, and the dreamer child.
class Actor::MemorySeam final : public AgentMemory::Host {
 public:
  explicit MemorySeam(Actor& actor) : actor_(actor) {}

  std::optional<std::pair<std::string, std::string>> RolePrompt(const wa::ContextPtr& ctx) override {
    return MemoryRolePrompt(ctx, actor_.FetchAgentKindConfig(ctx), actor_.Clock());
  }
  zarvo::base::Status Save(const wa::ContextPtr& ctx) override { return actor_.SaveDocument(ctx); }
  // Drops the cached instructions before asking for the refresh, so that the refresh does not
  // start from the old ones. The project root stays cached, as a memory change does not move it.
  void RefreshPrompt(const wa::ContextPtr& ctx) override {
    actor_.ForgetPrompt(false);
    actor_.RefreshPromptViews(ctx);
  }
  // Gives the target for the fast slot together with the unit of its first candidate. With
  // candidates A and B the unit is A; with no candidates it is nullopt, while the target is still
  // resolved from the slot.
  std::pair<wa::RefPtr, std::optional<domain::ModelUnit>> WeaveTarget(const wa::ContextPtr& ctx) override {
    const domain::ModelSlot fast = actor_.Slots().fast;
    // Has to come before ResolveTarget below, which asks the same aggregators object and would
    // otherwise answer from the references of an earlier refresh.
    actor_.TurnPreparation().aggregators.RefreshAggRefs(ctx, *actor_.Clock());
    std::optional<domain::ModelUnit> unit;
    if (!fast.Candidates.empty()) unit = fast.Candidates.front().Unit;
    return {actor_.TurnPreparation().aggregators.ResolveTarget(fast), unit};
  }
  zarvo::base::Result<std::string> SpawnDreamer(const wa::ContextPtr& ctx, std::string_view prompt) override {
    return actor_.children_->SpawnDreamChild(ctx, prompt);
  }
  std::string ActiveTurn() override { return actor_.GetActiveTurnRef(); }
  // The result of the emit is dropped on purpose of the void signature: the memory gets no word of
  // a step that could not be emitted, so it must not count on one having gone out.
  void EmitStep(const wa::ContextPtr& ctx, domain::StepEvent& event) override {
    (void)actor_.Session().EmitActorStepEvent(ctx, event);
  }
  void StartPending(const wa::ContextPtr& ctx) override { actor_.run_->MaybeAutoStartTurn(ctx); }

 private:
  Actor& actor_;
};

// What the message entry point reaches of the shell.
class Actor::ChatSeam final : public ChatShell {
 public:
  explicit ChatSeam(Actor& actor) : actor_(actor) {}

  zarvo::base::Result<std::string> StartTurn(const wa::ContextPtr& ctx, std::string_view name,
                                             domain::TurnInput input) override {
    return actor_.run_->StartTurnWithName(ctx, name, std::move(input));
  }
  zarvo::base::Status CancelTurn(const wa::ContextPtr& ctx) override { return actor_.run_->HandleTurnCancel(ctx); }
  zarvo::base::Status ClearSession(const wa::ContextPtr& ctx) override { return actor_.run_->ClearSession(ctx); }
  // Starts the dream through StartDreamWithStep, whereas the run's own request,
  // MaybeStartMemorySleep, goes through StartDream. A change to how dreams begin has to look at
  // both entries.
  bool StartDream(const wa::ContextPtr& ctx, std::string_view turn_id) override {
    return actor_.memory_->StartDreamWithStep(ctx, turn_id);
  }
  // Returns a function that captures nothing, neither this seam nor the actor. Everything it needs
  // comes from the task context it is given, so it can be run later from a task without touching
  // the actor's state directly.
  chat::TitleDelivery DeliverTitle() override {
    return [](const wa::PureContextPtr& task_ctx, const std::string& title) -> zarvo::base::Status {
      namespace zb = zarvo::base;
      // Without a planner the task has no way to call the actor, so the delivery fails with a
      // plain error before a timeout is set up.
      const wa::PlannerPtr planner = task_ctx->Planner();
      if (!planner) return zb::Fail(zb::Error(std::string(kErrTitleNoPlanner)));
      // The call's context descends from the task's lifecycle, so it ends either with the task or
      // when kTitleDeliveryLimit has passed on the task's clock, whichever comes first.
      auto [call_ctx, release] =
          wendrel::concurrency::WithTimeout(task_ctx->Lifecycle(), chat::kTitleDeliveryLimit, *task_ctx->Clock());
      // The title is set by a call the actor makes to itself, so the change arrives as an ordinary
      // kCallTitleSet request instead of being written from the task. Await holds the task until
      // the reply or the end of the context.
      zb::Result<zarvo::schema::Any> reply =
          planner->Call(call_ctx, task_ctx->Self(), chat::kCallTitleSet, zarvo::schema::Any(SetTitleReq{title}))
              .Await();
      // Released only after Await, because the call runs under this context, and before the
      // results are looked at, so that the success and failure paths both give the timeout back.
      release();
      // The reply's value is not used, so a reply that merely ends with kEOF counts as delivered.
      // Every other error is passed on to the caller.
      if (!reply && !reply.error().Is(zb::kEOF)) return zb::Fail(reply.error());
      return {};
    };
  }
  SkillsWing& Skills() override { return *actor_.skills_; }

 private:
  Actor& actor_;
};

// The run's view of the shell: each call is the shell's own, or the wing
// that holds what the run reads; the status, the mode and the routes it
// takes from the core itself.
class Actor::RunBinding final : public RunHost {
 public:
  // Like the other seams, this is built before the run wing that uses it and only keeps the
  // reference; the wings are reached when a call comes in.
  explicit RunBinding(Actor& agent) : a_(agent) {}

  domain::AgentKindConfig FetchAgentKindConfig(const wa::PureContextPtr& ctx) override {
    return a_.FetchAgentKindConfig(ctx);
  }
  void DropCachedKindConfig() override { a_.DropCachedKindConfig(); }

  // An actor without a child link reports 0, so the run has to read 0 as no limit handed down by a
  // parent link.
  std::int32_t ChildMaxIterations() const override {
    return a_.children_->Link() ? a_.children_->Link()->max_iterations : 0;
  }
  bool HasChildParent() const override { return a_.children_->HasChildParent(); }
  void TrackForkChild(const wa::ContextPtr& ctx, std::string_view tool_use_id, std::string_view child_id) override {
    a_.children_->TrackForkChild(ctx, tool_use_id, child_id);
  }
  zarvo::base::Result<zarvo::base::Time> ChildLiveness(const wa::ContextPtr& ctx,
                                                       std::string_view tool_use_id) override {
    return a_.children_->ChildLiveness(ctx, tool_use_id);
  }
  void CancelChild(const wa::ContextPtr& ctx, std::string_view tool_use_id) override {
    a_.children_->CancelChild(ctx, tool_use_id);
  }
  void ReportChildDiagnostic(const wa::ContextPtr& ctx, const domain::OracleReportDiagnosticReq& report) override {
    a_.children_->ReportChildDiagnostic(ctx, report);
  }
  void TerminateSelf(const wa::ContextPtr& ctx) override { a_.children_->TerminateSelf(ctx); }
  void CancelDream(const wa::ContextPtr& ctx, std::string_view text) override { a_.memory_->CancelDream(ctx, text); }
  std::optional<zarvo::base::Status> AnswerChildAsk(const wa::ContextPtr& ctx, std::string_view answers,
                                                    std::string_view request_id) override {
    return a_.children_->AnswerChildAsk(ctx, answers, request_id);
  }

  // In this and the other three Resolve calls the status depends on not_saved alone. A declined
  // answer that was stored therefore returns success just as an accepted one does; a failure means
  // that the store refused the result.
  zarvo::base::Status ResolveGoalSubmit(const wa::ContextPtr& ctx, std::string_view answer) override {
    return NotSaved(a_.goal_->ResolveGoalSubmit(ctx, answer).not_saved);
  }
  zarvo::base::Status ResolvePlanApproval(const wa::ContextPtr& ctx, std::string_view answer) override {
    return NotSaved(a_.plans_->ResolvePlanApproval(ctx, answer).not_saved);
  }
  zarvo::base::Status ResolveWorkflowStart(const wa::ContextPtr& ctx, std::string_view answer) override {
    return NotSaved(a_.workflows_->ResolveWorkflowStart(ctx, answer).not_saved);
  }
  zarvo::base::Status ResolveGoalCardSubmit(const wa::ContextPtr& ctx, std::string_view answer) override {
    return NotSaved(a_.goal_->ResolveGoalCardSubmit(ctx, answer).not_saved);
  }

  zarvo::base::Status ValidateAssessDecision(std::string_view decision) override {
    return a_.goal_->ValidateAssessDecision(decision);
  }
  std::optional<llmclient::CostRate> CostRateFor(const wa::ContextPtr& ctx, std::string_view provider,
                                                 std::string_view model) override {
    return a_.cost_rates_->For(ctx, provider, model);
  }

  // The qualified call goes to the core's own implementation, without virtual dispatch. The same
  // holds for the two route unit calls below.
  std::vector<dispatch::DispatchTarget> ResolveTargets(const wa::PureContextPtr& ctx,
                                                       const domain::ModelSlot& slot) override {
    return a_.AgentCore::ResolveTargets(ctx, slot);
  }
  bool RecordRouteUnit(const wa::ContextPtr& ctx, const domain::ModelUnit& unit) override {
    return a_.AgentCore::RecordRouteUnit(ctx, unit);
  }
  bool DemoteFailedRouteUnit(const wa::ContextPtr& ctx, const domain::ModelUnit& unit) override {
    return a_.AgentCore::DemoteFailedRouteUnit(ctx, unit);
  }

  zarvo::base::Status ClearGoal(const wa::ContextPtr& ctx) override { return a_.goal_->ClearGoal(ctx); }
  // The step carries the text that goalrules::CompletedText makes from the reason, not the reason
  // itself, and is appended to the session under the given turn.
  void EmitGoalCompletedStep(const wa::ContextPtr& ctx, std::string_view turn_id, std::string_view reason) override {
    AppendSystemTextStep(a_.Session(), ctx, turn_id, goalrules::CompletedText(reason));
  }
  zarvo::base::Status SetCardStatus(const wa::ContextPtr& ctx, std::string_view card_id, std::string_view status,
                                    std::string_view expected, const std::vector<std::string>& evidence) override {
    return CallWikiSetStatus(ctx, card_id, status, expected, evidence, a_.Clock());
  }
  // The namespace qualifier is needed: inside this class the plain name finds this member first
  // and hides the free function that does the check.
  WorktreeCheck CheckWorktreeClean(const wa::ContextPtr& ctx) override {
    return agent::CheckWorktreeClean(ctx, AgentActorID(ctx, a_.Session().Who().actor_id), a_.Clock());
  }
  // Reads the worktree from the active workflow and the card from the goal. Either may be absent;
  // its string is then empty and the freeze is triggered all the same, so the receiving side sees
  // an empty id rather than no call.
  void FreezeReviewChangeset(const wa::ContextPtr& ctx) override {
    std::string worktree, card;
    // The two ids are copied into locals so that the trigger goes out after Read has returned, not
    // from inside its callback.
    a_.Session().Read([&](const session::SessionRecord& rec, const session::DocumentState&) {
      const domain::RawSession& raw = rec.Raw();
      if (raw.ActiveWorkflow) worktree = raw.ActiveWorkflow->WorktreeID;
      if (raw.Goal) card = raw.Goal->BoundTaskCardID;
    });
    TriggerReviewChangesetFreeze(ctx, AgentActorID(ctx, a_.Session().Who().actor_id), worktree, card, a_.Clock());
  }
  void AutoMergeWorktree(const wa::ContextPtr& ctx, std::string_view turn_id) override {
    a_.workflows_->AutoMergeWorktreeAfterGoalCompletion(ctx, turn_id);
  }

  // A memory that does not exist yet counts as not sleeping, so this question can be asked before
  // the wing is built. The calls that act on the memory make no such allowance.
  bool MemorySleeping() const override { return a_.memory_ && a_.memory_->Sleeping(); }
  bool MaybeStartMemorySleep(const wa::ContextPtr& ctx, std::string_view turn_id, bool) override {
    return a_.memory_->StartDream(ctx, turn_id);
  }

  AgentMemory& Memory() override { return *a_.memory_; }
  SkillsWing& Skills() override { return *a_.skills_; }
  // May be null when the coordinator has no guidance; callers have to test it, as
  // ClaimCoordinatorHint does.
  CoordinatorGuidance* Guidance() override { return a_.coordinator_->Guidance(); }

 private:
  Actor& a_;
};

// Members are initialised in the order the class declares them, not the order written here, and
// several entries lean on earlier ones: workflows_ and tasks_ dereference plans_, turn_services_
// takes pointers to three wings, and run_ reads children_. Keep the declarations in step with
// this. The config is emptied along the way: once its child has been moved into the children wing,
// the link has to be read through children_->Link(), as the frozen hot context does. The
// core_calls_ lambda may name run_ early because it is only followed when called.
Actor::Actor(Config config)
    : AgentCore(AgentCore::Init{
          .identity = IdentityOf(config),
          .workspace_id = std::move(config.workspace_id),
          .parent_agent_id = std::move(config.parent_agent_id),
          .extra_bundle_ids = std::move(config.extra_bundle_ids),
          .slots = std::move(config.slots),
          .clock = config.clock,
          .store = config.store,
          .base_dir = BaseDir(config),
      }),
      run_stand_in_(config.run_stand_in),
      pending_spawn_goal_(std::move(config.spawn_goal)),
      apply_spawn_goal_(std::move(config.apply_spawn_goal)),
      goal_(std::make_unique<GoalWing>(*this)),
      plans_(std::make_unique<PlansWing>(*this)),
      workflows_(std::make_unique<WorkflowsWing>(*this, *plans_, kCallTurnPause)),
      tasks_(std::make_unique<TasksWing>(*this, *plans_)),
      memory_host_(std::make_unique<MemorySeam>(*this)),
      memory_(std::make_unique<AgentMemory>(Session(), Storage().SessionDir() + "/memory", memory_host_.get())),
      turn_services_([this](std::shared_ptr<const TurnServices> given) -> std::shared_ptr<const TurnServices> {
        // The given services are shared and const, so the actor changes a copy of its own; another
        // holder of the same set does not see this actor's wings. The confirmations are replaced
        // whatever the given set held, and one goal wing answers for both goal and goal_card. They
        // are bare pointers, so the copy must not be used after the wings are destroyed.
        auto s = std::make_shared<TurnServices>(*given);
        // The confirmations are the wings'.
        s->confirmations = {
            .plan = plans_.get(), .goal = goal_.get(), .goal_card = goal_.get(), .workflow = workflows_.get()};
        return s;
      }(config.turn_services ? std::move(config.turn_services) : std::make_shared<const TurnServices>())),
      cost_rates_(std::make_unique<CostRates>(Clock())),
      coordinator_(
          std::make_unique<CoordinatorWing>(*this, std::move(config.open_guidance_store), config.actor_data_dir)),
      media_(std::make_unique<MediaWing>(*this, *this)),
      handoffs_(std::make_unique<HandoffsWing>(*this, *this)),
      debug_(std::make_unique<DebugWing>(*this)),
      config_(std::make_unique<ConfigWing>(*this, *this)),
      skills_(std::make_unique<SkillsWing>(*this)),
      children_host_(std::make_unique<ChildrenSeam>(*this)),
      children_(std::make_unique<ChildrenWing>(*this, *children_host_, std::move(config.child))),
      chat_host_(std::make_unique<ChatSeam>(*this)),
      chat_(std::make_unique<ChatWing>(*this, *chat_host_)),
      core_calls_(std::make_unique<CoreCalls>(
          *this, [this](const wa::PureContextPtr& ctx) { return run_->ReadySnapshot(ctx); })),
      run_host_(std::make_unique<RunBinding>(*this)),
      run_(std::make_unique<RunWing>(*this, *run_host_,
                                     RunWing::Init{
                                         .services = turn_services_,
                                         .children = Session().Who().child ? children_.get() : nullptr,
                                         .frozen_hot_context = children_->Link() ? children_->Link()->hot_context
                                                                                 : std::move(config.frozen_hot_context),
                                         .start_done = start_done_,
                                     })) {
  // An actor without a store must be a child or have no actor id. The store can still be tested
  // here because the core was given a copy of it, not the moved original. The check vanishes in
  // builds that define NDEBUG.
  assert(config.store || Session().Who().child || Session().Who().actor_id.empty());
  // The tasks and workflows are built with a reference to the plans, so the plans cannot receive
  // them in their own constructor. This call closes the circle and has to wait until all three
  // exist.
  plans_->Connect(*tasks_, *workflows_);
  // The snapshot lists the running turn's messages that are not steps yet
  // after the session's own.
  SetEngineReader([this](const turn::TurnEngine& engine, session::SnapshotInputs& inputs) {
    // With no active turn the inputs are left as they came, even if the engine's delta still holds
    // steps.
    if (GetActiveTurnRef().empty()) return;
    inputs.active_turn_messages = chat::ActiveTurnMessages(engine.GetDelta().Steps);
  });
  // Comes last because seeding reads the child link, the slots and the clock, and so needs the
  // children wing in place.
  SeedSession(config.permission_mode);
}

// The two tests here are separate. Who().child decides how the mode is treated, while the link
// decides whether there is a first step; an identity already marked as a child but given no link
// keeps its mode as passed and gets no seed.
void Actor::SeedSession(std::string_view permission_mode) {
  // A child agent keeps the mode it inherits as it is (empty reads as
  // "permission"); every other agent holds one of the accepted modes.
  std::string mode = Session().Who().child ? std::string(permission_mode) : NormalizePermissionMode(permission_mode);
  std::optional<session::AgentSession::ChildSeed> seed;
  if (const ChildLink* link = children_->Link()) {
    // The child starts with its task as its one step and shows the unit its
    // primary slot would start on.
    seed = session::AgentSession::ChildSeed{children::ChildInitStep(link->task, link->prompt, Clock()->Now()),
                                            routes::SlotFirstUnit(Slots().primary.Candidates)};
  }
  // Without a child link the seed is nullopt and only the mode is set.
  Session().SeedSession(std::move(mode), std::move(seed));
}

// The wait stands in the destructor's body because members are destroyed after it: the run wing
// and everything a refresh may still read are whole until it returns.
Actor::~Actor() {
  // A views refresh reads this actor; its calls end with the actor's
  // lifecycle.
  run_->Request().Prompts().WaitRefreshIdle();
}

std::string Actor::Type() const { return std::string(kActorType); }

zarvo::base::Status Actor::HandleRun(const wa::ContextPtr& ctx, domain::TurnStartReq req) {
  if (run_stand_in_) return run_stand_in_->RunTurn(ctx, std::move(req));
  return run_->HandleRun(ctx, std::move(req));
}

// The null test covers a tick that arrives while the memory wing is not there; such tokens are
// simply not counted.
void Actor::TickTokens(std::int64_t tokens) {
  if (memory_) memory_->TickTokens(tokens);
}

// No guidance is an ordinary answer of false, not an error, so callers can tell a hint that was
// not claimed from a claim that failed. The claim is made in the name of the calling context's
// identity.
zarvo::base::Result<bool> Actor::ClaimCoordinatorHint(const wa::ContextPtr& ctx, std::string_view hint_id) {
  CoordinatorGuidance* guidance = coordinator_->Guidance();
  if (!guidance) return false;
  return guidance->ClaimHint(ctx->Identity(), hint_id);
}

// Without a memory wing the previous checkpoint is handed back unchanged, so what was stored
// before is carried forward instead of being replaced by an empty value.
zarvo::base::Result<zarvo::schema::RawJSON> Actor::MemoryCheckpoint(const zarvo::schema::RawJSON& previous) {
  if (!memory_) return previous;
  return memory_->Checkpoint(previous);
}

// With a null context nothing is done and the interrupted compaction stays open in the session.
void Actor::CloseInterruptedCompaction(const wa::ContextPtr& ctx, std::string_view turn_id, std::string_view trigger) {
  // The instructions and tools are not compiled yet at load: the frame
  // shows the session alone.
  if (ctx) compaction::CloseInterruptedCompaction(ctx, Session(), context::LayoutTexts{}, turn_id, trigger);
}

std::shared_ptr<const std::map<std::string, domain::CallableInterface>> Actor::Callables() {
  // The universe a contribution is checked against holds the agent's own
  // descriptions beside the registered callables.
  return tools::CompletedCallables(TopologyCallables());
}

void Actor::MemorySync(const wa::ContextPtr& ctx, bool enabled, bool delete_stored) {
  memory_->Sync(ctx, enabled, delete_stored);
}

// Clearing the session drops the compiled instructions but keeps the cached project root, and
// starts no refresh by itself; the refresh comes with Rebuilt.
void Actor::Cleared() { ForgetPrompt(false); }

void Actor::Rebuilt(const wa::PureContextPtr& ctx) { RefreshPromptViews(ctx); }

// The instructions are dropped on every call, the project root only when asked for.
void Actor::ForgetPrompt(bool project_root) {
  run_->Request().Prompts().ClearInstructions();
  if (project_root) run_->Request().Prompts().ClearProjectRoot();
}

void Actor::RefreshPromptViews(const wa::PureContextPtr& ctx) { run_->Request().RefreshPromptViews(ctx); }

// Resolved from the run's prompt context for the given call rather than from a value held by the
// actor, so the answer follows whatever that context holds now.
std::string Actor::ProjectRoot(const wa::PureContextPtr& ctx) {
  return context::ResolveProjectRoot(ctx, run_->Request().PromptContext(ctx));
}

// Apart from the session, the components share one counter, PublishedChanges, and differ only in
// the field they pick. Both counters are passed as plain function pointers, so these lambdas must
// not capture anything; the actor reaches them as the argument.
std::vector<wp::DeclaredComponent> Actor::Components() {
  auto changes = [](const AgentCore* a) { return a->PublishedChanges(); };
  // The session is read again only when its records changed, not at every
  // build: reading and comparing it costs as much as the whole history.
  auto session_changes = [](const AgentCore* a) -> std::uint64_t {
    // Reads 0 until something is published, in step with the empty session that SessionComponent
    // shows for the same case.
    std::shared_ptr<const PublicComponents> pub = a->Published();
    return pub ? pub->SessionVersion : 0;
  };
  return {
      SessionComponent(this, session_changes),
      PublishedComponent<domain::RawSession>(
          "RawSession", this, changes, [](const PublicComponents& p) -> const auto& { return p.RawSession; }),
      PublishedComponent<std::vector<domain::AgentComponentMount>>(
          "ComponentMounts", this, changes, [](const PublicComponents& p) -> const auto& { return p.ComponentMounts; }),
      PublishedComponent<std::int32_t>(
          "ComponentRevision", this, changes,
          [](const PublicComponents& p) -> const auto& { return p.ComponentRevision; }),
      PublishedComponent<std::string>(
          "ActiveTurnRef", this, changes, [](const PublicComponents& p) -> const auto& { return p.ActiveTurnRef; }),
      PublishedComponent<std::string>(
          "DisplayName", this, changes, [](const PublicComponents& p) -> const auto& { return p.DisplayName; }),
      PublishedComponent<std::string>(
          "TurnState", this, changes, [](const PublicComponents& p) -> const auto& { return p.TurnState; }),
      PublishedComponent<std::string>(
          "TurnPauseKind", this, changes, [](const PublicComponents& p) -> const auto& { return p.TurnPauseKind; }),
      PublishedComponent<std::string>(
          "Title", this, changes, [](const PublicComponents& p) -> const auto& { return p.Title; }),
  };
}

// Runs the reader at once on the calling thread and returns when it is done, so it may refer to
// the caller's locals. Each component fetches the published copy for itself; this call does not
// hold one copy for all of them.
void Actor::ReadComponents(const std::function<void()>& read) {
  // The components read the published copy, which is replaced whole and
  // never changed: no lock of the owner lane is needed.
  read();
}

}  // namespace quillnest::agent
