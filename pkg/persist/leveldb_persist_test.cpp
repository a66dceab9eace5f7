/*
 * Exercises the LevelDB store against real databases in temporary folders. Most tests open a
 * store, write through it and read back through its own calls; those that care about the key
 * layout close it first and then read the raw entries with LevelDB itself. That order matters,
 * because LevelDB locks a folder while it is open. Other tests cover handle sharing within one
 * process, the flush of write buffers at rest, and refusal of a folder held by a forked second
 * process. Each test has its own folder, so no data passes between them.
 */
#include "pkg/persist/leveldb_persist.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <leveldb/db.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pkg/persist/testing/test_support.h"

namespace quillnest::persist {
namespace {

using testing::Exists;
using testing::Note;
using testing::Plain;
using testing::ReadFile;
using testing::TempDir;
using Names = std::vector<std::string>;

// Reports a failed open but doesn't stop the test, since EXPECT only records; the caller gets null
// and has to ASSERT on it before using the store.
std::shared_ptr<LevelDBPersist> OpenOrDie(const std::string& dir) {
  auto store = OpenLevelDBPersist(dir);
  EXPECT_TRUE(store) << store.error().Text();
  return store ? *store : nullptr;
}

// Every raw key and value of a closed store's database.
std::vector<std::pair<std::string, std::string>> RawEntries(const std::string& dir) {
  leveldb::DB* raw = nullptr;
  // Default options don't create a database, so a folder that holds none is reported as an error
  // rather than read as empty. The store must be closed by now, or its lock makes this open fail.
  leveldb::Status s = leveldb::DB::Open(leveldb::Options(), dir, &raw);
  EXPECT_TRUE(s.ok()) << s.ToString();
  std::unique_ptr<leveldb::DB> db(raw);
  std::vector<std::pair<std::string, std::string>> out;
  // Declared after db so that it is destroyed first: LevelDB needs its iterators gone before the
  // database is deleted.
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) out.emplace_back(it->key().ToString(), it->value().ToString());
  return out;
}

// The 8-byte big-endian form of a small number. Only the last byte is filled, so it holds for n up
// to 255: Seq(3) is seven zero bytes, then 0x03.
std::string Seq(std::uint64_t n) {
  std::string b(8, '\0');
  b[7] = static_cast<char>(n);
  return b;
}

TEST(LevelDBPersist, OpensBelowTheDataFolderThroughTheRegistry) {
  TempDir dir;
  // With no DataDir the factory must refuse with its own message and not fall back to some default
  // folder.
  auto missing = New(PersistConfig{.Backend = "leveldb", .Prefix = "logs"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "persist: leveldb requires DataDir");

  auto store = New(PersistConfig{.Backend = "leveldb", .DataDir = dir.path(), .Prefix = "logs"});
  ASSERT_TRUE(store) << store.error().Text();
  EXPECT_NE(As<PrefixScanner>(*store), nullptr);
  EXPECT_NE(As<Saver>(*store), nullptr);
  EXPECT_EQ(As<BasePather>(*store), nullptr);
  ASSERT_TRUE((*store)->Save("html", Plain{"<&>"}));
  auto kv = As<PrefixScanner>(*store)->ScanPrefix("html");
  ASSERT_TRUE(kv);
  // A scan hands back the stored JSON text undecoded, so the escapes for <, & and > are visible
  // here.
  EXPECT_EQ(*kv, (std::vector<KV>{{"html", R"({"V":"\u003c\u0026\u003e"})"}}));
  Note n;
  auto absent = (*store)->Load("nothing", n);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().SameAs(ErrStateNotExist));
  // The holder file stands beside the database folder "logs", not inside it.
  EXPECT_TRUE(Exists(dir / "leveldb/logs.holder"));
  ASSERT_TRUE(As<Closer>(*store)->Close());
}

TEST(LevelDBPersist, StoresOnOneFolderShareAHandleUntilTheLastClose) {
  TempDir dir;
  const std::string folder = dir / "leveldb/agent";
  auto a = OpenOrDie(folder);
  auto b = OpenOrDie(folder);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Save("k", Note{"shared", 1}));
  // Gives back only a's share. The database stays open for b, which is why the load through b
  // below succeeds and the holder file still names this process.
  ASSERT_TRUE(a->Close());
  EXPECT_TRUE(a->Close());  // a second Close gives nothing back twice
  Note n;
  ASSERT_TRUE(b->Load("k", n));
  EXPECT_EQ(n.title, "shared");
  EXPECT_FALSE(a->Load("k", n));  // this store is closed, the other is not
  EXPECT_TRUE(ReadFile(LevelDBHolderMarker(folder)).starts_with(fmt::format("{}@", ::getpid())));
  ASSERT_TRUE(b->Close());
  EXPECT_FALSE(Exists(LevelDBHolderMarker(folder)));
  EXPECT_FALSE(b->Save("k", Note{}));

  auto again = OpenOrDie(folder);  // the database was really closed: it opens anew
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->Load("k", n));
  ASSERT_TRUE(again->Close());
}

// The tables a database holds on disk: a write buffer written out is one.
int Tables(const std::string& folder) {
  // The comparison adds 1 for each entry ending in ".ldb"; log and manifest files add 0.
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) n += entry.path().extension() == ".ldb";
  return n;
}

// At rest the write buffers go to disk: a store written since gets a table
// and reads the same, one not written since is left alone, and a closed one
// is skipped.
TEST(LevelDBPersist, AtRestTheBuffersOfStoresWrittenSinceGoToDisk) {
  TempDir dir;
  auto written = OpenOrDie(dir / "written");
  auto quiet = OpenOrDie(dir / "quiet");
  auto closed = OpenOrDie(dir / "closed");
  ASSERT_TRUE(written && quiet && closed);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(written->Save(fmt::format("doc{}", i), Note{"kept", i}));
  ASSERT_TRUE(written->Append("log", "one"));
  ASSERT_TRUE(closed->Save("k", Note{"x", 1}));
  ASSERT_TRUE(closed->Close());
  // Saves so far sit in the write buffer and the log, so no table exists yet. Without this check
  // the count of 1 below wouldn't prove that the flush wrote it.
  EXPECT_EQ(Tables(dir / "written"), 0);

  FlushLevelDBWriteBuffers();
  // The 50 documents and the appended record share one buffer, so they come out as one table.
  EXPECT_EQ(Tables(dir / "written"), 1);
  EXPECT_EQ(Tables(dir / "quiet"), 0);
  Note n;
  ASSERT_TRUE(written->Load("doc49", n));
  EXPECT_EQ(n, (Note{"kept", 49}));

  FlushLevelDBWriteBuffers();  // nothing written since: no new table
  EXPECT_EQ(Tables(dir / "written"), 1);
  // One more save is enough to make the buffer count as written again, and the next flush adds a
  // second table.
  ASSERT_TRUE(written->Save("doc50", Note{"later", 50}));
  FlushLevelDBWriteBuffers();
  EXPECT_EQ(Tables(dir / "written"), 2);
  ASSERT_TRUE(written->Close());
  ASSERT_TRUE(quiet->Close());
}

TEST(LevelDBPersist, AppendsNumberedRecordsUnderACounter) {
  TempDir dir;
  const std::string folder = dir / "db";
  auto store = OpenOrDie(folder);
  ASSERT_TRUE(store);
  for (const char* rec : {"one", "two", "three"}) ASSERT_TRUE(store->Append("x", rec));
  ASSERT_TRUE(store->Append("x/y", "below"));
  ASSERT_TRUE(store->Close());

  using Entry = std::pair<std::string, std::string>;
  // The zero byte is added as a char because inside a plain string literal it would end the text
  // early.
  const std::string a = std::string("a:x") + '\0';
  // Raw key order is part of the check. The records of "x" come before those of "x/y" because 0x00
  // sorts below "/", and the counters follow because "s:" sorts after "a:". Each name counts by
  // itself: "x" reached 3, "x/y" 1.
  EXPECT_EQ(RawEntries(folder), (std::vector<Entry>{
                                    {a + Seq(1), "one"},
                                    {a + Seq(2), "two"},
                                    {a + Seq(3), "three"},
                                    {std::string("a:x/y") + '\0' + Seq(1), "below"},
                                    {"s:x", Seq(3)},
                                    {"s:x/y", Seq(1)},
                                }));
}

TEST(LevelDBPersist, DeleteRemovesTheNameAndEverythingBelowIt) {
  TempDir dir;
  const std::string folder = dir / "db";
  auto store = OpenOrDie(folder);
  ASSERT_TRUE(store);
  // "xa" shares its first byte with "x" but isn't below it, so it shows whether Delete stops at
  // the "/" boundary.
  ASSERT_TRUE(SaveAll(*store, {Doc::Of("x", Note{}), Doc::Of("x/y", Note{}), Doc::Of("xa", Note{})}));
  ASSERT_TRUE(store->Append("x", "r"));
  ASSERT_TRUE(store->Append("x/y", "r"));
  ASSERT_TRUE(store->Append("xa", "r"));
  // Deleting a name that was never stored succeeds.
  EXPECT_TRUE(store->Delete("never"));
  ASSERT_TRUE(store->Delete("x"));
  EXPECT_EQ(store->List("").value(), Names{"xa"});
  ASSERT_TRUE(store->Append("x", "again"));  // numbering starts afresh
  ASSERT_TRUE(store->Close());

  using Entry = std::pair<std::string, std::string>;
  // Record 1 and counter 1 for "x" show that Delete removed the old counter too; had it stayed,
  // "again" would carry number 2. Nothing is left of "x/y", and all three entries of "xa" survive.
  EXPECT_EQ(RawEntries(folder), (std::vector<Entry>{
                                    {std::string("a:x") + '\0' + Seq(1), "again"},
                                    {std::string("a:xa") + '\0' + Seq(1), "r"},
                                    {"d:xa", R"({"title":"","count":0})"},
                                    {"s:x", Seq(1)},
                                    {"s:xa", Seq(1)},
                                }));
}

TEST(LevelDBPersist, SaveAllWritesAllOrNothing) {
  TempDir dir;
  auto store = OpenOrDie(dir / "db");
  ASSERT_TRUE(store);
  // The good document comes first, so a store that wrote as it went would leave "a" behind; the
  // empty listing below rules that out.
  auto st = store->SaveAll({Doc::Of("a", Note{}), Doc::Of("../b", Note{})});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), R"(persist: name must not contain parent-directory traversal: "../b")");
  EXPECT_EQ(store->List("").value(), Names{});
  ASSERT_TRUE(store->Close());
}

TEST(LevelDBPersist, ListsAndScansByPrefix) {
  TempDir dir;
  auto store = OpenOrDie(dir / "db");
  ASSERT_TRUE(store);
  for (const char* name : {"logs", "logs/2024-01-01", "logs/2024-01-02", "logs/2024-02-01/x", "logsx", "m"}) {
    ASSERT_TRUE(store->Save(name, Plain{name}));
  }
  const Names below{"logs/2024-01-01", "logs/2024-01-02", "logs/2024-02-01/x"};
  // List works on path levels: "logs" yields the names below it, without "logs" itself or "logsx",
  // and a trailing slash changes nothing.
  EXPECT_EQ(store->List("logs").value(), below);
  EXPECT_EQ(store->List("logs/").value(), below);
  EXPECT_EQ(store->List("").value().size(), 6u);

  auto names = [](const Result<std::vector<KV>>& kvs) {
    Names out;
    for (const KV& kv : kvs.value()) out.push_back(kv.Name);
    return out;
  };
  // ScanPrefix compares bytes, so the same prefix also takes in "logs" and "logsx".
  EXPECT_EQ(names(store->ScanPrefix("logs")),
            (Names{"logs", "logs/2024-01-01", "logs/2024-01-02", "logs/2024-02-01/x", "logsx"}));
  EXPECT_EQ(names(store->ScanPrefix("logs/2024-01-")), (Names{"logs/2024-01-01", "logs/2024-01-02"}));
  // The limit counts from the largest name down, so 2 keeps the last two of three matches; a limit
  // of 0 returns them all.
  EXPECT_EQ(names(store->ScanPrefixReverse("logs/2024-", 2)), (Names{"logs/2024-02-01/x", "logs/2024-01-02"}));
  EXPECT_EQ(names(store->ScanPrefixReverse("logs/2024-", 0)),
            (Names{"logs/2024-02-01/x", "logs/2024-01-02", "logs/2024-01-01"}));
  EXPECT_EQ(names(store->ScanPrefixReverse("m", 0)), Names{"m"});  // the last key of the store
  EXPECT_EQ(names(store->ScanPrefixReverse("zz", 5)), Names{});
  // The bound for "a" is "d:b", and the smallest key here is "d:logs", so a backward walk has
  // nowhere to start.
  EXPECT_EQ(names(store->ScanPrefixReverse("a", 5)), Names{});  // nothing before the bound

  for (auto bad : {"../", "/x"}) {
    EXPECT_FALSE(store->List(bad)) << bad;
    EXPECT_FALSE(store->ScanPrefix(bad)) << bad;
    EXPECT_FALSE(store->ScanPrefixReverse(bad, 1)) << bad;
  }
  ASSERT_TRUE(store->Close());
}

TEST(LevelDBPersist, ScansPrefixesThatEndInFFBytes) {
  // For "d:a\xff" the 0xff can't be raised, so it is dropped and "a" becomes "b", giving "d:b".
  // With no byte below 0xff there is no upper bound.
  const std::pair<std::string, std::optional<std::string>> ends[] = {
      {"d:a", "d:b"}, {"d:a\xff", "d:b"}, {"d:a\xff\xff", "d:b"}, {"\xff\xff", std::nullopt}, {"", std::nullopt}};
  for (const auto& [prefix, want] : ends) EXPECT_EQ(PrefixEnd(prefix), want);

  TempDir dir;
  auto store = OpenOrDie(dir / "db");
  ASSERT_TRUE(store);
  // The digit is joined on separately because a hex escape takes in every hex digit after it:
  // "\xff1" would be read as one oversized character. The key of "b" is "d:b", exactly the bound
  // for this prefix, so it proves that the bound is left out.
  for (std::string name : {std::string("a\xff") + "1", std::string("a\xff") + "2", std::string("b")}) {
    ASSERT_TRUE(store->Save(name, Note{}));
  }
  auto kvs = store->ScanPrefixReverse("a\xff", 0);
  ASSERT_TRUE(kvs);
  ASSERT_EQ(kvs->size(), 2u);
  EXPECT_EQ((*kvs)[0].Name, std::string("a\xff") + "2");
  ASSERT_TRUE(store->Close());
}

// A second real process holds the folder: opening it here fails at once and
// names that process.
TEST(LevelDBPersist, RefusesAFolderAnotherProcessHolds) {
  TempDir dir;
  const std::string folder = dir / "leveldb/logs";
  // Two pipes order the processes: the child reports on the first once it has tried to open, then
  // waits on the second until the parent lets go.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    auto held = OpenLevelDBPersist(folder);
    // The outcome travels as a byte because an assertion failing in the child wouldn't reach the
    // parent's test result.
    char byte = held ? '1' : '0';
    (void)::write(ready[1], &byte, 1);
    (void)::read(release[0], &byte, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char byte = 0;
  // Blocks until the child has the folder; otherwise the parent might open it first.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, '1');

  auto refused = OpenLevelDBPersist(folder);
  ::close(release[1]);
  // The child is let go and waited for before the result is checked, so a failed assertion leaves
  // no process behind, and its lock is gone before the last open.
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_FALSE(refused);
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // Only the start of the message is fixed. LevelDB's own text follows it, and is checked just for
  // naming the LOCK file.
  const std::string want = fmt::format(
      "persist: leveldb dir {} is locked by another process (holder={}@{}; leveldb DBs are single-process — give "
      "each quillnest binary its own data_dir): ",
      folder, child, host);
  EXPECT_EQ(refused.error().Text().substr(0, want.size()), want);
  EXPECT_NE(refused.error().Text().find("LOCK"), std::string::npos) << refused.error().Text();

  auto after = OpenLevelDBPersist(folder);  // the holder has gone
  ASSERT_TRUE(after) << after.error().Text();
  ASSERT_TRUE((*after)->Close());
}

}  // namespace
}  // namespace quillnest::persist
