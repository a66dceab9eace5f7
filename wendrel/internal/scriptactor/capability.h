// The capability "wendrel": how a script handler reaches its actor.
//
// Three record types (StreamChunk, InvokeResult, PolicyCheckResult) and
// three classes of host objects: Context (every handler's first argument),
// ActorRef (another actor, found by id or service name) and Stream (the
// answers of a streamed call). Failures come back as values, never as
// script errors: a dead reference, a chunk with `err` set, false, an empty
// text or null.
//
// Every operation acts through the native context of the running call, so
// it meets the refusals and phase rules of native handlers. Calls a script
// makes (invoke, invoke_stream, call, stream) are made from the handler's
// own thread and waited for there, as waits of the actor's lane: one that
// could never be answered is refused at once. `plan` leaves a plan node
// running as a child of the actor.
//
// A host object the script holds is a small record carrying a key; the key
// names the native side (an actor reference, a call) in a process-wide
// table. The owner forgets the keys of a runtime with that
// runtime (a reload, a replace, the owner's end).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wendrel/service/policy_store.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/script/runtime.h"

namespace wendrel::internal::scriptactor {

class ScriptOwner;

inline constexpr std::string_view kCapability = "wendrel";

// What one receive of a stream gives a script: ok false at the end; ok true
// with err set on a failure; ok true with the value in data otherwise.
struct StreamChunk {
  zarvo::schema::Any Data;
  bool Ok = false;
  std::string Err;
};
ZARVO_RECORD(StreamChunk, "wendrel", ZARVO_FIELD(Data, "Data", R"(json:"data")"), ZARVO_FIELD(Ok, "Ok", R"(json:"ok")"),
             ZARVO_FIELD(Err, "Err", R"(json:"err")"));

// The outcome of a direct call: the reply value, or the failure's text.
struct InvokeResult {
  zarvo::schema::Any Value;
  std::string Err;
};
ZARVO_RECORD(InvokeResult, "wendrel", ZARVO_FIELD(Value, "Value", R"(json:"value")"),
             ZARVO_FIELD(Err, "Err", R"(json:"err")"));

// The host objects as the runtime holds them.
struct ContextObject {
  std::uint64_t Key = 0;
};
ZARVO_RECORD(ContextObject, "wendrel", ZARVO_FIELD(Key, "Key", ""));
struct ActorRefObject {
  std::uint64_t Key = 0;
};
ZARVO_RECORD(ActorRefObject, "wendrel", ZARVO_FIELD(Key, "Key", ""));
struct StreamObject {
  std::uint64_t Key = 0;
};
ZARVO_RECORD(StreamObject, "wendrel", ZARVO_FIELD(Key, "Key", ""));

// The keys of the host objects handed to one runtime; dropping it forgets
// their native sides.
class ObjectKeys {
 public:
  ObjectKeys() = default;
  ~ObjectKeys();
  ObjectKeys(const ObjectKeys&) = delete;
  ObjectKeys& operator=(const ObjectKeys&) = delete;
  void Add(std::uint64_t key);

 private:
  std::mutex mu_;
  std::vector<std::uint64_t> keys_;
};

// Binds the capability into `rt` (before its module loads): the three
// records, then ActorRef and Stream with objects that have no native side,
// then Context with a context object of `owner`, whose key is returned.
zarvo::base::Result<std::uint64_t> BindCapability(zarvo::script::Runtime& rt, const std::shared_ptr<ScriptOwner>& owner,
                                                  const std::shared_ptr<ObjectKeys>& keys);

// The method descriptions of each class, in the order they are bound.
zarvo::schema::InterfaceDesc ActorRefInterface();
zarvo::schema::InterfaceDesc StreamInterface();
zarvo::schema::InterfaceDesc ContextInterface();

}  // namespace wendrel::internal::scriptactor
