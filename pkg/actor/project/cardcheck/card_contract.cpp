// Task-card contract checks and the set of catalogue record names.
#include "pkg/actor/project/cardcheck/card_contract.h"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/cards/cardstore_data.h"
#include "pkg/cards/vars.h"
#include "pkg/domain/gen/catalogue.h"
#include "zarvo/base/no_destructor.h"
#include "zarvo/base/text.h"

namespace quillnest::project {

using cards::CardRecord;
using cards::DataValue;
using zarvo::base::Quote;
using zarvo::base::ToLowerAscii;
using zarvo::base::TrimSpace;

namespace {

// These codes are also the return values of the Resolve functions, where "" means that the spec is
// fine. ContractErrorMessage picks its wording by comparing against them.
constexpr std::string_view kTypeUnknown = "task_contract_type_unknown";
constexpr std::string_view kSchemaUnknown = "task_contract_schema_unknown";
constexpr std::string_view kTypeMalformed = "task_contract_type_malformed";
constexpr std::string_view kOfMissing = "task_contract_of_missing";

// Compares exactly, so the caller has to lower-case the name first.
bool IsScalarName(std::string_view lower) {
  return std::find(cards::kContractScalarTypes.begin(), cards::kContractScalarTypes.end(), lower) !=
         cards::kContractScalarTypes.end();
}

// The value must be of kind kMap, as its map is dereferenced unchecked. The result points into
// that map.
const DataValue* Member(const DataValue& map, std::string_view key) {
  auto it = map.map->find(key);
  return it == map.map->end() ? nullptr : &it->second;
}

// A string member that is not blank, trimmed; "" otherwise.
std::string NonBlankString(const DataValue& map, std::string_view key) {
  const DataValue* v = Member(map, key);
  if (v == nullptr || v->kind != DataValue::Kind::kString) return {};
  return std::string(TrimSpace(v->text));
}

// Only the scalar lookup uses the lower-cased name; a struct name must match in the case it was
// registered with.
std::string ResolveTypeName(std::string_view raw) {
  std::string_view name = TrimSpace(raw);
  if (name.empty()) return std::string(kTypeMalformed);
  if (IsScalarName(ToLowerAscii(name)) || KnownStructName(name)) return {};
  return std::string(kTypeUnknown);
}

// Scalars are not tried here: a schema has to name a registered struct.
std::string ResolveSchemaRef(std::string_view raw) {
  std::string_view name = TrimSpace(raw);
  if (name.empty()) return std::string(kTypeMalformed);
  return KnownStructName(name) ? std::string() : std::string(kSchemaUnknown);
}

// A non-blank string `type` decides the case, and `schema` is then read only for "object". A blank
// or non-string `type` counts as absent, which leaves `schema` to carry the spec; with neither,
// the spec is malformed.
std::string ResolveTypeMap(const DataValue& spec) {
  if (std::string type = NonBlankString(spec, "type"); !type.empty()) {
    std::string t = ToLowerAscii(type);
    if (t == "object") {
      std::string schema = NonBlankString(spec, "schema");
      // An object without a schema is accepted as it stands.
      return schema.empty() ? std::string() : ResolveSchemaRef(schema);
    }
    if (t == "array" || t == "map") {
      const DataValue* of = Member(spec, "of");
      // The element type may be any spec, so nesting is followed by recursion. For {type: array,
      // of: {type: map}} the inner map has no `of`, and its code is returned as the result for the
      // whole spec.
      return of == nullptr ? std::string(kOfMissing) : ResolveTypeSpec(*of);
    }
    return IsScalarName(t) || KnownStructName(type) ? std::string() : std::string(kTypeUnknown);
  }
  std::string schema = NonBlankString(spec, "schema");
  return schema.empty() ? std::string(kTypeMalformed) : ResolveSchemaRef(schema);
}

// Shows the whole spec, not only the faulty inner part. Codes other than the three tested here get
// the "malformed" wording.
std::string ContractErrorMessage(std::string_view section, std::string_view name, const DataValue& spec,
                                 std::string_view code) {
  std::string v = FormatDataValue(spec);
  if (code == kTypeUnknown) {
    return fmt::format("{}.{}: type {} is not a known zarvo scalar or codegen struct", section, name, Quote(v));
  }
  if (code == kSchemaUnknown) {
    return fmt::format("{}.{}: schema struct {} is not registered by codegen", section, name, Quote(v));
  }
  if (code == kOfMissing) return fmt::format("{}.{}: array/map type requires an \"of\" element type", section, name);
  return fmt::format("{}.{}: type spec is malformed ({}); use a scalar/struct name or {{type, schema|of}}", section,
                     name, v);
}

// Both sections are optional, so missing data or a missing section adds nothing. The code is built
// from the section name: "inputs" gives task_contract_inputs_not_map.
void ValidateSection(const CardRecord& card, std::string_view section, CardValidationErrors& out) {
  if (!card.Data) return;
  auto it = card.Data->find(section);
  if (it == card.Data->end()) return;
  const std::string field = "data." + std::string(section);
  if (it->second.kind != DataValue::Kind::kMap) {
    out.push_back({"task_contract_" + std::string(section) + "_not_map", field,
                   fmt::format("{} contract must be a map of name \u2192 type spec", section)});
    return;
  }
  for (const auto& [name, spec] : *it->second.map) {
    // A blank name is reported against the section, as there is no field to point at, and its spec
    // is not looked at.
    if (TrimSpace(name).empty()) {
      out.push_back({"task_contract_" + std::string(section) + "_empty_name", field,
                     fmt::format("{}: field name must not be empty", section)});
      continue;
    }
    // An input "x" with spec {type: array} gives code task_contract_of_missing and field
    // "data.inputs.x". The loop goes on, so each bad entry gets its own error.
    if (std::string code = ResolveTypeSpec(spec); !code.empty()) {
      out.push_back({code, field + "." + name, ContractErrorMessage(section, name, spec, code)});
    }
  }
}

}  // namespace

// Meant for messages only: strings are neither quoted nor escaped, so the text cannot be parsed
// back. {type: array, of: Foo} becomes "map[of:Foo type:array]", with keys in map order.
std::string FormatDataValue(const DataValue& value) {
  switch (value.kind) {
    case DataValue::Kind::kString: return value.text;
    case DataValue::Kind::kBool: return value.boolean ? "true" : "false";
    case DataValue::Kind::kFlowList:
    case DataValue::Kind::kStringList: return fmt::format("[{}]", fmt::join(value.items, " "));
    case DataValue::Kind::kMap: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, v] : *value.map) {  // the map is ordered by key
        if (!first) out += ' ';
        first = false;
        out += k + ":" + FormatDataValue(v);
      }
      return out + "]";
    }
  }
  return {};
}

// Booleans and lists are malformed as a type spec. ResolveTypeMap calls back into this function
// for element types.
std::string ResolveTypeSpec(const DataValue& spec) {
  switch (spec.kind) {
    case DataValue::Kind::kString: return ResolveTypeName(spec.text);
    case DataValue::Kind::kMap: return ResolveTypeMap(spec);
    default: return std::string(kTypeMalformed);
  }
}

bool KnownStructName(std::string_view name) {
  // Built on first use; a function-local static is initialised exactly once
  // even when several tasks get here together.
  using Names = std::set<std::string, std::less<>>;
  static zarvo::base::NoDestructor<Names> names([] {
    Names set;
    // Each name is copied into the set, which is filled only once; names added to the table after
    // the first call would not be found.
    domain::SchemaNameTable::Get().Walk([&](std::uint64_t, std::string_view n) { set.emplace(n); });
    return set;
  }());
  return names->contains(name);
}

// Input errors come before output errors, and a fault in one section does not stop the other from
// being checked.
CardValidationErrors ValidateCardContract(const CardRecord& card) {
  CardValidationErrors out;
  ValidateSection(card, "inputs", out);
  ValidateSection(card, "outputs", out);
  return out;
}

}  // namespace quillnest::project
