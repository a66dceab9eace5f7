// The text forms of the values that edit commands and parameters carry:
// flags, integers, floats, and the shortest decimal text of a float. The
// parse errors read as the refusal texts callers see.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::puppeteditor::edit {

// 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False; anything else
// is an error.
zarvo::base::Result<bool> ParseBool(std::string_view s);

// A decimal integer: optional sign, digits, nothing else (no blanks).
zarvo::base::Result<std::int32_t> ParseInt32(std::string_view s);
zarvo::base::Result<std::int64_t> ParseInt64(std::string_view s);

// A 64-bit float in decimal or hexadecimal ("0x1p-2") notation, or an
// infinity or NaN spelled in any letter case; no blanks.
zarvo::base::Result<double> ParseFloat64(std::string_view s);

// The shortest decimal text that reads back as the same value, in the
// exponent form ("2e+06", "1e-05") when the decimal exponent is below -4
// or at least 6, the plain form otherwise.
std::string FormatFloat32(float value);
std::string FormatFloat64(double value);

}  // namespace quillnest::puppeteditor::edit
