/*
 * Checks the name rule on good and bad strings, then takes one registry through registering,
 * listing, removing and registering again. That second test is a single sequence: each step relies
 * on the names left by the steps before it.
 */
#include "wendrel/service/registry.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace wendrel::service {
namespace {

using ::testing::ElementsAre;

// Only its identity matters: the registry stores and returns references without calling them.
class StubRef final : public actor::Ref {
 public:
  id::ActorID ID() const override { return {}; }
  zarvo::base::Result<actor::CallPtr> Invoke(const concurrency::ContextPtr&, std::string_view,
                                             const zarvo::schema::Any&,
                                             const std::vector<message::Headers>&) const override {
    return zarvo::base::Fail("stub");
  }
  std::optional<std::string> Service() const override { return std::nullopt; }
};

TEST(ServiceName, Validation) {
  for (const char* bad :
       {"", "Project", "pRoject", "1project", "-project", "_project", "project.files", "proj ect", "projé"}) {
    EXPECT_FALSE(ValidName(bad)) << bad;
  }
  // "a-_9" shows that separators and digits may follow the first letter in any mix.
  for (const char* good : {"p", "project", "ai-aggregator", "file_store", "v2", "a-_9"}) {
    EXPECT_TRUE(ValidName(good)) << good;
  }
}

TEST(Registry, RegisterLookupUnregister) {
  auto reg = NewRegistry();
  auto ref = std::make_shared<StubRef>();
  EXPECT_THAT(reg->Names(), ElementsAre());
  EXPECT_EQ(reg->Lookup("project"), nullptr);

  auto bad = reg->Register("Project", ref);
  // Must stop the test on an unexpected success, because the next lines read the error.
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(kErrInvalidName));
  EXPECT_EQ(bad.error().Text(), "wendrel/service: invalid name");

  ASSERT_TRUE(reg->Register("project", ref).has_value());
  EXPECT_EQ(reg->Lookup("project"), ref);
  auto again = reg->Register("project", ref);  // same reference still refused
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(kErrNameTaken));
  EXPECT_EQ(again.error().Text(), "wendrel/service: name already taken");

  ASSERT_TRUE(reg->Register("aiaggregator", ref).has_value());
  ASSERT_TRUE(reg->Register("files", ref).has_value());
  // Registered in the order project, aiaggregator, files, so this passes only when the list is
  // sorted.
  EXPECT_THAT(reg->Names(), ElementsAre("aiaggregator", "files", "project"));

  reg->Unregister("project");
  reg->Unregister("unknown");
  EXPECT_EQ(reg->Lookup("project"), nullptr);
  // Succeeds only if removal really freed the name, since a present name is refused whatever the
  // reference.
  EXPECT_TRUE(reg->Register("project", std::make_shared<StubRef>()).has_value());
}

}  // namespace
}  // namespace wendrel::service
