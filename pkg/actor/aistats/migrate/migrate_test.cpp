#include "pkg/actor/aistats/migrate/migrate.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "pkg/actor/aistats/costs/cost_index.h"
#include "pkg/actor/aistats/store/record_store.h"
#include "pkg/persist/encoding.h"
#include "pkg/persist/testing/test_support.h"

namespace quillnest::aistats {
namespace {

namespace fs = std::filesystem;
namespace zb = zarvo::base;
using persist::testing::TempDir;

// A copy of the small older layout: the statistics folder "aistats" and its
// siblings.
fs::path CopyOlderLayout(const TempDir& dir) {
  fs::copy("testdata/older_layout", dir.path(), fs::copy_options::recursive);
  return fs::path(dir.path()) / "aistats";
}

std::shared_ptr<persist::Persist> Open(const std::string& backend, const TempDir& dir) {
  auto s = persist::New({.Backend = backend, .DataDir = dir.path(), .Prefix = "aistats"});
  EXPECT_TRUE(s) << s.error().Text();
  return *s;
}

bool Holds(persist::Persist& store, std::string_view name) {
  zarvo::schema::RawJSON raw;
  return static_cast<bool>(store.Load(name, raw));
}

// Refuses the saves of the names it is told, as a store refusing one
// document name does.
class RefuseNamed final : public persist::Persist {
 public:
  explicit RefuseNamed(std::shared_ptr<persist::Persist> inner) : inner_(std::move(inner)) {}
  using persist::Persist::Load;
  using persist::Persist::Save;
  Status Delete(std::string_view name) override { return inner_->Delete(name); }
  Status Load(std::string_view name, zarvo::transport::ValueRef target) override { return inner_->Load(name, target); }
  Status Save(std::string_view name, zarvo::transport::ConstValueRef value) override {
    {
      std::lock_guard lk(mu_);
      if (refused_.contains(std::string(name))) return zb::Fail(std::string("refused"));
    }
    return inner_->Save(name, value);
  }
  void Refuse(std::set<std::string> names) {
    std::lock_guard lk(mu_);
    refused_ = std::move(names);
  }

 private:
  std::shared_ptr<persist::Persist> inner_;
  std::mutex mu_;
  std::set<std::string> refused_;
};

TEST(Migrate, ASiblingIsLegacyWhenItHoldsACheckpointOrRecords) {
  TempDir dir;
  CopyOlderLayout(dir);
  fs::create_directories(fs::path(dir.path()) / "ws-records-only" / "records");
  const struct {
    std::string folder;
    bool legacy;
  } cases[] = {{"ws-alpha", true}, {"ws-only-checkpoint", true}, {"ws-records-only", true}, {"other-actor", false}};
  for (const auto& c : cases) EXPECT_EQ(IsLegacyAistatsDir(fs::path(dir.path()) / c.folder), c.legacy) << c.folder;
}

TEST(Migrate, LegacyRecordsAreCopiedOnceAndEachLegacyCheckpointAddedOnce) {
  TempDir dir;
  const fs::path stats = CopyOlderLayout(dir);
  auto store = Open("leveldb", dir);
  for (int start = 0; start < 2; ++start) {
    const LegacyOutcome out = MigrateLegacyWorkspaces(stats, *store);
    ASSERT_TRUE(out.status) << out.status.error().Text();
    EXPECT_EQ(out.moved, start == 0 ? 1 : 0);  // records/2024-05/r1.json was there already
    EXPECT_EQ(out.failed, 0);
    auto cp = LoadCheckpointFS(stats.string());
    ASSERT_TRUE(cp);
    EXPECT_EQ(cp->Workspace.RequestCount, 1 + 2 + 3) << start;
    EXPECT_EQ(cp->WorkspaceMap.at("w-beta").RequestCount, 3);
    EXPECT_EQ(cp->WorkspaceMap.at("w-main").RequestCount, 1);
  }
  EXPECT_TRUE(fs::exists(stats / "records" / "r2.json"));  // its relative path kept
  domain::AIStatsRecord kept;
  ASSERT_TRUE(persist::Decode(persist::testing::ReadFile((stats / "records/2024-05/r1.json").string()),
                              zarvo::transport::ValueRef::Of(kept)));
  EXPECT_EQ(kept.WorkspaceID, "w-main");
  EXPECT_TRUE(fs::exists(fs::path(dir.path()) / "ws-alpha" / "records" / "r2.json"));  // legacy folders stay
}

TEST(Migrate, TheFilesReachTheStoreOnceUnderTheirCurrentNames) {
  TempDir dir;
  const fs::path stats = CopyOlderLayout(dir);
  auto store = Open("leveldb", dir);
  FSToDBOutcome out = MigrateFSToDB(stats, *store);
  ASSERT_TRUE(out.status) << out.status.error().Text();
  EXPECT_EQ(out.moved, 1);
  domain::AIStatsRecord r1;
  ASSERT_TRUE(store->Load("records/2024-05/r1", r1));  // its own offset: still May
  EXPECT_TRUE(Holds(*store, "months/2024-05"));
  auto cp = LoadCheckpoint(*store);
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->Workspace.RequestCount, 1);
  domain::AIStatsCostRate rate;
  ASSERT_TRUE(store->Load(RateDocumentName("router", "vendor/m1"), rate));
  EXPECT_EQ(rate.CostInput, 2);
  bool migrated = false;
  ASSERT_TRUE(store->Load(kMigratedKey, migrated));
  EXPECT_TRUE(migrated);

  persist::testing::WriteFile((stats / "records/2024-05/r9.json").string(),
                              R"({"ID":"r9","WorkspaceID":"w","CompletedAt":"2024-05-02T00:00:00Z"})");
  out = MigrateFSToDB(stats, *store);
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.moved, 0);
  EXPECT_FALSE(Holds(*store, "records/2024-05/r9"));
}

// A repeat after an unfinished step (the marker was refused) finds the
// store worked on meanwhile: the record rolled up and deleted, new totals,
// a rate configured. None of them goes back.
TEST(Migrate, ARepeatLeavesWhatTheStoreHoldsAndDoesNotBringRolledUpRecordsBack) {
  TempDir dir;
  const fs::path stats = CopyOlderLayout(dir);
  auto inner = Open("leveldb", dir);
  auto store = std::make_shared<RefuseNamed>(inner);
  store->Refuse({std::string(kMigratedKey)});
  FSToDBOutcome out = MigrateFSToDB(stats, *store);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().Text(), "aistats: write migration marker: refused");
  ASSERT_TRUE(Holds(*inner, "records/2024-05/r1"));

  ASSERT_TRUE(inner->Delete("records/2024-05/r1"));
  Checkpoint later;
  later.Workspace.RequestCount = 50;
  ASSERT_TRUE(SaveCheckpoint(*inner, later));
  domain::AIStatsCostRate newer;
  newer.Provider = "router";
  newer.Model = "vendor/m1";
  newer.CostInput = 99;
  ASSERT_TRUE(inner->Save(RateDocumentName("router", "vendor/m1"), newer));

  store->Refuse({});
  out = MigrateFSToDB(stats, *store);
  ASSERT_TRUE(out.status) << out.status.error().Text();
  EXPECT_EQ(out.moved, 0);
  EXPECT_FALSE(Holds(*inner, "records/2024-05/r1"));
  EXPECT_EQ(LoadCheckpoint(*inner)->Workspace.RequestCount, 50);
  domain::AIStatsCostRate rate;
  ASSERT_TRUE(inner->Load(RateDocumentName("router", "vendor/m1"), rate));
  EXPECT_EQ(rate.CostInput, 99);
  EXPECT_FALSE(Holds(*inner, kMigratingKey));
}

}  // namespace
}  // namespace quillnest::aistats
