// The fixture of the tests that run an agent as the child of a fake project
// whose wiki works on the real card store (plans, goal cards, workflow
// plans): the project is started first, then the agent ("coder") under it,
// and the session parts those tests read are read under the session lock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/actor/agent/agent.h"
#include "pkg/actor/agent/testing/agent_fixture.h"
#include "pkg/actor/agent/testing/wiki_project.h"
#include "pkg/persist/testing/refusing_store.h"
#include "wendrel/app/testing/test_actors.h"

namespace quillnest::agent::testing {

class WikiAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c.SpawnScripted("project", [w = wiki](const wendrel::actor::ContextPtr& ctx) { return w->Register(ctx); });
    ASSERT_TRUE(wendrel::app::testing::Eventually([&] { return wiki->Context() != nullptr; }));
    c.SpawnUnder(wiki->Context());
    c.Spawn("coder", [r = refuse](Actor::Config& cfg) {
      cfg.store = std::make_shared<persist::testing::RefusingStore>(cfg.store, r, std::string(kReadOnly));
    });
  }

  session::PlanState Plan() {
    return c.Agent()->Session().Read(
        [](const session::SessionRecord&, const session::DocumentState& doc) { return doc.plan; });
  }
  domain::RawSession Raw() {
    return c.Agent()->Session().Read(
        [](const session::SessionRecord& rec, const session::DocumentState&) { return rec.Raw(); });
  }

  static constexpr std::string_view kReadOnly = "write agent document: Read-only file system";
  // Set, the agent's store refuses every save.
  std::shared_ptr<std::atomic<bool>> refuse = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<WikiProject> wiki = std::make_shared<WikiProject>();
  context::testing::AgentContainer c{/*with_manager=*/true};
};

}  // namespace quillnest::agent::testing
