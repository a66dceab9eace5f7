// The recording pool actor of the manager's tests.
#include "pkg/actor/aimanager/testing/stand_in_aggregator.h"

#include "pkg/actor/aimanager/api.h"

#include "wendrel/actor/context.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/options.h"

namespace quillnest::aimanager::testing {

namespace wa = wendrel::actor;

void PushLog::Add(Push p) {
  std::lock_guard lk(mu_);
  pushes_.push_back(std::move(p));
}

std::vector<Push> PushLog::Snapshot() const {
  std::lock_guard lk(mu_);
  return pushes_;
}

zarvo::base::Status StandInAggregator::OnStart(const wa::ContextPtr& ctx) {
  const std::string id = ctx->Self()->ID().String();
  std::shared_ptr<PushLog> log = log_;
  zarvo::base::Status st =
      ctx->Register(kCallAggregatorConfigVersion, [log, id](const wa::PureContextPtr&, domain::ConfigVersionPush p) {
        if (log)
          log->Add(Push{.actor_id = id,
                        .call_id = std::string(kCallAggregatorConfigVersion),
                        .version = p.Version,
                        .config = {},
                        .provider = {}});
      });
  if (!st) return st;
  st =
      ctx->Register(kCallAggregatorProviderHealthReset, [log, id](const wa::PureContextPtr&, ProviderHealthResetReq r) {
        if (log) {
          log->Add(Push{.actor_id = id,
                        .call_id = std::string(kCallAggregatorProviderHealthReset),
                        .version = 0,
                        .config = {},
                        .provider = std::move(r.ProviderName)});
        }
      });
  if (!st) return st;
  return ctx->Register(kCallAggregatorConfigApply,
                       [log, id](const wa::PureContextPtr&, domain::AIManagerAggregatorResolveResp r) {
                         if (log) {
                           log->Add(Push{.actor_id = id,
                                         .call_id = std::string(kCallAggregatorConfigApply),
                                         .version = 0,
                                         .config = std::move(r),
                                         .provider = {}});
                         }
                       });
}

}  // namespace quillnest::aimanager::testing
