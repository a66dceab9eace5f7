// The actor the agent's tests run their engines as: a scripted actor with a
// planner, spawned in the test's container, whose start context the engine
// uses as the turn's context.
#pragma once

#include <future>
#include <memory>
#include <string>

#include "wendrel/app/testing/test_actors.h"

namespace quillnest::agent::testing {

// Spawns the actor `name` (`on_init`, when given, runs at its init) and
// returns its start context once it has started; null when the spawn fails.
inline wendrel::actor::ContextPtr SpawnPlannerActor(wendrel::app::testing::Booted& b, const std::string& name,
                                                    wendrel::actor::testing::ScriptedActor::Hook on_init = {}) {
  auto started = std::make_shared<std::promise<wendrel::actor::ContextPtr>>();
  auto spawned =
      b.app->Spawn(wendrel::app::testing::Scripted(
                       name, std::make_shared<wendrel::app::testing::Journal>(),
                       [started, on_init](wendrel::actor::testing::ScriptedActor& a) {
                         a.on_init = on_init;
                         a.on_start = [started](const wendrel::actor::ContextPtr& ctx) -> zarvo::base::Status {
                           started->set_value(ctx);
                           return {};
                         };
                       })
                       .WithPlanner(),
                   name);
  if (!spawned) return nullptr;
  return started->get_future().get();
}

}  // namespace quillnest::agent::testing
