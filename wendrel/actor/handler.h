// Native handlers with their types erased: what Context::Register takes.
//
// A handler is a function whose first parameter is the context (ContextPtr
// for a stateful handler, PureContextPtr for a stateless one) and whose
// further parameters, in any order, are payload values of described types
// (zarvo::schema::TypeOf) and at most one EmitterPtr, which makes it a
// streaming handler. It returns nothing, a Status, a Result<T> or a described
// T; a streaming handler returns nothing or a Status. Examples:
//
//   ctx->Register("project.read", [](PureContextPtr ctx, ReadReq req) -> Result<ReadResp> {...});
//   ctx->Register("project.watch", [](ContextPtr ctx, WatchReq req, EmitterPtr out) -> Status {...},
//                 {Streaming<Change>()});
//
// A Handler is made implicitly from such a function: the small template below
// records the mode, the parameter and result types and one type-erased call,
// so that the handler table describes, decodes and runs every handler through
// the same non-template code. Stateless handlers run concurrently, so the
// function is called as const; a Handler is a value whose copies share the
// function.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "wendrel/actor/context.h"
#include "wendrel/actor/emitter.h"
#include "wendrel/actor/kinds.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::actor {

class Handler;

// One parameter after the context: a payload of a described type, or the
// emitter.
struct HandlerParam {
  const zarvo::schema::NativeType* type = nullptr;  // null for the emitter

  bool IsEmitter() const { return type == nullptr; }
  friend bool operator==(const HandlerParam&, const HandlerParam&) = default;
};

extern const zarvo::base::Error& kErrEmptyHandler;  // "wendrel/actor: empty handler"

namespace detail {

// What a Handler's copies share. The function is reached through `invoke`,
// a plain function pointer, so a call goes through no std::function: a typed
// handler's points at the adapter made for its exact signature (the function
// itself lives in the derived TypedRep), an erased handler's at one that
// calls its Handler::Fn.
struct HandlerRep {
  using Invoke = zarvo::base::Status (*)(const HandlerRep& rep, const PureContextPtr& ctx,
                                         std::span<zarvo::schema::Any> args, const EmitterPtr& emitter,
                                         zarvo::schema::Any& value);

  HandlerMode mode = kStateful;
  std::vector<HandlerParam> params;
  std::vector<const zarvo::schema::NativeType*> results;
  Invoke invoke = nullptr;  // null: an empty handler
};

template <class F>
concept HandlerFunction = !std::is_same_v<std::remove_cvref_t<F>, Handler> && requires(F f) {
  std::function{f};
};

template <class F>
using SignatureOf = decltype(std::function{std::declval<F>()});

}  // namespace detail

class Handler {
 public:
  // The erased function. `args` holds one value per entry of Params(), each
  // of exactly that parameter's type (for an Any parameter, an Any holding an
  // Any; the entry at the emitter's position is not read); by-value
  // parameters are moved out of it. The value result is returned as an Any
  // (nil when the function has none; an Any result as it is), an error result
  // as the error.
  using Fn = std::function<zarvo::base::Result<zarvo::schema::Any>(
      const PureContextPtr& ctx, std::span<zarvo::schema::Any> args, const EmitterPtr& emitter)>;

  // An empty handler; Call fails with kErrEmptyHandler.
  Handler() = default;

  // From a function of a handler shape (see the top of this file).
  template <class F>
  requires detail::HandlerFunction<F> Handler(F fn);  // NOLINT(google-explicit-constructor): a function is a handler

  // From an already erased function; `results` lists the result types as a
  // function signature does: the value type, then zarvo::schema::ErrorType()
  // for an error result.
  Handler(HandlerMode mode, std::vector<HandlerParam> params, std::vector<const zarvo::schema::NativeType*> results,
          Fn fn);

  // From a shared representation; what the function template above builds.
  explicit Handler(std::shared_ptr<const detail::HandlerRep> rep) : rep_(std::move(rep)) {}

  explicit operator bool() const { return rep_ != nullptr && rep_->invoke != nullptr; }

  // Stateful for a ContextPtr first parameter, stateless for PureContextPtr.
  HandlerMode Mode() const;
  std::span<const HandlerParam> Params() const;
  std::span<const zarvo::schema::NativeType* const> Results() const;
  // True when a parameter is the emitter.
  bool Streaming() const;

  // Runs the function. `ctx` is passed as the first argument; a stateful
  // handler receives null when `ctx` is not a Context. Fails without calling
  // the function when `args` does not match Params(). Whatever the function
  // throws passes through to the caller's panic guard.
  zarvo::base::Result<zarvo::schema::Any> Call(const PureContextPtr& ctx, std::span<zarvo::schema::Any> args,
                                               const EmitterPtr& emitter) const;

  // As Call, for callers that run many calls: the value result, when the
  // function has one, is left in `value` (an Any result as it is), so no
  // Result is built or moved; on failure `value` is unspecified.
  zarvo::base::Status CallInto(const PureContextPtr& ctx, std::span<zarvo::schema::Any> args, const EmitterPtr& emitter,
                               zarvo::schema::Any& value) const;

 private:
  std::shared_ptr<const detail::HandlerRep> rep_;
};

namespace detail {

template <class T>
inline constexpr bool kIsEmitterParam = std::is_same_v<std::remove_cvref_t<T>, EmitterPtr>;

// A context parameter is taken by value or by const reference.
template <class C, class Ptr>
inline constexpr bool kIsContextParam = std::is_same_v<std::remove_cvref_t<C>, Ptr> &&
                                        (!std::is_reference_v<C> || std::is_const_v<std::remove_reference_t<C>>);

template <class T>
inline constexpr bool kIsPayload =
    zarvo::schema::Describable<T> && !std::is_same_v<std::remove_cvref_t<T>, zarvo::base::Error>;

// What a handler may return, and how a returned value reaches the caller:
// stored into the caller's Any, with only an error travelling back.
template <class R>
struct HandlerResult {
  static constexpr bool kValid = !std::is_reference_v<R> && kIsPayload<R>;
  static constexpr bool kHasValue = true;
  static void AddTypes(std::vector<const zarvo::schema::NativeType*>& out) {
    out.push_back(zarvo::schema::TypeOf<R>());
  }
  template <class Call>
  static zarvo::base::Status Run(zarvo::schema::Any& value, Call&& call) {
    if constexpr (std::is_same_v<R, zarvo::schema::Any>) {
      value = call();  // an Any result as it is, not wrapped
    } else {
      value.template Emplace<R>(call());
    }
    return {};
  }
};

template <>
struct HandlerResult<void> {
  static constexpr bool kValid = true;
  static constexpr bool kHasValue = false;
  static void AddTypes(std::vector<const zarvo::schema::NativeType*>&) {}
  template <class Call>
  static zarvo::base::Status Run(zarvo::schema::Any&, Call&& call) {
    call();
    return {};
  }
};

template <>
struct HandlerResult<zarvo::base::Status> {
  static constexpr bool kValid = true;
  static constexpr bool kHasValue = false;
  static void AddTypes(std::vector<const zarvo::schema::NativeType*>& out) {
    out.push_back(zarvo::schema::ErrorType());
  }
  template <class Call>
  static zarvo::base::Status Run(zarvo::schema::Any&, Call&& call) {
    return call();
  }
};

template <class T>
struct HandlerResult<zarvo::base::Result<T>> {
  static constexpr bool kValid = kIsPayload<T>;
  static constexpr bool kHasValue = true;
  static void AddTypes(std::vector<const zarvo::schema::NativeType*>& out) {
    out.push_back(zarvo::schema::TypeOf<T>());
    out.push_back(zarvo::schema::ErrorType());
  }
  template <class Call>
  static zarvo::base::Status Run(zarvo::schema::Any& value, Call&& call) {
    zarvo::base::Result<T> r = call();
    if (!r) return std::unexpected(std::move(r).error());
    if constexpr (std::is_same_v<T, zarvo::schema::Any>) {
      value = std::move(*r);
    } else {
      value.template Emplace<T>(std::move(*r));
    }
    return {};
  }
};

template <class A>
HandlerParam ParamOf() {
  if constexpr (kIsEmitterParam<A>) {
    return HandlerParam{};
  } else {
    return HandlerParam{zarvo::schema::TypeOf<A>()};
  }
}

template <class C>
auto ContextArg(const PureContextPtr& ctx) {
  if constexpr (kIsContextParam<C, ContextPtr>) {
    // Shares ownership with `ctx`: no type test and no new control block.
    Context* const as_context = ctx ? ctx->AsContext() : nullptr;
    return as_context != nullptr ? ContextPtr(ctx, as_context) : ContextPtr();
  } else {
    return ctx;
  }
}

// The argument for parameter A, from a value Handler::Call has checked.
template <class A>
decltype(auto) PayloadArg(zarvo::schema::Any& arg, const EmitterPtr& emitter) {
  if constexpr (kIsEmitterParam<A>) {
    return (emitter);
  } else {
    using T = std::remove_cvref_t<A>;
    T& value = *static_cast<T*>(arg.Data());  // the type was checked by the caller
    if constexpr (std::is_lvalue_reference_v<A>) {
      return (value);
    } else {
      return std::move(value);
    }
  }
}

// A typed handler's shared part: the function next to its description.
template <class F>
struct TypedRep final : HandlerRep {
  explicit TypedRep(F f) : fn(std::move(f)) {}
  F fn;
};

// The adapter of one signature: unpacks the checked arguments straight into
// the function.
template <class F, class R, class C, class... A>
zarvo::base::Status InvokeTyped(const HandlerRep& rep, const PureContextPtr& ctx, std::span<zarvo::schema::Any> args,
                                const EmitterPtr& emitter, zarvo::schema::Any& value) {
  const F& fn = static_cast<const TypedRep<F>&>(rep).fn;
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return HandlerResult<R>::Run(value,
                                 [&]() -> R { return fn(ContextArg<C>(ctx), PayloadArg<A>(args[I], emitter)...); });
  }
  (std::index_sequence_for<A...>{});
}

template <class F, class R, class C, class... A>
Handler MakeHandler(F fn, std::type_identity<std::function<R(C, A...)>>) {
  static_assert(kIsContextParam<C, ContextPtr> || kIsContextParam<C, PureContextPtr>,
                "a handler's first parameter is ContextPtr (stateful) or PureContextPtr (stateless)");
  static_assert(((kIsEmitterParam<A> || kIsPayload<A>)&&...),
                "a handler's further parameters are EmitterPtr or described payload types");
  static_assert((0 + ... + int{kIsEmitterParam<A>}) <= 1, "a handler takes at most one EmitterPtr");
  static_assert(HandlerResult<R>::kValid, "a handler returns nothing, Status, Result<T> or a described T");
  static_assert(!(kIsEmitterParam<A> || ...) || !HandlerResult<R>::kHasValue,
                "a streaming handler returns nothing or Status");
  static_assert(std::is_invocable_r_v<R, const F&, C, A...>,
                "stateless handlers run concurrently: the function must be callable as const");

  auto rep = std::make_shared<TypedRep<F>>(std::move(fn));
  rep->mode = kIsContextParam<C, ContextPtr> ? kStateful : kStateless;
  rep->params = {ParamOf<A>()...};
  HandlerResult<R>::AddTypes(rep->results);
  rep->invoke = &InvokeTyped<F, R, C, A...>;
  return Handler(std::shared_ptr<const HandlerRep>(std::move(rep)));
}

}  // namespace detail

template <class F>
requires detail::HandlerFunction<F> Handler::Handler(F fn)
    : Handler(detail::MakeHandler(std::move(fn), std::type_identity<detail::SignatureOf<F>>{})) {}

}  // namespace wendrel::actor
