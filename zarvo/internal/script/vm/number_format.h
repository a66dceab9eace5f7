// How script numbers print when they become text (string concatenation):
// the shortest decimal digits that read back as the same number, in plain
// form while the decimal exponent lies in -4..5 and in exponent form outside
// it (1e+06, 1.5e-07: a sign and at least two exponent digits). Infinities
// and NaN print as "+Inf", "-Inf" and "NaN".
#pragma once

#include <string>

namespace zarvo::internal::script::vm {

// Shortest digits for a 64-bit double.
std::string FormatNumber(double d);
// Shortest digits for a single-precision number (those that read back as the
// same float32, not as the same double).
std::string FormatNumber(float f);

}  // namespace zarvo::internal::script::vm
