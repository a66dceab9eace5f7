// The glasses link's wings, as the shell holds them: made over the core in
// the actor's constructor, in this order, and gone with the actor.
#pragma once

#include "pkg/actor/glassinteract/agents/agents_wing.h"
#include "pkg/actor/glassinteract/delivery/delivery_wing.h"
#include "pkg/actor/glassinteract/glassinteract.h"
#include "pkg/actor/glassinteract/link/link_wing.h"
#include "pkg/actor/glassinteract/outputs/outputs_wing.h"
#include "pkg/actor/glassinteract/speech/speech_wing.h"

namespace quillnest::glassinteract {

struct Actor::Wings {
  explicit Wings(GlassCore& core)
      : delivery(core), agents(core), speech(core), outputs(core, speech), link(core, delivery) {}

  DeliveryWing delivery;
  AgentsWing agents;
  SpeechWing speech;
  OutputsWing outputs;  // over speech
  LinkWing link;        // over delivery
};

}  // namespace quillnest::glassinteract
