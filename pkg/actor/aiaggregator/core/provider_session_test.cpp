#include "pkg/actor/aiaggregator/core/provider_session.h"

#include <gtest/gtest.h>

namespace quillnest::aiaggregator {
namespace {

TEST(ProviderSessionTest, AnUnboundSessionCallsNobody) {
  ProviderSession session{llmclient::Registry{}};
  const Result<zarvo::schema::Any> called = session.CallManager("aimanager.any", zarvo::schema::Any());
  ASSERT_FALSE(called);
  EXPECT_EQ(called.error().Text(), "aiaggregator: not started");

  CallableUnit provider_unit;
  provider_unit.ProviderName = "P";
  provider_unit.Model = "m";
  EXPECT_FALSE(session.ResolveUnitToken(provider_unit));
  bool built = false;
  EXPECT_FALSE(session.Open(nullptr, provider_unit, {}, [&] {
    built = true;
    return llmclient::Request{};
  }));
  EXPECT_FALSE(built) << "no request is built without the unit's key";

  // A nested pool's unit has no key to fetch.
  CallableUnit nested;
  nested.AggregatorID = "child";
  const Result<std::string> token = session.ResolveUnitToken(nested);
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "");
}

}  // namespace
}  // namespace quillnest::aiaggregator
