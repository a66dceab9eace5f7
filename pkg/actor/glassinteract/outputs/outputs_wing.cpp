// The outputs wing: render, speak, interaction and telemetry reports,
// capabilities and the debug state.
#include "pkg/actor/glassinteract/outputs/outputs_wing.h"

#include <fmt/format.h>

#include "pkg/actor/glassinteract/core/call_support.h"
#include "pkg/actor/glassinteract/core/glass_core.h"
#include "pkg/actor/glassinteract/speech/speech_wing.h"
#include "pkg/domain/gen/glass_debug.h"
#include "pkg/domain/gen/glass_hud.h"
#include "pkg/domain/gen/glass_scene.h"
#include "pkg/policy/roles.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "zarvo/base/text.h"

namespace quillnest::glassinteract {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

wa::Handler OutputsWing::HandlerFor(std::string_view call_id) {
  if (call_id == kCallRender) {
    return [this](const wa::PureContextPtr& c, domain::GlassRenderReq req) { return HandleRender(c, req); };
  }
  if (call_id == kCallSpeak) {
    return [this](const wa::PureContextPtr& c, domain::GlassSpeakReq req) { return HandleSpeak(c, req); };
  }
  if (call_id == kCallCapabilitiesGet) {
    return [this](const wa::PureContextPtr&, domain::GlassCapabilitiesReq) { return HandleCapabilities(); };
  }
  if (call_id == kCallDebugState) {
    return [this](const wa::PureContextPtr& c, domain::GlassDebugReq) { return HandleDebugState(c); };
  }
  if (call_id == kCallDebugSimulate) {
    return
        [this](const wa::PureContextPtr& c, domain::GlassDebugSimulateReq req) { return HandleDebugSimulate(c, req); };
  }
  if (call_id == kCallInteractionReport) {
    return [this](const wa::PureContextPtr& c, domain::GlassInteractionReportReq req) {
      return HandleInteractionReport(c, req);
    };
  }
  if (call_id == kCallTelemetryReport) {
    return [this](const wa::PureContextPtr& c, domain::GlassTelemetryReq req) { return HandleTelemetryReport(c, req); };
  }
  return {};
}

zb::Result<domain::GlassRenderResp> OutputsWing::HandleRender(const wa::PureContextPtr& ctx,
                                                              const domain::GlassRenderReq& req) {
  const zb::Time now = core_.Now();
  zb::Result<session::Identity> target =
      core_.sess_.SetFrameForSession(req.SessionID, static_cast<std::uint64_t>(req.Generation), req.Frame);
  if (!target) {
    core_.debug_.Record(debug::kError, "render: " + target.error().Text(), now);
    return zb::Fail(Prefixed(kCallRender, target.error()));
  }
  // From now on the idle refresh leaves the display alone.
  core_.SetDisplayFrame(kModeOther, req.Frame);
  core_.SaveLogged(ctx, "glassinteract: persist lastFrame");
  core_.debug_.Record(debug::kRender, debug::RenderDetail(req.Frame), now);
  domain::GlassRenderEvent ev;
  ev.SessionID = target->SessionID;
  ev.Generation = static_cast<std::int64_t>(target->Generation);
  ev.Frame = req.Frame;
  ev.Timestamp = debug::Stamp(now);
  if (zb::Status st = ctx->EmitEvent(kEventRender, ev); !st) {
    ctx->Logger()->Error("glassinteract: emit render event", {"err", st.error().Text()});
  }
  domain::GlassRenderResp out;
  out.SessionID = target->SessionID;
  out.Generation = static_cast<std::int64_t>(target->Generation);
  out.Applied = true;
  out.Timestamp = ev.Timestamp;
  return out;
}

zb::Result<domain::GlassSpeakResp> OutputsWing::HandleSpeak(const wa::PureContextPtr& ctx,
                                                            const domain::GlassSpeakReq& req) {
  const zb::Time now = core_.Now();
  // The session comes first: an offline session with an empty text fails
  // for the session.
  zb::Result<session::Identity> target =
      core_.sess_.AuthorizeTarget(req.SessionID, static_cast<std::uint64_t>(req.Generation));
  if (!target) {
    core_.debug_.Record(debug::kError, "speak: " + target.error().Text(), now);
    return zb::Fail(Prefixed(kCallSpeak, target.error()));
  }
  if (zb::TrimSpace(req.Text).empty()) {
    core_.debug_.Record(debug::kError, "speak: empty text", now);
    return zb::Fail(fmt::format("{}: text is required", kCallSpeak));
  }
  if (zb::TrimSpace(req.MessageID).empty()) {
    core_.debug_.Record(debug::kError, "speak: empty message id", now);
    return zb::Fail(fmt::format("{}: message id is required", kCallSpeak));
  }
  const bool duplicate = core_.spoken_.Suppress(now, req.MessageID);
  core_.debug_.Record(duplicate ? debug::kSpeakDeduped : debug::kSpeak, req.MessageID, now);
  // Published also when repeated: the flag tells the glasses not to speak again.
  domain::GlassSpeakEvent ev;
  ev.SessionID = target->SessionID;
  ev.Generation = static_cast<std::int64_t>(target->Generation);
  ev.MessageID = req.MessageID;
  ev.Text = req.Text;
  ev.Duplicate = duplicate;
  ev.Timestamp = debug::Stamp(now);
  if (zb::Status st = ctx->EmitEvent(kEventSpeak, ev); !st) {
    ctx->Logger()->Error("glassinteract: emit speak event", {"err", st.error().Text()});
  }
  domain::GlassSpeakResp out;
  out.SessionID = target->SessionID;
  out.Generation = static_cast<std::int64_t>(target->Generation);
  out.MessageID = req.MessageID;
  out.Duplicate = duplicate;
  out.Timestamp = ev.Timestamp;
  return out;
}

// Reports come from the glasses themselves, so they pass the glasses'
// own check (role, subject and the exact live generation): the target
// check lets an empty id and generation 0 through.
zb::Result<domain::GlassInteractionReportResp> OutputsWing::HandleInteractionReport(
    const wa::PureContextPtr& ctx, const domain::GlassInteractionReportReq& req) {
  const zb::Time now = core_.Now();
  const auto gen = static_cast<std::uint64_t>(req.Generation);
  if (zb::Status st = core_.AuthorizeFrame(ctx, req.SessionID, gen); !st) {
    core_.debug_.Record(debug::kError, "interaction: " + st.error().Text(), now);
    return zb::Fail(Prefixed(kCallInteractionReport, st.error()));
  }
  core_.debug_.Record(
      debug::kRender,
      fmt::format("interaction {} action={} value={} tick={}", req.ElementID, req.Action, req.Value, req.Tick), now);
  domain::GlassInteractionEvent ev;
  ev.SessionID = req.SessionID;
  ev.Generation = req.Generation;
  ev.Tick = req.Tick;
  ev.ElementID = req.ElementID;
  ev.Action = req.Action;
  ev.Value = req.Value;
  ev.Timestamp = debug::Stamp(now);
  if (zb::Status st = ctx->EmitEvent(kEventInteraction, ev); !st) {
    ctx->Logger()->Error("glassinteract: emit interaction event", {"err", st.error().Text()});
  }
  domain::GlassInteractionReportResp out;
  out.SessionID = req.SessionID;
  out.Generation = req.Generation;
  out.Acknowledged = true;
  return out;
}

zb::Result<domain::GlassTelemetryResp> OutputsWing::HandleTelemetryReport(const wa::PureContextPtr& ctx,
                                                                          const domain::GlassTelemetryReq& req) {
  if (zb::Status st = core_.AuthorizeFrame(ctx, req.SessionID, static_cast<std::uint64_t>(req.Generation)); !st) {
    return zb::Fail(Prefixed(kCallTelemetryReport, st.error()));
  }
  if (core_.hud_.SetBattery(req.BatteryLevel, req.Charging, true)) core_.EmitHudUpdate(ctx);
  domain::GlassTelemetryResp out;
  out.Accepted = true;
  return out;
}

domain::GlassCapabilitiesResp OutputsWing::HandleCapabilities() const {
  auto [exists, state] = core_.sess_.Snapshot();
  domain::GlassCapabilitiesResp out;
  if (!exists) return out;
  out.State.Active = true;
  out.State.SessionID = state.SessionID;
  out.State.DeviceID = state.DeviceID;
  out.State.Generation = state.Generation;
  out.State.Capabilities = state.Capabilities;
  return out;
}

// Transcripts, payloads and the display are the wearer's: administrators only.
zb::Result<domain::GlassDebugResp> OutputsWing::HandleDebugState(const wa::PureContextPtr& ctx) const {
  if (zb::Status st = policy::RequireAdmin(ctx->Identity().Role.Text()); !st) {
    return zb::Fail(Prefixed(kCallDebugState, st.error()));
  }
  domain::GlassDebugResp out;
  domain::GlassDebugState& s = out.State;
  debug::Snapshot d = core_.debug_.Take();
  s.Stats = d.Stats;
  s.Timeline = std::move(d.Timeline);
  if (auto [exists, state] = core_.sess_.Snapshot(); exists) {
    s.Capabilities = state.Capabilities;
    s.Session = std::move(state);
  }
  s.CurrentFrame = core_.DisplayFrame();
  s.AudioAck = speech_.Utterance().ActiveAck();
  s.Hud = core_.hud_.Snapshot();
  s.Inbox = core_.inbox_.Snapshot();
  s.Deliveries = core_.delivery_log_.Snapshot();
  return out;
}

}  // namespace quillnest::glassinteract
