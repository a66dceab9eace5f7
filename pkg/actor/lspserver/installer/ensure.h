// The installer's entry point: Ensure puts the tool of one manifest into
// its own folder under the managed root, unless that folder's install
// record already names the same tool and version.
//
// Guarantees: a tool folder is never changed in place. It is absent, the
// previous complete install, or the new complete install with its record
// ".lsp-installer.json": everything is staged in a private work folder
// under "<root>/.tmp" (deleted when the call ends, whatever the outcome)
// and swapped in by two renames, the previous folder put back when the
// second rename fails.
//
// Concurrency: Ensure runs on its caller's task and keeps no shared state;
// each call has its own work folder. Two calls for one tool folder at once
// are not coordinated here: callers run one install per tool at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/actor/lspserver/installer/download.h"
#include "pkg/actor/lspserver/installer/manifest.h"

namespace quillnest::lspserver::installer {

inline constexpr std::string_view kRecordFile = ".lsp-installer.json";
inline constexpr std::string_view kOutcomeInstalled = "installed";
inline constexpr std::string_view kOutcomeSkipped = "skipped";

inline constexpr std::int64_t kDefaultMaxDownloadBytes = 536870912;  // 512 MiB
inline constexpr std::int64_t kDefaultMaxExtractBytes = 2147483648;  // 2 GiB
inline constexpr std::int64_t kDefaultMaxEntries = 20000;

struct EnsureOptions {
  std::optional<HttpClient> client{};   // none: 300 s, proxies from the environment
  ProgressFn progress{};                // download progress; may be empty
  std::int64_t max_download_bytes = 0;  // <= 0: the default above; also the artifact limit
  std::int64_t max_extract_bytes = 0;
  std::int64_t max_entries = 0;
};

struct EnsureResult {
  std::string Outcome{};  // "installed" or "skipped"
  std::string Tool{};
  std::string Version{};
  std::string Dir{};  // the tool folder
};

// The install record of a tool folder.
struct InstallRecord {
  std::string Tool{};
  std::string Version{};
  std::string URL{};
  std::string SHA256{};
  std::string Kind{};
  std::string InstalledAt{};  // UTC, RFC 3339, whole seconds, "Z"
};

Result<EnsureResult> Ensure(const wendrel::concurrency::ContextPtr& ctx, const std::string& root,
                            const EnsureOptions& options, const Manifest& manifest);

// The version the tool folder's record names, when the record is of this
// manifest's tool; nullopt when there is none.
Result<std::optional<std::string>> InstalledVersion(const std::string& root, const Manifest& manifest);

// The tool folder: the root joined with the components of InstallDir.
std::string ToolDir(const std::string& root, const Manifest& manifest);

// The record of a folder; nullopt when it is missing or undecodable.
Result<std::optional<InstallRecord>> ReadRecord(const std::string& folder);
// The record's text as written: two-space indentation, no final newline.
std::string EncodeRecord(const InstallRecord& record);

// Moves `staged` into place as `target`, setting a previous `target`
// aside and deleting it afterwards, or putting it back on failure.
Status PublishDirectory(const std::string& staged, const std::string& target);

// A fresh random UUID in its 36-character text form.
std::string NewUUID();

}  // namespace quillnest::lspserver::installer
