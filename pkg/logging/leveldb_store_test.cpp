/*
 * Runs the key-value log store against real folders on disk and checks both what it returns and
 * which documents it leaves behind. Every test gets its own temporary folder; Open puts the store
 * under test there, and Names lists the saved documents through a second handle with the same
 * folder and prefix. That handle does not show entries that are still pending, so a test can tell
 * accepted from saved. Day files have to be written before the first Open, because that open
 * settles the import.
 */
#include "pkg/logging/leveldb_store.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/persist/persist.h"

namespace quillnest::logging {
namespace {

namespace fs = std::filesystem;

class LevelDBLogStoreTest : public ::testing::Test {
 protected:
  LevelDBLogStoreTest() {
    // mkdtemp replaces the X's in place, so the template has to be a writable string; data_ copies
    // the resulting path before tmpl goes away.
    std::string tmpl = (fs::temp_directory_path() / "qn-kvlogs-XXXXXX").string();
    data_ = ::mkdtemp(tmpl.data());
  }
  ~LevelDBLogStoreTest() override {
    // Both handles are closed before their folder is removed. A test may have closed the store
    // already, which is fine because a second Close does nothing.
    if (store_) (void)store_->Close();
    if (peek_) {
      if (auto* c = persist::As<persist::Closer>(peek_)) (void)c->Close();
    }
    std::error_code ec;
    // The error_code overload reports failures without throwing; an exception leaving a destructor
    // would end the test program.
    fs::remove_all(data_, ec);
  }

  // Closes the store of an earlier call first, so a test can reopen the same folder. A reference
  // from that earlier call must not be used afterwards, because store_ is replaced.
  LevelDBLogStore& Open() {
    if (store_) (void)store_->Close();
    auto s = LevelDBLogStore::Open(data_);
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    store_ = *s;
    return *store_;
  }

  // The documents under `prefix`, by name, read through a second store on
  // the same folder.
  std::vector<std::string> Names(std::string_view prefix) {
    // The second handle is opened at the first listing and kept for the rest of the test, so it
    // still works after the store itself has been closed.
    if (!peek_) {
      persist::PersistConfig c;
      c.Backend = std::string(persist::kLevelDBBackend);
      c.DataDir = data_;
      c.Prefix = std::string(kLogStorePrefix);
      peek_ = *persist::New(c);
    }
    std::vector<std::string> out;
    auto kvs = persist::As<persist::PrefixScanner>(peek_)->ScanPrefix(prefix);
    EXPECT_TRUE(kvs.has_value());
    if (kvs) {
      for (const auto& kv : *kvs) out.push_back(kv.Name);
    }
    return out;
  }

  void WriteDayFile(const std::string& name, const std::string& text) {
    fs::create_directories(data_ + "/logs/backend");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a following Open reads it.
    std::ofstream(data_ + "/logs/backend/" + name) << text;
  }

  std::string data_;
  std::shared_ptr<LevelDBLogStore> store_;
  std::shared_ptr<persist::Persist> peek_;
};

LogEntry KVAt(std::string ts, std::string msg) {
  LogEntry e;
  e.Timestamp = std::move(ts);
  e.Level = "info";
  e.Message = std::move(msg);
  return e;
}

// Both strings go in unescaped, so they must not hold quotes or backslashes. The closing newline
// ends the entry's line in the day file.
std::string Line(const std::string& ts, const std::string& msg) {
  return "{\"ts\":\"" + ts + "\",\"level\":\"info\",\"msg\":\"" + msg + "\"}\n";
}

std::vector<std::string> KVMessages(const std::vector<LogEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.Message);
  return out;
}

TEST_F(LevelDBLogStoreTest, WithoutDayFilesTheImportIsMarkedDoneAndNeverRuns) {
  Open();
  // The flag is saved even when there was nothing to import. That is why the day file added next
  // is ignored by the second open.
  EXPECT_EQ(Names("log/"), (std::vector<std::string>{"log/migrated"}));
  WriteDayFile("2024-05-01.jsonl", Line("2024-05-01T10:00:00Z", "late"));
  auto& store = Open();
  EXPECT_TRUE(store.Tail(10)->empty());
}

TEST_F(LevelDBLogStoreTest, ImportsDayFilesOnceNumberingEachDayInFileOrder) {
  // The numbered file is imported before the plain one of the same day: r1 to r3 take numbers 1 to
  // 3, then l1 and l2 take 4 and 5. The broken line and the blank line use up no number.
  WriteDayFile("2024-05-01.001.jsonl", Line("2024-05-01T08:00:00Z", "r1") + "not json\n\n" +
                                           Line("2024-05-01T08:01:00Z", "r2") + Line("2024-05-01T08:02:00Z", "r3"));
  // The second entry ends in "\r\n" and must import just like one that ends in "\n".
  WriteDayFile("2024-05-01.jsonl", Line("2024-05-01T09:00:00Z", "l1") +
                                       "{\"ts\":\"2024-05-01T09:01:00Z\",\"level\":\"info\",\"msg\":\"l2\"}\r\n");
  WriteDayFile("2024-05-02.jsonl", Line("2024-05-02T09:00:00Z", "next"));
  auto& store = Open();
  EXPECT_EQ(
      Names("log/e/2024-05-01/"),
      (std::vector<std::string>{"log/e/2024-05-01/00000001", "log/e/2024-05-01/00000002", "log/e/2024-05-01/00000003",
                                "log/e/2024-05-01/00000004", "log/e/2024-05-01/00000005"}));
  EXPECT_EQ(KVMessages(*store.Tail(10)), (std::vector<std::string>{"r1", "r2", "r3", "l1", "l2", "next"}));
  EXPECT_EQ(Names("log/m/"), (std::vector<std::string>{"log/m/2024-05-01", "log/m/2024-05-02"}));
  // Numbering goes on from what the day already holds: five imported entries, so this one becomes
  // 00000006.
  ASSERT_TRUE(store.Write(KVAt("2024-05-01T10:00:00Z", "after")));
  ASSERT_TRUE(store.Flush());
  EXPECT_EQ(Names("log/e/2024-05-01/").back(), "log/e/2024-05-01/00000006");
  // The files stay, and a second open imports nothing again.
  EXPECT_TRUE(fs::exists(data_ + "/logs/backend/2024-05-01.jsonl"));
  Open();
  // Five imported and one written for the first day, plus one for the second, make 7; a repeated
  // import would raise the count.
  EXPECT_EQ(Names("log/e/").size(), 7u);
}

TEST_F(LevelDBLogStoreTest, NamesEntriesByTheirUTCDayAndSavesMarkers) {
  auto& store = Open();
  // 23:30 at two hours behind UTC is 01:30 UTC on the next day, so the entry belongs to
  // 2024-05-02.
  ASSERT_TRUE(store.Write(KVAt("2024-05-01T23:30:00-02:00", "late")));
  EXPECT_TRUE(Names("log/e/").empty());
  ASSERT_TRUE(store.Flush());
  EXPECT_EQ(Names("log/e/"), (std::vector<std::string>{"log/e/2024-05-02/00000001"}));
  EXPECT_EQ(Names("log/m/"), (std::vector<std::string>{"log/m/2024-05-02"}));
}

TEST_F(LevelDBLogStoreTest, The256thPendingEntrySavesTheBatch) {
  auto& store = Open();
  // Starting at 1, the loop writes 255 entries, one short of the threshold. It has to finish
  // within kLogFlushInterval, or an earlier Write would save the batch by time.
  for (int i = 1; i < kLogFlushThreshold; ++i) ASSERT_TRUE(store.Write(KVAt("2024-05-01T10:00:00Z", "x")));
  EXPECT_TRUE(Names("log/e/").empty());
  ASSERT_TRUE(store.Write(KVAt("2024-05-01T10:00:00Z", "x")));
  EXPECT_EQ(Names("log/e/").size(), 256u);
}

TEST_F(LevelDBLogStoreTest, PagesBackwardsByDay) {
  auto& store = Open();
  for (const auto& [ts, msg] : std::vector<std::pair<std::string, std::string>>{{"2024-05-01T10:00:00Z", "a1"},
                                                                                {"2024-05-01T11:00:00Z", "a2"},
                                                                                {"2024-05-02T10:00:00Z", "b1"},
                                                                                {"2024-05-02T11:00:00Z", "b2"},
                                                                                {"2024-05-03T10:00:00Z", "c1"}}) {
    // Five entries stay below the threshold and nothing calls Flush, so the reads below must also
    // account for entries that are still pending.
    ASSERT_TRUE(store.Write(KVAt(ts, msg)));
  }
  EXPECT_EQ(KVMessages(*store.Tail(10)), (std::vector<std::string>{"a1", "a2", "b1", "b2", "c1"}));
  EXPECT_EQ(KVMessages(*store.Tail(2)), (std::vector<std::string>{"b2", "c1"}));
  struct Case {
    const char* cursor;
    int n;
    std::vector<std::string> want;
  };
  // The cursor is exclusive. 10:30 on the second day lies between b1 and b2, so b1 is the newest
  // match; a cursor equal to a1's own timestamp finds nothing.
  const std::vector<Case> cases = {
      {"2024-05-02T10:30:00Z", 10, {"a1", "a2", "b1"}},
      {"2024-05-03T09:00:00Z", 3, {"a2", "b1", "b2"}},  // below every entry of its own day
      {"2024-06-01T00:00:00Z", 2, {"b2", "c1"}},        // later than every stored day
      {"2024-05-01T10:00:00Z", 5, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(KVMessages(*store.QueryBefore(c.cursor, c.n)), c.want) << c.cursor;
  EXPECT_TRUE(store.QueryBefore("2024-06-01T00:00:00Z", 0)->empty());
  EXPECT_TRUE(store.Tail(0)->empty());
}

TEST_F(LevelDBLogStoreTest, CleanupDropsWholeDaysBeforeTheCutoffDay) {
  auto& store = Open();
  ASSERT_TRUE(store.Write(KVAt("2024-05-02T23:59:59Z", "old")));
  ASSERT_TRUE(store.Write(KVAt("2024-05-03T00:00:00Z", "kept")));
  ASSERT_TRUE(store.Flush());
  auto now = zarvo::base::Time::ParseRFC3339("2024-05-10T12:00:00Z");
  // Seven days before May 10, 12:00 is May 3, 12:00. Only the day of that moment counts, so the
  // entry at May 3, 00:00 stays although it is twelve hours older than the cutoff.
  ASSERT_TRUE(store.CleanupAt(std::chrono::hours(24 * 7), *now));
  EXPECT_EQ(Names("log/"), (std::vector<std::string>{"log/e/2024-05-03/00000001", "log/m/2024-05-03", "log/migrated"}));
}

TEST_F(LevelDBLogStoreTest, CloseSavesOnceAndRefusesLaterWrites) {
  auto& store = Open();
  ASSERT_TRUE(store.Write(KVAt("2024-05-01T10:00:00Z", "x")));
  // The first Close saves the pending entry; the listing at the end shows that it was saved once
  // and that the refused one left nothing.
  ASSERT_TRUE(store.Close());
  ASSERT_TRUE(store.Close());
  auto refused = store.Write(KVAt("2024-05-01T10:00:00Z", "y"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "logging: store closed");
  EXPECT_EQ(Names("log/e/"), (std::vector<std::string>{"log/e/2024-05-01/00000001"}));
}

TEST_F(LevelDBLogStoreTest, AFolderThatCannotHoldTheStoreFailsTheOpen) {
  // A plain file takes the place of the folder the store needs. The fixture's Open is not used
  // here because it expects success.
  std::ofstream(data_ + "/leveldb") << "a file, not a folder";
  auto s = LevelDBLogStore::Open(data_);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Text().starts_with("logging: open leveldb: ")) << s.error().Text();
}

}  // namespace
}  // namespace quillnest::logging
