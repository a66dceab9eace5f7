// What the tests of the agent's own registered calls share: the real agent in
// a running container, called as a gateway client calls it. Its members are
// compiled once, in this library.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/agent/agent.h"
#include "pkg/actor/agent/agent_start.h"
#include "pkg/actor/agent/testing/client_call.h"
#include "pkg/domain/gen/agent.h"
#include "wendrel/app/app.h"
#include "wendrel/concurrency/testing/fake_clock.h"

namespace wendrel::app::testing {
struct Booted;
}  // namespace wendrel::app::testing

namespace quillnest::agent::testing {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// A running agent beside a fake workspace and the fake services a test
// adds before spawning it.
class CallsContainer {
 public:
  using OnStart = std::function<zb::Status(const wa::ContextPtr&)>;

  CallsContainer();
  ~CallsContainer();
  CallsContainer(const CallsContainer&) = delete;
  CallsContainer& operator=(const CallsContainer&) = delete;

  void AddService(std::string name, OnStart on_start);

  void Spawn(Actor::Config config);

  template <class Resp>
  zb::Result<Resp> Call(std::string_view call_id, const zs::Any& payload = zs::Any()) {
    return ClientCall<Resp>(App(), session_, ref_, call_id, payload);
  }

  Actor& Agent() { return *agent_; }
  wendrel::app::App& App();
  wc::testing::FakeClock& Clock() { return *clock_; }

 private:
  std::shared_ptr<wc::testing::FakeClock> clock_ = std::make_shared<wc::testing::FakeClock>();
  std::unique_ptr<wendrel::app::testing::Booted> booted_;
  std::vector<wa::RefPtr> services_;
  wa::RefPtr session_, ref_;
  std::shared_ptr<Actor> agent_;
};

}  // namespace quillnest::agent::testing
