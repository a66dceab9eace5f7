/*
 * Gives scripts a host capability of three classes: actor references, streams and the context of
 * the running actor. A script holds small objects with just a numeric key; the native side of each
 * sits in one process-wide table, and a method starts by looking its key up there. From the native
 * side the method reaches the owner, and from the owner the context of the call now running, so a
 * method used outside a call falls back to an empty, false or error answer. BindCapability must
 * run for a runtime first: it registers the methods, binds the types and creates the context
 * object. Table entries stay until the ObjectKeys that lists them is destroyed.
 */
#include "wendrel/internal/scriptactor/capability.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "wendrel/actor/context.h"
#include "wendrel/actor/host.h"
#include "wendrel/actor/props.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/internal/cell/cell.h"
#include "wendrel/internal/cell/plan_node.h"
#include "wendrel/internal/cell/planner.h"
#include "wendrel/internal/scriptactor/owner.h"
#include "wendrel/invoke/call.h"
#include "wendrel/invoke/stream.h"
#include "zarvo/base/text.h"

namespace wendrel::internal::scriptactor {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using zs::Any;

namespace {

// The answer of a reference that is not dead but has no target, or is used while no call is
// running.
constexpr std::string_view kNotWired = "actor host is not fully wired";
// What Recv reports for an unknown key and for a stream with neither a call nor a reason, such as
// the bound Stream.
constexpr std::string_view kNotFound = "not found";

// The native side of a host object the script holds.
struct NativeObject {
  // Weak, because the table holds this object until its key is dropped, and a strong pointer would
  // keep the owner alive just as long.
  std::weak_ptr<ScriptOwner> owner;
  // Null in streams and in the context object too, so a null target alone does not mean a dead
  // reference.
  actor::RefPtr target;  // an actor reference; null in a dead one
  // The text is handed to the script as the error, so it must be set whenever an object stands for
  // a failure.
  std::string dead;      // not empty: a dead reference or stream
  actor::CallPtr call;   // a stream over a call; released once it ended
  // Tells a finished stream from one that never had a call: both have a null call, but the first
  // reports a clean end and the second an error.
  bool ended = false;
  // The stream's own context when it has a time limit (else the work's).
  concurrency::ContextPtr ctx;
  // Set together with ctx by the context's Stream method, even without a time limit; empty for
  // streams made by InvokeStream, so End tests it first.
  concurrency::CancelFunc cancel;
};

// Every native side by key. Keys are never reused.
class Objects {
 public:
  // Keys start at 1, which leaves 0 free to mean "no object"; RefObject relies on that when it
  // tests a known key.
  std::uint64_t Add(std::shared_ptr<NativeObject> obj) {
    std::lock_guard lk(mu_);
    const std::uint64_t key = ++next_;
    objects_.emplace(key, std::move(obj));
    return key;
  }
  // The caller gets a share of the object, so a Drop on another thread during a method call does
  // not destroy it under that method.
  std::shared_ptr<NativeObject> Get(std::uint64_t key) {
    std::lock_guard lk(mu_);
    auto it = objects_.find(key);
    return it == objects_.end() ? nullptr : it->second;
  }
  // Unknown keys are skipped, so a key listed twice does no harm.
  void Drop(const std::vector<std::uint64_t>& keys) {
    // Declared before the lock guard, so it is destroyed after it. Releasing an object can run the
    // destructors of a call or an actor reference, and if those came back to this table with the
    // mutex held they would deadlock.
    std::vector<std::shared_ptr<NativeObject>> gone;  // released without the lock
    std::lock_guard lk(mu_);
    for (std::uint64_t k : keys) {
      auto it = objects_.find(k);
      if (it == objects_.end()) continue;
      gone.push_back(std::move(it->second));
      objects_.erase(it);
    }
  }

 private:
  // Covers the counter and the map, not the fields of the objects the map points to.
  std::mutex mu_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::shared_ptr<NativeObject>> objects_;
};

// Allocated and not destroyed, so an ObjectKeys that dies late, during static destruction, still
// has a table to drop its keys from.
Objects& Table() {
  static Objects* objects = new Objects();  // lives as long as the process
  return *objects;
}

// What a method finds of its receiver: the native side, its owner and the
// native context of the running call (each may be null).
struct Receiver {
  std::shared_ptr<NativeObject> obj;
  std::shared_ptr<ScriptOwner> owner;
  actor::PureContextPtr ctx;
};
// Each step needs the one before it, so a non-null ctx implies a non-null owner and obj. Code
// below that has checked ctx uses the owner without a further test.
Receiver Find(std::uint64_t key) {
  Receiver r;
  r.obj = Table().Get(key);
  if (r.obj) r.owner = r.obj->owner.lock();
  if (r.owner) r.ctx = r.owner->CurrentContext();
  return r;
}

// Hands a new host object of class `cls` to the running script.
template <class Object>
Object Hand(const std::shared_ptr<ScriptOwner>& owner, std::string_view cls, std::shared_ptr<NativeObject> obj) {
  // Must be set before the object is moved into the table, since obj is empty after that.
  obj->owner = owner;
  Object out{Table().Add(std::move(obj))};
  if (owner) {
    owner->Track(out.Key);
    // With no runtime running the object is still made and tracked, but not registered as an
    // instance.
    if (zarvo::script::Runtime* rt = owner->Running()) {
      (void)rt->RegisterHostInterfaceInstance(kCapability, cls, Any(out));  // not checked
    }
  }
  return out;
}
// A reference object: one per target (or reason) and runtime, so that a
// script looking the same actor up on every call adds nothing.
ActorRefObject RefObject(const std::shared_ptr<ScriptOwner>& owner, std::string name,
                         const std::function<std::shared_ptr<NativeObject>()>& make) {
  // The name is the cache key, and make runs on a miss alone. Without an owner there is nowhere to
  // remember the key, so each call makes a new object.
  if (owner) {
    if (std::uint64_t known = owner->KnownRef(name)) return ActorRefObject{known};
  }
  ActorRefObject out = Hand<ActorRefObject>(owner, "ActorRef", make());
  if (owner) owner->RememberRef(std::move(name), out.Key);
  return out;
}
ActorRefObject DeadRef(const std::shared_ptr<ScriptOwner>& owner, std::string reason) {
  // The prefix keeps the two kinds apart: a reason that happens to read like an actor id cannot
  // return the cached live reference. The lambda may capture by reference because RefObject runs
  // it before returning.
  return RefObject(owner, "dead " + reason, [&] {
    auto obj = std::make_shared<NativeObject>();
    obj->dead = reason;
    return obj;
  });
}
// The target must not be null, as its id forms the cache name. Two lookups of one actor, by id or
// by service name, give the same key.
ActorRefObject LiveRef(const std::shared_ptr<ScriptOwner>& owner, actor::RefPtr target) {
  return RefObject(owner, "live " + target->ID().String(), [&] {
    auto obj = std::make_shared<NativeObject>();
    obj->target = target;
    return obj;
  });
}
// Not cached, unlike a dead reference: each failed stream gets its own object and key.
StreamObject DeadStream(const std::shared_ptr<ScriptOwner>& owner, std::string reason) {
  auto obj = std::make_shared<NativeObject>();
  obj->dead = std::move(reason);
  return Hand<StreamObject>(owner, "Stream", std::move(obj));
}

std::string IDText(const actor::RefPtr& ref) { return ref ? ref->ID().String() : std::string(); }

// The payload a script sends travels as the script's value: the reference
// encodes it for its target as it does a native handler's.

// The value a reply brings, as the script sees it.
Any ReplyOf(const std::shared_ptr<ScriptOwner>& owner, const Any& value) {
  // Values other than bytes pass through untouched; bytes are normalized, with a flag telling
  // whether the owner has a codec.
  if (value.Get<zs::Bytes>() == nullptr) return value;
  return NormalizeValue(value, owner && owner->Codec() != nullptr);
}

// The context of the running call's work: calls a script makes end with it.
concurrency::ContextPtr WorkContext(const actor::PureContextPtr& ctx) {
  return ctx ? ctx->Lifecycle() : concurrency::Background();
}

// `parent` bounded by a time limit of `ms` milliseconds (none when 0 or less).
std::pair<concurrency::ContextPtr, concurrency::CancelFunc> Limited(const concurrency::ContextPtr& parent,
                                                                    std::int64_t ms) {
  // With ms 250 the result ends after 250 milliseconds or with its parent, whichever is first;
  // with 0 or -1 it ends with its parent or through the cancel function. Both cases return a
  // cancel function, so callers need not tell them apart.
  if (ms > 0) return concurrency::WithTimeout(parent, std::chrono::milliseconds(ms));
  return concurrency::WithCancel(parent);
}

// A live actor by id text, or the reason there is none.
std::pair<actor::RefPtr, std::string> Resolve(const Receiver& r, std::string_view id_text) {
  // Exactly one half of the result is filled: a reference with an empty reason, or null with the
  // reason. A non-null reference also proves that r.ctx is set, which Stop, Watch and Unwatch
  // build on.
  if (!r.ctx) return {nullptr, "lookup_id unavailable in this host"};
  const std::shared_ptr<cell::Cell> cell = r.owner->CellPtr();
  // An owner without a cell passes this test and goes on to the context's own lookup; a cell that
  // has no tree host is refused.
  if (cell && !cell->TreeHost()) return {nullptr, "lookup_id unavailable in this host"};
  zb::Result<id::ActorID> id = id::Parse(id_text);
  if (!id) return {nullptr, fmt::format("parse actor id {}: {}", zb::Quote(id_text), id.error().Text())};
  actor::RefPtr ref = r.ctx->LookupID(*id);
  if (!ref) return {nullptr, fmt::format("actor {} not found", id_text)};
  return {std::move(ref), {}};
}

// Lets go of a stream's call once it has ended or was closed.
void End(NativeObject& obj) {
  // Set first and kept for good: later Recv calls give the end again and later Close calls give
  // true, without touching the released call.
  obj.ended = true;
  obj.call.reset();
  if (obj.cancel) obj.cancel();
  obj.ctx.reset();
}

StreamChunk ChunkOf(const std::shared_ptr<ScriptOwner>& owner, zb::Result<Any> got) {
  StreamChunk chunk;
  if (!got) {
    // The end and a failure are told apart by Ok: the end leaves the chunk at its defaults, while
    // any other error sets Ok to true and fills Err. A script therefore has to look at Err before
    // it uses Data.
    if (got.error().Is(zb::kEOF)) return chunk;  // the end: ok false
    chunk.Ok = true;
    chunk.Err = got.error().Text();
    return chunk;
  }
  chunk.Ok = true;
  chunk.Data = ReplyOf(owner, *got);
  return chunk;
}

// A plan node of this actor running call_id on target; null when none
// could be made.
std::shared_ptr<cell::PlanNodeActor> SpawnNode(const Receiver& r, std::string_view target, std::string_view call_id,
                                               const Any& payload, std::int64_t timeout_ms) {
  // Also guards the use of r.owner below, which is non-null whenever ctx is.
  if (!r.ctx) return nullptr;
  auto [ref, why] = Resolve(r, target);
  if (!ref) return nullptr;
  const std::shared_ptr<cell::Cell> cell = r.owner->CellPtr();
  cell::PlanNodeConfig cfg;
  cfg.target = std::move(ref);
  cfg.call_id = std::string(call_id);
  cfg.payload = payload;
  cfg.auto_start = true;
  // Zero or a negative value leaves the node's timeout at its default.
  if (timeout_ms > 0) cfg.timeout = std::chrono::milliseconds(timeout_ms);
  cfg.projections = cell ? cell->Projections() : nullptr;
  cfg.clock = cell ? cell->ClockPtr() : nullptr;
  std::shared_ptr<cell::PlanNodeActor> node = cell::PlanNodeActor::New(std::move(cfg));
  // Named as the planner names its nodes: two unnamed children of one
  // actor would clash.
  static std::atomic<std::uint64_t> fallback{0};
  // Takes the cell's next number when it has a source of them, else the process-wide counter,
  // whose first value is 1. The counter is shared by all actors, so the numbers it gives one actor
  // may have gaps.
  const std::uint64_t number = cell && cell->CorIDs() ? cell->CorIDs()->Next() : ++fallback;
  zb::Result<actor::RefPtr> spawned = r.ctx->Spawn(node->Props(), fmt::format("{}{}", cell::kPlanNamePrefix, number));
  if (!spawned) return nullptr;
  // Has to follow Spawn, because the node's reference does not exist before; Plan asks the node
  // for it to return the id.
  node->SetSelfRef(*spawned);
  return node;
}

zs::TypeDesc Scalar(std::string_view name) {
  zs::TypeDesc t;
  t.kind = std::string(zs::kKindScalar);
  t.name = std::string(name);
  return t;
}
zs::TypeDesc Struct(std::string_view name) {
  zs::TypeDesc t;
  t.kind = std::string(zs::kKindStruct);
  t.name = std::string(name);
  return t;
}
// A class puts its name in class_name, where scalars and structs use name.
zs::TypeDesc Class(std::string_view name) {
  zs::TypeDesc t;
  t.kind = std::string(zs::kKindClass);
  t.class_name = std::string(name);
  return t;
}
zs::TypeDesc ArrayOf(zs::TypeDesc elem) {
  zs::TypeDesc t;
  t.kind = std::string(zs::kKindArray);
  t.element = std::move(elem);
  return t;
}
// Takes the parameters by value so that their types can be moved out. Each method gets exactly one
// return type.
zs::MethodDesc Method(std::string_view name, std::vector<std::pair<std::string_view, zs::TypeDesc>> params,
                      zs::TypeDesc result) {
  zs::MethodDesc m;
  m.name = std::string(name);
  for (auto& [n, t] : params) m.parameters.push_back(zs::ParameterDesc{std::string(n), std::move(t)});
  m.returns.push_back(std::move(result));
  return m;
}

// The host methods of the three classes, registered once per process.
void RegisterMethods() {
  using zarvo::script::RegisterHostMethod;
  // ActorRef
  RegisterHostMethod<ActorRefObject>("Invoke", [](ActorRefObject self, std::string call_id, Any payload) {
    InvokeResult out;
    const Receiver r = Find(self.Key);
    // Tested before the wiring, because a dead reference has no target and would otherwise lose
    // its own reason to the general one.
    if (r.obj && !r.obj->dead.empty()) {
      out.Err = fmt::format("script invoke {}: {}", call_id, r.obj->dead);
      return out;
    }
    if (!r.obj || !r.ctx || !r.obj->target) {
      out.Err = fmt::format("script invoke {}: {}", call_id, kNotWired);
      return out;
    }
    // The same context bounds both the invoke and the wait, so the script's call gives up when the
    // actor's work ends.
    const concurrency::ContextPtr work = WorkContext(r.ctx);
    zb::Result<actor::CallPtr> call = r.obj->target->Invoke(work, call_id, payload);
    if (!call) {
      out.Err = fmt::format("script invoke {}: {}", call_id, call.error().Text());
      return out;
    }
    // Waits for the final value and blocks the script meanwhile. The call is closed before the
    // result is examined, so the error returns below leave nothing open.
    zb::Result<Any> got = (*call)->Final(work);
    (void)(*call)->Close();
    if (!got) {
      out.Err = fmt::format("script invoke {}: {}", call_id, got.error().Text());
      return out;
    }
    // A call that ends without a value counts as an error here, with the text of end-of-stream;
    // Call returns nil instead.
    if (got->IsNil()) {
      out.Err = fmt::format("script invoke {}: {}", call_id, zb::kEOF.Text());
      return out;
    }
    out.Value = ReplyOf(r.owner, *got);
    return out;
  });
  RegisterHostMethod<ActorRefObject>("InvokeStream", [](ActorRefObject self, std::string call_id, Any payload) {
    const Receiver r = Find(self.Key);
    // Failures come back as a dead stream, not as an error, so the script learns the reason from
    // its first recv.
    if (r.obj && !r.obj->dead.empty()) return DeadStream(r.owner, r.obj->dead);
    if (!r.obj || !r.ctx || !r.obj->target) return DeadStream(r.owner, std::string(kNotWired));
    zb::Result<actor::CallPtr> call = r.obj->target->Invoke(WorkContext(r.ctx), call_id, payload);
    if (!call) return DeadStream(r.owner, call.error().Text());
    auto obj = std::make_shared<NativeObject>();
    // No ctx is stored, so each Recv waits under the work of the call that is running at that
    // time.
    obj->call = std::move(*call);
    return Hand<StreamObject>(r.owner, "Stream", std::move(obj));
  });
  // Stream
  RegisterHostMethod<StreamObject>("Recv", [](StreamObject self) {
    const Receiver r = Find(self.Key);
    if (!r.obj) return StreamChunk{Any(), true, std::string(kNotFound)};
    // A dead stream repeats its reason on every recv and never reports the end, so a loop that
    // tests Ok alone would not finish.
    if (!r.obj->dead.empty()) return StreamChunk{Any(), true, r.obj->dead};
    if (r.obj->ended) return StreamChunk{};
    if (!r.obj->call) return StreamChunk{Any(), true, std::string(kNotFound)};
    zb::Result<Any> got = r.obj->call->Next(r.obj->ctx ? r.obj->ctx : WorkContext(r.ctx));
    // Only the end releases the call. After another error the stream stays open, and the script
    // may receive again or close it.
    if (!got && got.error().Is(zb::kEOF)) End(*r.obj);
    return ChunkOf(r.owner, std::move(got));
  });
  RegisterHostMethod<StreamObject>("Close", [](StreamObject self) {
    const Receiver r = Find(self.Key);
    if (!r.obj) return false;
    // Closing a dead or an already ended stream succeeds, so a script can close twice; false means
    // there was no stream to close or the close failed.
    if (!r.obj->dead.empty()) return true;
    if (r.obj->ended) return true;
    if (!r.obj->call) return false;
    // Read before End, which resets the call.
    const bool closed = r.obj->call->Close().has_value();
    End(*r.obj);
    return closed;
  });
  // Context: identity and time
  RegisterHostMethod<ContextObject>("Self", [](ContextObject self) {
    const Receiver r = Find(self.Key);
    return r.ctx ? IDText(r.ctx->Self()) : std::string();
  });
  RegisterHostMethod<ContextObject>("Parent", [](ContextObject self) {
    const Receiver r = Find(self.Key);
    return r.ctx ? IDText(r.ctx->Parent()) : std::string();
  });
  RegisterHostMethod<ContextObject>("Root", [](ContextObject self) {
    const Receiver r = Find(self.Key);
    return r.ctx ? IDText(r.ctx->Root()) : std::string();
  });
  RegisterHostMethod<ContextObject>("Namespace", [](ContextObject self) {
    const Receiver r = Find(self.Key);
    return r.ctx ? r.ctx->Namespace() : std::string();
  });
  RegisterHostMethod<ContextObject>("Children", [](ContextObject self) {
    std::vector<std::string> out;
    const Receiver r = Find(self.Key);
    if (r.ctx) {
      for (const actor::RefPtr& c : r.ctx->Children()) out.push_back(IDText(c));
    }
    return out;
  });
  RegisterHostMethod<ContextObject>("Now", [](ContextObject self) {
    const Receiver r = Find(self.Key);
    // Prefers the context's clock, so scripts follow the same time as their actor; without one the
    // system time is used.
    const actor::ClockPtr clock = r.ctx ? r.ctx->Clock() : nullptr;
    return (clock ? clock->Now() : zb::Time::Now()).FormatRFC3339Nano();
  });
  RegisterHostMethod<ContextObject>("Done", [](ContextObject self) {
    const Receiver r = Find(self.Key);
    // Without a running call the answer is false, the same as for work that has not ended.
    return r.ctx && r.ctx->Done().IsSet();
  });
  // Lookups
  RegisterHostMethod<ContextObject>("LookupId", [](ContextObject self, std::string id_text) {
    const Receiver r = Find(self.Key);
    auto [ref, why] = Resolve(r, id_text);
    // The script always gets a reference object. A failed lookup shows up when it invokes the
    // reference, whose error then carries the reason.
    return ref ? LiveRef(r.owner, std::move(ref)) : DeadRef(r.owner, std::move(why));
  });
  RegisterHostMethod<ContextObject>("LookupService", [](ContextObject self, std::string name) {
    const Receiver r = Find(self.Key);
    actor::RefPtr ref = r.ctx ? r.ctx->LookupService(name) : nullptr;
    if (!ref) return DeadRef(r.owner, fmt::format("service {} not found", zb::Quote(name)));
    return LiveRef(r.owner, std::move(ref));
  });
  // Children and watching
  RegisterHostMethod<ContextObject>("Spawn", [](ContextObject self, std::string name, std::int64_t mode) {
    (void)mode;  // every spawned child is an empty host actor
    const Receiver r = Find(self.Key);
    if (!r.ctx) return std::string();
    // A factory, not an instance: each run makes a new host.
    actor::Props props([] { return std::make_shared<actor::Host>(); });
    zb::Result<actor::RefPtr> child = r.ctx->Spawn(props, name);
    // An empty string is the sign of failure; the reason is not passed on.
    return child ? IDText(*child) : std::string();
  });
  RegisterHostMethod<ContextObject>("Stop", [](ContextObject self, std::string path) {
    const Receiver r = Find(self.Key);
    auto [ref, why] = Resolve(r, path);
    // The reference test must come first: r.ctx may be null when Resolve found nothing.
    return ref && r.ctx->Stop(ref).has_value();
  });
  RegisterHostMethod<ContextObject>("Watch", [](ContextObject self, std::string path) {
    const Receiver r = Find(self.Key);
    auto [ref, why] = Resolve(r, path);
    return ref && r.ctx->Watch(ref, {}).has_value();
  });
  RegisterHostMethod<ContextObject>("Unwatch", [](ContextObject self, std::string path) {
    const Receiver r = Find(self.Key);
    auto [ref, why] = Resolve(r, path);
    if (!ref) return false;
    r.ctx->Unwatch(ref);
    return true;
  });
  RegisterHostMethod<ContextObject>("After", [](ContextObject self, std::int64_t ms, std::string call_id, Any payload) {
    const Receiver r = Find(self.Key);
    if (!r.ctx) return false;
    // A negative delay is raised to zero, so -5 behaves as 0.
    return r.ctx->After(std::chrono::milliseconds(ms < 0 ? 0 : ms), call_id, payload).has_value();
  });
  // Policy
  RegisterHostMethod<ContextObject>("CheckPolicy", [](ContextObject self, std::string role, std::string scope) {
    const Receiver r = Find(self.Key);
    // Goes through the owner's cell and not the running context, so policy can be read while no
    // call is running.
    const std::shared_ptr<cell::Cell> cell = r.owner ? r.owner->CellPtr() : nullptr;
    if (!cell || !cell->Policies()) return service::PolicyCheckResult{};
    return cell->Policies()->Evaluate(id::Role(role), scope);
  });
  RegisterHostMethod<ContextObject>("PolicyVersion", [](ContextObject self) {
    const Receiver r = Find(self.Key);
    const std::shared_ptr<cell::Cell> cell = r.owner ? r.owner->CellPtr() : nullptr;
    // Zero stands for "no policies". The explicit type matches the other return, as a lambda must
    // deduce one type from both.
    if (!cell || !cell->Policies()) return std::int64_t{0};
    return static_cast<std::int64_t>(cell->Policies()->Version());
  });
  // Plans
  RegisterHostMethod<ContextObject>(
      "Plan", [](ContextObject self, std::string target, std::string call_id, Any payload, std::int64_t timeout_ms) {
        const Receiver r = Find(self.Key);
        std::shared_ptr<cell::PlanNodeActor> node = SpawnNode(r, target, call_id, payload, timeout_ms);
        // Returns the id of the plan node, not of the target, or an empty string when no node was
        // made.
        return node ? IDText(node->Ref()) : std::string();
      });
  // A call and a stream through a plan node would be waited for outside the
  // wait-for relation (the node's own task reads the answer); made directly,
  // a call that could never be answered (a cycle back to this actor's lane)
  // is refused at once instead of hanging.
  RegisterHostMethod<ContextObject>(
      "Call", [](ContextObject self, std::string target, std::string call_id, Any payload, std::int64_t timeout_ms) {
        const Receiver r = Find(self.Key);
        auto [ref, why] = Resolve(r, target);
        // A bad target, a failed call and a timeout all return nil; the reason is not passed on.
        if (!ref) return Any();
        // One limit covers the invoke and the wait together: with timeout_ms 500, an invoke that
        // takes 200 leaves 300 for the answer.
        auto [ctx, cancel] = Limited(WorkContext(r.ctx), timeout_ms);
        zb::Result<actor::CallPtr> call = ref->Invoke(ctx, call_id, payload);
        // A failed invoke is turned into a failed result, so the single check below handles both
        // failures.
        zb::Result<Any> got = call ? (*call)->Final(ctx) : zb::Result<Any>(zb::Fail(call.error()));
        if (call) (void)(*call)->Close();
        // Comes after Final, which waits on this context, and before the returns, so every path
        // releases it.
        cancel();
        if (!got) return Any();
        if (got->Get<zs::Bytes>() != nullptr) return NormalizeValue(*got, false);
        return *got;
      });
  RegisterHostMethod<ContextObject>(
      "Stream", [](ContextObject self, std::string target, std::string call_id, Any payload, std::int64_t timeout_ms) {
        const Receiver r = Find(self.Key);
        auto [ref, why] = Resolve(r, target);
        if (!ref) return DeadStream(r.owner, std::move(why));
        auto [ctx, cancel] = Limited(WorkContext(r.ctx), timeout_ms);
        zb::Result<actor::CallPtr> call = ref->Invoke(ctx, call_id, payload);
        if (!call) {
          // No stream object will hold the cancel function on this path, so End cannot call it
          // later.
          cancel();
          return DeadStream(r.owner, call.error().Text());
        }
        auto obj = std::make_shared<NativeObject>();
        obj->call = std::move(*call);
        // Kept so that Recv waits under the same limit. The limit runs from here over the whole
        // stream, not anew for each recv: with 1000, a recv started after 900 has 100 left.
        obj->ctx = std::move(ctx);
        obj->cancel = std::move(cancel);
        return Hand<StreamObject>(r.owner, "Stream", std::move(obj));
      });
}

}  // namespace

// From here on the keys find nothing: a script object that still holds one gets the "not wired",
// "not found" or empty answers.
ObjectKeys::~ObjectKeys() { Table().Drop(keys_); }

// Locked because several threads may add keys to one list.
void ObjectKeys::Add(std::uint64_t key) {
  std::lock_guard lk(mu_);
  keys_.push_back(key);
}

// The script-side names pair with the registered ones, invoke_stream with InvokeStream. Parameters
// are listed in the order the registered function takes them, so a change to one needs the same
// change to the other.
zs::InterfaceDesc ActorRefInterface() {
  zs::InterfaceDesc d;
  d.methods = {
      Method("invoke", {{"call_id", Scalar(zs::kScalarString)}, {"payload", Scalar(zs::kScalarAny)}},
             Struct("InvokeResult")),
      Method("invoke_stream", {{"call_id", Scalar(zs::kScalarString)}, {"payload", Scalar(zs::kScalarAny)}},
             Class("Stream")),
  };
  return d;
}

zs::InterfaceDesc StreamInterface() {
  zs::InterfaceDesc d;
  d.methods = {Method("recv", {}, Struct("StreamChunk")), Method("close", {}, Scalar(zs::kScalarBool))};
  return d;
}

// Has one entry for each method registered on ContextObject; the order of entries differs, but
// names, parameters and results have to agree.
zs::InterfaceDesc ContextInterface() {
  const auto str = [] { return Scalar(zs::kScalarString); };
  const auto integer = [] { return Scalar(zs::kScalarInt); };
  const auto boolean = [] { return Scalar(zs::kScalarBool); };
  const auto any = [] { return Scalar(zs::kScalarAny); };
  using P = std::vector<std::pair<std::string_view, zs::TypeDesc>>;
  // Shared by plan, call and stream, whose registered functions take these four in this order.
  const P plan{{"target", str()}, {"call_id", str()}, {"payload", any()}, {"timeout_ms", integer()}};
  zs::InterfaceDesc d;
  d.methods = {
      Method("self", {}, str()),
      Method("parent", {}, str()),
      Method("namespace", {}, str()),
      Method("children", {}, ArrayOf(str())),
      Method("now", {}, str()),
      Method("lookup_id", {{"id", str()}}, Class("ActorRef")),
      Method("lookup_service", {{"name", str()}}, Class("ActorRef")),
      Method("spawn", {{"name", str()}, {"mode", integer()}}, str()),
      Method("stop", {{"path", str()}}, boolean()),
      Method("watch", {{"path", str()}}, boolean()),
      Method("unwatch", {{"path", str()}}, boolean()),
      Method("after", {{"ms", integer()}, {"call_id", str()}, {"payload", any()}}, boolean()),
      Method("root", {}, str()),
      Method("done", {}, boolean()),
      Method("check_policy", {{"role", str()}, {"scope", str()}}, Struct("PolicyCheckResult")),
      Method("policy_version", {}, integer()),
      Method("plan", plan, str()),
      Method("call", plan, any()),
      Method("stream", plan, Class("Stream")),
  };
  return d;
}

// Returns the key of the context object, or the first bind error. On an error earlier binds stay
// in the runtime, while table entries made so far are already listed in keys and go when it is
// destroyed.
zb::Result<std::uint64_t> BindCapability(zarvo::script::Runtime& rt, const std::shared_ptr<ScriptOwner>& owner,
                                         const std::shared_ptr<ObjectKeys>& keys) {
  static std::once_flag registered;
  // Methods are registered per process but types are bound per runtime, so a second runtime skips
  // this step and runs the rest.
  std::call_once(registered, RegisterMethods);
  auto wrap = [](std::string_view what, const zb::Error& e) {
    return zb::Fail(zb::Wrapf(e, "bind {}: {}", what, e.Text()));
  };
  if (auto s = rt.BindStruct(kCapability, "StreamChunk", Any(StreamChunk{})); !s) return wrap("StreamChunk", s.error());
  if (auto s = rt.BindStruct(kCapability, "InvokeResult", Any(InvokeResult{})); !s) {
    return wrap("InvokeResult", s.error());
  }
  if (auto s = rt.BindStruct(kCapability, "PolicyCheckResult", Any(service::PolicyCheckResult{})); !s) {
    return wrap("PolicyCheckResult", s.error());
  }
  // The bound ActorRef and Stream have no native side at all.
  const std::uint64_t ref_key = Table().Add(std::make_shared<NativeObject>());
  // Listed right after it was added and before the bind, so that a failed bind does not leave the
  // entry in the table for good.
  keys->Add(ref_key);
  if (auto s = rt.BindInterfaceObject(kCapability, "ActorRef", Any(ActorRefObject{ref_key}), ActorRefInterface()); !s) {
    return wrap("ActorRef", s.error());
  }
  const std::uint64_t stream_key = Table().Add(std::make_shared<NativeObject>());
  keys->Add(stream_key);
  if (auto s = rt.BindInterfaceObject(kCapability, "Stream", Any(StreamObject{stream_key}), StreamInterface()); !s) {
    return wrap("Stream", s.error());
  }
  auto ctx = std::make_shared<NativeObject>();
  // Of the three objects bound here, this one alone has an owner, which lets its methods reach the
  // actor.
  ctx->owner = owner;
  const std::uint64_t ctx_key = Table().Add(std::move(ctx));
  keys->Add(ctx_key);
  if (auto s = rt.BindInterfaceObject(kCapability, "Context", Any(ContextObject{ctx_key}), ContextInterface()); !s) {
    return wrap("Context", s.error());
  }
  return ctx_key;
}

}  // namespace wendrel::internal::scriptactor
