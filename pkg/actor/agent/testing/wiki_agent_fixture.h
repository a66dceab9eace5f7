// The fixture of the tests that run an agent as the child of a fake project
// whose wiki works on the real card store (plans, goal cards, workflow
// plans): the project is started first, then the agent ("coder") under it,
// and the session parts those tests read are read under the session lock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "pkg/actor/agent/agent.h"
#include "pkg/actor/agent/testing/agent_fixture.h"
#include "pkg/actor/agent/testing/wiki_project.h"
#include "wendrel/app/testing/test_actors.h"

namespace quillnest::agent::testing {

class WikiAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c.SpawnScripted("project", [w = wiki](const wendrel::actor::ContextPtr& ctx) { return w->Register(ctx); });
    ASSERT_TRUE(wendrel::app::testing::Eventually([&] { return wiki->Context() != nullptr; }));
    c.SpawnUnder(wiki->Context());
    c.Spawn("coder");
  }

  session::PlanState Plan() {
    std::lock_guard lock(c.Agent()->Session().Mutex());
    return c.Agent()->Session().Document().plan;
  }
  domain::RawSession Raw() {
    std::lock_guard lock(c.Agent()->Session().Mutex());
    return c.Agent()->Session().Record().Raw();
  }

  std::shared_ptr<WikiProject> wiki = std::make_shared<WikiProject>();
  context::testing::AgentContainer c{/*with_manager=*/true};
};

}  // namespace quillnest::agent::testing
