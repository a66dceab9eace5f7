// One call to another actor awaited under its own time limit.
#include "pkg/actor/workspace/core/peer_calls.h"

#include "wendrel/concurrency/context.h"
#include "wendrel/invoke/call.h"

namespace quillnest::workspace {

namespace zb = zarvo::base;
using zb::Result;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;

// Starts one call, waits for its final reply and closes it; starting and waiting share one
// deadline, so time spent on the first shortens the second.
Result<zs::Any> CallWithin(const wa::PureContextPtr& ctx, const wa::RefPtr& target, std::string_view call_id,
                           const zs::Any& payload, std::chrono::seconds limit, bool& sent) {
  auto [call_ctx, cancel] = wc::WithTimeout(ctx->Lifecycle(), limit, *ctx->Clock());
  // Cancels on every return path, the early one included.
  struct Release {
    wc::CancelFunc cancel;
    ~Release() { cancel(); }
  } release{cancel};
  Result<wa::CallPtr> call = target->Invoke(call_ctx, call_id, payload);
  // Stays true when the reply later fails or times out, which lets the caller tell that from a
  // call never made.
  sent = call && *call;
  if (!sent) return zb::Fail(call ? zb::Error(std::string("no call")) : call.error());
  Result<zs::Any> reply = (*call)->Final(call_ctx);
  (void)(*call)->Close();
  if (!reply && reply.error().Is(zb::kEOF)) return zs::Any();
  return reply;
}

}  // namespace quillnest::workspace
