#include "pkg/logging/file_store.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/logging/streamer.h"
#include "wendrel/concurrency/testing/quiesce_test_env.h"

namespace quillnest::logging {
namespace {

namespace fs = std::filesystem;

// A fresh folder below the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qn-logging-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

LogEntry At(std::string ts, std::string msg) {
  LogEntry e;
  e.Timestamp = std::move(ts);
  e.Level = "info";
  e.Message = std::move(msg);
  return e;
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int Lines(const std::string& path) {
  const std::string s = Read(path);
  return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

std::vector<std::string> FileMessages(const std::vector<LogEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.Message);
  return out;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FileStore, WritesEachEntryToTheFileOfItsUTCDay) {
  TempDir tmp;
  auto store = *FileStore::Open(tmp.path());
  ASSERT_EQ(store->Dir(), tmp.path() + "/backend");
  ASSERT_TRUE(store->Write(At("2024-05-01T23:30:00-02:00", "late")));
  ASSERT_TRUE(store->Write(At("", "no time")));
  ASSERT_TRUE(store->Write(At("garbage", "bad time")));
  ASSERT_TRUE(store->Flush());
  EXPECT_EQ(Read(store->Dir() + "/2024-05-02.jsonl"),
            "{\"ts\":\"2024-05-01T23:30:00-02:00\",\"level\":\"info\",\"msg\":\"late\"}\n");
  const std::string today = store->Dir() + "/" + UTCDate(zarvo::base::Time::Now()) + ".jsonl";
  EXPECT_EQ(Read(today),
            "{\"ts\":\"\",\"level\":\"info\",\"msg\":\"no time\"}\n"
            "{\"ts\":\"garbage\",\"level\":\"info\",\"msg\":\"bad time\"}\n");
}

TEST(FileStore, AlternatingDaysKeepBothFilesGrowing) {
  TempDir tmp;
  auto store = *FileStore::Open(tmp.path());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store->Write(At("2024-05-01T10:00:00Z", "a")));
    ASSERT_TRUE(store->Write(At("2024-05-02T10:00:00Z", "b")));
  }
  ASSERT_TRUE(store->Close());
  EXPECT_EQ(Lines(store->Dir() + "/2024-05-01.jsonl"), 3);
  EXPECT_EQ(Lines(store->Dir() + "/2024-05-02.jsonl"), 3);
}

TEST(FileStore, RotatesWhenTheLimitIsReachedFillingGapsFirst) {
  EXPECT_EQ(kDayFileMaxSize, 67108864);
  TempDir tmp;
  const std::string line = "{\"ts\":\"2024-05-01T10:00:00Z\",\"level\":\"info\",\"msg\":\"x\"}\n";
  // The limit is two lines: the second line is written into the file, then
  // the file moves aside and a new, empty live file starts.
  auto store = *FileStore::Open(tmp.path(), static_cast<std::int64_t>(2 * line.size()));
  const std::string dir = store->Dir();
  std::ofstream(dir + "/2024-05-01.002.jsonl") << "";  // 001 missing, 002 present
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(store->Write(At("2024-05-01T10:00:00Z", "x")));
  EXPECT_EQ(Read(dir + "/2024-05-01.001.jsonl"), line + line);
  EXPECT_EQ(Read(dir + "/2024-05-01.jsonl"), "");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(store->Write(At("2024-05-01T10:00:00Z", "x")));
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"2024-05-01.001.jsonl", "2024-05-01.002.jsonl",
                                                  "2024-05-01.003.jsonl", "2024-05-01.jsonl"}));
  EXPECT_EQ(Read(dir + "/2024-05-01.003.jsonl"), line + line);
}

TEST(FileStore, TailReadsAcrossRotatedAndLiveFilesOldestFirst) {
  TempDir tmp;
  auto store = *FileStore::Open(tmp.path());
  const std::string dir = store->Dir();
  std::ofstream(dir + "/2024-05-01.001.jsonl")
      << "{\"ts\":\"2024-05-01T09:00:00Z\",\"level\":\"info\",\"msg\":\"r1\"}\n"
      << "not json\n\n"
      << "{\"ts\":\"2024-05-01T09:30:00Z\",\"level\":\"info\",\"msg\":\"r2\"}\n";
  ASSERT_TRUE(store->Write(At("2024-05-01T10:00:00Z", "l1")));
  ASSERT_TRUE(store->Write(At("2024-05-01T11:00:00Z", "l2")));
  EXPECT_EQ(FileMessages(*store->Tail(3)), (std::vector<std::string>{"r2", "l1", "l2"}));
  EXPECT_EQ(FileMessages(*store->Tail(10)), (std::vector<std::string>{"r1", "r2", "l1", "l2"}));
  EXPECT_EQ(FileMessages(*store->QueryBefore("2024-05-01T10:00:00Z", 2)), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(FileMessages(*store->QueryBefore("2024-05-01T10:30", 5)), (std::vector<std::string>{"r1", "r2", "l1"}));
  for (int n : {0, -1}) {
    EXPECT_TRUE(store->Tail(n)->empty());
    EXPECT_TRUE(store->QueryBefore("z", n)->empty());
  }
}

TEST(FileStore, ReadsALastLineWithoutLineFeed) {
  TempDir tmp;
  auto store = *FileStore::Open(tmp.path());
  std::ofstream(store->Dir() + "/2024-05-01.jsonl")
      << "{\"ts\":\"2024-05-01T09:00:00Z\",\"level\":\"info\",\"msg\":\"a\"}\n"
      << "{\"ts\":\"2024-05-01T09:00:01Z\",\"level\":\"info\",\"msg\":\"b\"}";
  EXPECT_EQ(FileMessages(*store->Tail(5)), (std::vector<std::string>{"a", "b"}));
}

// A file left ending inside a line (the process was killed mid-write) is cut
// back to its last whole line before the next entry is appended, so that no
// undecodable line is left inside it.
TEST(FileStore, AppendingCutsATornLastLineFirst) {
  const std::string a = "{\"ts\":\"2024-05-01T09:00:00Z\",\"level\":\"info\",\"msg\":\"a\"}\n";
  const std::string torn = "{\"ts\":\"2024-05-01T09:00:01Z\",\"lev";
  struct Case {
    std::string before;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {a + torn, {"a", "c"}},
      {torn, {"c"}},
      {a + std::string(10000, 'x'), {"a", "c"}},  // a fragment longer than one read
      {a, {"a", "c"}},
      {"", {"c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before.substr(0, 80));
    TempDir tmp;
    auto store = *FileStore::Open(tmp.path());
    const std::string path = store->Dir() + "/2024-05-01.jsonl";
    std::ofstream(path) << c.before;
    ASSERT_TRUE(store->Write(At("2024-05-01T10:00:00Z", "c")));
    ASSERT_TRUE(store->Close());
    EXPECT_EQ(FileMessages(*store->Tail(5)), c.want);
    EXPECT_EQ(Lines(path), static_cast<int>(c.want.size())) << "every line whole: " << Read(path);
  }
}

// A write the disk takes only part of (here a file size limit, as a full
// disk would) leaves no fragment for the next entry to be glued to: the
// file keeps whole lines only, and the entries after the spell are read.
TEST(FileStore, AWriteTheDiskCutsLeavesNoFragmentBehind) {
  TempDir tmp;
  auto store = *FileStore::Open(tmp.path(), 0, std::chrono::hours(1), 1000);
  const std::string path = store->Dir() + "/2024-05-01.jsonl";
  ASSERT_TRUE(store->Write(At("2024-05-01T09:00:00Z", "before")));
  ASSERT_TRUE(store->Flush());
  const std::uintmax_t kept = fs::file_size(path);
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  void (*const saved)(int) = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = was;
  small.rlim_cur = kept + 100;  // room for part of the next entry only
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const Status cut = store->Write(At("2024-05-01T09:00:01Z", std::string(10000, 'x')));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &was), 0);
  std::signal(SIGXFSZ, saved);
  EXPECT_FALSE(cut);
  EXPECT_EQ(fs::file_size(path), kept);
  ASSERT_TRUE(store->Write(At("2024-05-01T09:00:02Z", "after")));
  ASSERT_TRUE(store->Close());
  EXPECT_EQ(FileMessages(*store->Tail(5)), (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(Lines(path), 2) << Read(path);
}

TEST(FileStore, CloseThenWriteAppendsToTheSameDayFile) {
  TempDir tmp;
  auto store = *FileStore::Open(tmp.path());
  ASSERT_TRUE(store->Write(At("2024-05-01T10:00:00Z", "before")));
  ASSERT_TRUE(store->Close());
  ASSERT_TRUE(store->Write(At("2024-05-01T10:00:01Z", "after")));
  ASSERT_TRUE(store->Close());
  EXPECT_EQ(FileMessages(*store->Tail(5)), (std::vector<std::string>{"before", "after"}));
}

TEST(FileStore, CleanupGoesByModificationTimeNotByName) {
  TempDir tmp;
  auto store = *FileStore::Open(tmp.path());
  const std::string dir = store->Dir();
  const std::string today = UTCDate(zarvo::base::Time::Now());
  std::ofstream(dir + "/" + today + ".jsonl") << "{}\n";
  std::ofstream(dir + "/2020-01-01.jsonl") << "{}\n";
  std::ofstream(dir + "/notes.txt") << "kept\n";
  fs::last_write_time(dir + "/" + today + ".jsonl", fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
  ASSERT_TRUE(store->Cleanup(std::chrono::hours(24 * 7)));
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"2020-01-01.jsonl", "notes.txt"}));
}

TEST(FileStore, MissingFolderFailsTheReadsAndOpenFailsOnAFile) {
  TempDir tmp;
  std::ofstream(tmp.path() + "/file") << "";
  auto bad = FileStore::Open(tmp.path() + "/file");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("logging: mkdir " + tmp.path() + "/file/backend: ")) << bad.error().Text();

  auto store = *FileStore::Open(tmp.path());
  fs::remove_all(store->Dir());
  auto tail = store->Tail(3);
  ASSERT_FALSE(tail.has_value());
  EXPECT_TRUE(tail.error().Text().starts_with("logging: read dir " + store->Dir() + ": ")) << tail.error().Text();
}

TEST(ConsoleTimestamps, FormatAndParse) {
  EXPECT_EQ(FormatConsoleTimestamp(1500), "1970-01-01T00:00:01.5Z");
  EXPECT_EQ(FormatConsoleTimestamp(1000), "1970-01-01T00:00:01Z");
  struct Case {
    const char* cursor;
    std::int64_t want_ms;
  };
  const Case cases[] = {
      {"2023-11-14T22:13:20", 1700000000000},
      {"2023-11-14T22:13:20Z", 1700000000000},
      {"2023-11-14T22:13:20.5+01:00", 1699996400500},
  };
  for (const Case& c : cases) {
    auto t = ParseBeforeCursor(c.cursor);
    ASSERT_TRUE(t.has_value()) << c.cursor;
    EXPECT_EQ(t->UnixMilli(), c.want_ms) << c.cursor;
  }
  auto bad = ParseBeforeCursor("yesterday");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "logging: parse before \"yesterday\": not a timestamp");
}

TEST(ConsoleStore, StoresMessagesByDayAndPagesBackwardsBeforeTheCursor) {
  TempDir tmp;
  auto store = *ConsoleStore::Open(tmp.path());
  const std::int64_t base = 1700000000000;  // 2023-11-14T22:13:20Z
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(store->Write({"log", "m" + std::to_string(i), base + i * 1000, i == 0 ? "app.js:1" : ""}));
  }
  ASSERT_TRUE(store->Flush());
  const std::string file = Read(store->Dir() + "/2023-11-14.jsonl");
  EXPECT_EQ(file.substr(0, file.find('\n') + 1),
            "{\"level\":\"log\",\"message\":\"m0\",\"time\":1700000000000,\"location\":\"app.js:1\"}\n");
  auto tail = *store->Tail(2);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].Message, "m3");
  EXPECT_EQ(tail[1].Message, "m4");
  // The message stamped exactly at the cursor is not before it.
  auto before = *store->QueryBefore("2023-11-14T22:13:23Z", 10);
  ASSERT_EQ(before.size(), 3u);
  EXPECT_EQ(before.front().Message, "m0");
  EXPECT_EQ(before.back().Message, "m2");
  EXPECT_TRUE(store->QueryBefore("yesterday", 0)->empty());
  EXPECT_FALSE(store->QueryBefore("yesterday", 1).has_value());
}

TEST(ConsoleStore, BackwardScanWidensUntilEnoughOlderMessagesAreFound) {
  TempDir tmp;
  auto store = *ConsoleStore::Open(tmp.path());
  const std::int64_t base = 1700000000000;
  const std::string filler(1500, 'f');
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(store->Write({"log", i < 2 ? "old" + std::to_string(i) : filler, base + i, ""}));
  // Two old messages sit before 38 large ones: the first 2 × 2048-byte
  // window sees none of them.
  auto before = *store->QueryBefore(FormatConsoleTimestamp(base + 2), 2);
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0].Message, "old0");
  EXPECT_EQ(before[1].Message, "old1");
}

TEST(ConsoleStore, OffersEachWrittenMessageToTheStream) {
  TempDir tmp;
  auto store = *ConsoleStore::Open(tmp.path());
  auto streamer = std::make_shared<LogStreamer>(8, std::chrono::milliseconds(5));
  std::vector<StreamEntry> got;
  std::mutex mu;
  streamer->SetHandler([&](std::vector<StreamEntry> batch) {
    std::lock_guard lk(mu);
    for (auto& e : batch) got.push_back(std::move(e));
  });
  store->SetStreamer(streamer);
  ASSERT_TRUE(store->Write({"warn", "careful", 1500, "app.js:9"}));
  streamer->Close();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Source, "console");
  EXPECT_EQ(got[0].Entry().Timestamp, "1970-01-01T00:00:01.5Z");
  EXPECT_EQ(got[0].Entry().Level, "warn");
  EXPECT_EQ(got[0].Entry().Caller, "app.js:9");
  EXPECT_EQ(got[0].Entry().Message, "careful");
  EXPECT_TRUE(got[0].Entry().Fields.empty());
}

}  // namespace
}  // namespace quillnest::logging
