/*
 * Exercises SessionStorage on a real file store in temporary folders: a test changes a session in
 * memory, saves it, then reads the files directly or starts a second Agent on the same folder to
 * see what a restart finds. SaveMailbox carries the session out into a JSON document, a file per
 * turn with an index, a step log per turn and a request ledger; LoadMailbox, LoadRequestRecords
 * and LoadStepFiles bring it back. Test and storage share the session's records, so direct edits
 * hold the session mutex in a scope that ends before the next save. Failed writes are provoked by
 * putting a folder where a file belongs, and inode numbers show whether a file was replaced.
 */
#include "pkg/actor/agent/session/storage.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pkg/actor/agent/session/agent_store.h"
#include "pkg/actor/agent/session/errors.h"
#include "pkg/config/config.h"
#include "pkg/actor/agent/testing/session_fixture.h"
#include "pkg/domain/step_fold.h"
#include "pkg/persist/encoding.h"
#include "pkg/persist/persist.h"
#include "pkg/persist/testing/test_support.h"
#include "pkg/persist/unsaved.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/wait_group.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::session {
namespace {

namespace fs = std::filesystem;
namespace zb = zarvo::base;
using persist::testing::ReadFile;
using persist::testing::TempDir;
using persist::testing::WriteFile;
using testing::RecordingContext;

// The default id names the session's files, so two Agents built on the same TempDir without an
// explicit id work on the same session. The restart checks rest on this.
constexpr std::string_view kActor = "0123456789abcdef0123456789abcdef";

// One agent on a real file store below a temporary folder.
struct Agent {
  // Building an Agent reads no session files. Tests that plant a document, a ledger or logs do so
  // between construction and Start, using the paths the storage already gives out.
  explicit Agent(const TempDir& dir, bool child = false, SessionStorage::Hooks* hooks = nullptr,
                 std::string actor_id = std::string(kActor))
      : ctx(std::make_shared<RecordingContext>()) {
    persist::PersistConfig cfg;
    // With the prefix below, the session folder becomes <dir>/.actors/agent/<actor id>.
    cfg.DataDir = dir / ".actors";
    cfg.Prefix = std::string(kAgentStorePrefix);
    store = *persist::New(cfg);
    session = std::make_unique<AgentSession>(Identity{actor_id, "Scout", "coder", child}, nullptr, nullptr);
    storage =
        std::make_unique<SessionStorage>(*session, store, SessionStorage::StoreBaseDir(*store, dir / ".actors"), hooks);
  }

  // Called without the session mutex, unlike the direct edits of the record, and so usable from a
  // streaming thread while others save. An event without a turn id given lands in turn-1, whose
  // log is turn-1.jsonl.
  void Event(std::string kind, std::string step_id, std::string turn_id = "turn-1") {
    domain::StepEvent e;
    e.Kind = std::move(kind);
    e.StepID = std::move(step_id);
    e.TurnID = std::move(turn_id);
    e.Role = "assistant";
    e.StepType = "text";
    session->ApplyStepEvent(e);
  }
  // Takes the mutex itself, so it must not be called where the lock is already held. It appends
  // through the mutable turn list, the whole-list form of change; the narrow form, AppendTurn, has
  // its own test below.
  void AddTurn(std::string id, std::string input = "") {
    std::lock_guard lock(session->Mutex());
    domain::Turn t;
    t.ID = std::move(id);
    t.Role = "user";
    t.UserInput = std::move(input);
    session->Record().Turns().Turns.push_back(std::move(t));
  }
  // Loads the document and turns, then the ledger, and drops the load's status; a test that needs
  // the status calls LoadMailbox directly. Steps are not rebuilt here, which leaves room to test a
  // save made between the two stages.
  void Start() {
    storage->LoadMailbox(ctx);
    storage->LoadRequestRecords();
  }
  // The step rebuild in its least form: the logs' steps, then the stored open ones.
  void RebuildSteps() {
    std::vector<domain::Step> steps = storage->LoadStepFiles();
    std::vector<std::string> ids;
    for (const auto& s : steps) ids.push_back(s.ID);
    // Steps read from the logs are named as persisted before they enter the live list. Without
    // this the next save would take them for newly closed steps and append them to their logs a
    // second time.
    storage->MarkStepsPersisted(ids);
    std::lock_guard lock(session->Mutex());
    // After a load the raw record holds the open steps that the document stored. They go behind
    // the logged ones, so a session with s1 closed and s2 open comes back as s1, s2.
    for (const auto& s : session->Record().Raw().Steps) steps.push_back(s);
    session->Record().ReplaceSteps(std::move(steps));
    // Comes last, once the list is complete. Until this mark a save must keep the stored open
    // steps as they were loaded, because the live list does not yet speak for them.
    storage->MarkStepsRebuilt();
  }

  // The document lies beside the session folder, not in it: <actor id>.json next to <actor id>/.
  std::string DocPath() const { return storage->SessionDir() + ".json"; }
  std::string Doc() const { return ReadFile(DocPath()); }

  std::shared_ptr<RecordingContext> ctx;
  std::shared_ptr<persist::Persist> store;
  std::unique_ptr<AgentSession> session;
  // Declared last and therefore destroyed first, since it was built on a reference to the session
  // and works on that session in every save.
  std::unique_ptr<SessionStorage> storage;
};

// Gives 0 when the file cannot be examined, so two missing files compare equal. A test that relies
// on equality has to know first that the file exists.
ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Keeps the order of logging. Comparing the result with a one-element vector therefore also proves
// that nothing else was logged at that level.
std::vector<std::string> Messages(const RecordingContext& ctx, std::string_view level) {
  std::vector<std::string> out;
  for (const auto& l : ctx.Logs()) {
    if (l.level == level) out.push_back(l.message);
  }
  return out;
}

// A user's turn as the tables below add it.
domain::Turn StoredUserTurn(std::string id, std::string input) {
  domain::Turn t;
  t.ID = std::move(id);
  t.Role = "user";
  t.UserInput = std::move(input);
  return t;
}

TEST(SessionFilesTest, TheAgentStoreLiesInTheActorDataFolder) {
  const persist::PersistConfig cfg = AgentStoreConfig();
  EXPECT_EQ(cfg.Prefix, "agent");
  EXPECT_EQ(cfg.DataDir, config::ActorDataDir());
  EXPECT_EQ(cfg.CredentialRef, "");
}

TEST(SessionFilesTest, AFreshAgentWritesItsDocumentAndAnEmptyIndex) {
  TempDir dir;
  Agent a(dir);
  a.Start();
  a.RebuildSteps();
  // A missing document is the normal state of a new agent: it is reported once at info level and
  // not as an error.
  EXPECT_EQ(Messages(*a.ctx, "info"), std::vector<std::string>{std::string(kLogNoPersistedState)});
  EXPECT_EQ(a.storage->SessionDir(), dir / ".actors/agent/" + std::string(kActor));
  a.storage->SaveMailbox(a.ctx);
  EXPECT_TRUE(fs::exists(a.DocPath()));
  // The index is written even when there are no turns, and the empty list appears as null, not as
  // [].
  EXPECT_EQ(ReadFile(a.storage->TurnsDir() + "/index.json"), R"({"turnIds":null,"activeHead":0})");
  // The steps folder does not appear until a step has to be logged.
  EXPECT_FALSE(fs::exists(a.storage->StepsDir()));
  const std::string doc = a.Doc();
  // The keys are sought as pieces of text, so the check fixes how each one is written but not the
  // order in which they stand.
  for (std::string_view key : {R"("mailbox":null)", R"("compactionPolicyOverride":null)", R"("title":"")",
                               R"("tokenCalibration":{"latinCoef":0,)", R"("rawSession":{)"}) {
    EXPECT_NE(doc.find(key), std::string::npos) << key << " in " << doc;
  }
  EXPECT_EQ(doc.find("Steps"), std::string::npos) << "no open steps, no key";
  EXPECT_TRUE(Messages(*a.ctx, "error").empty());
}

// Three saves are compared: the first creates the files, the second follows no change, and the
// third follows a change to the second turn alone.
TEST(SessionFilesTest, OnlyChangedTurnFilesAreReplaced) {
  TempDir dir;
  Agent a(dir);
  a.Start();
  a.RebuildSteps();
  a.AddTurn("user-turn-1", "one");
  a.AddTurn("user-turn-2", "two");
  a.storage->SaveMailbox(a.ctx);
  const std::string t1 = a.storage->TurnsDir() + "/user-turn-1.json";
  const std::string t2 = a.storage->TurnsDir() + "/user-turn-2.json";
  const std::string index = a.storage->TurnsDir() + "/index.json";
  EXPECT_EQ(ReadFile(index), R"({"turnIds":["user-turn-1","user-turn-2"],"activeHead":0})");
  EXPECT_EQ(ReadFile(t1), R"({"Id":"user-turn-1","Role":"user","UserInput":"one"})");
  // A replaced file gets a new inode: its temporary file is made while the
  // old one still exists. Numbers are compared only with files in use, as a
  // freed number may come back.
  const ino_t i1 = Inode(t1), i2 = Inode(t2);

  a.storage->SaveMailbox(a.ctx);
  EXPECT_EQ(Inode(t1), i1);
  EXPECT_EQ(Inode(t2), i2);
  // Taken after the second save, not before it. The test thus says nothing on whether an unchanged
  // save replaces the index, only that the third save does.
  const ino_t ii = Inode(index);

  {
    std::lock_guard lock(a.session->Mutex());
    // The position counts from zero, so this is user-turn-2. Its id stays the same, which means
    // the index text does not change either.
    a.session->Record().Turns().Turns.Mutable(1).UserInput = "two!";
  }
  a.storage->SaveMailbox(a.ctx);
  EXPECT_EQ(Inode(t1), i1) << "the unchanged turn's file stays";
  EXPECT_NE(Inode(t2), i2) << "the changed turn's file is replaced";
  // The index is replaced along with the changed turn although its list of ids reads the same as
  // before.
  EXPECT_NE(Inode(index), ii);
  EXPECT_EQ(ReadFile(t2), R"({"Id":"user-turn-2","Role":"user","UserInput":"two!"})");
}

// An ending agent's save writes the document only when it differs from what
// this storage last wrote: a stopping agent saves twice, an idle one with
// nothing new. Every other save writes it, so that a store that refuses
// writes is noticed there. A change is written at once, and a write that
// failed is made again by the next save, also when nothing changed since.
TEST(SessionFilesTest, AnEndingSaveDoesNotWriteAnUnchangedDocumentAgain) {
  using Unchanged = SessionStorage::UnchangedDocument;
  TempDir dir;
  Agent a(dir);
  a.Start();
  a.RebuildSteps();
  // Even with kSkip the first save has to write, because this storage has written no document yet
  // that the new text could equal.
  ASSERT_TRUE(a.storage->SaveMailbox(a.ctx, Unchanged::kSkip));
  const ino_t first = Inode(a.DocPath());
  ASSERT_NE(first, 0u);
  // Skipping the write still counts as success, so a caller cannot tell from the status whether
  // the file was touched.
  ASSERT_TRUE(a.storage->SaveMailbox(a.ctx, Unchanged::kSkip));
  EXPECT_EQ(Inode(a.DocPath()), first) << "nothing changed: the file stays";
  // Without the second argument the document is written whatever it holds, hence the new inode
  // expected below.
  ASSERT_TRUE(a.storage->SaveMailbox(a.ctx));
  const ino_t second = Inode(a.DocPath());
  EXPECT_NE(second, first) << "an ordinary save writes it whatever it holds";

  {
    std::lock_guard lock(a.session->Mutex());
    a.session->Document().title = "Renamed";
  }
  ASSERT_TRUE(a.storage->SaveMailbox(a.ctx, Unchanged::kSkip));
  EXPECT_NE(Inode(a.DocPath()), second);
  EXPECT_NE(a.Doc().find("Renamed"), std::string::npos) << a.Doc();

  {
    std::lock_guard lock(a.session->Mutex());
    a.session->Document().title = "Again";
  }
  const std::string doc = a.DocPath();
  // The file has to go first, as a folder cannot be created at a path that a regular file
  // occupies.
  fs::remove(doc);
  fs::create_directories(doc);  // a folder in the file's place: the replacement fails
  // The failed text must not be remembered as written. If it were, the next kSkip save would find
  // the document unchanged and the title "Again" would never reach the disk.
  EXPECT_FALSE(a.storage->SaveMailbox(a.ctx, Unchanged::kSkip));
  fs::remove(doc);
  ASSERT_TRUE(a.storage->SaveMailbox(a.ctx, Unchanged::kSkip));
  EXPECT_NE(a.Doc().find("Again"), std::string::npos) << "the failed write is made again";
  // A second agent on the same folder proves that the retried document can also be loaded, not
  // just that its text contains the title.
  Agent b(dir);
  b.Start();
  std::lock_guard lock(b.session->Mutex());
  EXPECT_EQ(b.session->Document().title, "Again");
}

// The compaction records' texts are kept from one save to the next: whatever
// became of the records in between, the document is the one a storage that
// kept nothing writes.
TEST(SessionFilesTest, KeptCompactionTextsWriteTheDocumentAFreshSaveWrites) {
  // The token count runs through every layout, so events differ in more than their turn. For 900
  // tokens the history layout holds 900 and the summary 900 / 4 = 225. Both rounds start out
  // equal, so a later change to one of them must be noticed by itself. The angle brackets in the
  // model name are characters a JSON encoder may escape.
  const auto event = [](std::string turn, std::int32_t tokens) {
    domain::CompactionEvent e;
    e.TurnID = std::move(turn);
    e.Trigger = "auto";
    e.BeforeTokens = tokens;
    e.Unit.Model = "m<1>";
    domain::CompactionRoundRecord r;
    r.Round = 1;
    r.BeforeLayout = {{"history", tokens, 3}, {"system", 10, -1}};
    r.AfterLayout = {{"summary", tokens / 4, 0}};
    r.CompactedRanges = {{0, tokens}};
    e.Rounds = {r, r};
    return e;
  };
  using Events = std::vector<domain::CompactionEvent>;
  struct Case {
    std::string name;
    std::function<void(Events&)> change;
    std::vector<std::string> turns;  // whose records the document holds, in order
  };
  // The cases build on each other in one agent. Once the first event is dropped, e[0] is turn-2
  // and e[1] is turn-3; the layout case changes e[0], the range case changes e[1], and the swap
  // then leaves turn-3 before turn-2. They cover changes of place, of number and of deeply nested
  // values, each of which could leave a kept text out of date.
  const std::vector<Case> cases = {
      {"two added",
       [&](Events& e) {
         e = {event("turn-1", 900), event("turn-2", 800)};
       },
       {"turn-1", "turn-2"}},
      {"none changed", [](Events&) {}, {"turn-1", "turn-2"}},
      {"one numbered", [](Events& e) { e[0].Seq = 5; }, {"turn-1", "turn-2"}},
      {"one added", [&](Events& e) { e.push_back(event("turn-3", 700)); }, {"turn-1", "turn-2", "turn-3"}},
      {"the first dropped", [](Events& e) { e.erase(e.begin()); }, {"turn-2", "turn-3"}},
      {"a layout changed", [](Events& e) { e[0].Rounds[1].AfterLayout[0].Tokens = 1; }, {"turn-2", "turn-3"}},
      {"a range changed", [](Events& e) { e[1].Rounds[0].CompactedRanges[0].SegmentIndex = 2; }, {"turn-2", "turn-3"}},
      {"swapped", [](Events& e) { std::swap(e[0], e[1]); }, {"turn-3", "turn-2"}},
      {"all dropped", [](Events& e) { e.clear(); }, {}},
      {"one again", [&](Events& e) { e = {event("turn-4", 600)}; }, {"turn-4"}},
  };
  TempDir dir;
  Agent a(dir);
  a.Start();
  a.RebuildSteps();
  for (const Case& c : cases) {
    {
      std::lock_guard lock(a.session->Mutex());
      c.change(a.session->Record().Raw().CompactionEvents);
    }
    ASSERT_TRUE(a.storage->SaveMailbox(a.ctx)) << c.name;
    // Copied before the fresh storage saves, because that save writes to the same path.
    const std::string kept = a.Doc();
    // A new storage on the same session and store has no texts from earlier saves, so it encodes
    // every record anew and its document serves as the reference.
    SessionStorage fresh(*a.session, a.store, SessionStorage::StoreBaseDir(*a.store, dir / ".actors"), {});
    // The session's step list is already complete, but this storage has not been told so. The mark
    // makes it treat steps as the agent's own storage does, leaving the compaction texts as the
    // only possible difference.
    fresh.MarkStepsRebuilt();
    ASSERT_TRUE(fresh.SaveMailbox(a.ctx)) << c.name;
    EXPECT_EQ(kept, a.Doc()) << c.name;
    std::size_t at = 0;
    for (const std::string& turn : c.turns) {
      // The doubled braces are fmt's escape, so the text sought is {"TurnId":"turn-1". Each search
      // starts where the last match began, which means the turns must appear in the listed order
      // and not merely somewhere.
      at = kept.find(fmt::format(R"({{"TurnId":"{}")", turn), at);
      EXPECT_NE(at, std::string::npos) << c.name << ": " << turn << " in " << kept;
    }
    // An empty list is written as [] and must appear exactly when no events are left; the
    // comparison checks both directions.
    EXPECT_EQ(kept.find(R"("CompactionEvents":[])") != std::string::npos, c.turns.empty()) << c.name;
  }
  Agent b(dir);
  b.Start();
  std::lock_guard lock(b.session->Mutex());
  // The last case left only turn-4, with its two equal rounds.
  ASSERT_EQ(b.session->Record().Raw().CompactionEvents.size(), 1u);
  EXPECT_EQ(b.session->Record().Raw().CompactionEvents[0].Rounds.size(), 2u) << "the spliced text reads back";
}

// A save writes turn files only when the records changed since the last full
// write, and only those whose text differs from what they hold; neither
// shortcut may lose a change, whether made after a save or after a restart.
TEST(SessionFilesTest, EveryTurnChangeOutlivesSavesAndRestarts) {
  using Turns = std::vector<domain::Turn>;
  // Reads through the const overload of Turns(), so looking at the list does not go through the
  // mutable access that edits use.
  const auto inputs = [](Agent& a) {
    std::lock_guard lock(a.session->Mutex());
    std::vector<std::string> out;
    for (const domain::Turn& t : std::as_const(a.session->Record()).Turns().Turns) {
      out.push_back(t.ID + "=" + t.UserInput);
    }
    return out;
  };
  struct Case {
    std::string name;
    std::function<void(Turns&)> edit;  // applied on top of the cases before
    std::vector<std::string> want;
  };
  // Each change is made on the result of the one before. The removal and return of user-turn-2 is
  // the delicate pair: a file left from before the removal, or a remembered text of it, must not
  // stop the turn from being listed and readable again. The last case brings back a text that the
  // file held earlier, but not most recently.
  const std::vector<Case> cases = {
      {"a new turn",
       [&](Turns& t) { t.push_back(StoredUserTurn("user-turn-3", "three")); },
       {"user-turn-1=one", "user-turn-2=two", "user-turn-3=three"}},
      {"the last turn changed",
       [](Turns& t) { t.back().UserInput = "three!"; },
       {"user-turn-1=one", "user-turn-2=two", "user-turn-3=three!"}},
      {"an early turn changed",
       [](Turns& t) { t.front().UserInput = "one!"; },
       {"user-turn-1=one!", "user-turn-2=two", "user-turn-3=three!"}},
      {"a turn removed", [](Turns& t) { t.erase(t.begin() + 1); }, {"user-turn-1=one!", "user-turn-3=three!"}},
      {"a removed turn back",
       [&](Turns& t) { t.insert(t.begin() + 1, StoredUserTurn("user-turn-2", "two")); },
       {"user-turn-1=one!", "user-turn-2=two", "user-turn-3=three!"}},
      {"a turn changed back",
       [](Turns& t) { t.front().UserInput = "one"; },
       {"user-turn-1=one", "user-turn-2=two", "user-turn-3=three!"}},
  };
  TempDir dir;
  auto a = std::make_unique<Agent>(dir);
  a->Start();
  a->AddTurn("user-turn-1", "one");
  a->AddTurn("user-turn-2", "two");
  ASSERT_TRUE(a->storage->SaveMailbox(a->ctx));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Cases 1, 3 and 5 run after a restart: the last turn changed, a turn removed and a turn
    // changed back. There the storage has saved nothing itself and knows the files only from
    // loading them.
    if (i % 2 == 1) {  // every other change is made right after a restart
      a = std::make_unique<Agent>(dir);
      a->Start();
    }
    {
      std::lock_guard lock(a->session->Mutex());
      // The list is copied out, edited and put back as a whole. The storage is not told which turn
      // changed and has to find it by comparing texts.
      Turns turns = std::as_const(a->session->Record()).Turns().Turns.ToVector();
      cases[i].edit(turns);
      a->session->Record().Turns().Turns = std::move(turns);
    }
    ASSERT_TRUE(a->storage->SaveMailbox(a->ctx));
    // The second save follows no change and must leave what the first one wrote intact.
    ASSERT_TRUE(a->storage->SaveMailbox(a->ctx));
    Agent b(dir);
    b.Start();
    EXPECT_EQ(inputs(b), cases[i].want);
  }
}

// A save after changes made through the narrow forms (one turn appended or
// changed, the head moved) writes only what they touched; whatever they
// touched, and a whole-list change among them, is what a restart finds.
TEST(SessionFilesTest, NarrowTurnChangesOutliveSavesAndRestarts) {
  const auto state = [](Agent& a) {
    std::lock_guard lock(a.session->Mutex());
    const auto& s = std::as_const(a.session->Record()).Turns();
    std::vector<std::string> out;
    for (const domain::Turn& t : s.Turns) out.push_back(t.ID + "=" + t.UserInput);
    out.push_back(fmt::format("head={}", s.ActiveHead));
    return out;
  };
  struct Case {
    std::string name;
    std::function<void(SessionRecord&)> edit;  // applied on top of the cases before
    std::vector<std::string> want;
    // When set, the test puts a folder in place of user-turn-4.json, so the flag suits only a case
    // that changes that turn.
    bool fail_write = false;  // the changed turn's file cannot be replaced at the first save
  };
  // Changes add up from case to case, and the wanted state lists the turns followed by the head.
  // The positions passed to MutableTurn count from zero in the list as it stands at that moment.
  const std::vector<Case> cases = {
      {"a turn appended",
       [&](SessionRecord& r) { r.AppendTurn(StoredUserTurn("user-turn-3", "three")); },
       {"user-turn-1=one", "user-turn-2=two", "user-turn-3=three", "head=0"}},
      {"the head moved",
       [](SessionRecord& r) { r.SetActiveHead(2); },
       {"user-turn-1=one", "user-turn-2=two", "user-turn-3=three", "head=2"}},
      {"an early turn changed",
       [](SessionRecord& r) { r.MutableTurn(0).UserInput = "one!"; },
       {"user-turn-1=one!", "user-turn-2=two", "user-turn-3=three", "head=2"}},
      {"two turns and the head",
       [&](SessionRecord& r) {
         // Three narrow changes before one save: none of them may push another out of what the
         // storage remembers as touched.
         r.MutableTurn(1).UserInput = "two!";
         r.AppendTurn(StoredUserTurn("user-turn-4", "four"));
         r.SetActiveHead(3);
       },
       {"user-turn-1=one!", "user-turn-2=two!", "user-turn-3=three", "user-turn-4=four", "head=3"}},
      {"a whole-list change, then a narrow one",
       [](SessionRecord& r) {
         // This removes user-turn-1, so position 0 on the next line is user-turn-2, which goes
         // from "two!" back to "two". The head stays at 3 although three turns remain, as nothing
         // adjusts it to the shorter list.
         r.Turns().Turns.Erase(0, 1);
         r.MutableTurn(0).UserInput = "two";
       },
       {"user-turn-2=two", "user-turn-3=three", "user-turn-4=four", "head=3"}},
      {"a change whose file failed",
       [](SessionRecord& r) { r.MutableTurn(2).UserInput = "four!"; },
       {"user-turn-2=two", "user-turn-3=three", "user-turn-4=four!", "head=3"},
       true},
  };
  TempDir dir;
  auto a = std::make_unique<Agent>(dir);
  a->Start();
  a->AddTurn("user-turn-1", "one");
  a->AddTurn("user-turn-2", "two");
  ASSERT_TRUE(a->storage->SaveMailbox(a->ctx));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (i % 2 == 1) {  // every other change is made right after a restart
      a = std::make_unique<Agent>(dir);
      a->Start();
      // Gives the restarted storage a save of its own before the edit. The narrow change is then
      // tested by itself and does not disappear in a first save.
      ASSERT_TRUE(a->storage->SaveMailbox(a->ctx));
    }
    {
      std::lock_guard lock(a->session->Mutex());
      cases[i].edit(a->session->Record());
    }
    if (cases[i].fail_write) {
      // Position 2 in the failing case is user-turn-4, because user-turn-1 was removed in the case
      // before; hence the fixed file name.
      const std::string file = a->storage->TurnsDir() + "/user-turn-4.json";
      fs::remove(file);
      fs::create_directories(file);  // a folder in the file's place: the replacement fails
      EXPECT_FALSE(a->storage->SaveMailbox(a->ctx));
      fs::remove(file);
    }
    // In the failing case the records have not changed since the refused save. The turn still has
    // to be written, so a failed file must stay marked as touched.
    ASSERT_TRUE(a->storage->SaveMailbox(a->ctx));
    ASSERT_TRUE(a->storage->SaveMailbox(a->ctx));
    Agent b(dir);
    b.Start();
    EXPECT_EQ(state(b), cases[i].want);
  }
}

// A turn file whose write failed is written by the next save even when the
// records did not change in between.
TEST(SessionFilesTest, ATurnFileThatFailedIsWrittenAtTheNextSave) {
  TempDir dir;
  Agent a(dir);
  a.Start();
  a.AddTurn("user-turn-1", "one");
  const std::string t1 = a.storage->TurnsDir() + "/user-turn-1.json";
  fs::create_directories(t1);  // a folder in the file's place: the replacement fails
  EXPECT_FALSE(a.storage->SaveMailbox(a.ctx));
  fs::remove(t1);
  ASSERT_TRUE(a.storage->SaveMailbox(a.ctx));
  EXPECT_EQ(ReadFile(t1), R"({"Id":"user-turn-1","Role":"user","UserInput":"one"})");
  Agent b(dir);
  b.Start();
  std::lock_guard lock(b.session->Mutex());
  ASSERT_EQ(std::as_const(b.session->Record()).Turns().Turns.size(), 1u);
}

// The turn files are written by the agent itself, not through the store:
// when none of them can be written the page is still told that the data
// folder refuses writes, and told again once they go through.
TEST(SessionFilesTest, TurnFilesTheFolderRefusesAreReportedUntilTheyAreWritten) {
  TempDir dir;
  Agent a(dir);
  a.Start();
  a.AddTurn("user-turn-1", "one");
  // Folders in the files' places: the turn's and the index's replacements fail.
  const std::string turn = a.storage->TurnsDir() + "/user-turn-1.json";
  const std::string index = a.storage->TurnsDir() + "/index.json";
  // Clears the way in case an index already exists. Removing a missing path is no error, while
  // creating a folder over a regular file would be one.
  fs::remove(index);
  for (const std::string& f : {turn, index}) fs::create_directories(f);
  EXPECT_FALSE(a.storage->SaveMailbox(a.ctx));
  EXPECT_NE(persist::DataFolderRefusal(), "");
  // The folders are empty, so a plain remove is enough to make room for the files again.
  for (const std::string& f : {turn, index}) fs::remove(f);
  ASSERT_TRUE(a.storage->SaveMailbox(a.ctx));
  EXPECT_EQ(persist::DataFolderRefusal(), "");
}

// Follows a step through its two places: while open it is kept in the document, once closed it
// moves to its turn's log and leaves the document.
TEST(SessionFilesTest, StepsReachTheirLogOnceTheyClose) {
  TempDir dir;
  Agent a(dir);
  a.Start();
  a.RebuildSteps();
  a.Event(std::string(domain::kStepOpened), "s1");
  a.storage->SaveMailbox(a.ctx);
  EXPECT_NE(a.Doc().find(R"("Steps":[{"Id":"s1")"), std::string::npos) << a.Doc();
  const std::string log = a.storage->StepsDir() + "/turn-1.jsonl";
  // The open step may still change, so no log line exists for it yet, nor even the log file.
  EXPECT_FALSE(fs::exists(log));

  a.Event(std::string(domain::kStepClosed), "s1");
  {
    // A compaction step and a step without a turn never reach a log.
    std::lock_guard lock(a.session->Mutex());
    // Closed and with a turn, this step differs from a loggable one only by its content block of
    // type "compaction", so that block type alone must keep it out.
    domain::Step compaction;
    compaction.ID = "c1";
    compaction.Type = "text";
    compaction.TurnID = "turn-1";
    compaction.Closed = true;
    compaction.Content.push_back(domain::ContentBlock{});
    compaction.Content.back().Type = "compaction";
    a.session->Record().AppendStep(compaction);
    // Without a turn id there is no log this step could belong to.
    domain::Step loose;
    loose.ID = "l1";
    loose.Closed = true;
    a.session->Record().AppendStep(loose);
  }
  a.storage->SaveMailbox(a.ctx);
  // A second save with nothing new must not append s1 again; the count of one below would catch
  // it.
  a.storage->SaveMailbox(a.ctx);
  const std::vector<domain::Step> logged = SessionStorage::ParseStepFile(log);
  ASSERT_EQ(logged.size(), 1u) << ReadFile(log);
  EXPECT_EQ(logged[0].ID, "s1");
  EXPECT_TRUE(logged[0].Closed);
  // This holds for the compaction step and the loose step too: being closed, they are no longer in
  // the document, although no log took them.
  EXPECT_EQ(a.Doc().find(R"("Steps")"), std::string::npos) << "closed steps leave the document";
  EXPECT_EQ(fs::directory_iterator(a.storage->StepsDir())->path().filename(), "turn-1.jsonl");
}

TEST(SessionFilesTest, AStepWhoseAppendFailedIsAppendedAtTheNextWrite) {
  TempDir dir;
  Agent a(dir);
  a.Start();
  a.RebuildSteps();
  a.Event(std::string(domain::kStepOpened), "s1");
  a.Event(std::string(domain::kStepClosed), "s1");
  // A second turn with its own log shows that the failure of one append does not hold up the
  // others.
  a.Event(std::string(domain::kStepOpened), "s2", "turn-2");
  a.Event(std::string(domain::kStepClosed), "s2", "turn-2");
  // A folder where turn-1's log belongs makes its append fail.
  fs::create_directories(a.storage->StepsDir() + "/turn-1.jsonl");
  a.storage->SaveMailbox(a.ctx);
  EXPECT_EQ(SessionStorage::ParseStepFile(a.storage->StepsDir() + "/turn-2.jsonl").size(), 1u);
  fs::remove(a.storage->StepsDir() + "/turn-1.jsonl");
  a.storage->SaveMailbox(a.ctx);
  // The save before this one appends s1, and this one must add nothing. Both logs end with one
  // step, so turn-2's step was not appended again by the retry for turn-1.
  a.storage->SaveMailbox(a.ctx);
  EXPECT_EQ(SessionStorage::ParseStepFile(a.storage->StepsDir() + "/turn-1.jsonl").size(), 1u);
  EXPECT_EQ(SessionStorage::ParseStepFile(a.storage->StepsDir() + "/turn-2.jsonl").size(), 1u);

  // A rebuilt list is looked at afresh; what is logged stays logged once.
  a.RebuildSteps();
  a.Event(std::string(domain::kStepOpened), "s3");
  a.Event(std::string(domain::kStepClosed), "s3");
  a.storage->SaveMailbox(a.ctx);
  std::vector<std::string> ids;
  for (const auto& st : SessionStorage::ParseStepFile(a.storage->StepsDir() + "/turn-1.jsonl")) ids.push_back(st.ID);
  // s1 is not repeated although the rebuild put it back into the live list, and the new step
  // follows it in the same log.
  EXPECT_EQ(ids, (std::vector<std::string>{"s1", "s3"}));
}

TEST(SessionFilesTest, ARestartBringsTheSessionBack) {
  TempDir dir;
  {
    Agent a(dir);
    a.Start();
    a.RebuildSteps();
    a.AddTurn("user-turn-1", "hello");
    a.Event(std::string(domain::kStepOpened), "s1");
    a.Event(std::string(domain::kStepClosed), "s1");
    // Left open on purpose: s1 travels through the log and s2 through the document, and the
    // rebuild has to join the two.
    a.Event(std::string(domain::kStepOpened), "s2");
    {
      std::lock_guard lock(a.session->Mutex());
      a.session->Document().title = "A title";
      a.session->Document().mailbox.push_back(domain::AgentMessage{"m1", "a2", "Peer", "x", "hi", "text", "t"});
      a.session->Record().Turns().ActiveHead = 0;
    }
    a.storage->SaveMailbox(a.ctx);
  }
  {
    Agent b(dir);
    b.Start();
    b.RebuildSteps();
    std::lock_guard lock(b.session->Mutex());
    ASSERT_EQ(b.session->Record().Turns().Turns.size(), 1u);
    EXPECT_EQ(b.session->Record().Turns().Turns[0].UserInput, "hello");
    EXPECT_EQ(b.session->Document().title, "A title");
    ASSERT_EQ(b.session->Document().mailbox.size(), 1u);
    EXPECT_EQ(b.session->Document().mailbox[0].FromName, "Peer");
    ASSERT_EQ(b.session->Record().Steps().size(), 2u);
    EXPECT_EQ(b.session->Record().Steps()[0].ID, "s1");
    EXPECT_EQ(b.session->Record().Steps()[1].ID, "s2");
    EXPECT_FALSE(b.session->Record().Steps()[1].Closed);
  }
  // A document that does not decode is not taken for a fresh session: the
  // load fails naming it, and no save writes the session's files again.
  Agent b(dir);
  const std::string index = ReadFile(b.storage->TurnsDir() + "/index.json");
  WriteFile(b.DocPath(), "{not json");
  zb::Status loaded = b.storage->LoadMailbox(b.ctx);
  ASSERT_FALSE(loaded);
  // Only the start is compared; what follows in the parentheses is the cause, whose wording is
  // left open.
  EXPECT_TRUE(loaded.error().Text().starts_with(fmt::format("agent: {} cannot be read (", b.DocPath())))
      << loaded.error().Text();
  EXPECT_EQ(Messages(*b.ctx, "error"), std::vector<std::string>{std::string(kLogLoadMailboxFailed)});
  // Gives the save something to write. If it were not refused, the index would change and the
  // comparison below would fail.
  b.AddTurn("user-turn-9", "lost if written");
  zb::Status saved = b.storage->SaveMailbox(b.ctx);
  ASSERT_FALSE(saved);
  // The refusal carries the text of the load error, so whoever sees the failed save also learns
  // which document was the cause.
  EXPECT_EQ(saved.error().Text(), fmt::format(kErrSaveRefusedAfterLoad, loaded.error().Text()));
  EXPECT_EQ(ReadFile(b.storage->TurnsDir() + "/index.json"), index);
  // Nothing lies at this path any more, the broken text included. A file here would mean that the
  // refused save had written a new document.
  EXPECT_FALSE(fs::exists(b.DocPath())) << "the undecodable document was not replaced";
}

TEST(SessionFilesTest, AWriteBeforeTheStepRebuildKeepsTheStoredOpenSteps) {
  TempDir dir;
  {
    Agent a(dir);
    a.Start();
    a.RebuildSteps();
    a.Event(std::string(domain::kStepOpened), "open-1");
    a.storage->SaveMailbox(a.ctx);
  }
  Agent b(dir);
  b.Start();
  b.storage->SaveMailbox(b.ctx);  // an early save of the start-up, before the rebuild
  {
    std::lock_guard lock(b.session->Mutex());
    // The early save leaves the raw record's open steps in place, which the later rebuild still
    // needs.
    ASSERT_EQ(b.session->Record().Raw().Steps.size(), 1u);
  }
  EXPECT_NE(b.Doc().find(R"("Steps":[{"Id":"open-1")"), std::string::npos) << b.Doc();
  b.RebuildSteps();
  std::lock_guard lock(b.session->Mutex());
  ASSERT_EQ(b.session->Record().Steps().size(), 1u);
  EXPECT_EQ(b.session->Record().Steps()[0].ID, "open-1");
}

// Each case plants a document, starts the agent and inspects the state in memory. Values that make
// no sense, or not without their counterpart, are replaced or dropped during the load and do not
// make it fail.
TEST(SessionFilesTest, LoadingSettlesWhatTheDocumentCannotKeep) {
  struct Case {
    std::string name, doc;
    std::function<void(const DocumentState&)> check;
  };
  const std::vector<Case> cases = {
      {"unknown permission mode", R"({"permissionMode":"godmode"})",
       [](const DocumentState& d) {
         // The unknown value falls back to "permission", yet the mode still counts as an override
         // because the document named one.
         EXPECT_EQ(d.permission_mode, "permission");
         EXPECT_TRUE(d.permission_mode_override);
       }},
      {"known permission mode", R"({"permissionMode":"yolo"})",
       [](const DocumentState& d) {
         EXPECT_EQ(d.permission_mode, "yolo");
         EXPECT_TRUE(d.permission_mode_override);
       }},
      {"plan awaiting approval without its question", R"({"plan":{"Status":"pending_approval","Task":"t"}})",
       [](const DocumentState& d) {
         // With no pending interaction stored there is nothing left to answer, so a plan kept as
         // pending would wait forever; it is loaded as rejected.
         EXPECT_EQ(d.plan.Status, "rejected");
         EXPECT_FALSE(d.plan_approval_pending);
       }},
      {"plan awaiting approval with its question",
       R"({"plan":{"Status":"pending_approval"},"pendingInteraction":{"type":"plan_approval","requestId":"r"}})",
       [](const DocumentState& d) {
         // Here the question was stored too, so the plan stays pending and the flag is set again
         // from the two together.
         EXPECT_EQ(d.plan.Status, "pending_approval");
         EXPECT_TRUE(d.plan_approval_pending);
         ASSERT_TRUE(d.pending_interaction);
         EXPECT_EQ(d.pending_interaction->RequestID, "r");
       }},
      {"card references win over mounts",
       R"({"cardRefs":[{"Id":"a","Source":"mode"},{"Id":""},{"Id":"a","Source":"bundle"}],)"
       R"("componentMounts":[{"CardId":"z"}]})",
       [](const DocumentState& d) {
         // Three references give one mount: the one with no id is dropped and the second "a" loses
         // to the first, which is why the kind is "mode" and not "bundle". The stored mount "z" is
         // ignored. Scope "user" and the enabled state are filled in, as the reference names
         // neither.
         ASSERT_EQ(d.component_mounts.size(), 1u);
         EXPECT_EQ(d.component_mounts[0].CardID, "a");
         EXPECT_EQ(d.component_mounts[0].Kind, "mode");
         EXPECT_EQ(d.component_mounts[0].Scope, "user");
         EXPECT_TRUE(d.component_mounts[0].Enabled);
       }},
      {"mounts stay without card references until their first change",
       R"({"componentMounts":[{"CardId":"m","Kind":"skill","Enabled":false,"Scope":"project","Title":"T"},)"
       R"({"CardId":"k","Scope":"kind-config"}]})",
       [](const DocumentState& d) {
         // The references stay unset instead of being derived from the mounts, and both mounts are
         // kept, the disabled one included.
         EXPECT_FALSE(d.card_refs);
         ASSERT_EQ(d.component_mounts.size(), 2u);
         EXPECT_EQ(d.component_mounts[0].Title, "T");
       }},
      {"thinking keys without a separator are dropped",
       R"({"thinkingRegistry":{"p::m::x":{"Mode":"effort"},"plain":{"Mode":"budget"}}})",
       [](const DocumentState& d) {
         // "p::m::x" contains the :: separator and stays; "plain" has none and goes.
         ASSERT_EQ(d.thinking_registry.size(), 1u);
         EXPECT_TRUE(d.thinking_registry.contains("p::m::x"));
       }},
      {"calibration", R"({"tokenCalibration":{"count":3,"latinCoef":0.3,"cumActualTokens":9}})",
       [](const DocumentState& d) {
         ASSERT_TRUE(d.calibration);
         EXPECT_EQ(d.calibration->Snapshot().Count, 3);
         EXPECT_DOUBLE_EQ(d.calibration->Snapshot().LatinCoef, 0.3);
       }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Agent a(dir);
    fs::create_directories(fs::path(a.DocPath()).parent_path());
    // Written before Start, as the load is what is being tested.
    WriteFile(a.DocPath(), c.doc);
    a.Start();
    std::lock_guard lock(a.session->Mutex());
    SCOPED_TRACE(c.name);
    c.check(a.session->Document());
  }
}

TEST(SessionFilesTest, AnOrphanedCompactionLockIsSettledOnLoad) {
  TempDir dir;
  std::vector<domain::OracleReportDiagnosticReq> reports;
  std::vector<std::string> closed;
  // Holds references to the two vectors, which are declared before it and so outlive it. The
  // checks below read them directly.
  struct Hooks : SessionStorage::Hooks {
    std::vector<domain::OracleReportDiagnosticReq>& reports;
    std::vector<std::string>& closed;
    Hooks(std::vector<domain::OracleReportDiagnosticReq>& r, std::vector<std::string>& c) : reports(r), closed(c) {}
    void ReportDiagnostic(const wendrel::actor::ContextPtr&, const domain::OracleReportDiagnosticReq& r) override {
      reports.push_back(r);
    }
    void CloseInterruptedCompaction(const wendrel::actor::ContextPtr&, std::string_view turn,
                                    std::string_view trigger) override {
      closed.push_back(std::string(turn) + "/" + std::string(trigger));
    }
  } hooks(reports, closed);
  Agent a(dir, false, &hooks);
  fs::create_directories(fs::path(a.DocPath()).parent_path());
  WriteFile(a.DocPath(),
            R"({"rawSession":{"CompactionLock":{"TurnID":"turn-4","Trigger":"auto","StartedAt":"then","Seq":7}}})");
  // Loading finds a lock that no running compaction owns, as the agent has only just started. It
  // clears the lock, logs a warning and calls both hooks once.
  a.Start();
  EXPECT_EQ(Messages(*a.ctx, "warn"), std::vector<std::string>{std::string(kLogOrphanedCompactionLock)});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Severity, "warn");
  EXPECT_EQ(reports[0].Source, "compaction");
  EXPECT_EQ(reports[0].TurnID, "turn-4");
  EXPECT_EQ(
      reports[0].Message,
      "orphaned compaction lock cleared on load (crash mid-compaction): turn turn-4, trigger auto, started at then");
  EXPECT_EQ(closed, std::vector<std::string>{"turn-4/auto"});
  // No save is called in this test, so the load itself has already written the document without
  // the lock. Left in the file, the lock would be found again at the next start.
  EXPECT_EQ(a.Doc().find("CompactionLock"), std::string::npos) << a.Doc();
}

TEST(SessionFilesTest, RepeatedLedgerRecordsAreDroppedAtLoadAndKeptInTheFile) {
  TempDir dir;
  Agent a(dir);
  const std::string ledger = a.storage->RequestsDir() + "/ledger.jsonl";
  fs::create_directories(a.storage->RequestsDir());
  // Six lines, two of them usable: the first r1 and r2. The blank line, the line that is no JSON,
  // the record with an empty id and the second r1 are passed over; the spaces around r2 do no
  // harm.
  WriteFile(ledger,
            "{\"Id\":\"r1\",\"Kind\":\"llm\",\"Seq\":1}\n\nnot json\n{\"Id\":\"\",\"Kind\":\"llm\"}\n"
            "{\"Id\":\"r1\",\"Kind\":\"llm\",\"Seq\":9}\n  {\"Id\":\"r2\",\"Kind\":\"compaction\",\"Seq\":2}  \n");
  a.Start();
  a.RebuildSteps();
  std::vector<domain::SessionRequestRecord> records = a.storage->RequestRecords();
  ASSERT_EQ(records.size(), 2u);
  // Seq 1 and not 9: for a repeated id the first record wins.
  EXPECT_EQ(records[0].Seq, 1);
  EXPECT_EQ(records[1].ID, "r2");
  // Includes the lines that the load passed over, so the comparisons below also prove that a save
  // does not tidy the ledger up.
  const std::string before = ReadFile(ledger);
  a.storage->SaveMailbox(a.ctx);
  EXPECT_EQ(ReadFile(ledger), before) << "nothing new, nothing appended";
  domain::SessionRequestRecord r3;
  r3.ID = "r3";
  r3.Kind = "llm";
  r3.Seq = 3;
  a.storage->AddRequestRecord(r3);
  a.storage->SaveMailbox(a.ctx);
  // Two saves, one new line: a record already appended must not be appended again.
  a.storage->SaveMailbox(a.ctx);
  EXPECT_EQ(ReadFile(ledger), before + "{\"Id\":\"r3\",\"Kind\":\"llm\",\"Seq\":3}\n");
}

TEST(SessionFilesTest, SnapshotsAreReadByIdOnly) {
  TempDir dir;
  Agent a(dir);
  // Snapshots need no Start; the storage can write and read them as soon as it is built.
  ASSERT_TRUE(a.storage->SaveSnapshot("abc", "the whole file"));
  auto read = a.storage->HandleReadSnapshot(ReadSnapshotReq{"abc"});
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->Content, "the whole file");
  // A real file above the session folder, so that an id leading out of the folder cannot be turned
  // away merely because nothing is there.
  WriteFile(dir / "outside.snapshot", "secret");
  // Ids with path parts, with either kind of slash, get the same answer as an id that was never
  // saved; the caller cannot tell the cases apart.
  for (std::string id : {"never", "../../../../outside", "..\\outside", "a/b"}) {
    auto missing = a.storage->HandleReadSnapshot(ReadSnapshotReq{id});
    ASSERT_FALSE(missing) << id;
    EXPECT_EQ(missing.error().Text(), "agent: snapshot not found: " + id);
  }
  // Fixes the names of the fields in the encoded request and reply, which other parties depend on.
  EXPECT_EQ(*zarvo::transport::MarshalJSON(ReadSnapshotReq{"x"}), R"({"snapshotId":"x"})");
  EXPECT_EQ(*zarvo::transport::MarshalJSON(ReadSnapshotResp{"y"}), R"({"content":"y"})");
}

TEST(SessionFilesTest, AChildAgentWritesNothing) {
  TempDir dir;
  Agent a(dir, /*child=*/true);
  a.Start();
  a.RebuildSteps();
  a.AddTurn("user-turn-1");
  a.Event(std::string(domain::kStepOpened), "s1");
  a.Event(std::string(domain::kStepClosed), "s1");
  a.storage->SaveMailbox(a.ctx);
  // Reports success although nothing is stored, so callers need no special case for a child agent.
  EXPECT_TRUE(a.storage->SaveSnapshot("abc", "bytes"));
  EXPECT_FALSE(fs::exists(dir / ".actors/agent"));
  EXPECT_TRUE(a.ctx->Logs().empty()) << "a child logs no missing document";
  // This agent is no child but has an empty id, and it must leave no folder behind either.
  Agent nameless(dir, false, {}, "");
  nameless.storage->SaveMailbox(nameless.ctx);
  EXPECT_FALSE(fs::exists(dir / ".actors/agent"));
}

TEST(SessionFilesTest, AFailedMemoryCheckpointKeepsTheLastGoodManifest) {
  TempDir dir;
  bool fail = false;
  struct Hooks : SessionStorage::Hooks {
    // A reference, so the test can switch failure on between two saves of the same agent.
    bool& fail;
    explicit Hooks(bool& f) : fail(f) {}
    zb::Result<zarvo::schema::RawJSON> MemoryCheckpoint(const zarvo::schema::RawJSON& previous) override {
      if (fail) return zb::Fail(std::string("persistMemorySnapshot: disk full"));
      // The hook receives the manifest kept so far: empty at the first save, the last good one
      // afterwards.
      EXPECT_TRUE(previous.text().empty() || previous.text() == R"({"cards":1})");
      return zarvo::schema::RawJSON(R"({"cards":1})");
    }
  } hooks(fail);
  Agent a(dir, false, &hooks);
  a.Start();
  a.RebuildSteps();
  a.storage->SaveMailbox(a.ctx);
  EXPECT_NE(a.Doc().find(R"("memory":{"cards":1})"), std::string::npos) << a.Doc();
  fail = true;
  // The failed checkpoint is logged but does not stop the save. The document is written again with
  // the manifest of the save before.
  a.storage->SaveMailbox(a.ctx);
  EXPECT_EQ(Messages(*a.ctx, "error"), std::vector<std::string>{std::string(kLogMemoryCheckpointFailed)});
  EXPECT_NE(a.Doc().find(R"("memory":{"cards":1})"), std::string::npos) << a.Doc();
  Agent b(dir, false, &hooks);
  b.Start();
  std::lock_guard lock(b.session->Mutex());
  EXPECT_EQ(b.session->Document().memory_persisted.text(), R"({"cards":1})");
}

// The document goes to the store as the text of its members, each the
// encoder's own: the file holds exactly what the store's Save of those
// members writes, a memory manifest that is not compact included. A
// manifest the encoder refuses fails the save, as the store's Save does.
TEST(SessionFilesTest, TheDocumentIsWhatTheStoreWouldWrite) {
  struct Case {
    std::string name;
    std::string manifest;  // empty: no memory graph
    bool saves;
  };
  // The spaced manifest has blanks, a line break and characters an encoder may escape, so its
  // stored form can differ from the text given. The last one is cut off in the middle and has to
  // fail the save.
  const std::vector<Case> cases = {
      {"no memory", "", true},
      {"compact manifest", R"({"cards":1})", true},
      {"spaced manifest", "{ \"cards\" : [1, 2],\n \"note\": \"<a & b>\" }", true},
      {"manifest that is no JSON", R"({"cards":)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    struct Hooks : SessionStorage::Hooks {
      const std::string& manifest;
      explicit Hooks(const std::string& m) : manifest(m) {}
      zb::Result<zarvo::schema::RawJSON> MemoryCheckpoint(const zarvo::schema::RawJSON& previous) override {
        // Returning the previous value unchanged stands for an agent with no memory graph; the
        // document then has no "memory" member at all.
        if (manifest.empty()) return previous;
        return zarvo::schema::RawJSON(manifest);
      }
    } hooks(c.manifest);
    Agent a(dir, false, &hooks);
    a.Start();
    a.RebuildSteps();
    a.Event("start", "step-1");
    {
      std::lock_guard lock(a.session->Mutex());
      DocumentState& d = a.session->Document();
      // Angle brackets, the ampersand and the line separator characters are where encoders tend to
      // differ, so they would show up text that was not encoded as the store does it.
      d.title = "Fix <the> & \u2028 \xE2\x80\xA9 bug";
      d.thinking_registry["p::m"] = domain::ThinkingLevel{"effort", "high", 0};
      d.card_refs = std::vector<domain::CardRef>{{"card-1", 1, "mode", "user", 0, false}};
      domain::CompactionEvent e;
      e.TurnID = "turn-1";
      e.Unit.Model = "m<1>";
      e.Rounds.push_back(domain::CompactionRoundRecord{});
      // Two equal records, so that text put together from separately encoded parts is compared for
      // a list with more than one element.
      a.session->Record().Raw().CompactionEvents = {e, e};
    }
    const zb::Status saved = a.storage->SaveMailbox(a.ctx);
    ASSERT_EQ(static_cast<bool>(saved), c.saves);
    if (!c.saves) {
      EXPECT_EQ(Messages(*a.ctx, "error"), std::vector<std::string>{std::string(kLogSaveMailboxFailed)});
      // A refused save gives no document to compare.
      continue;
    }
    const std::string doc = a.Doc();
    std::map<std::string, zarvo::schema::RawJSON> members;
    ASSERT_TRUE(persist::Decode(doc, zarvo::transport::ValueRef::Of(members)));
    ASSERT_TRUE(members.contains("rawSession"));
    EXPECT_EQ(members.contains("memory"), !c.manifest.empty());
    // The member decoded from the document is already in its stored form. Putting the original
    // text back makes the store encode it itself, so the comparison covers the spaced manifest as
    // well.
    if (!c.manifest.empty()) members["memory"] = zarvo::schema::RawJSON(c.manifest);
    // Saved under another key of the same store, so it lands in copy.json beside the document and
    // overwrites nothing.
    ASSERT_TRUE(a.store->Save("copy", members));
    EXPECT_EQ(doc, ReadFile(dir / ".actors/agent/copy.json"));
  }
}

// A step log whose rewrite the disk refused (an undo taken back, its log
// still rewritten as undone) is rewritten from the live list by the next
// save that goes through, though none of its steps is new.
TEST(SessionFilesTest, AStepLogWhoseRewriteFailedIsRewrittenAtTheNextSave) {
  TempDir dir;
  Agent a(dir);
  a.Start();
  a.RebuildSteps();
  a.Event(std::string(domain::kStepOpened), "s1");
  a.Event(std::string(domain::kStepClosed), "s1");
  a.Event(std::string(domain::kStepOpened), "s2");
  a.Event(std::string(domain::kStepClosed), "s2");
  ASSERT_TRUE(a.storage->SaveMailbox(a.ctx));
  const std::string log = a.storage->StepsDir() + "/turn-1.jsonl";
  // Flips the mark on s2, at position 1, in the live list only; the log follows when a rewrite is
  // asked for.
  const auto discard = [&](bool discarded) {
    std::lock_guard lock(a.session->Mutex());
    std::vector<domain::Step> steps = a.session->Record().Steps().ToVector();
    steps[1].Discarded = discarded;
    a.session->Record().ReplaceSteps(std::move(steps));
  };
  discard(true);
  ASSERT_TRUE(a.storage->RewriteStepFilesForSteps({1}));
  discard(false);
  fs::remove(log);
  fs::create_directories(log);  // a folder in the log's place: the rewrite fails
  // At this point the live list has s2 restored while no log exists at all. Both steps were logged
  // before, so appending new steps would never bring them back; the storage has to remember that
  // turn-1 still needs its rewrite.
  EXPECT_FALSE(a.storage->RewriteStepFilesForSteps({1}));
  fs::remove(log);
  ASSERT_TRUE(a.storage->SaveMailbox(a.ctx));
  const std::vector<domain::Step> kept = SessionStorage::ParseStepFile(log);
  // Both steps are there and s2 is not marked, so the log was made from the list as it now stands
  // and not from the state of the earlier rewrite.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].ID, "s2");
  EXPECT_FALSE(kept[1].Discarded);
}

TEST(SessionFilesTest, AStepLogIsRewrittenFromTheLiveList) {
  TempDir dir;
  Agent a(dir);
  a.Start();
  a.RebuildSteps();
  a.Event(std::string(domain::kStepOpened), "s1");
  a.Event(std::string(domain::kStepClosed), "s1");
  a.Event(std::string(domain::kStepOpened), "s2");
  a.Event(std::string(domain::kStepOpened), "other", "turn-2");
  a.storage->SaveMailbox(a.ctx);
  // The save logged only s1, as s2 is still open. A rewrite takes every step of the turn from the
  // live list, hence the two expected below.
  ASSERT_TRUE(a.storage->RewriteStepFile("turn-1"));
  const std::vector<domain::Step> rewritten = SessionStorage::ParseStepFile(a.storage->StepsDir() + "/turn-1.jsonl");
  ASSERT_EQ(rewritten.size(), 2u) << "open steps are included";
  EXPECT_EQ(rewritten[1].ID, "s2");
  // A turn without steps counts as success and leaves no empty log.
  ASSERT_TRUE(a.storage->RewriteStepFile("turn-9"));
  EXPECT_FALSE(fs::exists(a.storage->StepsDir() + "/turn-9.jsonl"));
  {
    // A discarded step is rewritten into its log, still marked.
    std::lock_guard lock(a.session->Mutex());
    std::vector<domain::Step> steps = a.session->Record().Steps().ToVector();
    steps[0].Discarded = true;
    a.session->Record().ReplaceSteps(std::move(steps));
  }
  // Position 0 is s1 and leads to turn-1's log. Position 99 lies past the end of the three-step
  // list and is passed over without failing the call.
  ASSERT_TRUE(a.storage->RewriteStepFilesForSteps({0, 99}));
  const std::vector<domain::Step> discarded = SessionStorage::ParseStepFile(a.storage->StepsDir() + "/turn-1.jsonl");
  ASSERT_EQ(discarded.size(), 2u);
  EXPECT_TRUE(discarded[0].Discarded);
  EXPECT_FALSE(fs::exists(a.storage->StepsDir() + "/turn-2.jsonl")) << "turn-2 owns none of those steps";
}

// A discarded group spans several turns whose steps interleave in the live
// list: rewritten together, each log holds what rewriting it alone writes.
TEST(SessionFilesTest, StepLogsRewrittenTogetherMatchEachRewrittenAlone) {
  TempDir dir;
  Agent a(dir);
  a.Start();
  // The events below give the live order s1, t1, s2, u1, with turn-1 at positions 0 and 2, turn-2
  // at 1 and turn-3 at 3. Closing t1 later does not move it.
  a.RebuildSteps();
  a.Event(std::string(domain::kStepOpened), "s1");
  a.Event(std::string(domain::kStepClosed), "s1");
  a.Event(std::string(domain::kStepOpened), "t1", "turn-2");
  a.Event(std::string(domain::kStepOpened), "s2");
  a.Event(std::string(domain::kStepClosed), "t1", "turn-2");
  a.Event(std::string(domain::kStepOpened), "u1", "turn-3");
  a.storage->SaveMailbox(a.ctx);
  {
    std::lock_guard lock(a.session->Mutex());
    std::vector<domain::Step> steps = a.session->Record().Steps().ToVector();
    steps[0].Discarded = true;
    steps[1].Discarded = true;
    a.session->Record().ReplaceSteps(std::move(steps));
  }
  // A missing file reads as an empty string. That is the case for turn-3, whose only step is open,
  // so its comparison proves that no log was created for it.
  const auto read = [&](const std::string& turn) {
    std::ifstream in(a.storage->StepsDir() + "/" + turn + ".jsonl", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Given out of order on purpose; the order of positions must not affect the order of steps in a
  // log.
  ASSERT_TRUE(a.storage->RewriteStepFilesForSteps({1, 0}));
  const std::string together_1 = read("turn-1");
  const std::string together_2 = read("turn-2");
  const std::string untouched_3 = read("turn-3");
  EXPECT_EQ(SessionStorage::ParseStepFile(a.storage->StepsDir() + "/turn-1.jsonl").size(), 2u);
  // The files read so far are now written again one by one from the same list and have to match
  // byte for byte.
  ASSERT_TRUE(a.storage->RewriteStepFile("turn-1"));
  ASSERT_TRUE(a.storage->RewriteStepFile("turn-2"));
  EXPECT_EQ(read("turn-1"), together_1);
  EXPECT_EQ(read("turn-2"), together_2);
  EXPECT_EQ(read("turn-3"), untouched_3);
  EXPECT_NE(together_1.find(R"("Discarded":true)"), std::string::npos) << together_1;
}

TEST(SessionFilesTest, TurnIdsThatAreNoFileNamesWriteNothingOutside) {
  TempDir dir;
  Agent a(dir);
  a.Start();
  a.RebuildSteps();
  // An id that climbs out of the turns folder if it is used as a file name as it stands.
  a.AddTurn("../../../escaped");
  a.AddTurn("user-turn-1");
  a.Event(std::string(domain::kStepOpened), "s1", "../../../escaped");
  a.Event(std::string(domain::kStepClosed), "s1", "../../../escaped");
  a.storage->SaveMailbox(a.ctx);
  EXPECT_FALSE(fs::exists(dir / ".actors/escaped.json"));
  EXPECT_FALSE(fs::exists(dir / ".actors/escaped.jsonl"));
  // The only closed step belongs to the refused turn id, so there was no log to write and no
  // folder to create.
  EXPECT_FALSE(fs::exists(a.storage->StepsDir()));
  EXPECT_TRUE(fs::exists(a.storage->TurnsDir() + "/user-turn-1.json")) << "the other turns are written";
  // Exactly one error for the whole save: the refused turn is reported once, and the refused step
  // adds no message of its own.
  EXPECT_EQ(Messages(*a.ctx, "error"), std::vector<std::string>{std::string(kLogSaveTurnsFailed)});
  EXPECT_FALSE(a.storage->RewriteStepFile("../x"));
}

TEST(SessionFilesTest, ATurnWhoseFileIsMissingIsLeftOut) {
  TempDir dir;
  {
    Agent a(dir);
    a.Start();
    a.RebuildSteps();
    for (const char* id : {"user-turn-1", "turn-2", "user-turn-3"}) a.AddTurn(id);
    {
      std::lock_guard lock(a.session->Mutex());
      a.session->Record().Turns().ActiveHead = 2;
    }
    a.storage->SaveMailbox(a.ctx);
    fs::remove(a.storage->TurnsDir() + "/turn-2.json");
    // An unfinished temporary file beside the real one, which the load must not take for a turn or
    // prefer to it.
    WriteFile(a.storage->TurnsDir() + "/user-turn-3.json.tmp", "{");
  }
  Agent b(dir);
  b.Start();
  std::lock_guard lock(b.session->Mutex());
  const auto& turns = b.session->Record().Turns().Turns;
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].ID, "user-turn-1");
  EXPECT_EQ(turns[1].ID, "user-turn-3");
  // The head keeps its stored value although the list is one turn shorter; the load does not shift
  // it for the missing turn.
  EXPECT_EQ(b.session->Record().Turns().ActiveHead, 2);
}

TEST(SessionFilesTest, ManyTurnsAndLogsLoadInOrder) {
  TempDir dir;
  {
    Agent a(dir);
    a.Start();
    a.RebuildSteps();
    // Counts down so that the wanted order is the reverse of the numbering and also differs from
    // the order of file names, where turn-10 comes before turn-2. Every turn gets a log of its
    // own, so the steps have to be put in order across 30 files.
    for (int i = 30; i > 0; --i) {
      a.AddTurn(fmt::format("turn-{}", i));
      a.Event(std::string(domain::kStepOpened), fmt::format("s{}", i), fmt::format("turn-{}", i));
      a.Event(std::string(domain::kStepClosed), fmt::format("s{}", i), fmt::format("turn-{}", i));
    }
    a.storage->SaveMailbox(a.ctx);
  }
  Agent b(dir);
  b.Start();
  b.RebuildSteps();
  std::lock_guard lock(b.session->Mutex());
  const auto& turns = b.session->Record().Turns().Turns;
  ASSERT_EQ(turns.size(), 30u);
  const auto& steps = b.session->Record().Steps();
  ASSERT_EQ(steps.size(), 30u);
  for (int i = 0; i < 30; ++i) {
    // Position 0 holds turn-30 and position 29 holds turn-1, just as they were added.
    EXPECT_EQ(turns[i].ID, fmt::format("turn-{}", 30 - i)) << "index order";
    EXPECT_EQ(steps[i].ID, fmt::format("s{}", 30 - i)) << "sequence order";
  }
}

// The execution loop streams steps while the owner queue saves: every closed
// step reaches its log exactly once, whatever the interleaving.
TEST(SessionFilesTest, SavesBesideStreamedStepsLogEachStepOnce) {
  TempDir dir;
  Agent a(dir);
  a.Start();
  a.RebuildSteps();
  constexpr int kSteps = 200;
  auto done = std::make_shared<wendrel::concurrency::WaitGroup>();
  // One streaming task and two saving ones. The count is set before the first task starts,
  // otherwise Wait could find it at zero too early.
  done->Add(3);
  wendrel::concurrency::DefaultRunner().Go([&a, done] {
    for (int i = 0; i < kSteps; ++i) {
      a.Event(std::string(domain::kStepOpened), fmt::format("s{}", i));
      domain::StepEvent delta;
      delta.Kind = std::string(domain::kStepBlockDelta);
      delta.StepID = fmt::format("s{}", i);
      delta.Delta = "x";
      a.session->ApplyStepEvent(delta);
      a.Event(std::string(domain::kStepClosed), fmt::format("s{}", i));
    }
    done->Done();
  });
  for (int saver = 0; saver < 2; ++saver) {
    wendrel::concurrency::DefaultRunner().Go([&a, done] {
      for (int i = 0; i < 40; ++i) {
        // Two savers overlap with each other as well as with the stream, so a step that closes
        // between them must be taken by exactly one.
        a.storage->SaveMailbox(a.ctx);
        a.session->TakeSnapshot();
      }
      done->Done();
    });
  }
  // The tasks hold the agent by reference, so the test may neither go on nor leave before all
  // three are done.
  done->Wait();
  // Picks up the steps that closed after the savers' last round.
  a.storage->SaveMailbox(a.ctx);
  const std::vector<domain::Step> logged = SessionStorage::ParseStepFile(a.storage->StepsDir() + "/turn-1.jsonl");
  ASSERT_EQ(logged.size(), static_cast<std::size_t>(kSteps));
  std::set<std::string> ids;
  for (const auto& st : logged) ids.insert(st.ID);
  // 200 lines and 200 different ids together mean that no step is missing and none is logged
  // twice.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kSteps));
  EXPECT_EQ(a.Doc().find(R"("Steps")"), std::string::npos);
  EXPECT_TRUE(Messages(*a.ctx, "error").empty());
}

TEST(SessionFilesTest, StepsLoadInSequenceAcrossLogs) {
  TempDir dir;
  Agent a(dir);
  fs::create_directories(a.storage->StepsDir());
  // Lines that are garbage or blank are skipped without losing the step after them. Sequence
  // number 3 also occurs in the other log, which makes a tie.
  WriteFile(
      a.storage->StepsDir() + "/b.jsonl",
      "{\"Id\":\"b1\",\"Role\":\"user\",\"Type\":\"text\",\"Content\":[],\"Closed\":true,\"Seq\":1}\n"
      "garbage\n\n{\"Id\":\"b3\",\"Role\":\"user\",\"Type\":\"text\",\"Content\":[],\"Closed\":true,\"Seq\":3}\n");
  WriteFile(a.storage->StepsDir() + "/a.jsonl",
            "{\"Id\":\"a2\",\"Role\":\"user\",\"Type\":\"text\",\"Content\":[],\"Closed\":true,\"Seq\":2}\n"
            "{\"Id\":\"a3\",\"Role\":\"user\",\"Type\":\"text\",\"Content\":[],\"Closed\":true,\"Seq\":3}\n");
  // Only the .jsonl files count as step logs; this one must add no step.
  WriteFile(a.storage->StepsDir() + "/ignored.txt", "{}");
  std::vector<std::string> ids;
  for (const auto& s : a.storage->LoadStepFiles()) ids.push_back(s.ID);
  // Ordered by sequence number over both logs: 1, 2, 3, 3. For the tie, the step from a.jsonl
  // comes before the one from b.jsonl.
  EXPECT_EQ(ids, (std::vector<std::string>{"b1", "a2", "a3", "b3"}));
}

}  // namespace
}  // namespace quillnest::agent::session
