/*
 * Checks that identity, payloads and codes stay reachable through wrapping, and that Result holds
 * either a value or an error.
 */
#include "zarvo/base/error.h"

#include <gtest/gtest.h>

namespace zarvo::base {
namespace {

const Error kSentinel("pkg: fixed failure");

struct CodeDetail : ErrorDetail {
  int value = 7;
};

TEST(Error, IsFollowsTheCauseChainByIdentity) {
  Error wrapped = Error::Prefix("project.read", kSentinel);
  // `wrapped` serves twice: as the cause to link and, through the formatter, as text.
  Error twice = Wrapf(wrapped, "outer: {}", wrapped);
  EXPECT_EQ(twice.Text(), "outer: project.read: pkg: fixed failure");
  EXPECT_TRUE(twice.Is(kSentinel));
  EXPECT_TRUE(twice.Is(wrapped));
  // Same text, different origin: not the sentinel.
  EXPECT_FALSE(Error("pkg: fixed failure").Is(kSentinel));
  // The walk runs from wrapper to cause, never back.
  EXPECT_FALSE(kSentinel.Is(twice));
}

TEST(Error, DetailAndCodeTravelWithTheError) {
  Error e = Error("bad", "wendrel.x").WithDetail(std::make_shared<CodeDetail>());
  Error outer = Error::Prefix("call", e);
  ASSERT_NE(outer.As<CodeDetail>(), nullptr);
  EXPECT_EQ(outer.As<CodeDetail>()->value, 7);
  // Prefix() leaves the outer code empty, so the code is read from the cause, whereas As()
  // searches the chain itself.
  EXPECT_EQ(outer.Cause()->Code(), "wendrel.x");
  EXPECT_EQ(fmt::format("{}", outer), "call: bad");
}

TEST(Error, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return Fail("odd");
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  EXPECT_EQ(half(3).error().Text(), "odd");
}

}  // namespace
}  // namespace zarvo::base
