// What the handler table learns from a native handler's signature: whether it
// can be a handler and in which mode, its callable descriptor, whether its
// top-level types are allowed (and, on strict tables, whether it follows the
// strict rules), and the schema ids of its request, parameters, returns and
// stream chunk.
//
// Everything here is computed from the handler's types alone (the parameter
// and result types an actor::Handler records), once per registration. The
// descriptor and the ids are what the manifest, the codecs and remote callers
// see of a call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendrel/actor/handler.h"
#include "wendrel/actor/kinds.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/descriptors.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::schema {
class Set;  // wendrel/schema/set.h
}  // namespace wendrel::schema

namespace wendrel::internal::handler {

// Marks every refusal of a function as a handler; the longer messages wrap
// it: "wendrel/internal/handler: invalid handler signature".
extern const zarvo::base::Error& kErrInvalidHandlerSignature;

// Codes of the registration errors, put in front of their messages.
inline constexpr std::string_view kCodeSignatureMismatch = "wendrel.callable.signature_mismatch";
inline constexpr std::string_view kCodeAnonymousStruct = "wendrel.callable.anonymous_struct";

// Where the types of native handlers get their schema ids: the writable
// schema set of a cell or of the container. RegisterAuto gives a repeated
// name its earlier id.
class SchemaRegistrar {
 public:
  virtual ~SchemaRegistrar() = default;
  virtual zarvo::base::Result<std::uint64_t> RegisterAuto(std::string_view name,
                                                          const zarvo::schema::TypeDesc& desc) = 0;
};

// A registrar that registers into `set` (its RegisterAuto).
std::shared_ptr<SchemaRegistrar> NewSetRegistrar(std::shared_ptr<schema::Set> set);

// The handler's mode: stateful for a Context first parameter, stateless for
// PureContext. Fails for an empty handler ("...: handler is nil") and for a
// mode that is neither.
zarvo::base::Result<actor::HandlerMode> ClassifyHandlerMode(const actor::Handler& fn);

// The callable descriptor of a handler registered under `call_id`: one
// parameter "argN" per payload parameter, the value result as the one
// return, HasError for an error result, mode "streaming" with a Next of
// "any" when an emitter parameter is present.
zarvo::base::Result<zarvo::schema::CallableDesc> DescribeHandler(std::string_view call_id, const actor::Handler& fn);

// The described results of a handler: whether the last one is an error, and
// the descriptor of the one value result (or nothing).
struct Returns {
  bool has_error = false;
  std::vector<zarvo::schema::TypeDesc> values;
};
zarvo::base::Result<Returns> DescribeReturns(const actor::Handler& fn);

// The descriptor of what a streaming handler's emitter sends: the emitter
// takes any value, so it is the scalar "any"; nullopt without an emitter.
std::optional<zarvo::schema::TypeDesc> StreamingChunkDesc(const actor::Handler& fn);

// The top-level type rules: parameters, returns and the stream chunk (the
// declared chunk type when the emitter's own is "any") must be scalars,
// records, void, arrays of scalars or maps from scalar to scalar. A
// top-level "any" is allowed but logs a warning.
zarvo::base::Status ValidateTopLevelCallableTypes(std::string_view call_id, const actor::Handler& fn,
                                                  const zarvo::schema::NativeType* chunk_type,
                                                  const zarvo::schema::CallableDesc& desc);
zarvo::base::Status ValidateTopLevelType(const zarvo::schema::TypeDesc& desc);
// Writes "wendrel: warning: callable <id> uses top-level any in <where>" to
// standard error when `desc` is the scalar "any", except for the runtime's
// own callables ("wendrel."), whose "any" is deliberate.
void WarnTopLevelAny(std::string_view call_id, std::string_view where, const zarvo::schema::TypeDesc& desc);

// The rules of strict tables: a unary handler takes no parameter or one
// named record, a streaming handler exactly one named record; record returns
// must be named.
zarvo::base::Status ValidateStrictSignature(std::string_view call_id, const zarvo::schema::CallableDesc& desc);
// Fails for a record without a class name: its schema id would not be stable.
zarvo::base::Status RequireNamedStruct(std::string_view call_id, std::string_view what,
                                       const zarvo::schema::TypeDesc& desc);

// The schema ids of one handler; 0 where there is none.
struct SchemaIDs {
  std::uint64_t request_id = 0;           // the first parameter
  std::uint64_t return_id = 0;            // the value result
  std::uint64_t chunk_id = 0;             // a streaming handler's chunk
  std::vector<std::uint64_t> param_ids;   // every parameter, in order
  std::vector<std::uint64_t> return_ids;  // every value result, in order
};

// Allocates the ids with `registrar` (all 0 without one), in the order
// request, parameters, return, returns, chunk. Built-in types get their
// built-in ids; records are registered by name (SchemaNameForDesc with the
// call id up to its last dot as fallback); other types get 0. Names
// registered before a failure stay registered.
zarvo::base::Result<SchemaIDs> AllocateSchemaIDs(SchemaRegistrar* registrar, std::string_view call_id,
                                                 const actor::Handler& fn, const zarvo::schema::NativeType* chunk_type,
                                                 const zarvo::schema::CallableDesc& desc);

// The name a record is registered under: its class name, else its name
// unless that is "struct", else `fallback`; empty for every other kind.
std::string SchemaNameForDesc(const zarvo::schema::TypeDesc& desc, std::string_view fallback);

}  // namespace wendrel::internal::handler
