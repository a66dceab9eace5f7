// What the glasses show, say and report: render, speak, interaction and
// telemetry reports, capabilities and the debug state.
#include <fmt/format.h>

#include "pkg/actor/glassinteract/call_support.h"
#include "pkg/actor/glassinteract/glassinteract.h"
#include "pkg/domain/gen/glass_hud.h"
#include "pkg/domain/gen/glass_scene.h"
#include "pkg/policy/roles.h"
#include "wendrel/actor/logger.h"
#include "zarvo/base/text.h"

namespace quillnest::glassinteract {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

zb::Result<domain::GlassRenderResp> Actor::HandleRender(const wa::PureContextPtr& ctx, const domain::GlassRenderReq& req) {
  const zb::Time now = Now();
  zb::Result<session::Identity> target =
      sess_.SetFrameForSession(req.SessionID, static_cast<std::uint64_t>(req.Generation), req.Frame);
  if (!target) {
    debug_.Record(debug::kError, "render: " + target.error().Text(), now);
    return zb::Fail(Prefixed(kCallRender, target.error()));
  }
  // From now on the idle refresh leaves the display alone.
  SetDisplayFrame(kModeOther, req.Frame);
  SaveLogged(ctx, "glassinteract: persist lastFrame");
  debug_.Record(debug::kRender, debug::RenderDetail(req.Frame), now);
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

zb::Result<domain::GlassSpeakResp> Actor::HandleSpeak(const wa::PureContextPtr& ctx, const domain::GlassSpeakReq& req) {
  const zb::Time now = Now();
  // The session comes first: an offline session with an empty text fails
  // for the session.
  zb::Result<session::Identity> target = sess_.AuthorizeTarget(req.SessionID, static_cast<std::uint64_t>(req.Generation));
  if (!target) {
    debug_.Record(debug::kError, "speak: " + target.error().Text(), now);
    return zb::Fail(Prefixed(kCallSpeak, target.error()));
  }
  if (zb::TrimSpace(req.Text).empty()) {
    debug_.Record(debug::kError, "speak: empty text", now);
    return zb::Fail(fmt::format("{}: text is required", kCallSpeak));
  }
  if (zb::TrimSpace(req.MessageID).empty()) {
    debug_.Record(debug::kError, "speak: empty message id", now);
    return zb::Fail(fmt::format("{}: message id is required", kCallSpeak));
  }
  const bool duplicate = spoken_.Suppress(now, req.MessageID);
  debug_.Record(duplicate ? debug::kSpeakDeduped : debug::kSpeak, req.MessageID, now);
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
zb::Result<domain::GlassInteractionReportResp> Actor::HandleInteractionReport(
    const wa::PureContextPtr& ctx, const domain::GlassInteractionReportReq& req) {
  const zb::Time now = Now();
  const auto gen = static_cast<std::uint64_t>(req.Generation);
  if (zb::Status st = AuthorizeFrame(ctx, req.SessionID, gen); !st) {
    debug_.Record(debug::kError, "interaction: " + st.error().Text(), now);
    return zb::Fail(Prefixed(kCallInteractionReport, st.error()));
  }
  debug_.Record(debug::kRender,
                fmt::format("interaction {} action={} value={} tick={}", req.ElementID, req.Action, req.Value, req.Tick),
                now);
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

zb::Result<domain::GlassTelemetryResp> Actor::HandleTelemetryReport(const wa::PureContextPtr& ctx,
                                                                   const domain::GlassTelemetryReq& req) {
  if (zb::Status st = AuthorizeFrame(ctx, req.SessionID, static_cast<std::uint64_t>(req.Generation)); !st) {
    return zb::Fail(Prefixed(kCallTelemetryReport, st.error()));
  }
  if (hud_.SetBattery(req.BatteryLevel, req.Charging, true)) EmitHudUpdate(ctx);
  domain::GlassTelemetryResp out;
  out.Accepted = true;
  return out;
}

domain::GlassCapabilitiesResp Actor::HandleCapabilities() const {
  auto [exists, state] = sess_.Snapshot();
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
zb::Result<domain::GlassDebugResp> Actor::HandleDebugState(const wa::PureContextPtr& ctx) const {
  if (zb::Status st = policy::RequireAdmin(ctx->Identity().Role.Text()); !st) {
    return zb::Fail(Prefixed(kCallDebugState, st.error()));
  }
  domain::GlassDebugResp out;
  domain::GlassDebugState& s = out.State;
  debug::Snapshot d = debug_.Take();
  s.Stats = d.Stats;
  s.Timeline = std::move(d.Timeline);
  if (auto [exists, state] = sess_.Snapshot(); exists) {
    s.Capabilities = state.Capabilities;
    s.Session = std::move(state);
  }
  s.CurrentFrame = DisplayFrame();
  s.AudioAck = speech_.ActiveAck();
  s.Hud = hud_.Snapshot();
  s.Inbox = inbox_.Snapshot();
  s.Deliveries = delivery_log_.Snapshot();
  return out;
}

}  // namespace quillnest::glassinteract
