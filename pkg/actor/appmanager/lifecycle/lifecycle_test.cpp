// Lifecycle steps over a registry of plain tables and a context that
// answers nothing: what a step records, and that it starts nothing where it
// must not. A spawn through that context yields no actor, so a step that
// started a runtime would bring the test down. A strict mock would fail it
// with a message instead, but costs about eight seconds of compile.
#include "pkg/actor/appmanager/lifecycle/lifecycle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wendrel/actor/testing/nice_context.h"

namespace quillnest::appmanager::lifecycle {
namespace {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

// The registry's tables, with every write, audit line and event noted.
class TableRegistry final : public Registry {
 public:
  std::mutex& Mu() override { return mu_; }
  Tables TablesLocked() override { return {apps, records, children, agents}; }
  void BindFreeAgentPolicyLocked(const domain::AppManifest&) override {}
  void UnbindFreeAgentPolicyLocked(const domain::AppManifest&) override {}
  zb::Status Save() override {
    ++saves;
    return {};
  }
  void Audit(appbinding::AuditRecord record) override { audits.push_back(record.Reason); }
  void AuditLifecycle(const std::string& app_id, std::string_view action, std::string reason) override {
    audits.push_back(app_id + " " + std::string(action) + ": " + reason);
  }
  void EmitLifecycle(const wa::PureContextPtr&, std::string kind, const std::string& app_id, std::string,
                     std::string state, std::string, std::string) override {
    events.push_back(kind + " " + app_id + " " + state);
  }
  std::function<void()> LockApp(const std::string&) override {
    return [] {};
  }
  zb::Result<domain::AppManifest> LoadAuthManifest(const domain::AppManifest& manifest) override { return manifest; }
  protocol::Manager* Protocol() override { return nullptr; }
  zb::Status RegisterRecordProtocol(const state::AppRecord&) override { return {}; }
  appbinding::Registry& Bindings() override { return bindings_; }
  wa::LoggerPtr Log() override { return nullptr; }

  state::ManifestTable apps;
  state::RecordTable records;
  std::map<std::string, std::string> children;
  std::map<std::string, std::string> agents;
  int saves = 0;
  std::vector<std::string> audits;
  std::vector<std::string> events;

 private:
  std::mutex mu_;
  appbinding::Registry bindings_;
};

domain::AppStatus StatusOf(const domain::AppManifest& m, const state::AppRecord& r) {
  domain::AppStatus s;
  s.ID = m.ID;
  s.State = r.State;
  s.Error = r.Error;
  s.Generation = r.Generation;
  return s;
}

domain::AppManagerRegisterReq Package(std::string id, std::string runtime) {
  domain::AppManagerRegisterReq r;
  r.Manifest.ID = id;
  r.Manifest.Name = id;
  r.Manifest.Namespace = "ns." + id;
  r.Manifest.Version = "1.0.0";
  r.Manifest.Runtime = runtime;
  r.Manifest.ProtocolVersion = 1;
  domain::AppCallableDescriptor ping;
  ping.ID = "ping";
  r.Manifest.Callables.push_back(ping);
  r.EntryModule = "main";
  r.Modules = {{"main", "export fun ping(): string { return \"pong\" }\n"}};
  if (runtime == "native") {
    r.ArtifactPath = "/opt/plugins/" + id + ".so";
    r.ArtifactHash = std::string(64, 'a');
    r.Abi.emplace();
    r.Abi->Name = id;
    r.Abi->Version = 1;
    r.Abi->Isolation = "inprocess";
  }
  // Declared agents would be reconciled with the workspace once running.
  domain::PluginAgentBinding slot;
  slot.Name = "helper";
  r.Manifest.AgentBinding.emplace();
  r.Manifest.AgentBinding->PluginAgents.push_back(slot);
  return r;
}

TEST(LifecycleRegisterTest, ARestartPendingRegistrationStartsNothing) {
  for (const std::string runtime : {"zarvo", "native"}) {
    TableRegistry reg;
    int spawned = 0;
    Lifecycle life(
        reg, StatusOf,
        [&spawned](const ScriptApp&) -> wa::ActorPtr {
          ++spawned;
          return nullptr;
        },
        packages::Inventory(""));
    auto ctx = wa::testing::NewNiceMockContext();
    zb::Result<domain::AppStatus> got = life.Register(ctx, true, Package("app", runtime));
    ASSERT_TRUE(got) << runtime << ": " << got.error().Text();
    EXPECT_EQ(got->State, "restart_pending") << runtime;
    EXPECT_EQ(got->Generation, 1) << runtime;
    EXPECT_EQ(spawned, 0) << runtime;
    EXPECT_TRUE(reg.children.empty()) << runtime;
    EXPECT_TRUE(reg.agents.empty()) << runtime;
    EXPECT_EQ(reg.records.at("app").ActorID, runtime == "native" ? "pluginhost" : "") << runtime;
    EXPECT_EQ(reg.saves, 1) << runtime;
    EXPECT_EQ(reg.events, (std::vector<std::string>{"restart_pending app restart_pending"})) << runtime;
    ASSERT_EQ(reg.audits.size(), 1u) << runtime;
    EXPECT_TRUE(reg.audits[0].starts_with("app register: ")) << reg.audits[0];
  }
}

TEST(LifecycleLoadTest, AnUnloadPendingRecordOutsideTheHostProcessIsRefused) {
  for (const std::string isolation : {"process", "subprocess", ""}) {
    TableRegistry reg;
    Lifecycle life(reg, StatusOf, nullptr, packages::Inventory(""));
    state::AppRecord rec;
    rec.Manifest.ID = "out";
    rec.Manifest.Runtime = "native";
    rec.State = "unload_pending";
    rec.ArtifactPath = "/opt/plugins/out.so";
    rec.Abi.emplace();
    rec.Abi->Isolation = isolation;
    reg.apps["out"] = rec.Manifest;
    reg.records["out"] = rec;
    auto ctx = wa::testing::NewNiceMockContext();
    zb::Result<domain::AppStatus> got = life.PluginLoad(ctx, "out");
    ASSERT_FALSE(got) << isolation;
    EXPECT_EQ(got.error().Text(), "appmanager: app \"out\" is unload-pending; restart the host to re-load it");
    EXPECT_EQ(reg.records.at("out").State, "unload_pending") << isolation;
    EXPECT_EQ(reg.saves, 0) << isolation;
    EXPECT_TRUE(reg.events.empty()) << isolation;
  }
}

}  // namespace
}  // namespace quillnest::appmanager::lifecycle
