// The address guard: which addresses a fetch the program makes for someone
// else (a page an agent asked for, an address a plug-in or a provider's
// answer named) may reach. Local, private and this machine's own addresses
// are refused, in every spelling an address can take, unless the guard was
// told to allow an exact one (tests that serve pages on loopback).
//
// Stateless and safe from any thread; the machine's own addresses are read
// afresh at each check.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarvo/base/error.h"

struct sockaddr;

namespace quillnest::netguard {

// The code of CheckHost's failure for a host that has no address.
inline constexpr std::string_view kCodeNoAddress = "netguard.no_address";

// Refuses the local and private addresses (IsLocalAddress) and this
// machine's own (IsOwnAddress), and any text that is no address, unless
// listed in `allowed` (exact address texts, "127.0.0.1" or "::1").
class AddressGuard {
 public:
  explicit AddressGuard(std::vector<std::string> allowed = {}) : allowed_(std::move(allowed)) {}
  // Success for an address a fetch may reach; the error names the address.
  zarvo::base::Status Check(std::string_view address) const;
  // Check, of the address a socket is about to connect to (IPv4 or IPv6;
  // any other family is refused).
  zarvo::base::Status CheckSocket(const sockaddr* address) const;

 private:
  std::vector<std::string> allowed_;
};

// Whether an address text is one no outside page may send a fetch to:
// loopback, link-local, unspecified ("this network", 0.0.0.0/8), the
// private ranges 10/8, 172.16/12, 192.168/16, the shared 100.64/10, the
// unique-local fc00::/7 and site-local fec0::/10, and the IPv4-mapped,
// IPv4-compatible, NAT64 (64:ff9b::/96) and 6to4 (2002::/16) forms of the
// IPv4 ones. False for a text that is no address.
bool IsLocalAddress(std::string_view address);

// Whether an address text names one of this machine's interfaces, as they
// are now (an IPv4-mapped form counts as its IPv4 address).
bool IsOwnAddress(std::string_view address);

// Resolves `host` (a name, or an address text; IPv6 without brackets) and
// checks every address it has: the first refused one fails the host, so a
// name with one local address among public ones is refused, and a name that
// resolves to no address is refused too. Answers the addresses, each once,
// in the resolver's order. A name that resolves to nothing fails with the
// code kCodeNoAddress, a refused address without it.
zarvo::base::Result<std::vector<std::string>> CheckHost(std::string_view host, const AddressGuard& guard);

// A URL's host as resolved and checked.
struct Screened {
  std::string host;                    // without IPv6 brackets
  std::string port;                    // the scheme's default when the URL names none
  std::vector<std::string> addresses;  // every address the host resolved to, each once
  bool literal = false;                // the host is written as an address
};

// CheckHost of the host of `url`, parsed by the same rules as the HTTP
// client's.
zarvo::base::Result<Screened> Screen(std::string_view url, const AddressGuard& guard);

// Whether both URLs parse with the same scheme, host and port (the
// scheme's default when none is written): a download that stays on the
// origin of an endpoint an administrator configured needs no guard.
bool SameOrigin(std::string_view a, std::string_view b);

// Screen, for code that reaches the address by other means (a browser
// window, another HTTP client): it cannot follow the connection itself, so
// it checks just before each request.
zarvo::base::Status CheckURL(std::string_view url, const AddressGuard& guard);

}  // namespace quillnest::netguard
