// The two capability callable shapes and the binding of a typed function's
// input record.
#include "zarvo/binding/capability_callable.h"

#include <fmt/format.h>

#include "zarvo/base/text.h"
#include "zarvo/diagnostics/stack.h"
#include "zarvo/schema/describe.h"

namespace zarvo::binding {

using base::Fail;
using base::Quote;
using base::Result;
using schema::Any;
using schema::Kind;
using schema::NativeType;

CapabilityCallable::~CapabilityCallable() = default;

namespace {

// Used for a nil input and for an input that binds to nil, so callers see one message for both.
constexpr std::string_view kInvalidCapabilityInput = "invalid capability input";

// Checks shared by both wrappers. The function is tested for presence before its signature is
// read, and variadic functions are refused.
base::Status CheckCommon(std::string_view name, const HostFunction& fn) {
  if (name.empty()) return Fail(std::string("callable name cannot be empty"));
  if (!fn) return Fail(base::Errorf("callable {} requires function", Quote(name)));
  if (fn.Type()->func->variadic) {
    return Fail(base::Errorf("callable {} does not support variadic functions", Quote(name)));
  }
  return {};
}

// Accepts named records only. Pointers get a message of their own, although the last line would
// refuse them too. `role` is "input" or "output" and serves only the message.
base::Status ValidateCapabilityStructType(std::string_view name, std::string_view role, const NativeType* t) {
  if (t->kind == Kind::kPointer)
    return Fail(base::Errorf("callable {} {} must not be pointer type", Quote(name), role));
  if (t->kind == Kind::kRecord) {
    if (t->name.empty()) return Fail(base::Errorf("callable {} {} must be named struct", Quote(name), role));
    return {};
  }
  return Fail(base::Errorf("callable {} {} must be struct, got {}", Quote(name), role, schema::KindName(t->kind)));
}

// What a typed function's signature comes down to. The type pointers are borrowed, and
// BindCapabilityInput compares them by address.
struct Shape {
  bool has_context = false;
  const NativeType* input = nullptr;
  const NativeType* output = nullptr;
};

// Accepts two signatures: an input record, or a context followed by an input record, each
// returning an output record and an error. Results are checked before parameters, so a function
// wrong in both is reported for its results.
Result<Shape> DescribeCapabilityFunctionShape(std::string_view name, const schema::FuncSignature& sig) {
  if (sig.results.size() != 2) return Fail(base::Errorf("callable {} must return (Out, error)", Quote(name)));
  if (sig.results[1] != schema::ErrorType()) {
    return Fail(base::Errorf("callable {} second return must be error", Quote(name)));
  }
  if (auto st = ValidateCapabilityStructType(name, "output", sig.results[0]); !st) return Fail(st.error());
  Shape shape;
  shape.output = sig.results[0];
  const std::string& context_name = ContextType()->written_name;
  if (sig.params.size() == 1) {
    shape.input = sig.params[0];
  } else if (sig.params.size() == 2) {
    // With two parameters the first must be the context type itself; two records are refused,
    // since the callable gets only one input.
    if (sig.params[0] != ContextType()) {
      return Fail(base::Errorf("callable {} first parameter must be {}", Quote(name), context_name));
    }
    shape.has_context = true;
    shape.input = sig.params[1];
  } else {
    return Fail(
        base::Errorf("callable {} must accept exactly one input struct and optional {}", Quote(name), context_name));
  }
  if (auto st = ValidateCapabilityStructType(name, "input", shape.input); !st) return Fail(st.error());
  return shape;
}

// A fault inside host code never leaves the callable: it becomes the same
// error the native-function path reports.
template <class F>
Result<HostFunction::Results> Guarded(F&& call) {
  try {
    return call();
  } catch (const std::exception& e) {
    return Fail(base::Errorf("host function panic: {}\n{}", e.what(), diagnostics::CurrentStack()));
  } catch (...) {
    // Catches what does not derive from std::exception, such as a thrown int. It has no text to
    // show, so a fixed one takes its place.
    return Fail(base::Errorf("host function panic: {}\n{}", "unknown exception", diagnostics::CurrentStack()));
  }
}

// Runs a typed function on one input record. `shape_` was read from the signature of `fn_` when it
// was wrapped, so the two must stay together.
class CapabilityFunctionCallable final : public CapabilityCallable {
 public:
  CapabilityFunctionCallable(schema::CallableDesc desc, HostFunction fn, Shape shape)
      : desc_(std::move(desc)), fn_(std::move(fn)), shape_(shape) {}

  schema::CallableDesc Desc() const override { return schema::CloneCallableDesc(desc_); }

  Result<Any> Invoke(const invoke::RunContext& ctx, const Any& input) const override {
    auto bound = BindCapabilityInput(shape_.input, input);
    if (!bound) return Fail(bound.error());
    std::vector<Any> args;
    // A nil holds the context's place, so that the input stays the second argument as in the
    // signature; the context itself goes to the call separately. For a function without a context
    // the input is the only argument.
    if (shape_.has_context) args.emplace_back();
    args.push_back(std::move(*bound));
    auto results = Guarded([&] { return fn_.Call(ctx, args); });
    if (!results) return Fail(results.error());
    // Here the call went through and the function itself returned an error. The check above covers
    // calls that failed, including an exception caught by Guarded. Both reach the caller as a
    // plain error.
    if (results->error) return Fail(*results->error);
    return results->values.empty() ? Any() : std::move(results->values.front());
  }

 private:
  const schema::CallableDesc desc_;
  const HostFunction fn_;
  const Shape shape_;
};

// Runs a function with any fixed number of parameters, spreading the single input over them. The
// context it is invoked with is not passed on.
class FreeFunctionCallable final : public CapabilityCallable {
 public:
  FreeFunctionCallable(schema::CallableDesc desc, HostFunction fn, std::size_t param_count)
      : desc_(std::move(desc)), fn_(std::move(fn)), param_count_(param_count) {}

  schema::CallableDesc Desc() const override { return schema::CloneCallableDesc(desc_); }

  Result<Any> Invoke(const invoke::RunContext&, const Any& input) const override {
    std::vector<Any> args;
    // With one parameter the input is handed over whole, even if it is a list, so a function that
    // takes a list gets it unspread. With no parameters the input is ignored, whatever it holds.
    if (param_count_ == 1) {
      args.push_back(input);
    } else if (param_count_ > 1) {
      const NativeType* t = input.Type();
      // A nil input has no type, hence the null test before `kind` is read.
      if (t == nullptr || (t->kind != Kind::kList && t->kind != Kind::kArray)) {
        return Fail(base::Errorf("callable {} expects a list of {} arguments, got {}", Quote(desc_.name), param_count_,
                                 input.TypeName()));
      }
      const std::size_t n = t->ListSize(input.Data());
      // Spreads the elements in order. The number found is not compared with param_count_ here;
      // the arguments go to InvokeNativeFunction as they are.
      for (std::size_t i = 0; i < n; ++i) {
        const void* e = t->ListAt(input.Data(), i);
        // Elements that are already Any are copied as they are; wrapping them again would give an
        // Any holding an Any. Elements of a typed list, say of int64, are wrapped with the list's
        // element type.
        args.push_back(t->elem->kind == Kind::kAny ? *static_cast<const Any*>(e) : Any(t->elem, e));
      }
    }
    auto results = InvokeNativeFunction(fn_, args);
    if (!results) return Fail(results.error());
    return results->empty() ? Any() : std::move(results->front());
  }

 private:
  const schema::CallableDesc desc_;
  const HostFunction fn_;
  const std::size_t param_count_;
};

}  // namespace

// Converts a value to the function's input record. Nil is refused both before and after binding,
// and the bound type must be exactly `input_type`, so the function is not called with anything
// else.
Result<Any> BindCapabilityInput(const NativeType* input_type, const Any& value) {
  if (value.IsNil()) return Fail(std::string(kInvalidCapabilityInput));
  auto bound = BindNativeFunctionArg(input_type, value);
  if (!bound) return Fail(bound.error());
  if (bound->IsNil()) return Fail(std::string(kInvalidCapabilityInput));
  if (bound->Type() != input_type) {
    return Fail(
        base::Errorf("capability input type {} is not assignable to {}", bound->TypeName(), input_type->written_name));
  }
  return bound;
}

// Reads the shape first and then describes both records, so a signature of the wrong form is
// reported before a field type that cannot be described.
Result<std::shared_ptr<const CapabilityCallable>> WrapCapabilityFunction(std::string_view name,
                                                                         const HostFunction& fn) {
  if (auto st = CheckCommon(name, fn); !st) return Fail(st.error());
  auto shape = DescribeCapabilityFunctionShape(name, *fn.Type()->func);
  if (!shape) return Fail(shape.error());
  auto input = schema::DescribeReflectType(shape->input);
  if (!input) return Fail(input.error());
  auto output = schema::DescribeReflectType(shape->output);
  if (!output) return Fail(output.error());
  schema::CallableDesc desc;
  desc.name = name;
  // Scripts see one parameter named "input", whatever the function calls it, and a context
  // parameter does not show in the descriptor.
  desc.parameters.push_back(schema::ParameterDesc{"input", std::move(*input)});
  desc.returns.push_back(std::move(*output));
  desc.has_error = true;
  desc.mode = schema::kModeUnary;
  if (auto st = schema::ValidateCallableDesc(desc); !st) return Fail(st.error());
  return std::make_shared<const CapabilityFunctionCallable>(std::move(desc), fn, *shape);
}

Result<std::shared_ptr<const CapabilityCallable>> WrapFreeFunction(std::string_view name, const HostFunction& fn) {
  if (auto st = CheckCommon(name, fn); !st) return Fail(st.error());
  auto desc = schema::DescribeNativeFunction(name, fn.Type());
  if (!desc) return Fail(desc.error());
  if (auto st = schema::ValidateCallableDesc(*desc); !st) return Fail(st.error());
  // The parameter count comes from the C++ signature and decides how Invoke spreads its input:
  // bare for one, from a list for more.
  return std::make_shared<const FreeFunctionCallable>(std::move(*desc), fn, fn.Type()->func->params.size());
}

}  // namespace zarvo::binding
