#include "pkg/actor/pluginhost/observe/observe.h"

#include <gtest/gtest.h>

#include "pkg/actor/pluginhost/observe/text.h"

namespace quillnest::pluginhost::observe {
namespace {

// Records what the observer tells its owner.
struct RecordedHooks final : Observer::Hooks {
  struct Transition {
    std::string state, crash, addr;
  };
  void OnTransition(const std::string&, std::string_view state, std::string_view crash,
                    std::string_view addr) override {
    sent.push_back({std::string(state), std::string(crash), std::string(addr)});
  }
  void LogLine(const std::string&, std::int64_t, int level, std::string_view) override { logged.push_back(level); }
  void DetachProxy(const std::string& id) override { detached.push_back(id); }

  std::vector<Transition> sent;
  std::vector<int> logged;
  std::vector<std::string> detached;
};

TEST(TruncateForLogTest, CutsOnCharacterBoundariesAndReplacesInvalidBytes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string euro = "\xe2\x82\xac";  // three bytes
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {std::string(512, 'a'), std::string(512, 'a')},
      {std::string(1000, 'b'), std::string(512, 'b') + "...(truncated)"},
      // Byte 512 falls inside the three-byte character at 511..513.
      {std::string(511, 'c') + euro + std::string(86, 'd'), std::string(511, 'c') + "...(truncated)"},
      {"a\xff"
       "b\xc3",
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncateForLog(c.in), c.want) << c.in.substr(0, 20);
}

TEST(ObserverTest, RingKeepsTheNewestEntries) {
  Observer o;
  for (int i = 0; i < 513; ++i) o.Append("p", "info", kSourceBackend, std::to_string(i));
  auto all = o.Logs("p", 0);
  ASSERT_EQ(all.Entries.size(), 512u);
  EXPECT_EQ(all.Dropped, 1);
  EXPECT_EQ(all.Entries.front().Message, "1");
  auto ten = o.Logs("p", 10);
  ASSERT_EQ(ten.Entries.size(), 10u);
  EXPECT_EQ(ten.Entries.front().Message, "503");
  EXPECT_EQ(ten.Entries.back().Message, "512");
  EXPECT_FALSE(o.Logs("never", 0).Found);
  o.Append("", "info", kSourceBackend, "ignored");
  EXPECT_FALSE(o.Logs("", 0).Found);
}

TEST(ObserverTest, BackendEntriesCarryTheirLevelName) {
  RecordedHooks hooks;
  Observer o(&hooks);
  for (int level : {0, 1, 2, 3, 9}) o.LogPluginEntry("p", 0, level, "m");
  auto s = o.Logs("p", 0);
  std::vector<std::string> levels;
  for (const auto& e : s.Entries) {
    levels.push_back(e.Level);
    EXPECT_EQ(e.Source, "backend");
  }
  EXPECT_EQ(levels, (std::vector<std::string>{"debug", "info", "warn", "error", "error"}));
  EXPECT_EQ(hooks.logged, (std::vector<int>{0, 1, 2, 3, 9}));
}

TEST(ObserverTest, ProcessReportsByGeneration) {
  RecordedHooks hooks;
  const std::vector<RecordedHooks::Transition>& sent = hooks.sent;
  const std::vector<std::string>& detached = hooks.detached;
  Observer o(&hooks);
  // Never seen: running, generation 0.
  EXPECT_EQ(o.Process("p").State, "running");
  EXPECT_EQ(o.Generation("p"), 0);

  const auto g1 = o.NextProcessGeneration("p");
  const auto g2 = o.NextProcessGeneration("p");
  EXPECT_EQ(g1, 1);
  EXPECT_EQ(g2, 2);
  o.ReportProcessState("p", "running", "", "127.0.0.1:9000", g2);
  ASSERT_EQ(sent.size(), 1u);
  // A second "running" without address is no change and keeps the address.
  o.ReportProcessState("p", "running", "", "", g2);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(o.Process("p").HTTPAddr, "127.0.0.1:9000");
  // The earlier process's late report changes nothing, proxy included.
  o.ReportProcessState("p", "stopped", "", "", g1);
  EXPECT_EQ(o.Process("p").State, "running");
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_TRUE(detached.empty());
  // A crash without cause keeps the earlier cause.
  o.ReportProcessState("p", "crashed", "session read: EOF", "", g2);
  o.ReportProcessState("p", "crashed", "", "", g2);
  EXPECT_EQ(o.Process("p").Crash, "session read: EOF");
  EXPECT_EQ(o.Process("p").HTTPAddr, "");
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(detached, (std::vector<std::string>{"p", "p"}));
  // Reset drops the record but not the counter.
  o.Reset("p");
  EXPECT_EQ(o.Process("p").State, "running");
  EXPECT_EQ(o.NextProcessGeneration("p"), 3);
}

TEST(ObserverTest, WithdrawnHooksAreToldNothing) {
  RecordedHooks hooks;
  Observer o(&hooks);
  const auto g = o.NextProcessGeneration("p");
  o.ReportProcessState("p", "running", "", "", g);
  o.SetHooks(nullptr);
  // The records still change; nobody is told.
  o.ReportProcessState("p", "crashed", "exit 2", "", g);
  o.LogPluginEntry("p", g, kLevelError, "late");
  EXPECT_EQ(o.Process("p").State, "crashed");
  EXPECT_EQ(o.Logs("p", 0).Entries.size(), 1u);
  EXPECT_EQ(hooks.sent.size(), 1u);
  EXPECT_TRUE(hooks.detached.empty());
  EXPECT_TRUE(hooks.logged.empty());
}

TEST(ObserverTest, DomSnapshotSizeLimit) {
  Observer o;
  EXPECT_TRUE(o.PutDom("p", std::string(kMaxDomSnapshot, 'x'), 5));
  auto st = o.PutDom("p", std::string(kMaxDomSnapshot + 1, 'y'), 6);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "pluginhost: dom snapshot for \"p\" exceeds 131072 bytes (got 131073)");
  auto kept = o.Dom("p");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Ts, 5);
  EXPECT_EQ(kept->Snapshot.size(), kMaxDomSnapshot);
}

}  // namespace
}  // namespace quillnest::pluginhost::observe
