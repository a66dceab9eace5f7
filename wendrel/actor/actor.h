// The interface every actor implements, its optional hooks, and Base, which
// gives an actor type default hooks so that it overrides only what it needs.
//
// Hook order for one actor value: OnInit (if implemented), OnStart, handlers,
// OnStop. A restart runs OnStop on the old value, makes a fresh value with the
// factory of the actor's Props and runs OnInit and OnStart on it. OnDestroy
// runs once when the actor is destroyed; OnTerminated whenever an actor this
// one watches ends. A hook that throws is treated as an unexpected fault by
// the cell running it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "wendrel/actor/context.h"
#include "wendrel/actor/ref.h"
#include "zarvo/base/error.h"

namespace wendrel::actor {

class Actor {
 public:
  virtual ~Actor() = default;

  // Called when the actor starts (again after each restart); the actor makes
  // its registrations here. A failure fails the start.
  virtual zarvo::base::Status OnStart(const ContextPtr& ctx) = 0;
  // Called when the actor stops (also before a restart).
  virtual zarvo::base::Status OnStop(const ContextPtr& ctx) = 0;
  // The type name shown in manifests, statistics and projections.
  virtual std::string Type() const = 0;
};

using ActorPtr = std::shared_ptr<Actor>;
// Makes a fresh actor value, at spawn and at every restart.
using ActorFactory = std::function<ActorPtr()>;

// Optional hooks: an actor implements one by also deriving from it; the cell
// looks for them with dynamic_cast.

class Initializable {
 public:
  virtual ~Initializable() = default;
  // Before OnStart, on first start and after a restart. The context refuses
  // handler, lane, timer, domain and component registration.
  virtual zarvo::base::Status OnInit(const ContextPtr& ctx) = 0;
};

class Destroyable {
 public:
  virtual ~Destroyable() = default;
  // Once, when the actor is destroyed.
  virtual zarvo::base::Status OnDestroy(const ContextPtr& ctx) = 0;
};

class Watcher {
 public:
  virtual ~Watcher() = default;
  // An actor this one watches has terminated; `terminated` names it.
  virtual void OnTerminated(const ContextPtr& ctx, const RefPtr& terminated) = 0;
};

// Default hooks: OnInit, OnStart, OnStop and OnDestroy succeed doing nothing;
// Type is the empty text.
class Base : public Actor, public Initializable, public Destroyable {
 public:
  zarvo::base::Status OnInit(const ContextPtr& ctx) override;
  zarvo::base::Status OnStart(const ContextPtr& ctx) override;
  zarvo::base::Status OnStop(const ContextPtr& ctx) override;
  zarvo::base::Status OnDestroy(const ContextPtr& ctx) override;
  std::string Type() const override;
};

}  // namespace wendrel::actor
