// The debug simulator: drives every display, speech, HUD, inbox and
// interaction path without a pair of glasses. What it emits carries the
// session id "debug" and generation 0.
#include <cctype>

#include <fmt/format.h>

#include "pkg/actor/glassinteract/display/display.h"
#include "pkg/actor/glassinteract/core/glass_core.h"
#include "pkg/actor/glassinteract/outputs/outputs_wing.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/glass_debug.h"
#include "pkg/domain/gen/glass_scene.h"
#include "pkg/policy/roles.h"
#include "zarvo/base/text.h"

namespace quillnest::glassinteract {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

namespace {

// Turns one command word into the state changes and events that real traffic would cause, using
// the core's own display, HUD, spoken ids and inbox. HandleDebugSimulate checks the role, reads
// the time once, normalises the command and picks a branch; drawing goes through Draw, and small
// lambdas serve the interaction and agent commands. The branches share the core's state with real
// calls, so a simulated frame replaces the current one. A command that fails after the role check
// is recorded as an error before it returns.
constexpr std::string_view kDebugSession = "debug";
constexpr int kTranscriptSeconds = 30;

// Trims the ends and lowers the case, so " Render_IDLE " becomes "render_idle"; blanks inside the
// word stay and make it unknown.
std::string Normalised(std::string_view command) {
  std::string out(zb::TrimSpace(command));
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char may hold for non-ASCII bytes.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

void OutputsWing::Draw(const wa::PureContextPtr& ctx, std::string_view mode, const domain::GlassRenderFrame& frame,
                       std::string_view detail, zb::Time now) {
  // The state is updated before the event goes out, and the result of the emit is dropped, so the
  // frame stays the display even if publishing fails.
  core_.SetDisplayFrame(mode, frame);
  core_.debug_.Record(debug::kRender, detail, now);
  domain::GlassRenderEvent ev;
  ev.SessionID = std::string(kDebugSession);
  ev.Frame = frame;
  ev.Timestamp = debug::Stamp(now);
  (void)ctx->EmitEvent(kEventRender, ev);
}

// Anyone reaching this could draw and speak on the wearer's glasses and
// queue events: administrators only.
zb::Result<domain::GlassDebugSimulateResp> OutputsWing::HandleDebugSimulate(const wa::PureContextPtr& ctx,
                                                                            const domain::GlassDebugSimulateReq& req) {
  // Comes before any state is touched; a refused caller leaves no entry in the debug record.
  if (zb::Status st = policy::RequireAdmin(ctx->Identity().Role.Text()); !st) {
    return zb::Fail(fmt::format("{}: {}", kCallDebugSimulate, st.error().Text()));
  }
  const zb::Time now = core_.Now();
  const std::string command = Normalised(req.Command);
  domain::GlassDebugSimulateResp out;
  // Set in advance for all branches; the failing ones return an error instead of this response.
  out.Applied = true;
  auto draw = [&](std::string_view mode, const domain::GlassRenderFrame& frame) {
    Draw(ctx, mode, frame, debug::RenderDetail(frame), now);
  };
  // Only publishes: nothing is recorded in the debug state, and Title serves as the element id.
  auto interaction = [&](std::string_view action, std::string detail) {
    domain::GlassInteractionEvent ev;
    ev.SessionID = std::string(kDebugSession);
    ev.ElementID = req.Title;
    ev.Action = std::string(action);
    ev.Timestamp = debug::Stamp(now);
    (void)ctx->EmitEvent(kEventInteraction, ev);
    out.Detail = std::move(detail);
  };
  auto agent = [&](std::string_view state, std::string_view label) {
    domain::AgentStatusResp status;
    status.State = std::string(state);
    status.DisplayName = req.Source.empty() ? std::string(kDebugSession) : req.Source;
    // The HUD update goes out only when SetAgent returns true, but the reply is the same either
    // way.
    if (core_.hud_.SetAgent(status)) core_.EmitHudUpdate(ctx);
    out.Detail = fmt::format("{}: {}", label, status.DisplayName);
  };
  if (command == "clear") {
    // Passes its own detail instead of using the draw lambda, which would derive one from the
    // empty frame.
    Draw(ctx, "idle", domain::GlassRenderFrame{}, "clear", now);
    out.Detail = "display cleared";
  } else if (command == "render_idle") {
    draw("idle", core_.BuildIdleFrame(now));
    out.Detail = "idle frame rendered";
  } else if (command == "render_notification") {
    draw("notification", display::NotificationFrame(req.Body, req.Source, req.TimeAgo));
    out.Detail = "notification rendered: " + req.Body;
  } else if (command == "render_askuser") {
    draw("askuser", display::AskUserFrame(req.Context, req.Title, req.Options, req.SelectedIdx));
    out.Detail = fmt::format("askuser rendered: {} options", req.Options.size());
  } else if (command == "render_transcript") {
    // 0 means not given and becomes 30; other values, such as 5, pass unchanged.
    draw("transcript", display::TranscriptFrame(req.Body, req.SelectedIdx == 0 ? kTranscriptSeconds : req.SelectedIdx));
    out.Detail = "transcript frame rendered";
  } else if (command == "speak") {
    // The trimmed text is what gets spoken, so " hi " goes out as "hi".
    const std::string text(zb::TrimSpace(req.Body));
    if (text.empty()) {
      core_.debug_.Record(debug::kError, "simulate speak: empty text", now);
      return zb::Fail(std::string("simulate speak: text is required"));
    }
    // Uses the real clock rather than core_.Now(), so untitled speeches get new ids even while a
    // test clock stands still.
    const std::string id = req.Title.empty() ? fmt::format("debug-{}", zb::Time::Now().UnixNano()) : req.Title;
    // The same table as the speak call: simulated and real ids suppress each other.
    const bool duplicate = core_.spoken_.Suppress(now, id);
    core_.debug_.Record(duplicate ? debug::kSpeakDeduped : debug::kSpeak, id, now);
    domain::GlassSpeakEvent ev;
    ev.SessionID = std::string(kDebugSession);
    ev.MessageID = id;
    ev.Text = text;
    // A duplicate is still published, marked by this flag, so subscribers must look at it before
    // speaking.
    ev.Duplicate = duplicate;
    ev.Timestamp = debug::Stamp(now);
    (void)ctx->EmitEvent(kEventSpeak, ev);
    out.Detail = fmt::format("speak {} (dup={})", id, duplicate);
  } else if (command == "battery") {
    if (core_.hud_.SetBattery(req.BatteryLevel, false, true)) core_.EmitHudUpdate(ctx);
    out.Detail = fmt::format("battery simulated level={}", req.BatteryLevel);
  } else if (command == "agent_running") {
    agent("running", "agent running");
  } else if (command == "agent_idle") {
    agent("idle", "agent idle");
  } else if (command == "enqueue") {
    // Queued also while offline, unsaved: the periodic delivery takes it.
    const std::string priority = req.Priority.empty() ? std::string(inbox::kNormal) : req.Priority;
    const std::string payload = req.Title.empty() ? std::string("debug event") : req.Title;
    zb::Result<inbox::Enqueued> queued = core_.inbox_.Enqueue(now, "debug", "simulate", priority, payload, "");
    if (!queued) {
      core_.debug_.Record(debug::kError, "simulate enqueue: " + queued.error().Text(), now);
      return zb::Fail(zb::Wrapf(queued.error(), "simulate enqueue: {}", queued.error().Text()));
    }
    domain::GlassEventEnqueuedEvent ev;
    ev.Event.EventID = queued->EventID;
    ev.Event.Source = "debug";
    ev.Event.Kind = "simulate";
    // Read back from the inbox so that the event shows the priority as stored; it stays empty if
    // the entry cannot be found.
    if (std::optional<inbox::Event> e = core_.inbox_.Get(queued->EventID)) ev.Event.Priority = e->Priority;
    ev.Event.Payload = payload;
    ev.Event.State = std::string(inbox::kPending);
    ev.Event.CreatedAt = debug::Stamp(now);
    (void)ctx->EmitEvent(kEventEnqueued, ev);
    // Refusals have returned above, so accepted is true and the reason empty whenever this is
    // reached.
    out.Detail = fmt::format("enqueue accepted={} id={} reason={}", true, queued->EventID, "");
  } else if (command == "button_tap") {
    interaction("tap", "button tap emitted");
  } else if (command == "button_hold") {
    interaction("hold", "button hold emitted");
  } else if (command == "swipe_up") {
    interaction("swipe_up", "swipe up emitted");
  } else if (command == "swipe_down") {
    interaction("swipe_down", "swipe down emitted");
  } else {
    // The record holds the normalised command, while the error quotes it as the caller sent it.
    core_.debug_.Record(debug::kError, "simulate: unknown command " + command, now);
    return zb::Fail(zb::Errorf("unknown simulate command {}", zb::Quote(req.Command)));
  }
  return out;
}

}  // namespace quillnest::glassinteract
