// The handler table: every callable of one actor (or of the application
// container) by call id, with how it runs.
//
// Native handlers are registered with Register, script handlers with
// RegisterScript. Registering an id again is accepted when the new
// registration agrees with the first one (same callable descriptor, mode,
// visibility and lane) and then changes nothing: the first handler stays in
// force. Any disagreement is refused with a coded error.
//
// Thread safety: registrations are exclusive, queries run side by side.
// Signature analysis, schema-id allocation and building the run operation
// happen before the write lock is taken. Registered invokers are immutable:
// attaching a script or stamping a service name publishes a changed copy, so
// a reader holding an invoker from Lookup never sees a half-written one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "wendrel/actor/handler.h"
#include "wendrel/actor/handler_table.h"
#include "wendrel/actor/kinds.h"
#include "wendrel/actor/options.h"
#include "wendrel/concurrency/small_mutex.h"
#include "wendrel/internal/handler/run.h"
#include "wendrel/internal/handler/signature.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/descriptors.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::internal::handler {

// The disagreements of a repeated registration; the registration errors wrap
// them.
extern const zarvo::base::Error&
    kErrCallableSignatureMismatch;                         // "wendrel/internal/handler: callable signature mismatch"
extern const zarvo::base::Error& kErrHandlerModeMismatch;  // "wendrel/internal/handler: handler mode mismatch"
extern const zarvo::base::Error& kErrVisibilityMismatch;   // "wendrel/internal/handler: visibility mismatch"
extern const zarvo::base::Error& kErrLoopMismatch;         // "wendrel/internal/handler: handler loop mismatch"

// Codes at the front of registration errors (besides those of signature.h).
inline constexpr std::string_view kCodeModeMismatch = "wendrel.callable.mode_mismatch";
inline constexpr std::string_view kCodeVisibilityMismatch = "wendrel.callable.visibility_mismatch";
inline constexpr std::string_view kCodeLoopMismatch = "wendrel.callable.loop_mismatch";
inline constexpr std::string_view kCodeReservedNamespace = "wendrel.callable.reserved_namespace";
inline constexpr std::string_view kCodeInvalidID = "wendrel.callable.invalid_id";
inline constexpr std::string_view kCodeToolNameInvalid = "wendrel.callable.tool_name_invalid";

// A script handler's source.
struct ScriptHandle {
  std::string Source;
};

// One registered call.
struct Invoker {
  actor::HandlerMode Mode = actor::kStateful;
  std::string Loop;  // "owner", "pure" or a registered lane name
  std::string CallID;
  zarvo::schema::CallableDesc Desc;  // empty for a script-only registration
  // Present when a script is attached; the cell then runs the script
  // instead of Run.
  std::shared_ptr<const ScriptHandle> Script;
  actor::Visibility Visibility = actor::kVisibilityInternal;
  std::string Description;
  std::map<std::string, std::string> ParamDescs;
  std::string FinalDesc;
  std::string ChunkDesc;
  std::string Effect;
  std::string ServiceName;  // may be empty
  std::string ToolName;     // may be empty
  std::uint64_t RequestSchemaID = 0;
  std::vector<std::uint64_t> ParamSchemaIDs;
  std::uint64_t ReturnSchemaID = 0;
  std::vector<std::uint64_t> ReturnSchemaIDs;
  std::uint64_t ChunkSchemaID = 0;
  const zarvo::schema::NativeType* ChunkType = nullptr;  // the declared chunk type, if any
  // The request type a caller in this process may hand over as it is
  // (handover.h's HandedRequestOf); null otherwise.
  const zarvo::schema::NativeType* HandedRequest = nullptr;
  zarvo::schema::TypeDesc ChunkTypeDesc;  // empty without ChunkType
  bool CrossApp = false;
  bool Brief = false;  // a stateless unary call its sender may run (actor::Brief)
  actor::Handler Fn;   // the native handler as registered
  // Fn.Streaming(), kept with Fn: asked for every call, and the handler
  // finds it only by looking through its parameters.
  bool Streams = false;
  RunFunc Run;  // empty for a script-only registration
};
using InvokerPtr = std::shared_ptr<const Invoker>;

// A call that may be offered to other applications.
struct CrossAppCallable {
  std::string CallID;
  zarvo::schema::CallableDesc Desc;
  std::uint64_t RequestSchemaID = 0;
  std::vector<std::uint64_t> ParamSchemaIDs;
  std::uint64_t ReturnSchemaID = 0;
  std::vector<std::uint64_t> ReturnSchemaIDs;
  std::uint64_t ChunkSchemaID = 0;
};

class Table;
using TablePtr = std::shared_ptr<Table>;

// Tables of actors' cells; the first two for ordinary, the next two for
// strict signature rules. `registrar` gives the handlers' types schema ids.
TablePtr NewTable();
TablePtr NewTableWithSchema(std::shared_ptr<SchemaRegistrar> registrar);
TablePtr NewStrictTable();
TablePtr NewStrictTableWithSchema(std::shared_ptr<SchemaRegistrar> registrar);
// The application container's own table: ids in the "app" namespace may be
// registered there.
TablePtr NewRootTableWithSchema(std::shared_ptr<SchemaRegistrar> registrar);
TablePtr NewStrictRootTableWithSchema(std::shared_ptr<SchemaRegistrar> registrar);

class Table final : public actor::HandlerTable {
 public:
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // Registers a native handler. In order, the first failure wins and leaves
  // the table as it was (schema ids allocated on the way stay allocated):
  // the call id, the signature, an explicit mode option against the
  // signature, the strict rules on strict tables, the top-level type rules,
  // the tool name, schema-id allocation, then agreement with an earlier
  // registration of the id.
  zarvo::base::Status Register(std::string_view call_id, actor::Handler fn, const actor::RegisterOptions& options = {});
  // As Register, recording the service the call belongs to.
  zarvo::base::Status RegisterWithService(std::string_view call_id, actor::Handler fn, std::string_view service_name,
                                          const actor::RegisterOptions& options = {});
  // Registers a script handler, or attaches the script to the invoker
  // already under the id when mode, visibility and lane agree. Only the
  // visibility and lane options are read.
  zarvo::base::Status RegisterScript(std::string_view call_id, std::string_view source, actor::HandlerMode mode,
                                     const actor::RegisterOptions& options = {});
  zarvo::base::Status RegisterScriptWithService(std::string_view call_id, std::string_view source,
                                                actor::HandlerMode mode, std::string_view service_name,
                                                const actor::RegisterOptions& options = {});

  // Gives `domain` as service name to every invoker without one whose call
  // id's first segment is `domain`; returns how many changed.
  std::size_t StampServiceForDomain(std::string_view domain);
  // Installs or replaces the invoker under the id, with its descriptor (a
  // script invoker's empty one included). A null invoker is ignored.
  void Put(std::string_view call_id, InvokerPtr invoker);

  // The invoker under the id; null when none is registered. The reference
  // keeps the invoker alive after it is replaced under its id (a table lets
  // go of what it replaced).
  InvokerPtr Lookup(std::string_view call_id) const;
  // Runs `f` with the invoker under the id (null when none is registered)
  // while the table cannot replace it, and returns what `f` returns. For a
  // caller that reads a few fields and keeps nothing: it takes no reference,
  // whose count the threads that serve the call would write too. `f` must
  // not call into the table or take a lock.
  template <class F>
  decltype(auto) WithInvoker(std::string_view call_id, F&& f) const {
    std::shared_lock lock(mu_);
    auto it = invokers_.find(call_id);
    return std::forward<F>(f)(it == invokers_.end() ? nullptr : it->second.get());
  }
  // Moves on with every change of the table, and no two tables (nor two
  // states of one) ever share a value, even after one is freed and another
  // made at its address. An invoker looked up after reading a version is
  // still the one under its id, in the same table, while the table read
  // through the same pointer returns that same version, so it may be kept
  // instead of looked up again.
  std::uint64_t Version() const { return version_.load(std::memory_order_acquire); }
  // Called after every change of the table (every move of Version), once
  // the table's lock is released, on the thread that made the change and
  // before the changing call returns; replaces the hook set before. The
  // hook must not change the table.
  void SetChangeHook(std::function<void()> hook);
  // The descriptor of a native (or Put) registration; none for script-only
  // registrations and unknown ids.
  std::optional<zarvo::schema::CallableDesc> Desc(std::string_view call_id) const override;
  // The same descriptor, shared rather than copied: it is read for every
  // call sent, and never changes once registered (a registration again
  // puts a new one in its place).
  std::shared_ptr<const zarvo::schema::CallableDesc> SharedDesc(std::string_view call_id) const;
  // The registered visibility; none (treat as internal) for unknown ids.
  std::optional<actor::Visibility> Visibility(std::string_view call_id) const override;
  std::optional<std::string> Effect(std::string_view call_id) const override;
  // Every registered call id, in no particular order.
  std::vector<std::string> CallIDs() const override;
  // The calls registered as cross-app, in no particular order.
  std::vector<CrossAppCallable> CrossAppCallables() const;

 private:
  friend TablePtr MakeTable(std::shared_ptr<SchemaRegistrar> registrar, bool root, bool strict);
  Table(std::shared_ptr<SchemaRegistrar> registrar, bool root, bool strict);

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using Map = std::unordered_map<std::string, V, Hash, std::equal_to<>>;

  zarvo::base::Status RegisterNative(std::string_view call_id, actor::Handler fn, std::string_view service_name,
                                     const actor::RegisterOptions& options);
  zarvo::base::Status RegisterScriptSource(std::string_view call_id, std::string_view source, actor::HandlerMode mode,
                                           std::string_view service_name, const actor::RegisterOptions& options);
  zarvo::base::Status ValidateCallID(std::string_view call_id) const;

  // Runs the change hook as it goes out of scope: declared before the
  // table's lock in a changing method, so that the hook runs after it.
  class ChangeNote;

  // Its shared side is taken by every sender's lookup of a call's handler,
  // its own side only when the table changes.
  mutable concurrency::SmallSharedMutex mu_;
  // Set under the write lock, from a count shared by every table; read
  // without it. The lock's word is written by every lookup; the version is
  // read by the threads that serve calls, so it has a line of its own.
  alignas(64) std::atomic<std::uint64_t> version_;
  Map<InvokerPtr> invokers_;
  Map<std::shared_ptr<const zarvo::schema::CallableDesc>> descs_;
  const std::shared_ptr<SchemaRegistrar> schema_reg_;  // may be null
  mutable std::mutex hook_mu_;                         // taken alone, never under mu_
  std::shared_ptr<const std::function<void()>> hook_;  // guarded by hook_mu_; null without a hook
  const bool root_;
  const bool strict_;
};

// Agreement checks of a repeated registration: no error when both sides
// agree, otherwise the matching mismatch value wrapped with the detail
// ("existing=..., incoming=...").
zarvo::base::Status DescConsistent(const zarvo::schema::CallableDesc& existing,
                                   const zarvo::schema::CallableDesc& incoming);
zarvo::base::Status ModeConsistent(actor::HandlerMode existing, actor::HandlerMode incoming);
zarvo::base::Status VisibilityConsistent(actor::Visibility existing, actor::Visibility incoming);
zarvo::base::Status LoopConsistent(std::string_view existing, std::string_view incoming);

}  // namespace wendrel::internal::handler
