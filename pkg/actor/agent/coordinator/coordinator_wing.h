// The coordinator's own calls as one wing: its guidance store and profiles
// (guidance.h), what it takes from the glasses link (glass_event.h) and what
// it shows there (wearable.h). The guidance store is opened once, while a
// coordinator starts and before any handler runs; afterwards Guidance() is
// read from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace wendrel::actor {
class Handler;  // wendrel/actor/handler.h
}  // namespace wendrel::actor

namespace quillnest::persist {
class Persist;  // pkg/persist/persist.h
}  // namespace quillnest::persist

namespace quillnest::agent {

class AgentCore;            // pkg/actor/agent/core/agent_core.h
class CoordinatorGuidance;  // pkg/actor/agent/coordinator/guidance.h

class CoordinatorWing {
 public:
  // Opens the guidance store; null: the file store under `actor_data_dir`.
  using GuidanceStoreOpener = std::function<zarvo::base::Result<std::shared_ptr<persist::Persist>>()>;
  CoordinatorWing(AgentCore& core, GuidanceStoreOpener open_guidance_store, std::string actor_data_dir);
  ~CoordinatorWing();
  CoordinatorWing(const CoordinatorWing&) = delete;
  CoordinatorWing& operator=(const CoordinatorWing&) = delete;

  // Opens the guidance store once; its failure fails the start.
  zarvo::base::Status OpenGuidance();
  // The glasses and guidance handlers; empty for other rows.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);
  // The guidance profiles; null before OpenGuidance.
  CoordinatorGuidance* Guidance() const { return guidance_.get(); }

 private:
  // A user turn with `text` and `meta`, made the head and started once the
  // store keeps it; refused, it is withdrawn and the call fails with
  // `call`'s refused-save error.
  zarvo::base::Status StartInputTurn(const wendrel::actor::ContextPtr& ctx, std::string_view text,
                                     std::string_view meta, std::string_view call);

  AgentCore& core_;
  const GuidanceStoreOpener open_guidance_store_;
  const std::string actor_data_dir_;
  std::unique_ptr<CoordinatorGuidance> guidance_;
};

}  // namespace quillnest::agent
