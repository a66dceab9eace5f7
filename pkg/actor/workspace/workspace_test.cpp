#include "pkg/actor/workspace/testing/workspace_fixture.h"

#include "pkg/persist/unsaved.h"
#include "wendrel/app/testing/impl_of.h"

namespace quillnest::workspace {
namespace {

TEST_F(WorkspaceTest, RestartResetsAgentsAndRespawnsRecordedProjects) {
  WriteFile(Doc("ragents"), R"([
    {"Id":"a#0001","ActorId":"11111111111111111111111111111111","ProjectId":"","DisplayName":"A","AgentKind":"coder",
     "LoadState":"loaded","Status":"running","Degraded":true,"DegradedReason":"x","ActiveTurnRef":"t1"},
    {"Id":"b#0002","ActorId":"","ProjectId":"","DisplayName":"B","AgentKind":"coder","LoadState":"unloaded","Status":"done"},
    {"Id":"c#0003","ActorId":"","ProjectId":"","DisplayName":"C","AgentKind":"coder","LoadState":"unloaded",
     "Status":"waiting","Degraded":true,"DegradedReason":"kept"}])");
  WriteFile(Doc("rmounts"), fmt::format(R"([
    {{"Name":"user","Path":"/p/user","Root":true}},
    {{"Name":"meta","Path":"/p/meta","Root":false,"ActorId":"{}","System":true}},
    {{"Name":"bad","Path":"/p/bad","Root":false,"ActorId":"0123456789abcdef0123456789abcde"}}])",
                                         kSystemProjectID));
  BootedWorkspace w(dir_.path());
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  EXPECT_EQ(w.Projects(), (std::vector<ProjectCall>{{"/p/user", false}, {"/p/meta", true}}));
  EXPECT_TRUE(w.logged().Has(std::string(msg::kRespawnMalformed) + " name=bad")) << w.logged().All();

  // The reset agents are saved at start.
  auto agents = Decode<std::vector<domain::AgentRef>>(ReadFile(Doc("ragents")));
  ASSERT_EQ(agents.size(), 3u);
  EXPECT_EQ(agents[0].LoadState, "unloaded");
  EXPECT_EQ(agents[0].Status, "paused");
  EXPECT_FALSE(agents[0].Degraded);
  EXPECT_EQ(agents[0].DegradedReason, "");
  EXPECT_EQ(agents[0].ActiveTurnRef, "");
  EXPECT_EQ(agents[1].Status, "idle");
  EXPECT_EQ(agents[2].Status, "paused");
  EXPECT_TRUE(agents[2].Degraded);
  EXPECT_EQ(agents[2].DegradedReason, "kept");

  const auto live = ActorTestPeer::Mounts(w.actor());
  ASSERT_EQ(live.size(), 3u);
  EXPECT_EQ(live[0].ActorID.size(), 32u);
  EXPECT_TRUE(w.app()->LookupService(kServiceName) != nullptr);
  w.Stop();

  // The fresh id reaches the document at the final save, system project first.
  auto mounts = Decode<std::vector<domain::ProjectRef>>(ReadFile(Doc("rmounts")));
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].Name, "meta");
  EXPECT_EQ(mounts[0].ActorID, kSystemProjectID);
  EXPECT_EQ(mounts[1].Name, "user");
  EXPECT_EQ(mounts[1].ActorID, live[0].ActorID);
  EXPECT_EQ(mounts[2].ActorID, "0123456789abcdef0123456789abcde");
}

TEST_F(WorkspaceTest, EmptyStoreStartsWithTheDefaultLayoutAndTheFirstSaveWritesAllTen) {
  BootedWorkspace w(dir_.path());
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  const domain::WorkspaceUIModel ui = ActorTestPeer::UI(w.actor());
  EXPECT_EQ(ui.WorkspaceID, "default");
  EXPECT_EQ(ui.Version, 1);
  EXPECT_EQ(ui.SchemaVersion, 1);
  // Seeding the agent kinds changed the state, so the start saved it.
  EXPECT_EQ(Decode<std::vector<domain::AgentKindConfig>>(ReadFile(Doc("rkinds"))).size(), 10u);
  fs::remove_all(fs::path(Doc("rkinds")).parent_path());
  ASSERT_TRUE(ActorTestPeer::Save(w.actor()));
  for (std::string_view s :
       {"ragents", "rmounts", "rkinds", "rprefs", "rui", "clones", "rdel", "rsubmaps", "reventwaits", "rscatter"}) {
    EXPECT_TRUE(Exists(Doc(s))) << s;
  }
  EXPECT_EQ(Decode<domain::WorkspaceUIModel>(ReadFile(Doc("rui"))).WorkspaceID, "default");
}

TEST_F(WorkspaceTest, OldDottedNamesMoveToTheirNewNamesUnlessTheNewOneExists) {
  WriteFile(OldDoc("rmounts"), R"([{"Name":"user","Path":"/p/user","Root":true}])");
  WriteFile(OldDoc("ragents"),
            R"([{"Id":"a#0001","ActorId":"","ProjectId":"","DisplayName":"A","AgentKind":"coder","LoadState":"unloaded"}])");
  WriteFile(OldDoc("rui"), R"({"WorkspaceId":"old","Version":3,"SchemaVersion":1})");
  WriteFile(Doc("rui"), R"({"WorkspaceId":"new","Version":4,"SchemaVersion":1})");
  BootedWorkspace w(dir_.path());
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  EXPECT_FALSE(Exists(OldDoc("rmounts")));
  EXPECT_FALSE(Exists(OldDoc("ragents")));
  EXPECT_EQ(Decode<std::vector<domain::ProjectRef>>(ReadFile(Doc("rmounts"))).at(0).Path, "/p/user");
  EXPECT_EQ(Decode<std::vector<domain::AgentRef>>(ReadFile(Doc("ragents"))).at(0).ID, "a#0001");
  EXPECT_TRUE(Exists(OldDoc("rui")));
  EXPECT_EQ(ActorTestPeer::UI(w.actor()).WorkspaceID, "new");
  EXPECT_EQ(ActorTestPeer::Agents(w.actor()).size(), 1u);
}

// A stored document that exists but cannot be read (a folder in its place
// reads as EISDIR even for root) or decoded keeps the workspace up in a
// failed state: starting empty would hide every agent, answer creations
// that the next start no longer has, and save over the unread document;
// ending the start would leave its calls answering "not found". So every
// call answers with the cause, which names the file, the container lists
// the workspace as failed, and the stop writes and reports nothing.
TEST_F(WorkspaceTest, AStoredDocumentThatCannotBeReadKeepsTheWorkspaceUpFailedNamingItsFile) {
  const struct {
    std::string_view suffix;
    std::string_view text;  // empty: a folder stands where the file is
    std::string_view cause;
  } cases[] = {
      {"ragents", "", "Is a directory"},
      {"ragents", "not json", "corrupt file backed up to"},
      {"rprefs", "{", "corrupt file backed up to"},
  };
  const auto unsaved = [] {
    for (const auto& [owner, error] : persist::Unsaved()) {
      if (owner == kServiceName) return error;
    }
    return std::string();
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    const std::string stored_mounts = R"([{"Name":"user","Path":"/p/user","Root":true}])";
    WriteFile(Doc("rmounts"), stored_mounts);
    const std::string doc = Doc(c.suffix);
    if (c.text.empty()) {
      fs::create_directories(doc);
    } else {
      WriteFile(doc, std::string(c.text));
    }
    {
      BootedWorkspace w(dir_.path());
      ASSERT_TRUE(w.Started()) << c.suffix << ": " << w.SpawnError();
      const std::string named = fmt::format("workspace: cannot start: {} cannot be read (", doc);
      EXPECT_TRUE(w.logged().Has(fmt::format("{} error={}", msg::kLoadFailed, named))) << w.logged().All();
      const auto answers_cause = [&](const zb::Result<zs::Any>& answer) {
        return !answer && answer.error().Text().starts_with(named) &&
               answer.error().Text().find(c.cause) != std::string::npos;
      };
      EXPECT_TRUE(answers_cause(w.Call<zs::Any>("workspace.list_agents", domain::WorkspaceListAgentsReq{})))
          << c.suffix;
      EXPECT_TRUE(answers_cause(w.Call<zs::Any>("workspace.list_project", zs::Any())))
          << c.suffix;
      EXPECT_TRUE(answers_cause(
          w.Call<zs::Any>("workspace.mount", domain::WorkspaceMountReq{.Path = "/p/other"}, "admin")))
          << c.suffix;
      EXPECT_TRUE(answers_cause(w.Call<zs::Any>("workspace.internal_flush_state", zs::Any()))) << c.suffix;
      const std::vector<wa::FailedActor> failed = w.app()->FailedActors();
      ASSERT_EQ(failed.size(), 1u) << c.suffix;
      EXPECT_EQ(failed[0].Type, std::string(kTypeName));
      EXPECT_TRUE(failed[0].Cause.Text().starts_with(named)) << failed[0].Cause.Text();
      EXPECT_TRUE(w.app()->LookupService(kServiceName) != nullptr) << "it stays registered";
      EXPECT_TRUE(w.Projects().empty()) << "nothing of its work starts";
      EXPECT_FALSE(ActorTestPeer::Save(w.actor())) << "saving is refused";
      EXPECT_FALSE(ActorTestPeer::SaveMountsCard(w.actor())) << "also the documents read before the failure";
      w.Stop();
    }
    EXPECT_EQ(unsaved(), "") << "a workspace that never took up its state loses nothing at stop";
    // Nothing was written: the unread document (or its backup) keeps its
    // bytes, and the documents read before it are as they were.
    if (c.text.empty()) {
      EXPECT_TRUE(fs::is_directory(doc));
    } else {
      EXPECT_FALSE(Exists(doc)) << c.suffix;
      std::string backup_text;
      for (const auto& e : fs::directory_iterator(fs::path(doc).parent_path())) {
        if (e.path().filename().string().starts_with(fmt::format("{}.json.corrupt-", c.suffix))) {
          backup_text = ReadFile(e.path().string());
        }
      }
      EXPECT_EQ(backup_text, c.text);
    }
    EXPECT_EQ(ReadFile(Doc("rmounts")), stored_mounts);
    EXPECT_FALSE(Exists(Doc("rui"))) << c.suffix;
  }
}

// A final save the store refuses is recorded as unsaved state for the
// program's exit; a later stop that saves clears it.
TEST_F(WorkspaceTest, AStopWhoseSaveFailsLeavesTheWorkspaceListedAsUnsaved) {
  const auto unsaved = [] {
    for (const auto& [owner, error] : persist::Unsaved()) {
      if (owner == kServiceName) return error;
    }
    return std::string();
  };
  {
    BootedWorkspace w(dir_.path(), BootOptions{.counting = true});
    ASSERT_TRUE(w.Started()) << w.SpawnError();
    FailingSaves failing(CountingBackend(), "write ragents.json: Read-only file system");
    w.Stop();
  }
  EXPECT_EQ(unsaved(), "write ragents.json: Read-only file system");
  {
    BootedWorkspace w(dir_.path(), BootOptions{.counting = true});
    ASSERT_TRUE(w.Started()) << w.SpawnError();
    w.Stop();
  }
  EXPECT_EQ(unsaved(), "");
}

TEST_F(WorkspaceTest, MountsAreWrittenAndEmittedSystemProjectsFirst) {
  WriteFile(Doc("rmounts"), fmt::format(R"([{{"Name":"user","Path":"/p/user","Root":true}},
    {{"Name":"meta","Path":"/p/meta","Root":false,"ActorId":"{}","System":true}}])",
                                         kSystemProjectID));
  BootedWorkspace w(dir_.path());
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  ActorTestPeer::EmitMounts(w.actor());
  ASSERT_TRUE(wt::Eventually([&] { return !w.Events(kEventMounts).empty(); }));
  auto ev = As<domain::WorkspaceMountsEvent>(w.Events(kEventMounts).front().Payload);
  ASSERT_EQ(ev.Mounts.size(), 2u);
  EXPECT_EQ(ev.Mounts[0].Name, "meta");
  EXPECT_EQ(ev.Mounts[1].Name, "user");
  ASSERT_TRUE(ActorTestPeer::SaveMountsCard(w.actor()));
  auto stored = Decode<std::vector<domain::ProjectRef>>(ReadFile(Doc("rmounts")));
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].Name, "meta");
}

// After only fails once the actor has gone; this context's fails always.
class RefusingAfter final : public wa::ForwardingContext {
 public:
  using ForwardingContext::ForwardingContext;
  Status After(wendrel::concurrency::Duration, std::string_view, const zs::Any&) override {
    return zb::Fail(std::string("no timer"));
  }
};

TEST_F(WorkspaceTest, StatusFlushesWithinTwoSecondsCostOneFullSave) {
  auto clock = std::make_shared<FakeClock>();
  BootedWorkspace w(dir_.path(), {.clock = clock, .counting = true});
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  Counting& c = *CountingBackend();
  const std::string agents = fmt::format("{}/ragents", kWorkspaceID);
  const int before = c.Saves(agents);
  const std::size_t timers = clock->PendingTimers();
  wa::ContextPtr ctx = ActorTestPeer::Ctx(w.actor());
  for (int i = 0; i < 10; ++i) ActorTestPeer::ScheduleStateFlush(w.actor(), ctx);
  EXPECT_EQ(clock->PendingTimers(), timers + 1);
  EXPECT_EQ(c.Saves(agents), before);

  // A report during the flush's save schedules the next flush.
  {
    std::lock_guard lk(c.mu);
    c.on_save = [&](const std::string& name) {
      if (name != agents) return;
      {
        std::lock_guard lk2(c.mu);
        c.on_save = nullptr;
      }
      ActorTestPeer::ScheduleStateFlush(w.actor(), ctx);
    };
  }
  clock->Advance(2s);
  ASSERT_TRUE(wt::Eventually([&] { return c.Saves(agents) == before + 1; }));
  ASSERT_TRUE(wt::Eventually([&] { return clock->PendingTimers() == timers + 1; }));
  clock->Advance(2s);
  ASSERT_TRUE(wt::Eventually([&] { return c.Saves(agents) == before + 2; }));

  // Without a timer the flush saves at once.
  ActorTestPeer::ScheduleStateFlush(w.actor(), std::make_shared<RefusingAfter>(ctx));
  EXPECT_EQ(c.Saves(agents), before + 3);
  std::lock_guard lk(c.mu);
  c.on_save = nullptr;
}

TEST_F(WorkspaceTest, TheBootThemeCacheHoldsTheLastSavedTheme) {
  WriteFile(Doc("rprefs"), R"({"AccountId":"u","Version":1,"Preferences":{"theme.ai-shell.v1":"{\"mode\":\"dark\"}"}})");
  BootedWorkspace w(dir_.path());
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  EXPECT_EQ(ReadFile(ThemePath()), R"({"mode":"dark"})");
  ASSERT_TRUE(ActorTestPeer::SetPref(w.actor(), std::string(kPrefTheme), R"({"mode":"light","hue":20})"));
  EXPECT_EQ(ReadFile(ThemePath()), R"({"mode":"light","hue":20})");
  ActorTestPeer::SetPrefOnly(w.actor(), std::string(kPrefTheme), "{\"fontSize\":14}");
  ASSERT_TRUE(ActorTestPeer::Save(w.actor()));
  EXPECT_EQ(ReadFile(ThemePath()), "{\"fontSize\":14}");
  ASSERT_TRUE(ActorTestPeer::SetPref(w.actor(), std::string(kPrefTheme), ""));
  EXPECT_FALSE(Exists(ThemePath()));
}

TEST_F(WorkspaceTest, TheLogRelaySplitsCallersAndEmitsToSubscribers) {
  auto streamer = logging::NewLogStreamer(1, 1ms);
  BootedWorkspace w(dir_.path(), {.streamer = streamer});
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  // A page's subscription to the service's event; the root's subscription
  // to the kind alone does not count as one.
  EXPECT_FALSE(ActorTestPeer::Ctx(w.actor())->HasEventSubscribers(kEventLog));
  auto [sub, cancel] = wt::Impl(w.app())->Bus()->SubscribeByService(kServiceName, kEventLog, {});
  ASSERT_TRUE(ActorTestPeer::Ctx(w.actor())->HasEventSubscribers(kEventLog));
  const struct {
    std::string caller;
    std::string file;
    std::int64_t line;
  } cases[] = {{"src/a.cpp:42", "src/a.cpp", 42}, {"a:b:x", "a:b", 0}, {"plain", "plain", 0}, {"", "", 0}};
  for (const auto& c : cases) {
    logging::LogEntry e;
    e.Level = "info";
    e.Message = "m " + c.caller;
    e.Caller = c.caller;
    streamer->Push(logging::kSourceBackend, e);
  }
  ASSERT_TRUE(wt::Eventually([&] {
    std::size_t n = 0;
    for (const auto& ev : w.Events(kEventLog)) n += As<domain::WorkspaceLogStreamEvent>(ev.Payload).Entries.size();
    return n >= std::size(cases);
  }));
  std::vector<domain::WorkspaceLogStreamEntry> got;
  for (const auto& ev : w.Events(kEventLog)) {
    for (auto& e : As<domain::WorkspaceLogStreamEvent>(ev.Payload).Entries) got.push_back(e);
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(got[i].Message, "m " + cases[i].caller);
    EXPECT_EQ(got[i].CallerFile, cases[i].file) << cases[i].caller;
    EXPECT_EQ(got[i].CallerLine, cases[i].line) << cases[i].caller;
    EXPECT_EQ(got[i].Source, "backend");
  }
  cancel();
  w.Stop();
  streamer->Close();
}

// What the runtime publishes of the workspace: its four events and four
// components, all public, and only the calls whose handlers exist, each
// unary with its row's options and the service name.
TEST_F(WorkspaceTest, PublishesItsEventsComponentsAndBuiltCalls) {
  BootedWorkspace w(dir_.path());
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  zb::Result<wendrel::schema::WendrelManifest> m = w.app()->ExportWendrelManifest();
  ASSERT_TRUE(m) << m.error().Text();
  std::set<std::string> kinds;
  for (const auto& e : m->Events) {
    if (e.ActorPath.find("workspace") != std::string::npos) kinds.insert(e.Kind + " " + e.Visibility);
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"agent_list_state public", "agents_changed public", "mounts public",
                                          "workspace.log public"}));
  std::set<std::string> components;
  for (const auto& p : m->Projections) {
    if (p.ActorPath.find("workspace") != std::string::npos) components.insert(p.Component + " " + p.Visibility);
  }
  EXPECT_EQ(components,
            (std::set<std::string>{"AgentKindConfigs public", "Agents public", "Mounts public", "UI public"}));
  std::set<std::string> calls;
  for (const zs::ManifestCallable& c : m->Manifest.callables) {
    if (c.actor_type != kTypeName) continue;
    const std::string id = c.ns + "." + c.name;
    calls.insert(id);
    const CallRow* row = FindCall(id);
    ASSERT_NE(row, nullptr) << id;
    EXPECT_EQ(c.visibility, wa::String(row->visibility)) << c.name;
    EXPECT_EQ(c.service, kServiceName) << c.name;
    EXPECT_EQ(c.mode, "unary") << c.name;
  }
  // The git service registers all its calls.
  EXPECT_EQ(std::erase_if(calls, [](const std::string& id) { return id.starts_with("workspace.git_"); }), 28u);
  EXPECT_EQ(calls, (std::set<std::string>{std::string(kCallFlushState),
                                          std::string(kCallScatterSweep),
                                          std::string(kCallPublishAgents),
                                          std::string(kCallPublishDataFolder),
                                          "workspace.agent_list_state",
                                          "workspace.aistats_actor_id",
                                          "workspace.agent_status_update",
                                          "workspace.agent_access",
                                          "workspace.agent_loaded",
                                          "workspace.agent_unload",
                                          "workspace.agent_spawn_scheduler",
                                          "workspace.internal_deletion_finalize",
                                          "workspace.internal_deletion_retry",
                                          "workspace.internal_deletion_sweep",
                                          "workspace.agent_spawn_by_type",
                                          "workspace.agent_terminate",
                                          "workspace.agent_send_message",
                                          "workspace.agent_read_message",
                                          "workspace.agent_pause",
                                          "workspace.agent_resume",
                                          "workspace.coordinator_lookup",
                                          "workspace.coordinator_peek",
                                          "workspace.list_agents",
                                          "workspace.agents",
                                          "workspace.list_agent_kinds",
                                          "workspace.list_agent_kind_configs",
                                          "workspace.get_agent_kind_config",
                                          "workspace.save_agent_kind_config",
                                          "workspace.create_agent_kind",
                                          "workspace.delete_agent_kind",
                                          "workspace.mount",
                                          "workspace.unmount",
                                          "workspace.list_project",
                                          "workspace.report_error",
                                          "workspace.create",
                                          "workspace.add_mount",
                                          "workspace.remove_mount",
                                          "workspace.update_project",
                                          "workspace.system_tree",
                                          "workspace.load_agent",
                                          "workspace.create_agent",
                                          "workspace.update_agent",
                                          "workspace.clone_agent",
                                          "workspace.create_app_agent",
                                          "workspace.delete_agent",
                                          "workspace.remove_app_agent",
                                          "workspace.account",
                                          "workspace.session",
                                          "workspace.preferences_get",
                                          "workspace.preferences_save",
                                          "workspace.shell_env_probe",
                                          "workspace.shell_pref_save",
                                          "workspace.ui_get",
                                          "workspace.ui_save_layout",
                                          "workspace.ui_save_panels",
                                          "workspace.ui_save_dock",
                                          "workspace.ui_save_ai_shell",
                                          "workspace.ui_save_project_card_browser",
                                          "workspace.ui_save_explorer",
                                          "workspace.slash_commands_list",
                                          "workspace.debug_commands_list",
                                          "workspace.debug_command_exec",
                                          "workspace.builtin_modes_list",
                                          "workspace.logs_query",
                                          "workspace.wiki_list_cards",
                                          "workspace.wiki_search_card_content",
                                          "workspace.wiki_get_card",
                                          "workspace.wiki_create_card",
                                          "workspace.wiki_edit_card",
                                          "workspace.wiki_delete_card",
                                          "workspace.component_get",
                                          "workspace.project_wiki_forward",
                                          "workspace.wiki_list_starred"}));
}

// The scatter sweep comes 5 s after the start and then 5 s after each sweep.
TEST_F(WorkspaceTest, TheScatterSweepRunsEveryFiveSeconds) {
  auto clock = std::make_shared<FakeClock>();
  BootedWorkspace w(dir_.path(), {.clock = clock});
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  ASSERT_TRUE(ActorTestPeer::ScatterSweepScheduled(w.actor()));
  const std::size_t base = clock->PendingTimers();
  ASSERT_GE(base, 1u);
  for (int round = 0; round < 2; ++round) {
    clock->Advance(4s);
    EXPECT_EQ(clock->PendingTimers(), base) << round;
    clock->Advance(1s);
    // The sweep's self-call ran and armed the next one.
    EXPECT_TRUE(clock->WaitForTimers(base)) << round;
  }
}

// Stored event waits come back keyed by project and card, a wait whose
// project runs no actor is logged and left unarmed, and the document is
// written back sorted by project, then card.
TEST_F(WorkspaceTest, StoredEventWaitsReloadSortedAndSkipAbsentProjects) {
  WriteFile(Doc("reventwaits"), R"([
    {"project_id":"22222222222222222222222222222222","task_card_id":"t2","event_kind":"k","event_service":"s",
     "activated_at":"2026-01-01T00:00:00Z","deadline":"2026-01-01T00:10:00Z"},
    {"project_id":"11111111111111111111111111111111","task_card_id":"t9","event_kind":"k","event_service":"s",
     "activated_at":"2026-01-01T00:00:00Z","timeout_s":30},
    {"project_id":"11111111111111111111111111111111","task_card_id":"t1","event_kind":"k","event_service":"s",
     "activated_at":"2026-01-01T00:00:00Z","caller_agent_id":"a"}])");
  BootedWorkspace w(dir_.path());
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  EXPECT_TRUE(w.logged().Has(std::string(msg::kEventWaitRearmSkipped) +
                             " card=t2 project=22222222222222222222222222222222"))
      << w.logged().All();
  ASSERT_TRUE(ActorTestPeer::Save(w.actor()));
  auto stored = Decode<std::vector<EventWaitRecord>>(ReadFile(Doc("reventwaits")));
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].TaskCardID, "t1");
  EXPECT_EQ(stored[0].CallerAgentID, "a");
  EXPECT_EQ(stored[1].TaskCardID, "t9");
  EXPECT_EQ(stored[1].TimeoutS, 30);
  EXPECT_EQ(stored[2].TaskCardID, "t2");
  EXPECT_EQ(stored[2].Deadline, "2026-01-01T00:10:00Z");
}

// The first calls are registered before any project is spawned, so a
// project that calls the workspace while it starts is answered.
TEST_F(WorkspaceTest, TheFirstCallsAnswerWhileTheStartRuns) {
  WriteFile(Doc("rmounts"), R"([{"Name":"user","Path":"/p/user","Root":true}])");
  BootedWorkspace w(dir_.path(), {.projects_call_workspace = true});
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  EXPECT_EQ(w.ProjectOutcomes(), std::vector<std::string>{"ok"});
}

// A save of changes writes the documents whose bytes changed since they
// were last written and leaves the rest alone; a full save writes all ten,
// and a failed write is not taken for written.
TEST_F(WorkspaceTest, ASaveOfChangesWritesOnlyTheChangedDocuments) {
  BootedWorkspace w(dir_.path(), {.counting = true});
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  Counting& c = *CountingBackend();
  const std::vector<std::string> all{"ragents", "rmounts", "rkinds",   "rprefs",      "rui",
                                     "clones",  "rdel",    "rsubmaps", "reventwaits", "rscatter"};
  const auto counts = [&] {
    std::map<std::string, int> out;
    for (const std::string& s : all) out[s] = c.Saves(fmt::format("{}/{}", kWorkspaceID, s));
    return out;
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    bool full = false;
    bool fails = false;
    std::vector<std::string> want_written;
  };
  domain::AgentRef extra;
  extra.ID = "extra#0001";
  extra.DisplayName = "extra";
  extra.AgentKind = "coder";
  const std::vector<Step> steps = {
      {"a full save writes all ten", nullptr, true, false, all},
      {"nothing changed", nullptr, false, false, {}},
      {"an agent more", [&] {
         std::vector<domain::AgentRef> agents = ActorTestPeer::Agents(w.actor());
         agents.push_back(extra);
         ActorTestPeer::SetAgents(w.actor(), std::move(agents));
       }, false, false, {"ragents"}},
      {"a preference", [&] { ActorTestPeer::SetPrefOnly(w.actor(), "k", "v"); }, false, false, {"rprefs"}},
      {"a refused write (the store counts none)", [&] { ActorTestPeer::SetPrefOnly(w.actor(), "k", "w"); }, false,
       true, {}},
      {"is tried again", nullptr, false, false, {"rprefs"}},
      {"then left alone", nullptr, false, false, {}},
      {"a full save writes all ten again", nullptr, true, false, all},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.change) s.change();
    const std::map<std::string, int> before = counts();
    std::optional<FailingSaves> failing;
    if (s.fails) failing.emplace(CountingBackend(), "write: Read-only file system");
    const Status st = s.full ? ActorTestPeer::Save(w.actor()) : ActorTestPeer::SaveChanged(w.actor());
    EXPECT_EQ(static_cast<bool>(st), !s.fails);
    failing.reset();
    const std::map<std::string, int> after = counts();
    std::vector<std::string> written;
    for (const std::string& name : all) {
      if (after.at(name) != before.at(name)) written.push_back(name);
    }
    EXPECT_EQ(written, s.want_written);
  }
}

TEST_F(WorkspaceTest, TheFlushCallSavesEverything) {
  BootedWorkspace w(dir_.path(), {.counting = true});
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  Counting& c = *CountingBackend();
  const std::string agents = fmt::format("{}/ragents", kWorkspaceID);
  const int before = c.Saves(agents);
  wa::RefPtr ws = w.app()->LookupService(kServiceName);
  ASSERT_TRUE(ws);
  zb::Result<zs::Any> v =
      w.app()->InvokeAsCaller(nullptr, ws, kCallFlushState, StateFlushReq{})->Final(wendrel::concurrency::Background());
  ASSERT_TRUE(v || v.error().Is(zb::kEOF)) << v.error().Text();
  EXPECT_EQ(c.Saves(agents), before + 1);
}

TEST_F(WorkspaceTest, TheLogRelayEmitsNothingWhileNobodySubscribes) {
  auto streamer = logging::NewLogStreamer(1, 1ms);
  BootedWorkspace w(dir_.path(), {.streamer = streamer});
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  ASSERT_FALSE(ActorTestPeer::Ctx(w.actor())->HasEventSubscribers(kEventLog));
  logging::LogEntry e;
  e.Level = "info";
  e.Message = "unseen";
  streamer->Push(logging::kSourceBackend, e);
  streamer->Close();  // returns once the relay has had every batch
  EXPECT_TRUE(w.Events(kEventLog).empty());
}

// Calls 1 to 16 answer while the start goes on; a refused registration
// after the projects were spawned ends the start before the service is
// exposed.
TEST_F(WorkspaceTest, ARefusedRegistrationEndsTheStartWithItsLabel) {
  WriteFile(Doc("rmounts"), R"([{"Name":"user","Path":"/p/user","Root":true}])");
  BootOptions o;
  o.extra.emplace("workspace.mount", wa::Handler());  // the runtime refuses an empty handler
  BootedWorkspace w(dir_.path(), std::move(o));
  EXPECT_EQ(w.Projects().size(), 1u);
  EXPECT_EQ(w.app()->LookupService(kServiceName), nullptr);
  EXPECT_TRUE(w.logged().Has("error=workspace: register mount: ")) << w.logged().All();
}

}  // namespace
}  // namespace quillnest::workspace
