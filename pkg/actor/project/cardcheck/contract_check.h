// Checking values against a card's contract: the `outputs` section names
// what a worker must produce for a task card, the `inputs` section what a
// caller must supply to a workflow template. Each section maps a field name
// to a type declaration; every declared field is required, undeclared
// values are ignored. Nothing here fails: an unreadable section is no
// contract and an unparseable declaration is an issue of its own.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/actor/project/cardcheck/card_validation.h"
#include "pkg/cards/cardstore_data.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::project {

// A values table as a call's JSON body decodes it: texts, booleans, numbers
// (floats, integers or their literal text), lists, tables and null.
using ContractValues = std::map<std::string, zarvo::schema::Any>;

inline constexpr std::string_view kContractOutputs = "outputs";
inline constexpr std::string_view kContractInputs = "inputs";

enum class OutputTypeKind { kScalar, kStruct, kArray, kMap, kObject, kAny };

// A parsed type declaration.
struct OutputType {
  OutputTypeKind kind = OutputTypeKind::kAny;
  std::string scalar;                      // kScalar: the lower-case scalar name
  std::shared_ptr<const OutputType> elem;  // kArray, kMap: the element type
};

// The issues of `values` against the card's `inputs` contract: codes and
// messages begin with "inputs"; none when the card declares no inputs.
// Fields are checked in byte order of their names, so the first issue is
// the same on every call.
CardValidationErrors ValidateInputsAgainstContract(const cards::CardRecord& card, const ContractValues& values);
// The same for the `outputs` contract.
CardValidationErrors ValidateOutputsAgainstContract(const cards::CardRecord& card, const ContractValues& values);

// The contract of a section of the card's data block: a table as it is, or
// a text holding a JSON object. Absent, unreadable or empty: no contract.
std::optional<cards::DataMap> ContractDeclMap(const cards::CardRecord& card, std::string_view section);
CardValidationErrors ValidateValuesAgainstContract(const cards::DataMap& contract, const ContractValues& values,
                                                   std::string_view section);

// A declaration in its name form (a text) or its table form (`type`,
// `schema`, `of`); nullopt when it does not parse.
std::optional<OutputType> ParseOutputType(const cards::DataValue& decl);
// "" when `value` matches, else the section's "_type_mismatch" code.
std::string ValidateContractValue(const OutputType& type, const zarvo::schema::Any& value, std::string_view section);
std::string OutputMismatchMessage(std::string_view field, const OutputType& type, const zarvo::schema::Any& value,
                                  std::string_view section);

// An integer of any width, a float holding a whole number that fits its
// signed integer width, or a number literal that reads as a 64-bit integer.
bool IsJSONInt(const zarvo::schema::Any& value);
// "null", "number", "string", "bool", "object", "array", or the value's
// native type name.
std::string JSONValueKind(const zarvo::schema::Any& value);

}  // namespace quillnest::project
