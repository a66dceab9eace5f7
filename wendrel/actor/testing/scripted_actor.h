// An actor whose lifecycle hooks a test scripts, for the tests of the cell
// engine and of the container alike.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "wendrel/actor/actor.h"
#include "wendrel/actor/context.h"
#include "wendrel/concurrency/testing/sync.h"
#include "zarvo/base/error.h"

namespace wendrel::actor::testing {

// Each hook is journaled as "<name> <Hook>" before it runs; a hook left
// empty succeeds.
class ScriptedActor : public Base {
 public:
  using Hook = std::function<zarvo::base::Status(const ContextPtr&)>;

  ScriptedActor(std::string name, std::shared_ptr<concurrency::testing::Journal> journal)
      : name_(std::move(name)), journal_(std::move(journal)) {}

  Hook on_init, on_start, on_stop, on_destroy;

  zarvo::base::Status OnInit(const ContextPtr& ctx) override { return Run("OnInit", on_init, ctx); }
  zarvo::base::Status OnStart(const ContextPtr& ctx) override { return Run("OnStart", on_start, ctx); }
  zarvo::base::Status OnStop(const ContextPtr& ctx) override { return Run("OnStop", on_stop, ctx); }
  zarvo::base::Status OnDestroy(const ContextPtr& ctx) override { return Run("OnDestroy", on_destroy, ctx); }
  std::string Type() const override { return "scripted"; }

 private:
  zarvo::base::Status Run(const char* hook, const Hook& fn, const ContextPtr& ctx) {
    journal_->Add(fmt::format("{} {}", name_, hook));
    return fn ? fn(ctx) : zarvo::base::Status();
  }
  const std::string name_;
  const std::shared_ptr<concurrency::testing::Journal> journal_;
};

}  // namespace wendrel::actor::testing
