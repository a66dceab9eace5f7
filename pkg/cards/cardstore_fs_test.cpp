// The file card store over real temporary folders: reads and writes, older
// file names, the caches, the watcher seeing edits made with plain file
// calls, retries driven through the file-operations seam, and concurrent use.
#include "pkg/cards/cardstore_fs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/testing/quiesce_test_env.h"
#include "wendrel/concurrency/testing/sync.h"
#include "wendrel/concurrency/wait_group.h"

namespace quillnest::cards {
namespace {

namespace fs = std::filesystem;
using wendrel::concurrency::testing::Eventually;
using zarvo::base::Error;
using zarvo::base::Fail;
using zarvo::base::Result;
using zarvo::base::Status;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qn-cards-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Replaces a file in one move, as an editor that saves atomically does: the
// folder sees one event for the file.
void ReplaceFile(const std::string& path, const std::string& bytes) {
  WriteFile(path + ".part", bytes);
  fs::rename(path + ".part", path);
}

std::vector<std::string> FileNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string CardText(const std::string& id, const std::string& body, const std::string& extra = "") {
  return "---\nid: " + id + "\ntype: wiki\n" + extra + "---\n" + body + "\n";
}

CardRecord NewCard(const std::string& id, const std::string& body, const std::string& extra = "") {
  CardRecord card;
  card.Title = id;
  card.Raw = CardText(id, body, extra);
  return card;
}

std::vector<std::string> Titles(const std::vector<CardRecord>& cards) {
  std::vector<std::string> out;
  for (const CardRecord& c : cards) out.push_back(c.Title);
  return out;
}

const CardRecord* Find(const std::vector<CardRecord>& cards, const std::string& title) {
  for (const CardRecord& c : cards) {
    if (c.Title == title) return &c;
  }
  return nullptr;
}

class CardStoreTest : public ::testing::Test {
 protected:
  std::string Wiki() const { return dir_.path() + "/wiki"; }
  std::string At(const std::string& name) const { return Wiki() + "/" + name; }
  std::unique_ptr<FSCardStore> Open(bool watch = false, CardFileOpsPtr ops = RealCardFileOps()) {
    return std::make_unique<FSCardStore>(Wiki(), FSCardStoreOptions{.ops = std::move(ops), .watch = watch});
  }

  TempDir dir_;
};

TEST(ProjectWikiDir, MetaFolderOrItsOwn) {
  EXPECT_EQ(ProjectWikiDir("/p/proj", false), "/p/proj/.vadaduvaz/wiki");
  EXPECT_EQ(ProjectWikiDir("/data/data", true), "/data/data/wiki");
  EXPECT_EQ(ProjectMetaDir("/p/proj", false), "/p/proj/.vadaduvaz");
}

TEST_F(CardStoreTest, MissingCardIsNotFoundByIdentity) {
  auto store = Open();
  Result<CardRecord> got = store->Get("nope");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrCardNotFound));
  EXPECT_EQ(got.error().Text(), "card not found");
  EXPECT_TRUE(store->Delete("nope"));
}

TEST_F(CardStoreTest, SaveWritesNormalisedTextWithModesAndNoTemporaryFile) {
  auto store = Open();
  CardRecord card;
  card.Title = "a/b:c";
  card.Raw = "---\r\nid: a/b:c\r\nstatus: todo---\r\nBody\r\n";
  ASSERT_TRUE(store->Save(card));
  EXPECT_EQ(card.Raw, "---\nid: a/b:c\nstatus: todo\n---\nBody\n");
  EXPECT_EQ(FileNames(Wiki()), std::vector<std::string>{"a%2Fb%3Ac.md"});
  EXPECT_EQ(ReadFile(At("a%2Fb%3Ac.md")), card.Raw);

  struct stat st {};
  ASSERT_EQ(::stat(At("a%2Fb%3Ac.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(Wiki().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  Result<CardRecord> got = store->Get("a/b:c");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Status, "todo");
  EXPECT_EQ(got->Body, "Body");
}

// With its home folder (the project's) removed, the store makes none of its
// folders again: a save fails naming the folder and a listing is empty.
TEST_F(CardStoreTest, AGoneHomeFolderIsNotMadeAgain) {
  const std::string home = dir_.path() + "/project";
  const std::string wiki = home + "/.meta/wiki";
  fs::create_directories(home);
  FSCardStore store(wiki, FSCardStoreOptions{.watch = false, .home = home});
  CardRecord first = NewCard("first", "body");
  ASSERT_TRUE(store.Save(first));
  fs::remove_all(home);
  CardRecord second = NewCard("second", "body");
  const Status saved = store.Save(second);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Text(), fmt::format(msg::kHomeGone, home));
  const Result<std::vector<CardRecord>> listed = store.List();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_FALSE(fs::exists(home));
  // Back in place, the store works again.
  fs::create_directories(home);
  EXPECT_TRUE(store.Save(second));
  EXPECT_EQ(ReadFile(wiki + "/second.md"), CardText("second", "body"));
}

TEST_F(CardStoreTest, RefusesToOverwriteAnotherCard) {
  WriteFile(At("x.md"), CardText("other", "b"));
  auto store = Open();
  CardRecord card = NewCard("x", "new");
  Status st = store->Save(card);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "cardstore: x.md already stores card \"other\"; refusing to overwrite with \"x\"");
  EXPECT_EQ(ReadFile(At("x.md")), CardText("other", "b"));
}

TEST_F(CardStoreTest, CaseOnlyRenameTakesTheNewSpelling) {
  WriteFile(At("foo.md"), CardText("foo", "old"));
  auto store = Open();
  CardRecord card = NewCard("Foo", "new");
  ASSERT_TRUE(store->Save(card));
  EXPECT_EQ(FileNames(Wiki()), std::vector<std::string>{"Foo.md"});
  EXPECT_EQ(ReadFile(At("Foo.md")), CardText("Foo", "new"));

  WriteFile(At("bar.md"), CardText("baz", "kept"));
  CardRecord bar = NewCard("Bar", "new");
  Status st = store->Save(bar);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "cardstore: bar.md already stores card \"baz\"; refusing to overwrite with \"Bar\"");
  EXPECT_EQ(ReadFile(At("bar.md")), CardText("baz", "kept"));
}

// Ids that differ only in case are one card: a lookup under another case
// finds it where the folder does not fold case, so a create sees it exists.
TEST_F(CardStoreTest, GetFindsACardSpelledInAnotherCase) {
  WriteFile(At("foo.md"), CardText("foo", "old"));
  auto store = Open();
  Result<CardRecord> got = store->Get("Foo");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Title, "foo");
  EXPECT_EQ(got->Body, "old");
}

TEST_F(CardStoreTest, LegacyNamesListOnceAndAreCleanedUp) {
  WriteFile(At("a_b.md"), CardText("a/b", "legacy"));
  WriteFile(At("a%2Fb.md"), CardText("a/b", "canonical"));
  WriteFile(At("skill$x.md"), "---\ntype: skill\n---\nlegacy skill\n");
  WriteFile(At("skill%3Ax.md"), "---\ntype: skill\n---\ncanonical skill\n");
  WriteFile(At("plain.md"), "no front matter");
  auto store = Open();
  Result<std::vector<CardRecord>> list = store->List();
  ASSERT_TRUE(list);
  EXPECT_EQ(Titles(*list), (std::vector<std::string>{"a/b", "plain", "skill:x"}));
  EXPECT_EQ(Find(*list, "a/b")->Body, "canonical");
  EXPECT_EQ(Find(*list, "skill:x")->Body, "canonical skill");
  EXPECT_EQ(Find(*list, "plain")->Raw, "no front matter");

  CardRecord card = NewCard("a/b", "saved");
  ASSERT_TRUE(store->Save(card));
  EXPECT_FALSE(fs::exists(At("a_b.md")));

  ASSERT_TRUE(store->Delete("skill:x"));
  EXPECT_EQ(FileNames(Wiki()), (std::vector<std::string>{"a%2Fb.md", "plain.md"}));
}

TEST_F(CardStoreTest, LegacyOnlyFilesAreRead) {
  WriteFile(At("skill$x.md"), "---\ntype: skill\n---\nonly legacy\n");
  WriteFile(At("c_d.md"), CardText("c/d", "folded"));
  WriteFile(At("e_f.md"), CardText("someone-else", "kept"));
  auto store = Open();
  Result<CardRecord> skill = store->Get("skill:x");
  ASSERT_TRUE(skill);
  EXPECT_EQ(skill->Title, "skill:x");
  EXPECT_EQ(skill->Body, "only legacy");
  Result<CardRecord> folded = store->Get("c/d");
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->Body, "folded");

  // A legacy file holding another card survives the save of this one.
  CardRecord card = NewCard("e/f", "new");
  ASSERT_TRUE(store->Save(card));
  EXPECT_TRUE(fs::exists(At("e_f.md")));
  ASSERT_TRUE(store->Delete("skill:x"));
  EXPECT_FALSE(fs::exists(At("skill$x.md")));
}

// A file written by hand with a "%" that escapes nothing is listed under
// the id its name reads as, found under that id, and replaced by the
// canonical file when the card is saved.
TEST_F(CardStoreTest, AHandWrittenPercentNameIsFoundUnderItsListedId) {
  WriteFile(At("100%.md"), "---\ntype: wiki\n---\nhand written\n");
  auto store = Open();
  Result<std::vector<CardRecord>> list = store->List();
  ASSERT_TRUE(list);
  EXPECT_EQ(Titles(*list), (std::vector<std::string>{"100%"}));
  Result<CardRecord> card = store->Get("100%");
  ASSERT_TRUE(card) << card.error().Text();
  EXPECT_EQ(card->Body, "hand written");

  CardRecord saved = NewCard("100%", "saved");
  ASSERT_TRUE(store->Save(saved));
  EXPECT_EQ(FileNames(Wiki()), (std::vector<std::string>{"100%25.md"}));
  ASSERT_TRUE(store->Delete("100%"));
  EXPECT_TRUE(FileNames(Wiki()).empty());
}

TEST_F(CardStoreTest, StatusRepairedOnReadIsReportedOnceAndNotWritten) {
  const std::string text = "---\nid: t\nstatus: WIP\n---\nBody\n";
  WriteFile(At("t.md"), text);
  auto store = Open();
  Result<CardRecord> first = store->Get("t");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Status, "doing");
  EXPECT_EQ(first->Raw, "---\nid: t\nstatus: doing\n---\nBody\n");
  EXPECT_TRUE(first->Repaired);
  Result<CardRecord> second = store->Get("t");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->Repaired);
  EXPECT_EQ(second->Raw, first->Raw);
  EXPECT_EQ(ReadFile(At("t.md")), text);
  EXPECT_EQ(store->GetCount(), 2u);

  auto other = Open();
  Result<std::vector<CardRecord>> list = other->List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE((*list)[0].Repaired);
  list = other->List();
  EXPECT_FALSE((*list)[0].Repaired);
}

TEST_F(CardStoreTest, CachesFollowSavesAndDeletesWithoutRescanning) {
  WriteFile(At("a.md"), CardText("a", "one"));
  auto store = Open();
  ASSERT_TRUE(store->List());
  EXPECT_EQ(store->GlobCount(), 1u);
  CardRecord b = NewCard("b", "two");
  ASSERT_TRUE(store->Save(b));
  CardRecord a = NewCard("a", "changed");
  ASSERT_TRUE(store->Save(a));
  Result<std::vector<CardRecord>> list = store->List();
  ASSERT_TRUE(list);
  EXPECT_EQ(Titles(*list), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Find(*list, "a")->Body, "changed");
  ASSERT_TRUE(store->Delete("a"));
  list = store->List();
  EXPECT_EQ(Titles(*list), std::vector<std::string>{"b"});
  EXPECT_FALSE(store->Get("a"));
  EXPECT_EQ(store->GlobCount(), 1u);

  // Copies: changing one handed out leaves the cache alone.
  (*list)[0].Tags.push_back("mutated");
  EXPECT_TRUE(store->List()->front().Tags.empty());
}

// The seam: reads and renames fail with a given text a given number of times;
// waits are recorded instead of slept.
struct FlakyOps final : ForwardingCardFileOps {
  FlakyOps() : ForwardingCardFileOps(RealCardFileOps()) {}
  Result<std::string> ReadFile(const std::string& path) override {
    {
      std::lock_guard lk(mu);
      int& left = read_failures[fs::path(path).filename().string()];
      if (left > 0) {
        --left;
        return Fail(Error("open " + path + ": " + text));
      }
    }
    return next_->ReadFile(path);
  }
  Status Rename(const std::string& from, const std::string& to) override {
    {
      std::lock_guard lk(mu);
      if (rename_failures > 0) {
        --rename_failures;
        return Fail(Error("rename " + from + " " + to + ": " + text));
      }
    }
    return next_->Rename(from, to);
  }
  void Sleep(std::chrono::milliseconds d) override {
    std::lock_guard lk(mu);
    sleeps.push_back(static_cast<int>(d.count()));
  }

  std::mutex mu;                             // guards the members below: the store reads from its watcher too
  std::map<std::string, int> read_failures;  // by file name
  int rename_failures = 0;
  std::string text;
  std::vector<int> sleeps;
};

TEST_F(CardStoreTest, ReadsRideOutShortSharingViolations) {
  struct Case {
    std::string text;
    int failures;
    bool ok;
    std::vector<int> sleeps;
  };
  const std::vector<Case> cases = {
      {"The process cannot access the file because it is being used by another process.", 4, true, {2, 4, 6, 8}},
      {"Access is denied.", 1, true, {2}},
      {"Access is denied.", 5, false, {2, 4, 6, 8}},
      {"input/output error", 1, false, {}},
  };
  WriteFile(At("r.md"), CardText("r", "body"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " x" + std::to_string(c.failures));
    auto flaky = std::make_shared<FlakyOps>();
    flaky->text = c.text;
    flaky->read_failures["r.md"] = c.failures;
    auto store = Open(false, flaky);
    Result<CardRecord> got = store->Get("r");
    EXPECT_EQ(static_cast<bool>(got), c.ok);
    if (!got) {
      EXPECT_FALSE(got.error().Is(ErrCardNotFound));
      EXPECT_TRUE(got.error().Text().starts_with("cardstore: read r: open ")) << got.error().Text();
    }
    EXPECT_EQ(flaky->sleeps, c.sleeps);
  }
}

TEST_F(CardStoreTest, RenamesRideOutShortSharingViolations) {
  struct Case {
    std::string text;
    int failures;
    bool ok;
    std::vector<int> sleeps;
  };
  const std::vector<Case> cases = {
      {"being used by another process", 7, true, {2, 4, 6, 8, 10, 12, 14}},
      {"Access is denied.", 8, false, {2, 4, 6, 8, 10, 12, 14}},
      {"permission denied", 1, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " x" + std::to_string(c.failures));
    TempDir dir;
    auto flaky = std::make_shared<FlakyOps>();
    flaky->text = c.text;
    flaky->rename_failures = c.failures;
    FSCardStore store(dir.path() + "/wiki", FSCardStoreOptions{.ops = flaky, .watch = false});
    CardRecord card = NewCard("w", "body");
    Status st = store.Save(card);
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    if (!st) {
      EXPECT_TRUE(st.error().Text().starts_with("cardstore: write w: rename: rename ")) << st.error().Text();
    }
    EXPECT_EQ(flaky->sleeps, c.sleeps);
    // Nothing but the card itself, and only when the write went through.
    EXPECT_EQ(FileNames(dir.path() + "/wiki"), c.ok ? std::vector<std::string>{"w.md"} : std::vector<std::string>{});
  }
}

// Runs `after_read` with the path once each real read has returned, before
// the store sees the text.
class RaceOps final : public ForwardingCardFileOps {
 public:
  explicit RaceOps(std::function<void(const std::string&)> after_read)
      : ForwardingCardFileOps(RealCardFileOps()), after_read_(std::move(after_read)) {}
  Result<std::string> ReadFile(const std::string& path) override {
    Result<std::string> r = next_->ReadFile(path);
    after_read_(path);
    return r;
  }

 private:
  std::function<void(const std::string&)> after_read_;
};

// A scan that raced a save must not install what it read before the save.
TEST_F(CardStoreTest, ScanRacedBySaveIsNotCached) {
  WriteFile(At("a.md"), CardText("a", "one"));
  WriteFile(At("b.md"), CardText("b", "old"));
  FSCardStore* store_ptr = nullptr;
  bool raced = false;
  auto ops = std::make_shared<RaceOps>([&](const std::string& path) {
    if (!raced && store_ptr != nullptr && path.ends_with("/b.md")) {
      raced = true;  // the scan now holds the old text; a save lands
      CardRecord b = NewCard("b", "new");
      EXPECT_TRUE(store_ptr->Save(b));
    }
  });
  auto store = Open(false, ops);
  store_ptr = store.get();
  Result<std::vector<CardRecord>> racing = store->List();
  ASSERT_TRUE(racing);
  ASSERT_TRUE(raced);

  Result<std::vector<CardRecord>> after = store->List();
  ASSERT_TRUE(after);
  EXPECT_EQ(Find(*after, "b")->Body, "new");
  EXPECT_EQ(store->Get("b")->Body, "new");
  EXPECT_EQ(store->GlobCount(), 2u);
}

// The same for a single card: a read that raced a save is answered, not cached.
TEST_F(CardStoreTest, GetRacedBySaveIsNotCached) {
  WriteFile(At("b.md"), CardText("b", "old"));
  FSCardStore* store_ptr = nullptr;
  bool raced = false;
  auto ops = std::make_shared<RaceOps>([&](const std::string&) {
    if (!raced && store_ptr != nullptr) {
      raced = true;
      CardRecord b = NewCard("b", "new");
      EXPECT_TRUE(store_ptr->Save(b));
    }
  });
  auto store = Open(false, ops);
  store_ptr = store.get();
  EXPECT_EQ(store->Get("b")->Body, "old");
  ASSERT_TRUE(raced);
  EXPECT_EQ(store->Get("b")->Body, "new");
}

// The watcher: edits made with plain file calls reach the caches.
class WatchedStoreTest : public CardStoreTest {
 protected:
  void SetUp() override {
    WriteFile(At("a.md"), CardText("a", "one"));
    WriteFile(At("b.md"), CardText("b", "two"));
    store_ = Open(true);
    ASSERT_TRUE(store_->Watching());
    store_->SetInvalidateCallback([this](std::string_view reason) {
      std::lock_guard lk(mu_);
      reasons_.emplace_back(reason);
    });
    ASSERT_TRUE(store_->List());
    ASSERT_EQ(store_->GlobCount(), 1u);
  }
  void TearDown() override { store_->Close(); }

  // Waits until the cached list (read without a rescan) satisfies `ok`.
  template <class Pred>
  bool ListEventually(Pred ok) {
    return Eventually([&] {
      Result<std::vector<CardRecord>> list = store_->List();
      return list && ok(*list);
    });
  }
  int Count(const std::string& reason) {
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count(reasons_.begin(), reasons_.end(), reason));
  }

  std::unique_ptr<FSCardStore> store_;
  std::mutex mu_;
  std::vector<std::string> reasons_;  // guarded by mu_
};

TEST_F(WatchedStoreTest, OutsideEditPatchesTheListInPlace) {
  WriteFile(At("a.md"), CardText("a", "edited"));
  EXPECT_TRUE(ListEventually([](const auto& l) { return Find(l, "a") != nullptr && Find(l, "a")->Body == "edited"; }));
  EXPECT_EQ(store_->Get("a")->Body, "edited");
  EXPECT_EQ(store_->GlobCount(), 1u);
  // The store tells of the change after it has patched the list, outside
  // its lock: a reader may see the patch first.
  EXPECT_TRUE(Eventually([&] { return Count("external") >= 1; }));
}

TEST_F(WatchedStoreTest, OutsideDeleteAndRenameUpdateTheList) {
  ASSERT_TRUE(fs::remove(At("a.md")));
  EXPECT_TRUE(ListEventually([](const auto& l) { return Titles(l) == std::vector<std::string>{"b"}; }));
  EXPECT_FALSE(store_->Get("a"));

  fs::rename(At("b.md"), At("c.md"));  // the text still says "id: b"
  WriteFile(At("d.md"), CardText("d", "new"));
  // The moved file still holds card b, so the list keeps b, read from c.md.
  EXPECT_TRUE(ListEventually([](const auto& l) { return Titles(l) == std::vector<std::string>{"b", "d"}; }));
  EXPECT_EQ(store_->GlobCount(), 1u);
}

TEST_F(WatchedStoreTest, FileWithoutAnIdEmptiesBothCaches) {
  WriteFile(At(".md"), "stray");
  EXPECT_TRUE(Eventually([&] { return Count("bulk") >= 1; }));
  ASSERT_TRUE(store_->List());
  EXPECT_EQ(store_->GlobCount(), 2u);
}

TEST_F(WatchedStoreTest, AttributeChangesAndOtherFilesAreIgnored) {
  fs::permissions(At("a.md"), fs::perms::owner_read | fs::perms::owner_write);
  WriteFile(At("notes.txt"), "x");
  // A later card edit is seen; the two changes before it triggered nothing.
  ReplaceFile(At("b.md"), CardText("b", "seen"));
  EXPECT_TRUE(ListEventually([](const auto& l) { return Find(l, "b") != nullptr && Find(l, "b")->Body == "seen"; }));
  // The store tells of the change after patching its list; the watcher
  // handles events in order, so the earlier two would have been told first.
  EXPECT_TRUE(Eventually([&] { return Count("external") >= 1; }));
  EXPECT_EQ(Count("external"), 1);
}

// When the folder changes faster than the watcher reads, events are lost:
// nothing cached can be trusted then.
TEST_F(WatchedStoreTest, LostEventsEmptyBothCaches) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  int limit = 0;
  if (!(limit_file >> limit) || limit > 100000) GTEST_SKIP() << "cannot overflow the event queue cheaply";
  wendrel::concurrency::testing::Gate gate;
  gate.Close();
  std::atomic<bool> first{true};
  store_->SetInvalidateCallback([&](std::string_view reason) {
    if (first.exchange(false)) gate.Pass();  // holds the watcher while the queue fills
    std::lock_guard lk(mu_);
    reasons_.emplace_back(reason);
  });
  ReplaceFile(At("a.md"), CardText("a", "held"));
  ASSERT_TRUE(gate.AwaitEntered(1));
  {
    std::ofstream p(At("p.txt")), q(At("q.txt"));
    for (int i = 0; i <= limit; ++i) {
      (i % 2 == 0 ? p : q) << 'x' << std::flush;
    }
  }
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return Count("bulk") >= 1; }));
  ASSERT_TRUE(store_->List());
  EXPECT_EQ(store_->GlobCount(), 2u);
}

TEST_F(WatchedStoreTest, CloseEndsTheWatcher) {
  store_->Close();
  store_->Close();
  WriteFile(At("a.md"), CardText("a", "after close"));
  WriteFile(At("z.md"), CardText("z", "after close"));
  CardRecord probe = NewCard("p", "own save");  // the store's own writes are not reported either
  ASSERT_TRUE(store_->Save(probe));
  EXPECT_EQ(Count("external"), 0);
  EXPECT_EQ(Find(*store_->List(), "a")->Body, "one");
}

// Saves, reads, lists and outside edits from several jobs at once; once all
// is quiet, the list is what the folder holds.
TEST_F(CardStoreTest, ConcurrentUseEndsConsistent) {
  auto store = Open(true);
  ASSERT_TRUE(store->Watching());
  constexpr int kJobs = 6;
  constexpr int kRounds = 40;
  wendrel::concurrency::WaitGroup wg;
  std::atomic<int> failures{0};
  wg.Add(kJobs + 1);
  for (int j = 0; j < kJobs; ++j) {
    wendrel::concurrency::Go([&, j] {
      for (int r = 0; r < kRounds; ++r) {
        const std::string id = "card-" + std::to_string((j + r) % 4);
        CardRecord card = NewCard(id, "job " + std::to_string(j) + " round " + std::to_string(r));
        if (!store->Save(card)) failures.fetch_add(1);
        // Another job may have deleted the card since.
        Result<CardRecord> got = store->Get(id);
        if (!got && !got.error().Is(ErrCardNotFound)) failures.fetch_add(1);
        if (!store->List()) failures.fetch_add(1);
        if (r % 10 == 9 && !store->Delete("card-" + std::to_string(j % 4))) failures.fetch_add(1);
      }
      wg.Done();
    });
  }
  wendrel::concurrency::Go([&] {
    for (int r = 0; r < kRounds; ++r)
      WriteFile(At("outside-" + std::to_string(r % 3) + ".md"),
                CardText("outside-" + std::to_string(r % 3), std::to_string(r)));
    wg.Done();
  });
  wg.Wait();
  EXPECT_EQ(failures.load(), 0);

  // Quiet now: the cached list converges on the folder's contents.
  auto same = [&] {
    Result<std::vector<CardRecord>> cached = store->List();
    Result<std::vector<CardRecord>> disk = Open(false)->List();
    if (!cached || !disk) return false;
    std::vector<CardRecord> a = *cached;
    std::vector<CardRecord> b = *disk;
    auto by_title = [](const CardRecord& x, const CardRecord& y) { return x.Title < y.Title; };
    std::sort(a.begin(), a.end(), by_title);
    std::sort(b.begin(), b.end(), by_title);
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i].Title != b[i].Title || a[i].Raw != b[i].Raw) return false;
    }
    return true;
  };
  EXPECT_TRUE(Eventually(same));
  store->Close();
}

}  // namespace
}  // namespace quillnest::cards
