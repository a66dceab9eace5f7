// Which names carry a secret, and the masking of their values inside JSON
// text. Diagnostics, logs and stored records hold requests as JSON (a tool
// server's environment and headers, pairing tokens, passwords); whatever
// shows such text to a person or another program masks these values first.
#pragma once

#include <string>
#include <string_view>

namespace quillnest::util {

// What a masked value becomes.
inline constexpr std::string_view kRedacted = "[redacted]";

// True when `name`, upper-cased, contains "KEY", "PASSWORD", "SECRET",
// "TOKEN", "CREDENTIAL" or "APIKEY", or begins with "QUILLNEST_" or "DSH_".
bool IsSensitiveName(std::string_view name);

// `text` with the value of every JSON object member whose name is
// sensitive replaced by the string "[redacted]", wherever such a member
// stands: the text need not be JSON as a whole (a panic report holds a
// request among plain lines), members of nested objects and arrays are
// masked too, and a member whose value is an object or array loses it
// whole. Everything else is kept byte for byte.
std::string RedactSensitiveJSON(std::string_view text);

}  // namespace quillnest::util
