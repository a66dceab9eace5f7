/*
 * Runs an actor's script handlers inside one script runtime and turns their results into reply
 * frames. Invoke passes the gate (Entry), loads the module if there is none yet, calls the script
 * function once or stage by stage, and gives the results to ReplyValue. Load, Reset and
 * PublicVariables pass the same gate, which is what guards loaded_; a directory with a mutex of
 * its own maps actor ids to their owners. Control brings in a new definition in a fixed order:
 * validate, load, register the handlers, then keep it on the host.
 */
#include "wendrel/internal/scriptactor/owner.h"

#include <map>
#include <utility>

#include <fmt/format.h>

#include "wendrel/actor/host.h"
#include "wendrel/actor/options.h"
#include "wendrel/concurrency/blocking.h"
#include "wendrel/internal/cell/cell.h"
#include "wendrel/internal/cell/errors.h"
#include "wendrel/internal/scriptactor/capability.h"
#include "zarvo/base/no_destructor.h"
#include "zarvo/transport/json.h"

namespace wendrel::internal::scriptactor {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace zr = zarvo::script;
using message::Encoding;
using message::Frame;
using message::FrameKind;
using message::PayloadMode;
using zs::Any;

// Allocated and never freed, so the reference stays valid even while other static objects are
// being destroyed.
const zb::Error& kErrNilScriptInvoker = *new zb::Error(zb::Errorf("script invoke: nil script invoker"));

std::string CallableName(std::string_view call_id) {
  const std::size_t dot = call_id.rfind('.');
  // "a.b.run" has its last dot at 3 and gives "run"; "ends." has it at 4, where 4 + 1 equals the
  // size, so the whole id is kept rather than an empty name.
  if (dot == std::string_view::npos || dot + 1 == call_id.size()) return std::string(call_id);
  return std::string(call_id.substr(dot + 1));
}

namespace {

bool PassesUnchanged(const Any& v) {
  // The type is dereferenced without a check, so a nil value must be ruled out first, as
  // NormalizeValue does with IsNil.
  const zs::NativeType* t = v.Type();
  switch (t->kind) {
    case zs::Kind::kBool:
    case zs::Kind::kInt8:
    case zs::Kind::kInt16:
    case zs::Kind::kInt32:
    case zs::Kind::kInt64:
    case zs::Kind::kUint8:
    case zs::Kind::kUint16:
    case zs::Kind::kUint32:
    case zs::Kind::kUint64:
    case zs::Kind::kFloat32:
    case zs::Kind::kFloat64:
    case zs::Kind::kString: return true;
    default: break;
  }
  return v.Get<std::map<std::string, Any>>() != nullptr || v.Get<std::vector<Any>>() != nullptr;
}

// The JSON value of `text` as a generic value; none when it is no JSON.
std::optional<Any> FromJSON(std::string_view text) {
  // The optional tells text that fails to parse apart from a document that parses to a nil value.
  Any out;
  if (!zarvo::transport::UnmarshalJSON(text, out)) return std::nullopt;
  return out;
}

zs::TypeDesc ScalarDesc(std::string_view name) {
  zs::TypeDesc t;
  t.kind = std::string(zs::kKindScalar);
  t.name = std::string(name);
  return t;
}

}  // namespace

// Bytes are tested first because they need their own treatment: {"a":1} stays text with
// raw_as_text and otherwise becomes a map whose "a" is the double 1. JSON that does not parse
// falls back to the text, so bytes never reach the steps below.
Any NormalizeValue(const Any& value, bool raw_as_text) {
  if (const zs::Bytes* b = value.Get<zs::Bytes>()) {
    if (raw_as_text) return Any(b->str());
    if (std::optional<Any> v = FromJSON(b->view())) return *v;
    return Any(b->str());
  }
  if (value.IsNil() || PassesUnchanged(value)) return value;
  // A round trip through JSON turns a record into a generic map, with its integers coming back as
  // doubles. If either half fails, the caller gets the original value.
  zb::Result<std::string> json = zarvo::transport::MarshalJSON(value);
  if (!json) return value;
  if (std::optional<Any> v = FromJSON(*json)) return *v;
  return value;
}

// The gate of the runtime: held by the call inside it. A call that finds it
// taken waits as a wait of its node on the holder's node, so a wait that
// could never end (the holder waits on this call) is refused instead.
class ScriptOwner::Entry {
 public:
  // Loops until the gate is free or the wait is refused. A refusal leaves entered_ false, so the
  // destructor does not release a gate another call holds; callers must check Refused() before
  // they touch loaded_.
  explicit Entry(ScriptOwner& owner, const std::string* call_id = nullptr) : owner_(owner) {
    const concurrency::WaitNode* self = concurrency::CurrentWaitNode();
    const std::thread::id me = std::this_thread::get_id();
    std::unique_lock lk(owner.gate_mu_);
    while (owner.busy_) {
      const concurrency::WaitNode* holder = owner.holder_;
      const bool same_thread = owner.holder_thread_ == me;
      // The holder needs gate_mu_ to leave, so it is not kept while the wait is registered. A
      // holder that leaves in this gap is not missed, because the wait below tests its condition
      // under the lock before it sleeps.
      lk.unlock();
      {
        // A call the one inside runs on its own thread, or one of its own
        // node, could never get in.
        const bool own = same_thread || (holder != nullptr && holder == self);
        // Registers the wait on the holder for as long as this pass of the loop lasts. A call that
        // could never get in registers no holder, as it is refused in any case.
        concurrency::WaitScope scope(own ? nullptr : holder, nullptr, call_id);
        if (own || scope.Refused()) {
          refused_ = concurrency::CycleRefusal(call_id ? *call_id : std::string_view(),
                                               holder ? holder->Describe() : std::string("a task"));
          return;
        }
        concurrency::BlockingScope blocking;
        lk.lock();
        // Wakes on a change of holder too, since the registered wait names the old one. If A
        // leaves and C enters before B runs, B goes round the loop and registers a wait on C, so a
        // cycle through C is found as well.
        owner.gate_cv_.wait(lk, [&] { return !owner.busy_ || owner.holder_ != holder; });
      }
    }
    owner.busy_ = true;
    owner.holder_ = self;
    owner.holder_thread_ = me;
    entered_ = true;
  }
  ~Entry() {
    if (!entered_) return;
    {
      // The holder's fields are cleared together under the lock, so a waiter never sees a free
      // gate that still names a holder.
      std::lock_guard lk(owner_.gate_mu_);
      owner_.busy_ = false;
      owner_.holder_ = nullptr;
      owner_.holder_thread_ = std::thread::id();
    }
    // All waiters are woken, not one: a single call gets in, and the others must register their
    // wait on it in place of the call that left.
    owner_.gate_cv_.notify_all();
  }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  // Empty when entered; else the refusal.
  const std::optional<std::string>& Refused() const { return refused_; }

 private:
  ScriptOwner& owner_;
  bool entered_ = false;
  std::optional<std::string> refused_;
};

namespace {

// The listed owner of each actor. An entry keeps the owner's address beside
// its weak reference, so that an owner going away removes only its own
// entry, not the one its successor (a restart's new owner) has put there.
struct Listing {
  const ScriptOwner* owner = nullptr;
  std::weak_ptr<ScriptOwner> ref;
};
struct Directory {
  std::mutex mu;
  std::map<id::ActorID, Listing> owners;  // guarded by mu
};
Directory& Owners() {
  // Built at the first call; C++ makes that first construction safe against concurrent callers.
  static zb::NoDestructor<Directory> d;
  return *d;
}

}  // namespace

// The owner must already be held by a shared_ptr, or the weak reference stored here is empty and
// OwnerOf finds nothing. An entry already there for the actor is replaced.
void ScriptOwner::ListAs(const id::ActorID& actor) {
  listed_as_ = actor;
  Directory& d = Owners();
  std::lock_guard lk(d.mu);
  d.owners.insert_or_assign(actor, Listing{this, weak_from_this()});
}

std::shared_ptr<ScriptOwner> OwnerOf(const id::ActorID& actor) {
  Directory& d = Owners();
  std::lock_guard lk(d.mu);
  auto it = d.owners.find(actor);
  // An owner whose last reference has gone gives null here even before its destructor has removed
  // the entry. The result keeps the owner alive while the caller uses it.
  return it == d.owners.end() ? nullptr : it->second.ref.lock();
}

// Build calls shared_from_this, which throws for an object no shared_ptr holds, so owners are to
// be made here.
std::shared_ptr<ScriptOwner> ScriptOwner::New(actor::CodecPtr codec, std::weak_ptr<cell::Cell> cell) {
  return std::make_shared<ScriptOwner>(std::move(codec), std::move(cell));
}

ScriptOwner::ScriptOwner(actor::CodecPtr codec, std::weak_ptr<cell::Cell> cell)
    : codec_(std::move(codec)), cell_(std::move(cell)) {}

ScriptOwner::~ScriptOwner() {
  if (!listed_as_) return;
  Directory& d = Owners();
  std::lock_guard lk(d.mu);
  auto it = d.owners.find(*listed_as_);
  if (it != d.owners.end() && it->second.owner == this) d.owners.erase(it);
}

// Keys are kept with the loaded state, so replacing loaded_ drops this owner's hold on them
// together with the runtime.
void ScriptOwner::Track(std::uint64_t key) {
  if (loaded_.keys) loaded_.keys->Add(key);
}

std::uint64_t ScriptOwner::KnownRef(const std::string& name) const {
  auto it = loaded_.refs.find(name);
  return it == loaded_.refs.end() ? 0 : it->second;
}

void ScriptOwner::RememberRef(std::string name, std::uint64_t key) {
  // emplace keeps the first key stored under a name; a later one for the same name is ignored.
  if (loaded_.keys) loaded_.refs.emplace(std::move(name), key);
}

// Works on a local Loaded and leaves loaded_ alone, so callers can swap in the result once it is
// complete. The context and the component types are bound before LoadModule, so they are in place
// when the module's source is loaded.
zb::Result<ScriptOwner::Loaded> ScriptOwner::Build(const actor::Definition& def) {
  zb::Result<std::unique_ptr<zr::Runtime>> rt = zr::Runtime::NewRuntimeWith({});
  if (!rt) return zb::Fail(zb::Wrapf(rt.error(), "script runtime init: {}", rt.error().Text()));
  Loaded next;
  next.runtime = std::move(*rt);
  next.keys = std::make_shared<ObjectKeys>();
  std::string module;
  for (std::size_t i = 0; i < def.Handlers.size(); ++i) {
    const actor::HandlerDecl& h = def.Handlers[i];
    // The line break keeps the last line of one source from running into the first line of the
    // next.
    if (i > 0) module += '\n';
    module += h.Source;
    // Keyed by the full call id, which Invoke looks up later; for a repeated id the last source's
    // count wins.
    next.yields[h.CallID] = actor::YieldCount(h.Source);
  }
  zb::Result<std::uint64_t> ctx_key = BindCapability(*next.runtime, shared_from_this(), next.keys);
  if (!ctx_key) {
    return zb::Fail(zb::Wrapf(ctx_key.error(), "script native capabilities: {}", ctx_key.error().Text()));
  }
  next.context_key = *ctx_key;
  // Only the component types cross: the script learns the records by name.
  const std::string ns = def.Namespace.empty() ? std::string(kDefaultComponentNamespace) : def.Namespace;
  for (const actor::ComponentDecl& c : def.Components) {
    // Pointers are followed down to what they point at, so a component given as a pointer to a
    // record is bound like the record itself. Other types are skipped without an error.
    const zs::NativeType* t = c.Initial.Type();
    while (t != nullptr && t->kind == zs::Kind::kPointer) t = t->elem;
    if (t == nullptr || t->kind != zs::Kind::kRecord) continue;
    if (auto s = next.runtime->BindStruct(ns, c.Name, c.Initial); !s) {
      const zb::Error e = zb::Wrapf(s.error(), "bind component {}: {}", c.Name, s.error().Text());
      return zb::Fail(zb::Wrapf(e, "script component bindings: {}", e.Text()));
    }
  }
  if (auto s = next.runtime->LoadModule(kModuleName, module); !s) {
    return zb::Fail(zb::Wrapf(s.error(), "script load: {}", s.error().Text()));
  }
  return next;
}

zb::Status ScriptOwner::Load(const actor::Definition* def) {
  if (def == nullptr) return {};
  Entry entry(*this);
  if (entry.Refused()) return zb::Fail(*entry.Refused());
  zb::Result<Loaded> next = Build(*def);
  if (!next) return zb::Fail(next.error());
  // The old runtime is destroyed here with the gate held, so no call can be running in it. Its
  // yields, keys and refs go with it, as they belong to that runtime.
  loaded_ = std::move(*next);
  return {};
}

void ScriptOwner::Reset() {
  Entry entry(*this);
  if (entry.Refused()) return;
  // Leaves no runtime, so the next Invoke builds one again through EnsureLoaded.
  loaded_ = Loaded{};
}

// The caller must be inside the gate. Having a runtime is the only mark of being loaded, so even a
// bare one without a module stays until Load or Reset replaces it.
zb::Status ScriptOwner::EnsureLoaded() {
  if (loaded_.runtime) return {};
  std::shared_ptr<cell::Cell> cell = cell_.lock();
  const auto* host = cell ? dynamic_cast<const actor::Host*>(cell->Actor().get()) : nullptr;
  actor::DefinitionPtr def = host ? host->Definition() : nullptr;
  if (def) {
    zb::Result<Loaded> next = Build(*def);
    if (!next) return zb::Fail(next.error());
    loaded_ = std::move(*next);
    return {};
  }
  // No definition: a runtime without a module, whose calls fail with its error.
  zb::Result<std::unique_ptr<zr::Runtime>> rt = zr::Runtime::NewRuntimeWith({});
  if (!rt) return zb::Fail(zb::Wrapf(rt.error(), "script runtime init: {}", rt.error().Text()));
  loaded_.runtime = std::move(*rt);
  loaded_.keys = std::make_shared<ObjectKeys>();
  return {};
}

// Picks the body by the value's type first and the codec second. Nil sends no frame, and bytes go
// out as they are; the text "hi" is sent as it stands without a codec but is encoded with one.
// Other values use the codec, or JSON when there is none.
void ScriptOwner::ReplyValue(const handler::InvokeEnv& env, std::string_view call_id, const Any& value,
                             std::uint64_t schema_id) const {
  if (value.IsNil()) return;
  Frame f;
  f.Kind = FrameKind::kReply;
  f.SchemaID = schema_id;
  if (const zs::Bytes* b = value.Get<zs::Bytes>()) {
    f.Body = b->str();
  } else if (const std::string* s = value.Get<std::string>(); s != nullptr && !codec_) {
    f.Body = *s;
  } else if (codec_) {
    zs::TypeDesc desc;
    std::shared_ptr<cell::Cell> cell = cell_.lock();
    handler::TablePtr table = cell ? cell->Handlers() : nullptr;
    std::optional<zs::CallableDesc> cd = table ? table->Desc(call_id) : std::nullopt;
    // The first declared return type guides the codec. Without one, as when the cell has gone, the
    // value itself decides between the string and the any scalar.
    if (cd && !cd->returns.empty()) {
      desc = cd->returns.front();
    } else {
      desc = ScalarDesc(value.Get<std::string>() ? zs::kScalarString : zs::kScalarAny);
    }
    zb::Result<handler::EncodedValue> enc =
        handler::EncodeReflectValue(value, codec_.get(), handler::ResolveReplyEncoding(env.Frame), desc);
    if (enc) {
      f.Body = std::move(enc->body);
      f.PayloadMode = enc->mode;
      f.Encoding = enc->encoding;
    } else {
      f.Body = fmt::format("wendrel.script.codec_encode: {}", enc.error().Text());
    }
  } else {
    zb::Result<std::string> json = zarvo::transport::MarshalJSON(value);
    if (json) {
      f.Body = std::move(*json);
      f.PayloadMode = PayloadMode::kRaw;
      f.Encoding = Encoding::kJSON;
    } else {
      f.Body = fmt::format("wendrel.script.json_encode: {}", json.error().Text());
    }
  }
  env.Reply(std::move(f));
}

namespace {

// The first failure of one stage call: the call's own, the script's, the
// outcome's.
std::optional<zb::Error> StageFailure(const std::pair<zr::Result, std::optional<zb::Error>>& r) {
  // The order counts: Unwrap is asked only when neither of the two earlier places holds an error.
  if (r.second) return r.second;
  if (r.first.error) return r.first.error;
  return r.first.Unwrap();
}

}  // namespace

zb::Status ScriptOwner::Invoke(const handler::Invoker& invoker, handler::InvokeEnv& env) {
  // Checked before the gate, so a call without a script invoker neither waits nor triggers a load.
  if (!invoker.Script) return zb::Fail(kErrNilScriptInvoker);
  Entry entry(*this, &invoker.CallID);
  if (entry.Refused()) return zb::Fail(*entry.Refused());
  // Must come before the lines below, which read the context key and the yield counts out of
  // loaded_.
  if (auto s = EnsureLoaded(); !s) return s;

  // The script gets the context object first and then at most one payload argument. A decoded
  // payload wins over the frame's raw body; an empty payload, whether bytes or body, adds no
  // argument.
  std::vector<Any> args;
  args.push_back(Any(ContextObject{loaded_.context_key}));
  if (!env.Payload.IsNil()) {
    const zs::Bytes* b = env.Payload.Get<zs::Bytes>();
    if (b == nullptr || !b->empty()) args.push_back(env.Payload);
  } else if (!env.Frame.Body.empty()) {
    args.push_back(Any(zs::Bytes(env.Frame.Body)));
  }
  auto yields = loaded_.yields.find(invoker.CallID);
  const std::size_t n = yields == loaded_.yields.end() ? 0 : yields->second;
  const std::string name = CallableName(invoker.CallID);

  // The call's context and runtime are this call's while it is inside.
  struct Running {
    // Declared after the gate entry and so destroyed before it: the context and runtime are
    // cleared while this call is still inside, and cannot wipe out those of the next call.
    ScriptOwner& owner;
    Running(ScriptOwner& o, const handler::InvokeEnv& env) : owner(o) {
      owner.current_ = env.Context;
      owner.running_ = owner.loaded_.runtime.get();
    }
    ~Running() {
      owner.current_.reset();
      owner.running_ = nullptr;
    }
  } running(*this, env);
  zr::Runtime& rt = *loaded_.runtime;

  if (n == 0) {
    // Zero limits take the system's default budget.
    auto r = rt.CallContext(zr::CallContext{}, name, args);
    if (std::optional<zb::Error> e = StageFailure(r)) return zb::Fail(*e);
    ReplyValue(env, invoker.CallID, r.first.value, invoker.ReturnSchemaID);
  } else {
    // With two yields, CallNext runs twice for the chunks and CallFinal once for the return value,
    // so up to three replies precede the end frame; a nil result sends none. Chunks and the final
    // value carry different schema ids.
    for (std::size_t i = 0; i < n; ++i) {
      auto r = rt.CallNext(name, args);
      if (std::optional<zb::Error> e = StageFailure(r)) return zb::Fail(*e);
      ReplyValue(env, invoker.CallID, r.first.value, invoker.ChunkSchemaID);
    }
    auto r = rt.CallFinal(name, args);
    if (std::optional<zb::Error> e = StageFailure(r)) return zb::Fail(*e);
    ReplyValue(env, invoker.CallID, r.first.value, invoker.ReturnSchemaID);
  }
  // Reached only when every stage has succeeded. A failure returns earlier with its error and
  // sends no end frame, though chunks already replied stay sent.
  Frame end;
  end.Kind = FrameKind::kEnd;
  end.CorID = env.Frame.CorID;
  env.Reply(std::move(end));
  return {};
}

zb::Result<std::map<std::string, Any>> ScriptOwner::PublicVariables(bool load) {
  Entry entry(*this);
  if (entry.Refused()) return zb::Fail(*entry.Refused());
  if (load) {
    if (auto s = EnsureLoaded(); !s) return zb::Fail(s.error());
  }
  // A runtime made without a definition has no root module, so it reads as no variables instead of
  // being asked for a module it lacks.
  if (!loaded_.runtime || loaded_.runtime->RootModule().empty()) return std::map<std::string, Any>{};
  return loaded_.runtime->ExportedVariables(kModuleName);
}

cell::ScriptOwnerFactory OwnerFactory() {
  return [](const actor::CodecPtr& codec,
            const std::weak_ptr<cell::Cell>& cell) -> std::shared_ptr<cell::ScriptRuntimeOwner> {
    std::shared_ptr<ScriptOwner> owner = ScriptOwner::New(codec, cell);
    // Listing happens before the owner is handed out. A cell without a self reference still gets a
    // working owner, but OwnerOf cannot find it.
    if (std::shared_ptr<cell::Cell> c = cell.lock(); c && c->Self()) owner->ListAs(c->Self()->ID());
    return owner;
  };
}

}  // namespace wendrel::internal::scriptactor

namespace wendrel::internal::scriptactor {

namespace {

// Holds no state of its own; what it changes lives in the cell's owner, the context and the host.
class Control final : public cell::ScriptControl {
 public:
  zb::Status Reload(cell::Cell& cell, const actor::ContextPtr& ctx, std::shared_ptr<actor::Definition> def) override {
    return Apply(cell, ctx, std::move(def));
  }
  zb::Status Replace(cell::Cell& cell, const actor::ContextPtr& ctx, std::shared_ptr<actor::Definition> def,
                     bool drop_state) override {
    actor::ReplaceReq req;
    req.Definition = def;
    req.DropState = drop_state;
    if (auto s = actor::ValidateReplaceReq(&req); !s) return s;
    return Apply(cell, ctx, std::move(def));
  }

 private:
  // Loads the definition into a fresh runtime, then makes it the actor's:
  // its handlers registered (new call ids get a handler, known ones keep
  // theirs) and the definition kept for a restart.
  static zb::Status Apply(cell::Cell& cell, const actor::ContextPtr& ctx, std::shared_ptr<actor::Definition> def) {
    // A null definition counts as success and changes nothing, as in ScriptOwner::Load.
    if (!def) return {};
    if (auto s = actor::ValidateDefinition(def.get()); !s) return s;
    auto owner = std::dynamic_pointer_cast<ScriptOwner>(cell.ScriptOwner());
    if (!owner) return zb::Fail(cell::kErrScriptRuntimeMissing);
    // Loading comes before registration, so a source that does not load leaves the handlers and
    // the kept definition as they were.
    if (auto s = owner->Load(def.get()); !s) return s;
    for (const actor::HandlerDecl& h : def->Handlers) {
      // Without a context there is nowhere to register, but the module is loaded and the
      // definition is still kept below.
      if (!ctx) break;
      actor::RegisterOptions options;
      // Uses the same count as Build, so a handler registered as streaming is also one that Invoke
      // pulls in stages.
      if (actor::YieldCount(h.Source) > 0) options.push_back(actor::Streaming<zs::Any>());
      if (auto s = ctx->RegisterScript(h.CallID, h.Source, h.Mode, options); !s) return s;
    }
    // EnsureLoaded reads the definition back from the host, so an owner that starts without a
    // runtime loads this one.
    if (auto* host = dynamic_cast<actor::Host*>(cell.Actor().get())) host->SetDefinition(def);
    return {};
  }
};

}  // namespace

std::shared_ptr<cell::ScriptControl> NewScriptControl() { return std::make_shared<Control>(); }

}  // namespace wendrel::internal::scriptactor
