// A pool actor for the manager's tests: it takes the manager's pushes
// ("aiaggregator.config_version", "aiaggregator.config_apply") and health
// reset notices ("aiaggregator.provider_health_reset") and records them, so
// that the manager's push path is exercised end to end without the real
// pool router.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/actor/aimanager/aimanager.h"
#include "pkg/domain/gen/provider.h"
#include "wendrel/actor/actor.h"

namespace quillnest::aimanager::testing {

// One push as a pool actor received it.
struct Push {
  std::string actor_id;      // the receiving pool actor
  std::string call_id;       // kCallAggregatorConfigVersion, kCallAggregatorConfigApply or the reset notice
  std::int64_t version = 0;  // config_version only
  domain::AIManagerAggregatorResolveResp config;  // config_apply only
  std::string provider;                           // provider_health_reset only
};

// Pushes in arrival order. Safe from any thread; mu_ guards pushes_.
class PushLog {
 public:
  void Add(Push p);
  std::vector<Push> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::vector<Push> pushes_;
};

class StandInAggregator final : public wendrel::actor::Base {
 public:
  // `log` may be null: the pushes are then only taken.
  explicit StandInAggregator(std::shared_ptr<PushLog> log) : log_(std::move(log)) {}

  std::string Type() const override { return "aiaggregator"; }
  zarvo::base::Status OnStart(const wendrel::actor::ContextPtr& ctx) override;

 private:
  std::shared_ptr<PushLog> log_;
};

}  // namespace quillnest::aimanager::testing
