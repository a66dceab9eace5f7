/*
 * Checks the journal at two levels: change records replayed over an inbox state, and the file that
 * stores them. The replay test drives a real Inbox and sends each change through its encoded form
 * before applying it. The file tests append through one Journal and read back through Reopen,
 * which opens a second one on the same path, as a restarted program would. Torn ends and damage
 * are produced by editing the raw bytes, and write failures by lowering the process's file size
 * limit.
 */
#include "pkg/actor/glassinteract/inbox/journal.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>

#include "pkg/persist/testing/test_support.h"

namespace quillnest::glassinteract::inbox {
namespace {

using namespace std::chrono_literals;
namespace zb = zarvo::base;
using persist::testing::TempDir;

const zb::Time kStart = zb::Time::Unix(1'800'000'000);

// The payload contains quotes, so it has to survive being encoded inside the record. A failed
// enqueue is reported without stopping the test and returns an empty id.
std::string Enq(Inbox& in, zb::Time now, std::string priority = "normal", std::string key = "") {
  zb::Result<Enqueued> r = in.Enqueue(now, "agent", "agent.completed", priority, R"({"n":1})", key);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? r->EventID : "";
}

// Replaying the change from one state to the next, through its stored
// form, gives the next state exactly: events, their order and the counter.
TEST(JournalTest, ReplayingTheStoredChangeGivesTheLaterState) {
  // `setup` builds the state a record is taken from and `change` leads to the next one;
  // `unchanged` marks the row where no event may be reported.
  const struct {
    const char* name;
    std::function<void(Inbox&)> setup;
    std::function<void(Inbox&)> change;
    bool unchanged;
  } cases[] = {
      {"nothing", [](Inbox& in) { Enq(in, kStart); }, [](Inbox&) {}, true},
      {"a new event", [](Inbox& in) { Enq(in, kStart); }, [](Inbox& in) { Enq(in, kStart.Add(1s), "high"); }, false},
      {"a delivery begun at a fraction of a second",
       [](Inbox& in) {
         // Two events are queued but only the first is begun, at 1.5 s, so the fraction must come
         // through the stored time unharmed.
         Enq(in, kStart);
         Enq(in, kStart, "low");
       },
       [](Inbox& in) { ASSERT_TRUE(in.BeginNext(kStart.Add(std::chrono::milliseconds(1500)))); }, false},
      {"refreshed by its dedupe key while in flight",
       [](Inbox& in) {
         // The same key reaches the event in flight, so the record replaces ge_1 where it stands
         // and adds nothing.
         Enq(in, kStart, "high", "a:done");
         ASSERT_TRUE(in.BeginNext(kStart));
       },
       [](Inbox& in) { Enq(in, kStart.Add(5s), "low", "a:done"); }, false},
      {"completed, then one more queued",
       [](Inbox& in) {
         Enq(in, kStart);
         ASSERT_TRUE(in.BeginNext(kStart));
       },
       [](Inbox& in) {
         // One record carries both the finished ge_1 and the new ge_2; replaying must replace the
         // first and append the second.
         ASSERT_TRUE(in.Complete("ge_1", "handled", kStart.Add(1s)));
         Enq(in, kStart.Add(1s));
       },
       false},
      {"expired by housekeeping", [](Inbox& in) { Enq(in, kStart, "low"); },
       [](Inbox& in) { in.Housekeep(kStart.Add(3min)); }, false},
      {"the oldest terminal event pruned past the limit",
       [](Inbox& in) {
         // Fills the inbox to its limit with three terminal events in it. The next event goes one
         // over, so the record holds one removal and one addition.
         for (std::size_t i = 0; i < kKeep; ++i) Enq(in, kStart);
         for (int i = 0; i < 3; ++i) {
           const std::optional<Event> e = in.BeginNext(kStart);
           ASSERT_TRUE(e);
           ASSERT_TRUE(in.Complete(e->EventID, "ignored", kStart));
         }
       },
       [](Inbox& in) { Enq(in, kStart.Add(1s)); }, false},
      {"cleared, then one queued",
       [](Inbox& in) {
         Enq(in, kStart);
         Enq(in, kStart);
       },
       [](Inbox& in) {
         // Both ids are listed as removed before the new event is added, and that event's number
         // shows that the counter went on.
         in.Clear();
         Enq(in, kStart.Add(1s));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Inbox in;
    c.setup(in);
    std::uint64_t version = 0;
    // Export reports the version belonging to this state; ChangesSince then lists what `change`
    // did after it, so the version must be taken before the change runs.
    const Durable before = in.Export(&version);
    c.change(in);
    const Durable after = in.Export();
    const Inbox::Changes changes = in.ChangesSince(version);
    EXPECT_EQ(changes.events.empty() && changes.removed.empty(), c.unchanged);
    const Change change = ChangeOf(changes);
    zb::Result<std::string> body = EncodeChange(change);
    ASSERT_TRUE(body) << body.error().Text();
    zb::Result<Change> back = DecodeChange(*body);
    ASSERT_TRUE(back) << back.error().Text();
    // Starts from a copy of the earlier state, just as a restart replays records over the stored
    // document.
    Durable replayed = before;
    Apply(replayed, *back);
    EXPECT_EQ(replayed.Counter, after.Counter);
    // Fatal on purpose: the loop below indexes both lists by the same position.
    ASSERT_EQ(replayed.Events.size(), after.Events.size());
    for (std::size_t i = 0; i < after.Events.size(); ++i) {
      EXPECT_TRUE(replayed.Events[i] == after.Events[i]) << i << ": " << replayed.Events[i].EventID;
    }
    // Only what changed is written, and once stored it is not again.
    EXPECT_LE(change.Events.size(), 3u);
    in.Stored(changes.version);
    const Inbox::Changes again = in.ChangesSince(changes.version);
    EXPECT_TRUE(again.events.empty() && again.removed.empty());
  }
}

// Opening also repairs: a torn or damaged end is zeroed in the file, so calling this can change
// what it reads. The journal it opened is closed again on return.
std::vector<std::string> Reopen(const std::string& path, std::uint64_t* dropped = nullptr,
                                std::string* kept_aside = nullptr) {
  zb::Result<Journal::Opened> opened = Journal::Open(path);
  EXPECT_TRUE(opened) << opened.error().Text();
  if (!opened) return {};
  if (dropped) *dropped = opened->dropped;
  if (kept_aside) *kept_aside = opened->kept_aside;
  return opened->records;
}

// Reads the whole file, zero fill included, since a std::string may hold NUL bytes.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  // The temporary stream closes at the end of the statement, so the bytes are in the file when the
  // function returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(JournalTest, RecordsSurviveAReopenAndAResetEmptiesTheJournal) {
  TempDir dir;
  // The folder "store" does not exist yet, so the first append has to make it too.
  const std::string path = dir / "store/doc";
  {
    zb::Result<Journal::Opened> opened = Journal::Open(path);
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_TRUE(opened->records.empty());
    EXPECT_FALSE(std::filesystem::exists(path));  // made by the first append
    // Moving leaves the result's journal without a descriptor, so only `j` closes the file.
    Journal j = std::move(opened->journal);
    for (std::string body : {R"({"a":1})", R"({"b":2})"}) ASSERT_TRUE(j.Append(body));
    EXPECT_EQ(j.Records(), 2u);
  }
  EXPECT_EQ(Reopen(path), (std::vector<std::string>{R"({"a":1})", R"({"b":2})"}));
  {
    zb::Result<Journal::Opened> opened = Journal::Open(path);
    ASSERT_TRUE(opened);
    Journal j = std::move(opened->journal);
    ASSERT_TRUE(j.Append(R"({"c":3})"));
    // Read while `j` still has the file open. With nothing torn, this second journal leaves the
    // bytes alone.
    EXPECT_EQ(Reopen(path).size(), 3u);
    ASSERT_TRUE(j.Reset());
    EXPECT_EQ(j.Records(), 0u);
    EXPECT_TRUE(Reopen(path).empty());
    // The same journal goes on after a reset, writing from the start of the file again; only this
    // record is found below.
    ASSERT_TRUE(j.Append(R"({"d":4})"));
  }
  EXPECT_EQ(Reopen(path), (std::vector<std::string>{R"({"d":4})"}));
}

// A record written to be flushed later is in the file at once, so a
// crash of the program (a reopen while the writer still holds the file)
// keeps it; whichever of a sync, a flushed append or a reset comes next
// flushes it with one flush, after which a sync has nothing to do.
TEST(JournalTest, ARecordFlushedLaterIsReadAtOnceAndTheNextFlushCoversIt) {
  // Each row flushes in a different way; a reset covers the waiting record by zeroing it and
  // flushing the zeros.
  const struct {
    const char* name;
    std::function<zb::Status(Journal&)> flush;
    std::vector<std::string> after;  // the records a reopen then reads
  } cases[] = {
      {"a sync", [](Journal& j) { return j.Sync(); }, {R"({"a":1})", R"({"b":2})"}},
      {"a flushed append",
       [](Journal& j) { return j.Append(R"({"c":3})"); },
       {R"({"a":1})", R"({"b":2})", R"({"c":3})"}},
      {"a reset", [](Journal& j) { return j.Reset(); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "doc";
    // Shared with the journal, so the test can read the count while the journal raises it. Opening
    // a missing file flushes nothing and leaves it at 0.
    auto flushes = std::make_shared<std::atomic<std::uint64_t>>(0);
    zb::Result<Journal::Opened> opened = Journal::Open(path, flushes);
    ASSERT_TRUE(opened);
    Journal j = std::move(opened->journal);
    ASSERT_TRUE(j.Append(R"({"a":1})"));
    EXPECT_FALSE(j.Unflushed());
    // One flush covers both the zero fill that grew the file and the record itself.
    EXPECT_EQ(*flushes, 1u);
    ASSERT_TRUE(j.Append(R"({"b":2})", Flush::kLater));
    EXPECT_TRUE(j.Unflushed());
    EXPECT_EQ(*flushes, 1u);
    // Reopen passes no counter, so what it does cannot disturb the counts checked here.
    EXPECT_EQ(Reopen(path), (std::vector<std::string>{R"({"a":1})", R"({"b":2})"}));

    ASSERT_TRUE(c.flush(j));
    EXPECT_FALSE(j.Unflushed());
    // One for the first append and one for the covering flush; the waiting record has none of its
    // own.
    EXPECT_EQ(*flushes, 2u);
    ASSERT_TRUE(j.Sync());
    EXPECT_EQ(*flushes, 2u);
    EXPECT_EQ(Reopen(path), c.after);
  }
}

// What a crash or a damaged disk can leave after the records.
TEST(JournalTest, ATornEndIsDroppedAndDamageIsKeptAside) {
  // The last two rows share the same tail. What makes the third one damage is the good record that
  // follows it.
  const struct {
    const char* name;
    std::string tail;  // written where the records end
    bool kept_aside;
  } cases[] = {
      {"an append cut short", R"(0badf00d {"c":)", false},
      {"a last line with a wrong checksum", "0badf00d {\"c\":3}\n", false},
      {"a bad line before a good record", "0badf00d {\"c\":3}\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "doc";
    {
      zb::Result<Journal::Opened> opened = Journal::Open(path);
      ASSERT_TRUE(opened);
      for (std::string body : {R"({"a":1})", R"({"b":2})"}) ASSERT_TRUE(opened->journal.Append(body));
    }
    std::string good;  // a well-formed record line to follow the bad one
    // Taken from a second journal, so its checksum and framing come from Append itself instead of
    // being spelled out here.
    if (c.kept_aside) {
      TempDir other;
      zb::Result<Journal::Opened> opened = Journal::Open(other / "j");
      ASSERT_TRUE(opened);
      ASSERT_TRUE(opened->journal.Append(R"({"z":9})"));
      const std::string bytes = ReadBytes(other / "j");
      good = bytes.substr(0, bytes.find('\n') + 1);
    }
    std::string bytes = ReadBytes(path);
    const std::size_t end = bytes.find('\0');
    ASSERT_NE(end, std::string::npos);  // the file is grown ahead of its records
    // Overwrites as many zeros as it inserts bytes, so the file keeps its length. The two records
    // take 17 bytes each (8 digits, a space, 7 of body, a newline), which puts the bad bytes at
    // offset 34.
    bytes.replace(end, c.tail.size() + good.size(), c.tail + good);
    WriteBytes(path, bytes);

    std::uint64_t dropped = 0;
    std::string aside;
    EXPECT_EQ(Reopen(path, &dropped, &aside), (std::vector<std::string>{R"({"a":1})", R"({"b":2})"}));
    // Counts the bad bytes but not the zeros behind them: 14 for the cut append, 17 for the wrong
    // checksum, 34 for the bad line with its good follower.
    EXPECT_EQ(dropped, c.tail.size() + good.size());
    EXPECT_EQ(!aside.empty(), c.kept_aside);
    if (c.kept_aside) {
      // The copy is the entire file as it was before the cut, good records and zero fill included.
      EXPECT_EQ(ReadBytes(aside), bytes);
    }
    // The end was cut off for good: a new record follows the good ones.
    {
      zb::Result<Journal::Opened> opened = Journal::Open(path);
      ASSERT_TRUE(opened);
      // A second open finds nothing left to drop, so the repair did reach the file.
      EXPECT_EQ(opened->dropped, 0u);
      ASSERT_TRUE(opened->journal.Append(R"({"d":4})"));
    }
    EXPECT_EQ(Reopen(path).back(), R"({"d":4})");
  }
}

// Holds the process's file size limit at `bytes`, so writes past it fail
// (EFBIG, with SIGXFSZ ignored) as on a full disk.
class FileSizeLimit {
 public:
  // SIGXFSZ would end the process by default, so it is ignored before the limit drops. Only the
  // soft limit is lowered, which lets the destructor raise it again without privileges. The limit
  // covers the whole process, so keep the object's scope short.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lower = saved_;
    lower.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() {
    // The limit goes back first, so no write can meet it once the signal has its old handler
    // again.
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

TEST(JournalTest, AFailedAppendLeavesTheRecordsBeforeItAndBlocksAppendsUntilAReset) {
  TempDir dir;
  const std::string path = dir / "doc";
  zb::Result<Journal::Opened> opened = Journal::Open(path);
  ASSERT_TRUE(opened);
  Journal j = std::move(opened->journal);
  ASSERT_TRUE(j.Append(R"({"a":1})"));
  // One chunk, 262144 bytes, although the record itself takes 17.
  const auto size = std::filesystem::file_size(path);
  {
    // The first growth of the file is as far as it gets.
    FileSizeLimit limit(size);
    // A body as long as the file cannot fit behind the first record: 17 + 262144 + 10 bytes needs
    // a second chunk, and the limit stops that growth.
    const std::string big(size, 'x');
    zb::Status st = j.Append(big);
    ASSERT_FALSE(st);
    EXPECT_FALSE(j.Writable());
  }
  // The limit has been lifted here, and the record before the failure is intact.
  EXPECT_EQ(Reopen(path), (std::vector<std::string>{R"({"a":1})"}));
  // Refused although the disk would now accept it: the journal remembers the failure until a
  // Reset.
  zb::Status refused = j.Append(R"({"b":2})");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("takes no records until it is emptied"), std::string::npos)
      << refused.error().Text();
  ASSERT_TRUE(j.Reset());
  EXPECT_TRUE(j.Writable());
  ASSERT_TRUE(j.Append(R"({"c":3})"));
  EXPECT_EQ(Reopen(path), (std::vector<std::string>{R"({"c":3})"}));
}

}  // namespace
}  // namespace quillnest::glassinteract::inbox
