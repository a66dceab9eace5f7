#include "wendrel/actor/forwarding_context.h"

#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wendrel/actor/testing/mock_context.h"

namespace wendrel::actor {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using testing::MockContext;
using ::testing::Return;
using ::testing::StrictMock;
using zarvo::base::Status;

// A wrapper in the way a turn wraps its actor's context: its own lifecycle,
// everything else from the actor.
class TurnContext : public ForwardingContext {
 public:
  TurnContext(ContextPtr inner, concurrency::ContextPtr lifecycle)
      : ForwardingContext(std::move(inner)), lifecycle_(std::move(lifecycle)) {}
  concurrency::ContextPtr Lifecycle() override { return lifecycle_; }

 private:
  concurrency::ContextPtr lifecycle_;
};

TEST(ForwardingContext, OverridesReplaceAndEverythingElseForwards) {
  auto inner = std::make_shared<StrictMock<MockContext>>();
  auto [turn_life, cancel] = concurrency::WithCancel(nullptr);
  ContextPtr ctx = std::make_shared<TurnContext>(inner, turn_life);

  EXPECT_EQ(ctx->Lifecycle(), turn_life);

  EXPECT_CALL(*inner, CallID()).WillOnce(Return("notes.add"));
  EXPECT_EQ(ctx->CallID(), "notes.add");

  id::Identity caller{id::IdentityKind::kToken, "alice", id::Role("user")};
  EXPECT_CALL(*inner, Identity()).WillOnce(Return(caller));
  EXPECT_EQ(ctx->Identity(), caller);

  EXPECT_CALL(*inner, Register("notes.add", _, _))
      .WillOnce([](std::string_view, Handler h, const RegisterOptions& options) {
        EXPECT_EQ(h.Mode(), kStateful);
        EXPECT_EQ(ResolveLoop(options), "io");
        return Status();
      });
  EXPECT_TRUE(ctx->Register("notes.add", [](ContextPtr) {}, {WithLoop("io")}));

  EXPECT_CALL(*inner, RegisterScript("notes.list", "list()", kStateless, _)).WillOnce(Return(Status()));
  EXPECT_TRUE(ctx->RegisterScript("notes.list", "list()", kStateless));

  RefPtr target;
  EXPECT_CALL(*inner, Watch(target, ElementsAre(WatchKind::kTerminated, WatchKind::kStopped)))
      .WillOnce(Return(Status()));
  EXPECT_TRUE(ctx->Watch(target, {WatchKind::kTerminated, WatchKind::kStopped}));

  const zarvo::base::Error refused("refused");
  EXPECT_CALL(*inner, Spawn(_, "worker")).WillOnce(Return(std::unexpected(refused)));
  auto spawned = ctx->Spawn(Props(), "worker");
  ASSERT_FALSE(spawned);
  EXPECT_TRUE(spawned.error().Is(refused));

  // A wrapper that kept the failed mark to itself would leave its actor
  // serving on a state it could not load.
  EXPECT_CALL(*inner, MarkFailed(_, _)).WillOnce([](const zarvo::base::Error& cause, const OwnedTargets& owns) {
    EXPECT_EQ(cause.Text(), "notes: cannot start: notes.json cannot be read");
    EXPECT_EQ(owns.Namespaces, std::vector<std::string>{"note"});
    return Status();
  });
  EXPECT_TRUE(ctx->MarkFailed(zarvo::base::Error("notes: cannot start: notes.json cannot be read"), {{"note"}}));

  EXPECT_CALL(*inner, RegisterDomain("notes")).WillOnce(Return(DomainHandle("notes", nullptr, nullptr)));
  EXPECT_EQ(ctx->RegisterDomain("notes").Name(), "notes");

  EXPECT_CALL(*inner, EmitEvent("changed", _)).WillOnce([](std::string_view, const zarvo::schema::Any& payload) {
    EXPECT_EQ(*payload.Get<std::string>(), "x");
    return Status();
  });
  EXPECT_TRUE(ctx->EmitEvent("changed", std::string("x")));
  cancel();
}

}  // namespace
}  // namespace wendrel::actor
