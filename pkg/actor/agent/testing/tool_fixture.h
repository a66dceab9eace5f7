// What the tool-execution tests share: a service reference that only
// carries its name, a planner that answers calls from a function, standing
// in for the actors that serve the agent's tools, and a model's tool call as
// the permission checks see it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/actor/agent/tools/tool_batches.h"
#include "pkg/actor/agent/tools/tool_input.h"
#include "wendrel/actor/planner.h"
#include "wendrel/actor/ref.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::agent::testing {

class NamedRef final : public wendrel::actor::Ref {
 public:
  explicit NamedRef(std::string service) : service_(std::move(service)) {}
  wendrel::id::ActorID ID() const override { return {}; }
  zarvo::base::Result<wendrel::actor::CallPtr> Invoke(const wendrel::concurrency::ContextPtr&, std::string_view,
                                                      const zarvo::schema::Any&,
                                                      const std::vector<wendrel::message::Headers>&) const override {
    return zarvo::base::Fail(zarvo::base::Error("not reached"));
  }
  std::optional<std::string> Service() const override { return service_; }

 private:
  std::string service_;
};

// One call as the fake actors saw it; the payload as text when it was
// bytes.
struct SeenCall {
  std::string service;
  std::string call_id;
  std::string payload;
};

class FakeActors final : public wendrel::actor::Planner {
 public:
  using Handler = std::function<zarvo::base::Result<zarvo::schema::Any>(const SeenCall&)>;
  // Feeds the chunks of a stream; its result settles the stream.
  using StreamHandler = std::function<zarvo::base::Status(const SeenCall&, const wendrel::concurrency::ContextPtr&,
                                                          const wendrel::actor::ChunkFunc&)>;
  explicit FakeActors(Handler handler, StreamHandler stream = nullptr)
      : handler_(std::move(handler)), stream_(std::move(stream)) {}

  wendrel::actor::ValuePromise Call(const wendrel::concurrency::ContextPtr&, const wendrel::actor::RefPtr& target,
                                    std::string_view call_id, const zarvo::schema::Any& payload) override {
    SeenCall seen{target ? target->Service().value_or("") : "", std::string(call_id), ""};
    if (const auto* b = payload.Get<zarvo::schema::Bytes>()) seen.payload = b->str();
    {
      std::lock_guard lk(mu_);
      calls_.push_back(seen);
    }
    zarvo::base::Result<zarvo::schema::Any> answer = handler_(seen);
    return wendrel::actor::ValuePromise([answer](auto resolve, auto reject) {
      if (answer) {
        resolve(*answer);
      } else {
        reject(answer.error());
      }
    });
  }
  zarvo::base::Result<wendrel::actor::NodePtr> Plan(const wendrel::actor::RefPtr&, std::string_view,
                                                    const zarvo::schema::Any&,
                                                    const std::vector<wendrel::plan::Option>&) override {
    return zarvo::base::Fail(zarvo::base::Error("no plans"));
  }
  wendrel::actor::ValuePromise Stream(const wendrel::concurrency::ContextPtr& ctx, const wendrel::actor::RefPtr& target,
                                      std::string_view call_id, const zarvo::schema::Any& payload,
                                      wendrel::actor::ChunkFunc on_chunk) override {
    SeenCall seen{target ? target->Service().value_or("") : "", std::string(call_id), ""};
    if (const auto* b = payload.Get<zarvo::schema::Bytes>()) seen.payload = b->str();
    {
      std::lock_guard lk(mu_);
      calls_.push_back(seen);
    }
    if (!stream_) {
      return wendrel::actor::ValuePromise([](auto, auto reject) { reject(zarvo::base::Error("no streams")); });
    }
    zarvo::base::Status st = stream_(seen, ctx, on_chunk);
    return wendrel::actor::ValuePromise([st](auto resolve, auto reject) {
      if (st || st.error().Is(zarvo::base::kEOF)) {
        resolve(zarvo::schema::Any());
      } else {
        reject(st.error());
      }
    });
  }

  std::vector<SeenCall> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  Handler handler_;
  StreamHandler stream_;
  mutable std::mutex mu_;
  std::vector<SeenCall> calls_;
};

// The model's call of `callable` (its effect `effect`) with the arguments
// `input`, with that input parsed; the input must parse.
inline tools::ToolCallView CallView(std::string callable, std::string effect, std::string input = "{}") {
  tools::PendingToolCall c;
  c.ID = "tu-" + callable;
  c.LLMName = callable;
  c.CallableID = std::move(callable);
  c.EffectKind = std::move(effect);
  c.Input = input;
  zarvo::base::Result<tools::ToolInput> view = tools::ToolInput::Parse(input);
  EXPECT_TRUE(view) << input;
  return {std::move(c), view ? *view : tools::ToolInput(), ""};
}

}  // namespace quillnest::agent::testing
