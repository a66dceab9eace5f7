/*
 * Boots workspaces over a temporary data folder and compares what one call leaves in the reply,
 * the live registry, the emitted events and the saved document. A stored document has to be
 * written before its BootedWorkspace is made, because the start loads it. Calls that depend on who
 * makes them go through a peer actor spawned under a chosen id, and tests about delayed work hold
 * a fake clock and advance it by hand. Events and flushes arrive after the reply, so they are
 * polled for. The rule tests call the comparison functions directly, and the last namespace covers
 * the coordinator.
 */
#include "pkg/actor/workspace/registry/registry.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/actor/workspace/testing/workspace_fixture.h"
#include "pkg/persist/fs_persist.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/projection/store.h"

namespace quillnest::workspace {
namespace {

constexpr std::string_view kAgentA = "a0000000000000000000000000000001";
constexpr std::string_view kAgentB = "b0000000000000000000000000000002";
constexpr std::string_view kAgentC = "c0000000000000000000000000000003";
// Agents below name kProject although no mounts document lists it; kMountProject is the one the
// listings test mounts, so only its agents can be found by a project name.
constexpr std::string_view kProject = "d0000000000000000000000000000004";
constexpr std::string_view kMountProject = "e0000000000000000000000000000005";

using Report = domain::WorkspaceAgentStatusUpdateReq;
using ListState = domain::WorkspaceAgentListState;

// The pointer leads into the given state, so the state has to outlive it; null when no item has
// the id.
const domain::AgentListItem* ItemOf(const ListState& s, std::string_view id) {
  for (const auto& i : s.Items) {
    if (i.ID == id) return &i;
  }
  return nullptr;
}

// Like ItemOf, this points into the list it is given. Callers keep the list in a named variable,
// since a temporary would be gone before the pointer is read.
const domain::AgentRef* RefOf(const std::vector<domain::AgentRef>& list, std::string_view id) {
  for (const auto& a : list) {
    if (a.ID == id) return &a;
  }
  return nullptr;
}

// Keeps the order of the events, so that the first entry belongs to the first matching
// publication. Passing false picks the events that carry only changed items.
std::vector<std::int32_t> EmittedVersions(const BootedWorkspace& w, bool full) {
  std::vector<std::int32_t> out;
  for (const auto& e : w.Events(kEventAgentListState)) {
    auto ev = As<domain::WorkspaceAgentListStateEvent>(e.Payload);
    if (ev.State.Full == full) out.push_back(ev.State.Version);
  }
  return out;
}

using AgentsTest = WorkspaceTest;

// The title of the first agent in the workspace's "Agents" component as
// its watchers see it; empty while the store holds none.
std::string WatchedTitle(wendrel::projection::Store& store, const wendrel::id::ActorID& ws) {
  // Each missing or differently typed level gives an empty title instead of a failure, so that a
  // poll can start before the first copy has been stored.
  std::optional<wendrel::projection::ViewProjection> view = store.GetField(ws, "agents");
  if (!view || !view->Fields.contains("value")) return {};
  const auto* list = view->Fields.at("value").Get<wendrel::projection::ValueList>();
  if (list == nullptr || list->empty()) return {};
  const auto* fields = list->front().Get<wendrel::projection::FieldSnapshot>();
  if (fields == nullptr) return {};
  for (const auto& [key, value] : *fields) {
    const std::string* text = value.Get<std::string>();
    if (text != nullptr && (key == "Title" || key == "title")) return *text;
  }
  return {};
}

// A burst of reports reaches the agent list's watchers as its first change
// at once and the rest together when the publish interval ends, not as one
// copy of the whole list per report.
TEST_F(AgentsTest, WatchersGetABurstOfReportsOncePerPublishInterval) {
  // The text is a fmt format string: doubled braces come out as single ones, and each "{}" takes
  // the next argument.
  WriteFile(Doc("ragents"), fmt::format(R"([
    {{"Id":"a#1","ActorId":"{}","ProjectId":"{}","DisplayName":"A","AgentKind":"coder"}}])",
                                        kAgentA, kProject));
  // The publish interval runs on this clock, so it ends only when the test advances it.
  auto clock = std::make_shared<FakeClock>();
  BootedWorkspace w(dir_.path(), {.clock = clock});
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  wa::RefPtr agent = w.SpawnPeer(kAgentA);
  ASSERT_TRUE(agent);
  const auto ws = wendrel::id::Parse(kWorkspaceID);
  ASSERT_TRUE(ws);
  // The watch is held open until the end of the test but not read from; the titles are polled from
  // the store.
  auto watch = w.app()->Projections()->Watch(*ws);
  ASSERT_TRUE(watch);
  // Looks up to 500 times, 10 ms apart, so about 5 s at the longest. The title is read once more
  // at the end and returned whatever it is, so a failed comparison shows what the watchers had.
  auto eventually = [&](std::string_view title) {
    for (int i = 0; i < 500 && WatchedTitle(*w.app()->Projections(), *ws) != title; ++i)
      std::this_thread::sleep_for(10ms);
    return WatchedTitle(*w.app()->Projections(), *ws);
  };
  // ASSERT_TRUE needs a function that returns nothing, and a failure leaves only this lambda, not
  // the test.
  auto report = [&](std::string title) {
    Report r;
    r.AgentActorID = kAgentA;
    r.State = "running";
    r.Title = std::move(title);
    ASSERT_TRUE(w.Through<ListState>(agent, kCallPushStatus, r));
  };

  // The interval grows with what the last copy took on the real clock, so a
  // copy slowed by a busy machine can stretch it up to the maximum; advance
  // by that, not by the shortest interval.
  clock->Advance(kAgentsPublishMaxInterval);  // whatever the start wrote has passed
  report("one");
  EXPECT_EQ(eventually("one"), "one");
  report("two");
  report("three");
  std::this_thread::sleep_for(200ms);  // the refreshes after both reports have run
  // The fake clock has not moved since "one" was published, so the interval is still open and both
  // later reports are held back. The real sleep above gives a wrongly early copy the time to show.
  EXPECT_EQ(WatchedTitle(*w.app()->Projections(), *ws), "one");
  clock->Advance(kAgentsPublishMaxInterval);
  // "two" was replaced in the registry before the interval ended, so the one copy made now carries
  // the last title.
  EXPECT_EQ(eventually("three"), "three");
  (void)(*watch)->Close();
}

TEST_F(AgentsTest, AnAgentsOwnReportUpdatesItsEntryAndTheListState) {
  WriteFile(Doc("ragents"), fmt::format(R"([
    {{"Id":"a#1","ActorId":"{}","ProjectId":"{}","DisplayName":"A","AgentKind":"coder"}}])",
                                        kAgentA, kProject));
  auto clock = std::make_shared<FakeClock>();
  BootedWorkspace w(dir_.path(), {.clock = clock});
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  wa::RefPtr agent = w.SpawnPeer(kAgentA);
  ASSERT_TRUE(agent);
  // Counted before the first report, so that the timers which the reports add can be told from
  // those of the start.
  const std::size_t timers = clock->PendingTimers();

  Report r;
  r.AgentActorID = kAgentA;
  r.State = "running";
  r.Title = "Plan";
  r.BoundTaskCardID = "card-1";
  r.ActiveWorkflowMapCardID = "map-1";
  r.ActiveWorkflowWorktreeID = "wt-1";
  // Gives a slot with one "unit" candidate, provider "prov" and model "model"; the entry must
  // carry it on unchanged.
  r.Primary = PinnedUnitSlotFromUnitString("prov|model");
  // The call leaves from the peer with the id kAgentA, which is what lets the workspace accept a
  // report about that agent.
  auto first = w.Through<ListState>(agent, kCallPushStatus, r);
  ASSERT_TRUE(first) << first.error().Text();
  const domain::AgentListItem* item = ItemOf(*first, "a#1");
  ASSERT_NE(item, nullptr);
  // Runtime is optional, as is Mode below: a missing one has to stop the test before it is
  // dereferenced.
  ASSERT_TRUE(item->Runtime);
  EXPECT_EQ(item->Runtime->State, "running");
  EXPECT_EQ(item->Title, "Plan");
  ASSERT_TRUE(item->Mode);
  EXPECT_EQ(item->Mode->BoundTaskCardID, "card-1");
  EXPECT_EQ(item->Mode->ActiveWorkflowWorktreeID, "wt-1");
  EXPECT_TRUE(ModelSlotsEqual(item->Primary, r.Primary));
  // The target is made from the agent's actor id, not from its list id "a#1".
  EXPECT_EQ(item->ConversationTarget, fmt::format("actor:{}", kAgentA));
  EXPECT_TRUE(item->CanDelete);
  EXPECT_FALSE(first->Full);
  // The report has to reach the stored entry too, not only the list state built from it.
  const std::vector<domain::AgentRef> registry = ActorTestPeer::Agents(w.actor());
  const domain::AgentRef* stored = RefOf(registry, "a#1");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->Status, "running");

  // The same report again: nothing to emit, the previous state replied.
  auto same = w.Through<ListState>(agent, kCallPushStatus, r);
  ASSERT_TRUE(same);
  // Both the reply and the held state keep the first version, although a build took place in
  // between.
  EXPECT_EQ(same->Version, first->Version);
  EXPECT_EQ(ActorTestPeer::ListState(w.actor()).Version, first->Version);

  // Load state follows the error; an ended workflow takes its worktree.
  const struct {
    // Each row is a change to the first report, whose workflow is map-1 with wt-1. An empty
    // worktree beside a map keeps the one known, so row one stays at wt-1; with neither, row two
    // clears it. Row three sets both anew, and row four shows that a worktree sent without a map
    // is still taken.
    std::string error;
    std::string map;
    std::string worktree;
    std::string load_state;
    std::string want_worktree;
  } steps[] = {
      {"boom", "map-1", "", "error", "wt-1"},
      {"", "", "", "loaded", ""},
      {"", "map-2", "wt-2", "loaded", "wt-2"},
      {"", "", "wt-3", "loaded", "wt-3"},
  };
  std::int32_t last = first->Version;
  for (const auto& s : steps) {
    // Starts from the first report each time, so the title, task card and model slot stay the same
    // and only these four fields vary.
    Report next = r;
    next.Error = s.error;
    next.State = s.error.empty() ? "idle" : "failed";
    next.ActiveWorkflowMapCardID = s.map;
    next.ActiveWorkflowWorktreeID = s.worktree;
    auto got = w.Through<ListState>(agent, kCallPushStatus, next);
    ASSERT_TRUE(got) << got.error().Text();
    const domain::AgentListItem* i = ItemOf(*got, "a#1");
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->LoadState, s.load_state) << s.map;
    EXPECT_EQ(i->Mode->ActiveWorkflowWorktreeID, s.want_worktree) << s.map;
    EXPECT_EQ(i->Runtime->Error, s.error);
    // Every row changes something in the entry, so each has to give a higher version than the one
    // before.
    EXPECT_GT(got->Version, last);
    last = got->Version;
  }
  // The unchanged build still took a number.
  ASSERT_TRUE(wt::Eventually([&] { return EmittedVersions(w, false).size() == 5; }));
  // Five events are awaited: one for the first report and one for each of the four rows. The
  // repeated report adds none.
  const std::vector<std::int32_t> versions = EmittedVersions(w, false);
  EXPECT_EQ(versions[0], first->Version);
  // With V for the first version, the repeated report used V + 1 without publishing it, so the
  // first row is published as V + 2.
  EXPECT_EQ(versions[1], first->Version + 2);

  // Every report went into one pending flush.
  EXPECT_EQ(clock->PendingTimers(), timers + 1);
  // The flush waits on the fake clock, so the entries reach the file only after this step.
  // "loaded" is the load state of the later rows; row one had set "error".
  clock->Advance(std::chrono::seconds(2));
  ASSERT_TRUE(wt::Eventually([&] {
    auto saved = Decode<std::vector<domain::AgentRef>>(ReadFile(Doc("ragents")));
    return !saved.empty() && saved[0].Title == "Plan" && saved[0].LoadState == "loaded";
  }));
}

// Only the agent itself may report its state.
TEST_F(AgentsTest, AReportFromAnyoneButTheAgentIsRefused) {
  // The stored status "idle" gives the refused report something to overwrite, so that a change
  // would show at the end.
  WriteFile(Doc("ragents"), fmt::format(R"([
    {{"Id":"a#1","ActorId":"{}","ProjectId":"","DisplayName":"A","AgentKind":"coder","Status":"idle"}},
    {{"Id":"b#1","ActorId":"{}","ProjectId":"","DisplayName":"B","AgentKind":"coder"}}])",
                                        kAgentA, kAgentB));
  BootedWorkspace w(dir_.path());
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  // The caller is a registered agent itself, so being known to the workspace is not enough to
  // report for another.
  wa::RefPtr other = w.SpawnPeer(kAgentB);
  ASSERT_TRUE(other);
  // Compared again at the end: a refused report must not even take a version number.
  const std::int32_t version = ActorTestPeer::ListState(w.actor()).Version;
  Report r;
  r.AgentActorID = kAgentA;
  r.State = "failed";
  r.Error = "forged";
  auto from_peer = w.Through<ListState>(other, kCallPushStatus, r);
  ASSERT_FALSE(from_peer);
  // The sentence only has to occur somewhere in the error, which leaves room for text put around
  // it on the way back.
  EXPECT_NE(from_peer.error().Text().find(
                fmt::format("workspace.agent_status_update: caller {} is not agent {}", kAgentB, kAgentA)),
            std::string::npos)
      << from_peer.error().Text();
  // A call from outside has a caller id the test does not know, so only the text on both sides of
  // it is compared. Even an administrator may not report in the agent's name.
  auto from_outside = w.Call<ListState>("workspace.agent_status_update", r, "admin");
  ASSERT_FALSE(from_outside);
  EXPECT_TRUE(from_outside.error().Text().starts_with("workspace.agent_status_update: caller "));
  EXPECT_TRUE(from_outside.error().Text().ends_with(fmt::format(" is not agent {}", kAgentA)));

  const std::vector<domain::AgentRef> registry = ActorTestPeer::Agents(w.actor());
  const domain::AgentRef* a = RefOf(registry, "a#1");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Status, "idle");
  // The stored entry has no load state; "unloaded" is what it holds after the start, and a report
  // with an error would have made it "error".
  EXPECT_EQ(a->LoadState, "unloaded");
  EXPECT_EQ(ActorTestPeer::ListState(w.actor()).Version, version);
}

// While the data folder refuses writes the list state says why, so that
// the page can say it until a save goes through again. A folder in the
// place of the store's temporary copy refuses the write as a full or
// read-only disk does, whoever runs the test.
TEST_F(AgentsTest, TheListStateSaysWhyTheDataFolderRefusesWritesUntilASaveGoesThrough) {
  WriteFile(Doc("ragents"), fmt::format(R"([
    {{"Id":"a#1","ActorId":"{}","ProjectId":"{}","DisplayName":"A","AgentKind":"coder"}}])",
                                        kAgentA, kProject));
  BootedWorkspace w(dir_.path());
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  // A rename has to be saved before it is answered, so a refused write comes back as the error of
  // this call.
  auto rename = [&](std::string name) {
    domain::WorkspaceUpdateAgentReq req;
    req.AgentID = "a#1";
    req.DisplayName = std::move(name);
    return w.Call<domain::AgentRef>("workspace.update_agent", zs::Any(req), "admin");
  };
  auto refusal = [&]() -> std::string {
    auto state = w.Call<ListState>("workspace.agent_list_state", zs::Any());
    EXPECT_TRUE(state) << state.error().Text();
    // The placeholder keeps a failed call from passing for an empty refusal, which would mean that
    // writes go through.
    return state ? state->DataFolderRefusal : "(no answer)";
  };
  ASSERT_EQ(refusal(), "");

  const std::filesystem::path blocker = Doc("ragents") + ".tmp";
  std::filesystem::create_directory(blocker);
  zb::Result<domain::AgentRef> refused = rename("B");
  ASSERT_FALSE(refused);
  const std::string said = refusal();
  EXPECT_NE(said, "");
  // The caller and the page are told the same reason: the text in the list state is part of the
  // error the rename returned.
  EXPECT_NE(refused.error().Text().find(said), std::string::npos) << refused.error().Text() << " / " << said;

  // Removing the folder alone clears nothing in the list state; the next successful save does.
  std::filesystem::remove(blocker);
  zb::Result<domain::AgentRef> saved = rename("C");
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(refusal(), "");
}

// Another actor's store that the data folder refuses reaches the page too:
// the list state is published with the refusal when the folder starts to
// refuse writes and without it once a write goes through again, with no
// change of any agent in between.
TEST_F(AgentsTest, AnotherStoresRefusedWriteIsPublishedInTheListStateAndSoIsTheNextGoodOne) {
  WriteFile(Doc("ragents"), fmt::format(R"([
    {{"Id":"a#1","ActorId":"{}","ProjectId":"{}","DisplayName":"A","AgentKind":"coder"}}])",
                                        kAgentA, kProject));
  BootedWorkspace w(dir_.path());
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  // A store object of the test's own, over a subfolder of the same data folder, stands for the
  // other actor's store.
  persist::FSPersist other(dir_.path() + "/aimanager");
  // This first save also makes the subfolder, which has to exist before the blocker can be created
  // in it.
  ASSERT_TRUE(other.Save("doc", persist::testing::Note{"a", 1}));
  // Collects the refusal text of every list state event in order, empty where the state carried
  // none.
  auto published = [&] {
    std::vector<std::string> out;
    for (const auto& e : w.Events(kEventAgentListState)) {
      out.push_back(As<domain::WorkspaceAgentListStateEvent>(e.Payload).State.DataFolderRefusal);
    }
    return out;
  };
  // The events of the start are counted off, so that the wait below cannot end on one of them.
  const std::size_t before = published().size();

  const std::filesystem::path blocker = dir_.path() + "/aimanager/doc.json.tmp";
  std::filesystem::create_directory(blocker);
  const zb::Status refused = other.Save("doc", persist::testing::Note{"b", 2});
  ASSERT_FALSE(refused);
  ASSERT_TRUE(wt::Eventually([&] { return published().size() > before && published().back() != ""; }));
  // The published text is the store's own error in full, not a summary.
  EXPECT_EQ(published().back(), refused.error().Text());

  std::filesystem::remove(blocker);
  ASSERT_TRUE(other.Save("doc", persist::testing::Note{"c", 3}));
  // The last event carried the refusal, so an empty text at the end proves that another one was
  // published after the good write.
  ASSERT_TRUE(wt::Eventually([&] { return published().back() == ""; }));
}

TEST_F(AgentsTest, TheListStateLeavesOutDeletingAgentsWhichTheListingsKeep) {
  WriteFile(Doc("rmounts"),
            fmt::format(R"([{{"Name":"proj","Path":"/p/proj","Root":true,"ActorId":"{}"}}])", kMountProject));
  // The four agents differ in what the listings look at: a#1 is the parent, b#1 is marked for
  // deletion, c#1 is in the mounted project and has a title, and d#1 has no actor and belongs to
  // an app. Numbered placeholders let one id appear in several records.
  WriteFile(Doc("ragents"), fmt::format(R"([
    {{"Id":"a#1","ActorId":"{0}","ProjectId":"{1}","DisplayName":"Lead","AgentKind":"coder","Status":"paused"}},
    {{"Id":"b#1","ActorId":"{2}","ProjectId":"{1}","DisplayName":"Gone","AgentKind":"worker",
      "ParentAgentId":"{0}","DeletionStatus":"deleting"}},
    {{"Id":"c#1","ActorId":"{3}","ProjectId":"{4}","DisplayName":"Helper","AgentKind":"worker",
      "ParentAgentId":"{0}","Title":"Find the Needle"}},
    {{"Id":"d#1","ActorId":"","ProjectId":"{1}","DisplayName":"App","AgentKind":"coder","BoundAppId":"app"}}])",
                                        kAgentA, kProject, kAgentB, kAgentC, kMountProject));
  // The start resumes b#1's deletion; with the clock held its finalize
  // waits, so the record stays marked for the whole test.
  BootedWorkspace w(dir_.path(), BootOptions{.clock = std::make_shared<FakeClock>()});
  ASSERT_TRUE(w.Started()) << w.SpawnError();

  auto state = w.Call<ListState>("workspace.agent_list_state", {});
  ASSERT_TRUE(state) << state.error().Text();
  // A direct question is answered with the whole state, unlike a report, which gets only the
  // changed items.
  EXPECT_TRUE(state->Full);
  std::vector<std::string> ids;
  for (const auto& i : state->Items) ids.push_back(i.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"a#1", "c#1", "d#1"}));
  const domain::AgentListItem* lead = ItemOf(*state, "a#1");
  // The agent being deleted is missing from its parent's children as well, not just from the
  // items.
  ASSERT_EQ(lead->Children.size(), 1u);
  EXPECT_EQ(lead->Children[0].ID, "c#1");
  EXPECT_EQ(lead->Children[0].ConversationTarget, fmt::format("actor:{}", kAgentC));
  ASSERT_TRUE(lead->Runtime);
  // The run state is taken from the stored status "paused"; c#1 has no stored status and therefore
  // no run state at all.
  EXPECT_EQ(lead->Runtime->State, "paused");
  EXPECT_EQ(lead->LoadState, "unloaded");
  EXPECT_TRUE(lead->CanDelete);
  EXPECT_FALSE(ItemOf(*state, "c#1")->Runtime);
  EXPECT_FALSE(ItemOf(*state, "c#1")->CanDelete);  // workers are not the user's to delete
  EXPECT_FALSE(ItemOf(*state, "d#1")->CanDelete);  // nor agents an app owns

  using Req = domain::WorkspaceListAgentsReq;
  // A failed call is recorded as a failure and gives an empty list, so the remaining cases still
  // run.
  auto names = [&](const Req& req) {
    std::vector<std::string> out;
    auto r = w.Call<domain::AgentRefListResp>("workspace.list_agents", req);
    EXPECT_TRUE(r) << r.error().Text();
    if (r) {
      for (const auto& a : r->Items) out.push_back(a.DisplayName);
    }
    return out;
  };
  const struct {
    // The rows fix how the filters combine. ChildrenOnly without a caller finds nothing; with one
    // it means the caller's children, unless ParentAgentID names another parent, which here has
    // none. A caller alone filters nothing but marks its own entry "(self)". The query ignores
    // case and looks at titles as well as names: "NEEDLE" finds Helper by "Find the Needle". A
    // project matches by its name or its actor id.
    Req req;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {"Lead", "Gone", "Helper", "App"}},
      {{.ParentAgentID = std::string(kAgentA)}, {"Gone", "Helper"}},
      {{.ChildrenOnly = true}, {}},
      {{.CallerAgentID = std::string(kAgentA), .ChildrenOnly = true}, {"Gone", "Helper"}},
      {{.CallerAgentID = std::string(kAgentA), .ParentAgentID = std::string(kAgentC), .ChildrenOnly = true}, {}},
      {{.CallerAgentID = std::string(kAgentA)}, {"Lead (self)", "Gone", "Helper", "App"}},
      {{.Query = "NEEDLE"}, {"Helper"}},
      {{.Query = "lea"}, {"Lead"}},
      {{.ProjectID = "proj"}, {"Helper"}},
      {{.ProjectID = std::string(kMountProject)}, {"Helper"}},
      {{.ProjectID = "nowhere"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(c.req), c.want) << c.req.Query << c.req.ProjectID;
  auto helper = w.Call<domain::AgentRefListResp>("workspace.list_agents", Req{.Query = "helper"});
  ASSERT_TRUE(helper);
  ASSERT_EQ(helper->Items.size(), 1u);
  // The agent stores only the project's actor id; the name is filled in from the mounted project.
  EXPECT_EQ(helper->Items[0].ProjectName, "proj");

  auto all = w.Call<domain::AgentRefListResp>("workspace.agents", {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Items.size(), 4u);
  // The plain listing keeps the agent being deleted and shows its mark, so a reader can tell it
  // apart.
  EXPECT_EQ(all->Items[1].DeletionStatus, "deleting");

  // The page's stamp starts a run state from the entry's. It writes only
  // the run state, which the projected agent list does not show: the list
  // is not marked as written.
  const std::uint64_t writes = ActorTestPeer::AgentWrites(w.actor());
  auto stamped = w.Call<ListState>("workspace.agent_access", domain::WorkspaceAgentAccessReq{std::string(kAgentA)});
  ASSERT_TRUE(stamped) << stamped.error().Text();
  EXPECT_EQ(ActorTestPeer::AgentWrites(w.actor()), writes);
  const domain::AgentListItem* seen = ItemOf(*stamped, "a#1");
  ASSERT_TRUE(seen && seen->Runtime);
  EXPECT_EQ(seen->Runtime->State, "paused");
  // The length of 20 characters admits whole seconds only; a time with a fraction would be longer.
  EXPECT_EQ(seen->Runtime->LastAccessedAt.size(), std::string("2026-01-01T00:00:00Z").size())
      << seen->Runtime->LastAccessedAt;
  EXPECT_TRUE(seen->Runtime->LastAccessedAt.ends_with("Z"));
  // The stamp changes the list state, so it takes a new version even though the agent list was not
  // marked as written.
  EXPECT_GT(stamped->Version, state->Version);

  auto aistats = w.Call<domain::WorkspaceAistatsActorIdResp>("workspace.aistats_actor_id", {});
  ASSERT_TRUE(aistats) << aistats.error().Text();
  EXPECT_EQ(aistats->ActorID, "");
  // An absent actor is told in the reply's Error field, and the call itself succeeds.
  EXPECT_EQ(aistats->Error, "aistats actor not available");
}

// A project confirms its own agents; an administrator may too; nobody else.
TEST_F(AgentsTest, OnlyTheAgentsProjectConfirmsItsActor) {
  // The entry starts as degraded, with a reason, so that the confirmation has both to clear.
  WriteFile(Doc("ragents"), fmt::format(R"([
    {{"Id":"a#1","ActorId":"{}","ProjectId":"{}","DisplayName":"A","AgentKind":"coder","Degraded":true,
      "DegradedReason":"slow"}}])",
                                        kAgentA, kProject));
  BootedWorkspace w(dir_.path());
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  wa::RefPtr project = w.SpawnPeer(kProject);
  // The stranger runs under an agent's id, so it is a real caller that simply is not the agent's
  // project.
  wa::RefPtr stranger = w.SpawnPeer(kAgentB);
  using Req = domain::WorkspaceAgentLoadedReq;
  using Resp = domain::WorkspaceAgentLoadedResp;

  // Either id missing is refused, even when the right project asks.
  for (const Req& req : {Req{"", "x", ""}, Req{"a#1", "", ""}}) {
    auto r = w.Through<Resp>(project, kCallReportLoaded, req);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("workspace.agent_loaded: AgentId and ActorId are required"), std::string::npos)
        << r.error().Text();
  }
  auto refused = w.Through<Resp>(stranger, kCallReportLoaded, Req{"a#1", std::string(kAgentB), ""});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find(
                fmt::format(R"(workspace.agent_loaded: caller {} is not the project of agent "a#1")", kAgentB)),
            std::string::npos)
      << refused.error().Text();
  // The refused call has to leave the old actor id in place.
  EXPECT_EQ(ActorTestPeer::Agents(w.actor())[0].ActorID, kAgentA);
  // An unknown agent is no error, and changes nothing.
  EXPECT_TRUE(w.Through<Resp>(stranger, kCallReportLoaded, Req{"z#9", std::string(kAgentB), ""}));

  // The confirmed actor id differs from the stored one and replaces it, which is how the test can
  // see that the entry was written.
  auto ok = w.Through<Resp>(project, kCallReportLoaded, Req{"a#1", std::string(kAgentC), ""});
  ASSERT_TRUE(ok) << ok.error().Text();
  domain::AgentRef a = ActorTestPeer::Agents(w.actor())[0];
  EXPECT_EQ(a.ActorID, kAgentC);
  EXPECT_EQ(a.LoadState, "loaded");
  EXPECT_FALSE(a.Degraded);
  EXPECT_EQ(a.DegradedReason, "");
  // The file is read straight after the reply without waiting, so the confirmation has to be saved
  // before it is answered.
  EXPECT_EQ(Decode<std::vector<domain::AgentRef>>(ReadFile(Doc("ragents")))[0].ActorID, kAgentC);
  ASSERT_TRUE(
      wt::Eventually([&] { return !w.Events(kEventAgentsChanged).empty() && !EmittedVersions(w, false).empty(); }));

  // The administrator's confirmation sets the actor id back to kAgentA, so it is applied and not
  // merely accepted.
  EXPECT_TRUE(w.Call<Resp>("workspace.agent_loaded", Req{"a#1", std::string(kAgentA), ""}, "admin"));
  EXPECT_EQ(ActorTestPeer::Agents(w.actor())[0].ActorID, kAgentA);
}

TEST_F(AgentsTest, LookupsTakeTheFirstMatchAndRepairFromTheStoredRegistry) {
  // The second record's Id is the first one's ActorId, so a lookup of kAgentA fits both records,
  // each by a different field.
  WriteFile(Doc("ragents"), fmt::format(R"([
    {{"Id":"x#1","ActorId":"{0}","ProjectId":"","DisplayName":"X","AgentKind":"coder"}},
    {{"Id":"{0}","ActorId":"{1}","ProjectId":"","DisplayName":"Y","AgentKind":"coder"}}])",
                                        kAgentA, kAgentB));
  BootedWorkspace w(dir_.path());
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  auto [first, found] = ActorTestPeer::FindAgentRef(w.actor(), kAgentA);
  ASSERT_TRUE(found);
  // List order decides, not the kind of match: a search through all Ids first would have returned
  // the second record.
  EXPECT_EQ(first.ID, "x#1");
  EXPECT_FALSE(ActorTestPeer::FindAgentRef(w.actor(), "none").second);

  // An entry only the stored registry has.
  auto stored = Decode<std::vector<domain::AgentRef>>(ReadFile(Doc("ragents")));
  domain::AgentRef z;
  z.ID = "z#1";
  z.DisplayName = "Z";
  z.AgentKind = "coder";
  stored.push_back(z);
  // The document is changed behind the running workspace, whose list in memory still has two
  // entries.
  WriteFile(Doc("ragents"), *zarvo::transport::MarshalJSON(stored));
  // The id is missing in memory, so the lookup turns to the stored document and takes the entry
  // over from there.
  auto [healed, healed_found] = ActorTestPeer::FindAgentRef(w.actor(), "z#1");
  ASSERT_TRUE(healed_found);
  EXPECT_EQ(healed.DisplayName, "Z");
  const auto live = ActorTestPeer::Agents(w.actor());
  ASSERT_EQ(live.size(), 3u);
  // The entry joins at the end, so the places of the entries already in the list do not move.
  EXPECT_EQ(live[2].ID, "z#1");
  EXPECT_EQ(Decode<std::vector<domain::AgentRef>>(ReadFile(Doc("ragents"))).size(), 3u);
  // Now it is found in memory.
  fs::remove(Doc("ragents"));
  EXPECT_TRUE(ActorTestPeer::FindAgentRef(w.actor(), "z#1").second);
}

TEST_F(AgentsTest, AReportPublishesOnlyTheItemsItChangedWhileTheHeldStateStaysWhole) {
  // B is A's child, so B's new state also changes A's child list; C is
  // untouched.
  WriteFile(Doc("ragents"), fmt::format(R"([
    {{"Id":"a#1","ActorId":"{}","ProjectId":"{}","DisplayName":"A","AgentKind":"coder"}},
    {{"Id":"b#1","ActorId":"{}","ProjectId":"{}","DisplayName":"B","AgentKind":"coder","ParentAgentId":"{}"}},
    {{"Id":"c#1","ActorId":"{}","ProjectId":"{}","DisplayName":"C","AgentKind":"coder"}}])",
                                        kAgentA, kProject, kAgentB, kProject, kAgentA, kAgentC, kProject));
  BootedWorkspace w(dir_.path());
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  wa::RefPtr b = w.SpawnPeer(kAgentB);
  ASSERT_TRUE(b);

  Report r;
  r.AgentActorID = kAgentB;
  r.State = "running";
  // The report changes B's status only; A's item follows because it carries that status in its
  // child list.
  auto got = w.Through<ListState>(b, kCallPushStatus, r);
  ASSERT_TRUE(got) << got.error().Text();
  auto ids = [](const ListState& s) {
    std::vector<std::string> out;
    for (const auto& i : s.Items) out.push_back(i.ID);
    return out;
  };
  EXPECT_FALSE(got->Full);
  EXPECT_EQ(ids(*got), (std::vector<std::string>{"a#1", "b#1"}));
  const domain::AgentListItem* parent = ItemOf(*got, "a#1");
  ASSERT_NE(parent, nullptr);
  ASSERT_EQ(parent->Children.size(), 1u);
  EXPECT_EQ(parent->Children[0].Status, "running");
  ASSERT_TRUE(wt::Eventually([&] { return !EmittedVersions(w, false).empty(); }));
  auto event = As<domain::WorkspaceAgentListStateEvent>(w.Events(kEventAgentListState).back().Payload);
  // The event and the reply carry the same version and the same items, so a reader may merge
  // either.
  EXPECT_EQ(event.State.Version, got->Version);
  EXPECT_EQ(ids(event.State), ids(*got));

  // The held state, which "workspace.agent_list_state" answers, is whole.
  auto held = w.Call<ListState>("workspace.agent_list_state", zs::Any());
  ASSERT_TRUE(held) << held.error().Text();
  EXPECT_EQ(held->Version, got->Version);
  EXPECT_EQ(ids(*held), (std::vector<std::string>{"a#1", "b#1", "c#1"}));

  // Nothing new: the held version and no items.
  const std::size_t events = w.Events(kEventAgentListState).size();
  auto same = w.Through<ListState>(b, kCallPushStatus, r);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Version, got->Version);
  EXPECT_TRUE(same->Items.empty());
  EXPECT_EQ(w.Events(kEventAgentListState).size(), events);

  // A write that named no entry (C's title, here) is published by the next
  // report too, beside the reporter's own change.
  std::vector<domain::AgentRef> agents = ActorTestPeer::Agents(w.actor());
  // C is changed in the registry directly, without a call that would build or publish a list
  // state, and no report names it.
  agents[2].Title = "Renamed";
  ActorTestPeer::SetAgents(w.actor(), std::move(agents));
  r.State = "idle";
  auto both = w.Through<ListState>(b, kCallPushStatus, r);
  ASSERT_TRUE(both) << both.error().Text();
  EXPECT_FALSE(both->Full);
  // B's own status and A's child list account for the first two items; c#1 is there only because
  // of the earlier write.
  EXPECT_EQ(ids(*both), (std::vector<std::string>{"a#1", "b#1", "c#1"}));
  ASSERT_NE(ItemOf(*both, "c#1"), nullptr);
  EXPECT_EQ(ItemOf(*both, "c#1")->Title, "Renamed");
  // And the next report compares the reporter's entry alone again: C is
  // not published a second time.
  r.State = "running";
  auto alone = w.Through<ListState>(b, kCallPushStatus, r);
  ASSERT_TRUE(alone) << alone.error().Text();
  EXPECT_EQ(ids(*alone), (std::vector<std::string>{"a#1", "b#1"}));
}

// Reports racing from many agents: each list build is whole, and the state
// held at the end is the newest.
TEST_F(AgentsTest, ConcurrentReportsLeaveTheNewestListState) {
  constexpr int kAgents = 6;
  constexpr int kRounds = 15;
  std::vector<std::string> ids;
  std::string list = "[";
  for (int i = 0; i < kAgents; ++i) {
    // "f" and 31 hexadecimal digits make an id of 32 characters; i + 1 gives each agent its own.
    ids.push_back(fmt::format("f{:031x}", i + 1));
    // The comma goes before every record but the first, since JSON allows none after the last.
    list += fmt::format(R"({}{{"Id":"n#{}","ActorId":"{}","ProjectId":"","DisplayName":"N","AgentKind":"coder"}})",
                        i ? "," : "", i, ids.back());
  }
  WriteFile(Doc("ragents"), list + "]");
  BootedWorkspace w(dir_.path());
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  std::vector<wa::RefPtr> peers;
  for (const std::string& id : ids) peers.push_back(w.SpawnPeer(id));
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
  for (int i = 0; i < kAgents; ++i) {
    // The agent's number is copied into the task, because the loop moves on while it runs. The
    // rest is captured by reference, so the test waits for all tasks before it reads the results.
    wendrel::concurrency::DefaultRunner().Go([&, i] {
      for (int round = 0; round < kRounds; ++round) {
        Report r;
        // Each task reports for its own agent only, so that agent's titles arrive in order and the
        // last one is known, however the tasks interleave.
        r.AgentActorID = ids[static_cast<std::size_t>(i)];
        r.State = "running";
        r.Title = fmt::format("t{}", round);
        if (!w.Through<ListState>(peers[static_cast<std::size_t>(i)], kCallPushStatus, r)) failed.fetch_add(1);
      }
      done.fetch_add(1);
    });
  }
  ASSERT_TRUE(wt::Eventually([&] { return done.load() == kAgents; }));
  EXPECT_EQ(failed.load(), 0);
  const ListState held = ActorTestPeer::ListState(w.actor());
  ASSERT_EQ(held.Items.size(), static_cast<std::size_t>(kAgents));
  // The last round is 14, so each title must be "t14". An older build stored over a newer one
  // would leave an earlier title here.
  for (const auto& item : held.Items) EXPECT_EQ(item.Title, fmt::format("t{}", kRounds - 1)) << item.ID;
  // A further identical report finds nothing new.
  Report again;
  again.AgentActorID = ids[0];
  again.State = "running";
  again.Title = fmt::format("t{}", kRounds - 1);
  auto last = w.Through<ListState>(peers[0], kCallPushStatus, again);
  ASSERT_TRUE(last);
  // The held state already contains everything reported, so the same version comes back.
  EXPECT_EQ(last->Version, held.Version);
}

TEST(AgentListStateTest, BeforeAnyBuildItIsVersionZeroFullAndEmpty) {
  // The actor is only constructed, not started, so no list state has been built yet.
  Actor a{Options{}};
  const ListState s = ActorTestPeer::ListState(a);
  EXPECT_EQ(s.Version, 0);
  EXPECT_TRUE(s.Full);
  EXPECT_TRUE(s.Items.empty());
}

TEST(AgentRulesTest, ListStateChanges) {
  // Only the id and the title are set; the other fields stay at their defaults and are equal in
  // every case.
  auto item = [](std::string id, std::string title) {
    domain::AgentListItem i;
    i.ID = std::move(id);
    i.Title = std::move(title);
    return i;
  };
  ListState before;
  before.Version = 3;
  before.Items = {item("a", "x"), item("b", "y")};
  const struct {
    // Growth at the end keeps each id in its place, so only the new and the changed items are
    // published. An item added in front moves "a" from position 0 to 1, so the ids no longer line
    // up and the whole list goes out. The same holds when one is gone or the order changes.
    std::string name;
    bool has_previous;
    std::vector<domain::AgentListItem> next;
    bool full;
    std::vector<std::string> want;  // ids of the published items
  } cases[] = {
      {"one changed", true, {item("a", "x"), item("b", "z")}, false, {"b"}},
      {"none changed", true, {item("a", "x"), item("b", "y")}, false, {}},
      {"no previous", false, {item("a", "x")}, true, {"a"}},
      {"one added", true, {item("a", "x"), item("b", "y"), item("c", "w")}, false, {"c"}},
      {"one added, one changed", true, {item("a", "v"), item("b", "y"), item("c", "w")}, false, {"a", "c"}},
      {"one added in front", true, {item("c", "w"), item("a", "x"), item("b", "y")}, true, {"c", "a", "b"}},
      {"one added, one gone", true, {item("a", "x"), item("c", "w")}, true, {"a", "c"}},
      {"one gone", true, {item("a", "x")}, true, {"a"}},
      {"reordered", true, {item("b", "y"), item("a", "x")}, true, {"b", "a"}},
  };
  for (const auto& c : cases) {
    ListState next;
    // Two above the previous version, so the check on 5 shows that the version is taken over from
    // the new state and not counted up from the old one.
    next.Version = 5;
    next.Items = c.next;
    // A null pointer stands for nothing published yet.
    const ListState got = AgentListStateChange(c.has_previous ? &before : nullptr, next);
    EXPECT_EQ(got.Version, 5) << c.name;
    EXPECT_EQ(got.Full, c.full) << c.name;
    std::vector<std::string> ids;
    for (const auto& i : got.Items) ids.push_back(i.ID);
    EXPECT_EQ(ids, c.want) << c.name;
  }
}

TEST(AgentRulesTest, PinnedUnitSlots) {
  const struct {
    // Only exactly one "|" with text on both sides makes a slot: "p|m|x" fails for its second "|",
    // and "pm" for having none.
    std::string unit;
    bool pinned;
  } cases[] = {{"p|m", true}, {"|m", false}, {"p|", false}, {"p|m|x", false}, {"pm", false}, {"", false}};
  for (const auto& c : cases) {
    std::optional<domain::ModelSlot> slot = PinnedUnitSlotFromUnitString(c.unit);
    ASSERT_EQ(slot.has_value(), c.pinned) << c.unit;
    if (!slot) continue;
    ASSERT_EQ(slot->Candidates.size(), 1u);
    EXPECT_EQ(slot->Candidates[0].Kind, "unit");
    // Unit is optional, so it is checked before the provider and model are read.
    ASSERT_TRUE(slot->Candidates[0].Unit);
    EXPECT_EQ(slot->Candidates[0].Unit->Provider, "p");
    EXPECT_EQ(slot->Candidates[0].Unit->Model, "m");
  }
}

TEST(AgentRulesTest, SlotComparison) {
  const auto a = PinnedUnitSlotFromUnitString("p|m");
  // Each copy departs from the same slot in one respect, so an unequal result can only come from
  // that field.
  auto thinking = a;
  thinking->Candidates[0].Unit->ThinkLevel = "high";
  auto aggregated = a;
  aggregated->Candidates[0].AggregatorID = "agg";
  auto bare = a;
  bare->Candidates[0].Unit.reset();
  EXPECT_TRUE(ModelSlotsEqual(std::nullopt, std::nullopt));
  EXPECT_FALSE(ModelSlotsEqual(a, std::nullopt));
  EXPECT_TRUE(ModelSlotsEqual(a, PinnedUnitSlotFromUnitString("p|m")));
  EXPECT_FALSE(ModelSlotsEqual(a, PinnedUnitSlotFromUnitString("p|n")));
  EXPECT_FALSE(ModelSlotsEqual(a, thinking));
  EXPECT_FALSE(ModelSlotsEqual(a, aggregated));
  EXPECT_FALSE(ModelSlotsEqual(a, bare));
  // A slot that is present but has no candidates differs from one with a single candidate, just as
  // an absent slot does.
  EXPECT_FALSE(ModelSlotsEqual(a, domain::ModelSlot{}));
}

}  // namespace
}  // namespace quillnest::workspace

// The coordinator's lookups and start-up rule, in a namespace of their own:
// the test sources are compiled together.
namespace quillnest::workspace::coordinator_test {
namespace {

using ::testing::StartsWith;
using Lookup = domain::WorkspaceCoordinatorLookupResp;

// The entry starts out as loaded and bears its id as its name; Coordinator overwrites both.
domain::AgentRef Ref(std::string id, std::string actor_id, std::string parent = "") {
  domain::AgentRef a;
  a.ID = std::move(id);
  a.ActorID = std::move(actor_id);
  a.ParentAgentID = std::move(parent);
  a.DisplayName = a.ID;
  a.LoadState = "loaded";
  return a;
}

// An empty project puts the coordinator outside any project, and an empty actor id means that none
// has been given to it yet. It starts unloaded, so a lookup that loads it leaves a visible change.
domain::AgentRef Coordinator(std::string id, std::string project, std::string actor_id = "") {
  domain::AgentRef a = Ref(std::move(id), std::move(actor_id));
  a.AgentKind = "coordinator";
  a.DisplayName = "Boss";
  a.ProjectID = std::move(project);
  a.LoadState = "unloaded";
  a.Status = "idle";
  return a;
}

// The arguments are ignored: whatever agent the workspace asks for, it gets a scripted actor, so a
// load can succeed without a real agent.
AgentFactory ScriptedGlobalAgents() {
  return [](const GlobalAgentArgs&) -> wa::ActorPtr {
    return std::make_shared<wt::ScriptedActor>("agent", std::make_shared<wt::Journal>());
  };
}

TEST_F(WorkspaceTest, CoordinatorLookupLoadsItWhilePeekOnlyReadsTheList) {
  {
    // This workspace is gone at the end of the block, before the document is written and a second
    // workspace opens the same folder.
    BootedWorkspace w(dir_.path());
    ASSERT_TRUE(w.Started()) << w.SpawnError();
    for (std::string_view call : {"workspace.coordinator_lookup", "workspace.coordinator_peek"}) {
      zb::Result<Lookup> none = w.Call<Lookup>(call, zs::Any());
      ASSERT_TRUE(none) << none.error().Text();
      // Having no coordinator is an ordinary answer for both calls, not an error.
      EXPECT_FALSE(none->Found) << call;
    }
  }
  WriteFile(Doc("ragents"),
            *zarvo::transport::MarshalJSON(std::vector<domain::AgentRef>{Coordinator("Boss#0001", "")}));
  BootedWorkspace w(dir_.path(), {.agent_factory = ScriptedGlobalAgents()});
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  zb::Result<Lookup> peek = w.Call<Lookup>("workspace.coordinator_peek", zs::Any());
  ASSERT_TRUE(peek);
  EXPECT_TRUE(peek->Found);
  EXPECT_EQ(peek->Nickname, "Boss");
  // Found is true although there is no actor: the peek answers from the stored entry and leaves it
  // unloaded.
  EXPECT_EQ(peek->ActorID, "");
  EXPECT_EQ(ActorTestPeer::Agents(w.actor())[0].LoadState, "unloaded");

  zb::Result<Lookup> lookup = w.Call<Lookup>("workspace.coordinator_lookup", zs::Any());
  ASSERT_TRUE(lookup) << lookup.error().Text();
  EXPECT_TRUE(lookup->Found);
  EXPECT_EQ(lookup->Nickname, "Boss");
  // The entry had no actor id, so these 32 characters were assigned by the load.
  EXPECT_EQ(lookup->ActorID.size(), 32u);
  EXPECT_EQ(ActorTestPeer::Agents(w.actor())[0].LoadState, "loaded");
}

TEST_F(WorkspaceTest, ACoordinatorThatCannotLoadFailsTheLookup) {
  // The stored actor id cannot be read as an id, so loading fails although the factory itself
  // would succeed.
  WriteFile(Doc("ragents"),
            *zarvo::transport::MarshalJSON(std::vector<domain::AgentRef>{Coordinator("Boss#0001", "", "not-an-id")}));
  BootedWorkspace w(dir_.path(), {.agent_factory = ScriptedGlobalAgents()});
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  zb::Result<Lookup> r = w.Call<Lookup>("workspace.coordinator_lookup", zs::Any());
  ASSERT_FALSE(r);
  // The error names each step it passed through, the lookup first and the agent load after it; the
  // cause that follows is left open.
  EXPECT_THAT(r.error().Text(), StartsWith("workspace.coordinator.lookup: load coordinator: workspace.load_agent: "));
}

TEST_F(WorkspaceTest, TheStartKeepsOneCoordinatorOutsideAnyProject) {
  domain::AgentRef coder = Ref("c#0009", "");
  coder.AgentKind = "coder";
  coder.ProjectID = "p1";
  coder.LoadState = "unloaded";
  coder.Status = "idle";
  // With several coordinators the one already outside any project stays, even though A#1 comes
  // first. When all belong to projects, the first is kept and its project cleared: A#1 goes from
  // "p1" to "". The coder keeps its project in both cases.
  struct Case {
    std::vector<domain::AgentRef> stored;
    std::vector<std::pair<std::string, std::string>> want;  // id, project
  } cases[] = {
      {{Coordinator("A#1", "p1"), coder, Coordinator("B#2", ""), Coordinator("C#3", "p2")},
       {{"c#0009", "p1"}, {"B#2", ""}}},
      {{Coordinator("A#1", "p1"), Coordinator("B#2", "p2"), coder}, {{"A#1", ""}, {"c#0009", "p1"}}},
  };
  for (const Case& c : cases) {
    // Each case gets a folder of its own, so nothing saved by one start is loaded by the next.
    TempDir dir;
    const std::string doc = fmt::format("{}/{}/{}/ragents.json", dir.path(), kStorePrefix, kWorkspaceID);
    WriteFile(doc, *zarvo::transport::MarshalJSON(c.stored));
    BootedWorkspace w(dir.path());
    ASSERT_TRUE(w.Started()) << w.SpawnError();
    // Reduces the entries to id and project, so other fields which the start may fill in do not
    // matter to the comparison.
    auto pairs = [](const std::vector<domain::AgentRef>& list) {
      std::vector<std::pair<std::string, std::string>> out;
      for (const auto& a : list) out.emplace_back(a.ID, a.ProjectID);
      return out;
    };
    EXPECT_EQ(pairs(ActorTestPeer::Agents(w.actor())), c.want);
    // Saved by the start itself, before any stop.
    EXPECT_EQ(pairs(Decode<std::vector<domain::AgentRef>>(ReadFile(doc))), c.want);
  }
}

}  // namespace
}  // namespace quillnest::workspace::coordinator_test
