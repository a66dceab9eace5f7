// The plug-in host's invocation wing: the listing of the known plug-ins,
// the registration of external plug-in actors, and invocations of plug-in
// callables, once or as a stream.
//
// Guarantees:
//   - an invocation runs on the actor's lifecycle (never the caller's
//     context), under the request's time-out or 30 s, with the caller's
//     request metadata; a handler's panic is the error "plugin crashed: ...";
//   - a reply or a stream larger than the plug-in's output budget fails
//     the call ("pluginhost: output budget exceeded: ..."); a stream stops
//     at the chunk that crosses it;
//   - a plug-in whose last invocation failed is listed "error" with that
//     text until any of its callables succeeds;
//   - unregistering a plug-in removes its unary and streaming handlers, so
//     no call reaches its closed instance.
//
// Thread safety: the listing and invocations are stateless and run at
// once, the registration calls on the owner lane; the wing keeps no state
// of its own (the core's locks guard what it reads and changes).
#pragma once

#include <string_view>
#include <utility>

#include "pkg/actor/pluginhost/api.h"
#include "pkg/domain/gen/plugin.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/emitter.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

namespace wendrel::actor {
class Handler;  // wendrel/actor/handler.h
}  // namespace wendrel::actor

namespace quillnest::pluginhost {

class PluginCore;  // pkg/actor/pluginhost/core/plugin_core.h

class InvokeWing {
 public:
  explicit InvokeWing(PluginCore& core) : core_(core) {}

  // The handlers of "list_plugins", "register_actor", "unregister_actor",
  // "invoke" and "invoke_stream"; empty for other calls.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

  ListPluginsResp HandleList() const;
  zarvo::base::Result<RegisterActorRes> HandleRegister(const wendrel::actor::ContextPtr& ctx, RegisterActorReq req);
  zarvo::base::Result<UnregisterActorRes> HandleUnregister(const wendrel::actor::ContextPtr& ctx,
                                                           const UnregisterActorReq& req);
  zarvo::base::Result<domain::PluginInvokeResp> HandleInvoke(const wendrel::actor::PureContextPtr& ctx,
                                                             const domain::PluginInvokeReq& req);
  zarvo::base::Status HandleInvokeStream(const wendrel::actor::PureContextPtr& ctx, const domain::PluginInvokeReq& req,
                                         const wendrel::actor::EmitterPtr& out);

 private:
  // The invocation's context: the actor's lifecycle under the time-out,
  // with the request's metadata; and the function that releases it.
  std::pair<wendrel::concurrency::ContextPtr, wendrel::concurrency::CancelFunc> InvokeContext(
      const domain::PluginInvokeReq& req) const;

  PluginCore& core_;
};

}  // namespace quillnest::pluginhost
