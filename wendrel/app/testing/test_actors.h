// What the container's tests share: actors whose hooks a test scripts, a
// journal of what they did, a gate to hold them, a gateway stand-in and a
// helper that runs a container on a task and ends it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "wendrel/actor/actor.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/planner.h"
#include "wendrel/actor/props.h"
#include "wendrel/actor/testing/scripted_actor.h"
#include "wendrel/app/app.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/concurrency/testing/sync.h"
#include "wendrel/invoke/call.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::app::testing {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;

using actor::testing::ScriptedActor;
using concurrency::testing::Eventually;
using concurrency::testing::Gate;
using concurrency::testing::Journal;
using concurrency::testing::kSafety;

struct Greeting {
  std::string Name;
};
ZARVO_RECORD(Greeting, "apptest", ZARVO_FIELD(Name, "Name", R"(json:"name")"));

// Who called, as a handler saw it.
struct Who {
  std::string Caller;
  std::string Role;
};
ZARVO_RECORD(Who, "apptest", ZARVO_FIELD(Caller, "Caller", R"(json:"caller")"),
             ZARVO_FIELD(Role, "Role", R"(json:"role")"));

// Spawn properties of a scripted actor; `setup` scripts each new value.
inline actor::Props Scripted(std::string name, std::shared_ptr<Journal> journal,
                             std::function<void(ScriptedActor&)> setup = {}) {
  return actor::Props([name = std::move(name), journal = std::move(journal), setup = std::move(setup)] {
    auto a = std::make_shared<ScriptedActor>(name, journal);
    if (setup) setup(*a);
    return a;
  });
}

// Registers a handler, failing the test when the table refuses it.
inline void MustRegister(const actor::ContextPtr& ctx, std::string_view call_id, actor::Handler handler,
                         const actor::RegisterOptions& options = {}) {
  zb::Status st = ctx->Register(call_id, std::move(handler), options);
  EXPECT_TRUE(st) << call_id << ": " << st.error().Text();
}

// A handler answering who called it.
inline zb::Result<Who> WhoCalled(const actor::PureContextPtr& ctx) {
  actor::RefPtr caller = ctx->Caller();
  return Who{caller ? caller->ID().String() : std::string(), ctx->Identity().Role.Text()};
}

// The gateway as boot sees it: Run records what it found and serves until
// the run context ends.
class FakeGateway final : public app::GatewayServer {
 public:
  explicit FakeGateway(App& host) : host_(host) {}
  zb::Status Run(const concurrency::ContextPtr& ctx) override {
    registry_frozen_ = host_.Resources()->Frozen();
    ready_.Notify();
    ctx->Done().Wait();
    return {};
  }
  concurrency::Signal Ready() const override { return ready_; }
  bool RegistryFrozenAtStart() const { return registry_frozen_; }

 private:
  App& host_;
  const concurrency::Signal ready_;
  std::atomic<bool> registry_frozen_{false};
};

inline Option WithFakeGateway() {
  return WithGateway([](App& host, const Config&) -> zb::Result<std::shared_ptr<app::GatewayServer>> {
    return std::make_shared<FakeGateway>(host);
  });
}

// A remote transport that records what is sent and delivers what a test
// pushes.
class RecordingTransport final : public Transport {
 public:
  zb::Status Close() override {
    incoming_->Close();
    return {};
  }
  std::shared_ptr<concurrency::BoundedQueue<message::Frame>> Receive() override { return incoming_; }
  zb::Status Send(message::Frame frame) override {
    {
      std::lock_guard lk(mu_);
      sent_.push_back(std::move(frame));
    }
    cv_.notify_all();
    return {};
  }
  void Push(message::Frame frame) { incoming_->Push(std::move(frame)); }
  std::vector<message::Frame> Sent() const {
    std::lock_guard lk(mu_);
    return sent_;
  }
  // The first frame sent that matches, waiting for it.
  std::optional<message::Frame> Await(const std::function<bool(const message::Frame&)>& match) {
    std::unique_lock lk(mu_);
    std::optional<message::Frame> found;
    cv_.wait_for(lk, kSafety, [&] {
      for (const message::Frame& f : sent_) {
        if (match(f)) {
          found = f;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  const std::shared_ptr<concurrency::BoundedQueue<message::Frame>> incoming_ =
      std::make_shared<concurrency::BoundedQueue<message::Frame>>(64);
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<message::Frame> sent_;
};

// Runs a container's Run on a task and ends it.
class Running {
 public:
  explicit Running(std::shared_ptr<App> app, concurrency::Runner* runner = nullptr,
                   concurrency::ContextPtr ctx = concurrency::Background())
      : app_(std::move(app)) {
    concurrency::Runner& r = runner ? *runner : concurrency::DefaultRunner();
    r.Go([app = app_, ctx, result = result_, done = done_] {
      zb::Status st = app->Run(ctx);
      {
        std::lock_guard lk(result->mu);
        result->status = st;
      }
      done.Notify();
    });
  }
  ~Running() { (void)Stop(); }

  // Shuts the container down and waits for Run; Run's result.
  zb::Status Stop() {
    (void)app_->Shutdown(concurrency::Background());
    return Wait();
  }
  zb::Status Wait() {
    EXPECT_TRUE(done_.WaitFor(kSafety));
    std::lock_guard lk(result_->mu);
    return result_->status;
  }
  concurrency::Signal Done() const { return done_; }

 private:
  struct Result {
    std::mutex mu;
    zb::Status status;
  };
  std::shared_ptr<App> app_;
  std::shared_ptr<Result> result_ = std::make_shared<Result>();
  concurrency::Signal done_;
};

// A container built from `options` (with namespace "qn" and the fake
// gateway) and run until the object goes; ready once boot is over.
struct Booted {
  explicit Booted(std::vector<Option> options, concurrency::Runner* runner = nullptr) {
    options.insert(options.begin(), WithNamespace("qn"));
    options.push_back(WithFakeGateway());
    zb::Result<std::shared_ptr<App>> made = New(options);
    EXPECT_TRUE(made) << made.error().Text();
    app = *made;
    run = std::make_unique<Running>(app, runner);
    EXPECT_TRUE(app->GatewayServer()->Ready().WaitFor(kSafety));
  }
  std::shared_ptr<App> app;
  std::unique_ptr<Running> run;
};

}  // namespace wendrel::app::testing
