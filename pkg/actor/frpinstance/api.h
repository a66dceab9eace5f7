// What other code may use of the reverse-tunnel instance: its type and
// calls, the configuration check, the gateway port its web proxy publishes
// and the relay probe.
#pragma once

#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::domain {
struct FrpInstanceConfig;
}  // namespace quillnest::domain

namespace quillnest::frpinstance {

inline constexpr std::string_view kActorType = "frpinstance";

inline constexpr std::string_view kCallStatus = "frpinstance.status";
inline constexpr std::string_view kCallConfigure = "frpinstance.configure";

// The client version every instance reports.
inline constexpr std::string_view kFrpVersion = "v0.67.0";

// The first fault of a configuration (relay address, port proxies, the web
// proxy when enabled); the name and the presence of proxies are not checked.
zarvo::base::Status ValidateConfig(const domain::FrpInstanceConfig& cfg);
// The local gateway's port: QUILLNEST_GATEWAY_ADDR, else the gateway_addr
// setting, else 18080.
int GatewayLocalPort();
// Whether the relay at `addr` needs plain (not multiplexed) connections;
// an error when it could not be classified. Takes at most about six seconds.
zarvo::base::Result<bool> DetectServerCompatibility(const std::string& addr, const std::string& token, bool tls);

}  // namespace quillnest::frpinstance
