/*
 * Checks that the stack text begins at the calling function and leaves out CurrentStack itself.
 */
#include "zarvo/diagnostics/stack.h"

#include <gtest/gtest.h>

namespace zarvo::diagnostics {
namespace {

TEST(NativeStack, StartsAtTheCaller) {
  std::string stack = CurrentStack();
  std::string first = stack.substr(0, stack.find('\n'));
  // The first line must carry frame number 0, padded to two places.
  EXPECT_EQ(first.rfind(" 0# ", 0), 0u) << stack;
  EXPECT_NE(first.find("TestBody"), std::string::npos) << stack;
  EXPECT_EQ(stack.find("zarvo::diagnostics::CurrentStack"), std::string::npos) << stack;
}

}  // namespace
}  // namespace zarvo::diagnostics
