// The start-up migrations on the real actor, over both backends: a small
// older layout (migrate/testdata) copied beside the statistics folder.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/actor/aistats/aistats.h"
#include "pkg/actor/aistats/store/counters.h"
#include "pkg/actor/aistats/store/record_store.h"
#include "pkg/actor/aistats/testing/harness.h"
#include "pkg/config/config.h"
#include "pkg/persist/testing/test_support.h"

namespace quillnest::aistats {
namespace {

namespace fs = std::filesystem;
using testing::Harness;
using testing::WatchedStore;

class MigrationTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The round at start leaves these years-old records alone.
    config::Update([](config::Config& c) { c.AistatsRawDays = 100000; });
    fs::copy("migrate/testdata/older_layout", dir_.path(), fs::copy_options::recursive);
  }
  std::unique_ptr<Harness> Start() {
    auto s = persist::New({.Backend = GetParam(), .DataDir = dir_.path(), .Prefix = std::string(kStorePrefix)});
    EXPECT_TRUE(s) << s.error().Text();
    store_ = testing::Watch(*s);
    return std::make_unique<Harness>(
        testing::HarnessSetup{.store = store_, .clock = nullptr, .root = Stats().string()});
  }
  fs::path Stats() const { return fs::path(dir_.path()) / kStorePrefix; }

  persist::testing::TempDir dir_;
  std::shared_ptr<WatchedStore> store_;
};

// A sibling holding only "checkpoint.json" is a legacy folder and its
// totals merge; one holding neither that nor "records" is left alone; once
// "migrated" exists a start migrates nothing again.
TEST_P(MigrationTest, OlderLayoutsReachTheStoreOnceAtStart) {
  {
    auto h = Start();
    const Checkpoint t = h->actor().Totals();
    EXPECT_EQ(t.Workspace.RequestCount, 1 + 2 + 3);
    EXPECT_EQ(Query(t, "workspace", "w-beta").RequestCount, 3);  // the checkpoint-only sibling
    EXPECT_EQ(Query(t, "workspace", "w-alpha").RequestCount, 2);
    EXPECT_TRUE(store_->Has("records/2024-05/r1"));
    EXPECT_TRUE(store_->Has("records/2024-05/r2"));  // from the legacy folder's records/r2.json
    EXPECT_TRUE(store_->Has("migrated"));
    EXPECT_EQ(persist::testing::ReadFile((fs::path(dir_.path()) / "other-actor/state.json").string()),
              "{\"board\":[]}\n");
    EXPECT_FALSE(fs::exists(fs::path(dir_.path()) / "other-actor" / "records"));
    const std::vector<std::string> logged = h->Logged();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "info aistats: migrated legacy per-workspace records"), 1);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "info aistats: migrated records to persist store"), 1);
    (void)h->Stop();
  }
  persist::testing::WriteFile((Stats() / "records/2024-05/r7.json").string(),
                              R"({"ID":"r7","WorkspaceID":"w-main","CompletedAt":"2024-05-03T00:00:00Z"})");
  auto again = Start();
  EXPECT_EQ(again->actor().Totals().Workspace.RequestCount, 6);  // no legacy checkpoint added twice
  // Only the file backend sees the new file: its folder is the store.
  EXPECT_EQ(store_->Has("records/2024-05/r7"), GetParam() == "fs");
  for (const std::string& line : again->Logged()) EXPECT_EQ(line.find("migrat"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Backends, MigrationTest, ::testing::Values("fs", "leveldb"));

}  // namespace
}  // namespace quillnest::aistats
