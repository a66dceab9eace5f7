/*
 * Pins the built-in agent kinds, the check of a kind name and the generated-assets path. The
 * expected table is written out again here instead of being read from the code, so a change to a
 * row, a flag or the order fails until both are changed. The name check is tried with every listed
 * kind and with near misses, and the path is compared as text without touching the disk.
 */
#include "pkg/domain/agent_kinds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillnest::domain {
namespace {

TEST(AgentKindsTest, TenBuiltinKindsInTableOrder) {
  struct Want {
    std::string kind, display;
    bool user_creatable, system_managed;
  };
  const std::vector<Want> want = {
      {"coder", "Coder", true, false},
      {"reviewer", "Reviewer", false, true},
      {"app-builder", "App Builder", false, true},
      {"explorer", "Explorer", false, true},
      {"general", "General", false, true},
      {"dreamer", "Dreamer", false, true},
      {"coordinator", "Coordinator", true, true},
      {"worker", "Worker", false, true},
      {"scout", "Scout", false, true},
      {"plugin", "Plugin", false, true},
  };
  std::vector<AgentKindInfo> kinds = ValidAgentKinds();
  // Must stop the test on a mismatch, because the loop below indexes `kinds` up to the size of
  // `want`.
  ASSERT_EQ(kinds.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].kind);
    EXPECT_EQ(kinds[i].Kind, want[i].kind);
    EXPECT_EQ(kinds[i].DisplayName, want[i].display);
    EXPECT_EQ(kinds[i].UserCreatable, want[i].user_creatable);
    EXPECT_EQ(kinds[i].SystemManaged, want[i].system_managed);
    EXPECT_TRUE(kinds[i].Builtin);
    // ValidAgentKinds leaves the name pool and random name alone, so both must still be at their
    // empty defaults.
    EXPECT_TRUE(kinds[i].NamePool.empty());
    EXPECT_FALSE(kinds[i].RandomName.has_value());
    EXPECT_TRUE(ValidateAgentKind(want[i].kind).has_value());
  }
  // Changing one returned list must not show in the next; a shared list would give "changed" here.
  kinds[0].Kind = "changed";
  EXPECT_EQ(ValidAgentKinds()[0].Kind, "coder") << "each call returns a fresh list";
}

TEST(AgentKindsTest, UnknownKindsAreRefused) {
  // Near misses: wrong letter case, no name at all, and an underscore where "app-builder" has a
  // hyphen.
  const std::pair<std::string, std::string> cases[] = {
      {"Coder", R"(unknown agent kind: "Coder")"},
      {"", R"(unknown agent kind: "")"},
      {"app_builder", R"(unknown agent kind: "app_builder")"},
  };
  for (const auto& [kind, text] : cases) {
    auto st = ValidateAgentKind(kind);
    ASSERT_FALSE(st.has_value()) << kind;
    EXPECT_EQ(st.error().Text(), text);
  }
}

TEST(AgentKindsTest, GeneratedAssetsPath) {
  // A trailing separator, "." and ".." parts must not change the result, and an empty root and "."
  // both give the same relative folder.
  const std::pair<std::string, std::string> cases[] = {
      {"/work/proj", "/work/proj/assets/generated"},
      {"/work/proj/", "/work/proj/assets/generated"},
      {"/work/./other/../proj", "/work/proj/assets/generated"},
      {"", "assets/generated"},
      {".", "assets/generated"},
  };
  for (const auto& [root, want] : cases) EXPECT_EQ(GeneratedAssetsPath(root), want) << root;
}

}  // namespace
}  // namespace quillnest::domain
