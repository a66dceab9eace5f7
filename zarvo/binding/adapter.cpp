// The one adapter record behind every host-code adapter: a private copy of
// the descriptor, and either stage handlers or a capability callable.
#include "zarvo/binding/adapter.h"

#include <fmt/format.h>

#include "zarvo/base/text.h"
#include "zarvo/invoke/validate.h"
#include "zarvo/schema/describe.h"

namespace zarvo::binding {

using base::Fail;
using base::Quote;
using base::Result;
using invoke::InvocationOutcome;
using invoke::InvocationRequest;
using schema::Any;

namespace {

// Both labels belong to capability failures alone: InvokeHandler passes an empty code instead, so
// a consumer can tell the two paths apart by code.
constexpr std::string_view kCodeNativeCallFailed = "native_call_failed";
constexpr std::string_view kCategoryHost = "host";
constexpr std::string_view kPathCapabilityInvoke = "binding/capability/invoke";

// An unset mode counts as unary, so a descriptor that never names its mode passes the same checks
// as one that says so.
bool IsUnary(const schema::CallableDesc& d) { return d.mode.empty() || d.mode == schema::kModeUnary; }

// Holds either a handler or a capability callable, never both: the two factories that construct it
// pass nullptr for the other. Invoke chooses the path by whether capability_ is set, so a new
// factory has to keep to one of them.
class CallableAdapter final : public invoke::ExecutableAdapter {
 public:
  CallableAdapter(schema::CallableDesc desc, StageHandler unary, std::shared_ptr<const CapabilityCallable> capability)
      : desc_(std::move(desc)), unary_(std::move(unary)), capability_(std::move(capability)) {}

  // Hands out a clone, so a caller that edits the descriptor cannot change the contract that later
  // requests are checked against.
  schema::CallableDesc Callable() const override { return schema::CloneCallableDesc(desc_); }

  // Runs the three contract checks before any host code, so a refused request has no side effects
  // there. The name comes first: a request for another callable is reported as such, even if its
  // arguments would not fit either.
  Result<InvocationOutcome> Invoke(const InvocationRequest& req) const override {
    if (req.callable != desc_.name) {
      return Fail(base::Errorf("adapter for {} cannot handle {}", Quote(desc_.name), Quote(req.callable)));
    }
    if (auto st = invoke::ValidateInvocationStage(req.stage, desc_); !st) return Fail(st.error());
    if (auto st = invoke::ValidateInvocationArgs(req.args, desc_); !st) return Fail(st.error());
    return capability_ ? InvokeCapability(req) : InvokeHandler(req);
  }

 private:
  // Resolves the stage to a handler, runs it and packs what comes back. An error from the handler
  // turns into an outcome of kind "error", while an error from describing or packing is returned
  // as an error.
  Result<InvocationOutcome> InvokeHandler(const InvocationRequest& req) const {
    const StageHandler* handler = nullptr;
    // Only unary handlers are ever set here; the stage table still names
    // each missing handler, since a streaming descriptor passes the stage
    // check above.
    if (req.stage == invoke::kStageNext) {
      return Fail(base::Errorf("callable {} has no next handler", Quote(desc_.name)));
    } else if (req.stage == invoke::kStageFinal) {
      return Fail(base::Errorf("callable {} has no final handler", Quote(desc_.name)));
    } else if (req.stage == invoke::kStageUnary) {
      if (!unary_) return Fail(base::Errorf("callable {} has no unary handler", Quote(desc_.name)));
      handler = &unary_;
    } else {
      return Fail(base::Errorf("unsupported invocation stage {}", Quote(req.stage)));
    }
    // The request's context and arguments go to the handler by reference and in their original
    // form; nothing is packed here, unlike in InvokeCapability.
    Result<Any> value = (*handler)(req.context, req.args);
    if (!value) {
      auto desc = NewInvocationErrorDescWithCode(req.stage, value.error().Text(), "", desc_);
      if (!desc) return Fail(desc.error());
      return invoke::NewInvocationOutcome(Any(), std::move(*desc));
    }
    // The description is built from the stage and the descriptor, without looking at the value.
    // NewInvocationOutcome receives both, and it is there that a payload of the wrong type, such
    // as an int64 for a declared string, is refused with an error.
    auto desc = invoke::DescribeInvocationResult(req.stage, desc_);
    if (!desc) return Fail(desc.error());
    return invoke::NewInvocationOutcome(std::move(*value), std::move(*desc));
  }

  Result<InvocationOutcome> InvokeCapability(const InvocationRequest& req) const {
    Any input;
    // A capability callable takes one input, so a single argument travels bare and any other
    // number travels as a list. Arguments ("p", 2) arrive as a list of two, and no arguments as an
    // empty list. FreeFunctionCallable unpacks by the same rule, so the two have to change
    // together.
    if (req.args.size() == 1) {
      input = req.args.front();
    } else {
      input = Any(req.args);
    }
    Result<Any> value = capability_->Invoke(req.context, input);
    if (!value) {
      // Carries the category, code and path that mark a failed capability call, along with the
      // error's own text. The error itself is passed too, by address, and lives in `value` until
      // the description is built.
      diagnostics::Descriptor base;
      base.category = kCategoryHost;
      base.code = kCodeNativeCallFailed;
      base.message = value.error().Text();
      base.path = kPathCapabilityInvoke;
      auto desc =
          invoke::NewInvocationErrorDescWithDiagnostic(req.stage, desc_, diagnostics::FromError(&value.error(), base));
      if (!desc) return Fail(desc.error());
      return invoke::NewInvocationOutcome(Any(), std::move(*desc));
    }
    auto desc = invoke::DescribeInvocationResult(req.stage, desc_);
    if (!desc) return Fail(desc.error());
    return invoke::NewInvocationOutcome(std::move(*value), std::move(*desc));
  }

  const schema::CallableDesc desc_;
  // Empty in a capability adapter.
  const StageHandler unary_;
  // Null in a handler adapter; otherwise shared with whoever registered the callable, which keeps
  // it alive as long as the adapter exists.
  const std::shared_ptr<const CapabilityCallable> capability_;
};

}  // namespace

Result<invoke::InvocationResultDesc> NewInvocationErrorDescWithCode(std::string_view stage, std::string_view message,
                                                                    std::string_view code,
                                                                    const schema::CallableDesc& desc) {
  diagnostics::Descriptor d;
  d.code = code;
  d.message = message;
  return invoke::NewInvocationErrorDescWithDiagnostic(stage, desc, d);
}

// Validation runs before the mode test, so an empty descriptor fails there and not as "not unary".
// The adapter keeps a clone, which leaves the caller free to change `desc` afterwards.
Result<std::shared_ptr<const invoke::ExecutableAdapter>> NewUnaryInvocationAdapter(const schema::CallableDesc& desc,
                                                                                   StageHandler unary) {
  if (auto st = schema::ValidateCallableDesc(desc); !st) return Fail(st.error());
  if (!IsUnary(desc)) return Fail(base::Errorf("callable {} is not unary", Quote(desc.name)));
  if (!unary) return Fail(base::Errorf("unary callable {} requires handler", Quote(desc.name)));
  return std::make_shared<const CallableAdapter>(schema::CloneCallableDesc(desc), std::move(unary), nullptr);
}

Result<std::shared_ptr<const invoke::ExecutableAdapter>> NewNativeFunctionAdapter(std::string_view name,
                                                                                  const HostFunction& fn) {
  auto desc = schema::DescribeNativeFunction(name, fn.Type());
  if (!desc) return Fail(desc.error());
  // Captures its own copy of `fn`, since the adapter outlives this call and the caller's reference
  // may not.
  StageHandler handler = [fn](const invoke::RunContext& ctx, const std::vector<Any>& args) -> Result<Any> {
    auto results = InvokeNativeFunction(fn, args, ctx);
    if (!results) return Fail(results.error());
    if (results->empty()) return Any();
    // Counted on each call, after the function has run. The failure leaves the handler as an
    // ordinary error, so the caller sees an error outcome and not a failed construction.
    if (results->size() > 1) {
      return Fail(base::Errorf("host function returned {} results, at most one is supported", results->size()));
    }
    return std::move(results->front());
  };
  return NewUnaryInvocationAdapter(*desc, std::move(handler));
}

Result<std::shared_ptr<const invoke::ExecutableAdapter>> NewCapabilityExecutableAdapter(
    std::string_view capability, std::shared_ptr<const CapabilityCallable> callable) {
  if (capability.empty()) return Fail(std::string("capability name cannot be empty"));
  if (!callable) return Fail(base::Errorf("capability {} requires callable", Quote(capability)));
  schema::CallableDesc desc = callable->Desc();
  // Tested before the names are joined, because "files" with an empty name would give "files.",
  // which no longer looks empty.
  if (desc.name.empty()) return Fail(base::Errorf("capability {} callable name cannot be empty", Quote(capability)));
  if (!IsUnary(desc)) {
    return Fail(base::Errorf("capability {} callable {} must be unary", Quote(capability), Quote(desc.name)));
  }
  desc = schema::CloneCallableDesc(desc);
  // Requests must use the joined name: capability "files" with callable "read" answers to
  // "files.read" only. The callable's own descriptor keeps "read".
  desc.name = fmt::format("{}.{}", capability, desc.name);
  return std::make_shared<const CallableAdapter>(std::move(desc), nullptr, std::move(callable));
}

}  // namespace zarvo::binding
