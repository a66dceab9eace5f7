// Fitting a model's tool input to the tool's input schema: member names
// matched to the schema's properties regardless of letter case and "_",
// and strings that hold a value of the property's type turned into that
// value. Whatever cannot be fitted stays as the model wrote it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zarvo/base/error.h"

namespace quillnest::agent {

// The input unchanged when nothing can or need be done; a rewritten input
// (members in sorted order) otherwise; the input with the error when the
// result could not be written.
std::pair<std::string, std::optional<zarvo::base::Error>> NormalizeToolInputKeys(std::string_view input,
                                                                                 std::string_view schema);
// One member value (JSON text) coerced to a type word; whether it changed.
std::pair<std::string, bool> CoerceScalarType(std::string_view value, std::string_view type);
// True when the first character that is not white space is "[".
bool IsJSONArray(std::string_view text);

}  // namespace quillnest::agent
