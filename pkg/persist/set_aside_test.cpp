#include "pkg/persist/set_aside.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/persist/errors.h"
#include "pkg/persist/fs_persist.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::persist {
namespace {

namespace fs = std::filesystem;

TEST(SetAsideTest, MovesTheUnreadableDocumentBesideTheStore) {
  const fs::path dir = fs::temp_directory_path() / ("qn-set-aside-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::shared_ptr<FSPersist> store = NewFSPersist(dir.string());
  std::ofstream(dir / "doc.json") << "{not json";
  ASSERT_TRUE(SetAside(*store, "doc", "unreadable-1"));
  EXPECT_FALSE(fs::exists(dir / "doc.json"));
  std::stringstream kept;
  kept << std::ifstream(dir / "doc.json.unreadable-1").rdbuf();
  EXPECT_EQ(kept.str(), "{not json");
  // Nothing to move is no failure.
  EXPECT_TRUE(SetAside(*store, "absent", "unreadable-1"));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

struct Doc {
  std::string Text;
};
ZARVO_RECORD(Doc, "persist", ZARVO_FIELD(Text, "Text", R"(json:"Text")"));

class UnreadableGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qn-unreadable-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    store_ = NewFSPersist(dir_.string());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  std::shared_ptr<FSPersist> store_;
};

TEST_F(UnreadableGuardTest, KeepsTheBytesOfADocumentThatFailedToLoadBeforeAnyWrite) {
  std::ofstream(dir_ / "doc.json") << R"({"Text":"sealed under a lost key"})";
  UnreadableGuard guard;
  Result<std::string> kept = guard.AfterLoad(*store_, "doc", zarvo::base::Fail("vault: open failed"));
  ASSERT_TRUE(kept) << kept.error().Text();
  const std::string base = fs::path(*kept).filename().string();
  EXPECT_TRUE(base.starts_with("doc.unreadable-")) << base;
  EXPECT_EQ(base.size(), std::string("doc.unreadable-20060102T150405Z").size()) << base;
  std::stringstream bytes;
  bytes << std::ifstream(*kept).rdbuf();
  EXPECT_EQ(bytes.str(), R"({"Text":"sealed under a lost key"})");
  EXPECT_TRUE(guard.MayWrite());
  ASSERT_TRUE(store_->Save("doc", Doc{.Text = "new"}));
  EXPECT_TRUE(fs::exists(*kept));
}

TEST_F(UnreadableGuardTest, NotFoundAndSuccessKeepNothing) {
  UnreadableGuard guard;
  Doc d;
  Status missing = store_->Load("doc", d);
  ASSERT_FALSE(missing);
  Result<std::string> kept = guard.AfterLoad(*store_, "doc", missing);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "");
  EXPECT_TRUE(guard.MayWrite());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 0);
}

// A store without files whose documents cannot be read at all, and that
// records what it was asked to save.
class UnreadableStore final : public Persist {
 public:
  Status Delete(std::string_view) override { return {}; }
  Status Load(std::string_view, ValueRef) override { return zarvo::base::Fail("store: read: connection reset"); }
  Status Save(std::string_view name, ConstValueRef) override {
    saved.emplace_back(name);
    return {};
  }
  std::vector<std::string> saved;
};

TEST(UnreadableGuardStoreTest, RefusesWritesWhenTheBytesCannotBeRead) {
  UnreadableStore store;
  UnreadableGuard guard;
  Result<std::string> kept = guard.AfterLoad(store, "doc", zarvo::base::Fail("store: read: connection reset"));
  ASSERT_FALSE(kept);
  EXPECT_FALSE(guard.MayWrite());
  EXPECT_TRUE(store.saved.empty());
  // A later load that succeeds lifts the refusal.
  ASSERT_TRUE(guard.AfterLoad(store, "doc", Status{}));
  EXPECT_TRUE(guard.MayWrite());
}

}  // namespace
}  // namespace quillnest::persist
