// The notification record of a workflow map: its storage in the map card,
// the event keys, and the rule that sends a notice in full, as a nudge,
// holds it, or unbinds the owner.
#include "pkg/actor/project/workflows/workflow_dedup.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <source_location>
#include <utility>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/cards/cardstore_data.h"
#include "pkg/cards/cardstore_fs.h"
#include "pkg/actor/project/workflowgraph/card_editors.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/actor/logger.h"

namespace quillnest::project::wfdedup_test {
namespace {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

// Tests the notification record first in memory and then inside a card on disk. The in-memory
// tests run the notice rule against an owner stub that notes sends and unbindings and a logger
// that gathers lines. The store tests wrap the file operations to count renames and to run a hook
// right after a read, which lets another writer step in at the worst moment. Times are fixed
// around one instant, so expected records can be compared field by field.
class Lines final : public wa::Logger {
 public:
  // Debug lines are dropped, so the exact log checks see Info, Warn and Error lines alone.
  void Debug(std::string_view, const wa::LogArgs&, std::source_location) override {}
  void Error(std::string_view m, const wa::LogArgs&, std::source_location) override { Add(m); }
  void Info(std::string_view m, const wa::LogArgs&, std::source_location) override { Add(m); }
  void Warn(std::string_view m, const wa::LogArgs&, std::source_location) override { Add(m); }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    // Taking empties the list, so the next check sees just the lines logged since.
    return std::exchange(lines_, {});
  }

 private:
  void Add(std::string_view m) {
    std::lock_guard lk(mu_);
    lines_.emplace_back(m);
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

const zb::Time kNow = zb::Time::Unix(1748768400);  // 2025-06-01T09:00:00Z
// The same instant as kNow in the form FormatWfTime writes, because send times are compared as
// text.
const std::string kNowText = "2025-06-01T09:00:00Z";

WfWorkerEvent Event(std::string actor, std::string task, std::string type) {
  return WfWorkerEvent{actor, actor, std::move(task), std::move(type), ""};
}

// A notifier whose sends succeed unless `refuse`; it notes every send and
// unbinding, and always draws ending 0.
struct Owner {
  std::vector<std::string> sent;
  std::vector<std::string> unbound;
  bool refuse = false;
  std::shared_ptr<Lines> log = std::make_shared<Lines>();
  OwnerNotifier Notifier() {
    OwnerNotifier n;
    // The callbacks point back at this Owner, so it has to outlive the notifier.
    n.send = [this](std::string_view, std::string_view text) {
      // A refused send is not noted, so the sent list holds accepted texts only.
      if (refuse) return false;
      sent.emplace_back(text);
      return true;
    };
    n.unbind = [this](std::string_view map) {
      unbound.emplace_back(map);
      return true;
    };
    n.logger = log;
    n.now = kNow;
    // A fixed draw makes the varied nudge text predictable.
    n.random = [](std::size_t) { return std::size_t{0}; };
    return n;
  }
};

domain::AgentStatusResp Finished(std::string at) {
  domain::AgentStatusResp s;
  s.State = "idle";
  s.LastTurnCompletedAt = std::move(at);
  return s;
}

TEST(WorkflowDedup, NoticeOutcomes) {
  // A full send of M one minute before kNow, which most cases start from.
  WfDedupState sent_once;
  sent_once.LastMsg = "M";
  sent_once.LastRealSendAt = "2025-06-01T08:59:00Z";
  WfDedupState spent = sent_once;
  spent.NudgeCount = 5;
  // The old WakeAt shows that unbinding wipes it while a forced send keeps it.
  spent.WakeAt = "2025-06-01T08:00:00Z";
  // A turn that ended at the very second of the send counts as consumed.
  const domain::AgentStatusResp consumed = Finished("2025-06-01T08:59:00Z");  // equal counts
  // Half a second before the send, so that turn cannot have taken in the message.
  const domain::AgentStatusResp idle_since_before = Finished("2025-06-01T08:58:59.5Z");
  const domain::AgentStatusResp no_turn = Finished("");

  struct Case {
    const char* name;
    WfDedupState rec;
    std::string message;
    const domain::AgentStatusResp* status;
    bool forced;
    bool want_return;
    std::vector<std::string> want_sent;
    bool want_unbound;
    WfDedupState want;
  };
  WfDedupState after_new = sent_once;
  after_new.LastMsg = "N";
  after_new.LastRealSendAt = kNowText;
  // A nudge raises the count and leaves the last message and its time alone.
  WfDedupState after_nudge = sent_once;
  after_nudge.NudgeCount = 1;
  WfDedupState held = sent_once;
  held.Held = true;
  WfDedupState spent_held = spent;
  spent_held.Held = true;
  // A forced notice starts a new round: the count drops from 5 to 0 and the send time moves to
  // kNow, with the same text and WakeAt.
  WfDedupState forced_after_spent = spent;
  forced_after_spent.NudgeCount = 0;
  forced_after_spent.LastRealSendAt = kNowText;
  const std::vector<Case> cases = {
      {"new text", sent_once, "N", nullptr, false, true, {"N"}, false, after_new},
      {"repeat, turn finished",
       sent_once,
       "M",
       &consumed,
       false,
       true,
       {"We'll continue: advance 2 frontier tickets."},
       false,
       after_nudge},
      {"repeat, no turn since", sent_once, "M", &idle_since_before, false, false, {}, false, held},
      {"repeat, no completion time", sent_once, "M", &no_turn, false, false, {}, false, held},
      {"repeat, no status", sent_once, "M", nullptr, false, false, {}, false, held},
      {"spent, changed text, turn finished", spent, "N", &consumed, false, false, {}, true, WfDedupState{}},
      {"spent, turn not finished", spent, "M", &idle_since_before, false, false, {}, false, spent_held},
      {"spent, forced", spent, "M", nullptr, true, true, {"M"}, false, forced_after_spent},
  };
  for (const Case& c : cases) {
    // A new owner for each case keeps sends and unbindings from leaking into the next.
    Owner o;
    WfDedupState rec = c.rec;
    EXPECT_EQ(NotifyOwnerWithDedup(o.Notifier(), "m", "own", c.message, c.status, c.forced,
                                   "advance 2 frontier tickets", rec),
              c.want_return)
        << c.name;
    EXPECT_EQ(o.sent, c.want_sent) << c.name;
    // Checked in every case, so an unexpected unbinding fails too.
    EXPECT_EQ(!o.unbound.empty(), c.want_unbound) << c.name;
    EXPECT_EQ(rec, c.want) << c.name << ": " << EncodeWfDedupState(rec).value_or("?");
  }
}

TEST(WorkflowDedup, HoldIsLoggedOnceAndAFailedSendChangesNothing) {
  Owner o;
  WfDedupState rec;
  rec.LastMsg = "M";
  rec.LastRealSendAt = kNowText;
  // The first round sets the hold and logs it, and the other two return early, so three calls give
  // one line.
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(NotifyOwnerWithDedup(o.Notifier(), "m", "own", "M", nullptr, false, "", rec));
  EXPECT_EQ(o.log->Take(), std::vector<std::string>{std::string(kLogHoldingNudges)});
  EXPECT_TRUE(rec.Held);

  const domain::AgentStatusResp consumed = Finished(kNowText);
  // The finished turn lets the nudge through to the send, which is refused. The hold is already
  // lifted by then, and the count stays at 0.
  o.refuse = true;
  WfDedupState before = rec;
  EXPECT_FALSE(NotifyOwnerWithDedup(o.Notifier(), "m", "own", "M", &consumed, false, "", rec));
  before.Held = false;
  EXPECT_EQ(rec, before);
  EXPECT_TRUE(o.log->Take().empty());

  // With the count at the limit and the turn finished, the next notice unbinds the owner instead
  // of sending.
  rec.NudgeCount = 5;
  o.refuse = false;
  EXPECT_FALSE(NotifyOwnerWithDedup(o.Notifier(), "m", "own", "M", &consumed, false, "", rec));
  EXPECT_EQ(o.unbound, std::vector<std::string>{"m"});
  EXPECT_EQ(o.log->Take(), std::vector<std::string>{std::string(kLogUnboundRepeated)});
  EXPECT_TRUE(rec.Empty());
}

TEST(WorkflowDedup, EventKeys) {
  WfDedupState rec;
  // The first key has no current event and must go, and the second still has one and must stay.
  rec.NotifiedKeys = {"gone|t9|failed", "w1|t1|ready_for_review"};
  const std::vector<WfWorkerEvent> events = {Event("w2", "t2", "failed"), Event("w1", "t1", "ready_for_review"),
                                             Event("", "t3", "orphaned_card")};
  // An event without an actor still gets a usable key, with an empty first part.
  EXPECT_EQ(WfEventKey(events[2]), "|t3|orphaned_card");
  EXPECT_TRUE(PruneNotifiedKeys(rec, events));
  EXPECT_EQ(rec.NotifiedKeys, std::vector<std::string>{"w1|t1|ready_for_review"});
  CommitNotifiedKeys(rec, events);
  // Keys are in byte order, where the bar comes after lower-case letters, so the key without an
  // actor is last.
  EXPECT_EQ(rec.NotifiedKeys,
            (std::vector<std::string>{"w1|t1|ready_for_review", "w2|t2|failed", "|t3|orphaned_card"}));
  std::sort(rec.NotifiedKeys.begin(), rec.NotifiedKeys.end());
  // After the commit every current event is known, so nothing is new.
  EXPECT_FALSE(PruneNotifiedKeys(rec, events));
  // A vanished event drops its key; when it comes back it is new again.
  EXPECT_FALSE(PruneNotifiedKeys(rec, {events[1]}));
  EXPECT_EQ(rec.NotifiedKeys, std::vector<std::string>{"w1|t1|ready_for_review"});
  EXPECT_TRUE(PruneNotifiedKeys(rec, events));
}

TEST(WorkflowDedup, Times) {
  // The zone is one hour ahead, where the clock shows 10:00, yet the text is in UTC. The fraction
  // 120000000 nanoseconds is trimmed to .12.
  EXPECT_EQ(FormatWfTime(zb::Time::Unix(1748768400, 120000000).In(3600)), "2025-06-01T09:00:00.12Z");
  EXPECT_EQ(FormatWfTime(kNow), kNowText);
  EXPECT_TRUE(ParseWfTime("2025-06-01T09:00:00.123456789Z"));
  EXPECT_FALSE(ParseWfTime(""));
  EXPECT_FALSE(ParseWfTime("yesterday"));
  // 59 seconds ago lies within 60, while exactly 60 in the next check does not.
  EXPECT_TRUE(WfTimeWithin("2025-06-01T08:59:01Z", kNow, std::chrono::seconds(60)));
  EXPECT_FALSE(WfTimeWithin("2025-06-01T08:59:00Z", kNow, std::chrono::seconds(60)));
  EXPECT_FALSE(WfTimeWithin("", kNow, std::chrono::seconds(60)));
}

// A map card in a file store that counts the files it writes.
class DedupStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counts the writes; runs on_read_ after each read, when the reader
    // holds the older text.
    class CountingOps final : public cards::ForwardingCardFileOps {
     public:
      explicit CountingOps(DedupStoreTest& test) : ForwardingCardFileOps(cards::RealCardFileOps()), test_(test) {}
      zb::Status Rename(const std::string& from, const std::string& to) override {
        // Put writes through a store of its own, so its files are not counted here.
        ++test_.writes_;
        return next_->Rename(from, to);
      }
      zb::Result<std::string> ReadFile(const std::string& path) override {
        // The text is fetched before the hook runs, so whatever the hook saves is missing from
        // what the reader gets.
        zb::Result<std::string> text = next_->ReadFile(path);
        if (test_.on_read_) test_.on_read_(path);
        return text;
      }

     private:
      DedupStoreTest& test_;
    };
    cards::FSCardStoreOptions o;
    o.watch = false;
    o.ops = std::make_shared<CountingOps>(*this);
    store_ = std::make_unique<cards::FSCardStore>(Wiki(), o);
  }
  std::string Wiki() const { return (std::filesystem::path(tmp_.path()) / "wiki").string(); }
  // Written by another store, so that the store under test reads the file.
  void Put(std::string_view text) {
    cards::FSCardStore other(Wiki(), cards::FSCardStoreOptions{.watch = false});
    cards::CardRecord c = cards::DecodeCard("m", text);
    // A fatal check, as the tests read this card back without checking for failure.
    ASSERT_TRUE(other.Save(c));
  }
  std::string Raw() { return store_->Get("m")->Raw; }

  persist::testing::TempDir tmp_;
  int writes_ = 0;
  std::function<void(const std::string&)> on_read_;
  // Declared last and so destroyed first, while the counter and hook that its file operations
  // refer to still exist.
  std::unique_ptr<cards::FSCardStore> store_;
};

// The owner line and the body are there to show that edits of the record leave their neighbours
// alone.
constexpr std::string_view kMap = "---\nid: m\ntype: workflow\nstatus: doing\ndata:\n  ownerAgentId: own\n---\nbody\n";

TEST_F(DedupStoreTest, SaveReadClearReset) {
  Put(kMap);
  // An empty record is not written, so neither the count nor the text changes.
  SaveWfDedupState(store_.get(), "m", WfDedupState{});
  EXPECT_EQ(writes_, 0);
  EXPECT_EQ(Raw(), kMap);

  WfDedupState rec;
  // Line breaks, an apostrophe, a hash sign and angle brackets would each break a careless
  // one-line quoted value.
  rec.LastMsg = "Workflow status update (1 item):\n\n- Task card t: orphaned review card\n# the worker's <branch> & co";
  rec.NudgeCount = 2;
  rec.LastRealSendAt = kNowText;
  rec.NotifiedKeys = {"|t|orphaned_card"};
  rec.WakeAt = "2025-06-01T08:00:00Z";
  SaveWfDedupState(store_.get(), "m", rec);
  EXPECT_EQ(writes_, 1);
  const std::string raw = Raw();
  // The line breaks of the message have to appear as escapes, which keeps the record on one line.
  EXPECT_NE(raw.find("\n  wfDedup: '{\"lastMsg\":\"Workflow status update (1 item):\\n\\n- Task card t:"),
            std::string::npos)
      << raw;
  EXPECT_TRUE(raw.ends_with("\"wakeAt\":\"2025-06-01T08:00:00Z\"}'\n---\nbody\n")) << raw;
  EXPECT_EQ(ReadWfDedupState(*store_->Get("m")), rec);
  SaveWfDedupState(store_.get(), "m", rec);
  EXPECT_EQ(writes_, 1);  // unchanged: nothing written

  // A reset keeps only the WakeAt; a second reset keeps it still.
  ResetWfDedupState(store_.get(), "m");
  WfDedupState wake;
  wake.WakeAt = rec.WakeAt;
  EXPECT_EQ(ReadWfDedupState(*store_->Get("m")), wake);
  EXPECT_NE(Raw().find("\n  wfDedup: '{\"wakeAt\":\"2025-06-01T08:00:00Z\"}'\n"), std::string::npos) << Raw();
  ClearWfDedupState(store_.get(), "m");
  // After the clear the card equals the starting text byte for byte.
  EXPECT_EQ(Raw(), kMap);

  // Without a WakeAt there is nothing for a reset to keep, so it removes the whole line.
  rec.WakeAt.clear();
  SaveWfDedupState(store_.get(), "m", rec);
  ResetWfDedupState(store_.get(), "m");
  EXPECT_EQ(Raw(), kMap);
  // With no record stored, a reset and a clear must not touch the file.
  const int before = writes_;
  ResetWfDedupState(store_.get(), "m");
  ClearWfDedupState(store_.get(), "m");
  EXPECT_EQ(writes_, before);
}

TEST_F(DedupStoreTest, UndecodableRecordReadsEmpty) {
  // The values are text that is not JSON, JSON with a wrong field type, and a list where text is
  // expected.
  for (std::string_view value : {"'not json'", "'{\"nudgeCount\":\"x\"}'", "[a, b]"}) {
    cards::CardRecord c =
        cards::DecodeCard("m", fmt::format("---\nid: m\ntype: workflow\ndata:\n  wfDedup: {}\n---\n", value));
    EXPECT_TRUE(ReadWfDedupState(c).Empty()) << value;
  }
}

// A status saved by a locked read-modify-write (a task's last "done"
// completing the map) while a record write is under way survives it.
TEST_F(DedupStoreTest, RecordWritesKeepAConcurrentStatusChange) {
  WfDedupState rec;
  rec.LastMsg = "M";
  rec.WakeAt = kNowText;
  struct Write {
    const char* name;
    std::function<void()> run;
    // Whether a record should remain afterwards. A reset keeps one here because the record has a
    // WakeAt.
    bool keeps_record;
  };
  const std::vector<Write> writes = {
      {"save", [&] { SaveWfDedupState(store_.get(), "m", rec); }, true},
      {"clear", [&] { ClearWfDedupState(store_.get(), "m"); }, false},
      {"reset", [&] { ResetWfDedupState(store_.get(), "m"); }, true},
  };
  for (const Write& w : writes) {
    // Each round gets a new store, so nothing read in the last round is reused.
    SetUp();
    std::string start(kMap);
    // Clear and reset need a stored record to have something to write, while save has to start
    // without one.
    if (std::string(w.name) != "save")
      start = workflowgraph::SetCardDataFieldInRaw(start, kWfDedupKey, *EncodeWfDedupState(rec));
    Put(start);
    // The other writer steps in right after the record write's read of the
    // card, if the card's lock lets it; else it waits for the lock.
    bool fired = false;
    bool waited = false;
    // The caller has to hold the title lock, because this reads the card and saves it with
    // SaveLocked.
    auto complete = [&] {
      cards::CardRecord c = *store_->Get("m");
      c.Raw = workflowgraph::SetCardStatusInRaw(c.Raw, "done");
      ASSERT_TRUE(store_->SaveLocked(c));
    };
    on_read_ = [&](const std::string& path) {
      if (fired || !path.ends_with(".md")) return;
      // Set before anything else, because complete reads the card too and could enter this hook
      // again.
      fired = true;
      std::unique_lock lock(store_->LockTitle("m"), std::try_to_lock);
      // The record write holds the lock, so the other writer's turn comes after it, as it would
      // for a waiting thread.
      if (!lock.owns_lock()) {
        waited = true;
        return;
      }
      complete();
    };
    w.run();
    on_read_ = nullptr;
    // If the hook did not fire, the two writes did not overlap and the checks below would prove
    // nothing.
    ASSERT_TRUE(fired) << w.name;
    if (waited) {
      std::lock_guard lock(store_->LockTitle("m"));
      complete();
    }
    cards::CardRecord c = *store_->Get("m");
    // Had the record write saved its older text over the change, the status would be back at
    // doing.
    EXPECT_EQ(c.Status, "done") << w.name << "\n" << c.Raw;
    EXPECT_EQ(!ReadWfDedupState(c).Empty(), w.keeps_record) << w.name << "\n" << c.Raw;
  }
}

}  // namespace
}  // namespace quillnest::project::wfdedup_test
