#include "wendrel/actor/handler.h"

#include <algorithm>
#include <utility>

namespace wendrel::actor {

using zarvo::base::Errorf;
using zarvo::base::Fail;
using zarvo::base::Result;
using zarvo::schema::Any;
using zarvo::schema::NativeType;

const zarvo::base::Error kErrEmptyHandler("wendrel/actor: empty handler");

Handler::Handler(HandlerMode mode, std::vector<HandlerParam> params,
                 std::vector<const NativeType*> results, Fn fn)
    : rep_(std::make_shared<const Rep>(Rep{mode, std::move(params), std::move(results), std::move(fn)})) {}

HandlerMode Handler::Mode() const { return rep_ ? rep_->mode : kStateful; }

std::span<const HandlerParam> Handler::Params() const {
  if (!rep_) return {};
  return rep_->params;
}

std::span<const NativeType* const> Handler::Results() const {
  if (!rep_) return {};
  return rep_->results;
}

bool Handler::Streaming() const {
  return std::ranges::any_of(Params(), &HandlerParam::IsEmitter);
}

Result<Any> Handler::Call(const PureContextPtr& ctx, std::span<Any> args,
                          const EmitterPtr& emitter) const {
  if (!*this) return Fail(kErrEmptyHandler);
  const std::vector<HandlerParam>& params = rep_->params;
  if (args.size() != params.size()) {
    return Fail(Errorf("wendrel/actor: handler takes {} arguments, got {}", params.size(), args.size()));
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (!params[i].IsEmitter() && args[i].Type() != params[i].type) {
      return Fail(Errorf("wendrel/actor: handler argument {} is {}, want {}", i, args[i].TypeName(),
                         params[i].type->written_name));
    }
  }
  return rep_->fn(ctx, args, emitter);
}

}  // namespace wendrel::actor
