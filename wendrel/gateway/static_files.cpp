// Serving the embedded web user interface.
#include "wendrel/gateway/static_files.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <utility>
#include <vector>

namespace wendrel::gateway {
namespace {

// Looks only at the last path element, so a dot in a folder name doesn't count: "dir.d/readme"
// gives "" and "dir.d/A.JS" gives ".js". The dot is part of the result, as the tables it is looked
// up in expect.
std::string LowerExtension(std::string_view name) {
  auto slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(last.substr(dot));
  // tolower is undefined for negative values, hence the unsigned char parameter for bytes above
  // 0x7f.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

std::string Sha256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

// The whole of `data` as one gzip member at the default level.
std::optional<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer instead of its
  // own wrapper, which is what "Content-Encoding: gzip" promises.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  // deflateBound gives the worst-case size, so one Z_FINISH call has room to finish even when the
  // data doesn't shrink.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // Anything but Z_STREAM_END means the stream is incomplete. The caller then has no gzip form and
  // the file goes out plain. The zlib state is already freed on both outcomes.
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

bool IsFingerprintChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

// "-" then eight of [A-Za-z0-9_-], ".", then one or more of [A-Za-z0-9], at
// the end of `last`. The dash may sit anywhere before the eight characters.
bool IsFingerprinted(std::string_view last) {
  // Example: in "app-Ab12_x-9.js" the last dot is at 12, so the dash must be at 3 and the eight
  // characters are 4 to 11. In "app-Ab12_x-9.js.map" the last dot is at 15 and position 6 holds
  // '1', so that name doesn't count.
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == last.size()) return false;
  for (char c : last.substr(dot + 1)) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  // Keeps dot - 9 from wrapping below zero in the index that follows.
  if (dot < 9) return false;
  if (last[dot - 9] != '-') return false;
  for (std::size_t i = dot - 8; i < dot; ++i) {
    if (!IsFingerprintChar(last[i])) return false;
  }
  return true;
}

// A single "bytes=" range resolved against `size`; nullopt when the header
// is to be ignored (not a byte range, several ranges, or malformed).
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  // False means the range is well formed but selects no byte, which ServeEntry answers with 416;
  // first and last then mean nothing. This differs from nullopt, where the whole file is sent.
  bool satisfiable = true;
};

std::optional<std::uint64_t> ParseUint(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing text such as "3x". A number too large for 64 bits fails through
  // ec, and so counts as malformed rather than being clamped.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<ByteRange> ParseSingleRange(std::string_view header, std::uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return std::nullopt;
  std::string_view spec = Trim(header.substr(kUnit.size()));
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = Trim(spec.substr(0, dash)), b = Trim(spec.substr(dash + 1));
  ByteRange r;
  // With size 10, "-2" gives first 8 and last 9. "-50" is cut to the file's size and gives 0 to 9.
  if (a.empty()) {  // the last n bytes
    auto n = ParseUint(b);
    if (!n) return std::nullopt;
    // An empty file must leave here, as size - 1 would wrap around.
    if (*n == 0 || size == 0) {
      r.satisfiable = false;
      return r;
    }
    r.first = size - std::min(*n, size);
    r.last = size - 1;
    return r;
  }
  auto first = ParseUint(a);
  if (!first) return std::nullopt;
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    auto l = ParseUint(b);
    // Judged before the size is considered: for 10 bytes "12-5" is malformed and ignored, while
    // "12-15" is well formed and ends up unsatisfiable. An end past the file is cut to its last
    // byte, so "8-100" becomes 8 to 9.
    if (!l || *l < *first) return std::nullopt;
    last = std::min(*l, last);
  }
  // Also catches every start in an empty file, for which `last` was set to a placeholder 0.
  if (*first >= size) {
    r.satisfiable = false;
    return r;
  }
  r.first = *first;
  r.last = last;
  return r;
}

// Refuses spellings of a path that could name something other than what
// they seem to: backslashes, NUL bytes, and dots or slashes hidden behind
// percent escapes.
bool SuspiciousPath(const HttpRequest& request) {
  if (request.path.find('\\') != std::string::npos || request.path.find('\0') != std::string::npos) return true;
  // The undecoded path is needed here, since after decoding an escaped slash looks the same as a
  // plain one.
  std::string_view raw = request.raw_path;
  for (std::size_t i = 0; i + 2 < raw.size(); ++i) {
    if (raw[i] != '%') continue;
    // Only the second hex digit can be a letter in the escapes sought (%2e, %2f, %5c, %00), so it
    // alone is lowercased.
    char hi = raw[i + 1], lo = static_cast<char>(std::tolower(static_cast<unsigned char>(raw[i + 2])));
    if (hi == '2' && (lo == 'e' || lo == 'f')) return true;
    if (hi == '5' && lo == 'c') return true;
    if (hi == '0' && lo == '0') return true;
  }
  return false;
}

}  // namespace

FileTree::FileTree(std::span<const EmbeddedFile> files) {
  for (const auto& f : files) {
    std::string path(f.path);
    // Records each ancestor folder: "dist/assets/app.js" adds "dist" and "dist/assets".
    for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      folders_.insert(path.substr(0, slash));
    }
    // Only the path is copied. The data stays a view, so the embedded bytes must outlive this tree
    // and any tree made from it by Sub.
    files_.emplace(std::move(path), f.data);
  }
}

std::optional<FileTree> FileTree::Sub(std::string_view folder) const {
  // The trailing slash keeps a sibling such as "dist2/a.js" out of "dist". Names with the same
  // prefix are adjacent in the sorted map, so the walk can stop at the first one without it.
  std::string prefix = std::string(folder) + "/";
  FileTree sub;
  for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix); ++it) {
    std::string rest = it->first.substr(prefix.size());
    for (auto slash = rest.find('/'); slash != std::string::npos; slash = rest.find('/', slash + 1)) {
      sub.folders_.insert(rest.substr(0, slash));
    }
    sub.files_.emplace(std::move(rest), it->second);
  }
  if (sub.files_.empty()) return std::nullopt;
  return sub;
}

std::optional<std::string_view> FileTree::Read(std::string_view name) const {
  auto it = files_.find(name);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

StaticEntry BuildStaticEntry(std::string_view name, std::string_view content) {
  StaticEntry e;
  // The digest covers the plain content; ServeEntry tells the gzip form apart by a suffix.
  e.etag_base = Sha256Hex(content).substr(0, 16);
  if (content.size() >= kStaticGzipMinBytes && StaticCompressible(name)) e.gz = Gzip(content);
  return e;
}

bool StaticCompressible(std::string_view name) {
  static constexpr std::string_view kExts[] = {".js",   ".mjs", ".cjs", ".css", ".html", ".htm",
                                               ".json", ".map", ".svg", ".txt", ".xml",  ".wasm"};
  std::string ext = LowerExtension(name);
  return std::find(std::begin(kExts), std::end(kExts), ext) != std::end(kExts);
}

std::string StaticContentType(std::string_view name) {
  static const std::map<std::string_view, std::string_view> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".xml", "text/xml; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
  };
  auto it = kTypes.find(LowerExtension(name));
  return std::string(it == kTypes.end() ? "application/octet-stream" : it->second);
}

std::string StaticCacheControl(std::string_view name) {
  while (name.ends_with('/')) name.remove_suffix(1);
  auto slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  // "no-cache" lets a browser store the file but makes it ask again before each use, which the
  // ETag can answer with a short 304.
  return IsFingerprinted(last) ? "public, max-age=31536000, immutable" : "no-cache";
}

bool StaticIfNoneMatch(std::string_view header, std::string_view etag) {
  if (header.empty()) return false;
  while (true) {
    auto comma = header.find(',');
    std::string_view item = Trim(header.substr(0, comma));
    // The weak mark is dropped because If-None-Match compares weakly: W/"x" matches "x". `etag`
    // itself is expected with its quotes and without such a mark.
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == etag || item == "*") return true;
    if (comma == std::string_view::npos) return false;
    header.remove_prefix(comma + 1);
  }
}

std::string CleanStaticName(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    // A ".." with nothing left to remove is kept, so the caller can see that the path climbs out:
    // "docs/../../other/a" becomes "../other/a".
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return "index.html";
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

std::shared_ptr<StaticFiles> StaticFiles::Make(const FileTree& tree) {
  auto dist = tree.Sub("dist");
  if (!dist) return nullptr;
  auto index = dist->Read("index.html");
  if (!index) return nullptr;
  // The constructor is private, so make_shared can't reach it. The index view points at the
  // embedded bytes, not into the tree, so moving the tree leaves it valid.
  return std::shared_ptr<StaticFiles>(new StaticFiles(std::move(*dist), *index));
}

StaticFiles::StaticFiles(FileTree dist, std::string_view index) : dist_(std::move(dist)), index_(index) {}

HttpHandler StaticFiles::Handler() {
  // The handler holds a shared pointer, so the object lives as long as any copy of the handler.
  // shared_from_this needs an owning shared_ptr, which Make provides.
  return [self = shared_from_this()](HttpRequest& request, Responder respond) { respond(self->Serve(request)); };
}

// The cache goes by name alone and never compares content, so a name must always come with the
// same bytes.
std::shared_ptr<const StaticEntry> StaticFiles::Entry(const std::string& name, std::string_view content) {
  {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(name); it != entries_.end()) return it->second;
  }
  // Digest and compress outside the lock; two first requests may both build
  // the entry, and they build equal ones.
  auto entry = std::make_shared<const StaticEntry>(BuildStaticEntry(name, content));
  std::lock_guard lock(mu_);
  // A late builder replaces the stored pointer; a request still using the earlier entry keeps it
  // alive through its own shared_ptr.
  entries_[name] = entry;
  return entry;
}

// Checks method and spelling first, then cleans the path, looks it up in the tree and falls back
// to the index page, so an unknown path gives 200 and not 404.
HttpResponse StaticFiles::Serve(const HttpRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") {
    HttpResponse r = ErrorResponse(405, "method not allowed");
    r.headers.Set("Allow", "GET, HEAD");
    return r;
  }
  if (SuspiciousPath(request)) return ErrorResponse(400, "invalid path");
  std::string_view path = request.path;
  if (path.starts_with('/')) path.remove_prefix(1);
  std::string name = CleanStaticName(path);
  std::optional<std::string_view> content;
  // A name that still starts with ".." has climbed above the root and gets the index page like any
  // unknown path.
  if (!name.starts_with("..") && !dist_.IsFolder(name)) content = dist_.Read(name);
  if (!content) {
    // The name changes along with the content: type and caching rule then follow the index page,
    // not the requested path, and the entry cache holds only names of real files, however many
    // unknown paths are requested.
    name = "index.html";
    content = index_;
  }
  auto entry = Entry(name, *content);
  return ServeEntry(request, name, *content, *entry);
}

HttpResponse StaticFiles::ServeEntry(const HttpRequest& request, std::string_view name, std::string_view content,
                                     const StaticEntry& entry) {
  HttpResponse r;
  r.headers.Set("Cache-Control", StaticCacheControl(name));
  // Set even when the plain form is sent or the answer is 304, so that a shared cache doesn't hand
  // one form to a client that asked for the other.
  if (entry.gz) r.headers.Set("Vary", "Accept-Encoding");
  std::string_view range_header = request.headers.Get("Range");
  // A Range header rules out gzip because the offsets count bytes of the plain file.
  bool use_gz = request.method == "GET" && entry.gz && range_header.empty() &&
                request.headers.Get("Accept-Encoding").find("gzip") != std::string_view::npos;
  // The two forms differ in bytes and so need different tags: "<16 digits>" and "<16 digits>-gz",
  // quotes included.
  std::string etag = "\"" + entry.etag_base + (use_gz ? "-gz" : "") + "\"";
  r.headers.Set("ETag", etag);
  // Comes before any range handling, so a matching tag gives 304 even when a Range header is
  // present.
  if (StaticIfNoneMatch(request.headers.Get("If-None-Match"), etag)) {
    r.status = 304;
    return r;
  }
  r.headers.Set("Content-Type", StaticContentType(name));
  if (use_gz) {
    r.headers.Set("Content-Encoding", "gzip");
    r.status = 200;
    r.body = *entry.gz;
    return r;
  }
  // The plain form: the whole file, or one byte range of it.
  r.headers.Set("Accept-Ranges", "bytes");
  std::optional<ByteRange> range;
  std::string_view if_range = request.headers.Get("If-Range");
  // If-Range asks for the part only if the file is unchanged. With a Range header `etag` is the
  // plain form's tag, so a stale tag or the gzip form's tag gets the whole file.
  if (!range_header.empty() && (if_range.empty() || if_range == etag)) {
    range = ParseSingleRange(range_header, content.size());
  }
  if (range && !range->satisfiable) {
    // Replaces the whole response, dropping the caching headers and ETag set above, which describe
    // the file and not this error.
    r = ErrorResponse(416, "invalid range");
    r.headers.Set("Content-Range", "bytes */" + std::to_string(content.size()));
    return r;
  }
  if (range) {
    r.status = 206;
    r.headers.Set("Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) + "/" +
                                       std::to_string(content.size()));
    // Both ends are inclusive, hence the + 1: "bytes 0-3/10" carries four bytes.
    content = content.substr(range->first, range->last - range->first + 1);
  } else {
    r.status = 200;
  }
  // HEAD keeps the body so the listener can state its length; it sends
  // none.
  r.body = std::string(content);
  return r;
}

}  // namespace wendrel::gateway
