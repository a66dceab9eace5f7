#include "pkg/persist/set_aside.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/persist/fs_persist.h"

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

}  // namespace
}  // namespace quillnest::persist
