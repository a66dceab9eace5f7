/*
 * Turns a handler's native parameter and result types into a schema descriptor, checks that
 * descriptor against the rules for top-level types and obtains schema ids for its positions.
 * DescribeHandler comes first: it refuses unusable handlers through ClassifyHandlerMode, collects
 * results through DescribeReturns and yields the CallableDesc that the validators and
 * AllocateSchemaIDs take. A streaming descriptor records its items only as "any", so the top-level
 * check and id allocation also take the handler and declared chunk type and work out the real
 * chunk descriptor themselves. Failures travel back as values, and the first one ends the pass.
 */
#include "wendrel/internal/handler/signature.h"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "wendrel/schema/builtin.h"
#include "wendrel/schema/set.h"
#include "zarvo/base/text.h"
#include "zarvo/schema/describe.h"

namespace wendrel::internal::handler {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// Allocated once and never freed, so the reference stays valid even for code that runs during
// static destruction.
const zb::Error& kErrInvalidHandlerSignature = *new zb::Error("wendrel/internal/handler: invalid handler signature");

namespace {

// The call ids of the runtime's own callables.
constexpr std::string_view kRuntimeCallPrefix = "wendrel.";

// These details name no callable or position; ValidateTopLevelCallableTypes adds both when it
// wraps them.
const zb::Error& kErrArrayMissingElement = *new zb::Error("array missing element type");
const zb::Error& kErrArrayNotScalar = *new zb::Error("top-level arrays must contain scalar elements");
const zb::Error& kErrMapMissingKeyValue = *new zb::Error("map missing key or value type");
const zb::Error& kErrMapNotScalar = *new zb::Error("top-level maps must use scalar keys and scalar values");

// "<invalid handler signature>: <detail>", keeping the fixed value reachable.
zb::Error Invalid(const std::string& detail) {
  return zb::Error::Wrap(fmt::format("{}: {}", kErrInvalidHandlerSignature.Text(), detail),
                         kErrInvalidHandlerSignature);
}

// "<code>: <cause>" with the code attached.
zb::Error Coded(std::string_view code, const std::string& text, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format("{}: {}", code, text), cause).WithCode(std::string(code));
}

// Both kind and name must match, so a struct that happens to be named like the any scalar does not
// count.
bool IsAny(const zs::TypeDesc& d) { return d.kind == zs::kKindScalar && d.name == zs::kScalarAny; }

// Adapts a schema set to the registrar interface. Shared ownership keeps the set alive for as long
// as the registrar exists.
class SetRegistrar final : public SchemaRegistrar {
 public:
  explicit SetRegistrar(std::shared_ptr<schema::Set> set) : set_(std::move(set)) {}
  zb::Result<std::uint64_t> RegisterAuto(std::string_view name, const zs::TypeDesc& desc) override {
    return set_->RegisterAuto(name, desc);
  }

 private:
  std::shared_ptr<schema::Set> set_;
};

// The chunk descriptor the rules apply to: the declared chunk type stands in
// for the emitter's "any".
zb::Result<std::optional<zs::TypeDesc>> EffectiveChunkDesc(const actor::Handler& fn, const zs::NativeType* chunk_type) {
  // Empty for a handler that does not stream, in which case a supplied chunk type is ignored. A
  // streaming handler with no declared type keeps "any".
  std::optional<zs::TypeDesc> chunk = StreamingChunkDesc(fn);
  if (chunk && IsAny(*chunk) && chunk_type != nullptr) {
    auto declared = zs::DescribeReflectType(chunk_type);
    if (!declared) return zb::Fail(declared.error());
    chunk = std::move(*declared);
  }
  return chunk;
}

}  // namespace

std::shared_ptr<SchemaRegistrar> NewSetRegistrar(std::shared_ptr<schema::Set> set) {
  return std::make_shared<SetRegistrar>(std::move(set));
}

// A handler made from a function always has a context first parameter and a
// fixed arity (the compiler checks that), so what remains to refuse is an
// empty handler and an erased one that claims an unknown mode.
zb::Result<actor::HandlerMode> ClassifyHandlerMode(const actor::Handler& fn) {
  // Has to come before Mode(), which is only meaningful on a handler that holds something.
  if (!fn) return zb::Fail(Invalid("handler is nil"));
  const actor::HandlerMode mode = fn.Mode();
  if (mode != actor::kStateful && mode != actor::kStateless) {
    return zb::Fail(Invalid(fmt::format(
        "first parameter must be actor.Context or actor.PureContext, got actor.HandlerMode({})", mode.value)));
  }
  return mode;
}

zb::Result<zs::CallableDesc> DescribeHandler(std::string_view call_id, const actor::Handler& fn) {
  // Runs first so that an empty handler is refused before its parameters or results are read.
  if (auto mode = ClassifyHandlerMode(fn); !mode) return zb::Fail(mode.error());

  zs::CallableDesc desc;
  desc.name = call_id;
  desc.mode = zs::kModeUnary;
  bool streaming = false;
  const auto params = fn.Params();
  for (std::size_t p = 0; p < params.size(); ++p) {
    // An emitter marks the handler as streaming and is not part of the request, so it gets no
    // entry in the descriptor.
    if (params[p].IsEmitter()) {
      streaming = true;
      continue;
    }
    auto type = zs::DescribeReflectType(params[p].type);
    if (!type) {
      return zb::Fail(Invalid(fmt::format("param {} ({}): {}", p, params[p].type->written_name, type.error().Text())));
    }
    // Names count the described parameters, while the error text above uses the raw index. With
    // parameters (A, emitter, B), B is named arg1 but a failure to describe it reports param 2.
    desc.parameters.push_back(zs::ParameterDesc{fmt::format("arg{}", desc.parameters.size()), std::move(*type)});
  }

  auto returns = DescribeReturns(fn);
  if (!returns) return zb::Fail(returns.error());
  desc.has_error = returns->has_error;
  if (!streaming) {
    desc.returns = std::move(returns->values);
    return desc;
  }
  // A streaming handler delivers its values through the emitter, so a trailing error is the only
  // result it may declare.
  if (!returns->values.empty()) return zb::Fail(Invalid("streaming handler cannot have non-error returns"));
  desc.mode = zs::kModeStreaming;
  // The item type is "any" here whatever the handler really emits; EffectiveChunkDesc substitutes
  // the declared type later.
  zs::TypeDesc next;
  next.kind = zs::kKindScalar;
  next.name = zs::kScalarAny;
  zs::StreamingCallableDesc protocol;
  protocol.next = std::move(next);
  desc.streaming = std::move(protocol);
  return desc;
}

// Splits the results into at most one described value and an error flag. Accepted shapes are
// nothing, (T), (error) and (T, error).
zb::Result<Returns> DescribeReturns(const actor::Handler& fn) {
  Returns out;
  const auto results = fn.Results();
  const zs::NativeType* value_type = nullptr;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const zs::NativeType* r = results[i];
    if (r->kind == zs::Kind::kError) {
      // For (error, T) the error is at i = 0 and 0 + 1 differs from 2, so it is refused. The same
      // test refuses a second error, because the first one is then not last.
      if (i + 1 != results.size()) {
        return zb::Fail(Invalid(
            fmt::format("error must be the last return value (found at position {} of {})", i, results.size())));
      }
      out.has_error = true;
      continue;
    }
    // A non-null value_type means a value was already described, so out.values has a front element
    // for the message.
    if (value_type != nullptr) {
      return zb::Fail(Invalid(fmt::format("at most one non-error return allowed (got {} and {})",
                                          out.values.front().name, r->written_name)));
    }
    auto type = zs::DescribeReflectType(r);
    if (!type) {
      return zb::Fail(Invalid(fmt::format("return {} ({}): {}", i, r->written_name, type.error().Text())));
    }
    value_type = r;
    out.values.push_back(std::move(*type));
  }
  return out;
}

std::optional<zs::TypeDesc> StreamingChunkDesc(const actor::Handler& fn) {
  // No value tells callers there is no chunk to validate or to allocate an id for.
  if (!fn.Streaming()) return std::nullopt;
  auto any = zs::DescribeReflectType<zs::Any>();
  if (!any) return std::nullopt;
  return std::move(*any);
}

// Checks parameters, then returns, then the stream chunk, and stops at the first failure. Warnings
// for positions already passed have been printed by then. Each failure carries
// kCodeSignatureMismatch and keeps the underlying error as its cause.
zb::Status ValidateTopLevelCallableTypes(std::string_view call_id, const actor::Handler& fn,
                                         const zs::NativeType* chunk_type, const zs::CallableDesc& desc) {
  for (const zs::ParameterDesc& p : desc.parameters) {
    if (auto st = ValidateTopLevelType(p.type); !st) {
      return zb::Fail(Coded(kCodeSignatureMismatch,
                            fmt::format("{} param {}: {}", call_id, zb::Quote(p.name), st.error().Text()), st.error()));
    }
    WarnTopLevelAny(call_id, "param " + p.name, p.type);
  }
  for (std::size_t i = 0; i < desc.returns.size(); ++i) {
    if (auto st = ValidateTopLevelType(desc.returns[i]); !st) {
      return zb::Fail(
          Coded(kCodeSignatureMismatch, fmt::format("{} return {}: {}", call_id, i, st.error().Text()), st.error()));
    }
    WarnTopLevelAny(call_id, fmt::format("return {}", i), desc.returns[i]);
  }
  auto chunk = EffectiveChunkDesc(fn, chunk_type);
  if (!chunk) {
    return zb::Fail(Coded(kCodeSignatureMismatch, fmt::format("{} stream chunk: {}", call_id, chunk.error().Text()),
                          chunk.error()));
  }
  // Two layers are unwrapped here: the result was checked above, and the optional inside it is
  // empty for a handler that does not stream.
  if (chunk->has_value()) {
    if (auto st = ValidateTopLevelType(**chunk); !st) {
      return zb::Fail(
          Coded(kCodeSignatureMismatch, fmt::format("{} stream chunk: {}", call_id, st.error().Text()), st.error()));
    }
    WarnTopLevelAny(call_id, "stream chunk", **chunk);
  }
  return {};
}

// Looks one level deep. Structs pass without their fields being examined, and an array or map
// passes only if what it holds is scalar, so an array of arrays or of structs is refused.
zb::Status ValidateTopLevelType(const zs::TypeDesc& desc) {
  const std::string& kind = desc.kind;
  if (kind == zs::kKindScalar || kind == zs::kKindStruct || kind == zs::kKindVoid) return {};
  if (kind == zs::kKindArray) {
    // A descriptor can lack its element, so this test must precede the dereference below.
    if (!desc.element) return zb::Fail(kErrArrayMissingElement);
    if (desc.element->kind != zs::kKindScalar) return zb::Fail(kErrArrayNotScalar);
    return {};
  }
  if (kind == zs::kKindMap) {
    if (!desc.key || !desc.value) return zb::Fail(kErrMapMissingKeyValue);
    if (desc.key->kind != zs::kKindScalar || desc.value->kind != zs::kKindScalar) {
      return zb::Fail(kErrMapNotScalar);
    }
    return {};
  }
  return zb::Fail(zb::Errorf("unsupported top-level type kind {}", zb::Quote(kind)));
}

void WarnTopLevelAny(std::string_view call_id, std::string_view where, const zs::TypeDesc& desc) {
  // Only a bare "any" warns; an array or map holding "any" passes silently.
  if (!IsAny(desc)) return;
  // The runtime's own callables (events, projections, cell stats) carry
  // whatever their source sends by design; the warning is for the services
  // built on the runtime, and repeating it for these at every start only
  // buries the lines a user needs.
  if (call_id.starts_with(kRuntimeCallPrefix)) return;
  fmt::print(stderr, "wendrel: warning: callable {} uses top-level any in {}\n", call_id, where);
}

// Stricter shape rules on top of the top-level ones: a streaming callable takes exactly one
// struct, a unary one takes none or one. The emitter was left out of the descriptor, so a handler
// taking a request and an emitter counts as one parameter.
zb::Status ValidateStrictSignature(std::string_view call_id, const zs::CallableDesc& desc) {
  const auto& params = desc.parameters;
  if (desc.mode == zs::kModeStreaming) {
    if (params.size() != 1) {
      return zb::Fail(zb::Errorf("callable {}: streaming handler must accept exactly one struct parameter (got {})",
                                 call_id, params.size()));
    }
    if (params[0].type.kind != zs::kKindStruct) {
      return zb::Fail(zb::Errorf("callable {}: streaming request parameter must be a struct, got {}", call_id,
                                 params[0].type.kind));
    }
    return RequireNamedStruct(call_id, "streaming request parameter", params[0].type);
  }
  if (params.size() > 1) {
    return zb::Fail(zb::Errorf("callable {}: expected exactly one struct parameter, got {}", call_id, params.size()));
  }
  if (params.size() == 1) {
    if (params[0].type.kind != zs::kKindStruct) {
      return zb::Fail(
          zb::Errorf("callable {}: request parameter must be a struct, got {}", call_id, params[0].type.kind));
    }
    if (auto st = RequireNamedStruct(call_id, "request parameter", params[0].type); !st) return st;
  }
  // Returns need not be structs. RequireNamedStruct lets other kinds through and refuses only a
  // struct without a class name.
  for (std::size_t i = 0; i < desc.returns.size(); ++i) {
    if (auto st = RequireNamedStruct(call_id, fmt::format("return {}", i), desc.returns[i]); !st) return st;
  }
  return {};
}

zb::Status RequireNamedStruct(std::string_view call_id, std::string_view what, const zs::TypeDesc& desc) {
  // Only class_name counts as a declared name. A struct with just a plain name is refused here,
  // although SchemaNameForDesc would accept that name.
  if (desc.kind != zs::kKindStruct || !desc.class_name.empty()) return {};
  zb::Error err(fmt::format("{}: callable {}: {} is an anonymous struct; declare a named struct type so the "
                            "schema ID is stable",
                            kCodeAnonymousStruct, call_id, what),
                std::string(kCodeAnonymousStruct));
  return zb::Fail(std::move(err));
}

// Gives each position an id, using 0 where a type has neither a builtin id nor a schema name. On
// failure no ids are returned, but registrations already made are not undone here.
zb::Result<SchemaIDs> AllocateSchemaIDs(SchemaRegistrar* registrar, std::string_view call_id, const actor::Handler& fn,
                                        const zs::NativeType* chunk_type, const zs::CallableDesc& desc) {
  SchemaIDs ids;
  // Without a registrar this succeeds with default ids, so not even builtin ids are looked up.
  if (registrar == nullptr) return ids;

  // The fallback name is the call id up to its last dot: "billing.charge.create" gives
  // "billing.charge", and "ping" gives an empty name.
  const std::size_t dot = call_id.rfind('.');
  const std::string_view fallback = dot == std::string_view::npos ? std::string_view() : call_id.substr(0, dot);
  auto allocate = [&](const zs::TypeDesc& d) -> zb::Result<std::uint64_t> {
    // Builtin types are resolved first and so never reach the registrar.
    if (auto builtin = schema::BuiltinIDFor(d)) return *builtin;
    const std::string name = SchemaNameForDesc(d, fallback);
    if (name.empty()) return 0;
    return registrar->RegisterAuto(name, d);
  };

  // The first parameter is allocated here and again in the loop below, so RegisterAuto must accept
  // the same name and descriptor repeatedly. The first return is handled the same way.
  if (!desc.parameters.empty()) {
    auto id = allocate(desc.parameters.front().type);
    if (!id) return zb::Fail(id.error());
    ids.request_id = *id;
  }
  for (const zs::ParameterDesc& p : desc.parameters) {
    auto id = allocate(p.type);
    if (!id) return zb::Fail(id.error());
    // Pushed even when the id is 0, which keeps param_ids aligned index by index with
    // desc.parameters.
    ids.param_ids.push_back(*id);
  }
  if (!desc.returns.empty()) {
    auto id = allocate(desc.returns.front());
    if (!id) return zb::Fail(id.error());
    ids.return_id = *id;
  }
  for (const zs::TypeDesc& r : desc.returns) {
    auto id = allocate(r);
    if (!id) return zb::Fail(id.error());
    ids.return_ids.push_back(*id);
  }
  // The chunk comes from the handler and declared type, since the descriptor's own streaming entry
  // says only "any".
  auto chunk = EffectiveChunkDesc(fn, chunk_type);
  if (!chunk) return zb::Fail(chunk.error());
  if (chunk->has_value()) {
    auto id = allocate(**chunk);
    if (!id) return zb::Fail(id.error());
    ids.chunk_id = *id;
  }
  return ids;
}

std::string SchemaNameForDesc(const zs::TypeDesc& desc, std::string_view fallback) {
  if (desc.kind != zs::kKindStruct) return {};
  if (!desc.class_name.empty()) return desc.class_name;
  // A name that merely repeats the kind identifies nothing, so it is passed over in favour of the
  // fallback. That fallback depends on the call id, so an anonymous struct's schema name changes
  // when the callable moves to another prefix.
  if (!desc.name.empty() && desc.name != zs::kKindStruct) return desc.name;
  return std::string(fallback);
}

}  // namespace wendrel::internal::handler
