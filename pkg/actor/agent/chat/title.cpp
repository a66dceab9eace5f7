// The title inference of a message: while the agent has no title, the fast
// model is asked in the background for a short one, which comes back to
// the agent as "title_set".
#include <fmt/format.h>

#include <string>

#include "pkg/actor/agent/chat/chat_stages.h"
#include "pkg/actor/agent/compaction/one_shot.h"
#include "pkg/actor/agent/context/unit_window.h"
#include "pkg/panicprobe/safe_go.h"
#include "pkg/domain/conversation.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/context.h"

namespace quillnest::agent::chat::internal {

namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// Asks the fast model for a title without holding up the message. MaybeInferTitle does the work
// that needs the host first: it checks whether a title is wanted, resolves the target and an
// optional fallback, and builds the request. A background task then makes one or two timed calls
// through AskTitle and passes a non-empty result to the delivery callback. Failures are only
// logged, so the message itself is unaffected.
constexpr std::string_view kCoordinatorKind = "coordinator";
constexpr std::string_view kErrNoTargetForSlot = "agent: no model target available for slot";
constexpr std::string_view kErrNoPlanner = "planner unavailable";

// One intent call limited to kTitleCallLimit; the reply as text.
zb::Result<std::string> AskTitle(const wa::PureContextPtr& ctx, const wa::RefPtr& target,
                                 const domain::SendSessionMessageReq& req) {
  const wa::PlannerPtr planner = ctx->Planner();
  if (!planner) return zb::Fail(zb::Error(std::string(kErrNoPlanner)));
  auto [call_ctx, release] = wendrel::concurrency::WithTimeout(ctx->Lifecycle(), kTitleCallLimit, *ctx->Clock());
  zb::Result<zs::Any> reply = planner->Call(call_ctx, target, kCallIntent, zs::Any(req)).Await();
  // Released as soon as the wait ends, before the reply is examined, so success and failure both
  // give up the timeout context.
  release();
  if (!reply) return zb::Fail(reply.error());
  return compaction::DecodeIntentResult(*reply);
}

}  // namespace

void MaybeInferTitle(const wa::ContextPtr& ctx, const ChatHost& host, const domain::AgentChatSubmitReq& req) {
  // The cheap checks come first: a coordinator, a title given in the request, an empty text or an
  // existing title each end the attempt before any target is resolved.
  if (host.Kind() == kCoordinatorKind || !req.Title.empty() || req.Text.empty() || !host.Title().empty()) return;
  const domain::ModelSlot fast = host.FastSlot();
  // An empty cache is filled first, since ResolveTarget below works from these references.
  if (host.Aggregators().AggRefCacheEmpty()) host.Aggregators().RefreshAggRefs(ctx, *host.Clock());
  const wa::RefPtr target = host.Aggregators().ResolveTarget(fast);
  if (!target) {
    ctx->Logger()->Warn(kLogTitleSkipped, {"error", std::string(kErrNoTargetForSlot)});
    return;
  }
  domain::ModelRef first;
  first.Kind = "auto";
  if (!fast.Candidates.empty()) first = fast.Candidates.front();
  // Picks the pool the first candidate names. No candidates, another kind or an empty aggregator
  // id all mean the system aggregator, and then there is no fallback, because it would be the same
  // pool again.
  const bool named = (first.Kind == "aggregator" || first.Kind == "unit") && !first.AggregatorID.empty();
  const std::string pool = named ? first.AggregatorID : std::string(context::kSystemAggregator);
  wa::RefPtr fallback;
  if (pool != context::kSystemAggregator) {
    domain::ModelSlot system;
    domain::ModelRef ref;
    ref.Kind = "aggregator";
    ref.AggregatorID = std::string(context::kSystemAggregator);
    system.Candidates.push_back(std::move(ref));
    fallback = host.Aggregators().ResolveTarget(system);
  }

  domain::SendSessionMessageReq ask;
  domain::ChatMessage message;
  message.Role = std::string(domain::kRoleUser);
  domain::ContentBlock block;
  block.Type = "text";
  block.Text = req.Text;
  message.Content.push_back(std::move(block));
  ask.Messages.push_back(std::move(message));
  if (first.Unit && !first.Unit->Model.empty()) ask.Unit = *first.Unit;

  // The task can outlive this call, so it captures copies and never the host or the request; the
  // delivery callback is fetched here for the same reason.
  const wa::PureContextPtr task_ctx = ctx;
  const auto deliver = host.DeliverTitle();
  panicprobe::SafeGo(ctx, std::string(kTitleTaskName), [task_ctx, target, fallback, ask, deliver] {
    const wa::LoggerPtr log = task_ctx->Logger();
    zb::Result<std::string> title = AskTitle(task_ctx, target, ask);
    // The second call has its own time limit, so the task may wait up to twice kTitleCallLimit. An
    // empty title counts as a reply and does not trigger the fallback.
    if (!title && fallback) {
      log->Warn(kLogTitleFallback, {"error", title.error().Text()});
      title = AskTitle(task_ctx, fallback, ask);
    }
    if (!title) {
      log->Error(kLogTitleFailed, {"error", title.error().Text()});
      return;
    }
    // Nothing is delivered, so the agent stays untitled and a later message can try again.
    if (title->empty()) {
      log->Warn(kLogTitleEmpty, {"result_type", "unknown"});
      return;
    }
    if (!deliver) return;
    if (zb::Status st = deliver(task_ctx, *title); !st) log->Error(kLogTitleDelivery, {"error", st.error().Text()});
  });
}

}  // namespace quillnest::agent::chat::internal
