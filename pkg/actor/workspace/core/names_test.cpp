/*
 * Runs pairs of operation and name through ValidateNameSegment and compares the whole error text,
 * with an empty string standing for acceptance.
 */
#include "pkg/actor/workspace/core/names.h"

#include <string>

#include <gtest/gtest.h>

namespace quillnest::workspace {
namespace {

using zarvo::base::Status;

TEST(AgentRulesTest, NameSegments) {
  // The row with both a backslash and '#' pins the order of the checks; its expected text doubles
  // the backslash because the name is quoted.
  const struct {
    std::string op;
    std::string name;
    std::string error;  // empty when accepted
  } cases[] = {
      {"workspace.mount", "  ", "workspace.mount name is empty"},
      {"workspace.mount", "", "workspace.mount name is empty"},
      {"workspace.create_agent", "a\\b#c", R"(workspace.create_agent name "a\\b#c" contains invalid character)"},
      {"workspace.create_agent", "a/b", R"(workspace.create_agent name "a/b" contains invalid character)"},
      {"workspace.clone_agent", " x#1", R"(workspace.clone_agent name " x#1" contains reserved '#' character)"},
      {"workspace.mount", "Byte Duck", ""},
  };
  for (const auto& c : cases) {
    Status st = ValidateNameSegment(c.op, c.name);
    // error() is read only when the status failed.
    EXPECT_EQ(st ? std::string() : st.error().Text(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace quillnest::workspace
