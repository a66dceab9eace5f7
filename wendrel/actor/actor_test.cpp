#include "wendrel/actor/actor.h"

#include <memory>

#include <gtest/gtest.h>

#include "wendrel/actor/domain.h"
#include "wendrel/actor/host.h"

namespace wendrel::actor {
namespace {

TEST(Base, HooksSucceedAndTheTypeIsEmpty) {
  struct Empty : Base {};
  ActorPtr actor = std::make_shared<Empty>();
  auto* init = dynamic_cast<Initializable*>(actor.get());
  auto* destroy = dynamic_cast<Destroyable*>(actor.get());
  ASSERT_NE(init, nullptr);
  ASSERT_NE(destroy, nullptr);
  EXPECT_EQ(dynamic_cast<Watcher*>(actor.get()), nullptr);

  EXPECT_TRUE(init->OnInit(nullptr));
  EXPECT_TRUE(actor->OnStart(nullptr));
  EXPECT_TRUE(actor->OnStop(nullptr));
  EXPECT_TRUE(destroy->OnDestroy(nullptr));
  EXPECT_EQ(actor->Type(), "");
}

TEST(Base, HostKeepsTheDefaultHooks) {
  ActorPtr host = std::make_shared<Host>();
  EXPECT_NE(dynamic_cast<Initializable*>(host.get()), nullptr);
  EXPECT_NE(dynamic_cast<Destroyable*>(host.get()), nullptr);
}

TEST(DomainHandle, AbsentOperationsSucceedAndKeepTheName) {
  EXPECT_EQ(DomainHandle().Name(), "");
  EXPECT_TRUE(DomainHandle().Expose());

  const DomainHandle inert("project", nullptr, nullptr);
  EXPECT_EQ(inert.Name(), "project");
  EXPECT_TRUE(inert.Expose());
  EXPECT_TRUE(inert.ExposeChildren());
}

TEST(DomainHandle, RunsEachOperationWithTheName) {
  std::string exposed, scoped;
  const zarvo::base::Error taken("name taken");
  const DomainHandle handle(
      "project",
      [&](std::string_view name) -> zarvo::base::Status {
        exposed = name;
        return std::unexpected(taken);
      },
      [&](std::string_view name) -> zarvo::base::Status {
        scoped = name;
        return {};
      });
  auto st = handle.Expose();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(taken));
  EXPECT_EQ(exposed, "project");
  EXPECT_TRUE(handle.ExposeChildren());
  EXPECT_EQ(scoped, "project");
}

}  // namespace
}  // namespace wendrel::actor
