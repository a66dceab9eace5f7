// The cross-app calls read out of a cell's handler table.
#include "wendrel/app/cross_app.h"

#include <gtest/gtest.h>

#include "wendrel/actor/testing/records.h"
#include "wendrel/internal/handler/table.h"

namespace wendrel::app {
namespace {

using actor::testing::TestReq;
using actor::testing::TestResp;

// The handler's types matter here and its answer does not, as no test calls it.
actor::Handler Echo() {
  return actor::Handler([](actor::PureContextPtr, TestReq) { return TestResp{}; });
}

TEST(CrossAppCallables, OnlyTheCrossAppCallsInCallIDOrder) {
  auto table = internal::handler::NewTable();
  const actor::RegisterOption cross = [](actor::RegCfg& cfg) { cfg.cross_app = true; };
  // Registered as b before a, so the expected order a, b can come only from sorting.
  ASSERT_TRUE(table->Register("svc.b", Echo(), {cross}));
  ASSERT_TRUE(table->Register("svc.a", Echo(), {cross}));
  // Has no cross-app option, so it must be left out although its handler is the same.
  ASSERT_TRUE(table->Register("svc.c", Echo()));
  std::vector<std::string> ids;
  for (const CrossAppCallable& c : CrossAppCallables(table)) ids.push_back(c.CallID);
  EXPECT_EQ(ids, (std::vector<std::string>{"svc.a", "svc.b"}));
  EXPECT_TRUE(CrossAppCallables(nullptr).empty());
}

}  // namespace
}  // namespace wendrel::app
