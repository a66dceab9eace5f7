/*
 * Checks the starting values of a Props and that its builders work on copies. The second test
 * chains builders from one base, then reads both ends of the chain: the result must carry every
 * change, the base none.
 */
#include "wendrel/actor/props.h"

#include <gtest/gtest.h>

namespace wendrel::actor {
namespace {

TEST(Props, StartsAtZeroBesidesTheFactory) {
  const Props props([] { return std::make_shared<Base>(); });
  // Asserted, so that the test stops here instead of calling a missing factory on the next line.
  ASSERT_TRUE(props.Factory());
  EXPECT_NE(props.Factory()(), nullptr);
  EXPECT_FALSE(props.AsyncStart());
  EXPECT_EQ(props.EventVisibility(), kVisibilityInternal);
  EXPECT_EQ(props.Role(), "");
  EXPECT_FALSE(props.PlanEnabled());
  EXPECT_TRUE(props.ID().IsZero());
}

TEST(Props, BuildersReturnModifiedCopies) {
  const Props base([] { return std::make_shared<Base>(); });
  auto parsed = id::Parse("0123456789abcdef0123456789abcdef");
  // The parsed identifier is dereferenced below, which needs a successful parse.
  ASSERT_TRUE(parsed);

  const Props built =
      base.WithAsyncStart().WithEventVisibility(kVisibilityPublic).WithRole("system").WithPlanner().WithID(*parsed);
  EXPECT_TRUE(built.AsyncStart());
  EXPECT_EQ(built.EventVisibility(), kVisibilityPublic);
  EXPECT_EQ(built.Role(), "system");
  EXPECT_TRUE(built.PlanEnabled());
  EXPECT_EQ(built.ID(), *parsed);
  // No builder in the chain touches the factory, so it must have come along with each copy.
  EXPECT_TRUE(built.Factory());

  EXPECT_FALSE(base.AsyncStart());
  EXPECT_EQ(base.EventVisibility(), kVisibilityInternal);
  EXPECT_EQ(base.Role(), "");
  EXPECT_FALSE(base.PlanEnabled());
  EXPECT_TRUE(base.ID().IsZero());
}

}  // namespace
}  // namespace wendrel::actor
