// What other code may use of the cookie bridge: its service name, call ids
// and the default listen address. The records are the catalogue's
// (pkg/domain/gen/cookiebridge.h).
#pragma once

#include <string_view>

namespace quillnest::cookiebridge {

inline constexpr std::string_view kServiceName = "cookiebridge";
inline constexpr std::string_view kActorType = "cookiebridge";
inline constexpr std::string_view kStorePrefix = "cookiebridge";
inline constexpr std::string_view kDefaultAddr = "127.0.0.1:47613";

inline constexpr std::string_view kCallPairingInfo = "cookiebridge.pairing_info";
inline constexpr std::string_view kCallRegenToken = "cookiebridge.regen_token";

}  // namespace quillnest::cookiebridge
