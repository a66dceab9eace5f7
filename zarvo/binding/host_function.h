// Host functions offered to scripts, and the dynamic call through which the
// binding runs them: arguments arrive as host values (schema::Any), are
// converted to the parameter types the function declares, and the results
// come back as host values.
//
// A HostFunction wraps any C++ function, function pointer or lambda with a
// fixed, non-template signature. Its run-time type (kind kFunc) lists the
// parameter and result types the way schema::DescribeNativeFunction reads
// them: a Result<T> returns (T, error), a Status one error result, a
// std::tuple its members. A parameter of type invoke::RunContext receives
// the call's cancellation context instead of a script argument.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "zarvo/base/error.h"
#include "zarvo/invoke/budget.h"
#include "zarvo/schema/native_type.h"

namespace zarvo::binding {

// The run-time type that stands for an invoke::RunContext parameter. It is
// no value type: it cannot be described, stored or converted.
const schema::NativeType* ContextType();

// Thrown by a call whose argument does not hold the parameter's type: a
// fault of the call, as a mismatched argument is for any dynamic call.
class ArgumentMismatch : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

namespace detail {
template <class T>
inline constexpr bool kIsResult = false;
template <class T>
inline constexpr bool kIsResult<std::expected<T, base::Error>> = true;
template <class T>
inline constexpr bool kIsTuple = false;
template <class... T>
inline constexpr bool kIsTuple<std::tuple<T...>> = true;
}  // namespace detail

class HostFunction {
 public:
  // What one call returned: the non-error results in order, and the error
  // result when the function has one and it is set.
  struct Results {
    std::vector<schema::Any> values;
    std::optional<base::Error> error;
  };

  HostFunction() = default;
  template <class F>
  requires(!std::same_as<std::remove_cvref_t<F>, HostFunction> && requires(F f) { std::function{f}; })
      HostFunction(F f) {  // NOLINT: implicit by design, like std::function
    using Fn = decltype(std::function{f});
    impl_ = Make(Fn(std::move(f)));
  }
  HostFunction(std::nullptr_t) {}  // NOLINT

  explicit operator bool() const { return impl_ != nullptr; }
  // The function's type (kind kFunc with its signature); null when absent.
  const schema::NativeType* Type() const { return impl_ ? impl_->type : nullptr; }
  // Identity: two copies of one HostFunction are the same function.
  bool SameAs(const HostFunction& other) const { return impl_ == other.impl_; }

  // Calls the function. `args` holds exactly one entry per parameter, each
  // of the parameter's exact type (an Any parameter takes the entry itself;
  // a context parameter's entry is ignored and `ctx` passed). Throws
  // ArgumentMismatch when an entry does not suit, and lets whatever the
  // function throws pass: callers guard the call (see InvokeNativeFunction).
  Results Call(const invoke::RunContext& ctx, std::span<const schema::Any> args) const {
    if (args.size() != impl_->type->func->params.size()) {
      throw ArgumentMismatch("call with " + std::to_string(args.size()) + " arguments, want " +
                             std::to_string(impl_->type->func->params.size()));
    }
    return impl_->call(ctx, args);
  }

 private:
  struct Impl {
    const schema::NativeType* type;
    std::function<Results(const invoke::RunContext&, std::span<const schema::Any>)> call;
  };

  // A kFunc type from its parameter and result types, made once per
  // signature.
  static const schema::NativeType* NewFuncType(std::vector<const schema::NativeType*> params,
                                               std::vector<const schema::NativeType*> results);
  [[noreturn]] static void Mismatch(const schema::Any& have, const schema::NativeType* want);

  template <class A>
  static const schema::NativeType* ParamType() {
    using T = std::remove_cvref_t<A>;
    if constexpr (std::is_same_v<T, invoke::RunContext>) {
      return ContextType();
    } else {
      return schema::TypeOf<T>();
    }
  }

  template <class A>
  static std::remove_cvref_t<A> Arg(const invoke::RunContext& ctx, const schema::Any& a) {
    using T = std::remove_cvref_t<A>;
    if constexpr (std::is_same_v<T, invoke::RunContext>) {
      return ctx;
    } else if constexpr (std::is_same_v<T, schema::Any>) {
      return a;
    } else {
      const T* p = a.Get<T>();
      if (p == nullptr) Mismatch(a, schema::TypeOf<T>());
      return *p;
    }
  }

  template <class R>
  static void AddResult(Results& out, R&& r) {
    using T = std::remove_cvref_t<R>;
    if constexpr (std::is_same_v<T, base::Status>) {
      if (!r) out.error = r.error();
    } else if constexpr (detail::kIsResult<T>) {
      if (r) {
        out.values.emplace_back(std::move(*r));
      } else {
        out.error = r.error();
      }
    } else if constexpr (detail::kIsTuple<T>) {
      std::apply([&](auto&&... v) { (out.values.emplace_back(std::move(v)), ...); }, std::move(r));
    } else {
      out.values.emplace_back(std::forward<R>(r));
    }
  }

  template <class R, class... A>
  static std::shared_ptr<const Impl> Make(std::function<R(A...)> fn) {
    static const schema::NativeType* const type = [] {
      std::vector<const schema::NativeType*> results;
      schema::detail::Results<R>::Add(results);
      return NewFuncType({ParamType<A>()...}, std::move(results));
    }();
    auto call = [fn = std::move(fn)](const invoke::RunContext& ctx, std::span<const schema::Any> args) {
      return [&]<std::size_t... I>(std::index_sequence<I...>) {
        Results out;
        if constexpr (std::is_void_v<R>) {
          fn(Arg<A>(ctx, args[I])...);
        } else {
          AddResult(out, fn(Arg<A>(ctx, args[I])...));
        }
        return out;
      }
      (std::index_sequence_for<A...>{});
    };
    return std::make_shared<const Impl>(Impl{type, std::move(call)});
  }

  std::shared_ptr<const Impl> impl_;
};

// Converts `value` for a parameter (or record field) of type `target`:
// opens an Any, binds a text-keyed map to a record by external field names,
// makes a reference to an assignable value, turns text into bytes, converts
// numbers (refusing a narrowing that does not fit with "value %v overflows
// target type %s") and named scalars, and binds lists element by element.
// Anything else is returned unchanged; the call then decides whether it
// suits.
base::Result<schema::Any> BindNativeFunctionArg(const schema::NativeType* target, schema::Any value);

// Binds each argument to its parameter and calls the function. A C++
// exception from the call becomes "host function panic: %v\n%s" (the fault,
// then the stack). Returns the non-error results, or the function's error.
base::Result<std::vector<schema::Any>> InvokeNativeFunction(const HostFunction& fn,
                                                            const std::vector<schema::Any>& args,
                                                            const invoke::RunContext& ctx = {});

}  // namespace zarvo::binding
