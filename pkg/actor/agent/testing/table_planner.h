// A planner for tests of code that calls through the actor's planner: it
// answers each call id from a table and records what it is sent.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wendrel/actor/planner.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::agent::testing {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// Answers each call id from a function of its payload; other calls fail
// with `refusal`.
class TablePlanner final : public wa::Planner {
 public:
  using Answer = std::function<zb::Result<zs::Any>(const zs::Any&)>;
  explicit TablePlanner(std::string refusal = "no such call") : refusal_(std::move(refusal)) {}
  wa::ValuePromise Call(const wc::ContextPtr&, const wa::RefPtr&, std::string_view call_id,
                        const zs::Any& payload) override {
    Answer answer;
    {
      std::lock_guard lock(mu);
      calls.emplace_back(std::string(call_id), payload);
      if (auto it = answers.find(std::string(call_id)); it != answers.end()) answer = it->second;
    }
    zb::Result<zs::Any> r = answer ? answer(payload) : zb::Fail(refusal_);
    return wa::ValuePromise([r](auto resolve, auto reject) {
      if (r) return resolve(*r);
      reject(r.error());
    });
  }
  zb::Result<wa::NodePtr> Plan(const wa::RefPtr&, std::string_view, const zs::Any&,
                               const std::vector<wendrel::plan::Option>&) override {
    return zb::Fail(std::string("no plans"));
  }
  wa::ValuePromise Stream(const wc::ContextPtr&, const wa::RefPtr&, std::string_view, const zs::Any&,
                          wa::ChunkFunc) override {
    return wa::ValuePromise([](auto, auto reject) { reject(zb::Error("no streams")); });
  }
  // The payloads of type `T` sent to `call_id`, in order.
  template <typename T>
  std::vector<T> Sent(std::string_view call_id) {
    std::lock_guard lock(mu);
    std::vector<T> out;
    for (const auto& [id, p] : calls) {
      if (const T* v = p.template Get<T>(); v && id == call_id) out.push_back(*v);
    }
    return out;
  }
  // Answers `call_id` with `reply` whatever it is sent.
  void Reply(std::string_view call_id, zs::Any reply) {
    std::lock_guard lock(mu);
    answers[std::string(call_id)] = [reply](const zs::Any&) { return zb::Result<zs::Any>(reply); };
  }
  std::mutex mu;
  std::map<std::string, Answer> answers;
  std::vector<std::pair<std::string, zs::Any>> calls;

 private:
  std::string refusal_;
};

}  // namespace quillnest::agent::testing
