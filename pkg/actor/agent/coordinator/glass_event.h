// What the coordinator takes from the glasses link: a final transcript
// becomes a user turn marked as coming from the glasses, and an inbox event
// is acknowledged, judged by a fixed policy, answered with a spoken notice
// when the wearer should hear of it, and completed back to the glasses link.
// Both run on the coordinator's loop "coord_event", apart from the owner
// queue; the coordinator keeps no state of its own about either.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pkg/domain/gen/glass.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace quillnest::agent {

inline constexpr std::string_view kCallCoordinatorIngestGlassTranscript = "coordinator_ingest_glass_transcript";
inline constexpr std::string_view kCallCoordinatorIngestGlassEvent = "coordinator_ingest_glass_event";
inline constexpr std::string_view kGlassTurnMeta = "via=glass";
inline constexpr std::string_view kLifecycleMessagePrefix = "lifecycle_";

inline constexpr std::string_view kErrTranscriptTextRequired =
    "coordinator.ingest_glass_transcript: final transcript text is required";
inline constexpr std::string_view kErrTranscriptSTT = "coordinator.ingest_glass_transcript: transcript has STT error";
inline constexpr std::string_view kErrGlassEventFieldsRequired = "{}: event id, source and kind are required";
inline constexpr std::string_view kErrGlassEventScheduleNotify = "{}: schedule lifecycle notify: {}";
inline constexpr std::string_view kLogGlassEventIngested = "coordinator: glass event ingested";
inline constexpr std::string_view kLogGlassCompleteNoService =
    "coordinator: glassinteract service unavailable; event left in_flight";
inline constexpr std::string_view kLogGlassCompleteNoPlanner = "coordinator: planner unavailable; event left in_flight";
inline constexpr std::string_view kLogGlassCompleteFailed = "coordinator: glass event completion failed";

inline constexpr std::string_view kGlassOutcomeHandled = "handled";
inline constexpr std::string_view kGlassOutcomeIgnored = "ignored";
inline constexpr std::string_view kGlassOutcomeFailed = "failed";

// The policy's verdict on one event: the outcome reported back and the
// notice to speak (empty: none).
struct GlassEventVerdict {
  std::string outcome;
  std::string notice;
  friend bool operator==(const GlassEventVerdict&, const GlassEventVerdict&) = default;
};
GlassEventVerdict CoordinatorGlassEventPolicy(std::string_view source, std::string_view kind, std::string_view payload);

// Checks a transcript and hands its text to `start_turn` with the glasses
// meta.
zarvo::base::Status IngestGlassTranscript(
    const domain::GlassTranscript& transcript,
    const std::function<zarvo::base::Status(std::string_view text, std::string_view meta)>& start_turn);

// Judges an event, schedules its notice as "coordinator_lifecycle_notify"
// to the actor itself, starts its completion without waiting, and answers
// the receipt. `clock` bounds the completion call.
zarvo::base::Result<domain::GlassEventDeliverResp> IngestGlassEvent(const wendrel::actor::ContextPtr& ctx,
                                                                    const wendrel::actor::ClockPtr& clock,
                                                                    const domain::GlassEventDeliverReq& req);

}  // namespace quillnest::agent
