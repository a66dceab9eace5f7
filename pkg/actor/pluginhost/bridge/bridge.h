// The host bridge: the one way a running plug-in calls back into the host.
// Every loaded plug-in gets its own bridge, built from the capabilities it
// was granted. A reverse call is admitted only when the host-call registry
// maps its id to a granted capability (or, for another plug-in's callable,
// when that exact call id was granted); what the host knows about the
// caller (the plug-in's own id, the agent, workspace and deadline of the
// invocation in progress) is set by the bridge alone, never taken from the
// plug-in's request; then the call goes to the plug-in host's services
// (ServiceHost). A call forwarded to a service carries the calling
// plug-in's id in a member only the bridge sets, so that the host makes it
// under the plug-in's identity.
//
// A bridge is read-only once it serves calls (EnableStreaming and
// SetBundleDispatch come before the first), so any number of reverse calls
// run through it at once without a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

namespace quillnest::pluginhost::bridge {

// The key of the error envelope sent to a plug-in in place of a reply.
inline constexpr std::string_view kHostErrorKey = "__host_error__";
// The reply sent for an empty one.
inline constexpr std::string_view kEmptyReply = "{}";
inline constexpr std::string_view kBundlePrefix = "plugin.";
// Caller-context members that only the host may set in a request.
inline constexpr std::string_view kAgentIDKey = "__AgentId";
inline constexpr std::string_view kWorkspaceIDKey = "__WorkspaceId";
inline constexpr std::string_view kDeadlineAtKey = "__DeadlineAt";
// The calling plug-in of a call for the host-service dispatch.
inline constexpr std::string_view kPluginCallerKey = "__PluginId";
inline constexpr std::string_view kPluginKey = "Plugin";

// The caller of one reverse call, as the transport knows it from the
// invocation in progress.
struct DispatchContext {
  std::string AgentID;
  std::string WorkspaceID;
  std::int64_t DeadlineAt = 0;              // Unix milliseconds; 0: none
  wendrel::concurrency::ContextPtr Parent;  // may be null
};

using ChunkSink = std::function<zarvo::base::Status(std::string_view chunk)>;
using HostDispatchFunc =
    std::function<zarvo::base::Result<std::string>(std::string_view call_id, std::string_view req)>;
using HostDispatchStreamFunc = std::function<zarvo::base::Result<std::string>(
    const DispatchContext& caller, std::string_view call_id, std::string_view req, const ChunkSink& sink)>;

// What the plug-in host does with the reverse calls a bridge admits. The
// host implements it once for all its plug-ins; any number of calls run
// through it at once, on any thread, and for as long as a transport that
// was given it can still call.
class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  // A host call, or one forwarded to a host service; `req` names the
  // calling plug-in as the bridge stamped it (StampPluginCaller).
  virtual zarvo::base::Result<std::string> ServiceCall(std::string_view call_id, std::string_view req) = 0;
  // As ServiceCall, but a call with a stream route sends its chunks
  // through `sink` as they come; the answer is the final reply.
  virtual zarvo::base::Result<std::string> ServiceStream(const DispatchContext& caller, std::string_view call_id,
                                                         std::string_view req, const ChunkSink& sink) = 0;
  // A call the host serves itself for the plug-in its request's "Plugin"
  // names (set by the bridge): app events, files, media, wiki reads and
  // the app's state.
  virtual zarvo::base::Result<std::string> LocalCall(std::string_view call_id, std::string_view req) = 0;
};

// What a transport hands reverse calls to.
class ReverseHandler {
 public:
  virtual ~ReverseHandler() = default;
  virtual zarvo::base::Result<std::string> Dispatch(std::string_view call_id, std::string_view req) = 0;
};

// A reverse handler that can also serve a call with a caller context, and
// stream its chunks.
class StreamReverseHandler : public ReverseHandler {
 public:
  virtual zarvo::base::Result<std::string> DispatchContext(const bridge::DispatchContext& caller,
                                                           std::string_view call_id, std::string_view req) = 0;
  virtual zarvo::base::Result<std::string> DispatchContextStream(const bridge::DispatchContext& caller,
                                                                 std::string_view call_id, std::string_view req,
                                                                 const ChunkSink& sink) = 0;
};

class HostBridge final : public StreamReverseHandler {
 public:
  // Granted entries beginning with "plugin." are exact bundle call ids;
  // every other entry is a capability id. `services` may be null: every
  // admitted call then fails as not configured.
  HostBridge(std::string plugin_id, const std::vector<std::string>& granted, std::shared_ptr<ServiceHost> services);

  // Lets routed calls stream their chunks (ServiceHost::ServiceStream);
  // without it every call is served unary.
  void EnableStreaming() { streams_ = true; }
  void SetBundleDispatch(HostDispatchFunc f) { bundle_dispatch_ = std::move(f); }

  bool Allows(std::string_view call_id) const;
  zarvo::base::Result<std::string> Dispatch(std::string_view call_id, std::string_view req) override;
  zarvo::base::Result<std::string> DispatchContext(const bridge::DispatchContext& caller, std::string_view call_id,
                                                   std::string_view req) override;
  // Streams when a stream dispatch is installed, a sink is given and the
  // call has a stream route; otherwise serves the call unary, sending no
  // chunk.
  zarvo::base::Result<std::string> DispatchContextStream(const bridge::DispatchContext& caller,
                                                         std::string_view call_id, std::string_view req,
                                                         const ChunkSink& sink) override;

  const std::string& PluginID() const { return plugin_id_; }

 private:
  // The caller-context members stripped, then set from `caller` when the
  // call's stream route asks for them.
  std::string WithCallerContext(const bridge::DispatchContext& caller, std::string_view call_id,
                                std::string_view req) const;

  std::set<std::string, std::less<>> allowed_;
  std::string plugin_id_;
  std::shared_ptr<ServiceHost> services_;
  bool streams_ = false;
  std::set<std::string, std::less<>> allowed_bundle_calls_;
  HostDispatchFunc bundle_dispatch_;
};

// {"__host_error__": text}.
std::string HostErrorEnvelope(std::string_view text);
// The capability of a host call id; found false when it has none.
bool MappedHostCallID(std::string_view call_id, std::string& capability);
// The request as a JSON object whose only "Plugin" member (in any letter
// case) is the plug-in id; null reads as an empty object.
zarvo::base::Result<std::string> InjectPluginID(std::string_view req, std::string_view plugin_id);
// Removes every caller-context member (any letter case) from a JSON
// object request; other requests pass unchanged.
std::string StripCallerContext(std::string_view req);
// Sets "__AgentId", "__WorkspaceId" and "__DeadlineAt" from the caller
// context where it names them, in a JSON object request; other requests
// pass unchanged.
std::string InjectLLMCallerContext(std::string_view req, const bridge::DispatchContext& caller);

// The request with `plugin_id` as its calling plug-in ("__PluginId"): a
// JSON object gets the member after every spelling of it is dropped, null
// or nothing becomes an object holding only it; any other request cannot
// carry it and passes unchanged.
std::string StampPluginCaller(std::string_view req, std::string_view plugin_id);
// The calling plug-in a request names, taken out of it: the plug-in's id
// (empty when the request names none) and the request without the member
// (unchanged when it had none).
struct PluginCaller {
  std::string plugin_id;
  std::string req;
};
PluginCaller TakePluginCaller(std::string_view req);

// Renames a call id found in `translations`, then calls `inner`.
HostDispatchFunc NewTranslatedServiceDispatch(std::map<std::string, std::string, std::less<>> translations,
                                              HostDispatchFunc inner);

}  // namespace quillnest::pluginhost::bridge
