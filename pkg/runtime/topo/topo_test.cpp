/*
 * Runs Sort over two tables, one of inputs that can be ordered and one of inputs that must fail.
 * Successful cases compare the whole output, so they pin the order among independent nodes too.
 * Failing cases compare both the code and the full message, which also fixes the node where a
 * reported cycle starts.
 */
#include "pkg/runtime/topo/topo.h"

#include <gtest/gtest.h>

namespace quillnest::topo {
namespace {

using Deps = std::map<std::string, std::vector<std::string>>;

struct OrderCase {
  const char* name;
  std::vector<std::string> nodes;
  Deps deps;
  std::vector<std::string> want;
};

// In the "appended" case b and c are ready at the start, and a joins the queue only once c is
// taken, which gives b, c, a.
TEST(Sort, KeepsInputOrderWhereDependenciesAllow) {
  const OrderCase cases[] = {
      {"empty", {}, {}, {}},
      {"independent", {"a", "b", "c"}, {}, {"a", "b", "c"}},
      {"dependency moves first", {"b", "a"}, {{"b", {"a"}}}, {"a", "b"}},
      {"dependant appended after its dependency", {"a", "b", "c"}, {{"a", {"c"}}}, {"b", "c", "a"}},
      {"duplicate dependency counts twice", {"b", "a"}, {{"b", {"a", "a"}}}, {"a", "b"}},
  };
  for (const OrderCase& c : cases) {
    auto got = Sort(c.nodes, c.deps);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

struct FailCase {
  const char* name;
  std::vector<std::string> nodes;
  Deps deps;
  std::string_view code;
  std::string text;
};

TEST(Sort, ReportsMissingDependenciesAndCycles) {
  const FailCase cases[] = {
      {"self", {"x"}, {{"x", {"x"}}}, kCycleCode, "dependency cycle detected: x \u2192 x"},
      {"three",
       {"a", "b", "c"},
       {{"a", {"b"}}, {"b", {"c"}}, {"c", {"a"}}},
       kCycleCode,
       "dependency cycle detected: a \u2192 b \u2192 c \u2192 a"},
      {"dependant of a cycle left out",
       {"d", "a", "b"},
       {{"d", {"a"}}, {"a", {"b"}}, {"b", {"a"}}},
       kCycleCode,
       "dependency cycle detected: a \u2192 b \u2192 a"},
      {"missing before ordering",
       {"a"},
       {{"a", {"z"}}},
       kMissingCode,
       "dependency \"z\" is missing (required by \"a\")"},
      {"missing from an unknown key",
       {"a"},
       {{"q", {"a", "r"}}},
       kMissingCode,
       "dependency \"r\" is missing (required by \"q\")"},
  };
  for (const FailCase& c : cases) {
    auto got = Sort(c.nodes, c.deps);
    // An ASSERT ends the test here, because reading the error of a successful result would be
    // invalid.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Code(), c.code) << c.name;
    EXPECT_EQ(got.error().Text(), c.text) << c.name;
  }
}

}  // namespace
}  // namespace quillnest::topo
