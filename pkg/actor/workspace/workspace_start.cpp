// The workspace actor's start and stop: the load, the start's steps in
// their order (events, the first calls, projects, agents, resumed work, the
// remaining calls, the service), the handler table every wing adds to, the
// re-spawn of the projects, the log relay and the final save.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pkg/actor/workspace/agents/agents_wing.h"
#include "pkg/actor/workspace/calls.h"
#include "pkg/actor/workspace/catalogues/command_lists.h"
#include "pkg/actor/workspace/core/errors.h"
#include "pkg/actor/workspace/kinds/kinds_wing.h"
#include "pkg/actor/workspace/logs/workspace_logs.h"
#include "pkg/actor/workspace/messaging/messaging_wing.h"
#include "pkg/actor/workspace/preferences/preferences.h"
#include "pkg/actor/workspace/preferences/preferences_wing.h"
#include "pkg/actor/workspace/projects/projects_wing.h"
#include "pkg/actor/workspace/registry/registry_wing.h"
#include "pkg/actor/workspace/wiki/wiki_wing.h"
#include "pkg/actor/workspace/workspace.h"
#include "pkg/git/service/git_service.h"
#include "pkg/logging/streamer.h"
#include "pkg/persist/unsaved.h"
#include "pkg/topology/provider.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/failed.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/options.h"
#include "wendrel/actor/props.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/resource/registry.h"
#include "zarvo/identity/canonical_id.h"

namespace quillnest::workspace {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

namespace {

constexpr std::string_view kResourceStreamer = "quillnest.logging.streamer";

// The actors a failed workspace leaves unstarted, by the calls made to them:
// the projects' calls ("project.*") and the agents' (call ids without a
// dot). Such a call to one that cannot be found answers the workspace's
// cause.
wa::OwnedTargets UnstartedTargets() { return wa::OwnedTargets{{"project", ""}}; }

}  // namespace

// Hooks -------------------------------------------------------------------------

Status Actor::OnInit(const wa::ContextPtr& ctx) {
  core_.logger = ctx->Logger();
  core_.actor_id = ctx->Self() ? ctx->Self()->ID().String() : std::string();
  // Starting on an empty state would hide every agent and project, and the
  // first save would write over the document that could not be read; ending
  // the start would leave every call unanswered but for "not found". So the
  // workspace stays up failed: each call answers with the cause, and so do
  // the calls to the projects and agents it did not start.
  Status st = cards_->EnsureStore();
  if (st) st = Load();
  if (!st) {
    core_.logger->Error(msg::kLoadFailed, {"error", st.error().Text()});
    load_failed_ = true;
    return ctx->MarkFailed(st.error(), UnstartedTargets());
  }
  kinds_->SeedAgentKindConfigs();
  return {};
}

Status Actor::OnStart(const wa::ContextPtr& ctx) {
  core_.lifecycle_ctx = ctx;
  ctx->Logger()->Info("workspace: starting", {"id", core_.actor_id});

  const wa::RegisterOptions public_event{wa::WithVisibility(wa::kVisibilityPublic)};
  (void)ctx->RegisterEventKind(kEventMounts, domain::WorkspaceMountsEvent{}, public_event);
  (void)ctx->RegisterEventKind(kEventAgentsChanged, domain::WorkspaceAgentsChangedEvent{}, public_event);
  (void)ctx->RegisterEventKind(kEventAgentListState, domain::WorkspaceAgentListStateEvent{}, public_event);
  (void)ctx->RegisterEventKind(kEventLog, domain::WorkspaceLogStreamEvent{}, public_event);
  const auto expose = [&ctx]() -> Status {
    if (Status st = ctx->RegisterDomain(kServiceName).Expose(); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "workspace: expose service: {}", st.error()));
    }
    return {};
  };
  // Failed in OnInit: every call is offered, to answer with the cause, and
  // nothing else starts.
  if (load_failed_) {
    if (Status st = RegisterCalls(ctx, 1, static_cast<int>(kCallCount)); !st) return st;
    return expose();
  }

  if (wendrel::actor::RegistryPtr resources = ctx->Resources()) topo_ = topology::PublishedProvider(*resources);
  workflow_->EnsureExecRegistry();
  registry_->ResolveAistats(ctx);
  InstallLogRelay(ctx);

  if (Status st = RegisterCalls(ctx, 1, kFirstBatchEnd); !st) return st;

  RespawnProjects(ctx);
  if (!no_system_project_) {
    projects_->EnsureSystemMetaProject(ctx);
    projects_->EnsureAppDirs(ctx);
  }
  const bool normalized = registry_->NormalizeGlobalSystemAgents();
  bool reset = false;
  const std::map<std::string, std::string> agent_by_actor = ResetAgentsForStart(reset);
  if (normalized || reset) cards_->SaveOrLog();
  if (const domain::WorkspaceAgentListState first = registry_->BuildAgentListState(true); !first.Items.empty()) {
    registry_->EmitAgentListStateValue(ctx, first);
  }
  agents_wing_->ResumeDeletionIntents(ctx);
  agents_wing_->StartDeletionSweep(ctx);
  workflow_->RearmEventWaits(ctx);
  workflow_->StartScatterSweep(ctx);
  projects_->PushRootsToFilesystem(ctx);
  agents_wing_->ResumePendingClones(ctx, agent_by_actor);

  if (Status st = RegisterCalls(ctx, kFirstBatchEnd + 1, static_cast<int>(kCallCount)); !st) return st;
  if (Status st = expose(); !st) return st;
  // The page's notice of a data folder that refuses writes rides on the
  // list state: whichever actor's write shows the folder refusing, or
  // taking writes again, the state is published. The watch is told on the
  // writer's thread, maybe under its locks, so it only asks for a self-call,
  // one at a time.
  end_data_folder_watch_ = persist::WatchDataFolder([ctx, pending = data_folder_publish_pending_] {
    if (pending->exchange(true)) return;
    if (!ctx->After(wendrel::concurrency::Duration::zero(), kCallPublishDataFolder, DataFolderPublishReq{})) {
      pending->store(false);
    }
  });
  return {};
}

Status Actor::OnStop(const wa::ContextPtr&) {
  if (end_data_folder_watch_) end_data_folder_watch_();
  // A workspace whose load failed was never changed: its refusal loses
  // nothing, and the documents stay as they were.
  if (load_failed_) return {};
  // What the final save could not write is reported as the program exits.
  return persist::NoteFinalSave(kServiceName, Save());
}

// Registration ------------------------------------------------------------------

Status Actor::RegisterCalls(const wa::ContextPtr& ctx, int first, int last) {
  const Handlers handlers = BuildHandlers();
  for (const CallRow& row : CallTable()) {
    if (row.no < first || row.no > last) continue;
    // A call is offered only once its handler is built: every public call
    // is also a model's tool.
    auto it = handlers.find(row.id);
    if (it == handlers.end()) continue;
    if (Status st = ctx->Register(row.id, it->second, RowOptions(row)); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "workspace: register {}: {}", CallLabel(row.id), st.error()));
    }
  }
  return {};
}

Actor::Handlers Actor::BuildHandlers() {
  Handlers h;
  h.emplace(kCallFlushState, cards_->HandlerFor(kCallFlushState));
  h.emplace(kCallPublishAgents, [this](const wa::PureContextPtr&, AgentsPublishReq) -> AgentsPublishResp {
    agents_published_.Woke();
    return {};
  });
  h.emplace(kCallPublishDataFolder, [this](const wa::PureContextPtr& c, DataFolderPublishReq) -> DataFolderPublishResp {
    // Cleared first: a change during the publish asks for the next one.
    data_folder_publish_pending_->store(false);
    registry_->EmitAgentListChange(c);
    return {};
  });
  h.emplace(kCallScatterSweep, workflow_->HandlerFor(kCallScatterSweep));
  h.emplace(kCallStampMutatingEffects, workflow_->HandlerFor(kCallStampMutatingEffects));
  workflow_->AddGateHandlers(h);
  kinds_->AddHandlers(h);
  registry_->AddHandlers(h);
  projects_->AddHandlers(h);
  agents_wing_->AddHandlers(h);
  AddSlashCommandHandlers(h);
  AddDebugCommandHandlers(h);
  AddBuiltinModeHandlers(h);
  AddLogsHandlers(h);
  if (!wiki_) wiki_ = std::make_shared<WikiWing>(*sources_);
  wiki_->AddHandlers(h);
  if (!messaging_) messaging_ = std::make_shared<MessagingWing>(*sources_);
  messaging_->AddHandlers(h);
  if (!preferences_) preferences_ = std::make_shared<PreferencesWing>(*sources_);
  preferences_->AddHandlers(h);
  if (!git_service_) {
    git_service_ = std::make_shared<git::service::GitService>([this] {
      return core_.ReadMounts([](const std::vector<domain::ProjectRef>& mounts) {
        std::vector<git::service::GitMount> out;
        out.reserve(mounts.size());
        for (const domain::ProjectRef& m : mounts) out.push_back({m.Name, m.Path, m.ActorID});
        return out;
      });
    });
  }
  git_service_->AddHandlers(h);
  for (const auto& [id, handler] : extra_handlers_) h.insert_or_assign(id, handler);
  return h;
}

// Start-up work -------------------------------------------------------------------

void Actor::RespawnProjects(const wa::ContextPtr& ctx) {
  const wa::LoggerPtr log = ctx->Logger();
  const std::vector<domain::ProjectRef> mounts = core_.MountsInOrder();
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    const domain::ProjectRef& entry = mounts[i];
    const ProjectFactory factory = options_.project_factory;
    wa::Props props = wa::Props([factory, path = entry.Path, system = entry.System]() -> wa::ActorPtr {
                        return factory ? factory(path, system) : nullptr;
                      }).WithPlanner();
    if (!entry.ActorID.empty()) {
      Result<zarvo::identity::CanonicalID> id = zarvo::identity::ParseCanonicalID(entry.ActorID);
      if (!id) {
        log->Error(msg::kRespawnMalformed, {"name", entry.Name, "actorID", entry.ActorID, "error", id.error().Text()});
        continue;
      }
      props = props.WithID(wendrel::id::From(*id));
    }
    Result<wa::RefPtr> child = ctx->Spawn(props, entry.Name);
    if (!child || !*child) {
      const std::string err = child ? std::string("spawn returned no actor") : child.error().Text();
      log->Error(msg::kRespawnFailed, {"name", entry.Name, "path", entry.Path, "error", err});
      continue;
    }
    const std::string got = (*child)->ID().String();
    if (!entry.ActorID.empty() && entry.ActorID != got) {
      log->Error(msg::kRespawnDrift, {"name", entry.Name, "expected", entry.ActorID, "got", got});
    }
    // Calls of the first batch may already change the list.
    (void)core_.SetRespawnedActorID(i, entry, got);
    log->Info(msg::kRespawned, {"name", entry.Name, "actorId", got});
  }
}

std::map<std::string, std::string> Actor::ResetAgentsForStart(bool& changed) {
  std::map<std::string, std::string> agent_by_actor;
  changed = false;
  core_.EditAgents([&](AgentsEdit& edit) {
    for (domain::AgentRef& a : edit.list) {
      if (!a.ActorID.empty()) agent_by_actor[a.ActorID] = a.ID;
      // No agent actor runs right after a start.
      if (a.LoadState != "unloaded") {
        a.LoadState = "unloaded";
        a.Degraded = false;
        a.DegradedReason.clear();
        a.ActiveTurnRef.clear();
        changed = true;
      }
      if (a.Status == "running" || a.Status == "waiting") {
        a.Status = "paused";
        changed = true;
      } else if (a.Status != "idle" && a.Status != "paused" && !a.Status.empty()) {
        a.Status = "idle";
        changed = true;
      }
    }
  });
  return agent_by_actor;
}

void Actor::InstallLogRelay(const wa::ContextPtr& ctx) {
  wa::RegistryPtr resources = ctx->Resources();
  if (!resources) return;
  std::optional<std::shared_ptr<logging::LogStreamer>> streamer = wendrel::resource::Get(
      *resources, wendrel::resource::Key<std::shared_ptr<logging::LogStreamer>>{std::string(kResourceStreamer)});
  if (!streamer) return;
  // Runs on the streamer's job and touches no field of the actor.
  (*streamer)->SetHandler([ctx](std::vector<logging::StreamEntry> batch) {
    if (!ctx->HasEventSubscribers(kEventLog)) return;
    domain::WorkspaceLogStreamEvent ev;
    ev.Entries.reserve(batch.size());
    for (const logging::StreamEntry& e : batch) ev.Entries.push_back(LogStreamEntryOf(e));
    (void)ctx->EmitEvent(kEventLog, ev);
  });
}

}  // namespace quillnest::workspace
