/*
 * Builds handlers from already erased functions, answers questions about a handler's shape, and
 * checks arguments before a call. Call wraps CallInto, which refuses an empty handler, then a
 * wrong argument count, then a wrong type, and after that jumps through the representation's
 * invoke pointer. Typed and erased handlers pass the same checks, so the adapters behind that
 * pointer read arguments without testing them again.
 */
#include "wendrel/actor/handler.h"

#include <algorithm>
#include <utility>

namespace wendrel::actor {

using zarvo::base::Errorf;
using zarvo::base::Fail;
using zarvo::base::Result;
using zarvo::base::Status;
using zarvo::schema::Any;
using zarvo::schema::NativeType;

// Allocated once and never deleted, so the reference stays usable while other static objects are
// being destroyed.
const zarvo::base::Error& kErrEmptyHandler = *new zarvo::base::Error("wendrel/actor: empty handler");

namespace {

// The shared part of a handler made from an already erased function.
struct ErasedRep final : detail::HandlerRep {
  explicit ErasedRep(Handler::Fn f) : fn(std::move(f)) {}
  Handler::Fn fn;
};

Status InvokeErased(const detail::HandlerRep& rep, const PureContextPtr& ctx, std::span<Any> args,
                    const EmitterPtr& emitter, Any& value) {
  // The downcast holds because the constructor below pairs this function with an ErasedRep.
  Result<Any> r = static_cast<const ErasedRep&>(rep).fn(ctx, args, emitter);
  if (!r) return std::unexpected(std::move(r).error());
  value = std::move(*r);
  return {};
}

}  // namespace

Handler::Handler(HandlerMode mode, std::vector<HandlerParam> params, std::vector<const NativeType*> results, Fn fn) {
  auto rep = std::make_shared<ErasedRep>(std::move(fn));
  rep->mode = mode;
  rep->params = std::move(params);
  rep->results = std::move(results);
  // A null function leaves invoke null, so the handler counts as empty and fails with
  // kErrEmptyHandler instead of throwing std::bad_function_call.
  if (rep->fn) rep->invoke = &InvokeErased;
  rep_ = std::move(rep);
}

HandlerMode Handler::Mode() const { return rep_ ? rep_->mode : kStateful; }

std::span<const HandlerParam> Handler::Params() const {
  if (!rep_) return {};
  return rep_->params;
}

std::span<const NativeType* const> Handler::Results() const {
  if (!rep_) return {};
  return rep_->results;
}

bool Handler::Streaming() const { return std::ranges::any_of(Params(), &HandlerParam::IsEmitter); }

Status Handler::CallInto(const PureContextPtr& ctx, std::span<Any> args, const EmitterPtr& emitter, Any& value) const {
  if (!*this) return Fail(kErrEmptyHandler);
  const std::vector<HandlerParam>& params = rep_->params;
  if (args.size() != params.size()) {
    return Fail(Errorf("wendrel/actor: handler takes {} arguments, got {}", params.size(), args.size()));
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    // The emitter's entry is skipped here, so it may be nil, though it still counts towards the
    // size.
    if (!params[i].IsEmitter() && args[i].Type() != params[i].type) {
      return Fail(Errorf("wendrel/actor: handler argument {} is {}, want {}", i, args[i].TypeName(),
                         params[i].type->written_name));
    }
  }
  return rep_->invoke(*rep_, ctx, args, emitter, value);
}

Result<Any> Handler::Call(const PureContextPtr& ctx, std::span<Any> args, const EmitterPtr& emitter) const {
  Any value;
  if (Status st = CallInto(ctx, args, emitter, value); !st) return std::unexpected(std::move(st).error());
  return value;
}

}  // namespace wendrel::actor
