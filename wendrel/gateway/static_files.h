// The web user interface's files, served from a tree carried inside the
// program.
//
// Every path that no other route claims comes here. A path that names no
// file (a client-side route of the page) or a folder gets the index page, so
// that reloading the page on any of its routes works. Each file gets a
// content-derived ETag; text-like files of 1 KiB or more also get a gzip
// form, built once on first request and kept; fingerprinted asset names
// ("app-Ab12_x-9.js") may be cached for a year, everything else must be
// revalidated. Single byte ranges, HEAD and If-None-Match are honoured.
//
// Only GET and HEAD are served; paths with backslashes, NUL bytes or
// percent-encoded dots and slashes are refused, so no spelling of a path
// reaches outside the tree.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "wendrel/gateway/http.h"

namespace wendrel::gateway {

// One file compiled into the program: its "/"-separated path from the
// tree's root ("dist/index.html") and its bytes.
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

// A read-only tree of embedded files. Folders exist by holding files.
class FileTree {
 public:
  FileTree() = default;
  explicit FileTree(std::span<const EmbeddedFile> files);

  // The files below `folder` ("dist"), with that prefix taken off; nullopt
  // when the folder holds nothing.
  std::optional<FileTree> Sub(std::string_view folder) const;
  // The bytes of a file, or nullopt.
  std::optional<std::string_view> Read(std::string_view name) const;
  bool IsFolder(std::string_view name) const { return folders_.contains(name); }

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
  std::set<std::string, std::less<>> folders_;
};

// What the handler keeps of one file: the first 16 hex digits of the
// SHA-256 of its content, and its gzip form when it has one.
struct StaticEntry {
  std::string etag_base;
  std::optional<std::string> gz;
};

inline constexpr std::size_t kStaticGzipMinBytes = 1024;

StaticEntry BuildStaticEntry(std::string_view name, std::string_view content);
bool StaticCompressible(std::string_view name);
std::string StaticContentType(std::string_view name);
std::string StaticCacheControl(std::string_view name);
bool StaticIfNoneMatch(std::string_view header, std::string_view etag);
// Cleans a slash-separated path as a relative name: repeated slashes
// collapse, "." elements go, ".." removes the element before it (and stays
// when there is none). "" and "." become "index.html".
std::string CleanStaticName(std::string_view path);

// The handler of "/". Safe for concurrent requests; the entry cache is
// guarded by its own lock, held only to look up and to store.
class StaticFiles : public std::enable_shared_from_this<StaticFiles> {
 public:
  // None when the tree has no "dist/index.html".
  static std::shared_ptr<StaticFiles> Make(const FileTree& tree);

  HttpResponse Serve(const HttpRequest& request);

  // The handler form for a route table: answers on the calling thread.
  HttpHandler Handler();

 private:
  StaticFiles(FileTree dist, std::string_view index);
  std::shared_ptr<const StaticEntry> Entry(const std::string& name, std::string_view content);
  HttpResponse ServeEntry(const HttpRequest& request, std::string_view name, std::string_view content,
                          const StaticEntry& entry);

  const FileTree dist_;
  const std::string_view index_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const StaticEntry>, std::less<>> entries_;  // guarded by mu_
};

}  // namespace wendrel::gateway
