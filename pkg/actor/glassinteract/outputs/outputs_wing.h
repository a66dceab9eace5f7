// The glasses link's outputs wing: what the glasses show, say and report.
// Render and speak (each message id spoken at most once within five
// minutes), the glasses' interaction and telemetry reports, their
// capabilities, the debug state, and the debug simulator that drives every
// display, speech, HUD, inbox and interaction path without a pair of
// glasses (what it emits carries the session id "debug" and generation 0).
//
// Thread safety: the calls are stateless and run beside the owner lane;
// the wing keeps no state of its own.
#pragma once

#include <string_view>

#include "pkg/domain/gen/glass.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"

namespace wendrel::actor {
class Handler;  // wendrel/actor/handler.h
}  // namespace wendrel::actor

namespace quillnest::domain {
struct GlassDebugSimulateReq;       // pkg/domain/gen/glass_debug.h
struct GlassDebugSimulateResp;      // pkg/domain/gen/glass_debug.h
struct GlassInteractionReportReq;   // pkg/domain/gen/glass_scene.h
struct GlassInteractionReportResp;  // pkg/domain/gen/glass_scene.h
struct GlassTelemetryReq;           // pkg/domain/gen/glass_hud.h
struct GlassTelemetryResp;          // pkg/domain/gen/glass_hud.h
}  // namespace quillnest::domain

namespace quillnest::glassinteract {

class GlassCore;   // pkg/actor/glassinteract/core/glass_core.h
class SpeechWing;  // pkg/actor/glassinteract/speech/speech_wing.h

class OutputsWing {
 public:
  OutputsWing(GlassCore& core, const SpeechWing& speech) : core_(core), speech_(speech) {}

  // The handlers of "render", "speak", "capabilities_get", "debug_state",
  // "debug_simulate", "interaction_report" and "telemetry_report"; empty
  // for other calls.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

 private:
  zarvo::base::Result<domain::GlassRenderResp> HandleRender(const wendrel::actor::PureContextPtr& ctx,
                                                            const domain::GlassRenderReq& req);
  zarvo::base::Result<domain::GlassSpeakResp> HandleSpeak(const wendrel::actor::PureContextPtr& ctx,
                                                          const domain::GlassSpeakReq& req);
  zarvo::base::Result<domain::GlassInteractionReportResp> HandleInteractionReport(
      const wendrel::actor::PureContextPtr& ctx, const domain::GlassInteractionReportReq& req);
  zarvo::base::Result<domain::GlassTelemetryResp> HandleTelemetryReport(const wendrel::actor::PureContextPtr& ctx,
                                                                        const domain::GlassTelemetryReq& req);
  domain::GlassCapabilitiesResp HandleCapabilities() const;
  zarvo::base::Result<domain::GlassDebugResp> HandleDebugState(const wendrel::actor::PureContextPtr& ctx) const;

  // The simulator (simulate.cpp).
  zarvo::base::Result<domain::GlassDebugSimulateResp> HandleDebugSimulate(const wendrel::actor::PureContextPtr& ctx,
                                                                          const domain::GlassDebugSimulateReq& req);
  // Makes `frame` the display under `mode`, records it and publishes it.
  void Draw(const wendrel::actor::PureContextPtr& ctx, std::string_view mode, const domain::GlassRenderFrame& frame,
            std::string_view detail, zarvo::base::Time now);

  GlassCore& core_;
  const SpeechWing& speech_;
};

}  // namespace quillnest::glassinteract
