// Contract checks of produced outputs and supplied inputs.
#include "pkg/actor/project/cardcheck/contract_check.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "pkg/actor/project/cardcheck/card_contract.h"
#include "pkg/cards/vars.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::project {

namespace zs = zarvo::schema;
using cards::DataMap;
using cards::DataValue;
using zarvo::base::Quote;
using zarvo::base::ToLowerAscii;
using zarvo::base::TrimSpace;

namespace {

using AnyList = std::vector<zs::Any>;
using AnyMap = std::map<std::string, zs::Any>;

// The scalar names; "object" and "any" are kinds of their own.
bool IsOutputScalarName(std::string_view lower) {
  // Both names are refused before the table is searched, so the result holds even if the table
  // lists them. The search is an exact comparison, which is why callers pass the name already
  // lower-cased.
  if (lower == "object" || lower == "any") return false;
  return std::find(cards::kContractScalarTypes.begin(), cards::kContractScalarTypes.end(), lower) !=
         cards::kContractScalarTypes.end();
}

// Leaves the element type null. The array and map branch of ParseOutputTypeMap fills it in
// afterwards, and Matches rejects an array or map type that still lacks it.
OutputType Kind(OutputTypeKind k, std::string scalar = {}) { return OutputType{k, std::move(scalar), nullptr}; }

// Reads the name form. Built-in names are compared in lower case, so " STRING " gives the scalar
// "string". A bare "array" or "map" does not parse, because a name has no place to state the
// element type.
std::optional<OutputType> ParseOutputTypeName(std::string_view raw) {
  std::string_view name = TrimSpace(raw);
  if (name.empty()) return std::nullopt;
  std::string lower = ToLowerAscii(name);
  if (lower == "any") return Kind(OutputTypeKind::kAny);
  if (lower == "object") return Kind(OutputTypeKind::kObject);
  if (IsOutputScalarName(lower)) return Kind(OutputTypeKind::kScalar, lower);
  // The lookup takes the trimmed name in its original case, not the lower-cased one, so record
  // names are matched as written.
  if (KnownStructName(name)) return Kind(OutputTypeKind::kStruct);
  return std::nullopt;
}

// The trimmed text form of a member; "" when absent.
std::string MemberText(const DataMap& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end()) return {};
  return std::string(TrimSpace(FormatDataValue(it->second)));
}

// Reads the table form. The type member decides, and schema is consulted only when type is empty
// or is "object". A blank member reads the same as an absent one, since both give an empty text.
std::optional<OutputType> ParseOutputTypeMap(const DataMap& decl) {
  const std::string type = MemberText(decl, "type");
  const std::string schema = MemberText(decl, "schema");
  if (type.empty()) {
    if (!schema.empty() && KnownStructName(schema)) return Kind(OutputTypeKind::kStruct);
    return std::nullopt;
  }
  const std::string lower = ToLowerAscii(type);
  if (lower == "any") return Kind(OutputTypeKind::kAny);
  if (lower == "object") {
    if (schema.empty()) return Kind(OutputTypeKind::kObject);
    if (KnownStructName(schema)) return Kind(OutputTypeKind::kStruct);
    // A schema that names no known record spoils the whole declaration. Falling back to a plain
    // object would hide a misspelt record name.
    return std::nullopt;
  }
  if (lower == "array" || lower == "map") {
    auto of = decl.find("of");
    if (of == decl.end()) return std::nullopt;
    // The element declaration may itself be a name or a table, hence the call back into
    // ParseOutputType. With type "array" and of {"type": "map", "of": "bool"} the result is
    // kArray, whose element is kMap, whose element is the scalar "bool". A bad declaration at an
    // inner level makes the outer one unparseable too.
    std::optional<OutputType> elem = ParseOutputType(of->second);
    if (!elem) return std::nullopt;
    OutputType t = Kind(lower == "array" ? OutputTypeKind::kArray : OutputTypeKind::kMap);
    // The element is held through a pointer because a type cannot contain itself by value. Copies
    // of an OutputType share the one element, which const keeps unchanged.
    t.elem = std::make_shared<const OutputType>(std::move(*elem));
    return t;
  }
  if (IsOutputScalarName(lower)) return Kind(OutputTypeKind::kScalar, lower);
  if (KnownStructName(type)) return Kind(OutputTypeKind::kStruct);
  return std::nullopt;
}

// A JSON value as a data value, so that a contract given as JSON text is
// read by the same parser as one written in the data block. Values that no
// declaration form takes (numbers, null, lists) become an empty list, whose
// text form names no type either.
DataValue FromJSONValue(const zs::Any& v) {
  if (const std::string* s = v.Get<std::string>()) return DataValue::String(*s);
  if (const bool* b = v.Get<bool>()) return DataValue::Bool(*b);
  if (const AnyMap* m = v.Get<AnyMap>()) {
    DataMap out;
    for (const auto& [k, e] : *m) out.emplace(k, FromJSONValue(e));
    return DataValue::Map(std::move(out));
  }
  return DataValue::FlowList({});
}

bool IsJSONNumberText(const zs::Any& v) { return v.Is<zarvo::transport::JSONNumber>(); }

// Null is ruled out before the value is asked for its type. Numbers kept as literal text count as
// numbers without their text being read.
bool IsNumber(const zs::Any& v) {
  if (v.IsNil()) return false;
  if (IsJSONNumberText(v)) return true;
  const zs::Kind k = v.Type()->kind;
  return zs::IsInteger(k) || zs::IsFloat(k);
}

// std::from_chars takes no leading plus sign, so one is stripped first. The whole text must be
// consumed: "12" passes, while "1.5" and "1e3" stop early and fail. A value beyond 64 bits fails
// through the error code.
bool ParseInt64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return false;
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return ec == std::errc() && end == s.data() + s.size();
}

// Expects the lower-case name stored by the parser. Any text passes for "bytes", as its encoding
// is not examined. Names not listed here fall through to the integer test, so -1 matches "uint"
// and 300.0 matches "byte".
bool ScalarMatches(std::string_view scalar, const zs::Any& v) {
  if (scalar == "bool") return v.Is<bool>();
  if (scalar == "string" || scalar == "bytes") return v.Is<std::string>();
  if (scalar == "float" || scalar == "double") return IsNumber(v);
  return IsJSONInt(v);  // the integer names: neither range nor sign is examined
}

// Walks type and value together, going down one level for each array or map. A record type asks
// only for a table: the record's own fields are not compared. An empty list or table matches
// whatever the element type is.
bool Matches(const OutputType& t, const zs::Any& v) {
  switch (t.kind) {
    case OutputTypeKind::kAny: return true;
    case OutputTypeKind::kObject:
    case OutputTypeKind::kStruct: return v.Is<AnyMap>();
    case OutputTypeKind::kScalar: return ScalarMatches(t.scalar, v);
    case OutputTypeKind::kArray: {
      const AnyList* list = v.Get<AnyList>();
      if (list == nullptr || !t.elem) return false;
      return std::all_of(list->begin(), list->end(), [&](const zs::Any& e) { return Matches(*t.elem, e); });
    }
    case OutputTypeKind::kMap: {
      const AnyMap* map = v.Get<AnyMap>();
      if (map == nullptr || !t.elem) return false;
      return std::all_of(map->begin(), map->end(), [&](const auto& kv) { return Matches(*t.elem, kv.second); });
    }
  }
  return false;
}

// Names the outermost kind only. A bad element deep inside a list is therefore reported as
// "expected array, got array".
std::string KindWord(const OutputType& t) {
  switch (t.kind) {
    case OutputTypeKind::kScalar: return t.scalar;
    case OutputTypeKind::kStruct:
    case OutputTypeKind::kObject: return "object";
    case OutputTypeKind::kArray: return "array";
    case OutputTypeKind::kMap: return "map";
    case OutputTypeKind::kAny: return "any";
  }
  return "unknown";
}

}  // namespace

std::optional<OutputType> ParseOutputType(const DataValue& decl) {
  switch (decl.kind) {
    case DataValue::Kind::kString: return ParseOutputTypeName(decl.text);
    case DataValue::Kind::kMap: return ParseOutputTypeMap(*decl.map);
    default: return std::nullopt;
  }
}

bool IsJSONInt(const zs::Any& v) {
  if (v.IsNil()) return false;
  if (IsJSONNumberText(v)) return ParseInt64(v.Get<zarvo::transport::JSONNumber>()->value);
  const zs::Kind k = v.Type()->kind;
  if (zs::IsInteger(k)) return true;
  // For a double, the lower bound is included and the upper one is not, because 2^63 itself does
  // not fit the signed type. The negated form of the test also turns away NaN, for which both
  // comparisons are false. Then 3.5 becomes 3, which converts back to 3.0 and differs, while 3.0
  // survives the round trip.
  if (const double* d = v.Get<double>()) {
    // The range test first: converting a float outside it is undefined.
    if (!(*d >= -9223372036854775808.0 && *d < 9223372036854775808.0)) return false;
    return static_cast<double>(static_cast<std::int64_t>(*d)) == *d;
  }
  if (const float* f = v.Get<float>()) {
    if (!(*f >= -2147483648.0F && *f < 2147483648.0F)) return false;
    return static_cast<float>(static_cast<std::int32_t>(*f)) == *f;
  }
  return false;
}

std::string JSONValueKind(const zs::Any& v) {
  if (v.IsNil()) return "null";
  if (IsNumber(v)) return "number";
  if (v.Is<std::string>()) return "string";
  if (v.Is<bool>()) return "bool";
  if (v.Is<AnyMap>()) return "object";
  if (v.Is<AnyList>()) return "array";
  return std::string(v.TypeName());
}

std::string ValidateContractValue(const OutputType& type, const zs::Any& value, std::string_view section) {
  if (Matches(type, value)) return {};
  return std::string(section) + "_type_mismatch";
}

std::string OutputMismatchMessage(std::string_view field, const OutputType& type, const zs::Any& value,
                                  std::string_view section) {
  return fmt::format("{}.{}: expected {}, got {}", section, field, KindWord(type), JSONValueKind(value));
}

// Yields nullopt for a section that is neither a table nor a text, as no branch then sets the
// result. Both accepted forms end up as a DataMap, so callers need not know how the contract was
// written.
std::optional<DataMap> ContractDeclMap(const cards::CardRecord& card, std::string_view section) {
  if (!card.Data) return std::nullopt;
  auto it = card.Data->find(section);
  if (it == card.Data->end()) return std::nullopt;
  std::optional<DataMap> out;
  if (it->second.kind == DataValue::Kind::kMap) {
    out = *it->second.map;
  } else if (it->second.kind == DataValue::Kind::kString) {
    zs::Any parsed;
    if (!zarvo::transport::UnmarshalJSON(it->second.text, parsed)) return std::nullopt;
    if (!parsed.Is<AnyMap>()) return std::nullopt;
    out = *FromJSONValue(parsed).map;
  }
  if (out && out->empty()) return std::nullopt;
  return out;
}

// Walks the contract and not the values, which is why undeclared values go unnoticed. Each field
// gives at most one issue, and absence is tested first: a missing field with a bad declaration is
// reported as missing only.
CardValidationErrors ValidateValuesAgainstContract(const DataMap& contract, const ContractValues& values,
                                                   std::string_view section) {
  CardValidationErrors out;
  const std::string sec(section);
  for (const auto& [name, decl] : contract) {  // byte order of the names
    const std::string field = sec + "." + name;
    auto v = values.find(name);
    if (v == values.end()) {
      out.push_back({sec + "_missing_field", field, fmt::format("{}: required field {} is missing", sec, Quote(name))});
      continue;
    }
    std::optional<OutputType> type = ParseOutputType(decl);
    if (!type) {
      out.push_back({sec + "_bad_contract", field,
                     fmt::format("{}: field {} has an unparseable type declaration", sec, Quote(name))});
      continue;
    }
    if (std::string code = ValidateContractValue(*type, v->second, section); !code.empty()) {
      out.push_back({std::move(code), field, OutputMismatchMessage(name, *type, v->second, section)});
    }
  }
  return out;
}

CardValidationErrors ValidateOutputsAgainstContract(const cards::CardRecord& card, const ContractValues& values) {
  std::optional<DataMap> contract = ContractDeclMap(card, kContractOutputs);
  return contract ? ValidateValuesAgainstContract(*contract, values, kContractOutputs) : CardValidationErrors{};
}

CardValidationErrors ValidateInputsAgainstContract(const cards::CardRecord& card, const ContractValues& values) {
  std::optional<DataMap> contract = ContractDeclMap(card, kContractInputs);
  return contract ? ValidateValuesAgainstContract(*contract, values, kContractInputs) : CardValidationErrors{};
}

}  // namespace quillnest::project
