// Spawning the system actors.
#include "pkg/runtime/root.h"

#include <typeinfo>

#include <boost/core/demangle.hpp>
#include <fmt/format.h>

#include "pkg/persist/persist.h"
#include "pkg/runtime/topo/topo.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/props.h"
#include "wendrel/actor/ref.h"
#include "wendrel/id/actor_id.h"
#include "zarvo/base/text.h"

namespace quillnest::runtime {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

zb::Status SpawnSystemActors(const wa::ContextPtr& ctx, const std::vector<actorset::ChildSpec>& children,
                             Registry& registry, const InitCompleteFn& on_init_complete) {
  std::vector<std::string> names;
  std::map<std::string, std::vector<std::string>> deps;
  std::map<std::string, const actorset::ChildSpec*> by_name;
  for (const actorset::ChildSpec& c : children) {
    names.push_back(c.Name);
    if (!c.DependsOn.empty()) deps[c.Name] = c.DependsOn;
    by_name[c.Name] = &c;
  }
  zb::Result<std::vector<std::string>> order = topo::Sort(names, deps);
  if (!order) return zb::Fail(zb::Error::Prefix("runtime: dependency sort", order.error()));

  std::map<std::string, std::string> name_to_id;
  for (const std::string& name : *order) {
    const actorset::ChildSpec& child = *by_name.at(name);
    if (child.RequirePersistent) {
      wa::ActorPtr probe = child.Factory ? child.Factory() : nullptr;
      if (dynamic_cast<persist::Persistent*>(probe.get()) == nullptr) {
        std::string type = probe ? boost::core::demangle(typeid(*probe).name()) : "nil";
        return zb::Fail(zb::Errorf("runtime: actor {} requires persist.Persistent but {} does not implement it",
                                   zb::Quote(name), type));
      }
    }
    wa::Props props(child.Factory);
    if (!child.Role.empty()) props = props.WithRole(child.Role);
    if (child.Planner) props = props.WithPlanner();
    std::string stored = registry.Lookup(name);
    if (!stored.empty()) {
      zb::Result<wendrel::id::ActorID> id = wendrel::id::Parse(stored);
      if (!id) {
        return zb::Fail(zb::Errorf(
            "runtime: spawn {}: stored actor ID {} is malformed; refusing to auto-generate (would orphan persisted "
            "state). Recovery: remove the entry from registry.json and restart",
            name, zb::Quote(stored)));
      }
      props = props.WithID(*id);
    }
    zb::Result<wa::RefPtr> ref = ctx->Spawn(props, name);
    if (!ref) return zb::Fail(zb::Wrapf(ref.error(), "runtime: spawn {}: {}", name, ref.error().Text()));
    std::string got = (*ref)->ID().String();
    if (!stored.empty() && got != stored) {
      return zb::Fail(zb::Errorf("runtime: spawn {}: ctx.Spawn returned ID {} but registry expected {}; persistence "
                                 "would drift",
                                 name, zb::Quote(got), zb::Quote(stored)));
    }
    if (zb::Status st = registry.Record(name, got); !st) {
      ctx->Logger()->Warn("runtime: failed to save registry entry",
                          {"service", name, "error", st.error().Text()});
    }
    name_to_id[name] = std::move(got);
  }
  if (on_init_complete) on_init_complete(*order, std::move(name_to_id));
  return {};
}

RootActor::RootActor(std::vector<actorset::ChildSpec> children, std::shared_ptr<Registry> registry,
                     InitCompleteFn on_init_complete)
    : children_(std::move(children)),
      registry_(std::move(registry)),
      on_init_complete_(std::move(on_init_complete)) {}

zb::Status RootActor::OnInit(const wa::ContextPtr& ctx) {
  zb::Status st = SpawnSystemActors(ctx, children_, *registry_, on_init_complete_);
  std::lock_guard lk(mu_);
  init_error_ = st;
  return st;
}

zb::Status RootActor::OnStart(const wa::ContextPtr&) { return {}; }
zb::Status RootActor::OnStop(const wa::ContextPtr&) { return {}; }
std::string RootActor::Type() const { return "runtime.root"; }

zb::Status RootActor::InitError() const {
  std::lock_guard lk(mu_);
  return init_error_;
}

}  // namespace quillnest::runtime
