// The version rule and the link-time build information.
#include "pkg/version/buildinfo.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quillnest::version {
namespace {

TEST(BuildInfoTest, VersionRule) {
  struct Case {
    std::string env, file, want;
  };
  const std::vector<Case> cases = {
      {" 1.2.3 ", "9.9.9", "1.2.3"},  // the variable wins, trimmed
      {"", "", "dev"},                // neither
      {"", "\n", "dev"},              // an empty file counts as absent
      {"", " 2.0.0\n", "2.0.0"},
      {"   ", "2.0.0", ""},  // only white space is not empty: the empty text
  };
  for (const Case& c : cases) EXPECT_EQ(ReadVersion(c.env, c.file), c.want) << c.env << "|" << c.file;
}

TEST(BuildInfoTest, BuildTypeTestsAgreeWithTheType) {
  const Info& info = Get();
  EXPECT_EQ(&info, &Get());
  EXPECT_EQ(IsDev(), info.BuildType == "dev");
  EXPECT_EQ(IsBeta(), info.BuildType == "beta");
  EXPECT_EQ(IsRelease(), info.BuildType == "release");
  EXPECT_FALSE(info.PublicVersion.empty());
  EXPECT_FALSE(info.Channel.empty());
}

TEST(BuildInfoTest, TheLocalVersionFollowsTheSameRuleOnce) {
  EXPECT_EQ(LocalVersion(), Get().Version);
  ::setenv("QUILLNEST_VERSION", "changed-later", 1);
  EXPECT_EQ(LocalVersion(), Get().Version);
  ::unsetenv("QUILLNEST_VERSION");
}

}  // namespace
}  // namespace quillnest::version
