/*
 * Boots a workspace on a temporary folder and checks how its stored documents are read at start,
 * written by full, partial and delayed saves, and left alone when the start fails. Most tests put
 * files in place first, boot, drive the actor through ActorTestPeer or its registered calls, and
 * then read the files back or compare save counts from the counting store. The counts are compared
 * with a value taken after the start, because the start itself may save.
 */
#include "pkg/actor/workspace/testing/workspace_fixture.h"

#include "pkg/persist/unsaved.h"

namespace quillnest::workspace {
namespace {
TEST_F(WorkspaceTest, EmptyStoreStartsWithTheDefaultLayoutAndTheFirstSaveWritesAllTen) {
  BootedWorkspace w(dir_.path());
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  const domain::WorkspaceUIModel ui = ActorTestPeer::UI(w.actor());
  EXPECT_EQ(ui.WorkspaceID, "default");
  EXPECT_EQ(ui.Version, 1);
  EXPECT_EQ(ui.SchemaVersion, 1);
  // Seeding the agent kinds changed the state, so the start saved it.
  EXPECT_EQ(Decode<std::vector<domain::AgentKindConfig>>(ReadFile(Doc("rkinds"))).size(), 10u);
  // The start has already written documents, so the folder is removed first. The files found below
  // can then come only from this save, which also has to create the folder again.
  fs::remove_all(fs::path(Doc("rkinds")).parent_path());
  ASSERT_TRUE(ActorTestPeer::Save(w.actor()));
  for (std::string_view s :
       {"ragents", "rmounts", "rkinds", "rprefs", "rui", "clones", "rdel", "rsubmaps", "reventwaits", "rscatter"}) {
    EXPECT_TRUE(Exists(Doc(s))) << s;
  }
  EXPECT_EQ(Decode<domain::WorkspaceUIModel>(ReadFile(Doc("rui"))).WorkspaceID, "default");
}

// The documents are decided one by one. rmounts and ragents exist only under the old name and are
// moved, so the old file is gone. rui exists under both names, so the old file stays where it is
// and the new one, with id "new", is loaded.
TEST_F(WorkspaceTest, OldDottedNamesMoveToTheirNewNamesUnlessTheNewOneExists) {
  WriteFile(OldDoc("rmounts"), R"([{"Name":"user","Path":"/p/user","Root":true}])");
  WriteFile(
      OldDoc("ragents"),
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
  // Gives the error recorded for this workspace in the unsaved list, or an empty string when it
  // has no entry.
  const auto unsaved = [] {
    for (const auto& [owner, error] : persist::Unsaved()) {
      if (owner == kServiceName) return error;
    }
    return std::string();
  };
  for (const auto& c : cases) {
    // A case leaves a folder or a backup file behind, so the next one starts from an empty folder.
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    // A valid document beside the bad one. Its exact bytes are compared after the stop, which
    // shows that a failed start does not rewrite what it could read.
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
      // The spawn itself succeeds although the load failed; the failure shows in the log, in the
      // answers and in the container's list.
      ASSERT_TRUE(w.Started()) << c.suffix << ": " << w.SpawnError();
      // The expected text stops at the open bracket because what follows differs by case, such as
      // "Is a directory" for the folder. The prefix and the cause are therefore matched
      // separately.
      const std::string named = fmt::format("workspace: cannot start: {} cannot be read (", doc);
      EXPECT_TRUE(w.logged().Has(fmt::format("{} error={}", msg::kLoadFailed, named))) << w.logged().All();
      // True only for an error that starts with the file's name in the fixed text and also holds
      // the cause of this case; a successful answer counts as a miss.
      const auto answers_cause = [&](const zb::Result<zs::Any>& answer) {
        return !answer && answer.error().Text().starts_with(named) &&
               answer.error().Text().find(c.cause) != std::string::npos;
      };
      EXPECT_TRUE(answers_cause(w.Call<zs::Any>("workspace.list_agents", domain::WorkspaceListAgentsReq{})))
          << c.suffix;
      EXPECT_TRUE(answers_cause(w.Call<zs::Any>("workspace.list_project", zs::Any()))) << c.suffix;
      EXPECT_TRUE(
          answers_cause(w.Call<zs::Any>("workspace.mount", domain::WorkspaceMountReq{.Path = "/p/other"}, "admin")))
          << c.suffix;
      EXPECT_TRUE(answers_cause(w.Call<zs::Any>("workspace.internal_flush_state", zs::Any()))) << c.suffix;
      const std::vector<wa::FailedActor> failed = w.app()->FailedActors();
      ASSERT_EQ(failed.size(), 1u) << c.suffix;
      EXPECT_EQ(failed[0].Type, std::string(kTypeName));
      EXPECT_TRUE(failed[0].Cause.Text().starts_with(named)) << failed[0].Cause.Text();
      EXPECT_TRUE(w.app()->LookupService(kServiceName) != nullptr) << "it stays registered";
      EXPECT_TRUE(w.Projects().empty()) << "nothing of its work starts";
      EXPECT_FALSE(ActorTestPeer::Save(w.actor())) << "saving is refused";
      // The mounts were read without error, yet saving them alone is refused too, so the refusal
      // covers the whole workspace and not just the unread document.
      EXPECT_FALSE(ActorTestPeer::SaveMountsCard(w.actor())) << "also the documents read before the failure";
      w.Stop();
    }
    EXPECT_EQ(unsaved(), "") << "a workspace that never took up its state loses nothing at stop";
    // Nothing was written: the unread document (or its backup) keeps its
    // bytes, and the documents read before it are as they were.
    if (c.text.empty()) {
      EXPECT_TRUE(fs::is_directory(doc));
    } else {
      // Text that does not decode is moved aside: the original name is gone and a file named like
      // ragents.json.corrupt-... holds the same bytes. backup_text stays empty when no such file
      // is found, and the comparison then fails because the texts in this branch are not empty.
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
    // Set up after the start, so the start's own saves go through and the refusal meets the save
    // made by the stop.
    FailingSaves failing(CountingBackend(), "write ragents.json: Read-only file system");
    w.Stop();
  }
  EXPECT_EQ(unsaved(), "write ragents.json: Read-only file system");
  {
    // The same folder and owner again, now with a store that accepts writes. The entry left by the
    // first stop has to be gone after this one.
    BootedWorkspace w(dir_.path(), BootOptions{.counting = true});
    ASSERT_TRUE(w.Started()) << w.SpawnError();
    w.Stop();
  }
  EXPECT_EQ(unsaved(), "");
}

TEST_F(WorkspaceTest, MountsAreWrittenAndEmittedSystemProjectsFirst) {
  // The system project is stored second, so both the event and the saved file must reorder it to
  // the front. The doubled braces are fmt escapes for single ones.
  WriteFile(Doc("rmounts"), fmt::format(R"([{{"Name":"user","Path":"/p/user","Root":true}},
    {{"Name":"meta","Path":"/p/meta","Root":false,"ActorId":"{}","System":true}}])",
                                        kSystemProjectID));
  BootedWorkspace w(dir_.path());
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  ActorTestPeer::EmitMounts(w.actor());
  // The event may arrive after EmitMounts returns, so the test waits for it before taking the
  // first one.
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

// Uses a fake clock, so the two seconds pass only when the test advances it. The count of ragents
// saves stands for the number of flushes, and pending timers are compared with those left by the
// start.
TEST_F(WorkspaceTest, StatusFlushesWithinTwoSecondsCostOneFullSave) {
  auto clock = std::make_shared<FakeClock>();
  BootedWorkspace w(dir_.path(), {.clock = clock, .counting = true});
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  Counting& c = *CountingBackend();
  const std::string agents = fmt::format("{}/ragents", kWorkspaceID);
  const int before = c.Saves(agents);
  const std::size_t timers = clock->PendingTimers();
  wa::ContextPtr ctx = ActorTestPeer::Ctx(w.actor());
  // Ten requests add one timer and no save: the first arms it and the other nine join it.
  for (int i = 0; i < 10; ++i) ActorTestPeer::ScheduleStateFlush(w.actor(), ctx);
  EXPECT_EQ(clock->PendingTimers(), timers + 1);
  EXPECT_EQ(c.Saves(agents), before);

  // A report during the flush's save schedules the next flush.
  {
    std::lock_guard lk(c.mu);
    // Runs inside the save and reacts to ragents alone, so the other documents of the same flush
    // do not trigger it. It clears itself before scheduling; otherwise the second flush would
    // schedule a third.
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
  // A report made during a save may concern state that save has already passed, so it needs a
  // timer of its own. If the flush still counted as pending while saving, the report would be
  // absorbed and the second save would not come.
  ASSERT_TRUE(wt::Eventually([&] { return clock->PendingTimers() == timers + 1; }));
  clock->Advance(2s);
  ASSERT_TRUE(wt::Eventually([&] { return c.Saves(agents) == before + 2; }));

  // Without a timer the flush saves at once.
  ActorTestPeer::ScheduleStateFlush(w.actor(), std::make_shared<RefusingAfter>(ctx));
  // Checked without waiting, since the save happens within the call: two timer flushes and this
  // one make before + 3.
  EXPECT_EQ(c.Saves(agents), before + 3);
  std::lock_guard lk(c.mu);
  c.on_save = nullptr;
}

TEST_F(WorkspaceTest, TheBootThemeCacheHoldsTheLastSavedTheme) {
  WriteFile(Doc("rprefs"),
            R"({"AccountId":"u","Version":1,"Preferences":{"theme.ai-shell.v1":"{\"mode\":\"dark\"}"}})");
  BootedWorkspace w(dir_.path());
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  // The preference holds JSON as an escaped string inside the JSON document; the cache file gets
  // the unescaped text. The start writes it from the stored preference.
  EXPECT_EQ(ReadFile(ThemePath()), R"({"mode":"dark"})");
  ASSERT_TRUE(ActorTestPeer::SetPref(w.actor(), std::string(kPrefTheme), R"({"mode":"light","hue":20})"));
  EXPECT_EQ(ReadFile(ThemePath()), R"({"mode":"light","hue":20})");
  // Changes the preference in memory without saving it, so the cache has to be brought up to date
  // by the full save that follows.
  ActorTestPeer::SetPrefOnly(w.actor(), std::string(kPrefTheme), "{\"fontSize\":14}");
  ASSERT_TRUE(ActorTestPeer::Save(w.actor()));
  EXPECT_EQ(ReadFile(ThemePath()), "{\"fontSize\":14}");
  // An empty theme removes the cache file instead of leaving an empty one.
  ASSERT_TRUE(ActorTestPeer::SetPref(w.actor(), std::string(kPrefTheme), ""));
  EXPECT_FALSE(Exists(ThemePath()));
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
  // Saves so far of each of the ten documents, under the store's name for it, the workspace id and
  // the suffix joined by a slash.
  const auto counts = [&] {
    std::map<std::string, int> out;
    for (const std::string& s : all) out[s] = c.Saves(fmt::format("{}/{}", kWorkspaceID, s));
    return out;
  };
  // One save and what it should write. A null change leaves the state as it is, full picks Save
  // over SaveChanged, and fails makes the store refuse writes. want_written follows the order of
  // the list above, because the vectors are compared element by element.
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
  // The steps run in order on one workspace, each building on the last. The refused write shows
  // why: k goes from "v" to "w", the write fails, and the next step changes nothing yet must write
  // rprefs. If the bytes were noted as written before the store accepted them, that step would
  // write nothing and "w" would stay unsaved.
  const std::vector<Step> steps = {
      {"a full save writes all ten", nullptr, true, false, all},
      {"nothing changed", nullptr, false, false, {}},
      {"an agent more",
       [&] {
         std::vector<domain::AgentRef> agents = ActorTestPeer::Agents(w.actor());
         agents.push_back(extra);
         ActorTestPeer::SetAgents(w.actor(), std::move(agents));
       },
       false,
       false,
       {"ragents"}},
      {"a preference", [&] { ActorTestPeer::SetPrefOnly(w.actor(), "k", "v"); }, false, false, {"rprefs"}},
      {"a refused write (the store counts none)",
       [&] { ActorTestPeer::SetPrefOnly(w.actor(), "k", "w"); },
       false,
       true,
       {}},
      {"is tried again", nullptr, false, false, {"rprefs"}},
      {"then left alone", nullptr, false, false, {}},
      {"a full save writes all ten again", nullptr, true, false, all},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.change) s.change();
    // Taken after the change, so a write made by the change itself would not be credited to the
    // save.
    const std::map<std::string, int> before = counts();
    // Lives for one step, so the refusal is lifted before the next step tries again.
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
  // Goes through the registered call as a caller would, and Final waits for its end, so the count
  // below is read after the save.
  zb::Result<zs::Any> v =
      w.app()->InvokeAsCaller(nullptr, ws, kCallFlushState, StateFlushReq{})->Final(wendrel::concurrency::Background());
  // An end of stream without a value is accepted as success too; the save count decides whether
  // the call did its work.
  ASSERT_TRUE(v || v.error().Is(zb::kEOF)) << v.error().Text();
  // The test changes no state before the call, and ragents is written all the same.
  EXPECT_EQ(c.Saves(agents), before + 1);
}

}  // namespace
}  // namespace quillnest::workspace
