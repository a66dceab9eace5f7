// The project actor's record, factory, meta folder and lifecycle, and the
// registration of its events and calls.
#include "pkg/actor/project/project.h"

#include <chrono>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/project/core/call_table.h"
#include "pkg/actor/project/mounts/card_templates.h"
#include "pkg/actor/project/cardcheck/card_validation.h"
#include "pkg/cards/cardstore.h"
#include "pkg/cards/cardstore_fs.h"
#include "pkg/actor/project/core/errors.h"
#include "pkg/actor/project/core/file_util.h"
#include "pkg/fileops/dir_watcher.h"
#include "pkg/fileops/replace_file.h"
#include "pkg/actor/project/core/git_run.h"
#include "pkg/actor/project/files/files_wing.h"
#include "pkg/actor/project/mounts/cards_wing.h"
#include "pkg/actor/project/git/git_wing.h"
#include "pkg/actor/project/review/review_wing.h"
#include "pkg/actor/project/timers/timers_wing.h"
#include "pkg/actor/project/workflows/workflows_wing.h"
#include "pkg/actor/project/worktrees/worktrees_wing.h"
#include "pkg/actor/project/core/registration.h"
#include "pkg/actor/project/timers/timer_check.h"
#include "pkg/actor/project/timers/timer_sync.h"
#include "pkg/actor/project/wiki/wiki_wing.h"
#include "pkg/actor/project/workflowgraph/workflow_frontier.h"
#include "pkg/actor/project/workflowgraph/workflow_topo.h"
#include "pkg/actor/project/workflows/workflow_calls.h"
#include "pkg/actor/project/worktrees/worktree.h"
#include "pkg/actor/project/worktrees/worktree_lifecycle.h"
#include "pkg/config/config.h"
#include "pkg/domain/gen/events.h"
#include "pkg/domain/gen/project_part2.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/options.h"
#include "wendrel/projection/component_set.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
namespace wp = wendrel::projection;
namespace fs = std::filesystem;

namespace {

constexpr auto kTickDelay = std::chrono::seconds(5);

zb::Error WrapNamed(std::string_view format, std::string_view what, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format(fmt::runtime(format), what, cause.Text()), cause);
}

}  // namespace

Options OptionsFromConfig() {
  const config::Config c = config::Get();
  Options o;
  o.store = config::ActorStoreConfig(kStorePrefix);
  o.system_project_dir = (fs::path(config::ResolveDataDir(c.DataDir)) / std::string(kSystemProjectDirName)).string();
  o.worktrees = std::make_shared<WorktreeRegistry>(config::ActorDataDir());
  if (c.TemplateRunsKept > 0) o.template_runs_kept = static_cast<std::size_t>(c.TemplateRunsKept);
  return o;
}

wa::ActorFactory NewActor(std::string project_dir, std::optional<bool> system_flag, Options options) {
  return [project_dir = std::move(project_dir), system_flag, options = std::move(options)]() -> wa::ActorPtr {
    return std::make_shared<Actor>(project_dir, system_flag, options);
  };
}

Actor::Actor(std::string project_dir, std::optional<bool> system_flag, Options options)
    : Core(std::move(project_dir), system_flag, std::move(options)) {
  cards_ = std::make_unique<CardsWing>(*this);
  files_ = std::make_unique<FilesWing>(*this);
  git_ = std::make_unique<GitWing>(*this);
  review_ = std::make_unique<ReviewWing>(*this);
  worktrees_ = std::make_unique<WorktreesWing>(*this, *review_);
  workflows_ = std::make_unique<WorkflowsWing>(*this, *worktrees_);
  timers_ = std::make_unique<TimersWing>(*this, *workflows_);
  wiki_ = std::make_unique<WikiWing>(*this);
}

WorktreeLifecycle* Actor::Lifecycle() const { return worktrees_->Lifecycle(); }

Result<bool> Actor::CardMounted(std::string_view id) { return cards_->CardMounted(id); }

workflowgraph::Topology* Actor::Workflow() const { return workflows_->Topology(); }

WorkflowCalls* Actor::WorkflowEdits() const { return workflows_->Edits(); }

const std::shared_ptr<TimerAgents>& Actor::TimerAgentsOf() const { return timers_->Agents(); }

Status Actor::WorkflowUpdaterTick(const wa::PureContextPtr& ctx) {
  return workflows_->UpdaterTick(ctx, timers_->Agents().get());
}

Actor::~Actor() {
  files_->StopFileWatcher();
  if (store_) store_->Close();
}

std::string Actor::Type() const { return std::string(kTypeName); }

Status Actor::Load() { return MigrateLegacyStateCards(); }

// Lifecycle -------------------------------------------------------------------

Status Actor::OnInit(const wa::ContextPtr& ctx) {
  logger_ = ctx->Logger();
  clock_ = ctx->Clock();
  {
    std::unique_lock lk(graph_mu_);
    // Seeded with the time, so revisions minted after a restart are greater.
    graph_rev_seq_ = clock_->Now().UnixNano();
  }
  if (!workspace_cards_set_) workspace_cards_ = IsWorkspaceCardStorePath(initial_path_, options_.system_project_dir);
  if (workspace_cards_ && options_.cards) {
    bool answered = false;
    for (const ExternalCardProviderPtr& p : external_providers_) {
      if (p && std::string_view("builtin:x").starts_with(p->Prefix())) answered = true;
    }
    if (!answered) {
      if (ExternalCardProviderPtr builtin = options_.cards->Builtin()) {
        external_providers_.insert(external_providers_.begin(), std::move(builtin));
      }
    }
  }
  workflows_->InitTopology();
  wiki_->Init(workflows_->InitEdits(timers_->InitCards()));
  actor_id_ = ctx->Self()->ID().String();
  if (wa::RefPtr parent = ctx->Parent()) parent_id_ = parent->ID();
  if (!persist_store_) {
    if (options_.open_store) {
      persist_store_ = options_.open_store;
    } else {
      Result<std::shared_ptr<persist::Persist>> opened = persist::New(options_.store);
      if (!opened) return zb::Fail(opened.error());
      persist_store_ = std::move(*opened);
    }
  }
  OpenRecords();
  // A record or the graphs file that cannot be read would be written over
  // by the project's first change (the seeded root, an opened card, a saved
  // graph): the project stays up failed, each call answering the cause.
  // What it finds beside them is still read, and is written only by calls.
  bool failed = false;
  if (Status st = MigrateLegacyStateCards(); !st) {
    logger_->Error(msg::kLogLoadStateFailed, {"error", st.error().Text()});
    if (std::optional<Error> cause = UnreadableRecord()) {
      if (Status marked = ctx->MarkFailed(*cause); !marked) return marked;
      failed = true;
    }
  }
  if (Status st = LoadGraphs(); !st) {
    logger_->Error(msg::kLogLoadGraphsFailed, {"error", st.error().Text()});
    std::shared_lock lk(graph_mu_);
    if (graphs_unreadable_) {
      if (Status marked = ctx->MarkFailed(*graphs_unreadable_); !marked) return marked;
      failed = true;
    }
  }
  if (options_.worktrees) {
    options_.worktrees->Attach(
        WorktreeOwner{actor_id_, clock_, [this](std::string_view id) { return ClearWorktreeProtectedFiles(id); }});
    if (Status st = options_.worktrees->Load(tables_); !st) {
      logger_->Error(msg::kLogLoadWorktreesFailed, {"error", st.error().Text()});
      if (Status marked = ctx->MarkFailed(st.error()); !marked) return marked;
      failed = true;
    }
    worktrees_->Init();
  }
  failed_at_start_ = failed;
  if (!failed) {
    if (Status st = EnsureConfigCardSeed(); !st) {
      logger_->Error(msg::kLogSeedConfigFailed, {"error", st.error().Text()});
    }
  }
  if (store_) {
    // Legacy notes move first, so the info card is the user's and not the
    // template's when an older one exists.
    MigrateProjectInfoCards(*store_);
    if (options_.cards) options_.cards->Seed(*store_, workspace_cards_);
    EnsureProjectInfoCard(*store_, clock_->Now());
  }
  return {};
}

std::vector<Registration> Actor::OwnHandlers() {
  using wa::PureContextPtr;
  std::vector<Registration> out;
  files_->AppendHandlers(out);
  git_->AppendHandlers(out);
  cards_->AppendHandlers(out);
  wiki_->AppendHandlers(out);
  out.push_back({kCallInfo, [this](const PureContextPtr& c) { return Info(c); }, {}});
  out.push_back(
      {kCallSyncRoots, [this](const wa::ContextPtr& c, domain::ProjectSyncRootsReq r) { return SyncRoots(c, r); }, {}});
  out.push_back(
      {kCallGraphGet, [this](const PureContextPtr& c, domain::ProjectGraphGetReq r) { return GraphGet(c, r); }, {}});
  out.push_back({kCallGraphConceptGet,
                 [this](const PureContextPtr& c, domain::ProjectGraphConceptGetReq r) { return GraphConceptGet(c, r); },
                 {}});
  out.push_back(
      {kCallGraphSave, [this](const PureContextPtr& c, domain::ProjectGraphSaveReq r) { return GraphSave(c, r); }, {}});
  out.push_back(
      {kCallGetOpenCards, [this](const PureContextPtr& c, domain::WikiOpenCardsReq) { return GetOpenCards(c); }, {}});
  out.push_back({kCallSaveOpenCards,
                 [this](const PureContextPtr& c, domain::WikiSaveOpenCardsReq r) { return SaveOpenCards(c, r); },
                 {}});
  out.push_back({kCallOpenCard,
                 [this](const PureContextPtr& c, domain::WikiOpenCardReq r) { return OpenCard(c, r); },
                 {wa::WithDescription("Open a card in the story river (prepend, idempotent).")}});
  out.push_back({kCallCloseCard,
                 [this](const PureContextPtr& c, domain::WikiCloseCardReq r) { return CloseCard(c, r); },
                 {wa::WithDescription("Close a card from the story river (remove if present).")}});
  out.push_back(
      {kCallGetStarred,
       [this](const PureContextPtr& c, domain::WikiGetStarredReq) { return GetStarred(c); },
       {wa::WithDescription("Return the knowledge-base starred card ids for this project, most-recently-starred first. "
                            "Starred is UI-only state persisted in the project's .ropen record; it never rewrites the "
                            "starred card.")}});
  out.push_back({kCallSetStarred,
                 [this](const PureContextPtr& c, domain::WikiSetStarredReq r) { return SetStarred(c, r); },
                 {wa::WithDescription("Star or un-star a knowledge-base card by id (idempotent). Returns the updated "
                                      "starred list, most-recently-starred first. Does not modify the card itself.")}});
  if (options_.agents) {
    out.push_back(
        {kCallSpawnAgent,
         [this](const PureContextPtr& c, domain::ProjectSpawnAgentReq r) { return SpawnAgent(c, std::move(r)); },
         {}});
  }
  out.push_back({kCallNoGitModeGet,
                 [this](const PureContextPtr& c, domain::ProjectNoGitModeGetReq) { return NoGitModeGet(c); },
                 {wa::WithDescription("Get the project's no-git mode setting and whether the project root is an "
                                      "actual git repository.")}});
  out.push_back(
      {kCallNoGitModeSet,
       [this](const PureContextPtr& c, domain::ProjectNoGitModeSetReq r) { return NoGitModeSet(c, r); },
       {wa::WithDescription("Set the project's no-git mode. When enabled, workflow activation skips owner-worktree "
                            "creation and all downstream git operations are skipped via the empty-worktree-ID "
                            "branch."),
        wa::WithParams({{"NoGitMode",
                         "true = workflows run without git worktree isolation (owner works directly in the project "
                         "root); false = restore worktree-backed workflows."}})}});
  out.push_back({kCallDefaultBundlesGet,
                 [this](const PureContextPtr& c, domain::ProjectDefaultBundlesGetReq) { return DefaultBundlesGet(c); },
                 {wa::WithDescription("Get the project-level default extra bundle card IDs merged into every "
                                      "spawn_agent request (applies to agents and sub-agents created under this "
                                      "project).")}});
  out.push_back(
      {kCallDefaultBundlesSet,
       [this](const PureContextPtr& c, domain::ProjectDefaultBundlesSetReq r) { return DefaultBundlesSet(c, r); },
       {wa::WithDescription("Set the project-level default extra bundle card IDs. spawn_agent merges these (deduped, "
                            "before caller-supplied extras) into ExtraBundleIDs so new agents and sub-agents mount "
                            "them by default."),
        wa::WithParams({{"BundleIDs",
                         "Full replacement list of mountable card IDs (builtin:bundle:*, app-bundle:*, mcp:* server "
                         "cards, project cards). Empty array clears the defaults. Affects only agents spawned "
                         "afterwards."}})}});
  out.push_back({kCallTimerCheck, [this](const PureContextPtr& c) { return TimerCheck(c); }, {}});
  out.push_back({kCallWikiFrontier,
                 [this](const PureContextPtr&, domain::WikiFrontierReq r) {
                   return workflowgraph::HandleWikiFrontier(*workflows_->Topology(), r);
                 },
                 {wa::WithDescription(std::string(workflowgraph::kFrontierDescription))}});
  worktrees_->AppendHandlers(out);
  review_->AppendHandlers(out);
  worktrees_->AppendOwnerHandlers(out);
  workflows_->AppendHandlers(out);
  timers_->AppendHandlers(out);
  workflows_->AppendTemplateHandlers(out);
  timers_->AppendFireHandlers(out);
  return out;
}

Status Actor::RegisterRows(const wa::ContextPtr& ctx, std::size_t from, std::size_t to,
                           const std::vector<Registration>& handlers) {
  std::span<const CallRow> table = CallTable();
  for (std::size_t i = from; i < to && i < table.size(); ++i) {
    const CallRow& row = table[i];
    const Registration* reg = nullptr;
    for (const Registration& r : handlers) {
      if (r.id == row.id) reg = &r;
    }
    if (reg == nullptr) continue;  // its handler comes with its own package
    wa::RegisterOptions options{wa::WithVisibility(row.visibility)};
    if (!row.effect.empty()) options.push_back(wa::WithEffect(std::string(row.effect)));
    options.insert(options.end(), reg->options.begin(), reg->options.end());
    if (Status st = ctx->Register(row.id, reg->handler, options); !st) {
      return zb::Fail(WrapNamed(msg::kRegisterCall, row.label, st.error()));
    }
  }
  return {};
}

Status Actor::OnStart(const wa::ContextPtr& ctx) {
  std::size_t roots = 0;
  if (Result<ConfigCard> card = ConfigSnapshot(); card) {
    roots = card->Roots.size();
    SweepWriteTemps(card->Roots);
  } else {
    logger_->Warn(msg::kLogReadRootsFailed, {"error", card.error().Text()});
  }
  logger_->Info(msg::kLogStarting, {"id", actor_id_, "roots", static_cast<std::int64_t>(roots)});
  if (Result<std::string> root = RootPath(); root) {
    Result<std::string> out =
        RunGit(options_.git, ctx->Lifecycle(), *root, {"config", "merge.ours.driver", "true"}, kGitTimeoutSeconds);
    if (!out) logger_->Warn(msg::kLogMergeDriverFailed, {"error", out.error().Text()});
  }

  const wa::RegisterOptions public_event{wa::WithVisibility(wa::kVisibilityPublic)};
  if (Status st = ctx->RegisterEventKind(kEventFileChanged, zarvo::schema::Any(domain::ProjectFileChangedEvent{}),
                                         public_event);
      !st) {
    return zb::Fail(WrapNamed(msg::kRegisterEvent, kEventFileChanged, st.error()));
  }
  if (Status st =
          ctx->RegisterEventKind(kEventCardChanged, zarvo::schema::Any(domain::WikiCardChangedEvent{}), public_event);
      !st) {
    return zb::Fail(WrapNamed(msg::kRegisterEvent, kEventCardChanged, st.error()));
  }
  if (Status st =
          ctx->RegisterEventKind(kEventGraphChanged, zarvo::schema::Any(domain::GraphChangedEvent{}), public_event);
      !st) {
    return zb::Fail(WrapNamed(msg::kRegisterEvent, kEventGraphChanged, st.error()));
  }

  const std::vector<Registration> handlers = OwnHandlers();
  std::span<const CallRow> table = CallTable();
  std::size_t expose_after = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].id == kCallLastBeforeExpose) expose_after = i + 1;
  }
  // The file watcher's call comes first, the watcher itself right after it.
  if (Status st = RegisterRows(ctx, 0, 1, handlers); !st) return st;
  if (Status st = files_->StartFileWatcher(ctx); !st)
    logger_->Warn(msg::kLogWatcherFailed, {"error", st.error().Text()});
  if (Status st = RegisterRows(ctx, 1, expose_after, handlers); !st) return st;
  // Agents spawned in the project that ask for "project" reach their own
  // project; the project is no global service.
  wa::DomainHandle domain = ctx->RegisterDomain(kDomainName);
  if (Status st = domain.ExposeChildren(); !st) {
    return zb::Fail(zb::Error::Wrap(fmt::format(msg::kExposeChildren, st.error().Text()), st.error()));
  }
  if (Status st = RegisterRows(ctx, expose_after, table.size(), handlers); !st) return st;
  if (Status st = ctx->After(kTickDelay, kCallTimerCheck, zarvo::schema::Any()); !st) {
    return zb::Fail(zb::Error::Wrap(fmt::format(msg::kScheduleTimerCheck, st.error().Text()), st.error()));
  }

  // Failed, the project writes no worktree manifest: its calls answer the
  // cause.
  if (options_.worktrees && !failed_at_start_) {
    if (Result<std::string> root = RootPath(); root) {
      Result<bool> changed = options_.worktrees->Reconcile(*root, tables_);
      if (!changed) {
        logger_->Error(msg::kLogReconcileFailed, {"error", changed.error().Text()});
      } else if (*changed) {
        if (Status st = options_.worktrees->PersistAll(tables_); !st) {
          logger_->Error(msg::kLogPersistReconciledFailed, {"error", st.error().Text()});
        }
      }
    }
  }
  // User work a merge stopped midway left set aside comes back now rather
  // than at the next merge.
  if (WorktreeLifecycle* life = Lifecycle()) life->PreflightAtStart();
  return {};
}

Status Actor::OnStop(const wa::ContextPtr&) {
  files_->StopFileWatcher();
  if (store_) store_->Close();
  return {};
}

Status Actor::OnDestroy(const wa::ContextPtr& ctx) {
  // The container destroys every actor at each program exit as well as at
  // an unmount. A destroy takes the whole subtree out of the tree before
  // any of it ends, so a parent still found is one that destroyed this
  // project alone: the unmount. At an exit the parent goes too, and the
  // agents' worktrees and branches must survive it.
  const bool unmount = parent_id_ && ctx->LookupID(*parent_id_) != nullptr;
  if (!unmount) {
    ctx->Logger()->Info(msg::kLogDestroyWithParent, {"id", actor_id_});
    return {};
  }
  Result<std::string> root = RootPath();
  if (!root) {
    ctx->Logger()->Warn(msg::kLogDestroyNoRoots, {"error", root.error().Text()});
    return {};
  }
  if (options_.unmount) options_.unmount(ctx, *root, tables_);
  return {};
}

Status Actor::TimerCheck(const wa::PureContextPtr& ctx) {
  // The next tick is armed when this one ends, so ticks never overlap; and
  // on every way out, a failed listing and a throwing tick included, so the
  // chain of ticks never stops for good.
  struct Rearm {
    const wa::PureContextPtr& ctx;
    bool armed = false;
    Status Arm() {
      armed = true;
      return ctx->After(kTickDelay, kCallTimerCheck, zarvo::schema::Any());
    }
    ~Rearm() {
      if (!armed) (void)Arm();
    }
  } rearm{ctx};
  const std::shared_ptr<TimerSync>& timer_sync = timers_->Sync();
  const std::shared_ptr<TimerAgents>& timer_agents = timers_->Agents();
  if (timer_sync && store_ && !timers_resynced_.exchange(true)) {
    if (Result<std::vector<cards::CardRecord>> all = store_->List(); all) timer_sync->ResyncAll(ctx, *all);
  }
  if (options_.tick) options_.tick(ctx);
  Status followed;
  if (store_ && timer_agents) {
    followed = TimerMonitor(TimerMonitor::Deps{store_.get(), timer_agents, timer_sync}).FollowScheduledCards(ctx);
  }
  if (followed) {
    if (options_.tick_steps.workflow_updater) {
      options_.tick_steps.workflow_updater(ctx);
    } else {
      (void)WorkflowUpdaterTick(ctx);
    }
    if (options_.tick_steps.residual_sweep) {
      options_.tick_steps.residual_sweep(ctx);
    } else if (WorktreeLifecycle* life = Lifecycle()) {
      life->SweepResidualWorktrees();
    }
  } else {
    logger_->Error(msg::kLogTimerCheckFailed, {"error", followed.error().Text()});
  }
  Status armed = rearm.Arm();
  if (!armed) logger_->Error(msg::kLogTimerRearmFailed, {"error", armed.error().Text()});
  return followed ? armed : followed;
}

// Components ----------------------------------------------------------------

std::vector<wp::DeclaredComponent> Actor::Components() {
  // Read under graph_mu_ (ReadComponents); the counter moves with each change.
  return {wp::DeclareValue("Graphs", wa::kVisibilityPublic, &graphs_, [this] { return graph_changes_; })};
}

void Actor::ReadComponents(const std::function<void()>& read) {
  std::shared_lock lk(graph_mu_);
  read();
}

}  // namespace quillnest::project
