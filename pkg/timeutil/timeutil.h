// Reading and rewriting the timestamps that cards and filters carry as
// text: RFC 3339 with or without a zone (a zoneless one is local time),
// shown back in the machine's local time zone.
#pragma once

#include <string>
#include <string_view>

#include "zarvo/base/error.h"
#include "zarvo/base/time.h"

namespace quillnest::timeutil {

// A zoned timestamp rewritten as the same instant in the local time zone
// ("2024-05-06T15:08:09.12+08:00": the fraction only as far as it has
// non-zero digits, "Z" for a zero offset). Empty text and text that is no
// zoned timestamp come back unchanged.
std::string ToLocalISO(std::string_view text);

// Surrounding white space is ignored. Accepts a zoned timestamp
// ("2024-05-06T07:08:09Z", "...+08:00", with an optional fraction) or a
// local one ("2024-05-06T07:08:09", "...09.5"), read in the local time zone.
// Dates without a time, a space for the "T", and empty text are errors.
zarvo::base::Result<zarvo::base::Time> ParseFlexible(std::string_view text);

}  // namespace quillnest::timeutil
