// What the benchmark programs share to run actors in a real container: a
// gateway that serves nothing (its readiness only tells that boot is over),
// and a container started on a thread of its own.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "wendrel/actor/logger.h"
#include "wendrel/app/app.h"
#include "wendrel/app/options.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/signal.h"
#include "zarvo/base/error.h"

namespace quillnest::bench {

// Ready as soon as it runs; ends with the container.
class NoGateway final : public wendrel::app::GatewayServer {
 public:
  zarvo::base::Status Run(const wendrel::concurrency::ContextPtr& ctx) override {
    ready_.Notify();
    ctx->Done().Wait();
    return {};
  }
  wendrel::concurrency::Signal Ready() const override { return ready_; }

 private:
  const wendrel::concurrency::Signal ready_;
};

inline wendrel::app::Option WithNoGateway() {
  return wendrel::app::WithGateway(
      [](wendrel::app::App&,
         const wendrel::app::Config&) -> zarvo::base::Result<std::shared_ptr<wendrel::app::GatewayServer>> {
        return std::make_shared<NoGateway>();
      });
}

// Drops every log line, so that logging is not part of a figure.
inline wendrel::app::Option WithoutLogs() {
  return wendrel::app::WithLogHook(
      [](std::string_view, std::string_view, std::string_view, const wendrel::actor::LogFields&) {},
      [](std::string_view) { return false; });
}

// A container in namespace "qn" with `options` and no gateway, running on a
// detached thread (it lives to the end of the program, as the benchmarks'
// shared environments do) and booted: Run's readiness has been seen.
inline zarvo::base::Result<std::shared_ptr<wendrel::app::App>> RunInBackground(
    std::vector<wendrel::app::Option> options) {
  options.insert(options.begin(), wendrel::app::WithNamespace("qn"));
  options.push_back(WithNoGateway());
  auto made = wendrel::app::New(std::move(options));
  if (!made) return made;
  std::shared_ptr<wendrel::app::App> app = *made;
  std::thread([app] { (void)app->Run(wendrel::concurrency::Background()); }).detach();
  (void)app->GatewayServer()->Ready().WaitFor(std::chrono::seconds(30));
  return app;
}

}  // namespace quillnest::bench
