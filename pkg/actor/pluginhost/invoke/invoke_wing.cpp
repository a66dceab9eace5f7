// The plug-in host's invocation wing: the listing, the registration of
// external plug-in actors, and invocations, once or as a stream.
#include "pkg/actor/pluginhost/invoke/invoke_wing.h"

#include <exception>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/pluginhost/core/plugin_core.h"
#include "pkg/policy/roles.h"
#include "pkg/pluginhost/envelope.h"
#include "pkg/pluginhost/router.h"
#include "pkg/pluginhost/validate.h"
#include "wendrel/actor/emitter.h"
#include "wendrel/actor/handler.h"
#include "wendrel/concurrency/runner.h"
#include "zarvo/base/text.h"

namespace quillnest::pluginhost {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
using zarvo::base::Quote;

namespace {

constexpr std::chrono::seconds kDefaultInvokeTimeout{30};
constexpr std::string_view kErrPluginIDRequired = "plugin_id is required";
constexpr std::string_view kErrNoEmitter = "pluginhost: invoke_stream requires a streaming emitter";

zb::Error NotFound(const std::string& call_id) { return zb::Errorf("plugin callable {} not found", Quote(call_id)); }

zb::Error OverBudget(std::uint64_t size, std::uint64_t limit) {
  return zb::Errorf("pluginhost: output budget exceeded: {} > {} bytes", size, limit);
}

zb::Result<std::string> SafeInvokeStream(const wc::ContextPtr& ctx, const HandlerStreamFunc& h,
                                         std::string_view payload, const EmitFunc& emit) {
  if (std::optional<zb::Error> ended = ctx->Err()) {
    return zb::Fail(zb::Wrapf(*ended, "plugin invoke cancelled: {}", ended->Text()));
  }
  try {
    return h(ctx, payload, emit);
  } catch (...) {
    return zb::Fail(zb::Errorf("plugin crashed: {}", wc::DescribePanic(std::current_exception())));
  }
}

}  // namespace

wa::Handler InvokeWing::HandlerFor(std::string_view call_id) {
  if (call_id == kCallListPlugins) {
    return [this](const wa::PureContextPtr&, ListPluginsReq) { return HandleList(); };
  }
  if (call_id == kCallRegisterActor) {
    return [this](const wa::ContextPtr& c, RegisterActorReq req) { return HandleRegister(c, std::move(req)); };
  }
  if (call_id == kCallUnregisterActor) {
    return [this](const wa::ContextPtr& c, UnregisterActorReq req) { return HandleUnregister(c, req); };
  }
  if (call_id == kCallInvoke) {
    return [this](const wa::PureContextPtr& c, domain::PluginInvokeReq req) { return HandleInvoke(c, req); };
  }
  if (call_id == kCallInvokeStream) {
    return [this](const wa::PureContextPtr& c, domain::PluginInvokeReq req, wa::EmitterPtr out) {
      return HandleInvokeStream(c, req, out);
    };
  }
  return {};
}

std::pair<wc::ContextPtr, wc::CancelFunc> InvokeWing::InvokeContext(const domain::PluginInvokeReq& req) const {
  const wc::Duration timeout =
      req.TimeoutMs > 0 ? wc::Duration(std::chrono::milliseconds(req.TimeoutMs)) : wc::Duration(kDefaultInvokeTimeout);
  wc::ContextPtr lifecycle = core_.Lifecycle();
  auto [limited, release] =
      core_.clock_ ? wc::WithTimeout(lifecycle, timeout, *core_.clock_) : wc::WithTimeout(lifecycle, timeout);
  return {WithInvokeMeta(limited, InvokeMeta{req.RequestID, req.SessionID, req.CallSeq, req.AgentID, req.WorkspaceID}),
          release};
}

// Calls -------------------------------------------------------------------------------

ListPluginsResp InvokeWing::HandleList() const {
  ListPluginsResp out{core_.Plugins()};
  const std::map<std::string, std::string> errors = core_.ErrorStates();
  for (PluginDescriptor& d : out.Plugins) {
    auto it = errors.find(d.ID);
    if (it == errors.end()) continue;
    d.Status = std::string(kPluginError);
    d.Error = it->second;
  }
  return out;
}

Result<RegisterActorRes> InvokeWing::HandleRegister(const wa::ContextPtr& ctx, RegisterActorReq req) {
  if (Status st = policy::RequireAdmin(ctx->Identity().Role.Text()); !st) return zb::Fail(st.error());
  if (req.PluginID.empty()) return zb::Fail(std::string(kErrPluginIDRequired));
  const bool described = req.Manifest && req.Abi;
  std::string schema_hash;
  if (described) {
    schema_hash = ComputeSchemaHash(req.Manifest->Schemas);
    if (Status st = ValidateNativeManifest(schema_hash, *req.Manifest, *req.Abi); !st) return zb::Fail(st.error());
  }
  PluginDescriptor d;
  d.ID = req.PluginID;
  d.Name = req.Name;
  d.Version = req.Version;
  d.Namespace = req.Namespace;
  d.Runtime = std::string(kRuntimeNative);
  d.Encoding = std::string(kEncoding);
  d.Callables = req.CallIDs;
  d.LoadedAt = core_.clock_ ? core_.clock_->Now() : zb::Time::Now();
  d.Status = std::string(kPluginActive);
  if (described) {
    const domain::AppManifest& m = *req.Manifest;
    const domain::PluginAbi& a = *req.Abi;
    d.Name = m.Name;
    d.Version = m.Version;
    d.Namespace = m.Namespace;
    d.AbiName = a.Name;
    d.AbiVersion = a.Version;
    d.Encoding = a.Encoding;
    d.Isolation = a.Isolation;
    d.TrustClass = a.TrustClass;
    d.Signer = a.Signer;
    d.Capabilities = a.Capabilities;
    d.SchemaHash = schema_hash;
    for (const domain::AppCallableDescriptor& c : m.Callables) d.Callables.push_back(PluginCallID(req.PluginID, c.ID));
    d.Trusted = a.TrustClass == kTrustFirstParty && !zb::TrimSpace(a.Signer).empty();
  }
  core_.PutDescriptor(std::move(d));
  // No handler is registered: invocations reach a plug-in only through
  // what the artifact loader registered.
  return RegisterActorRes{static_cast<std::int64_t>(req.CallIDs.size())};
}

Result<UnregisterActorRes> InvokeWing::HandleUnregister(const wa::ContextPtr& ctx, const UnregisterActorReq& req) {
  if (Status st = policy::RequireAdmin(ctx->Identity().Role.Text()); !st) return zb::Fail(st.error());
  PluginCore::Withdrawn withdrawn = core_.WithdrawPlugin(req.PluginID);
  Status closed = withdrawn.closer ? withdrawn.closer() : Status{};
  if (core_.router_) core_.router_->Unregister(req.PluginID);
  core_.ClosePanelOrigin(req.PluginID);
  if (!closed) return zb::Fail(closed.error());
  return UnregisterActorRes{withdrawn.handlers};
}

Result<domain::PluginInvokeResp> InvokeWing::HandleInvoke(const wa::PureContextPtr& ctx,
                                                          const domain::PluginInvokeReq& req) {
  if (Status st = policy::RequireAdmin(ctx->Identity().Role.Text()); !st) return zb::Fail(st.error());
  const std::string call_id = PluginCallID(req.ID, req.Callable);
  if (Status st = core_.CheckDeclared(call_id); !st) return zb::Fail(st.error());
  HandlerFunc h = core_.UnaryHandler(call_id);
  if (!h) return zb::Fail(NotFound(call_id));
  const std::string owner = core_.FindPluginID(call_id);
  auto [call_ctx, release] = InvokeContext(req);
  zb::Result<std::string> reply = SafeInvoke(call_ctx, h, req.Payload.view());
  release();
  core_.NoteOutcome(owner, reply ? Status{} : Status(zb::Fail(reply.error())));
  if (!reply) return zb::Fail(reply.error());
  const std::uint64_t limit = core_.loader_ ? core_.loader_->MaxOutputBytes(req.ID) : 0;
  if (limit != 0 && reply->size() > limit) return zb::Fail(OverBudget(reply->size(), limit));
  return domain::PluginInvokeResp{zarvo::schema::Bytes(std::move(*reply))};
}

Status InvokeWing::HandleInvokeStream(const wa::PureContextPtr& ctx, const domain::PluginInvokeReq& req,
                                      const wa::EmitterPtr& out) {
  if (Status st = policy::RequireAdmin(ctx->Identity().Role.Text()); !st) return st;
  if (!out) return zb::Fail(std::string(kErrNoEmitter));
  const std::string call_id = PluginCallID(req.ID, req.Callable);
  if (Status st = core_.CheckDeclared(call_id); !st) return st;
  HandlerStreamFunc stream = core_.StreamHandler(call_id);
  HandlerFunc unary = stream ? nullptr : core_.UnaryHandler(call_id);
  if (!stream && !unary) return zb::Fail(NotFound(call_id));
  const std::string owner = core_.FindPluginID(call_id);
  // A stream keeps the output budget a single reply keeps: every chunk and
  // the final piece count against it, and the chunk that crosses it ends
  // the stream.
  const std::uint64_t limit = core_.loader_ ? core_.loader_->MaxOutputBytes(req.ID) : 0;
  std::uint64_t sent = 0;
  std::optional<zb::Error> over;
  const auto send = [&](std::string_view piece, bool terminal) -> Status {
    sent += piece.size();
    if (limit != 0 && sent > limit) {
      over = OverBudget(sent, limit);
      return zb::Fail(*over);
    }
    return out->Send(zarvo::schema::Any(domain::PluginInvokeChunk{zarvo::schema::Bytes(piece), terminal}));
  };
  auto [call_ctx, release] = InvokeContext(req);
  zb::Result<std::string> final_piece =
      stream ? SafeInvokeStream(call_ctx, stream, req.Payload.view(),
                                [&send](std::string_view piece) { return send(piece, false); })
             : SafeInvoke(call_ctx, unary, req.Payload.view());
  release();
  if (over) return zb::Fail(*over);
  core_.NoteOutcome(owner, final_piece ? Status{} : Status(zb::Fail(final_piece.error())));
  if (!final_piece) return zb::Fail(final_piece.error());
  return send(*final_piece, true);
}

}  // namespace quillnest::pluginhost
