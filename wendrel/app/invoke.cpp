// Invocation routing: the call paths of the container's references, the
// tables of open calls per cell, the delivery of call frames and the loop
// that feeds frames of other runtimes into local cells.
#include <utility>

#include "wendrel/app/app_impl.h"
#include "wendrel/app/system_msg.h"
#include "wendrel/concurrency/wait_for.h"
#include "wendrel/internal/cell/cell.h"
#include "wendrel/internal/cell/dispatch.h"
#include "wendrel/internal/handler/table.h"
#include "wendrel/invoke/invoke.h"
#include "wendrel/invoke/reply_queue.h"

namespace wendrel::app {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;

std::shared_ptr<invoke::PendingTable> AppImpl::InvokeTableFor(const id::ActorID& id) const {
  std::shared_lock lk(invoke_table_mu_);
  auto it = invoke_tables_.find(id);
  return it == invoke_tables_.end() ? pending_ : it->second;
}

std::shared_ptr<invoke::PendingTable> AppImpl::EnsureInvokeTable(const id::ActorID& id,
                                                                 std::shared_ptr<invoke::PendingTable> table) {
  std::unique_lock lk(invoke_table_mu_);
  return invoke_tables_.try_emplace(id, std::move(table)).first->second;
}

void AppImpl::RemoveInvokeTable(const id::ActorID& id) {
  if (id == root_id_) return;
  std::unique_lock lk(invoke_table_mu_);
  invoke_tables_.erase(id);
}

CallRoute AppImpl::LookupCallRoute(std::string_view call_id, const id::ActorID& target) const {
  CallRoute route;
  std::shared_ptr<internal::cell::Cell> cell = GetCell(target);
  if (!cell) return route;
  internal::handler::TablePtr table = cell->Handlers();
  const internal::handler::InvokerPtr invoker = table ? table->Lookup(call_id) : nullptr;
  if (invoker) {
    route.decode = TypedDecodeFor(ReplyTypeOf(invoker->ChunkType, invoker->Fn));
    route.handed_request = HandedRequestType(*invoker);
  } else {
    // An actor still starting registers its handlers after the call is
    // queued; its replies must still decode into the handler's own record,
    // so the reply type is looked up again when the first answer arrives.
    route.decode = LateTypedDecode(cell, std::string(call_id));
  }
  if (!table) return route;
  std::shared_ptr<const zs::CallableDesc> desc = table->SharedDesc(call_id);
  if (!desc) return route;
  route.meta.found = true;
  route.meta.desc = std::move(desc);
  if (invoker) route.meta.request_schema_id = invoker->RequestSchemaID;
  return route;
}

actor::CallPtr AppImpl::MakeCall(std::string_view mode, invoke::StreamPtr stream) const {
  return invoke::NewCall(std::string(mode), std::move(stream), call_options_);
}

invoke::StreamPtr AppImpl::InvokeStream(const concurrency::ContextPtr& ctx, std::string_view call_id, CallRoute route,
                                        std::string_view mode, const zs::Any& payload, message::Headers headers,
                                        const id::ActorID& from, const id::ActorID& to, const actor::RefPtr target,
                                        zs::Any* take) {
  const std::shared_ptr<invoke::PendingTable> table = InvokeTableFor(from);
  // A request for a live actor's handler that takes exactly its type goes
  // over as it is; one that leaves the process after all is encoded on its
  // way out (Deliver).
  const bool hand_over = target && route.handed_request != nullptr && payload.Type() == route.handed_request &&
                         !internal::cell::IsControlCall(call_id);
  EncodedPayload encoded = !hand_over        ? EncodePayload(payload, route.meta, codec_.get())
                           : take != nullptr ? HandOver(std::move(*take), route.meta)
                                             : HandOver(payload, route.meta);
  const id::CorID cor = cor_ids_->Next();
  auto queue = std::make_shared<invoke::ReplyQueue>(kReplyQueueSize);
  // A tell to an actor is awaited by nobody: it opens no call in the table
  // and goes marked so, and a cell answers its success with nothing. Its
  // handle holds the end at once. An answer that still comes (a failure, or
  // the full answer of another runtime, whose frame leaves without the
  // mark) finds no open call and ends there. A cancel still reaches the
  // call.
  const bool unawaited = target && mode == invoke::kModeTell;
  if (unawaited) {
    message::Frame end;
    end.Kind = message::FrameKind::kEnd;
    end.CorID = cor;
    (void)queue->TryPush(std::move(end));
  } else {
    table->Register(cor, call_id, mode, queue);
  }

  // Answers go back to the sender, so it must be the actor whose table holds
  // the call: an actor still initialising is not yet live in the tree but
  // has its cell, and a caller without a table of its own shares the root's.
  actor::RefPtr sender = tree_->LookupID(from);
  if (!sender) {
    if (std::shared_ptr<internal::cell::Cell> cell = GetCell(from)) sender = cell->Self();
  }
  if (!sender && table == pending_) sender = root_ref_;

  actor::Envelope env;
  env.Sender = sender;
  env.Context = ctx;
  env.AwaitsNoAnswer = unawaited;
  message::Frame& f = env.Frame;
  f.From = from;
  f.To = to;
  f.Kind = message::FrameKind::kCall;
  f.CorID = cor;
  f.CallID = std::string(call_id);
  f.SchemaID = encoded.schema_id;
  f.PayloadMode = encoded.mode;
  f.Encoding = encoded.encoding;
  f.Body = std::move(encoded.body);
  f.Headers = std::move(headers);
  if (encoded.mode == message::PayloadMode::kValue && !encoded.value.IsNil()) env.Payload = std::move(encoded.value);

  // Made before the frame leaves, so that no early answer can miss it.
  std::shared_ptr<invoke::CancelableStream> inner =
      invoke::NewStreamWithTypedDecode(queue, cor, table, codec_, std::move(route.decode));

  zb::Status sent;
  (void)concurrency::TakeServedBy();  // nothing noted before belongs to this call
  if (target) {
    sent = Deliver(target, std::move(env));
    // The target's cell admitted the call on this thread and noted the node
    // that serves it: a reader that blocks on the answer waits on that node.
    if (concurrency::ServedBy served = concurrency::TakeServedBy(); served.node && sent) {
      queue->SetServedBy(std::move(served), std::string(call_id));
    }
  } else if (cfg_.remote_transport) {
    sent = cfg_.remote_transport->Send(std::move(env.Frame));
  } else {
    sent = zb::Fail(kErrTargetNotFound);
  }
  if (!sent) {
    if (!unawaited) table->SendFailed(cor);
    return invoke::NewErrorStream(sent.error());
  }

  std::weak_ptr<AppImpl> weak = weak_from_this();
  auto send_cancel = [weak, target, from, to, cor, id = std::string(call_id)] {
    std::shared_ptr<AppImpl> app = weak.lock();
    if (!app) return;
    message::Frame cancel = invoke::CancelFrame(from, to, cor, id);
    if (target) {
      actor::Envelope out;
      out.Frame = std::move(cancel);
      (void)app->Deliver(target, std::move(out));
    } else if (app->cfg_.remote_transport) {
      (void)app->cfg_.remote_transport->Send(std::move(cancel));
    }
  };
  return NewCancellingStream(std::move(inner), std::move(send_cancel));
}

AppRef::InvokeFunc AppImpl::SelfCallPath(const id::ActorID& id) {
  std::weak_ptr<AppImpl> weak = weak_from_this();
  return [weak, id](const concurrency::ContextPtr& ctx, std::string_view call_id, const zs::Any& payload,
                    const std::vector<message::Headers>& headers) -> actor::CallPtr {
    std::shared_ptr<AppImpl> app = weak.lock();
    if (!app) return invoke::NewCall(std::string(invoke::kModeUnary), invoke::NewErrorStream(kErrTargetNotFound));
    CallRoute route = app->LookupCallRoute(call_id, id);
    const std::string_view mode = CallModeOf(route.meta);
    std::shared_ptr<internal::cell::Cell> cell = app->GetCell(id);
    const std::string_view role = cell ? std::string_view(cell->Role()) : std::string_view();
    message::Headers with_role = MergeWithCallerRole(headers, role);
    return app->MakeCall(mode, app->InvokeStream(ctx, call_id, std::move(route), mode, payload, std::move(with_role),
                                                 id, id, app->tree_->LookupID(id)));
  };
}

AppRef::InvokeFunc AppImpl::RemotePath(const id::ActorID& id, const id::ActorID& from) {
  std::weak_ptr<AppImpl> weak = weak_from_this();
  return [weak, id, from](const concurrency::ContextPtr& ctx, std::string_view call_id, const zs::Any& payload,
                          const std::vector<message::Headers>& headers) -> actor::CallPtr {
    std::shared_ptr<AppImpl> app = weak.lock();
    if (!app) return invoke::NewCall(std::string(invoke::kModeUnary), invoke::NewErrorStream(kErrTargetNotFound));
    CallRoute route = app->LookupCallRoute(call_id, id);
    const std::string_view mode = CallModeOf(route.meta);
    return app->MakeCall(mode, app->InvokeStream(ctx, call_id, std::move(route), mode, payload, MergeHeaders(headers),
                                                 from, id, app->tree_->LookupID(id)));
  };
}

actor::RefPtr AppImpl::RemoteRef(const id::ActorID& id) {
  return std::make_shared<AppRef>(id, RemotePath(id, root_id_));
}

actor::CallPtr AppImpl::InvokeAsCaller(const actor::RefPtr& caller, const actor::RefPtr& target,
                                       std::string_view call_id, const zs::Any& payload,
                                       const std::vector<message::Headers>& headers) {
  return InvokeAs(nullptr, caller, target, call_id, payload, headers);
}

actor::CallPtr AppImpl::InvokeAs(const concurrency::ContextPtr& ctx, const actor::RefPtr& caller,
                                 const actor::RefPtr& target, std::string_view call_id, const zs::Any& payload,
                                 const std::vector<message::Headers>& headers) {
  return InvokeAsWith(ctx, caller, target, call_id, payload, nullptr, headers);
}

actor::CallPtr AppImpl::InvokeAs(const concurrency::ContextPtr& ctx, const actor::RefPtr& caller,
                                 const actor::RefPtr& target, std::string_view call_id, zs::Any&& payload,
                                 const std::vector<message::Headers>& headers) {
  return InvokeAsWith(ctx, caller, target, call_id, payload, &payload, headers);
}

actor::CallPtr AppImpl::InvokeAsWith(const concurrency::ContextPtr& ctx, const actor::RefPtr& caller,
                                     const actor::RefPtr& target, std::string_view call_id, const zs::Any& payload,
                                     zs::Any* take, const std::vector<message::Headers>& headers) {
  if (!target) return MakeCall(invoke::kModeUnary, invoke::NewErrorStream(kErrTargetNotFound));
  actor::RefPtr live = tree_->LookupID(target->ID());
  if (!live) {
    // Not a live actor here: the reference knows its own way. It gets the
    // payload as an lvalue: a null call must leave it to the caller.
    zb::Result<actor::CallPtr> call = target->Invoke(ctx ? ctx : concurrency::Background(), call_id, payload, headers);
    if (!call) return MakeCall(invoke::kModeUnary, invoke::NewErrorStream(call.error()));
    return *call;
  }
  const id::ActorID from = caller ? caller->ID() : root_id_;
  const id::ActorID to = target->ID();
  CallRoute route = LookupCallRoute(call_id, to);
  const std::string_view mode = CallModeOf(route.meta);
  std::shared_ptr<internal::cell::Cell> caller_cell = GetCell(from);
  const std::string_view role = caller_cell ? std::string_view(caller_cell->Role()) : std::string_view();
  message::Headers with_role = MergeWithCallerRole(headers, role);
  return MakeCall(mode, InvokeStream(ctx, call_id, std::move(route), mode, payload, std::move(with_role), from, to,
                                     std::move(live), take));
}

void AppImpl::ReceiveLoop(const concurrency::ContextPtr& ctx) {
  const std::shared_ptr<Transport> remote = cfg_.remote_transport;
  std::shared_ptr<concurrency::BoundedQueue<message::Frame>> queue = remote ? remote->Receive() : nullptr;
  if (!queue) return;
  // Ends when the transport closes its queue (teardown closes the transport).
  while (std::optional<message::Frame> frame = queue->Pop()) {
    if (ctx->Err()) return;
    const actor::RefPtr target = tree_->LookupID(frame->To);
    if (!target) continue;
    actor::Envelope env;
    env.Sender = std::make_shared<AppRef>(frame->From, RemotePath(frame->From, frame->To));
    if (frame->Kind == message::FrameKind::kSystem) {
      if (zb::Result<actor::SystemMsg> msg = DecodeSystemMsg(frame->Body)) env.Payload = std::move(*msg);
    }
    env.Frame = std::move(*frame);
    (void)Deliver(target, std::move(env));
  }
}

}  // namespace wendrel::app
