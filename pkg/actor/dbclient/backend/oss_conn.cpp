// The object-storage connection over the storage layer's S3 client: bucket
// and object listings (with and without "/" as delimiter), ranged reads,
// uploads, folder markers and bulk removal.
#include "pkg/actor/dbclient/backend/oss_conn.h"

#include <algorithm>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "pkg/actor/dbclient/backend/sql_text.h"
#include "pkg/persist/internal/http/http_client.h"
#include "pkg/persist/internal/http/xml.h"
#include "pkg/persist/oss/s3_client.h"
#include "zarvo/base/text.h"

namespace quillnest::dbclient::backend {

namespace zb = zarvo::base;
namespace http = persist::internal::http;
using zb::Result;
using zb::Status;

namespace {

// Answers tree, page and object calls by splitting a path into bucket and key and sending S3
// requests for them. Listings below a bucket go through Walk, which fetches page after page and
// hands each item to a callback until that returns false; the callbacks filter, shape and cut the
// output. An empty path lists the buckets in Tree and ObjectList, and ObjectRead and ObjectStat
// share the HEAD request in Stat. The connection keeps no listing position between calls, so a
// cursor is simply a key that the caller brings back.
constexpr int kTreeNodes = 500;
constexpr int kScanLimit = 2000;
// 50 MiB (50 * 1024 * 1024), the most that ObjectRead returns of one object.
constexpr std::int64_t kReadCap = 52'428'800;
constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::string_view kDirectoryType = "application/x-directory";

// An empty key stands for the bucket itself; a key ending in "/" is treated as a folder by the
// object operations.
struct BucketKey {
  std::string bucket;
  std::string key;
};

// Only the first slash after any leading ones separates: "/photos/2024/a.jpg" gives "photos" and
// "2024/a.jpg", while "photos" gives an empty key. A trailing slash stays in the key, since
// callers test for it.
BucketKey SplitObjectPath(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return {std::string(path), ""};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

// "Tue, 07 May 2024 07:08:09 GMT" as RFC 3339; unchanged when unreadable.
std::string HttpDateToRFC3339(std::string_view text) {
  std::tm tm{};
  const std::string s(text);
  if (strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm) == nullptr) return s;
  // tm counts years from 1900 and months from 0, so 124 and 4 print as 2024-05.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// One line of a listing. For a folder prefix the key holds the prefix, the size is 0 and the time
// is empty.
struct Listed {
  std::string key;
  std::int64_t size = 0;
  std::string modified;
};

class OSSConn final : public Conn, public ObjectStorage {
 public:
  explicit OSSConn(const OSSDial& d)
      : s3_(persist::oss::S3ClientConfig{.secure = d.secure,
                                         .host_port = d.host_port,
                                         .access_key = d.access_key,
                                         .secret = d.secret,
                                         .http = http::ClientOptions{.connect_timeout = std::chrono::seconds(10),
                                                                     .request_timeout = std::chrono::seconds(30),
                                                                     .connect_to = d.connect_to,
                                                                     .user_agent = "quillnest/dbclient-oss"}}) {}

  // Each operation is a request of its own, so there is no session to end; the client goes away
  // with the object.
  Status Close() override { return {}; }

  // Proves address and credentials by listing the buckets, so credentials that may not list them
  // fail here. The answer is empty because no version is reported.
  Result<std::string> Ping(const Ctx&) override {
    if (Result<std::vector<std::pair<std::string, std::string>>> b = Buckets(); !b) return zb::Fail(b.error());
    return std::string();
  }

  Result<domain::DbRows> Query(const Ctx&, const std::string&, const std::string&) override {
    return zb::Fail("dbclient: oss profile is browse-only, query is not supported");
  }

  // Lists keys at every depth below the path, as no delimiter is given. The key part is a plain
  // text prefix: "photos/20" finds "2024/a.jpg" too.
  Result<domain::DbRows> Read(const Ctx&, const std::string& path, int limit, int offset) override {
    if (limit <= 0) limit = kDefaultPageSize;
    if (offset < 0) offset = 0;
    const BucketKey bk = SplitObjectPath(path);
    domain::DbRows rows;
    rows.Columns = {"name", "size", "modified"};
    int index = 0;
    Status st = Walk(bk.bucket, bk.key, "", "", [&](const Listed& item, bool) {
      // The 2001st key ends the scan, so the offset pages within the first 2000 keys only.
      if (index++ >= kScanLimit) {
        rows.Truncated = true;
        return false;
      }
      // index has already been raised and counts from 1: with offset 2, the first two keys are
      // skipped and the third is kept.
      if (index <= offset) return true;
      rows.Rows.push_back({item.key, std::to_string(item.size), item.modified});
      // Takes one row too many to learn whether more exist: with a limit of 100, the 101st row is
      // removed again and marks the page truncated.
      if (rows.Rows.size() > static_cast<std::size_t>(limit)) {
        rows.Rows.pop_back();
        rows.Truncated = true;
        return false;
      }
      return true;
    });
    if (!st) return zb::Fail(zb::Wrapf(st.error(), "dbclient: oss ListObjects: {}", st.error().Text()));
    // The callback has already cut the page, so no row limit is passed on.
    FinishRows(rows, SIZE_MAX);
    return rows;
  }

  // Works out the folders from full keys instead of asking the store for prefixes. Plain objects
  // directly under the path give no node.
  Result<TreePage> Tree(const Ctx&, const std::string& path, const std::string& cursor) override {
    if (!cursor.empty()) return zb::Fail("dbclient: oss tree does not support cursor");
    TreePage page;
    if (path.empty()) {
      Result<std::vector<std::pair<std::string, std::string>>> b = Buckets();
      if (!b) return zb::Fail(zb::Wrapf(b.error(), "dbclient: oss ListBuckets: {}", b.error().Text()));
      for (const auto& [name, created] : *b) {
        domain::DbTreeNode n;
        n.Path = n.Label = name;
        n.Kind = "bucket";
        n.Meta["created"] = created;
        page.nodes.push_back(std::move(n));
      }
      return page;
    }
    const BucketKey bk = SplitObjectPath(path);
    std::set<std::string> folders;
    int scanned = 0;
    Status st = Walk(bk.bucket, bk.key, "", "", [&](const Listed& item, bool) {
      // With prefix "2024/" the key "2024/05/a.jpg" leaves "05/a.jpg", which gives folder "05"
      // with the path "photos/2024/05/" in bucket "photos".
      const std::string rest = item.key.starts_with(bk.key) ? item.key.substr(bk.key.size()) : item.key;
      if (const std::size_t slash = rest.find('/'); slash != std::string::npos) {
        const std::string name = rest.substr(0, slash);
        // Many keys share a folder; only the first one adds a node.
        if (!folders.insert(name).second) return true;
        domain::DbTreeNode n;
        n.Kind = "dir";
        n.Label = name;
        n.Path = bk.bucket + "/" + bk.key + name + "/";
        page.nodes.push_back(std::move(n));
        // has_more says that the listing stopped at the bound; it does not look whether another
        // folder follows.
        if (page.nodes.size() >= static_cast<std::size_t>(kTreeNodes)) {
          page.has_more = true;
          return false;
        }
      }
      if (++scanned >= kScanLimit) {
        page.has_more = true;
        return false;
      }
      return true;
    });
    if (!st) return zb::Fail(zb::Wrapf(st.error(), "dbclient: oss ListObjects: {}", st.error().Text()));
    return page;
  }

  // Shows one level: the "/" delimiter makes the store fold deeper keys into prefixes, which
  // become folder entries beside the objects.
  Result<ObjectPage> ObjectList(const Ctx&, const std::string& path, const std::string& cursor, int limit) override {
    if (limit <= 0) limit = kDefaultPageSize;
    ObjectPage page;
    if (path.empty()) {
      // Buckets come in one answer without a position to resume from.
      if (!cursor.empty()) return zb::Fail("dbclient: oss object_list does not support cursor on bucket root");
      Result<std::vector<std::pair<std::string, std::string>>> b = Buckets();
      if (!b) return zb::Fail(zb::Wrapf(b.error(), "dbclient: oss ListBuckets: {}", b.error().Text()));
      for (const auto& [name, created] : *b) {
        domain::DbObjectEntry e;
        e.Name = name;
        e.Path = name + "/";
        e.IsDir = true;
        e.Size = -1;  // buckets and folders alike: no size, the folder type
        e.ContentType = std::string(kDirectoryType);
        e.Modified = created;
        page.entries.push_back(std::move(e));
      }
      return page;
    }
    const BucketKey bk = SplitObjectPath(path);
    std::set<std::string> folders;
    Status st = Walk(bk.bucket, bk.key, "/", cursor, [&](const Listed& item, bool is_prefix) {
      std::string rest = item.key.starts_with(bk.key) ? item.key.substr(bk.key.size()) : item.key;
      // Leaves out the marker object of the listed folder, whose key equals the prefix; otherwise
      // the folder would appear inside itself.
      if ((bk.key.ends_with('/') && item.key == bk.key) || rest == "/") return true;
      domain::DbObjectEntry e;
      // Prefix "2024/05/" listed under "2024/" leaves "05/", cut here to "05". Without a slash,
      // substr up to npos keeps the whole text.
      if (const std::size_t slash = rest.find('/'); slash != std::string::npos || is_prefix) {
        const std::string name = rest.substr(0, slash);
        if (!folders.insert(name).second) return true;
        e.Name = name;
        e.Path = bk.bucket + "/" + bk.key + name + "/";
        e.IsDir = true;
        e.Size = -1;
        e.ContentType = std::string(kDirectoryType);
      } else {
        e.Name = rest;
        e.Path = bk.bucket + "/" + item.key;
        e.Size = item.size;
        e.Modified = item.modified;
      }
      page.entries.push_back(std::move(e));
      if (page.entries.size() >= static_cast<std::size_t>(limit)) {
        page.has_more = true;
        // When the page ends on an object, its key becomes the cursor. The next call hands it to
        // Walk as start_after, which is exclusive, so the object is not listed twice.
        if (!page.entries.back().IsDir) page.cursor = item.key;
        return false;
      }
      return true;
    });
    if (!st) return zb::Fail(zb::Wrapf(st.error(), "dbclient: oss ListObjects: {}", st.error().Text()));
    return page;
  }

  // Asks for the metadata first, because the object's size decides both the range to fetch and
  // whether the result counts as truncated.
  Result<ObjectContent> ObjectRead(const Ctx& ctx, const std::string& path, std::int64_t limit) override {
    const BucketKey bk = SplitObjectPath(path);
    if (bk.bucket.empty()) return zb::Fail("dbclient: oss object_read requires bucket in path");
    // Zero, negative and too large limits all become the cap.
    if (limit < 1 || limit > kReadCap) limit = kReadCap;
    Result<ObjectInfo> info = Stat(bk);
    if (!info)
      return zb::Fail(
          zb::Wrapf(info.error(), "dbclient: oss StatObject {}: {}", zb::Quote(bk.key), info.error().Text()));
    (void)ctx;
    if (bk.key.ends_with('/'))
      return zb::Fail(fmt::format("dbclient: oss object_read: {} is a directory", zb::Quote(path)));
    ObjectContent out;
    out.content_type = info->content_type.empty() ? std::string(kOctetStream) : info->content_type;
    out.modified = info->modified;
    out.truncated = info->size > limit;
    // A range's end is inclusive: limit 1000 on a 300-byte object wants 300 bytes and sends
    // "bytes=0-299".
    const std::int64_t want = std::min(limit, info->size);
    // An empty object has no valid byte range, so it is answered from its metadata alone.
    if (want > 0) {
      // Only the bytes shown are fetched.
      Result<http::Response> r =
          s3_.Send("GET", bk.bucket, bk.key, "", {{"Range", fmt::format("bytes=0-{}", want - 1)}}, "");
      if (!r)
        return zb::Fail(zb::Wrapf(r.error(), "dbclient: oss GetObject {}: {}", zb::Quote(bk.key), r.error().Text()));
      out.bytes = std::move(r->body);
      // A server may ignore the Range header and send the whole object; the cut keeps the promised
      // size.
      if (static_cast<std::int64_t>(out.bytes.size()) > want) out.bytes.resize(static_cast<std::size_t>(want));
    }
    return out;
  }

  // Sends the content as a single upload, which takes the place of an object already stored under
  // the key. The count returned is the size of the input.
  Result<std::int64_t> ObjectWrite(const Ctx&, const std::string& path, const std::string& content_type,
                                   const std::string& bytes) override {
    const BucketKey bk = SplitObjectPath(path);
    if (bk.bucket.empty() || bk.key.empty()) return zb::Fail("dbclient: oss object_write requires <bucket>/<key> path");
    const std::string type = content_type.empty() ? std::string(kOctetStream) : content_type;
    if (Status st = s3_.PutObject(bk.bucket, bk.key, bytes, type); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "dbclient: oss PutObject {}: {}", zb::Quote(bk.key), st.error().Text()));
    }
    return static_cast<std::int64_t>(bytes.size());
  }

  // Collects first and removes afterwards, so the listing does not change under its own
  // continuation token. Removal is not atomic: after a failure the keys already handled stay
  // deleted, and a repeated call finds the remaining ones.
  Status ObjectDelete(const Ctx&, const std::string& path) override {
    const BucketKey bk = SplitObjectPath(path);
    if (bk.bucket.empty() || bk.key.empty())
      return zb::Fail("dbclient: oss object_delete requires <bucket>/<key> path");
    std::vector<std::string> keys;
    // The prefix "logs" also brings up "logs2/x", which the filter drops, while "logs" and
    // "logs/a" are kept.
    Status st = Walk(bk.bucket, bk.key, "", "", [&](const Listed& item, bool) {
      // The key itself and what lies below it as a folder; not keys that
      // merely begin with the same text.
      if (bk.key.ends_with('/') || item.key == bk.key || item.key.starts_with(bk.key + "/")) keys.push_back(item.key);
      return true;
    });
    if (!st) return zb::Fail(zb::Wrapf(st.error(), "dbclient: oss ListObjects for delete: {}", st.error().Text()));
    // S3 reports success when a missing key is deleted, so only the empty listing can reveal that
    // nothing was there.
    if (keys.empty()) return zb::Fail(fmt::format("dbclient: oss object_delete: {} not found", zb::Quote(path)));
    // One request per key: every S3-compatible store answers it, and the
    // first failure names its key.
    for (const std::string& key : keys) {
      if (Status st = s3_.RemoveObject(bk.bucket, key); !st) {
        return zb::Fail(zb::Wrapf(st.error(), "dbclient: oss RemoveObjects {}: {}", zb::Quote(key), st.error().Text()));
      }
    }
    return {};
  }

  // S3 has no folders, so an empty object whose key ends in "/" stands for one.
  Status ObjectMkdir(const Ctx&, const std::string& parent, const std::string& name) override {
    const BucketKey bk = SplitObjectPath(parent);
    if (bk.bucket.empty()) return zb::Fail("dbclient: oss object_mkdir requires bucket in parent path");
    std::string n = name;
    while (n.ends_with('/')) n.pop_back();
    // Checked after the slashes are stripped, so that a name such as "//" is refused as well.
    if (n.empty()) return zb::Fail("dbclient: oss object_mkdir: name is required");
    // The parent's key is joined as it stands: "photos/2024/" and "05" give the marker "2024/05/".
    const std::string marker = bk.key + n + "/";
    if (Status st = s3_.PutObject(bk.bucket, marker, "", kDirectoryType); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "dbclient: oss mkdir marker {}: {}", zb::Quote(marker), st.error().Text()));
    }
    return {};
  }

  Result<ObjectInfo> ObjectStat(const Ctx&, const std::string& path) override {
    const BucketKey bk = SplitObjectPath(path);
    if (bk.bucket.empty()) return zb::Fail("dbclient: oss object_stat requires bucket in path");
    // Folder paths are answered without a request, so this does not show that the folder exists.
    if (bk.key.ends_with('/'))
      return ObjectInfo{.size = -1, .is_dir = true, .content_type = std::string(kDirectoryType), .modified = {}};
    Result<ObjectInfo> info = Stat(bk);
    if (!info)
      return zb::Fail(
          zb::Wrapf(info.error(), "dbclient: oss StatObject {}: {}", zb::Quote(bk.key), info.error().Text()));
    if (info->content_type.empty()) info->content_type = kOctetStream;
    return info;
  }

 private:
  Result<ObjectInfo> Stat(const BucketKey& bk) {
    // Without a key the HEAD request would address the bucket instead of an object.
    if (bk.key.empty()) return zb::Fail("Object name cannot be empty");
    Result<http::Response> r = s3_.Send("HEAD", bk.bucket, bk.key, "", {}, "");
    if (!r) return zb::Fail(r.error());
    ObjectInfo info;
    const std::string len(r->Header("content-length"));
    // HEAD returns no body, so the size comes from the header; a missing header counts as 0.
    info.size = len.empty() ? 0 : std::stoll(len);
    info.content_type = std::string(r->Header("content-type"));
    info.modified = HttpDateToRFC3339(r->Header("last-modified"));
    return info;
  }

  // A GET with neither bucket nor key is the S3 request that lists buckets. Each pair holds a name
  // and its creation date as the store writes it.
  Result<std::vector<std::pair<std::string, std::string>>> Buckets() {
    Result<http::Response> r = s3_.Send("GET", "", "", "", {}, "");
    if (!r) return zb::Fail(r.error());
    Result<http::XmlElement> doc = http::ParseXml(r->body);
    if (!doc) return zb::Fail(doc.error());
    std::vector<std::pair<std::string, std::string>> out;
    // An answer without this element gives an empty list, not an error.
    if (const http::XmlElement* list = doc->Child("Buckets")) {
      for (const http::XmlElement* b : list->Children("Bucket"))
        out.emplace_back(b->ChildText("Name"), b->ChildText("CreationDate"));
    }
    return out;
  }

  // Lists the bucket's objects under `prefix` in key order, with "/" as
  // delimiter when given (folders then come as prefixes, merged into the
  // order), after `start_after`; `each` answers whether to go on.
  template <class Each>
  Status Walk(const std::string& bucket, const std::string& prefix, const std::string& delimiter,
              const std::string& start_after, Each each) {
    // An empty name would turn the request into the listing of all buckets.
    if (bucket.empty()) return zb::Fail("Bucket name cannot be empty");
    std::string token;
    for (;;) {
      // The canonical query: keys in byte order.
      std::string query;
      if (!token.empty()) query += "continuation-token=" + http::Escape(token) + "&";
      if (!delimiter.empty()) query += "delimiter=" + http::Escape(delimiter) + "&";
      query += "list-type=2&prefix=" + http::Escape(prefix);
      // Sent with the first request only; from the second page on the token carries the position.
      if (!start_after.empty() && token.empty()) query += "&start-after=" + http::Escape(start_after);
      Result<http::Response> r = s3_.Send("GET", bucket, "", query, {}, "");
      if (!r) return zb::Fail(r.error());
      Result<http::XmlElement> doc = http::ParseXml(r->body);
      if (!doc) return zb::Fail(doc.error());
      // The answer keeps objects and folder prefixes in separate lists; both are gathered here,
      // with the flag telling them apart.
      std::vector<std::pair<Listed, bool>> items;
      for (const http::XmlElement* c : doc->Children("Contents")) {
        const std::string size = c->ChildText("Size");
        items.push_back(
            {Listed{c->ChildText("Key"), size.empty() ? 0 : std::stoll(size), c->ChildText("LastModified")}, false});
      }
      for (const http::XmlElement* c : doc->Children("CommonPrefixes"))
        items.push_back({Listed{c->ChildText("Prefix"), 0, {}}, true});
      // Restores one key order within the page: objects "a.txt" and "c.txt" with prefix "b/" come
      // out as a.txt, b/, c.txt. ObjectList depends on it when it takes the last key as its
      // cursor.
      std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first.key < b.first.key; });
      for (const auto& [item, is_prefix] : items) {
        // A callback that stops the walk is no failure; it records the reason in its own page.
        if (!each(item, is_prefix)) return {};
      }
      if (doc->ChildText("IsTruncated") != "true") return {};
      token = doc->ChildText("NextContinuationToken");
      // Going on without a token would request the first page again and never end.
      if (token.empty()) return {};
    }
  }

  persist::oss::S3Client s3_;
};

}  // namespace

// A failed probe needs no cleanup beyond dropping the object, since Close has nothing to release.
Result<std::shared_ptr<Conn>> OpenOSS(const Ctx& ctx, const OSSDial& d) {
  auto conn = std::make_shared<OSSConn>(d);
  if (Result<std::string> v = conn->Ping(ctx); !v) return zb::Fail(v.error());
  return std::shared_ptr<Conn>(conn);
}

}  // namespace quillnest::dbclient::backend
