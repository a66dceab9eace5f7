/*
 * Checks the call id and tool name helpers, mostly with tables of inputs and expected results. The
 * tables pair ordinary ids with the edge cases where the helpers differ: misplaced dots, reserved
 * namespaces and names that merely share a prefix. Loop checks stream the input, so a failure
 * names its case.
 */
#include "wendrel/actor/call_id.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wendrel::actor {
namespace {

TEST(ValidCallID, FollowsTheSegmentSyntax) {
  struct Case {
    std::string_view id;
    bool valid;
  };
  // The rejected ids each break one rule, such as an empty segment, an upper-case letter, a
  // leading digit or a leading underscore. That last rule also makes the runtime's own
  // "_wendrel_.script_reload" an invalid call id.
  const Case cases[] = {
      {"a", true},
      {"project", true},
      {"project.write", true},
      {"svc.v2_api.list_3", true},
      {"", false},
      {".project", false},
      {"project.", false},
      {"project..write", false},
      {"Project.write", false},
      {"project.Write", false},
      {"project-x.write", false},
      {"project.2write", false},
      {"_wendrel_.script_reload", false},
      {"project._write", false},
      {"pro ject", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidCallID(c.id), c.valid) << c.id;
}

TEST(CallIDParts, NameAndFirstSegment) {
  struct Case {
    std::string_view id;
    std::string_view name;
    std::string_view first;
  };
  // With "a.b.c" the two functions use different dots: Name cuts at the last and gives "c",
  // FirstSegment at the first and gives "a". Without a dot, Name returns the whole text but
  // FirstSegment nothing.
  const Case cases[] = {
      {"project.write", "write", "project"}, {"a.b.c", "c", "a"}, {"project", "project", ""}, {".write", "write", ""},
      {"project.", "", "project"},           {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Name(c.id), c.name) << c.id;
    EXPECT_EQ(FirstSegment(c.id), c.first) << c.id;
  }
}

TEST(IsReservedNamespace, MatchesWholeTextOrFirstSegment) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> ns;
  };
  // "apps.list" and "application" guard against a prefix comparison; "project.app" shows that a
  // reserved word counts only in first place.
  const Case cases[] = {
      {"app", "app"},
      {"_wendrel_", "_wendrel_"},
      {"app.status", "app"},
      {"_wendrel_.script_reload", "_wendrel_"},
      {"apps.list", std::nullopt},
      {"application", std::nullopt},
      {"project.app", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(IsReservedNamespace(c.text), c.ns) << c.text;
}

TEST(ServiceNameFor, PicksTheDomainEqualToTheFirstSegment) {
  const std::vector<std::string> domains{"fs", "project"};
  EXPECT_EQ(ServiceNameFor(domains, "project.write"), "project");
  EXPECT_EQ(ServiceNameFor(domains, "fs.read.all"), "fs");
  // "projects" merely starts with the domain "project"; the segment has to be equal.
  EXPECT_EQ(ServiceNameFor(domains, "projects.list"), "");
  // The id equals a domain, but without a dot it has no first segment to look up.
  EXPECT_EQ(ServiceNameFor(domains, "project"), "");
  EXPECT_EQ(ServiceNameFor(domains, ".project"), "");
  EXPECT_EQ(ServiceNameFor({}, "project.write"), "");
}

TEST(ValidateToolName, AcceptsOnlyTheToolAlphabet) {
  EXPECT_TRUE(ValidateToolName("read_file-v2"));
  // Upper case is allowed here, unlike in a call id segment.
  EXPECT_TRUE(ValidateToolName("X"));

  auto empty = ValidateToolName("");
  // ASSERT leaves the test on failure, so error() is not read from a successful status.
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(kErrEmptyToolName));
  EXPECT_EQ(empty.error().Text(), "tool name cannot be empty");

  auto blank = ValidateToolName("read file");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(),
            "tool name \"read file\" contains invalid characters; only [a-zA-Z0-9_-] are allowed");
  EXPECT_FALSE(ValidateToolName("fs.read"));
}

}  // namespace
}  // namespace wendrel::actor
