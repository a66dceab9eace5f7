// The object-storage backend ("oss"): each store keeps its documents as
// objects in one bucket of an S3-compatible server, under its own key prefix.
//
// Object keys, with P the store prefix (Prefix without leading and trailing
// "/"; when empty, P and its "/" are left out), N a document name and S an
// append number written as 20 digits with leading zeros:
//   P/N.json                   the document's JSON text ("application/json")
//   P/N/S                      one appended record, its bytes unchanged
//   P/N.json.corrupt-<UTC>     an undecodable document, copied aside by Load
// So the subtree of N (its append records and the documents below it) is
// every key beginning P/N/.
//
// Every request has connect and whole-request limits. Keys are never sent
// in clear text to a host that is not loopback: a plain-http endpoint with a
// credential is refused unless it goes through an SSH tunnel.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/persist/persist.h"

namespace quillnest::persist::oss {

class S3Client;

inline constexpr std::string_view kBackend = "oss";

namespace msg {
inline constexpr std::string_view kNoEndpoint = "persist: oss backend requires endpoint (config.Endpoint)";
inline constexpr std::string_view kNoBucket = "persist: oss backend requires bucket (config.Database)";
inline constexpr std::string_view kEndpoint = "persist: oss endpoint {}: {}";
inline constexpr std::string_view kClearText =
    "persist: oss endpoint {}: refusing to send credentials over plain http to a host that is not loopback "
    "(use https or a tunnel)";
inline constexpr std::string_view kClient = "persist: oss client: {}";
inline constexpr std::string_view kSave = "persist: oss save {}: {}";
inline constexpr std::string_view kLoad = "persist: oss load {}: {}";
inline constexpr std::string_view kDecode = "persist: oss decode {}: {}";
inline constexpr std::string_view kDecodeBackedUp = "persist: oss decode {}: {} (corrupt object backed up to {})";
inline constexpr std::string_view kDelete = "persist: oss delete {}: {}";
inline constexpr std::string_view kCascadeList = "persist: oss cascade list {}: {}";
inline constexpr std::string_view kCascadeDelete = "persist: oss cascade delete {}: {}";
inline constexpr std::string_view kList = "persist: oss list {}: {}";
inline constexpr std::string_view kAppend = "persist: oss append {}: {}";
inline constexpr std::string_view kAppendScan = "persist: oss append scan {}: {}";
}  // namespace msg

// The parsed endpoint setting.
struct OSSEndpoint {
  std::string Host;  // without square brackets
  std::string Port;  // empty when the setting names none
  bool Secure = true;

  // "host:port" to connect to: the port defaults to 443 (secure) or 80, and
  // an IPv6 host is bracketed.
  std::string DialTarget() const;
  friend bool operator==(const OSSEndpoint&, const OSSEndpoint&) = default;
};

// "https://h:p" and "http://h:p" (lower-case prefixes only) choose TLS or
// not; without a prefix TLS is on. Anything from the first "/" after the
// authority is ignored.
zarvo::base::Result<OSSEndpoint> ParseOSSEndpoint(std::string_view setting);

class OSSPersist final : public Persist, public Lister, public Appender {
 public:
  OSSPersist(std::unique_ptr<S3Client> client, std::string bucket, std::string prefix);
  ~OSSPersist() override;

  using Persist::Load;
  using Persist::Save;
  Status Save(std::string_view name, ConstValueRef value) override;
  Status Load(std::string_view name, ValueRef target) override;
  Status Delete(std::string_view name) override;
  Result<std::vector<std::string>> List(std::string_view prefix) override;
  Status Append(std::string_view name, std::string_view data) override;

  // The key of parts joined by "/" below the store prefix (empty parts left out).
  std::string Key(std::initializer_list<std::string_view> parts) const;
  std::string DocKey(std::string_view name) const;
  // Where the append records and the subtree of the name begin.
  std::string AppendPrefix(std::string_view name) const;

 private:
  Result<std::int64_t> NextSeq(std::string_view name);
  Result<std::int64_t> MaxSeq(std::string_view name);

  const std::unique_ptr<S3Client> client_;
  const std::string bucket_;
  const std::string prefix_;

  std::mutex app_mu_;
  std::map<std::string, std::int64_t, std::less<>> app_seq_;  // guarded by app_mu_: last number handed out
};

// The factory registered as "oss". Opening makes no request to the server.
Result<std::shared_ptr<Persist>> NewOSSPersist(const PersistConfig& config);

// Registers the factory under kBackend; later calls do nothing.
void Register();

}  // namespace quillnest::persist::oss
