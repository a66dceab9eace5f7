// The inspection wing's calls through the plug-in host in the whole actor
// set: console lines and DOM snapshots and who may put them, snapshots asked
// of the page, and a child plug-in's process state up to its crash.
#include "pkg/actor/pluginhost/testing/pluginhost_fixture.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "pkg/actor/pluginhost/pluginhost.h"

namespace quillnest::pluginhost {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using namespace std::chrono_literals;
using testing::PluginHostTest;

TEST_F(PluginHostTest, LogsConsoleLinesAndDomSnapshots) {
  Start();
  // A plug-in never seen reads as running, generation 0, without entries.
  json::value v = Ask(kCallPluginLogs, {{"PluginId", "ghost"}}, admin_);
  EXPECT_EQ(v, json::parse(R"({"PluginId":"ghost","Generation":0,"ProcessState":"running"})"));

  for (const char* level : {"WARN", "fatal", "error"}) {
    Ask(kCallPluginLogPut, {{"PluginId", "notes"}, {"Level", level}, {"Message", "from the console"}}, admin_);
  }
  v = Ask(kCallPluginLogs, {{"PluginId", "notes"}, {"Limit", 2}}, admin_);
  const auto& entries = v.at("Entries").as_array();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].at("Level"), "info");
  EXPECT_EQ(entries[1].at("Level"), "error");
  EXPECT_EQ(entries[1].at("Source"), "frontend");
  EXPECT_EQ(entries[1].at("Message"), "from the console");
  EXPECT_TRUE(zb::Time::ParseRFC3339(std::string(entries[1].at("Time").as_string())));

  Ask(kCallPluginDomPut, {{"PluginId", "notes"}, {"Snapshot", std::string(131072, 'x')}, {"Ts", 5}}, admin_);
  v = Ask(kCallPluginDomPut, {{"PluginId", "notes"}, {"Snapshot", std::string(131073, 'y')}, {"Ts", 6}}, admin_, 500);
  EXPECT_EQ(ErrorText(v), R"(pluginhost: dom snapshot for "notes" exceeds 131072 bytes (got 131073))");
  auto kept = actor_.lock()->Observer().Dom("notes");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Ts, 5);
}

// A plug-in's records are its own: another account, another plug-in or an
// agent cannot put a console line or a DOM snapshot in its name.
TEST_F(PluginHostTest, OnlyThePluginItselfOrAnAdministratorPutsItsRecords) {
  Start();
  CreateAccount(admin_, "dev", "developer");
  const std::string dev = SignIn("dev", "password-dev");
  Ask(kCallPluginDomPut, {{"PluginId", "notes"}, {"Snapshot", "<p>mine</p>"}, {"Ts", 5}}, admin_);
  const std::string refused = R"(pluginhost: pluginhost.plugin_{}_put: only plug-in "notes" itself or an )"
                              R"(administrator may put its records)";
  EXPECT_EQ(
      ErrorText(Ask(kCallPluginDomPut, {{"PluginId", "notes"}, {"Snapshot", "<p>forged</p>"}, {"Ts", 6}}, dev, 500)),
      fmt::format(fmt::runtime(refused), "dom"));
  EXPECT_EQ(
      ErrorText(Ask(kCallPluginLogPut, {{"PluginId", "notes"}, {"Level", "error"}, {"Message", "forged"}}, dev, 500)),
      fmt::format(fmt::runtime(refused), "log"));
  // Straight to the actor: the plug-in itself puts its own, never another's.
  const auto put = [&](std::vector<wendrel::message::Headers> who, std::string snapshot) {
    domain::PluginDomPutReq req;
    req.PluginID = "notes";
    req.Snapshot = std::move(snapshot);
    req.Ts = 7;
    return handle_->App()
        ->InvokeAsCaller(nullptr, handle_->App()->LookupService(kServiceName), kCallPluginDomPut, zs::Any(req), who)
        ->Final(wc::Background());
  };
  const auto as = [](std::string role, std::string subject) {
    return std::vector<wendrel::message::Headers>{{{std::string(wendrel::message::kHeaderCallerRole), role},
                                                   {std::string(wendrel::message::kHeaderCallerSubject), subject}}};
  };
  EXPECT_FALSE(put(as("plugin", "other"), "<p>other</p>"));
  EXPECT_FALSE(put(as("agent", "notes"), "<p>agent</p>"));
  EXPECT_FALSE(put({}, "<p>nobody</p>"));
  auto kept = actor_.lock()->Observer().Dom("notes");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Snapshot, "<p>mine</p>");
  ASSERT_TRUE(put(as("plugin", "notes"), "<p>own</p>"));
  kept = actor_.lock()->Observer().Dom("notes");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Snapshot, "<p>own</p>");
  const json::value logs = Ask(kCallPluginLogs, {{"PluginId", "notes"}}, admin_);
  EXPECT_FALSE(logs.as_object().contains("Entries")) << logs;
}

// The page is asked through the interface manager; only a snapshot put
// after the request counts, so a panel that has gone since reads as none.
TEST_F(PluginHostTest, DomSnapshotsAreRequestedAndOnlyFreshOnesTaken) {
  Start();
  json::value v = Ask(kCallPluginDom, {{"PluginId", "ghost"}}, admin_);
  EXPECT_EQ(v, json::parse(R"({"PluginId":"ghost","Found":false,"Reason":"plugin not found"})"));

  Ask(kCallRegisterActor, {{"PluginID", "notes"}, {"CallIDs", json::array()}}, admin_);
  Ask(kCallPluginDomPut, {{"PluginId", "notes"}, {"Snapshot", "<p>old</p>"}, {"Ts", 5}}, admin_);
  v = Ask(kCallPluginDom, {{"PluginId", "notes"}}, admin_);
  EXPECT_EQ(v, json::parse(R"({"PluginId":"notes","Found":false,"Reason":"no panel mounted or snapshot timed out"})"));

  // A page that answers: it keeps putting fresh snapshots until the call
  // has its reply.
  std::atomic<bool> answered{false};
  std::thread page([&] {
    while (!answered) {
      Ask(kCallPluginDomPut, {{"PluginId", "notes"}, {"Snapshot", "<p>now</p>"}, {"Ts", zb::Time::Now().UnixMilli()}},
          admin_);
      std::this_thread::sleep_for(20ms);
    }
  });
  const std::int64_t before = zb::Time::Now().UnixMilli();
  v = Ask(kCallPluginDom, {{"PluginId", "notes"}}, admin_);
  answered = true;
  page.join();
  EXPECT_EQ(v.at("Found"), true) << v;
  EXPECT_EQ(v.at("Snapshot"), "<p>now</p>");
  EXPECT_GE(v.at("CapturedAt").as_int64(), before);
  EXPECT_FALSE(v.as_object().contains("Reason"));
}

// Without an opener of its own the host runs artifacts as child processes.
TEST_F(PluginHostTest, RunsAChildPluginAndReportsItsCrash) {
  PluginHostDocument doc;
  domain::PluginArtifactLoadReq req = Stored("crasher");
  AddCallables(req, {"exit_soon", "die"});
  const fs::path artifact = dir_ / "artifacts" / "crasher";
  fs::copy_file(std::string(QN_TEST_PLUGIN_DIR) + "/crasher", artifact, fs::copy_options::overwrite_existing);
  req.ArtifactPath = artifact.string();
  doc.ArtifactLoads["crasher"] = req;
  StartWith(doc);
  // StartWith installs a scripted opener; this start must use the child.
  opener_.reset();
  Stop();
  Start();

  EXPECT_EQ(Listed()["crasher"], "active");
  json::value v = Ask(kCallPluginLogs, {{"PluginId", "crasher"}}, admin_);
  EXPECT_EQ(v.at("ProcessState"), "running");
  EXPECT_EQ(v.at("Generation"), 1);

  EXPECT_EQ(Reply(Invoke("crasher", "exit_soon", "null")), "\"bye\"");
  // The process ends by itself after answering: the verdict turns to
  // crashed, with the broken session as its cause.
  for (;;) {
    v = Ask(kCallPluginLogs, {{"PluginId", "crasher"}}, admin_);
    if (v.at("ProcessState") == "crashed") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(std::string(v.at("Crash").as_string()).find("session read"), std::string::npos) << v;
  bool noted = false;
  for (const auto& e : v.at("Entries").as_array()) {
    noted =
        noted || std::string(e.at("Message").as_string()).starts_with("pluginhost: subprocess terminated abnormally: ");
  }
  EXPECT_TRUE(noted) << v;
  EXPECT_TRUE(ErrorText(Invoke("crasher", "exit_soon", "null", 500))
                  .starts_with("pluginhost: plugin crasher: process exited: plugin crasher: session read: "));
}

}  // namespace
}  // namespace quillnest::pluginhost
