// What an address given to the agent's browser tools reaches, read from
// its text before anything opens it: a file (a file address, or a path the
// tool resolves under the project root), or a host. A host on this machine
// or its local network is refused, in every mode, as the web fetch refuses
// it: loopback, link-local, unspecified, private (10/8, 172.16/12,
// 192.168/16, 100.64/10, fc00::/7), the machine's own interface addresses,
// IPv4 in any numeric spelling a browser accepts ("127.1", "0x7f.1",
// "2130706433") and embedded in IPv6 (mapped, compatible, NAT64, 6to4),
// "localhost" names, and any other name that resolves to such an address
// (this machine's own host name among them): a name is resolved and every
// address it has is checked, as the fetch checks them. What cannot be read
// for certain (an address that does not parse, a name outside ASCII or one
// that resolves to nothing, a scheme other than http, https, file and
// about) is refused too; only an address without a scheme whose first part
// resolves to nothing is read as the relative path it then is.
//
// The browser resolves the name again when it opens the page: it cannot be
// held to the addresses checked here, so a name whose answer changes in
// between is not caught.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillnest::agent::tools {

inline constexpr std::string_view kFmtAddressLocal = "address {} is on this machine or its local network";
inline constexpr std::string_view kFmtAddressUnchecked = "address {} cannot be checked";
inline constexpr std::string_view kFmtAddressScheme = "address {} uses a scheme the browser tools do not open";

struct BrowserReach {
  std::optional<std::string> refused;  // why it may not be opened
  bool names_file = false;
  // When it names a file: its path, decoded (relative ones under the
  // project root); nullopt when where it leads cannot be told.
  std::optional<std::string> file;
};

BrowserReach ReadBrowserAddress(std::string_view text);

// Whether a host as a URL writes it (a name, an IPv4 number in any form,
// "[IPv6]") is this machine or its local network, a name by what it
// resolves to; true also when it cannot be read for certain (a name that
// resolves to nothing among them).
bool IsLocalHost(std::string_view host);
bool IsLocalIPv4(std::uint32_t address);
bool IsLocalIPv6(std::span<const std::uint8_t, 16> address);

}  // namespace quillnest::agent::tools
