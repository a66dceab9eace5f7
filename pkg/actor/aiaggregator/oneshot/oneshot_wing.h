// The one-shot wing of the pool actor: a summary of a conversation and a
// token probe, each one request to one unit with failover, and the reading
// of a whole provider stream as text that image recognition shares. No
// state of its own: each call's run keeps the pool alive until it ends.
#pragma once

#include <string_view>
#include <functional>
#include <string>

#include "pkg/actor/aiaggregator/core/provider_session.h"
#include "pkg/actor/aiaggregator/units/callable_unit.h"
#include "pkg/domain/gen/aigen_part1.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

namespace wendrel::actor {
class Handler;  // wendrel/actor/handler.h
}  // namespace wendrel::actor

namespace quillnest::aiaggregator {

class Core;

class OneShotWing {
 public:
  explicit OneShotWing(Core& core) : core_(core) {}
  OneShotWing(const OneShotWing&) = delete;
  OneShotWing& operator=(const OneShotWing&) = delete;

  // The handler of the call table's row for "aiaggregator.summarize" or
  // "aiaggregator.probe_tokens"; empty for other rows.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

  // `call` is the caller's context: each call also ends when its caller
  // cancels or closes it, its own time limit being the upper bound.
  zarvo::base::Result<domain::ProbeTokensResp> HandleProbeTokens(const wendrel::concurrency::ContextPtr& call,
                                                                 const domain::SendSessionMessageReq& req);
  // HandleProbeTokens by callback, as SummarizeAsync.
  void ProbeTokensAsync(const wendrel::concurrency::ContextPtr& call, const domain::SendSessionMessageReq& req,
                        std::function<void(zarvo::base::Result<domain::ProbeTokensResp>)> done);
  zarvo::base::Result<domain::SummarizeResp> HandleSummarize(const wendrel::concurrency::ContextPtr& call,
                                                             domain::SendSessionMessageReq req);
  // HandleSummarize by callback: `done` gets the outcome once, possibly
  // before this returns, and no task waits for the provider meanwhile.
  void SummarizeAsync(const wendrel::concurrency::ContextPtr& call, domain::SendSessionMessageReq req,
                      std::function<void(zarvo::base::Result<domain::SummarizeResp>)> done);

  // The whole text of one provider stream (the slot stays the caller's);
  // `cut` ends the stream when it stays silent too long.
  struct StreamText {
    std::string text;
    std::string stop_reason;
  };
  zarvo::base::Result<StreamText> ConsumeSummarizeStream(const CallableUnit& unit, OpenStream& open,
                                                         const std::function<void()>& cut);

 private:
  Core& core_;
};

}  // namespace quillnest::aiaggregator
