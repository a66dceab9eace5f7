// The etcd document backend (registry name "etcd"): each store keeps its
// documents, append records and append counters as keys of an etcd cluster
// (version 3 key-value interface, spoken through its JSON gateway) below its
// namespace ns (BackendNamespace: Database and Prefix).
//
// Key layout (parts joined as shown; no key carries a lease):
//   "/" + ns + "/d/" + name              the document's JSON encoding
//   "/" + ns + "/s/" + name              the name's append counter: the last
//                                        sequence number used, in decimal
//   "/" + ns + "/a/" + name + "/" + seq  one append record, seq as 20 digits
//                                        with leading zeros (key order is
//                                        number order)
// An append reads the counter and commits counter and record in one
// transaction on condition that the counter is unchanged; a lost race is
// retried, at most kAppendAttempts times in all.
//
// Stores that reach one endpoint with the same TLS choice, credential and
// tunnel share one client, counted by reference and closed with the last
// store. A process-wide mutex (not the Redis backend's) guards the table of
// clients and their counts; it is held while a new client asks the endpoint
// for its status.
//
// Every request has a 10-second deadline and connecting one of 5 seconds;
// a credential is sent only over TLS or to a host on this machine.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/persist/net.h"
#include "pkg/persist/persist.h"

namespace quillnest::persist::etcd {

inline constexpr std::string_view kBackend = "etcd";
inline constexpr std::chrono::seconds kDialTimeout{5};
inline constexpr std::chrono::seconds kRequestTimeout{10};
inline constexpr int kAppendAttempts = 64;

// How the client reaches the cluster.
struct ClientConfig {
  std::vector<std::string> endpoints;  // one host:port
  std::chrono::milliseconds dial_timeout = kDialTimeout;
  std::optional<TLSSettings> tls;
  // Through a tunnel with TLS: the cluster's own host:port, which its
  // certificate names (the endpoint is then the tunnel's local end).
  std::string tls_target;
  std::string username;
  std::string password;
};

// Endpoint "host:port", "http://host:port" (no TLS) or "https://host:port"
// (TLS), the tunnel's local address in place of the endpoint's, and the
// credential.
Result<ClientConfig> EtcdClientConfig(const PersistConfig& config);

class Client;  // a client of the cluster's JSON gateway (etcd_persist.cpp)

class EtcdPersist final : public Persist, public Lister, public Appender, public Closer {
 public:
  struct Handle;  // a shared client and its count of stores

  EtcdPersist(std::shared_ptr<Handle> h, std::string key, std::string ns);
  ~EtcdPersist() override;

  using Persist::Load;
  using Persist::Save;
  // Removes the document, its counter, and every document and append record
  // below the name, in one transaction.
  Status Delete(std::string_view name) override;
  Status Load(std::string_view name, ValueRef target) override;
  Status Save(std::string_view name, ConstValueRef value) override;
  // Names at any depth below the prefix, in ascending byte order.
  Result<std::vector<std::string>> List(std::string_view prefix) override;
  Status Append(std::string_view name, std::string_view data) override;
  // Gives the client back; the last store using it closes it. Later calls
  // on this store fail. Closing twice does nothing.
  Status Close() override;

  const std::string& ns() const { return ns_; }
  bool SharesClientWith(const EtcdPersist& other) const { return h_ == other.h_; }

 private:
  Client* client() const;  // nullptr once this store is closed

  std::shared_ptr<Handle> h_;
  const std::string key_;  // never shown: it holds the credential
  const std::string ns_;
  std::atomic<bool> closed_{false};
};

// The registry's factory.
Result<std::shared_ptr<Persist>> NewEtcdPersist(const PersistConfig& config);

// Registers NewEtcdPersist under kBackend; later calls do nothing.
void Register();

// How many shared clients are open in this process.
std::size_t OpenClientCount();

// A record's sequence number as its key suffix: 20 digits, leading zeros.
std::string SeqSuffix(std::uint64_t seq);

}  // namespace quillnest::persist::etcd
