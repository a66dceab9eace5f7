// The glasses link's call table: the loops, every call in registration
// order with its visibility, effect and loop, each call's handler from the
// wing that answers it; then the event kinds and the service.
#include "pkg/actor/glassinteract/glassinteract.h"
#include "pkg/actor/glassinteract/glassinteract_wings.h"

#include "pkg/domain/gen/glass_debug.h"
#include "pkg/domain/gen/glass_hud.h"
#include "pkg/domain/gen/glass_scene.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/options.h"

namespace quillnest::glassinteract {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
using zb::Status;

// Registers everything the actor offers with the runtime, in a fixed sequence: loops, calls, event
// kinds, and finally the service itself. Each call's row pairs an id with a set of options, and
// the handler is looked up by id among the wings, so wings_ must be set before this runs. The
// first failure ends the sequence and is returned with the name of the step that failed; nothing
// here undoes the registrations made before it.
Status Actor::RegisterCalls(const wa::ContextPtr& ctx) {
  // Asks the wings in turn and takes the first non-empty handler. If two wings answered the same
  // id, the earlier one would win. The last wing's result is returned untested, so an id that no
  // wing knows reaches Register with an empty handler.
  const auto handler_for = [this](std::string_view call_id) -> wa::Handler {
    Wings& w = *wings_;
    if (wa::Handler h = w.link.HandlerFor(call_id)) return h;
    if (wa::Handler h = w.outputs.HandlerFor(call_id)) return h;
    if (wa::Handler h = w.speech.HandlerFor(call_id)) return h;
    if (wa::Handler h = w.agents.HandlerFor(call_id)) return h;
    return w.delivery.HandlerFor(call_id);
  };
  // The loops come before the calls because on_poll and on_updater refer to them by name.
  for (std::string_view loop : {kLoopPoll, kLoopUpdater}) {
    if (Status st = ctx->RegisterLoop(loop, wa::kStateful); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "glassinteract: register loop {}: {}", loop, st.error().Text()));
    }
  }
  // Used for the event kinds further down; the public calls take one of the three options with an
  // effect instead.
  const wa::RegisterOptions pub{wa::WithVisibility(wa::kVisibilityPublic)};
  // Public calls by what they do: the state reads change nothing; the
  // speech frames and the device's telemetry change the session's state; a
  // bootstrap or a claim hands out a device session, and an ended utterance,
  // a reported interaction or a simulated event goes on to the agents.
  const wa::RegisterOptions pub_read{wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect("none")};
  const wa::RegisterOptions pub_change{wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect("mutating")};
  const wa::RegisterOptions pub_act{wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect("irreversible")};
  const wa::RegisterOptions internal{wa::WithVisibility(wa::kVisibilityInternal)};
  // Both agent poll calls share this option, which places the tick and the apply on the same loop.
  const wa::RegisterOptions on_poll{wa::WithVisibility(wa::kVisibilityInternal), wa::WithLoop(std::string(kLoopPoll))};
  const wa::RegisterOptions on_updater{wa::WithVisibility(wa::kVisibilityInternal),
                                       wa::WithLoop(std::string(kLoopUpdater))};
  // Rows refer to the option objects above instead of copying them, so those must stay alive until
  // the loop below ends. For example, the kCallUpdaterTick row yields an internal call on
  // kLoopUpdater. A new call needs a row here as well as a handler in a wing.
  const struct {
    std::string_view call_id;
    const wa::RegisterOptions& options;
  } calls[] = {
      {kCallBootstrap, pub_act},
      {kCallSessionClaim, pub_act},
      {kCallSessionGetState, pub_read},
      {kCallSpeechStart, pub_change},
      {kCallSpeechChunk, pub_change},
      {kCallSpeechEnd, pub_act},
      {kCallTranscriptLatest, internal},
      {kCallCheckConnection, internal},
      {kCallIdleRenderTick, internal},
      {kCallAgentPollTick, on_poll},
      {kCallAgentPollApply, on_poll},
      {kCallRender, internal},
      {kCallSpeak, internal},
      {kCallCapabilitiesGet, internal},
      {kCallDebugState, pub_read},
      {kCallDebugSimulate, pub_act},
      {kCallInteractionReport, pub_act},
      {kCallEventEnqueue, internal},
      {kCallEventComplete, internal},
      {kCallInboxState, internal},
      {kCallUpdaterTick, on_updater},
      {kCallTelemetryReport, pub_change},
  };
  for (const auto& r : calls) {
    if (Status st = ctx->Register(r.call_id, handler_for(r.call_id), r.options); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "glassinteract: register {}: {}", r.call_id, st.error().Text()));
    }
  }
  // Each kind is paired with a default-built value that shows its payload type; the field values
  // carry no data. The type should match what is emitted: GlassCore::EmitHudUpdate, for one, sends
  // a GlassHudStatus under kEventHudUpdate.
  const struct {
    std::string_view kind;
    zs::Any example;
  } kinds[] = {
      {kEventOnline, domain::GlassLifecycleEvent{}},
      {kEventOffline, domain::GlassLifecycleEvent{}},
      {kEventReplaced, domain::GlassLifecycleEvent{}},
      {kEventReconnected, domain::GlassLifecycleEvent{}},
      {kEventTranscript, domain::GlassTranscriptEvent{}},
      {kEventRender, domain::GlassRenderEvent{}},
      {kEventSpeak, domain::GlassSpeakEvent{}},
      {kEventInteraction, domain::GlassInteractionEvent{}},
      {kEventHudUpdate, domain::GlassHudStatus{}},
      {kEventEnqueued, domain::GlassEventEnqueuedEvent{}},
      {kEventDelivered, domain::GlassEventDeliveredEvent{}},
      {kEventCompleted, domain::GlassEventCompletedEvent{}},
  };
  for (const auto& k : kinds) {
    if (Status st = ctx->RegisterEventKind(k.kind, k.example, pub); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "glassinteract: register event kind {}: {}", k.kind, st.error().Text()));
    }
  }
  // Exposing comes last, so a failure in any earlier step returns before the service is exposed.
  if (Status st = ctx->RegisterDomain(kServiceName).Expose(); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "glassinteract: expose service: {}", st.error().Text()));
  }
  return {};
}

}  // namespace quillnest::glassinteract
