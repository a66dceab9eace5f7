// The coordinator's glasses transcripts and inbox events.
#include "pkg/actor/agent/coordinator/glass_event.h"

#include <fmt/format.h>

#include <string>

#include "pkg/actor/agent/coordinator/wearable.h"
#include "pkg/domain/gen/coordinator_wearable.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/text.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent {

namespace {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// An inbox event passes through a policy that touches no actor state and yields an outcome and
// perhaps a notice. The ingest step schedules the notice to the actor itself, then starts the
// completion call carrying the outcome, and answers the receipt without waiting for either. A
// transcript takes a shorter path: it is checked and its text is handed to the turn starter
// supplied by the caller.
constexpr std::string_view kGlassSourceAgent = "agent";
constexpr std::string_view kKindAgentFailed = "agent.failed";
constexpr std::string_view kKindAgentBlocked = "agent.blocked";
constexpr std::string_view kGlassDefaultTitle = "Agent";
constexpr std::string_view kGlassFailedSuffix = " 执行失败";
constexpr std::string_view kGlassBlockedSuffix = " 等待你的处理";

// The one key of an agent event's payload the policy reads.
struct AgentEventPayload {
  std::string Title;
};
ZARVO_RECORD(AgentEventPayload, "agent", ZARVO_FIELD(Title, "Title", R"(json:"title")"));

// Starts the completion and returns at once; a later failure is logged.
void CompleteGlassEvent(const wa::ContextPtr& ctx, const wa::ClockPtr& clock, const std::string& event_id,
                        const std::string& outcome) {
  // The logger is held by its own pointer because the reply callback uses it after this function
  // has returned.
  const wa::LoggerPtr log = ctx->Logger();
  const wa::RefPtr service = ctx->LookupService(kGlassInteractService);
  if (!service) {
    log->Warn(kLogGlassCompleteNoService, {"event", event_id});
    return;
  }
  const wa::PlannerPtr planner = ctx->Planner();
  if (!planner) {
    log->Warn(kLogGlassCompleteNoPlanner, {"event", event_id});
    return;
  }
  domain::GlassEventCompleteReq req;
  req.EventID = event_id;
  req.Outcome = outcome;
  // The call hangs on the lifecycle context, not on the ingest call, since the reply may come
  // after that call has been answered.
  wc::ContextPtr life = ctx->Lifecycle();
  const wa::ClockPtr use = clock ? clock : wa::RealClock();
  auto [limit, release] = wc::WithTimeout(life ? life : wc::Background(), kGlassCallLimit, *use);
  // The callback owns `release`, so the time limit stays in force until the reply arrives and is
  // released on success and failure alike.
  planner->Call(limit, service, kCallGlassEventComplete, zs::Any(std::move(req)))
      .AsCallback([log, event_id, release = std::move(release)](zb::Result<zs::Any> reply) mutable {
        release();
        // kEOF is a reply that ended without a value, which counts as success here.
        if (!reply && !reply.error().Is(zb::kEOF)) {
          log->Warn(kLogGlassCompleteFailed, {"event", event_id, "err", reply.error().Text()});
        }
      });
}

}  // namespace

// The source is judged first, so an event from any source but "agent" is "handled" silently and
// its payload is never decoded. For source "agent" and kind "agent.failed", a title of "builder"
// gives "handled" with the notice "builder 执行失败".
GlassEventVerdict CoordinatorGlassEventPolicy(std::string_view source, std::string_view kind,
                                              std::string_view payload) {
  if (source != kGlassSourceAgent) return {std::string(kGlassOutcomeHandled), {}};
  const bool failed = kind == kKindAgentFailed;
  if (!failed && kind != kKindAgentBlocked) return {std::string(kGlassOutcomeIgnored), {}};
  AgentEventPayload decoded;
  if (payload.empty() || !zarvo::transport::UnmarshalJSON(payload, decoded)) {
    return {std::string(kGlassOutcomeFailed), {}};
  }
  std::string title(zb::TrimSpace(decoded.Title));
  // A blank title still yields a notice: "  " with kind "agent.blocked" becomes "Agent 等待你的处理".
  if (title.empty()) title = std::string(kGlassDefaultTitle);
  return {std::string(kGlassOutcomeHandled), title + std::string(failed ? kGlassFailedSuffix : kGlassBlockedSuffix)};
}

zb::Status IngestGlassTranscript(const domain::GlassTranscript& transcript,
                                 const std::function<zb::Status(std::string_view, std::string_view)>& start_turn) {
  // Trimming serves only this test; the turn receives the text as it came. A blank transcript that
  // also carries an error is reported as missing text.
  if (zb::TrimSpace(transcript.Text).empty()) return zb::Fail(std::string(kErrTranscriptTextRequired));
  if (!transcript.Error.empty()) return zb::Fail(std::string(kErrTranscriptSTT));
  return start_turn(transcript.Text, kGlassTurnMeta);
}

zb::Result<domain::GlassEventDeliverResp> IngestGlassEvent(const wa::ContextPtr& ctx, const wa::ClockPtr& clock,
                                                           const domain::GlassEventDeliverReq& req) {
  const std::string_view call_id = kCallCoordinatorIngestGlassEvent;
  if (zb::TrimSpace(req.EventID).empty() || zb::TrimSpace(req.Source).empty() || zb::TrimSpace(req.Kind).empty()) {
    return zb::Fail(fmt::format(fmt::runtime(kErrGlassEventFieldsRequired), call_id));
  }
  const GlassEventVerdict verdict = CoordinatorGlassEventPolicy(req.Source, req.Kind, req.Payload);
  ctx->Logger()->Info(kLogGlassEventIngested,
                      {"event", req.EventID, "source", req.Source, "kind", req.Kind, "outcome", verdict.outcome});
  if (!verdict.notice.empty()) {
    domain::CoordinatorWearableNotifyReq notice;
    notice.Text = verdict.notice;
    // The same event delivered again gets the same id, which the glasses
    // speak only once.
    notice.MessageID = std::string(kLifecycleMessagePrefix) + req.EventID;
    // A notice that cannot be scheduled ends the ingest with an error before the completion
    // starts, so "handled" is not reported for a notice that was never queued.
    if (zb::Status st = ctx->After(wc::Duration::zero(), kCallCoordinatorLifecycleNotify, zs::Any(std::move(notice)));
        !st) {
      return zb::Fail(zb::Error::Wrap(
          fmt::format(fmt::runtime(kErrGlassEventScheduleNotify), call_id, st.error().Text()), st.error()));
    }
  }
  CompleteGlassEvent(ctx, clock, req.EventID, verdict.outcome);
  domain::GlassEventDeliverResp resp;
  resp.EventID = req.EventID;
  // The receipt confirms intake only: it is true for "ignored" and "failed" outcomes too, and a
  // completion that fails later does not change it.
  resp.Received = true;
  return resp;
}

}  // namespace quillnest::agent
