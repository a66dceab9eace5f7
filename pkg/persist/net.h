// Helpers the network backends share: whether an endpoint is on this machine
// (no TLS needed), the TLS choice for a store, and the key under which
// backends that share one client per connection find it, the namespace a
// store's keys live under, and the rule that keeps passwords off the wire
// in clear text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/persist/persist.h"

namespace quillnest::persist {

// True when the endpoint's host is "localhost" or a loopback address
// (127.0.0.0/8, ::1). Accepts "host:port", a bare host, or a URL with
// scheme, user information, port and path.
bool IsLoopbackEndpoint(std::string_view endpoint);

// The TLS a network connection must use: at least TLS 1.2 with the
// platform's default certificate verification.
struct TLSSettings {
  std::string min_version = "1.2";
  bool verify_peer = true;
  friend bool operator==(const TLSSettings&, const TLSSettings&) = default;
};

// No TLS through a tunnel (the SSH connection protects it) or to a loopback
// endpoint; TLS otherwise.
std::optional<TLSSettings> BackendTLSFor(std::string_view endpoint, std::string_view tunnel_ref);
std::optional<TLSSettings> TLSConfigFor(const PersistConfig& config);

std::string_view BoolString(bool b);

// "<trimmed endpoint>|tls=<0|1>|cred=<identity>|tun=<tunnel ref>": stores
// whose keys are equal share one client.
std::string NetHandleKey(std::string_view credential_identity, bool tls, const PersistConfig& config);

// The namespace a network store's keys live under: Database and Prefix
// joined by "/" (either alone when the other is empty). Both take part so
// that stores of different services on one database never share keys.
std::string BackendNamespace(const PersistConfig& config);

// Refuses to send a credential without TLS to a host that is not on this
// machine (a tunnel's local end counts as this machine): anyone on the path
// could read it. `backend` names the backend in the message.
zarvo::base::Status CheckCredentialTransport(std::string_view backend, std::string_view address, bool tls,
                                             bool has_credential);

}  // namespace quillnest::persist
