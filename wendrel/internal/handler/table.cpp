/*
 * Maps call ids to invokers and to shared descriptors, and decides whether a repeated registration
 * agrees with the one already there. Registration resolves and checks what it can before taking
 * the exclusive lock, and then either inserts a new entry or compares with the existing one. A
 * registered invoker is not edited in place: a change swaps in a modified copy, so a reader keeps
 * a consistent snapshot after the shared lock is gone. Writers issue a new version under the lock
 * and announce the change through ChangeNote once the lock is released. The consistency functions
 * at the end produce the mismatch errors, to which the table adds codes.
 */
#include "wendrel/internal/handler/table.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "wendrel/actor/call_id.h"
#include "zarvo/base/text.h"
#include "zarvo/schema/describe.h"

namespace wendrel::internal::handler {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// These errors are allocated once and not deleted, so the references stay usable even while other
// static objects are destroyed at exit.
const zb::Error& kErrCallableSignatureMismatch =
    *new zb::Error("wendrel/internal/handler: callable signature mismatch");
const zb::Error& kErrHandlerModeMismatch = *new zb::Error("wendrel/internal/handler: handler mode mismatch");
const zb::Error& kErrVisibilityMismatch = *new zb::Error("wendrel/internal/handler: visibility mismatch");
const zb::Error& kErrLoopMismatch = *new zb::Error("wendrel/internal/handler: handler loop mismatch");

namespace {

// Every table's versions come from one count, so that a version names one
// state of one table for the life of the process.
std::atomic<std::uint64_t> versions_issued{0};

// The first version handed out is 1. Relaxed order is enough because the count only has to give
// distinct numbers; the tables publish them with their own release stores.
std::uint64_t NextVersion() { return versions_issued.fetch_add(1, std::memory_order_relaxed) + 1; }

// "<fixed value>: <detail>", keeping the fixed value reachable.
zb::Error Detailed(const zb::Error& fixed, const std::string& detail) {
  return zb::Error::Wrap(fmt::format("{}: {}", fixed.Text(), detail), fixed);
}

// "<code>: <cause>" with the code attached.
zb::Error Coded(std::string_view code, const zb::Error& cause) {
  return zb::Error::Prefix(code, cause).WithCode(std::string(code));
}

std::string BoxText(const zs::Box<zs::TypeDesc>& t) { return t ? t->String() : "<nil>"; }

// A streaming protocol with its field names, absent parts as <nil>.
std::string StreamingText(const zs::Box<zs::StreamingCallableDesc>& s) {
  // Doubled braces print as one, so a protocol with only Next set to some type T reads "&{Next:T
  // Final:<nil> Message:<nil>}".
  if (!s) return "<nil>";
  std::string message = "<nil>";
  if (s->message) {
    message = fmt::format("&{{Start:{} Delta:{} End:{}}}", BoxText(s->message->start), BoxText(s->message->delta),
                          BoxText(s->message->end));
  }
  return fmt::format("&{{Next:{} Final:{} Message:{}}}", BoxText(s->next), BoxText(s->final), message);
}

// The settings of one native registration, resolved from its options.
struct Settings {
  actor::Visibility visibility;
  bool cross_app = false;
  bool brief = false;
  std::string loop;
  std::string description;
  std::map<std::string, std::string> param_descs;
  std::string final_desc;
  std::string chunk_desc;
  std::string effect;
  std::string tool_name;
};

Settings Resolve(actor::HandlerMode mode, const actor::RegisterOptions& options) {
  Settings s;
  s.visibility = actor::ResolveVisibility(options);
  s.cross_app = actor::ResolveCrossApp(options);
  s.brief = actor::ResolveBrief(options);
  // The mode is needed here because the loop used when the options name none depends on it.
  s.loop = actor::ResolveLoopOrDefault(mode, options);
  s.description = actor::ResolveDescription(options);
  s.param_descs = actor::ResolveParamDescs(options);
  s.final_desc = actor::ResolveFinalDesc(options);
  s.chunk_desc = actor::ResolveChunkDesc(options);
  s.effect = actor::ResolveEffect(options);
  s.tool_name = actor::ResolveToolName(options);
  return s;
}

// Mode, visibility and lane of a repeated registration against the invoker
// already registered.
zb::Status SettingsConsistent(const Invoker& existing, actor::HandlerMode mode, actor::Visibility visibility,
                              std::string_view loop) {
  // The first difference in the order mode, visibility, loop is the one reported, each with its
  // own code. Other settings, such as descriptions or the effect, are not compared.
  if (auto st = ModeConsistent(existing.Mode, mode); !st) return zb::Fail(Coded(kCodeModeMismatch, st.error()));
  if (auto st = VisibilityConsistent(existing.Visibility, visibility); !st) {
    return zb::Fail(Coded(kCodeVisibilityMismatch, st.error()));
  }
  if (auto st = LoopConsistent(existing.Loop, loop); !st) return zb::Fail(Coded(kCodeLoopMismatch, st.error()));
  return {};
}

}  // namespace

TablePtr MakeTable(std::shared_ptr<SchemaRegistrar> registrar, bool root, bool strict) {
  return TablePtr(new Table(std::move(registrar), root, strict));
}

// The flags of MakeTable are root, then strict. Without a registrar the handlers of the table get
// 0 for all their schema ids.
TablePtr NewTable() { return MakeTable(nullptr, false, false); }
TablePtr NewTableWithSchema(std::shared_ptr<SchemaRegistrar> registrar) {
  return MakeTable(std::move(registrar), false, false);
}
TablePtr NewStrictTable() { return MakeTable(nullptr, false, true); }
TablePtr NewStrictTableWithSchema(std::shared_ptr<SchemaRegistrar> registrar) {
  return MakeTable(std::move(registrar), false, true);
}
// A root table also accepts ids in reserved namespaces other than the runtime's own, provided that
// their syntax is valid.
TablePtr NewRootTableWithSchema(std::shared_ptr<SchemaRegistrar> registrar) {
  return MakeTable(std::move(registrar), true, false);
}
TablePtr NewStrictRootTableWithSchema(std::shared_ptr<SchemaRegistrar> registrar) {
  return MakeTable(std::move(registrar), true, true);
}

// Even an empty table starts with a fresh version, so it cannot be mistaken for a state of another
// table.
Table::Table(std::shared_ptr<SchemaRegistrar> registrar, bool root, bool strict)
    : version_(NextVersion()), schema_reg_(std::move(registrar)), root_(root), strict_(strict) {}

// Runs the change hook when it goes out of scope. Writers declare it before their lock on mu_;
// locals are destroyed in reverse order, so the lock is released first and the hook may read the
// table without deadlock. It also runs on the early returns after that point, including refusals.
// The hook must not throw, because an exception leaving a destructor ends the process.
class Table::ChangeNote {
 public:
  explicit ChangeNote(const Table& table) : table_(table) {}
  ChangeNote(const ChangeNote&) = delete;
  ChangeNote& operator=(const ChangeNote&) = delete;
  ~ChangeNote() {
    // The hook is only copied under hook_mu_ and called after it is released, so it may itself
    // call SetChangeHook. The copy keeps it alive if it is replaced during the call.
    std::shared_ptr<const std::function<void()>> hook;
    {
      std::lock_guard lk(table_.hook_mu_);
      hook = table_.hook_;
    }
    if (hook) (*hook)();
  }

 private:
  const Table& table_;
};

void Table::SetChangeHook(std::function<void()> hook) {
  // An empty function becomes null, which removes the hook. A change already under way may have
  // copied the previous hook and can still call it after this method returns.
  auto fresh = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
  std::shared_ptr<const std::function<void()>> previous;  // let go of after the lock
  std::lock_guard lk(hook_mu_);
  previous = std::exchange(hook_, std::move(fresh));
}

zb::Status Table::Register(std::string_view call_id, actor::Handler fn, const actor::RegisterOptions& options) {
  // The service name is left empty, which lets StampServiceForDomain fill it in later.
  return RegisterNative(call_id, std::move(fn), {}, options);
}

zb::Status Table::RegisterWithService(std::string_view call_id, actor::Handler fn, std::string_view service_name,
                                      const actor::RegisterOptions& options) {
  return RegisterNative(call_id, std::move(fn), service_name, options);
}

zb::Status Table::RegisterScript(std::string_view call_id, std::string_view source, actor::HandlerMode mode,
                                 const actor::RegisterOptions& options) {
  return RegisterScriptSource(call_id, source, mode, {}, options);
}

zb::Status Table::RegisterScriptWithService(std::string_view call_id, std::string_view source, actor::HandlerMode mode,
                                            std::string_view service_name, const actor::RegisterOptions& options) {
  return RegisterScriptSource(call_id, source, mode, service_name, options);
}

// Runtime control ids are accepted without the syntax check; "app" ids only
// on the container's own table.
zb::Status Table::ValidateCallID(std::string_view call_id) const {
  if (auto ns = actor::IsReservedNamespace(call_id)) {
    if (*ns == actor::kNamespaceWendrel) return {};
    // On a root table a reserved id does not pass outright but goes on to the syntax check below.
    if (!root_) {
      return zb::Fail(zb::Error(
          fmt::format("{}: {} uses reserved namespace {}", kCodeReservedNamespace, zb::Quote(call_id), zb::Quote(*ns)),
          std::string(kCodeReservedNamespace)));
    }
  }
  if (!actor::ValidCallID(call_id)) {
    return zb::Fail(zb::Error(fmt::format("{}: {}", kCodeInvalidID, zb::Quote(call_id)), std::string(kCodeInvalidID)));
  }
  return {};
}

namespace {

// The descriptor of `invoker`, sharing its ownership. Invokers never change
// once registered, so the descriptor stays as it was for as long as anyone
// holds it, also after the invoker is replaced under its id.
std::shared_ptr<const zs::CallableDesc> DescOf(const InvokerPtr& invoker) {
  // The aliasing constructor points at Desc but counts as an owner of the invoker, so holding just
  // the descriptor keeps the whole invoker in memory.
  return std::shared_ptr<const zs::CallableDesc>(invoker, &invoker->Desc);
}

// Points the shared descriptor under `call_id` at `replacement`'s copy when
// it was `replaced`'s own, so that the table lets go of the invoker it
// replaced.
template <class Descs>
void RepointDesc(Descs& descs, std::string_view call_id, const Invoker& replaced, const InvokerPtr& replacement) {
  // Compares addresses, not contents. The separate descriptor of a streaming script is not part of
  // an invoker, so it stays in place. `replaced` must still be alive here, so callers do this
  // before they overwrite the table's pointer to it.
  auto it = descs.find(call_id);
  if (it != descs.end() && it->second.get() == &replaced.Desc) it->second = DescOf(replacement);
}

}  // namespace

// Checks the handler on its own first, then builds a complete invoker, and takes the lock only to
// compare or insert. Registering the same signature and settings again succeeds but changes no
// entry: the earlier handler stays and the new one is dropped.
zb::Status Table::RegisterNative(std::string_view call_id, actor::Handler fn, std::string_view service_name,
                                 const actor::RegisterOptions& options) {
  if (auto st = ValidateCallID(call_id); !st) return st;
  auto mode = ClassifyHandlerMode(fn);
  if (!mode) return zb::Fail(mode.error());
  // A mode given in the options cannot override the one taken from the context parameter; it can
  // only confirm it.
  if (auto explicit_mode = actor::ResolveMode(options)) {
    if (auto st = ModeConsistent(*mode, *explicit_mode); !st) return zb::Fail(Coded(kCodeModeMismatch, st.error()));
  }
  auto desc = DescribeHandler(call_id, fn);
  if (!desc) return zb::Fail(desc.error());
  if (strict_) {
    // The strict rules run before the general type rules, so on a strict table their error is the
    // one reported when a signature breaks both.
    if (auto st = ValidateStrictSignature(call_id, *desc); !st) {
      return zb::Fail(Coded(kCodeSignatureMismatch, st.error()));
    }
  }
  const zs::NativeType* chunk_type = actor::ResolveStreamingChunkType(options);
  if (auto st = ValidateTopLevelCallableTypes(call_id, fn, chunk_type, *desc); !st) return st;

  Settings settings = Resolve(*mode, options);
  if (!settings.tool_name.empty()) {
    if (auto st = actor::ValidateToolName(settings.tool_name); !st) {
      return zb::Fail(Coded(kCodeToolNameInvalid, st.error()));
    }
  }
  // Comes after the checks of the handler and its tool name because registered names are not taken
  // back on failure. A handler refused earlier leaves no trace in the schema set, while one
  // refused below, against an existing entry, does.
  auto ids = AllocateSchemaIDs(schema_reg_.get(), call_id, fn, chunk_type, *desc);
  if (!ids) return zb::Fail(ids.error());

  // Stays empty when no chunk type is declared or when it cannot be described.
  zs::TypeDesc chunk_type_desc;
  if (chunk_type != nullptr) {
    // A chunk type that cannot be described leaves the chunk to be described
    // per value when it is sent.
    if (auto d = zs::DescribeReflectType(chunk_type)) chunk_type_desc = std::move(*d);
  }

  // Built before the lock; wasted only when an agreeing registration exists.
  auto inv = std::make_shared<Invoker>();
  inv->Mode = *mode;
  inv->Loop = std::move(settings.loop);
  inv->CallID = call_id;
  inv->Visibility = settings.visibility;
  inv->Description = std::move(settings.description);
  inv->ParamDescs = std::move(settings.param_descs);
  inv->FinalDesc = std::move(settings.final_desc);
  inv->ChunkDesc = std::move(settings.chunk_desc);
  inv->Effect = std::move(settings.effect);
  inv->ServiceName = service_name;
  inv->ToolName = std::move(settings.tool_name);
  inv->RequestSchemaID = ids->request_id;
  inv->ParamSchemaIDs = std::move(ids->param_ids);
  inv->ReturnSchemaID = ids->return_id;
  inv->ReturnSchemaIDs = std::move(ids->return_ids);
  inv->ChunkSchemaID = ids->chunk_id;
  inv->ChunkType = chunk_type;
  // Copied, not moved, because the call that builds Run below still needs the descriptor and takes
  // it over.
  inv->ChunkTypeDesc = chunk_type_desc;
  inv->CrossApp = settings.cross_app;
  // Brief is dropped without an error for stateful and streaming handlers. The line reads desc, so
  // it must stay above the move into inv->Desc.
  inv->Brief = settings.brief && *mode == actor::kStateless && desc->mode != zs::kModeStreaming;
  // Needs both fn and *desc intact. HandedRequest and Streams read fn as well, which is why desc
  // is moved only after this line and fn last of all.
  inv->Run = BuildRunClosure(fn, ids->return_id, ids->chunk_id, *desc, std::move(chunk_type_desc), chunk_type);
  inv->HandedRequest = HandedRequestOf(fn);
  inv->Desc = std::move(*desc);
  inv->Streams = fn.Streaming();
  inv->Fn = std::move(fn);

  // Must be declared before the lock so that it is destroyed after it; the other way round, the
  // hook would run with mu_ still held.
  const ChangeNote note(*this);
  std::unique_lock lock(mu_);
  // Issued before the outcome is known, so a refused or merely repeated registration also gets a
  // new version. An unchanged version means an unchanged table, but a new one does not prove a
  // change.
  version_.store(NextVersion(), std::memory_order_release);
  if (auto it = invokers_.find(call_id); it != invokers_.end()) {
    const Invoker& existing = *it->second;
    // The descriptor is compared before the settings, so a differing signature is reported even
    // when the mode or loop differs too.
    if (auto st = DescConsistent(existing.Desc, inv->Desc); !st) {
      return zb::Fail(Coded(kCodeSignatureMismatch, st.error()));
    }
    // On agreement the existing invoker stays as it is, with its own description, service name and
    // schema ids; the new one is discarded.
    return SettingsConsistent(existing, inv->Mode, inv->Visibility, inv->Loop);
  }
  // The shared descriptor is the invoker's own, not a second copy of it: an
  // agent registers hundreds of calls, each descriptor with its schemas.
  InvokerPtr registered = std::move(inv);
  // Must come before the next line, which moves `registered` into the map and leaves it null.
  descs_.insert_or_assign(std::string(call_id), DescOf(registered));
  invokers_.emplace(std::string(call_id), std::move(registered));
  return {};
}

// Attaches a script to an existing entry or creates an entry that has only the script. Neither the
// source nor a signature is examined here: only the id and, for an existing entry, the mode,
// visibility and loop are checked.
zb::Status Table::RegisterScriptSource(std::string_view call_id, std::string_view source, actor::HandlerMode mode,
                                       std::string_view service_name, const actor::RegisterOptions& options) {
  if (auto st = ValidateCallID(call_id); !st) return st;
  const actor::Visibility visibility = actor::ResolveVisibility(options);
  const std::string loop = actor::ResolveLoopOrDefault(mode, options);
  auto script = std::make_shared<const ScriptHandle>(ScriptHandle{std::string(source)});

  const ChangeNote note(*this);
  std::unique_lock lock(mu_);
  version_.store(NextVersion(), std::memory_order_release);
  if (auto it = invokers_.find(call_id); it != invokers_.end()) {
    if (auto st = SettingsConsistent(*it->second, mode, visibility, loop); !st) return st;
    // Works on a copy because readers may hold the current invoker without a lock. The copy keeps
    // the native function, descriptor and ids, and an earlier script is replaced.
    auto attached = std::make_shared<Invoker>(*it->second);
    attached->Script = std::move(script);
    // A service name set earlier wins over the one given with the script.
    if (attached->ServiceName.empty()) attached->ServiceName = service_name;
    InvokerPtr changed = std::move(attached);
    // Has to run while the old invoker is still in the map, since it compares against that
    // invoker's descriptor address.
    RepointDesc(descs_, call_id, *it->second, changed);
    it->second = std::move(changed);
    return {};
  }
  // Desc and the schema ids are left at their defaults. Unless the script streams, nothing goes
  // into descs_ either, so Lookup finds the call while Desc and SharedDesc answer that there is
  // none.
  auto inv = std::make_shared<Invoker>();
  inv->Mode = mode;
  inv->Loop = loop;
  inv->CallID = call_id;
  inv->Visibility = visibility;
  inv->ServiceName = service_name;
  inv->Script = std::move(script);
  invokers_.emplace(std::string(call_id), std::move(inv));
  // A script that streams is described as streaming, so that its callers
  // read its answer as a stream; its values are of any type.
  if (actor::ResolveStreamingChunkType(options) != nullptr) {
    // This descriptor lives only in descs_ and is not the invoker's own Desc, so later copies of
    // the invoker do not disturb it.
    zs::CallableDesc desc;
    desc.name = std::string(call_id);
    desc.mode = std::string(zs::kModeStreaming);
    zs::TypeDesc any;
    any.kind = std::string(zs::kKindScalar);
    any.name = std::string(zs::kScalarAny);
    desc.returns.push_back(std::move(any));
    descs_.emplace(std::string(call_id), std::make_shared<const zs::CallableDesc>(std::move(desc)));
  }
  return {};
}

// Gives `domain` as service name to the calls that have none and whose id starts with that
// segment, and returns how many were changed. Running it again for the same domain returns 0
// unless new calls were added, but still issues a version and runs the hook.
std::size_t Table::StampServiceForDomain(std::string_view domain) {
  const ChangeNote note(*this);
  std::unique_lock lock(mu_);
  version_.store(NextVersion(), std::memory_order_release);
  std::size_t stamped = 0;
  for (auto& [call_id, inv] : invokers_) {
    if (!inv->ServiceName.empty()) continue;
    const std::string_view first = actor::FirstSegment(call_id);
    // An id without a first segment is skipped, so an empty domain stamps nothing.
    if (first.empty() || first != domain) continue;
    auto changed = std::make_shared<Invoker>(*inv);
    changed->ServiceName = domain;
    InvokerPtr stamped_inv = std::move(changed);
    // Again before the assignment below, which may free the old invoker that this call reads. Only
    // mapped values change, so the loop over the map stays valid.
    RepointDesc(descs_, call_id, *inv, stamped_inv);
    inv = std::move(stamped_inv);
    ++stamped;
  }
  return stamped;
}

// Stores the invoker as given, replacing any entry under the id without validation or a
// consistency check. A null invoker is ignored, with no new version and no call of the hook.
void Table::Put(std::string_view call_id, InvokerPtr invoker) {
  if (invoker == nullptr) return;
  // Taken before `invoker` is moved into the map below.
  std::shared_ptr<const zs::CallableDesc> desc = DescOf(invoker);
  const ChangeNote note(*this);
  std::unique_lock lock(mu_);
  version_.store(NextVersion(), std::memory_order_release);
  if (auto it = invokers_.find(call_id); it != invokers_.end()) {
    it->second = std::move(invoker);
  } else {
    invokers_.emplace(std::string(call_id), std::move(invoker));
  }
  // Overwrites whatever was there, including the separate descriptor of a streaming script, so
  // that both maps speak of the same invoker.
  descs_.insert_or_assign(std::string(call_id), std::move(desc));
}

// The result is a snapshot: it stays valid and unchanged when the entry is replaced later, but it
// does not follow the replacement. Null means the id is unknown.
InvokerPtr Table::Lookup(std::string_view call_id) const {
  std::shared_lock lock(mu_);
  auto it = invokers_.find(call_id);
  return it == invokers_.end() ? nullptr : it->second;
}

// Copies the whole descriptor while holding the shared lock. SharedDesc gives the same content
// without the copy.
std::optional<zs::CallableDesc> Table::Desc(std::string_view call_id) const {
  std::shared_lock lock(mu_);
  auto it = descs_.find(call_id);
  if (it == descs_.end()) return std::nullopt;
  return *it->second;
}

// For a native handler the pointer shares ownership of the invoker, so keeping it also keeps the
// handler's function and schemas alive.
std::shared_ptr<const zs::CallableDesc> Table::SharedDesc(std::string_view call_id) const {
  std::shared_lock lock(mu_);
  auto it = descs_.find(call_id);
  return it == descs_.end() ? nullptr : it->second;
}

std::optional<actor::Visibility> Table::Visibility(std::string_view call_id) const {
  std::shared_lock lock(mu_);
  auto it = invokers_.find(call_id);
  if (it == invokers_.end()) return std::nullopt;
  return it->second->Visibility;
}

// nullopt means that the id is unknown. An entry made only from a script, whose Effect is not set
// on registration, still yields a value.
std::optional<std::string> Table::Effect(std::string_view call_id) const {
  std::shared_lock lock(mu_);
  auto it = invokers_.find(call_id);
  if (it == invokers_.end()) return std::nullopt;
  return it->second->Effect;
}

// Reads invokers_ and not descs_, so scripts without a descriptor are listed as well.
std::vector<std::string> Table::CallIDs() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> ids;
  ids.reserve(invokers_.size());
  for (const auto& [call_id, inv] : invokers_) ids.push_back(call_id);
  return ids;
}

// Returns copies that can be used without the lock. Script registration does not look at the
// cross-app option, so a call that exists only as a script does not show up through it.
std::vector<CrossAppCallable> Table::CrossAppCallables() const {
  std::shared_lock lock(mu_);
  std::vector<CrossAppCallable> out;
  for (const auto& [call_id, inv] : invokers_) {
    if (!inv->CrossApp) continue;
    // The values are passed by position. Several ids have the same type, so swapping two of them
    // would still compile.
    out.push_back(CrossAppCallable{inv->CallID, inv->Desc, inv->RequestSchemaID, inv->ParamSchemaIDs,
                                   inv->ReturnSchemaID, inv->ReturnSchemaIDs, inv->ChunkSchemaID});
  }
  return out;
}

// Stops at the first difference, and each check relies on the ones before it: the mode comes
// before the streaming part, so unary against streaming is reported as a mode difference, and the
// sizes are compared before the lists are indexed. Parameter names are not compared, only their
// types and order.
zb::Status DescConsistent(const zs::CallableDesc& existing, const zs::CallableDesc& incoming) {
  auto differs = [](const std::string& detail) { return zb::Fail(Detailed(kErrCallableSignatureMismatch, detail)); };
  if (existing.name != incoming.name) {
    return differs(
        fmt::format("callID differs (existing={}, incoming={})", zb::Quote(existing.name), zb::Quote(incoming.name)));
  }
  if (existing.mode != incoming.mode) {
    return differs(fmt::format("callable mode differs (existing={}, incoming={})", zb::Quote(existing.mode),
                               zb::Quote(incoming.mode)));
  }
  if (!(existing.streaming == incoming.streaming)) {
    return differs(fmt::format("streaming descriptor differs (existing={}, incoming={})",
                               StreamingText(existing.streaming), StreamingText(incoming.streaming)));
  }
  if (existing.parameters.size() != incoming.parameters.size()) {
    return differs(fmt::format("parameter arity differs (existing={}, incoming={})", existing.parameters.size(),
                               incoming.parameters.size()));
  }
  for (std::size_t i = 0; i < existing.parameters.size(); ++i) {
    const zs::TypeDesc& a = existing.parameters[i].type;
    const zs::TypeDesc& b = incoming.parameters[i].type;
    if (!(a == b)) {
      return differs(fmt::format("parameter {} type differs (existing={}, incoming={})", i, a.String(), b.String()));
    }
  }
  // A handler returning a record, repeated with one returning nothing, gives "return arity differs
  // (existing=1, incoming=0)".
  if (existing.returns.size() != incoming.returns.size()) {
    return differs(fmt::format("return arity differs (existing={}, incoming={})", existing.returns.size(),
                               incoming.returns.size()));
  }
  for (std::size_t i = 0; i < existing.returns.size(); ++i) {
    if (!(existing.returns[i] == incoming.returns[i])) {
      return differs(fmt::format("return {} type differs (existing={}, incoming={})", i, existing.returns[i].String(),
                                 incoming.returns[i].String()));
    }
  }
  // The only difference between a handler that returns TestResp and one that returns Result of
  // TestResp: both describe the same single return, but only the second has an error.
  if (existing.has_error != incoming.has_error) {
    return differs(fmt::format("HasError differs (existing={}, incoming={})", existing.has_error, incoming.has_error));
  }
  return {};
}

// Used for a repeated registration and also within a single one, where "existing" is the mode
// found in the signature and "incoming" the one from the options. The message shows the raw
// numbers.
zb::Status ModeConsistent(actor::HandlerMode existing, actor::HandlerMode incoming) {
  if (existing == incoming) return {};
  return zb::Fail(
      Detailed(kErrHandlerModeMismatch, fmt::format("existing={}, incoming={}", existing.value, incoming.value)));
}

zb::Status VisibilityConsistent(actor::Visibility existing, actor::Visibility incoming) {
  if (existing == incoming) return {};
  return zb::Fail(Detailed(
      kErrVisibilityMismatch,
      fmt::format("existing={}, incoming={}", zb::Quote(actor::String(existing)), zb::Quote(actor::String(incoming)))));
}

// Compares names exactly. The table passes names with defaults already filled in, so leaving the
// loop out agrees with naming the default for that mode.
zb::Status LoopConsistent(std::string_view existing, std::string_view incoming) {
  if (existing == incoming) return {};
  return zb::Fail(
      Detailed(kErrLoopMismatch, fmt::format("existing={}, incoming={}", zb::Quote(existing), zb::Quote(incoming))));
}

}  // namespace wendrel::internal::handler
