// The owner of a cell's script runtime: what runs the script handlers of an
// actor defined by script.
//
// The owner loads the handler sources of the actor's definition as one
// module, binds into the runtime the capability "wendrel" (capability.h)
// and the record types of the definition's components, and runs one call of
// a script handler: it picks the script function by the call id's last
// part, passes the handler's context object and the payload, pulls the
// chunks of a streaming handler and turns the results into reply frames.
//
// A script reaches its actor only through the native context the cell made
// for the call (env.Context): every operation it offers a script goes
// through that context, so scripts meet the same refusals and phase rules as
// native handlers.
//
// One runtime is never entered from two threads at once: a call enters only
// while no other call of this owner runs a script. A call that would have to
// wait for the runtime while the call inside it waits (directly or through
// others) on this very call is refused with the cell's "waiting on its
// caller" error instead of hanging. Handlers run on the thread the cell gave
// them (the actor's lanes), so calls a script makes are waits of that lane.
// Every stage call runs under the system's default execution budget.
//
// A module is loaded by Load (the script control calls), and otherwise
// lazily, at the first script call, from the definition of the cell's
// actor: a restarted actor thus answers with its scripts again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "wendrel/actor/context.h"
#include "wendrel/actor/definition.h"
#include "wendrel/concurrency/wait_for.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/internal/cell/cell.h"
#include "wendrel/internal/cell/host.h"
#include "wendrel/internal/handler/run.h"
#include "wendrel/internal/handler/table.h"
#include "wendrel/message/frame.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/script/runtime.h"

namespace wendrel::internal::cell {
class Cell;
}  // namespace wendrel::internal::cell

namespace wendrel::internal::scriptactor {

class ObjectKeys;  // capability.h

// The module the handler sources are loaded as.
inline constexpr std::string_view kModuleName = "wendrel_cell";
// The namespace component record types are bound under when the actor has
// none.
inline constexpr std::string_view kDefaultComponentNamespace = "actor";

extern const zarvo::base::Error& kErrNilScriptInvoker;  // "script invoke: nil script invoker"

// The script function a call id runs: the part after the last "."; the whole
// id when it has no "." or ends with one.
std::string CallableName(std::string_view call_id);
// A value coming back from another actor, as a script sees it: bytes become
// text with `raw_as_text`, else their JSON value (numbers as doubles) or
// their text when they are no JSON; scalars, texts, generic maps and lists
// pass; anything else goes through JSON (records become maps) or, failing
// that, passes unchanged.
zarvo::schema::Any NormalizeValue(const zarvo::schema::Any& value, bool raw_as_text);

class ScriptOwner final : public cell::ScriptRuntimeOwner, public std::enable_shared_from_this<ScriptOwner> {
 public:
  static std::shared_ptr<ScriptOwner> New(actor::CodecPtr codec, std::weak_ptr<cell::Cell> cell);
  ScriptOwner(actor::CodecPtr codec, std::weak_ptr<cell::Cell> cell);
  ~ScriptOwner() override;
  // Makes this the owner OwnerOf gives for `actor` (OwnerFactory does so
  // for the cell's own actor); the entry goes with the owner.
  void ListAs(const id::ActorID& actor);

  // Loads `def`'s handlers into a fresh runtime; a failure leaves the
  // runtime in force as it was. Nothing happens for a null definition.
  zarvo::base::Status Load(const actor::Definition* def);
  // Forgets the runtime and its module (a replace starts afresh).
  void Reset();

  zarvo::base::Status Invoke(const handler::Invoker& invoker, handler::InvokeEnv& env) override;

  // The variables the loaded module exports, by name, as the script left
  // them; read under the same gate as a call and without running script
  // code. With `load`, a module not loaded yet is loaded first (from the
  // actor's definition); without, no module reads as no variables.
  zarvo::base::Result<std::map<std::string, zarvo::schema::Any>> PublicVariables(bool load);

  const actor::CodecPtr& Codec() const { return codec_; }
  std::shared_ptr<cell::Cell> CellPtr() const { return cell_.lock(); }
  // The native context of the call whose script runs now; null between
  // calls. Read only by the capability's methods, which run inside a call.
  const actor::PureContextPtr& CurrentContext() const { return current_; }
  // The runtime a script of this owner runs in now (for registering the
  // objects handed to it); null outside a call.
  zarvo::script::Runtime* Running() const { return running_; }
  // Keeps a host object handed to the running script with its runtime.
  void Track(std::uint64_t key);
  // The reference object handed out before under `name` in this runtime (0:
  // none), so that looking the same actor up again adds nothing.
  std::uint64_t KnownRef(const std::string& name) const;
  void RememberRef(std::string name, std::uint64_t key);

 private:
  class Entry;
  struct Loaded {
    std::unique_ptr<zarvo::script::Runtime> runtime;
    std::map<std::string, std::size_t, std::less<>> yields;
    std::uint64_t context_key = 0;  // the context object handed to every call
    std::shared_ptr<ObjectKeys> keys;
    std::map<std::string, std::uint64_t, std::less<>> refs;  // see KnownRef
  };

  zarvo::base::Result<Loaded> Build(const actor::Definition& def);
  // The lazy load from the actor's definition, with the runtime entered.
  zarvo::base::Status EnsureLoaded();
  void ReplyValue(const handler::InvokeEnv& env, std::string_view call_id, const zarvo::schema::Any& value,
                  std::uint64_t schema_id) const;

  const actor::CodecPtr codec_;
  const std::weak_ptr<cell::Cell> cell_;
  std::optional<id::ActorID> listed_as_;  // set once, before the owner is shared

  // The entry gate: one call inside the runtime at a time.
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool busy_ = false;
  const concurrency::WaitNode* holder_ = nullptr;  // the node of the call inside
  std::thread::id holder_thread_;

  // Touched only by the call inside the gate (Load and Reset enter it too).
  Loaded loaded_;
  actor::PureContextPtr current_;
  zarvo::script::Runtime* running_ = nullptr;
};

// The factory a cell makes its owner with.
cell::ScriptOwnerFactory OwnerFactory();

// The owner of the cell that runs `actor`, when it has one and it lives:
// how the actor's host, which sees its cell only through contexts, reaches
// the runtime its script state lives in.
std::shared_ptr<ScriptOwner> OwnerOf(const id::ActorID& actor);

}  // namespace wendrel::internal::scriptactor

namespace wendrel::internal::scriptactor {
// Applies the script control calls: loads the definition they carry into
// the cell's owner, registers its handlers and keeps it for restarts.
std::shared_ptr<cell::ScriptControl> NewScriptControl();
}  // namespace wendrel::internal::scriptactor
