// The two process-wide hooks through which a network backend turns a saved
// reference into something it can use: a credential reference into a
// credential (installed by the data-store manager) and a tunnel reference
// into the local address of a port forward (installed by the SSH manager).
//
// Each slot has its own reader-writer lock, held only to read or replace the
// function, never while the resolver runs, so a slow resolver blocks nobody.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::persist {

// What a credential reference resolves to; each backend reads what it needs.
struct Credential {
  std::string Username{};
  std::string Password{};
  std::string AccessKey{};
  std::string Secret{};
  std::string Token{};
  friend bool operator==(const Credential&, const Credential&) = default;
};

using CredentialResolver = std::function<zarvo::base::Result<Credential>(std::string_view ref)>;
// (reference, target "host:port") -> local "host:port" that reaches the target.
using TunnelResolver = std::function<zarvo::base::Result<std::string>(std::string_view ref, std::string_view target)>;

// Install (replacing any earlier one). An empty function uninstalls.
void SetCredentialResolver(CredentialResolver resolver);
void SetTunnelResolver(TunnelResolver resolver);

// An empty ref gives an empty credential without consulting the resolver.
zarvo::base::Result<Credential> ResolveCredential(std::string_view ref);
// An empty ref gives an empty address; otherwise the address to dial in place
// of the target.
zarvo::base::Result<std::string> ResolveTunnel(std::string_view ref, std::string_view target);

}  // namespace quillnest::persist
