// The coordinator's surface on the user's glasses: a notification that
// speaks a text and/or shows a display frame, and a call that puts a
// question to the wearer and hands back an interaction id. Both go through
// the glasses link service ("glass_interact") by the actor's planner, each
// outgoing call within kGlassCallLimit of the actor's lifecycle. They read
// no actor state, so they run as stateless handlers beside everything else.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/domain/gen/coordinator_wearable.h"
#include "pkg/domain/gen/glass.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace quillnest::agent {

inline constexpr std::string_view kCallCoordinatorWearableNotify = "coordinator_wearable_notify";
inline constexpr std::string_view kCallCoordinatorWearableCall = "coordinator_wearable_call";
inline constexpr std::string_view kCallCoordinatorLifecycleNotify = "coordinator_lifecycle_notify";
inline constexpr std::string_view kGlassInteractService = "glass_interact";
inline constexpr std::string_view kCallGlassSpeak = "glass_interact.speak";
inline constexpr std::string_view kCallGlassRender = "glass_interact.render";
inline constexpr std::string_view kCallGlassEventComplete = "glass_interact.event_complete";
inline constexpr std::string_view kWearableMessagePrefix = "wm_";
inline constexpr std::string_view kWearableInteractionPrefix = "wi_";

inline constexpr std::string_view kErrWearablePlannerUnavailable = "planner unavailable";
inline constexpr std::string_view kErrGlassServiceUnavailable = "glassinteract service unavailable";
inline constexpr std::string_view kErrGlassUnexpectedType = "{} returned unexpected type {}";
inline constexpr std::string_view kErrNotifyNothing = "{}: at least one of text or a display frame is required";
inline constexpr std::string_view kErrWearableResolve = "{}: {}";
inline constexpr std::string_view kErrNotifySpeak = "{}: speak: {}";
inline constexpr std::string_view kErrNotifyRender = "{}: render: {}";
inline constexpr std::string_view kErrCallPromptRequired = "{}: prompt is required";
inline constexpr std::string_view kErrCallNoSession = "{}: no online glass session to interact with: {}";
inline constexpr std::string_view kErrCallRender = "{}: render prompt frame: {}";

// Every call to the glasses link waits at most this long.
inline constexpr std::chrono::seconds kGlassCallLimit{15};

// No frame, or one whose texts are all blank and whose scene has no
// elements.
bool FrameEmpty(const domain::GlassRenderFrame* frame);
// `prefix` and 16 lowercase hexadecimal digits from the system's random
// source; `prefix` and the Unix time in nanoseconds when that fails.
std::string NewWearableID(std::string_view prefix, const wendrel::actor::Clock& clock);

// Speaks and/or renders. `call_id` heads the error texts.
zarvo::base::Result<domain::CoordinatorWearableNotifyResp> WearableNotify(
    const wendrel::actor::PureContextPtr& ctx, const wendrel::actor::ClockPtr& clock, std::string_view call_id,
    const domain::CoordinatorWearableNotifyReq& req);
// Speaks the prompt, renders its frame and answers a new interaction id.
zarvo::base::Result<domain::CoordinatorWearableCallResp> WearableCall(const wendrel::actor::PureContextPtr& ctx,
                                                                      const wendrel::actor::ClockPtr& clock,
                                                                      const domain::CoordinatorWearableCallReq& req);

}  // namespace quillnest::agent
