// The glasses link: the system actor that pairs one pair of smart glasses
// with the workbench. It keeps the single live session (session/), the
// status line (hud/), the utterance being received (speech/), a
// diagnostic timeline (debug/), the agents' running and finished states
// (monitor/), the frames it shows (display/) and the event inbox for the
// coordinator (inbox/), and stores the session part and the inbox in one
// document named by its own id in the store "glassinteract".
//
// Guarantees:
//   - a missing document counts as loaded; an unreadable one is kept aside
//     before anything writes the document again, so the generation counter
//     and the replaced sessions are never silently restarted;
//   - a stored online session is active again after a start, and goes
//     offline 30 s later unless the glasses claim it; a stored offline one
//     is dropped while its generation counter continues;
//   - "glass.hud.update" is published only to present subscribers.
//
// The calls are answered by the wings, one per concern (link/, outputs/,
// speech/, agents/, delivery/), over the core that every wing shares
// (core/glass_core.h), which also holds the document, its journal and when
// their records reach stable storage.
//
// Concurrency: claims, enqueues and completions run on the owner lane, the
// agent poll on "glass_poll", the inbox updater on "glass_updater"; the
// outputs, queries, the simulator, the idle tick and the liveness check are
// stateless and run beside them. The core's locks guard what the wings
// share (core/glass_core.h).
#pragma once

#include <memory>
#include <string>

#include "pkg/actor/glassinteract/api.h"
#include "pkg/actor/glassinteract/core/glass_core.h"
#include "pkg/persist/persist.h"
#include "wendrel/actor/host.h"
#include "zarvo/base/error.h"

namespace quillnest::glassinteract {

// The store "glassinteract" of the configured backend under the actors' data folder.
Options OptionsFromConfig();

class Actor final : public wendrel::actor::Host, public persist::Persistent {
 public:
  explicit Actor(Options options);
  ~Actor() override;

  std::string Type() const override { return "glassinteract"; }
  // Opens the store, fills in the key and the clock, builds the idle
  // display and loads the document (a failure is logged, not fatal).
  zarvo::base::Status OnInit(const wendrel::actor::ContextPtr& ctx) override;
  // Registers the loops, the calls, the event kinds and the service, and
  // schedules the connection check.
  zarvo::base::Status OnStart(const wendrel::actor::ContextPtr& ctx) override;
  // Saves when the document was loaded; always succeeds.
  zarvo::base::Status OnStop(const wendrel::actor::ContextPtr& ctx) override;

  // The document, then the journal's records that continue it.
  zarvo::base::Status Load() override;
  // Writes the whole document and empties the journal.
  zarvo::base::Status Save() override;

 private:
  struct Wings;  // glassinteract_wings.h

  // The call table and the event kinds, each call's handler from the wing
  // that answers it (calls.cpp).
  zarvo::base::Status RegisterCalls(const wendrel::actor::ContextPtr& ctx);

  GlassCore core_;
  const std::unique_ptr<Wings> wings_;  // made in the constructor, over core_
};

}  // namespace quillnest::glassinteract
