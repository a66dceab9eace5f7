// The contract between the data-store client and its backends: what a
// dialer knows of a profile, and the operations every open connection
// answers. Each store kind's connection implements `Conn`; a SQL
// connection also `Describer`.
//
// Object stores also implement `ObjectStorage`.
//
// Every operation but Close takes a context whose deadline the caller sets
// and ends with an error when it ends. A connection may serve several
// operations at once and may be closed while one runs (that operation then
// fails); errors reach the user unchanged, so their texts are the
// backend's own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/domain/gen/dbclient.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

namespace quillnest::dbclient::backend {

// A profile without its name; it carries no secret (the dialers resolve
// the secrets by ID through the storage layer).
struct ProfileSummary {
  std::string ID;
  std::string Backend;
  std::string Endpoint;
  std::string Database;
  std::string TunnelRef;
  std::string Username;
  std::string AccessKey;
};

// One level of a store's tree.
struct TreePage {
  std::vector<domain::DbTreeNode> nodes;
  std::string cursor;  // empty on the last page
  bool has_more = false;
};

using Ctx = wendrel::concurrency::ContextPtr;

class Conn {
 public:
  virtual ~Conn();
  // Releases the connection; called once.
  virtual zarvo::base::Status Close() = 0;
  // One round trip; the server's version (may be empty).
  virtual zarvo::base::Result<std::string> Ping(const Ctx& ctx) = 0;
  // One guarded read query; `mode` is never empty.
  virtual zarvo::base::Result<domain::DbRows> Query(const Ctx& ctx, const std::string& text,
                                                    const std::string& mode) = 0;
  // One page of rows or the value at `path`; 1 <= limit <= 1000, offset >= 0.
  virtual zarvo::base::Result<domain::DbRows> Read(const Ctx& ctx, const std::string& path, int limit, int offset) = 0;
  // One level below `path` (empty: the root).
  virtual zarvo::base::Result<TreePage> Tree(const Ctx& ctx, const std::string& path, const std::string& cursor) = 0;
};

// The columns and indexes of a table (SQL connections).
class Describer {
 public:
  virtual ~Describer();
  virtual zarvo::base::Result<domain::DbDescribeResp> Describe(const Ctx& ctx, const std::string& path) = 0;
};

// One entry of an object listing, and a page of them.
struct ObjectPage {
  std::vector<domain::DbObjectEntry> entries;
  std::string cursor;  // empty on the last page
  bool has_more = false;
};

struct ObjectContent {
  std::string bytes;
  bool truncated = false;  // the object is longer than the limit
  std::string content_type;
  std::string modified;
};

struct ObjectInfo {
  std::int64_t size = 0;
  bool is_dir = false;
  std::string content_type;
  std::string modified;
};

// Objects and folders (object stores, WebDAV). Paths are "bucket/key" or a
// folder path.
class ObjectStorage {
 public:
  virtual ~ObjectStorage();
  virtual zarvo::base::Status ObjectDelete(const Ctx& ctx, const std::string& path) = 0;
  // 1 <= limit <= 5000.
  virtual zarvo::base::Result<ObjectPage> ObjectList(const Ctx& ctx, const std::string& path, const std::string& cursor,
                                                     int limit) = 0;
  virtual zarvo::base::Status ObjectMkdir(const Ctx& ctx, const std::string& parent, const std::string& name) = 0;
  // At most `limit` bytes.
  virtual zarvo::base::Result<ObjectContent> ObjectRead(const Ctx& ctx, const std::string& path,
                                                        std::int64_t limit) = 0;
  virtual zarvo::base::Result<ObjectInfo> ObjectStat(const Ctx& ctx, const std::string& path) = 0;
  // The number of bytes written.
  virtual zarvo::base::Result<std::int64_t> ObjectWrite(const Ctx& ctx, const std::string& path,
                                                        const std::string& content_type, const std::string& bytes) = 0;
};

}  // namespace quillnest::dbclient::backend
