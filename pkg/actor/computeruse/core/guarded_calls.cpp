// The role check and the guard of every computer-use call.
#include "pkg/actor/computeruse/core/guarded_calls.h"

#include <fmt/format.h>

#include "pkg/policy/roles.h"
#include "wendrel/actor/logger.h"
#include "zarvo/diagnostics/stack.h"

namespace quillnest::computeruse {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
using zb::Status;

std::string ShortName(std::string_view call_id) {
  constexpr std::string_view prefix = "computeruse.";
  if (call_id.starts_with(prefix)) call_id.remove_prefix(prefix.size());
  return std::string(call_id);
}

std::string PanicValue(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

zb::Error Recovered(const wa::PureContextPtr& ctx, std::string_view log_message, const std::string& name,
                    const std::exception_ptr& e) {
  const std::string value = PanicValue(e);
  ctx->Logger()->Error(log_message, {"callable", name, "panic", value, "stack", zarvo::diagnostics::CurrentStack()});
  return zb::Error(fmt::format("computeruse: {} panic recovered: {}", name, value));
}

Status RequireDesktopRole(const wa::PureContextPtr& ctx) {
  return policy::RequireOperatorOrInternal(ctx->Identity().Role.Text());
}

wa::Handler StreamCall(
    std::string_view call_id,
    std::function<Status(const wa::PureContextPtr&, const domain::ComputerUseStreamReq&, const wa::EmitterPtr&)> fn) {
  return [name = ShortName(call_id), fn = std::move(fn)](const wa::PureContextPtr& c, domain::ComputerUseStreamReq req,
                                                         wa::EmitterPtr out) -> Status {
    try {
      if (Status ok = RequireDesktopRole(c); !ok) return ok;
      return fn(c, req, out);
    } catch (...) {
      return zb::Fail(Recovered(c, "computeruse: native stream panic recovered", name, std::current_exception()));
    }
  };
}

}  // namespace quillnest::computeruse
