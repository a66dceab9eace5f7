// One reverse-tunnel instance: an actor of type "frpinstance" that holds at
// most one relay client, starts it unless the instance is disabled, swaps
// its configuration when the registry pushes one, answers its live status
// and stops the client when the actor stops.
//
// Concurrency: "frpinstance.configure" runs one at a time on the loop
// "frp_ops"; "frpinstance.status" is stateless and reads beside it. Each
// started client runs on a job of its own. State::mu guards every field of
// State; it is never held across the relay probe, the writing of the
// certificate files or the wait for a stopped client.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/actor/frpinstance/api.h"
#include "pkg/domain/gen/frp.h"
#include "wendrel/actor/host.h"
#include "zarvo/base/error.h"

namespace quillnest::frpinstance {

class Actor final : public wendrel::actor::Host {
 public:
  explicit Actor(domain::FrpInstanceConfig cfg);
  ~Actor() override;

  std::string Type() const override { return std::string(kActorType); }
  zarvo::base::Status OnStart(const wendrel::actor::ContextPtr& ctx) override;
  zarvo::base::Status OnStop(const wendrel::actor::ContextPtr& ctx) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A factory for a spawn: each call makes a fresh actor with a copy of `cfg`.
std::function<std::shared_ptr<wendrel::actor::Actor>()> NewActor(domain::FrpInstanceConfig cfg);

}  // namespace quillnest::frpinstance
