// Files and folder trees moving between a caller and a remote host inside
// messages, as base64: a folder as a gzip-compressed tar archive, a file as
// its bytes (download and raw upload) or as a one-entry archive (export).
//
// Archives this side builds, and those it is sent to import, are staged in
// a temporary file of their own, created exclusively with mode 0600 and
// removed on every way out of the call. Archives it extracts pass the
// shared extraction's checks: no links or special entries, no name outside
// the target, at most 10,000 entries and 500 MiB.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/actor/sshmanager/remotefs/remote_fs.h"
#include "pkg/domain/gen/filesystem.h"
#include "pkg/domain/gen/sshmanager_part5.h"
#include "zarvo/base/error.h"

namespace quillnest::sshmanager::transfer {

inline constexpr std::int64_t kArchiveLimit = 52428800;  // compressed, 50 MiB
inline constexpr std::int64_t kFileLimit = 52428800;

// Told of each temporary archive right after it is created, on the
// transfer's own thread (tests watch the archives' names and modes).
class TempWatcher {
 public:
  virtual ~TempWatcher() = default;
  virtual void TempCreated(const std::string& path) = 0;
};

struct Options {
  // Where temporary archives go; the system's temporary folder when empty.
  std::string temp_dir;
  TempWatcher* temp_watcher = nullptr;  // may be null; else outlives the call
};

// ".vadaduvaz-transfer-<uuid>.tar.gz" in `dir`.
std::string TransferTempName(const std::string& dir);

// `path` cleaned by "/" rules, or the "... path is required" error when
// nothing is left of it (`what` is "source" or "target").
zarvo::base::Result<std::string> CleanRequiredPath(std::string_view path, std::string_view what);

zarvo::base::Result<domain::ArchiveExportResp> ArchiveExport(remotefs::RemoteFS& fs, std::string_view path,
                                                             const Options& o = {});
zarvo::base::Result<domain::ArchiveImportResp> ArchiveImport(remotefs::RemoteFS& fs, std::string_view path,
                                                             std::string_view content, const Options& o = {});
zarvo::base::Result<domain::SshDownloadResp> Download(remotefs::RemoteFS& fs, std::string_view path,
                                                      const Options& o = {});
zarvo::base::Result<domain::SshUploadResp> Upload(remotefs::RemoteFS& fs, std::string_view path,
                                                  std::string_view content, bool is_archive);

}  // namespace quillnest::sshmanager::transfer
