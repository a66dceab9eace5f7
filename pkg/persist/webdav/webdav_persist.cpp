/*
 * Keeps documents as files on a WebDAV server: a document is one .json file below the store's
 * root, and appended data goes into numbered .part files in a folder named after the document. The
 * store turns a name into a path and calls DavClient, which builds the URL, sends the request and
 * turns an unwanted answer into an error that carries its status. The store's methods then steer
 * by that status, for instance to tell a missing document from a failed read, or to stop using
 * MOVE where the server refuses it. Save and Load take turns through a lock per path, while Append
 * has a mutex in its own store.
 */
#include "pkg/persist/webdav/webdav_persist.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <map>
#include <shared_mutex>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "pkg/persist/encoding.h"
#include "pkg/persist/internal/http/http_client.h"
#include "pkg/persist/internal/http/xml.h"
#include "pkg/persist/name.h"
#include "pkg/persist/net.h"
#include "pkg/persist/resolvers.h"
#include "zarvo/base/no_destructor.h"
#include "zarvo/base/text.h"

namespace quillnest::persist::webdav {

namespace http = internal::http;
using zarvo::base::Error;
using zarvo::base::Fail;
using zarvo::base::Quote;
using zarvo::base::Wrapf;

namespace {

constexpr std::string_view kDocExt = ".json";
constexpr std::string_view kTmpExt = ".tmp";
// Load puts this mark and a stamp after the whole file name, so the backup of a.json starts with
// a.json.corrupt-, and List knows backups by the same mark.
constexpr std::string_view kCorruptMark = ".corrupt-";
constexpr std::string_view kPartExt = ".part";

// Of these properties DavClient::List reads only resourcetype; names come from each response's
// href.
constexpr std::string_view kPropfindBody =
    R"(<?xml version="1.0" encoding="utf-8" ?><d:propfind xmlns:d="DAV:"><d:prop>)"
    R"(<d:displayname/><d:resourcetype/><d:getcontentlength/><d:getcontenttype/><d:getetag/><d:getlastmodified/>)"
    R"(</d:prop></d:propfind>)";

// The status a failed request was answered with.
struct StatusDetail : zarvo::base::ErrorDetail {
  long status;
  explicit StatusDetail(long s) : status(s) {}
};

// The folder part of a path ("/a/b.json" -> "/a", "/x.json" -> "/").
std::string ParentPath(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Reader/writer locks by document path, shared by every store of the
// process so that two stores on one server and root take turns too.
// Entries are never removed. mu guards the map, not the locks in it.
class PathLocks {
 public:
  // The reference stays good after mu_ is released, because entries stay in the map and each lock
  // sits behind its own pointer. The caller locks it outside mu_, so a slow request on one path
  // does not hold up lookups of others.
  std::shared_mutex& For(const std::string& path) {
    std::lock_guard lock(mu_);
    auto& slot = locks_[path];
    if (!slot) slot = std::make_unique<std::shared_mutex>();
    return *slot;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<std::shared_mutex>> locks_;  // guarded by mu_
};

// The key is the path without the server, so stores on different servers that share a path also
// wait for each other. That costs time only.
std::shared_mutex& PathLock(const std::string& path) {
  static zarvo::base::NoDestructor<PathLocks> locks;
  return locks->For(path);
}

// The status goes into the text for people and into a detail for code, so callers can branch on it
// through WebDAVStatus without parsing the message.
Error StatusError(std::string_view method, std::string_view path, long status) {
  return Error(fmt::format("{} {}: {} {}", method, path, status, http::StatusText(status)))
      .WithDetail(std::make_shared<StatusDetail>(status));
}

// One entry of a collection listing.
struct Entry {
  std::string name;
  bool is_dir = false;
};

// The last path segment an href names, unescaped ("/dav/a%20b/" -> "a b").
std::string HrefName(std::string_view href) {
  if (std::size_t scheme = href.find("://"); scheme != std::string_view::npos) {
    std::size_t path = href.find('/', scheme + 3);
    href = path == std::string_view::npos ? std::string_view("/") : href.substr(path);
  }
  while (!href.empty() && href.back() == '/') href.remove_suffix(1);
  // Unescaping comes after the cut, so an escaped slash inside a segment does not split the name.
  std::size_t slash = href.rfind('/');
  return http::Unescape(slash == std::string_view::npos ? href : href.substr(slash + 1));
}

}  // namespace

// The requests of the WebDAV protocol the store makes, each judged by the
// statuses that count as success for it; any other answer is a failure
// carrying its status.
class DavClient {
 public:
  DavClient(std::string base_url, std::string token, http::ClientOptions options)
      : base_url_(std::move(base_url)), token_(std::move(token)), http_(std::move(options)) {}

  // The request URL of a path: the endpoint, then the path's segments escaped.
  std::string Url(std::string_view path) const {
    // The base already ends in a slash, so the path's leading slashes are dropped: a base ending
    // in /dav/ and "/notes/a.json" give /dav/notes/a.json. Escaping goes segment by segment to
    // keep the slashes between them as separators.
    std::string url = base_url_;
    std::string_view rest = path;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    bool first = true;
    for (std::string_view seg : zarvo::base::Split(rest, '/')) {
      if (!first) url += '/';
      url += http::Escape(seg);
      first = false;
    }
    return url;
  }

  Status Mkcol(std::string_view path) {
    // The trailing slash names a collection. Only 201 counts as success here, so a folder that
    // already exists comes back as an error, and callers decide whether that matters.
    std::string p(path);
    if (!p.ends_with('/')) p += '/';
    return Expect("MKCOL", p, {}, "", {201});
  }

  // PUT; when the parent is missing (404, 409) it is made and the upload
  // sent once more.
  Status Put(const std::string& path, std::string_view bytes) {
    auto st = Expect("PUT", path, {}, bytes, {200, 201, 204});
    if (st || !(IsWebDAVStatus(st.error(), 404) || IsWebDAVStatus(st.error(), 409))) return st;
    MakeParent(path);
    return Expect("PUT", path, {}, bytes, {200, 201, 204});
  }

  Result<std::string> Get(const std::string& path) {
    auto r = Send("GET", path, {}, "");
    if (!r) return Fail(r.error());
    if (r->status != 200) return Fail(StatusError("GET", path, r->status));
    return std::move(r->body);
  }

  // A 404 counts as success: what should be gone is gone. WebDAVPersist::Delete relies on this,
  // since it removes two paths of which either may be absent.
  Status Remove(const std::string& path) { return Expect("DELETE", path, {}, "", {200, 204, 404}); }

  Status Move(const std::string& from, const std::string& to) {
    // Destination takes the full URL, not the store's path. Overwrite "T" lets the move replace an
    // existing document, which Save needs from its second save on.
    http::Headers headers = {{"Destination", Url(to)}, {"Overwrite", "T"}};
    auto st = Expect("MOVE", from, headers, "", {201, 204});
    if (st || !IsWebDAVStatus(st.error(), 409)) return st;
    MakeParent(to);
    return Expect("MOVE", from, headers, "", {201, 204});
  }

  // PROPFIND with depth 1; the first entry, the collection itself, is left
  // out after checking that it is a collection.
  Result<std::vector<Entry>> List(const std::string& path) {
    auto r = Send("PROPFIND", path, {{"Depth", "1"}, {"Content-Type", "application/xml"}}, kPropfindBody);
    if (!r) return Fail(r.error());
    if (r->status != 207) return Fail(StatusError("PROPFIND", path, r->status));
    auto doc = http::ParseXml(r->body);
    if (!doc) return Fail(Error::Prefix(fmt::format("PROPFIND {}", path), doc.error()));
    std::vector<Entry> entries;
    bool first = true;
    for (const http::XmlElement* resp : doc->Children("response")) {
      // A server may spread the properties over several propstat blocks, grouped by status, so a
      // collection mark in any one of them is enough.
      bool is_dir = false;
      for (const http::XmlElement* ps : resp->Children("propstat")) {
        const http::XmlElement* prop = ps->Child("prop");
        const http::XmlElement* type = prop != nullptr ? prop->Child("resourcetype") : nullptr;
        if (type != nullptr && type->Child("collection") != nullptr) is_dir = true;
      }
      if (first) {
        first = false;
        // This 405 is made here, not sent by the server: the path names a plain file. In Delete it
        // makes the cascade on a document's own path fail, so the error of the first DELETE is the
        // one reported.
        if (!is_dir) return Fail(StatusError("PROPFIND", path, 405));
        continue;
      }
      entries.push_back(Entry{HrefName(resp->ChildText("href")), is_dir});
    }
    return entries;
  }

 private:
  // The parent collection of path; when that answers 409 (its own parent is
  // missing too), every level from the top. Failures show in the retry.
  void MakeParent(const std::string& path) {
    std::string parent = ParentPath(path);
    if (parent == "/") return;
    // The common case, where only the last level is missing, takes a single request.
    auto st = Mkcol(parent);
    if (st || !IsWebDAVStatus(st.error(), 409)) return;
    // For the parent "/a/b/c" this sends MKCOL for /a, /a/b and /a/b/c in turn. The results are
    // ignored because levels that exist already answer with a failure too.
    std::string built;
    for (std::string_view seg : zarvo::base::Split(TrimSlashes(parent), '/')) {
      if (seg.empty()) continue;
      built += "/";
      built += seg;
      (void)Mkcol(built);
    }
  }

  Result<http::Response> Send(std::string_view method, const std::string& path, http::Headers headers,
                              std::string_view body) {
    // Without a token, a username and password are left to the HTTP client's challenge handling,
    // and a 401 then passes through below like any other status.
    if (!token_.empty()) headers.emplace_back("Authorization", "Bearer " + token_);
    auto r = http_.Do(http::Request{std::string(method), Url(path), std::move(headers), std::string(body)});
    if (!r) return Fail(r.error());
    if (!token_.empty() && r->status == 401) {
      // A refused token is final: nothing is negotiated, nothing resent.
      // A refused DELETE reports the status the store's callers see as a
      // bad request.
      Error rejected(std::string(msg::kBearerRejected));
      if (method == "DELETE") {
        return Fail(
            Error::Wrap(fmt::format("DELETE {}: 400 {}: {}", path, http::StatusText(400), rejected.Text()), rejected)
                .WithDetail(std::make_shared<StatusDetail>(400)));
      }
      // This error carries no status, so none of the callers' branches on 404, 405 or 409 take it
      // for a missing folder or document, and no retry follows.
      return Fail(Error::Prefix(fmt::format("{} {}", method, path), rejected));
    }
    return r;
  }

  Status Expect(std::string_view method, const std::string& path, http::Headers headers, std::string_view body,
                std::initializer_list<long> ok) {
    auto r = Send(method, path, std::move(headers), body);
    if (!r) return Fail(r.error());
    if (std::find(ok.begin(), ok.end(), r->status) == ok.end()) return Fail(StatusError(method, path, r->status));
    return {};
  }

  const std::string base_url_;  // ends in "/"
  const std::string token_;     // bearer token; empty for none
  http::Client http_;
};

// Free functions ----------------------------------------------------------------

std::optional<long> WebDAVStatus(const Error& err) {
  if (const auto* d = err.As<StatusDetail>()) return d->status;
  return std::nullopt;
}

// An error without a status, such as a failed connection, gives an empty optional, which equals no
// number.
bool IsWebDAVStatus(const Error& err, long status) { return WebDAVStatus(err) == status; }

// These answers make Save give up renaming and write in place. Others, such as 500, are reported
// as failures of that one save.
bool IsMoveUnsupported(const Error& err) {
  auto s = WebDAVStatus(err);
  return s == 403 || s == 405 || s == 412 || s == 501;
}

// Database "team" and Prefix "notes" give "/team/notes", and an empty part is skipped. The bare
// "/" is the one root that ends in a slash, which is why Abs and List treat it separately.
std::string WebDAVRoot(const PersistConfig& config) {
  std::string root;
  for (std::string_view part : {std::string_view(config.Database), std::string_view(config.Prefix)}) {
    part = TrimSlashes(part);
    if (part.empty()) continue;
    root += "/";
    root += part;
  }
  return root.empty() ? "/" : root;
}

Result<std::string> CleanDocName(std::string_view name) {
  if (auto st = ValidateName(name); !st) return Fail(st.error());
  if (name.find('\\') != std::string_view::npos) return Fail(fmt::format(msg::kBackslash, Quote(name)));
  // The slash is put in front for the cleaning and cut off again, so the result is relative, as
  // Abs expects.
  std::string cleaned = CleanName("/" + std::string(name));
  return cleaned.substr(1);
}

// "00000012.part" gives 12. A bare ".part", "12x.part" and a number too big for 64 bits give
// nothing, so Append passes over such files when it looks for the highest number.
std::optional<std::uint64_t> ParseSeq(std::string_view file_name) {
  if (file_name.size() <= kPartExt.size() || !file_name.ends_with(kPartExt)) return std::nullopt;
  std::string_view digits = file_name.substr(0, file_name.size() - kPartExt.size());
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// Opening ---------------------------------------------------------------------

Result<std::shared_ptr<Persist>> NewWebDAVPersist(const PersistConfig& config) {
  if (config.Endpoint.empty()) return Fail(std::string(msg::kNoEndpoint));
  // This parser also accepts relative references, so scheme and host are checked separately below.
  // The parsed URL is a view into config.Endpoint, not a copy.
  auto parsed = boost::urls::parse_uri_reference(config.Endpoint);
  if (!parsed) {
    Error cause(parsed.error().message());
    return Fail(Wrapf(cause, msg::kParseEndpoint, Quote(config.Endpoint), cause));
  }
  const boost::urls::url_view url = *parsed;
  const std::string scheme = zarvo::base::ToLowerAscii(std::string(url.scheme()));
  if (scheme != "http" && scheme != "https") return Fail(fmt::format(msg::kScheme, Quote(scheme)));
  if (url.encoded_host().empty()) return Fail(std::string(msg::kNoHost));

  auto cred = ResolveCredential(config.CredentialRef);
  if (!cred) return Fail(cred.error());

  http::ClientOptions options;
  bool has_secret = !cred->Token.empty() || !cred->Username.empty() || !cred->Password.empty();
  // A token wins: with one set, the username and password are not handed to the client.
  if (cred->Token.empty() && has_secret) {
    options.challenge = http::ChallengeAuth::kBasicOrDigest;
    options.username = cred->Username;
    options.password = cred->Password;
  }
  const std::string host_port(url.encoded_host_and_port());
  // The loopback check gets a host with a port, so "box" over http is tested as "box:80".
  std::string loopback_probe = host_port;
  if (!url.has_port()) loopback_probe += scheme == "https" ? ":443" : ":80";
  // Credentials may cross plain http only through a tunnel or to this machine. Without any
  // credential, plain http is accepted to every host.
  if (has_secret && scheme == "http" && config.TunnelRef.empty() && !IsLoopbackEndpoint(loopback_probe)) {
    return Fail(fmt::format(msg::kClearText, Quote(config.Endpoint)));
  }
  if (!config.TunnelRef.empty()) {
    auto local = ResolveTunnel(config.TunnelRef, host_port);
    if (!local) return Fail(local.error());
    // Connections go to the forward's local end; requests and TLS keep
    // naming the real host.
    options.connect_to = *local;
  }
  // Url appends segments directly to the base, so without this slash the first one would run into
  // the endpoint's last.
  std::string base(config.Endpoint);
  if (!base.ends_with('/')) base += '/';
  auto client = std::make_unique<DavClient>(std::move(base), cred->Token, std::move(options));
  return std::make_shared<WebDAVPersist>(std::move(client), WebDAVRoot(config));
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A backend already registered under this name is left in place.
    if (!IsBackendRegistered(kBackend)) RegisterBackend(kBackend, NewWebDAVPersist);
  });
}

// The store -------------------------------------------------------------------

WebDAVPersist::WebDAVPersist(std::unique_ptr<DavClient> client, std::string root)
    : client_(std::move(client)), root_(std::move(root)) {}

// Defined here because destroying client_ needs the complete DavClient, which only this file has.
WebDAVPersist::~WebDAVPersist() = default;

// Takes a relative path. The root "/" has its own case so that "a.json" becomes "/a.json" and not
// "//a.json". An empty path below any other root leaves a trailing slash, which Walk removes.
std::string WebDAVPersist::Abs(std::string_view path) const {
  if (root_ == "/") return "/" + std::string(path);
  return root_ + "/" + std::string(path);
}

Result<std::string> WebDAVPersist::DocPath(std::string_view name) const {
  auto c = CleanDocName(name);
  if (!c) return Fail(c.error());
  return Abs(*c) + std::string(kDocExt);
}

// Goes from the top down, since MKCOL needs the parent to exist. A level that is already there
// answers 405 and is passed over, so repeated calls do no harm. The store's root folders are made
// here too, as dir starts at "/".
Status WebDAVPersist::MkdirAll(std::string_view dir) {
  std::string built;
  for (std::string_view seg : zarvo::base::Split(TrimSlashes(dir), '/')) {
    if (seg.empty()) continue;
    built += "/";
    built += seg;
    auto st = client_->Mkcol(built);
    if (!st && !IsWebDAVStatus(st.error(), 405)) return Fail(Wrapf(st.error(), msg::kMkdir, built, st.error()));
  }
  return {};
}

Status WebDAVPersist::Write(const std::string& path, std::string_view bytes) {
  if (auto st = client_->Put(path, bytes); !st) return Fail(Wrapf(st.error(), msg::kWrite, path, st.error()));
  return {};
}

Status WebDAVPersist::Save(std::string_view name, ConstValueRef value) {
  auto path = DocPath(name);
  if (!path) return Fail(path.error());
  if (auto st = MkdirAll(ParentPath(*path)); !st) return st;
  // Encoding comes before the lock and any upload, so a value that cannot be encoded leaves the
  // stored document untouched.
  auto bytes = Encode(value);
  if (!bytes) return Fail(Wrapf(bytes.error(), msg::kEncode, bytes.error()));
  std::unique_lock lock(PathLock(*path));
  if (write_in_place_.load()) return Write(*path, *bytes);
  // The new bytes go to a .tmp file first and replace the document by a MOVE, so a broken upload
  // leaves the old document whole. The exclusive lock also covers the .tmp name, which every save
  // of this document shares.
  const std::string tmp = *path + std::string(kTmpExt);
  if (auto st = Write(tmp, *bytes); !st) return st;
  auto moved = client_->Move(tmp, *path);
  if (moved) return {};
  (void)client_->Remove(tmp);
  // The server cannot rename, so this save is repeated straight onto the document. Nothing here
  // resets the flag: later saves of this store skip the .tmp file and the MOVE.
  if (IsMoveUnsupported(moved.error())) {
    write_in_place_.store(true);
    return Write(*path, *bytes);
  }
  return Fail(Wrapf(moved.error(), msg::kRename, *path, moved.error()));
}

Status WebDAVPersist::Load(std::string_view name, ValueRef target) {
  auto path = DocPath(name);
  if (!path) return Fail(path.error());
  std::shared_lock lock(PathLock(*path));
  auto body = client_->Get(*path);
  if (!body) {
    // Absence has its own error, so that callers can tell a document never saved from a server
    // that failed.
    if (IsWebDAVStatus(body.error(), 404)) return Fail(ErrStateNotExist);
    return Fail(Wrapf(body.error(), msg::kRead, *path, body.error()));
  }
  auto decoded = Decode(*body, target);
  if (decoded) return {};
  const Error& derr = decoded.error();
  // A document that does not decode is moved aside, so the next Load reports that no state exists
  // instead of failing on the same bytes. If the move fails, the document stays where it is and
  // the error names no backup.
  const std::string backup = *path + std::string(kCorruptMark) + BackupStamp();
  if (!client_->Move(*path, backup)) return Fail(Wrapf(derr, msg::kDecode, derr));
  return Fail(Wrapf(derr, msg::kDecodeBackedUp, derr, backup));
}

Status WebDAVPersist::Delete(std::string_view name) {
  auto c = CleanDocName(name);
  if (!c) return Fail(c.error());
  // A name covers both the document and the folder of the same name, so deleting "log" removes
  // log.json, the parts appended to "log" and any document below "log/".
  for (const std::string& target : {Abs(*c) + std::string(kDocExt), Abs(*c)}) {
    auto st = client_->Remove(target);
    if (st) continue;
    // Some servers refuse to delete a folder that is not empty, so its contents are removed one by
    // one. If that fails too, the first error is returned, not the cascade's.
    if (!CascadeDelete(target)) return Fail(Wrapf(st.error(), msg::kDelete, target, st.error()));
  }
  return {};
}

Status WebDAVPersist::CascadeDelete(const std::string& path) {
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  if (auto st = Walk(path, files, dirs); !st) return st;
  for (const std::string& f : files) {
    if (auto st = client_->Remove(f); !st) return st;
  }
  // Walk records a folder before what lies in it, so going backwards empties the inner ones first:
  // with /a/b and /a/b/c recorded, c goes before b. The starting folder is not in the list and
  // goes last.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    if (auto st = client_->Remove(*it); !st) return st;
  }
  return client_->Remove(path);
}

Status WebDAVPersist::Walk(const std::string& dir, std::vector<std::string>& files, std::vector<std::string>& dirs) {
  auto entries = client_->List(dir);
  if (!entries) {
    // A missing folder counts as empty, so listing a prefix that was never written gives no names
    // and no error. A folder that vanishes during the walk is passed over the same way.
    if (IsWebDAVStatus(entries.error(), 404)) return {};
    return Fail(entries.error());
  }
  std::string base = dir;
  if (base.ends_with('/')) base.pop_back();
  for (const Entry& e : *entries) {
    std::string path = base + "/" + e.name;
    if (e.is_dir) {
      dirs.push_back(path);
      if (auto st = Walk(path, files, dirs); !st) return st;
    } else {
      files.push_back(std::move(path));
    }
  }
  return {};
}

Result<std::vector<std::string>> WebDAVPersist::List(std::string_view prefix) {
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  // The prefix names a folder, not the beginning of a name: "no" does not find "notes/a".
  if (auto st = Walk(Abs(TrimSlashes(prefix)), files, dirs); !st) {
    return Fail(Wrapf(st.error(), msg::kList, Quote(prefix), st.error()));
  }
  const std::string strip = root_ == "/" ? "/" : root_ + "/";
  std::vector<std::string> names;
  for (const std::string& f : files) {
    if (!f.starts_with(strip)) continue;
    std::string_view rel = std::string_view(f).substr(strip.size());
    // With the root "/team", "/team/notes/a.json" is listed as "notes/a". The ending test also
    // leaves out .part files and leftover .json.tmp uploads.
    if (!rel.ends_with(kDocExt) || rel.find(kCorruptMark) != std::string_view::npos) continue;
    names.emplace_back(rel.substr(0, rel.size() - kDocExt.size()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

Status WebDAVPersist::Append(std::string_view name, std::string_view data) {
  auto c = CleanDocName(name);
  if (!c) return Fail(c.error());
  // Held from the scan to the upload, so each append of this store gets a
  // number of its own.
  std::lock_guard lock(append_mu_);
  const std::string dir = Abs(*c);
  if (auto st = MkdirAll(dir); !st) return st;
  std::uint64_t next = 1;
  auto entries = client_->List(dir);
  // Only a 404 may count as an empty folder. Going on after any other failure would start at 1 and
  // could overwrite an existing part.
  if (!entries && !IsWebDAVStatus(entries.error(), 404)) {
    return Fail(Wrapf(entries.error(), msg::kAppendScan, Quote(name), entries.error()));
  }
  if (entries) {
    for (const Entry& e : *entries) {
      // The next number follows the highest one found, and gaps stay open: parts 1 and 7 lead to
      // 8.
      if (auto n = ParseSeq(e.name); n && *n >= next) next = *n + 1;
    }
  }
  // The zeros keep name order equal to number order up to 99999999, as in 00000008.part; larger
  // numbers simply get longer.
  const std::string path = fmt::format("{}/{:08d}{}", dir, next, kPartExt);
  if (auto st = client_->Put(path, data); !st) {
    return Fail(Wrapf(st.error(), msg::kAppend, Quote(name), next, st.error()));
  }
  return {};
}

}  // namespace quillnest::persist::webdav
