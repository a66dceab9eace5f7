// The list of failed final saves and the data folder's refusal of writes,
// through the file store on a folder that refuses its writes (a folder
// where a document's temporary copy goes refuses it as a read-only disk
// does, whoever runs the test).
#include "pkg/persist/unsaved.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "pkg/persist/fs_persist.h"
#include "pkg/persist/testing/test_support.h"

namespace quillnest::persist {
namespace {

namespace fs = std::filesystem;
using testing::Note;
using testing::TempDir;

// The error of `owner` in the unsaved list; empty when it is not listed.
std::string UnsavedOf(std::string_view owner) {
  for (const auto& [who, error] : Unsaved()) {
    if (who == owner) return error;
  }
  return {};
}

TEST(Unsaved, AFinalSaveTheFolderRefusesIsListedWithItsCauseUntilOneGoesThrough) {
  TempDir dir;
  FSPersist store(dir / "owner");
  ASSERT_TRUE(store.Save("doc", Note{"a", 1}));
  fs::create_directories(dir / "owner/doc.json.tmp");
  const Status refused = NoteFinalSave("test-owner", store.Save("doc", Note{"b", 2}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(UnsavedOf("test-owner"), refused.error().Text());
  EXPECT_NE(refused.error().Text().find("doc.json.tmp"), std::string::npos) << refused.error().Text();

  fs::remove(dir / "owner/doc.json.tmp");
  ASSERT_TRUE(NoteFinalSave("test-owner", store.Save("doc", Note{"c", 3})));
  EXPECT_EQ(UnsavedOf("test-owner"), "");
}

// An owner dropped for good is not listed, neither for a failure recorded
// before nor for one recorded after; other owners still are.
TEST(Unsaved, ADroppedOwnerIsNeverListedAgain) {
  RecordUnsaved("dropped-owner", zarvo::base::Error("disk full"));
  RecordUnsaved("kept-owner", zarvo::base::Error("disk full"));
  DropOwner("dropped-owner");
  EXPECT_EQ(UnsavedOf("dropped-owner"), "");
  (void)NoteFinalSave("dropped-owner", zarvo::base::Fail(zarvo::base::Error("disk full")));
  EXPECT_EQ(UnsavedOf("dropped-owner"), "");
  EXPECT_EQ(UnsavedOf("kept-owner"), "disk full");
  ClearUnsaved("kept-owner");
}

// Watchers hear each change between refusing writes and taking them, not
// every write, and nothing once their watch has ended.
TEST(Unsaved, DataFolderWatchersHearItStartAndStopRefusingWrites) {
  TempDir dir;
  FSPersist store(dir / "owner");
  ASSERT_TRUE(store.Save("doc", Note{"a", 1}));
  ASSERT_EQ(DataFolderRefusal(), "");
  std::atomic<int> heard{0};
  // Ended however the test ends: the watch outlives it otherwise.
  struct Watch {
    std::function<void()> end;
    ~Watch() {
      if (end) end();
    }
  } watch{WatchDataFolder([&] { heard.fetch_add(1); })};
  ASSERT_TRUE(store.Save("doc", Note{"b", 2}));
  EXPECT_EQ(heard.load(), 0);

  fs::create_directories(dir / "owner/doc.json.tmp");
  fs::create_directories(dir / "owner/other.json.tmp");
  ASSERT_FALSE(store.Save("doc", Note{"c", 3}));
  EXPECT_EQ(heard.load(), 1);
  EXPECT_NE(DataFolderRefusal().find("doc.json.tmp"), std::string::npos) << DataFolderRefusal();
  ASSERT_FALSE(store.Save("other", Note{"d", 4}));
  EXPECT_EQ(heard.load(), 1);
  EXPECT_NE(DataFolderRefusal().find("other.json.tmp"), std::string::npos) << DataFolderRefusal();

  fs::remove(dir / "owner/doc.json.tmp");
  ASSERT_TRUE(store.Save("doc", Note{"e", 5}));
  EXPECT_EQ(heard.load(), 2);
  EXPECT_EQ(DataFolderRefusal(), "");

  std::exchange(watch.end, nullptr)();
  ASSERT_FALSE(store.Save("other", Note{"f", 6}));
  EXPECT_EQ(heard.load(), 2);
  fs::remove(dir / "owner/other.json.tmp");
  ASSERT_TRUE(store.Save("other", Note{"g", 7}));
  EXPECT_EQ(heard.load(), 2);
}

}  // namespace
}  // namespace quillnest::persist
