// How every computer-use call is bound: the caller's role checked first
// (the desktop is for the signed-in user and the system's own callers, not
// for viewers), then the handler under a guard that logs what it throws
// with its stack and answers it as the call's error, so the actor keeps
// serving. Each wing binds its handlers with these.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/domain/gen/computeruse_part1.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/emitter.h"
#include "wendrel/actor/handler.h"
#include "zarvo/base/error.h"

namespace quillnest::computeruse {

// The call id without the service's "computeruse." prefix, as logs and
// guard errors name a call.
std::string ShortName(std::string_view call_id);

// Logs what was thrown inside the call `name` with the current stack; the
// error "computeruse: <name> panic recovered: <what>".
zarvo::base::Error Recovered(const wendrel::actor::PureContextPtr& ctx, std::string_view log_message,
                             const std::string& name, const std::exception_ptr& e);

// The text of what was thrown.
std::string PanicValue(const std::exception_ptr& e);

// Admits the operator and the system's own callers.
zarvo::base::Status RequireDesktopRole(const wendrel::actor::PureContextPtr& ctx);

// Runs a handler; what it throws is logged and answered as its error.
template <class Resp, class Fn>
zarvo::base::Result<Resp> Guarded(const wendrel::actor::PureContextPtr& ctx, const std::string& name, Fn&& fn) {
  try {
    return fn();
  } catch (...) {
    return zarvo::base::Fail(Recovered(ctx, "computeruse: native panic recovered", name, std::current_exception()));
  }
}

// A stateless call: the role check (unless `check_role` is false), then the
// handler, under the guard.
template <class Req, class Resp>
wendrel::actor::Handler PureCall(std::string_view call_id, std::function<zarvo::base::Result<Resp>(const Req&)> fn,
                                 bool check_role = true) {
  return [name = ShortName(call_id), fn = std::move(fn), check_role](const wendrel::actor::PureContextPtr& c,
                                                                     Req req) -> zarvo::base::Result<Resp> {
    return Guarded<Resp>(c, name, [&]() -> zarvo::base::Result<Resp> {
      if (check_role) {
        if (zarvo::base::Status ok = RequireDesktopRole(c); !ok) return zarvo::base::Fail(ok.error());
      }
      return fn(req);
    });
  };
}

// A stateful call, one at a time on its lane.
template <class Req, class Resp>
wendrel::actor::Handler OwnerCall(
    std::string_view call_id,
    std::function<zarvo::base::Result<Resp>(const wendrel::actor::ContextPtr&, const Req&)> fn) {
  return [name = ShortName(call_id), fn = std::move(fn)](const wendrel::actor::ContextPtr& c,
                                                         Req req) -> zarvo::base::Result<Resp> {
    return Guarded<Resp>(c, name, [&]() -> zarvo::base::Result<Resp> {
      if (zarvo::base::Status ok = RequireDesktopRole(c); !ok) return zarvo::base::Fail(ok.error());
      return fn(c, req);
    });
  };
}

// The streaming call: chunks already sent stay sent when it throws.
wendrel::actor::Handler StreamCall(
    std::string_view call_id,
    std::function<zarvo::base::Status(const wendrel::actor::PureContextPtr&, const domain::ComputerUseStreamReq&,
                                      const wendrel::actor::EmitterPtr&)>
        fn);

}  // namespace quillnest::computeruse
