// The status wing of the pool actor: the dispatches running on the pool's
// units, and the pool's status with one view per unit (status.h). It owns
// the activity table, which guards itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/actor/aiaggregator/status/status.h"
#include "pkg/actor/aiaggregator/units/callable_unit.h"
#include "pkg/domain/gen/aigen_part1.h"

namespace wendrel::actor {
class Handler;  // wendrel/actor/handler.h
}  // namespace wendrel::actor

namespace quillnest::aiaggregator {

class Core;
class NestedWing;

class StatusWing {
 public:
  StatusWing(Core& core, NestedWing& nested) : core_(core), nested_(nested) {}
  StatusWing(const StatusWing&) = delete;
  StatusWing& operator=(const StatusWing&) = delete;

  // The handler of the call table's row for "aiaggregator.status"; empty for
  // other rows.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

  void SetDispatchActivity(const std::string& unit_id, std::string_view state, std::int32_t depth,
                           const std::string& aggregator_id, const domain::SendSessionMessageReq& req);
  void ClearDispatchActivity(const std::string& unit_id);
  domain::AIAggregatorStatusResp HandleStatus();

 private:
  std::optional<domain::DispatchActivity> QueryChildDispatchActivity(const std::string& child);
  std::optional<domain::DispatchActivity> AggregatedDispatchActivity(const CallableUnit& unit);

  Core& core_;
  NestedWing& nested_;
  DispatchActivityTable activity_;
};

}  // namespace quillnest::aiaggregator
