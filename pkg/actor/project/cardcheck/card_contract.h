// Task-card contracts: the `inputs` and `outputs` data sections map field
// names to type specs (a scalar name, a catalogue record name, or a mapping
// with `type` and `schema` or `of`, nesting without limit). This checks that
// a contract is well formed; the workflow code checks values against it.
#pragma once

#include <string>
#include <string_view>

#include "pkg/actor/project/cardcheck/card_validation.h"
#include "pkg/cards/fwd.h"

namespace quillnest::project {

// The errors of the "inputs" section, then those of "outputs".
CardValidationErrors ValidateCardContract(const cards::CardRecord& card);
// The error code of one type spec, "" when it is valid.
std::string ResolveTypeSpec(const cards::DataValue& spec);
// A record name of the domain catalogue (exact, case-sensitive).
bool KnownStructName(std::string_view name);
// The default text form of a data value: a text as it is, a list as
// "[a b]", a mapping as "map[k:v ...]" in ascending key order.
std::string FormatDataValue(const cards::DataValue& value);

}  // namespace quillnest::project
