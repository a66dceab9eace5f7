// The WebDAV backend ("webdav"): each store keeps its documents as files in
// the collection tree of a WebDAV server, below the endpoint collection.
//
// Paths, relative to the endpoint URL, with R the store root ("/" followed by
// the non-empty ones of Database and Prefix, each trimmed of "/", joined by
// "/"; just "/" when both are empty) and C the cleaned name:
//   R/C.json                 the document
//   R/C.json.tmp             a save under way: written, then moved over R/C.json
//   R/C.json.corrupt-<UTC>   an undecodable document, moved aside by Load
//   R/C/                     the collection of the documents below C, which
//                            also holds C's append records 00000001.part, ...
//
// Saves are atomic through the temporary file and a server-side MOVE; a
// server that refuses moves (403, 405, 412, 501) switches the store to
// writing documents in place for the rest of its life.
//
// Every request has connect and whole-request limits. Credentials never
// travel in clear text to a host that is not loopback: a plain-http
// endpoint with a credential is refused unless it goes through a tunnel.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/persist/persist.h"

namespace quillnest::persist::webdav {

class DavClient;

inline constexpr std::string_view kBackend = "webdav";

namespace msg {
inline constexpr std::string_view kNoEndpoint = "persist: webdav requires an Endpoint (the DAV collection URL)";
inline constexpr std::string_view kParseEndpoint = "persist: webdav parse endpoint {}: {}";
inline constexpr std::string_view kScheme = "persist: webdav endpoint scheme must be http or https, got {}";
inline constexpr std::string_view kNoHost = "persist: webdav endpoint must include a host";
inline constexpr std::string_view kClearText =
    "persist: webdav endpoint {}: refusing to send credentials over plain http to a host that is not loopback "
    "(use https or a tunnel)";
inline constexpr std::string_view kBackslash = "persist: name must use forward slashes: {}";
inline constexpr std::string_view kMkdir = "persist: webdav mkdir {}: {}";
inline constexpr std::string_view kWrite = "persist: webdav write {}: {}";
inline constexpr std::string_view kEncode = "persist: encode: {}";
inline constexpr std::string_view kRename = "persist: webdav rename {}: {}";
inline constexpr std::string_view kRead = "persist: webdav read {}: {}";
inline constexpr std::string_view kDecode = "persist: decode: {}";
inline constexpr std::string_view kDecodeBackedUp = "persist: decode: {} (corrupt document backed up to {})";
inline constexpr std::string_view kDelete = "persist: webdav delete {}: {}";
inline constexpr std::string_view kList = "persist: webdav list {}: {}";
inline constexpr std::string_view kAppendScan = "persist: webdav append scan {}: {}";
inline constexpr std::string_view kAppend = "persist: webdav append {} seq {}: {}";
inline constexpr std::string_view kBearerRejected = "webdav: bearer token rejected (401)";
}  // namespace msg

// The HTTP status a failed WebDAV request was answered with, when it was.
std::optional<long> WebDAVStatus(const zarvo::base::Error& err);
bool IsWebDAVStatus(const zarvo::base::Error& err, long status);
// The server refuses moves: 403, 405, 412 or 501.
bool IsMoveUnsupported(const zarvo::base::Error& err);

// The store root R of a configuration.
std::string WebDAVRoot(const PersistConfig& config);
// The name rules, no backslashes, then lexical cleaning ("a//b/" is "a/b").
zarvo::base::Result<std::string> CleanDocName(std::string_view name);
// The record number of an append file name ("00000012.part" is 12).
std::optional<std::uint64_t> ParseSeq(std::string_view file_name);

class WebDAVPersist final : public Persist, public Lister, public Appender {
 public:
  WebDAVPersist(std::unique_ptr<DavClient> client, std::string root);
  ~WebDAVPersist() override;

  using Persist::Load;
  using Persist::Save;
  Status Save(std::string_view name, ConstValueRef value) override;
  Status Load(std::string_view name, ValueRef target) override;
  Status Delete(std::string_view name) override;
  Result<std::vector<std::string>> List(std::string_view prefix) override;
  Status Append(std::string_view name, std::string_view data) override;

  const std::string& root() const { return root_; }
  // A path below the root: R "/" path, or "/" path when R is "/".
  std::string Abs(std::string_view path) const;
  Result<std::string> DocPath(std::string_view name) const;
  bool WritesInPlace() const { return write_in_place_.load(); }

 private:
  Status MkdirAll(std::string_view dir);
  Status Write(const std::string& path, std::string_view bytes);
  Status CascadeDelete(const std::string& path);
  // Files and collections below a collection, depth first in the server's
  // order; a missing collection has nothing below it.
  Status Walk(const std::string& dir, std::vector<std::string>& files, std::vector<std::string>& dirs);

  const std::unique_ptr<DavClient> client_;
  const std::string root_;
  std::atomic<bool> write_in_place_{false};  // set for good once a move is refused
  std::mutex append_mu_;                     // held for a whole append: scan, number, upload
};

// The factory registered as "webdav". Opening makes no request to the server.
Result<std::shared_ptr<Persist>> NewWebDAVPersist(const PersistConfig& config);

// Registers the factory under kBackend; later calls do nothing.
void Register();

}  // namespace quillnest::persist::webdav
