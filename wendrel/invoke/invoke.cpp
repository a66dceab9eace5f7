#include "wendrel/invoke/invoke.h"

#include <utility>

#include "wendrel/concurrency/wait_for.h"
#include "wendrel/invoke/reply_queue.h"

namespace wendrel::invoke {

using message::Frame;
using message::FrameKind;
using zarvo::base::Fail;
using zarvo::base::Result;
using zarvo::base::Status;

Frame CancelFrame(const id::ActorID& from, const id::ActorID& to, id::CorID cor, std::string call_id) {
  Frame f;
  f.From = from;
  f.To = to;
  f.Kind = FrameKind::kCancel;
  f.CorID = cor;
  f.CallID = std::move(call_id);
  return f;
}

Result<std::shared_ptr<CancelableStream>> Invoke(std::string_view call_id, std::string_view mode, std::string body,
                                                 const SendFunc& send, id::CorIDGenerator& cor_ids,
                                                 const id::ActorID& from, const id::ActorID& to,
                                                 const std::shared_ptr<PendingTable>& table) {
  const id::CorID cor = cor_ids.Next();
  auto queue = std::make_shared<ReplyQueue>(kInvokeQueueSize);
  // Registered before the frame leaves: the callee may answer before Send
  // returns.
  table->Register(cor, call_id, mode, queue);

  // The stream is built before the frame leaves, while the call is surely
  // open: it looks up the call's overflow now, and a callee that answers at
  // once may overflow the queue and end the call before Send returns.
  auto on_abandon = [send, from, to, cor, id = std::string(call_id)] {
    (void)send(CancelFrame(from, to, cor, id));  // a callee that is gone needs no cancel
  };
  auto stream = NewStreamWithTypedDecode(queue, cor, table, nullptr, nullptr, std::move(on_abandon));

  Frame call;
  call.From = from;
  call.To = to;
  call.Kind = FrameKind::kCall;
  call.CorID = cor;
  call.CallID = std::string(call_id);
  call.PayloadMode = message::PayloadMode::kValue;
  call.Encoding = message::Encoding::kNone;
  call.Body = std::move(body);
  (void)concurrency::TakeServedBy();  // nothing noted before belongs to this call
  if (Status sent = send(std::move(call)); !sent) {
    (void)concurrency::TakeServedBy();
    table->SendFailed(cor);
    return Fail(sent.error());
  }
  // A local callee that queued the call said which of its nodes serves it.
  if (concurrency::ServedBy served = concurrency::TakeServedBy(); served.node) {
    queue->SetServedBy(std::move(served), std::string(call_id));
  }
  return stream;
}

}  // namespace wendrel::invoke
