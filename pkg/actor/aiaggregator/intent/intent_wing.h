// The intent wing of the pool actor: "aiaggregator.intent" and
// "aiaggregator.tool_judge", a trimmed copy of the caller's conversation
// sent to a fast unit (a pinned one, the pool's own, or a child pool's)
// whose answer is read as a title or a judgement (intent_extract.h). No
// state of its own: each call's run keeps the pool alive until it ends.
#pragma once

#include <string_view>
#include <functional>
#include <string>
#include <vector>

#include "pkg/actor/aiaggregator/core/provider_session.h"
#include "pkg/actor/aiaggregator/units/callable_unit.h"
#include "pkg/domain/gen/aigen_part1.h"
#include "wendrel/actor/context.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

namespace wendrel::actor {
class Handler;  // wendrel/actor/handler.h
}  // namespace wendrel::actor

namespace quillnest::aiaggregator {

class Core;
class NestedWing;

class IntentWing {
 public:
  IntentWing(Core& core, NestedWing& nested) : core_(core), nested_(nested) {}
  IntentWing(const IntentWing&) = delete;
  IntentWing& operator=(const IntentWing&) = delete;

  // The handler of the call table's row for "aiaggregator.intent" or
  // "aiaggregator.tool_judge"; empty for other rows.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

  zarvo::base::Result<domain::SummarizeResp> HandleIntent(const wendrel::actor::PureContextPtr& ctx,
                                                          const domain::SendSessionMessageReq& req);
  // HandleIntent by callback: `done` gets the outcome once, possibly before
  // this returns, and no task waits for the provider meanwhile.
  void IntentAsync(const wendrel::actor::PureContextPtr& ctx, const domain::SendSessionMessageReq& req,
                   std::function<void(zarvo::base::Result<domain::SummarizeResp>)> done);
  // Opens `unit` for an intent call by callback: `done` gets the stream and
  // its provider slot, or why it did not open, once.
  void TryIntentUnitAsync(const wendrel::concurrency::ContextPtr& ctx, const CallableUnit& unit,
                          const domain::SendSessionMessageReq& req,
                          std::function<void(zarvo::base::Result<OpenStream>)> done);

  NestedWing& Nested() const { return nested_; }

 private:
  zarvo::base::Result<std::vector<CallableUnit>> SelectIntentCandidates();
  zarvo::base::Result<CallableUnit> ResolveIntentUnit(const std::string& model, const std::string& provider,
                                                      const std::string& think_level);

  Core& core_;
  NestedWing& nested_;
};

}  // namespace quillnest::aiaggregator
