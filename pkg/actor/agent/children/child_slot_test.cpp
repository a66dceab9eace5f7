// Which slots a child of each kind tries, and how children are named.
#include "pkg/actor/agent/children/child_slot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <string>

namespace quillnest::agent::children {
namespace {

TEST(ChildSlotOrderTest, EachKindTriesItsSlotsInOrder) {
  using S = SlotName;
  struct Case {
    std::string kind;
    std::vector<SlotName> want;
  };
  for (const Case& c : std::vector<Case>{
           {"dreamer", {S::kFast, S::kPrimary}},
           {"explorer", {S::kFast, S::kPrimary}},
           {"scout", {S::kFast, S::kPrimary}},
           {"reviewer", {S::kReview, S::kFast, S::kPrimary}},
           {"general", {S::kExecution, S::kPrimary, S::kFast}},
           {"coder", {S::kExecution, S::kPrimary, S::kFast}},
           {"Explorer", {S::kExecution, S::kPrimary, S::kFast}},
       }) {
    EXPECT_EQ(ChildSlotOrder(c.kind), c.want) << c.kind;
  }
}

TEST(ChildNamesTest, ExplorersFromTheirTableEveryOtherKindFromTheGeneralOne) {
  const auto in = [](const std::array<std::string_view, 30>& table, const std::string& name) {
    return std::find(table.begin(), table.end(), name) != table.end();
  };
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(in(kExplorerNames, PickChildDisplayName("explorer")));
    EXPECT_TRUE(in(kGeneralNames, PickChildDisplayName("reviewer")));
    EXPECT_TRUE(in(kGeneralNames, PickChildDisplayName("")));
  }
  EXPECT_EQ(ChildSpawnName(kDreamNamePrefix, 1, "memory-sleep"), "dream-1-memory-sleep");
  EXPECT_EQ(ChildSpawnName(kDreamNamePrefix, 2, "memory-sleep"), "dream-2-memory-sleep");
}

// The page shows a generated name in the user's language: it recognises
// one by its two words, and its catalogues name each word. Its fixture
// (child_names.json beside the page's unit tests) is the two tables as
// they are here, so a word added here fails this test until the fixture is
// made again (QN_WRITE_PAGE_FIXTURES=1), and then fails the page's test
// until both catalogues name it.
std::string NamesFixture() {
  const auto table = [](std::string_view kind, std::span<const std::string_view> names) {
    std::string out = "  \"" + std::string(kind) + "\": [\n";
    for (std::size_t i = 0; i < names.size(); ++i) {
      out += "    \"" + std::string(names[i]) + (i + 1 < names.size() ? "\",\n" : "\"\n");
    }
    return out + "  ]";
  };
  return "{\n" + table("explorer", kExplorerNames) + ",\n" + table("general", kGeneralNames) + "\n}\n";
}

TEST(ChildNamesTest, PageNameFixtureIsTheNameTables) {
  for (const auto& table :
       {std::span<const std::string_view>(kExplorerNames), std::span<const std::string_view>(kGeneralNames)}) {
    for (std::string_view name : table) {
      // Two words of letters: the page splits a name at its one space.
      const std::size_t space = name.find(' ');
      ASSERT_NE(space, std::string_view::npos) << name;
      EXPECT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz "), std::string_view::npos)
          << name;
      EXPECT_EQ(name.find(' ', space + 1), std::string_view::npos) << name;
    }
  }
  const std::string path = std::string(QN_WEB_TESTDATA) + "/child_names.json";
  const std::string want = NamesFixture();
  if (std::getenv("QN_WRITE_PAGE_FIXTURES") != nullptr) {
    std::ofstream out(path, std::ios::binary);
    out << want;
    ASSERT_TRUE(out) << path;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored, want) << "write the fixtures again: QN_WRITE_PAGE_FIXTURES=1";
}

}  // namespace
}  // namespace quillnest::agent::children
