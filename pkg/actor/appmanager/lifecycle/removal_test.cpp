// Removal over a registry of plain tables and a context that answers
// nothing: the steps that must not touch the runtime, and the pending
// reload an unregistration drops first.
#include "pkg/actor/appmanager/lifecycle/removal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wendrel/actor/testing/nice_context.h"

namespace quillnest::appmanager::lifecycle {
namespace {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

// The registry's tables with pending reloads, every write and event noted.
class RemovalTables final : public Registry {
 public:
  // A real mutex: code under test locks it around each TablesLocked() call, so locking it again
  // while it is held would hang the test.
  std::mutex& Mu() override { return mu_; }
  // Hands out this object's own maps, so what the code under test writes through Tables shows in
  // the public members that the tests read.
  Tables TablesLocked() override { return {apps, records, children, agents}; }
  void BindFreeAgentPolicyLocked(const domain::AppManifest&) override {}
  void UnbindFreeAgentPolicyLocked(const domain::AppManifest&) override {}
  // Succeeds without storing anything and only counts, so these tests cover no failed write.
  // SaveTables adds to the same counter, so a test sees how many writes there were but not which
  // kind.
  zb::Status Save() override {
    ++saves;
    return {};
  }
  void Audit(appbinding::AuditRecord record) override { audits.push_back(record.Reason); }
  void AuditLifecycle(const std::string& app_id, std::string_view action, std::string reason) override {
    audits.push_back(app_id + " " + std::string(action) + ": " + reason);
  }
  // Keeps kind, app id, state and version, and drops the unnamed parameters. In "unloaded plug
  // unloaded 1.0.0" the first "unloaded" is the kind and the second is the state.
  void EmitLifecycle(const wa::PureContextPtr&, std::string kind, const std::string& app_id, std::string,
                     std::string state, std::string version, std::string) override {
    events.push_back(kind + " " + app_id + " " + state + " " + version);
  }
  std::function<void()> LockApp(const std::string&) override {
    return [] {};
  }
  zb::Result<domain::AppManifest> LoadAuthManifest(const domain::AppManifest& manifest) override { return manifest; }
  protocol::Manager* Protocol() override { return nullptr; }
  zb::Status RegisterRecordProtocol(const state::AppRecord&) override { return {}; }
  appbinding::Registry& Bindings() override { return bindings_; }
  wa::LoggerPtr Log() override { return nullptr; }
  state::PendingReloadTable* PendingReloadsLocked() override { return &pending; }
  // Checks the order of write and erase: the tables passed in must be one row shorter than the
  // live ones. With one app installed, 0 == 1 - 1 holds. Had memory forgotten the app first, the
  // live size would be 0 and 0 - 1 would wrap to the largest size_t, leaving the flag false. Each
  // call overwrites the flag, so it tells of the last write.
  zb::Status SaveTables(const state::ManifestTable& a, const state::RecordTable& r) override {
    ++saves;
    saved_without = a.size() == apps.size() - 1 && r.size() == records.size() - 1;
    return {};
  }

  state::ManifestTable apps;
  state::RecordTable records;
  state::PendingReloadTable pending;
  std::map<std::string, std::string> children;
  std::map<std::string, std::string> agents;
  int saves = 0;
  bool saved_without = false;
  std::vector<std::string> audits;
  std::vector<std::string> events;

 private:
  std::mutex mu_;
  appbinding::Registry bindings_;
};

domain::AppStatus StatusOnly(const domain::AppManifest& m, const state::AppRecord& r) {
  domain::AppStatus s;
  s.ID = m.ID;
  s.State = r.State;
  return s;
}

state::AppRecord NativeAt(std::string id, std::string state_text, std::string version = "1.0.0") {
  state::AppRecord r;
  r.Manifest.ID = std::move(id);
  r.Manifest.Runtime = "native";
  r.Manifest.Version = std::move(version);
  r.State = std::move(state_text);
  return r;
}

// Files the app under one id in three tables, as an installed app with a child would be. The agent
// and pending tables stay as they are.
void Put(RemovalTables& t, const state::AppRecord& r) {
  t.apps[r.Manifest.ID] = r.Manifest;
  t.records[r.Manifest.ID] = r;
  t.children[r.Manifest.ID] = "pluginhost";
}

TEST(RemovalTest, AFinishedFrontHalfIsNotRunAgain) {
  // The context finds no plug-in host: a front half would fail.
  for (const std::string state_text : {"protocol_cleanup_pending", "cleanup_pending"}) {
    // A new registry for each state, so rows, events and flags of the first pass cannot satisfy
    // the checks of the second.
    RemovalTables reg;
    Put(reg, NativeAt("plug", state_text));
    Lifecycle life(reg, StatusOnly, nullptr, packages::Inventory(""));
    Removal removal(reg, life, packages::Inventory(""));
    auto ctx = wa::testing::NewNiceMockContext();
    EXPECT_TRUE(removal.Unregister(ctx, "plug")) << state_text;
    EXPECT_TRUE(reg.records.empty()) << state_text;
    EXPECT_TRUE(reg.children.empty()) << state_text;
    EXPECT_TRUE(reg.saved_without) << state_text;
    // Comparing the whole list also rules out a second event, not just a missing one.
    EXPECT_EQ(reg.events, (std::vector<std::string>{"unloaded plug unloaded 1.0.0"})) << state_text;
  }
}

// A record in "running" still needs its front half, and that fails here because the context finds
// no host. The app must stay registered, with the failure written on its record, so that a retry
// has something to finish.
TEST(RemovalTest, ANativeFrontHalfWithoutHostLeavesUnloadFailed) {
  RemovalTables reg;
  Put(reg, NativeAt("plug", "running"));
  Lifecycle life(reg, StatusOnly, nullptr, packages::Inventory(""));
  Removal removal(reg, life, packages::Inventory(""));
  auto ctx = wa::testing::NewNiceMockContext();
  zb::Status st = removal.Unregister(ctx, "plug");
  // Must be an ASSERT: the next line reads error(), which only a failed status has.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "appmanager: pluginhost service not available");
  EXPECT_EQ(reg.records.at("plug").State, "unload_failed");
  EXPECT_EQ(reg.records.at("plug").Error, "appmanager: pluginhost service not available");
  EXPECT_EQ(reg.audits,
            (std::vector<std::string>{"plug unregister: unload_failed: appmanager: pluginhost service not available"}));
  // The app was not removed, so nothing may be told that it was unloaded.
  EXPECT_TRUE(reg.events.empty());
}

TEST(RemovalTest, DroppingAPendingReloadPutsBackTheOldRecordAndAlwaysWrites) {
  RemovalTables reg;
  state::AppRecord old_rec = NativeAt("plug", "running", "1.0.0");
  state::AppRecord cand = NativeAt("plug", "running", "2.0.0");
  cand.Generation = 5;
  // The live tables hold the candidate 2.0.0, while version 1.0.0 exists only inside the pending
  // entry built below. Finding 1.0.0 in the tables afterwards therefore proves that it was put
  // back from there.
  Put(reg, cand);
  state::PendingReload p;
  p.OldRecord = old_rec;
  p.OldManifest = old_rec.Manifest;
  p.CandidateManifest = cand.Manifest;
  reg.pending["plug"] = p;
  Lifecycle life(reg, StatusOnly, nullptr, packages::Inventory(""));
  Removal removal(reg, life, packages::Inventory(""));
  removal.AbortPendingReload("plug");
  EXPECT_TRUE(reg.pending.empty());
  EXPECT_EQ(reg.records.at("plug").Manifest.Version, "1.0.0");
  EXPECT_EQ(reg.apps.at("plug").Version, "1.0.0");
  EXPECT_EQ(reg.saves, 1);
  // A copy, not a reference, so the second call is compared with the rows as they were before it.
  const state::RecordTable before = reg.records;
  // Nothing is pending now: the counter must still go from 1 to 2, while the record stays at
  // 1.0.0.
  removal.AbortPendingReload("plug");
  EXPECT_EQ(reg.saves, 2) << "written also without a pending reload";
  EXPECT_EQ(reg.records.at("plug").Manifest.Version, before.at("plug").Manifest.Version);

  // Unregistering a candidate whose reload is pending removes the old
  // registration: its "unloaded" event names the old version.
  reg.pending["plug"] = p;
  // The calls above left 1.0.0 in the tables, so the candidate is put back as the live record
  // before the unregistration.
  reg.records["plug"] = cand;
  reg.records["plug"].State = "cleanup_pending";
  // The old record replaces the live one when the reload is dropped, so its state decides whether
  // the front half runs. Left at "running", it would ask for the plug-in host, which this context
  // lacks, and the unregistration would fail.
  reg.pending["plug"].OldRecord.State = "cleanup_pending";
  reg.apps["plug"] = cand.Manifest;
  auto ctx = wa::testing::NewNiceMockContext();
  EXPECT_TRUE(removal.Unregister(ctx, "plug"));
  EXPECT_EQ(reg.events, (std::vector<std::string>{"unloaded plug unloaded 1.0.0"}));
}

}  // namespace
}  // namespace quillnest::appmanager::lifecycle
