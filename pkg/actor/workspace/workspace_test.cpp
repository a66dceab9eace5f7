#include "pkg/actor/workspace/testing/workspace_fixture.h"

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
                                          "workspace.agent_spawn_assign",
                                          "workspace.agent_spawn_by_type",
                                          "workspace.agent_review",
                                          "workspace.agent_assign",
                                          "workspace.workflow_start",
                                          "workspace.stamp_workflow_mutating_effects",
                                          "workspace.gate_approve",
                                          "workspace.gate_reject",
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

// The first calls are registered before any project is spawned, so a
// project that calls the workspace while it starts is answered.
TEST_F(WorkspaceTest, TheFirstCallsAnswerWhileTheStartRuns) {
  WriteFile(Doc("rmounts"), R"([{"Name":"user","Path":"/p/user","Root":true}])");
  BootedWorkspace w(dir_.path(), {.projects_call_workspace = true});
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  EXPECT_EQ(w.ProjectOutcomes(), std::vector<std::string>{"ok"});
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
