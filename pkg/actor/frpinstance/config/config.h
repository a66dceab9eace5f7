// What a tunnel instance's configuration must hold before a client is built
// from it, the local gateway's port that the web proxy publishes, and how
// the client library's log lines map to log levels.
#pragma once

#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::domain {
struct FrpInstanceConfig;
}

namespace quillnest::frpinstance::config {

// Port proxies and a tcp web proxy open ports 1 to 65535.
inline constexpr int kMinPort = 1;
inline constexpr int kMaxPort = 65535;
// The gateway's port when neither the environment nor the settings give one.
inline constexpr int kDefaultGatewayPort = 18080;

// Checks the relay address, the port proxies in order and, when enabled,
// the web proxy; returns the first fault. The instance's name and the
// presence of any proxy are not checked here.
zarvo::base::Status ValidateConfig(const domain::FrpInstanceConfig& cfg);

// The local gateway's port: QUILLNEST_GATEWAY_ADDR, else the gateway_addr
// setting; 18080 when the chosen text has no usable port.
int GatewayLocalPort();
// The same rule over given texts.
int GatewayPortFrom(std::string_view env_value, std::string_view setting);

enum class LogLevel { kDebug, kInfo, kWarn, kError };

struct LogLine {
  LogLevel level = LogLevel::kInfo;
  std::string message;
};

// One line of the client library's log: "<time> [W] message" gives the
// message at the bracketed level when the "] " stands within the first 30
// characters; any other line is kept whole at info level. Trailing line
// feeds are dropped.
LogLine ParseLogLine(std::string_view line);

}  // namespace quillnest::frpinstance::config
