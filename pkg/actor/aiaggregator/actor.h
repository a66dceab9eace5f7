// The pool actor: one runs per pool of model units, spawned by the AI manager
// as its child. It learns its pool from the manager over calls (a version
// push followed by the configuration, a lazy read before its first request,
// and a re-read every 15 s on its own loop), keeps the pool's units and
// selection strategy in memory and persists nothing. The actor of the
// automatic pool "system" also answers as the global service "aiaggregator".
//
// Guarantees:
//   - nothing is read from the manager during start-up; the first poll runs
//     15 s after start and each poll schedules the next when it has ended;
//   - a version push equal to the stored version does nothing; any other
//     value re-reads, and only a successful re-read stores the version;
//   - the version push, the pushed configuration, the poll and the lazy
//     read are not ordered against each other, so every configuration
//     carries the manager's revision and one older than the configuration
//     in force is dropped: a slow read never undoes a later push;
//   - concurrent first requests share one lazy read;
//   - the strategy is rebuilt only when the strategy name or the unit list
//     changed, so a re-read bringing the same configuration keeps
//     round-robin cursors and sticky pins;
//   - a disabled pool other than "system" is marked unavailable for 30 s in
//     the shared pool health at every apply.
//
// Concurrency: every call but the poll is a stateless handler, so calls run
// at once on several tasks; the actor's methods are safe from any thread.
// No lock that guards state is held across a call to another actor; a wait
// that concurrent callers share (the lazy first read, the vision binding's
// read) is bounded by its call's time limit. All times come from the
// runtime's clock, so tests drive them. The work is done by the pool behind
// the actor (pool.h, over the core in core/ and the parts it names), which
// this header does not include.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/aiaggregator/core/names.h"
#include "pkg/actor/aiaggregator/units/callable_unit.h"
#include "pkg/llmclient/client_stack.h"
#include "wendrel/actor/actor.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace quillnest::aiaggregator {

using zarvo::base::Error;
using zarvo::base::Result;
using zarvo::base::Status;

class Pool;

// A new pool actor, for the manager's spawn properties.
wendrel::actor::ActorPtr NewActor();

class Actor final : public wendrel::actor::Base {
 public:
  Actor();
  // A pool that reaches its provider units through `protocols` instead of
  // the built-in wire protocols (a test stands in a provider's client so).
  explicit Actor(llmclient::Registry protocols);
  ~Actor() override;

  std::string Type() const override { return std::string(kActorType); }
  // Joins the shared refresher of its manager's pools, registers the loop,
  // the 13 calls and the usage event kind and schedules the first poll.
  // Reads no configuration.
  Status OnStart(const wendrel::actor::ContextPtr& ctx) override;
  // Leaves the shared refresher; the last pool to leave waits for a refresh
  // in progress.
  Status OnStop(const wendrel::actor::ContextPtr& ctx) override;

  // The actor's own id (32 hexadecimal digits); empty before the start.
  const std::string& ID() const;
  // The id of the configuration applied last, or the actor's own id.
  std::string AggHealthKey() const;
  // A copy of the pool's units as configured.
  std::vector<CallableUnit> Units() const;

  // The pool behind the actor (pool.h), for the pool's own sources and
  // tests; nothing outside this folder includes that header.
  Pool& Internals() const { return *pool_; }

 private:
  const std::shared_ptr<Pool> pool_;
};

}  // namespace quillnest::aiaggregator
