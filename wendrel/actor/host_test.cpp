/*
 * Runs a Host against a strict mock context, where a call without a matching expectation fails the
 * test, so each test fixes exactly what OnStart may register. TwoOfEach supplies the shared
 * definition, and individual tests alter it or make one registration fail. The last test needs no
 * context, since it looks only at the stored definition.
 */
#include "wendrel/actor/host.h"

#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wendrel/actor/testing/mock_context.h"

namespace wendrel::actor {
namespace {

using ::testing::_;
using ::testing::InSequence;
using testing::MockContext;
using ::testing::Return;
using ::testing::StrictMock;

// Returns a new object each time, so a test may change its copy without affecting the others.
std::shared_ptr<Definition> TwoOfEach() {
  auto def = std::make_shared<Definition>();
  def->Namespace = "notes";
  def->Components = {{"store", 130, std::string("empty")}, {"stats", 131, {}}};
  def->Handlers = {{"notes.add", kStateful, "add()", {}},
                   {"notes.list", kStateless, "list()", std::string("compiled")}};
  return def;
}

TEST(Host, WithoutDefinitionRegistersNothing) {
  auto ctx = std::make_shared<StrictMock<MockContext>>();
  Host host;
  EXPECT_EQ(host.Definition(), nullptr);
  EXPECT_TRUE(host.OnStart(ctx));
  EXPECT_TRUE(host.OnStop(ctx));
  EXPECT_EQ(host.Type(), "");
}

TEST(Host, AttachesComponentsThenRegistersScriptsInOrder) {
  auto ctx = std::make_shared<StrictMock<MockContext>>();
  Host host;
  host.SetDefinition(TwoOfEach());
  {
    // Expectations created in this scope must be met in the order written: both components first,
    // then both scripts.
    InSequence order;
    // Host passes three arguments; the fourth, the options, is expected to arrive empty.
    EXPECT_CALL(*ctx, AttachComponent("store", 130u, _, _))
        .WillOnce([](auto, auto, const zarvo::schema::Any& initial, const RegisterOptions& options) {
          EXPECT_EQ(*initial.Get<std::string>(), "empty");
          EXPECT_TRUE(options.empty());
          return zarvo::base::Status();
        });
    EXPECT_CALL(*ctx, AttachComponent("stats", 131u, _, _)).WillOnce(Return(zarvo::base::Status()));
    EXPECT_CALL(*ctx, RegisterScript("notes.add", "add()", kStateful, _)).WillOnce(Return(zarvo::base::Status()));
    EXPECT_CALL(*ctx, RegisterScript("notes.list", "list()", kStateless, _)).WillOnce(Return(zarvo::base::Status()));
  }
  EXPECT_TRUE(host.OnStart(ctx));
}

TEST(Host, StopsAtTheFirstFailingRegistration) {
  auto ctx = std::make_shared<StrictMock<MockContext>>();
  Host host;
  host.SetDefinition(TwoOfEach());
  const zarvo::base::Error refused("refused");
  // Both components attach before the first script is refused. No expectation exists for
  // notes.list, so going on after the failure would break the strict mock.
  EXPECT_CALL(*ctx, AttachComponent(_, _, _, _)).Times(2).WillRepeatedly(Return(zarvo::base::Status()));
  EXPECT_CALL(*ctx, RegisterScript("notes.add", _, _, _))
      .WillOnce(Return(zarvo::base::Status(std::unexpected(refused))));
  auto st = host.OnStart(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(refused));
}

TEST(Host, InvalidDefinitionFailsBeforeAnyRegistration) {
  auto ctx = std::make_shared<StrictMock<MockContext>>();
  Host host;
  auto def = TwoOfEach();
  // This one change makes the definition invalid. The mock has no expectations, so the test also
  // shows that validation comes before the first attach.
  def->Namespace = "app";
  host.SetDefinition(def);
  auto st = host.OnStart(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Code(), kCodeDefinitionInvalid);
}

TEST(Host, SetDefinitionReplacesTheDefinition) {
  Host host;
  auto first = TwoOfEach();
  host.SetDefinition(first);
  // Compares pointers: the host hands back the same object, not a copy of the definition.
  EXPECT_EQ(host.Definition(), first);
  host.SetDefinition(nullptr);
  EXPECT_EQ(host.Definition(), nullptr);
}

}  // namespace
}  // namespace wendrel::actor
