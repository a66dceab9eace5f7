// Spawning the system actors.
#include "pkg/runtime/root.h"

#include <typeinfo>

#include <boost/core/demangle.hpp>
#include <fmt/format.h>

#include "pkg/domain/gen/inspect.h"
#include "pkg/domain/gen/observation.h"
#include "pkg/persist/persist.h"
#include "pkg/runtime/topology/inspect.h"
#include "pkg/version/buildinfo.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/options.h"
#include "wendrel/app/app.h"
#include "pkg/runtime/topo/topo.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/props.h"
#include "wendrel/actor/ref.h"
#include "wendrel/id/actor_id.h"
#include "zarvo/base/text.h"

namespace quillnest::runtime {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

// Spawns the children one after another in dependency order, each under its recorded id if it has
// one, and records the id it got. The first failure ends the loop, and on_init_complete is then
// not called; a registry entry that cannot be saved is not such a failure.
zb::Status SpawnSystemActors(const wa::ContextPtr& ctx, const std::vector<actorset::ChildSpec>& children,
                             Registry& registry, const InitCompleteFn& on_init_complete) {
  std::vector<std::string> names;
  std::map<std::string, std::vector<std::string>> deps;
  // Points into `children`, which must stay unchanged until the loop below is done.
  std::map<std::string, const actorset::ChildSpec*> by_name;
  for (const actorset::ChildSpec& c : children) {
    names.push_back(c.Name);
    if (!c.DependsOn.empty()) deps[c.Name] = c.DependsOn;
    by_name[c.Name] = &c;
  }
  // The order of `children` itself does not decide when an actor is spawned. Sorting comes before
  // the first spawn, so a sort error leaves nothing running.
  zb::Result<std::vector<std::string>> order = topo::Sort(names, deps);
  if (!order) return zb::Fail(zb::Error::Prefix("runtime: dependency sort", order.error()));

  std::map<std::string, std::string> name_to_id;
  for (const std::string& name : *order) {
    const actorset::ChildSpec& child = *by_name.at(name);
    if (child.RequirePersistent) {
      // An instance made only to look at its type and destroyed at the end of this block.
      // Factories of such children must therefore bear being called without the result ever being
      // spawned.
      wa::ActorPtr probe = child.Factory ? child.Factory() : nullptr;
      // A missing factory, or one that returns null, ends up here too, because dynamic_cast of a
      // null pointer gives null; the message then says "nil" for the type.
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
    // With no recorded id, as on the first start, WithID is left out and the id that Spawn chose
    // is recorded further down.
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
    // Checked before Record, so that an unexpected id never replaces the recorded one, under which
    // the actor's state is stored.
    if (!stored.empty() && got != stored) {
      return zb::Fail(
          zb::Errorf("runtime: spawn {}: ctx.Spawn returned ID {} but registry expected {}; persistence "
                     "would drift",
                     name, zb::Quote(got), zb::Quote(stored)));
    }
    // Only a warning, because Record keeps the entry in memory even when its write fails. The
    // registry then counts as stale, so the Record of the next child writes the whole file again,
    // this entry included.
    if (zb::Status st = registry.Record(name, got); !st) {
      ctx->Logger()->Warn("runtime: failed to save registry entry", {"service", name, "error", st.error().Text()});
    }
    // `got` is moved from only here, after Record has taken its own copy; the other way round an
    // empty id could be recorded.
    name_to_id[name] = std::move(got);
  }
  // Runs once, when every child has been spawned, and gets the spawn order together with the id of
  // each name.
  if (on_init_complete) on_init_complete(*order, std::move(name_to_id));
  return {};
}

// Without a provider the actor makes one of its own, so topology_ is never null and the methods
// below use it unchecked.
RootActor::RootActor(std::vector<actorset::ChildSpec> children, std::shared_ptr<Registry> registry,
                     InitCompleteFn on_init_complete, std::shared_ptr<topology::Provider> topology)
    : children_(std::move(children)),
      registry_(std::move(registry)),
      on_init_complete_(std::move(on_init_complete)),
      topology_(topology ? std::move(topology) : std::make_shared<topology::Provider>()) {}

zb::Status RootActor::OnInit(const wa::ContextPtr& ctx) {
  zb::Status st = SpawnSystemActors(ctx, children_, *registry_, on_init_complete_);
  // Taken only after the spawning, so a caller of InitError does not wait for all children to
  // start; until then it reads the earlier value.
  std::lock_guard lk(mu_);
  // Kept as well as returned, so that InitError can report the outcome later.
  init_error_ = st;
  return st;
}

namespace {

// Handlers of the runtime callables; each holds the provider, never the
// actor.
using P = const wa::PureContextPtr&;

zb::Result<domain::TopologySyncResp> HandleGraphSync(const wa::ContextPtr& ctx, topology::Provider& topo,
                                                     const domain::TopologySyncReq& req) {
  domain::TopologySyncResp resp = topo.Sync(req.ClientEpoch);
  // Logged only when the reply carries a snapshot or patches. A client that is up to date and asks
  // again and again leaves no trace in the log.
  if (resp.Snapshot || !resp.Patches.empty()) {
    ctx->Logger()->Info("runtime: handleUnifiedGraphSync",
                        {"clientEpoch", req.ClientEpoch, "currentEpoch", resp.CurrentEpoch, "snapshotNil",
                         !resp.Snapshot.has_value(), "patchCount", static_cast<std::int64_t>(resp.Patches.size())});
  }
  return resp;
}

zb::Result<domain::InspectDocument> HandleInspectDocument(P ctx, topology::Provider& topo,
                                                          const domain::InspectDocumentReq& req) {
  // Actor nodes are the one kind looked up here; any other kind gets a placeholder document and
  // not an error.
  if (req.Kind == topology::kInspectActorNode) {
    return topology::InspectActorNode(ctx, topo, req.Kind, req.ID, req.Scope);
  }
  domain::InspectDocument doc = topology::PlaceholderDocument(req.Kind, req.ID, req.Scope);
  return doc;
}

zb::Result<domain::RuntimeListServicesResp> HandleListServices(topology::Provider& topo) {
  std::shared_ptr<wendrel::app::App> app = topo.App();
  // No app is an error, while an app without a service registry gives an empty list just below.
  if (!app) return zb::Fail(zb::Errorf("runtime.list_services: app not available"));
  domain::RuntimeListServicesResp resp;
  std::shared_ptr<wendrel::service::Registry> services = app->Service();
  if (!services) return resp;
  for (const std::string& name : services->Names()) {
    wa::RefPtr ref = services->Lookup(name);
    // Names are fetched first and looked up one at a time, so a service may be gone by the time
    // its turn comes; it is then left out of the reply.
    if (!ref) continue;
    resp.Items.push_back({.Name = name, .ActorID = ref->ID().String(), .ActorType = app->ActorType(ref->ID())});
  }
  return resp;
}

domain::RuntimeBuildInfoResp BuildInfo() {
  const version::Info& info = version::Get();
  return {.Version = info.Version,
          .BuildType = info.BuildType,
          .BuildFlavor = info.BuildFlavor,
          .Commit = info.Commit,
          .BuildTime = info.BuildTime,
          .Dirty = info.Dirty,
          .PublicVersion = info.PublicVersion,
          .Channel = info.Channel};
}

// Registers `call_id` publicly as a call that changes nothing (on `loop`
// when given): every call of the root reads the running program's state.
// The error names the call.
zb::Status RegisterPublic(const wa::ContextPtr& ctx, std::string_view call_id, wa::Handler handler,
                          std::string loop = {}) {
  wa::RegisterOptions options{wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect("none")};
  // An empty name means that no loop is asked for, so the option is left out.
  if (!loop.empty()) options.push_back(wa::WithLoop(std::move(loop)));
  if (zb::Status st = ctx->Register(call_id, std::move(handler), options); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "runtime: register {}: {}", call_id, st.error().Text()));
  }
  return {};
}

}  // namespace

// Registers the event kind, the loop, the calls and the domains, then connects the provider's
// epochs to the event. A loop or call that fails to register ends the start at once, before the
// listener is added and pushing is enabled.
zb::Status RootActor::OnStart(const wa::ContextPtr& ctx) {
  // The lambdas below capture this copy and not `this`, so each keeps the provider alive by itself
  // and does not depend on the actor's lifetime.
  const std::shared_ptr<topology::Provider> topo = topology_;
  // A failure here is only logged: the calls are registered all the same, and clients can still
  // ask for changes through the graph sync call.
  if (zb::Status st = ctx->RegisterEventKind(kEventTopologyEpoch, domain::TopologyEpochEvent{},
                                             {wa::WithVisibility(wa::kVisibilityPublic)});
      !st) {
    ctx->Logger()->Warn("runtime: register topology-epoch event failed", {"error", st.error().Text()});
  }
  // Must come before the registration of the graph sync call, which names this loop.
  if (zb::Status st = ctx->RegisterLoop(kLoopGraphSync, wa::kStateful); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "runtime: register graph_sync loop: {}", st.error().Text()));
  }
  // The only call here that is given a loop. Its handler also takes the full context, where the
  // others take the pure one.
  if (zb::Status st = RegisterPublic(
          ctx, kCallGraphSync,
          [topo](const wa::ContextPtr& c, domain::TopologySyncReq req) { return HandleGraphSync(c, *topo, req); },
          std::string(kLoopGraphSync));
      !st) {
    return st;
  }
  if (zb::Status st = RegisterPublic(ctx, kCallGraphHistory,
                                     [topo](P) -> zb::Result<domain::TopologyHistoryResp> {
                                       return domain::TopologyHistoryResp{.Entries = topo->HistoryEntries()};
                                     });
      !st) {
    return st;
  }
  (void)ctx->RegisterDomain(kDomainUnifiedGraph).Expose();
  if (zb::Status st =
          RegisterPublic(ctx, kCallInspectDocument,
                         [topo](P c, domain::InspectDocumentReq req) { return HandleInspectDocument(c, *topo, req); });
      !st) {
    return st;
  }
  (void)ctx->RegisterDomain(kDomainInspect).Expose();
  if (zb::Status st = RegisterPublic(ctx, kCallListServices,
                                     [topo](P, domain::RuntimeListServicesReq) { return HandleListServices(*topo); });
      !st) {
    return st;
  }
  // Captures nothing, since the build information does not come from the provider.
  if (zb::Status st = RegisterPublic(
          ctx, kCallBuildInfo,
          [](P, domain::RuntimeBuildInfoReq) -> zb::Result<domain::RuntimeBuildInfoResp> { return BuildInfo(); });
      !st) {
    return st;
  }
  (void)ctx->RegisterDomain(kDomainObservation).Expose();

  // Listeners cannot be removed; after the root has stopped its context
  // refuses to emit, so a late epoch is dropped.
  topo->OnEpochChange([ctx](std::int32_t epoch, const domain::GraphPatch& patch) {
    ctx->Logger()->Debug("runtime: firing topology-epoch event",
                         {"epoch", epoch, "addedNodes", static_cast<std::int64_t>(patch.AddedNodes.size()),
                          "removedNodes", static_cast<std::int64_t>(patch.RemovedNodes.size())});
    (void)ctx->EmitEvent(kEventTopologyEpoch, domain::TopologyEpochEvent{.Epoch = epoch, .Patch = patch});
  });
  // Comes last, when the listener is in place, so that an epoch pushed from here on finds it.
  topo->EnablePush();
  return {};
}

zb::Status RootActor::OnStop(const wa::ContextPtr&) {
  // Closes the provider but does not destroy it: the registered handlers may still hold their
  // shared copies.
  topology_->Close();
  return {};
}

std::string RootActor::Type() const { return std::string(kRootType); }

zb::Status RootActor::InitError() const {
  // The lock pairs with the one in OnInit, so the status can be read from another thread while the
  // actor is starting.
  std::lock_guard lk(mu_);
  return init_error_;
}

}  // namespace quillnest::runtime
