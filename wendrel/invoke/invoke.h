// Invoke: the small call starter that script-backed actors use.
//
// It opens the call in the caller's pending-call table with a reply queue of
// kInvokeQueueSize frames, sends the call frame and returns the call's reply
// stream. Closing or cancelling that stream before the answer has ended
// sends the callee one cancel frame for the call.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "wendrel/id/actor_id.h"
#include "wendrel/id/cor_id.h"
#include "wendrel/invoke/pending_table.h"
#include "wendrel/invoke/stream.h"
#include "wendrel/message/frame.h"
#include "zarvo/base/error.h"

namespace wendrel::invoke {

// The reply queue Invoke makes for each call.
inline constexpr std::size_t kInvokeQueueSize = 256;

// Hands a frame to its target (the in-process transport's Send, or the
// container's delivery). Must not wait for the target to handle it.
using SendFunc = std::function<zarvo::base::Status(message::Frame)>;

// Starts call `call_id` from `from` to `to` with `body` as its value-mode
// payload. On a send error the call is marked failed in `table` and the error
// returned; otherwise the stream of the call's answer (without a codec: raw
// replies fail with kErrRawReplyNeedsCodec).
zarvo::base::Result<std::shared_ptr<CancelableStream>> Invoke(std::string_view call_id, std::string_view mode,
                                                              std::string body, const SendFunc& send,
                                                              id::CorIDGenerator& cor_ids, const id::ActorID& from,
                                                              const id::ActorID& to,
                                                              const std::shared_ptr<PendingTable>& table);

// A cancel frame for call `cor` (with its call id) from `from` to `to`.
message::Frame CancelFrame(const id::ActorID& from, const id::ActorID& to, id::CorID cor, std::string call_id);

}  // namespace wendrel::invoke
