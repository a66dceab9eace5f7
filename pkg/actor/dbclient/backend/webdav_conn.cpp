// The WebDAV connection: PROPFIND listings and stats, GET with a byte
// range, PUT (with MKCOL of missing folders), DELETE and MKCOL. Every path
// segment is percent-encoded exactly once, here.
#include "pkg/actor/dbclient/backend/webdav_conn.h"

#include <ctime>

#include <fmt/format.h>

#include "pkg/actor/dbclient/backend/sql_text.h"
#include "pkg/persist/internal/http/http_client.h"
#include "pkg/persist/internal/http/xml.h"
#include "zarvo/base/text.h"

namespace quillnest::dbclient::backend {

namespace zb = zarvo::base;
namespace http = persist::internal::http;
using zb::Result;
using zb::Status;

namespace {

constexpr std::int64_t kDavReadCap = 52'428'800;
constexpr std::string_view kDavOctetStream = "application/octet-stream";
constexpr std::string_view kDavDirectoryType = "application/x-directory";
constexpr std::string_view kPropfindBody =
    R"(<?xml version="1.0" encoding="utf-8"?><D:propfind xmlns:D="DAV:"><D:prop><D:resourcetype/><D:getcontentlength/><D:getlastmodified/></D:prop></D:propfind>)";

std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// "/" and the path with its leading and trailing "/" removed.
std::string TrimmedPath(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  return "/" + std::string(path);
}

std::string PercentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string DavTime(std::string_view text) {
  std::tm tm{};
  const std::string s(text);
  if (strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm) == nullptr) return s;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

struct DavEntry {
  std::string name;
  bool is_dir = false;
  std::int64_t size = 0;
  std::string modified;
};

class WebDAVConn final : public Conn, public ObjectStorage {
 public:
  explicit WebDAVConn(const WebDAVDial& d)
      : dial_(d),
        http_(http::ClientOptions{.connect_timeout = std::chrono::seconds(10),
                                  .request_timeout = std::chrono::seconds(30),
                                  .connect_to = d.connect_to,
                                  .challenge = d.token.empty() && (!d.username.empty() || !d.password.empty())
                                                   ? http::ChallengeAuth::kBasicOrDigest
                                                   : http::ChallengeAuth::kNone,
                                  .username = d.username,
                                  .password = d.password}) {}

  Status Close() override { return {}; }

  Result<std::string> Ping(const Ctx&) override {
    Result<std::vector<DavEntry>> st = Propfind("/", "0");
    if (!st) return zb::Fail(st.error());
    return std::string();
  }

  Result<domain::DbRows> Query(const Ctx&, const std::string&, const std::string&) override {
    return zb::Fail("dbclient: webdav profile is browse-only, query is not supported");
  }

  Result<TreePage> Tree(const Ctx&, const std::string& path, const std::string& cursor) override {
    if (!cursor.empty()) return zb::Fail("dbclient: webdav tree does not support cursor");
    const std::string dir = TrimmedPath(WebDAVPath(path));
    Result<std::vector<DavEntry>> list = ReadDir(dir);
    if (!list)
      return zb::Fail(zb::Wrapf(list.error(), "dbclient: webdav ReadDir {}: {}", zb::Quote(dir), list.error().Text()));
    TreePage page;
    const std::string base = dir == "/" ? "" : dir;
    for (const DavEntry& e : *list) {
      domain::DbTreeNode n;
      n.Path = base + "/" + e.name;
      n.Label = e.name;
      n.Kind = e.is_dir ? "dir" : "object";
      if (!e.is_dir) {
        n.Meta["size"] = std::to_string(e.size);
        n.Meta["mtime"] = e.modified;
      }
      page.nodes.push_back(std::move(n));
    }
    return page;
  }

  Result<domain::DbRows> Read(const Ctx&, const std::string& path, int limit, int offset) override {
    if (limit <= 0) limit = kDefaultPageSize;
    if (offset < 0) offset = 0;
    const std::string p = TrimmedPath(WebDAVPath(path));
    domain::DbRows rows;
    if (Result<std::vector<DavEntry>> st = Propfind(p, "0"); st && !st->empty() && !st->front().is_dir) {
      rows.Columns = {"property", "value"};
      const DavEntry& f = st->front();
      rows.Rows = {
          {"name", f.name}, {"size", std::to_string(f.size)}, {"modified", f.modified}, {"mode", "-rw-rw-r--"}};
      FinishRows(rows, SIZE_MAX);
      return rows;
    }
    Result<std::vector<DavEntry>> list = ReadDir(p);
    if (!list)
      return zb::Fail(zb::Wrapf(list.error(), "dbclient: webdav ReadDir {}: {}", zb::Quote(p), list.error().Text()));
    rows.Columns = {"name", "size", "modified", "is_dir"};
    const std::size_t from = static_cast<std::size_t>(offset);
    for (std::size_t i = from; i < list->size() && rows.Rows.size() < static_cast<std::size_t>(limit); ++i) {
      const DavEntry& e = (*list)[i];
      rows.Rows.push_back({e.name, std::to_string(e.size), e.modified, e.is_dir ? "true" : "false"});
    }
    rows.Truncated = list->size() > from + static_cast<std::size_t>(limit);
    FinishRows(rows, SIZE_MAX);
    return rows;
  }

  Result<ObjectPage> ObjectList(const Ctx&, const std::string& path, const std::string& cursor, int) override {
    if (!cursor.empty()) return zb::Fail("dbclient: webdav object_list does not support cursor");
    const std::string dir = WebDAVPath(path);
    Result<std::vector<DavEntry>> list = ReadDir(dir);
    if (!list)
      return zb::Fail(zb::Wrapf(list.error(), "dbclient: webdav ReadDir {}: {}", zb::Quote(dir), list.error().Text()));
    ObjectPage page;
    const std::string base = dir == "/" ? "" : dir.substr(1);
    for (const DavEntry& e : *list) {
      domain::DbObjectEntry o;
      o.Name = e.name;
      o.Path = base.empty() ? e.name : base + "/" + e.name;
      o.IsDir = e.is_dir;
      o.Size = e.is_dir ? -1 : e.size;
      o.Modified = e.is_dir ? std::string() : e.modified;
      o.ContentType = e.is_dir ? kDavDirectoryType : kDavOctetStream;
      page.entries.push_back(std::move(o));
    }
    return page;
  }

  Result<ObjectContent> ObjectRead(const Ctx&, const std::string& path, std::int64_t limit) override {
    const std::string p = WebDAVPath(path);
    Result<DavEntry> st = Stat(p);
    if (!st) return zb::Fail(zb::Wrapf(st.error(), "dbclient: webdav Stat {}: {}", zb::Quote(p), st.error().Text()));
    if (st->is_dir) return zb::Fail(fmt::format("dbclient: webdav object_read: {} is a directory", zb::Quote(path)));
    if (limit < 1 || limit > kDavReadCap) limit = kDavReadCap;
    ObjectContent out;
    out.content_type = kDavOctetStream;
    out.modified = st->modified;
    out.truncated = st->size > limit;
    const std::int64_t want = std::min(limit, st->size);
    if (want > 0) {
      Result<http::Response> r = Do("GET", p, {{"Range", fmt::format("bytes=0-{}", want - 1)}}, "");
      if (!r || (r->status != 200 && r->status != 206)) {
        const std::string why = r ? fmt::format("HTTP {}", r->status) : r.error().Text();
        return zb::Fail(fmt::format("dbclient: webdav ReadStream {}: {}", zb::Quote(p), why));
      }
      out.bytes = std::move(r->body);
      if (static_cast<std::int64_t>(out.bytes.size()) > want) out.bytes.resize(static_cast<std::size_t>(want));
    }
    return out;
  }

  Result<std::int64_t> ObjectWrite(const Ctx&, const std::string& path, const std::string&,
                                   const std::string& bytes) override {
    const std::string p = WebDAVPath(path);
    Result<http::Response> r = Do("PUT", p, {}, bytes);
    if (r && (r->status == 409 || r->status == 404)) {
      // Missing folders on the way are made, then the file is written.
      const std::vector<std::string> segs = Segments(p);
      std::string dir;
      for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
        dir += "/" + segs[i];
        (void)Do("MKCOL", dir + "/", {}, "");
      }
      r = Do("PUT", p, {}, bytes);
    }
    if (!r || r->status < 200 || r->status > 299) {
      const std::string why = r ? fmt::format("HTTP {}", r->status) : r.error().Text();
      return zb::Fail(fmt::format("dbclient: webdav Write {}: {}", zb::Quote(p), why));
    }
    return static_cast<std::int64_t>(bytes.size());
  }

  Status ObjectDelete(const Ctx&, const std::string& path) override {
    const std::string p = WebDAVPath(path);
    Result<DavEntry> st = Stat(p);
    if (!st) return zb::Fail(zb::Wrapf(st.error(), "dbclient: webdav Stat {}: {}", zb::Quote(p), st.error().Text()));
    Result<http::Response> r = Do("DELETE", st->is_dir ? p + "/" : p, {}, "");
    if (!r || r->status < 200 || r->status > 299) {
      const std::string why = r ? fmt::format("HTTP {}", r->status) : r.error().Text();
      return zb::Fail(
          fmt::format("dbclient: webdav {} {}: {}", st->is_dir ? "RemoveAll" : "Remove", zb::Quote(p), why));
    }
    return {};
  }

  Status ObjectMkdir(const Ctx&, const std::string& parent, const std::string& name) override {
    std::string_view n = name;
    while (n.starts_with('/')) n.remove_prefix(1);
    while (n.ends_with('/')) n.remove_suffix(1);
    if (n.empty()) return zb::Fail("dbclient: webdav object_mkdir: name is required");
    std::string base = WebDAVPath(parent);
    if (base.ends_with('/')) base.pop_back();
    const std::string dir = base + "/" + std::string(n);
    Result<http::Response> r = Do("MKCOL", dir + "/", {}, "");
    if (!r || r->status < 200 || r->status > 299) {
      const std::string why = r ? fmt::format("HTTP {}", r->status) : r.error().Text();
      return zb::Fail(fmt::format("dbclient: webdav Mkdir {}: {}", zb::Quote(dir), why));
    }
    return {};
  }

  Result<ObjectInfo> ObjectStat(const Ctx&, const std::string& path) override {
    const std::string p = WebDAVPath(path);
    Result<DavEntry> st = Stat(p);
    if (!st) return zb::Fail(zb::Wrapf(st.error(), "dbclient: webdav Stat {}: {}", zb::Quote(p), st.error().Text()));
    return ObjectInfo{.size = st->is_dir ? -1 : st->size,
                      .is_dir = st->is_dir,
                      .content_type = std::string(kDavOctetStream),
                      .modified = st->modified};
  }

 private:
  // The URL of a path: the root and each segment percent-encoded once.
  std::string URL(std::string_view path) const {
    std::string out = dial_.root;
    bool first = true;
    for (const std::string& seg : Segments(path)) {
      if (!first) out += '/';
      out += http::Escape(seg);
      first = false;
    }
    if (path.ends_with('/') && !first) out += '/';
    return out;
  }

  Result<http::Response> Do(const std::string& method, std::string_view path, http::Headers headers, std::string body) {
    if (!dial_.token.empty()) headers.emplace_back("Authorization", "Bearer " + dial_.token);
    Result<http::Response> r =
        http_.Do({.method = method, .url = URL(path), .headers = std::move(headers), .body = std::move(body)});
    if (r && r->status == 401 && !dial_.token.empty()) return zb::Fail("dbclient: webdav bearer auth rejected: 401");
    return r;
  }

  Result<std::vector<DavEntry>> Propfind(std::string_view path, const std::string& depth) {
    Result<http::Response> r =
        Do("PROPFIND", path, {{"Depth", depth}, {"Content-Type", "application/xml"}}, std::string(kPropfindBody));
    if (!r) return zb::Fail(r.error());
    if (r->status != 207)
      return zb::Fail(
          fmt::format("{} {}: {} {}", "PROPFIND", path, r->status, r->status == 404 ? "Not Found" : "Error"));
    Result<http::XmlElement> doc = http::ParseXml(r->body);
    if (!doc) return zb::Fail(doc.error());
    std::vector<DavEntry> out;
    for (const http::XmlElement* resp : doc->Children("response")) {
      DavEntry e;
      std::string href = PercentDecode(resp->ChildText("href"));
      if (const std::size_t scheme = href.find("://"); scheme != std::string::npos) {
        const std::size_t slash = href.find('/', scheme + 3);
        href = slash == std::string::npos ? "/" : href.substr(slash);
      }
      while (href.size() > 1 && href.ends_with('/')) href.pop_back();
      e.name = href.substr(href.rfind('/') + 1);
      for (const http::XmlElement* ps : resp->Children("propstat")) {
        const http::XmlElement* prop = ps->Child("prop");
        if (prop == nullptr) continue;
        if (const http::XmlElement* rt = prop->Child("resourcetype");
            rt != nullptr && rt->Child("collection") != nullptr) {
          e.is_dir = true;
        }
        if (const std::string len = prop->ChildText("getcontentlength"); !len.empty()) e.size = std::stoll(len);
        if (const std::string m = prop->ChildText("getlastmodified"); !m.empty()) e.modified = DavTime(m);
      }
      out.push_back(std::move(e));
    }
    return out;
  }

  Result<DavEntry> Stat(std::string_view path) {
    Result<std::vector<DavEntry>> r = Propfind(path, "0");
    if (!r) return zb::Fail(r.error());
    if (r->empty()) return zb::Fail("no answer for the path");
    return r->front();
  }

  // The entries of a folder, without the folder itself.
  Result<std::vector<DavEntry>> ReadDir(const std::string& dir) {
    const std::string d = dir.ends_with('/') ? dir : dir + "/";
    Result<std::vector<DavEntry>> r = Propfind(d, "1");
    if (!r) return zb::Fail(r.error());
    if (!r->empty()) r->erase(r->begin());
    return r;
  }

  const WebDAVDial dial_;
  http::Client http_;
};

}  // namespace

std::string WebDAVPath(std::string_view path) {
  std::vector<std::string> kept;
  for (const std::string& seg : Segments(path)) {
    if (seg == ".") continue;
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(seg);
  }
  std::string out;
  for (const std::string& s : kept) out += "/" + s;
  return out.empty() ? "/" : out;
}

Result<std::shared_ptr<Conn>> OpenWebDAV(const Ctx& ctx, const WebDAVDial& d) {
  auto conn = std::make_shared<WebDAVConn>(d);
  if (Result<std::string> v = conn->Ping(ctx); !v) return zb::Fail(v.error());
  return std::shared_ptr<Conn>(conn);
}

}  // namespace quillnest::dbclient::backend
