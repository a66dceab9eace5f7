// What other code may use of the glasses link: its service name, store,
// call ids and event kinds. The records are in pkg/domain/gen/glass.h.
#pragma once

#include <string_view>

#include "pkg/envvars/envvars.h"

namespace quillnest::glassinteract {

// Holds the strings by which callers, handlers and subscribers of the glasses link find each
// other, so that both ends compile against one spelling. The views refer to string literals, which
// last for the whole program, so they can be kept without copying the text.
inline constexpr std::string_view kServiceName = "glass_interact";
// Spelled without the underscore of the service name, so the two cannot stand in for each other.
inline constexpr std::string_view kStorePrefix = "glassinteract";
// The bootstrap key's environment variable.
inline constexpr std::string_view kKeyEnv = envvars::kGlassKey;

// Also opens the bootstrap's error messages, so changing this id changes their text too.
inline constexpr std::string_view kCallBootstrap = "glass_interact.bootstrap";
inline constexpr std::string_view kCallSessionClaim = "glass_interact.session_claim";
inline constexpr std::string_view kCallSessionGetState = "glass_interact.session_get_state";
inline constexpr std::string_view kCallSpeechStart = "glass_interact.speech_start";
inline constexpr std::string_view kCallSpeechChunk = "glass_interact.speech_chunk";
inline constexpr std::string_view kCallSpeechEnd = "glass_interact.speech_end";
inline constexpr std::string_view kCallTranscriptLatest = "glass_interact.transcript_latest";
inline constexpr std::string_view kCallCheckConnection = "glass_interact.check_connection";
// Sent by the link to itself through a timer; the handler redraws the idle frame and arms the next
// tick.
inline constexpr std::string_view kCallIdleRenderTick = "glass_interact.idle_render_tick";
inline constexpr std::string_view kCallAgentPollTick = "glass_interact.agent_poll_tick";
// Carries a WorkspaceAgentListState, sent by the poll's fetch task to its own actor. Sender and
// handler must agree on that type.
inline constexpr std::string_view kCallAgentPollApply = "glass_interact.agent_poll_apply";
inline constexpr std::string_view kCallRender = "glass_interact.render";
inline constexpr std::string_view kCallSpeak = "glass_interact.speak";
inline constexpr std::string_view kCallCapabilitiesGet = "glass_interact.capabilities_get";
inline constexpr std::string_view kCallDebugState = "glass_interact.debug_state";
// The command "render_idle" draws the idle frame on request and makes the display idle again, even
// after an explicit render.
inline constexpr std::string_view kCallDebugSimulate = "glass_interact.debug_simulate";
inline constexpr std::string_view kCallInteractionReport = "glass_interact.interaction_report";
inline constexpr std::string_view kCallEventEnqueue = "glass_interact.event_enqueue";
inline constexpr std::string_view kCallEventComplete = "glass_interact.event_complete";
inline constexpr std::string_view kCallInboxState = "glass_interact.inbox_state";
inline constexpr std::string_view kCallUpdaterTick = "glass_interact.updater_tick";
inline constexpr std::string_view kCallTelemetryReport = "glass_interact.telemetry_report";

// The bootstrap over plain HTTP, for glasses without a gateway session.
inline constexpr std::string_view kRouteBootstrap = "/api/glass_interact.bootstrap";

// The loop for the agent poll tick and its apply. The fetch between them runs outside it.
inline constexpr std::string_view kLoopPoll = "glass_poll";
inline constexpr std::string_view kLoopUpdater = "glass_updater";

inline constexpr std::string_view kEventOnline = "glass.online";
inline constexpr std::string_view kEventOffline = "glass.offline";
inline constexpr std::string_view kEventReplaced = "glass.replaced";
inline constexpr std::string_view kEventReconnected = "glass.reconnected";
inline constexpr std::string_view kEventTranscript = "glass.transcript";
// Carries a GlassRenderEvent for explicit and idle frames alike. An explicit render for session
// "gs_a" has that SessionID, and Generation 1 for its first frame; an idle frame has an empty
// SessionID and Generation 0.
inline constexpr std::string_view kEventRender = "glass.render";
inline constexpr std::string_view kEventSpeak = "glass.speak";
inline constexpr std::string_view kEventInteraction = "glass.interaction";
inline constexpr std::string_view kEventHudUpdate = "glass.hud.update";
inline constexpr std::string_view kEventEnqueued = "glass.event.enqueued";
inline constexpr std::string_view kEventDelivered = "glass.event.delivered";
inline constexpr std::string_view kEventCompleted = "glass.event.completed";

}  // namespace quillnest::glassinteract
