// What other code may use of the reverse-tunnel instance: its type and calls.
#pragma once

#include <string_view>

namespace quillnest::frpinstance {

inline constexpr std::string_view kActorType = "frpinstance";

inline constexpr std::string_view kCallStatus = "frpinstance.status";
inline constexpr std::string_view kCallConfigure = "frpinstance.configure";

// The client version every instance reports.
inline constexpr std::string_view kFrpVersion = "v0.67.0";

}  // namespace quillnest::frpinstance
