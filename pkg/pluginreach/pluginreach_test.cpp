// The slot of the plug-in host's answer: what stands, and when it goes.
#include "pkg/pluginreach/pluginreach.h"

#include <gtest/gtest.h>

namespace quillnest::pluginreach {
namespace {

using Folders = std::vector<std::string>;

TEST(PluginReach, TheLatestAnswerStandsUntilItsHandleGoes) {
  EXPECT_EQ(FoldersOf("notes"), Folders{});
  std::shared_ptr<void> first = Install([](std::string_view id) { return Folders{"/first/" + std::string(id)}; });
  EXPECT_EQ(FoldersOf("notes"), Folders{"/first/notes"});
  EXPECT_EQ(FoldersOf(""), Folders{});
  std::shared_ptr<void> second = Install([](std::string_view) { return Folders{"/second"}; });
  EXPECT_EQ(FoldersOf("notes"), Folders{"/second"});
  // A replaced answer's handle going takes nothing with it.
  first.reset();
  EXPECT_EQ(FoldersOf("notes"), Folders{"/second"});
  second.reset();
  EXPECT_EQ(FoldersOf("notes"), Folders{});
}

}  // namespace
}  // namespace quillnest::pluginreach
