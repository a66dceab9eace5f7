// The document-database backend ("mongo"): each store keeps its documents in
// a MongoDB database, one collection per store.
//
// Layout: database = Database, or "quillnest" when empty; the documents of a
// store with prefix P live in collection P (slashes and all) as
//   { _id: <name exactly as given>, value: <the document's JSON text> }
// and its appended records in collection P + "_append" as
//   { _id: <assigned by the driver>, name: <name>, data: <bytes, binary subtype 0> }.
// The subtree of a name N is every name beginning N + "/"; Delete and List
// select it with an anchored, escaped regular expression.
//
// Credentials go to the driver as separate settings, never spliced into a
// connection string; TLS is on unless the endpoint is loopback or the
// connection runs through an SSH tunnel. The client pool is safe for use
// from many threads; the store has no locks of its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/persist/persist.h"
#include "pkg/persist/resolvers.h"

namespace quillnest::persist::mongo {

inline constexpr std::string_view kBackend = "mongo";
inline constexpr std::string_view kDefaultDatabase = "quillnest";

namespace msg {
inline constexpr std::string_view kNoPrefix = "persist: mongo backend requires a non-empty Prefix";
inline constexpr std::string_view kNoEndpoint = "persist: mongo backend requires an Endpoint (host:port)";
inline constexpr std::string_view kPrefix = "persist: mongo Prefix {}: {}";
inline constexpr std::string_view kNotHostPort = "not host:port (use host:port, not a URL): {}";
inline constexpr std::string_view kEmptyHost = "empty host";
inline constexpr std::string_view kEndpoint = "persist: mongo Endpoint {}: {}";
inline constexpr std::string_view kDialAddr = "persist: mongo dial addr {}: {}";
inline constexpr std::string_view kConnect = "persist: mongo connect: {}";
inline constexpr std::string_view kPing = "persist: mongo ping {}: {}";
inline constexpr std::string_view kEncode = "persist: encode: {}";
inline constexpr std::string_view kUpsert = "persist: mongo upsert {}: {}";
inline constexpr std::string_view kLoad = "persist: mongo load {}: {}";
inline constexpr std::string_view kDecode = "persist: decode {}: {}";
inline constexpr std::string_view kDelete = "persist: mongo delete {}: {}";
inline constexpr std::string_view kDeleteAppend = "persist: mongo delete append {}: {}";
inline constexpr std::string_view kList = "persist: mongo list {}: {}";
inline constexpr std::string_view kListDecode = "persist: mongo list decode: {}";
inline constexpr std::string_view kListCursor = "persist: mongo list cursor: {}";
inline constexpr std::string_view kAppend = "persist: mongo append {}: {}";

// Collection-name rules.
inline constexpr std::string_view kCollEmpty = "collection name must not be empty";
inline constexpr std::string_view kCollNul = "collection name must not contain a NUL byte";
inline constexpr std::string_view kCollDollar = "collection name must not contain '$'";
inline constexpr std::string_view kCollSystem = "collection name must not start with 'system.'";
inline constexpr std::string_view kCollTooLong = "collection name too long ({} bytes)";
}  // namespace msg

zarvo::base::Status ValidateCollectionName(std::string_view name);
// The anchored pattern selecting the names below `name` ("^" for "").
std::string SubtreeRegex(std::string_view name);

// Host and port of "host:port" (an IPv6 host in brackets), with the
// standard library's rules and messages.
struct HostPort {
  std::string host;
  std::string port;
};
zarvo::base::Result<HostPort> SplitHostPort(std::string_view hostport);
// Host and port joined again, an IPv6 host bracketed.
std::string JoinHostPort(std::string_view host, std::string_view port);

// Where and how a store connects, decided from its settings alone.
struct DialPlan {
  HostPort addr;  // the seed address (a tunnel's local end when tunnelled)
  bool tls = true;
};
// Opening steps 1 to 8: checks the settings, resolves the credential and the
// tunnel. The credential is returned through *cred when given.
zarvo::base::Result<DialPlan> PlanDial(const PersistConfig& config, Credential* cred = nullptr);

// The factory registered as "mongo": connects and pings the server.
Result<std::shared_ptr<Persist>> NewMongoPersist(const PersistConfig& config);

// Registers the factory under kBackend; later calls do nothing.
void Register();

}  // namespace quillnest::persist::mongo
