// Packing a file or a folder tree into a tar writer for the archive export:
// entries named by the source's base name, folders first and depth first in
// lexical order, links left out, and the caps on entries and on the bytes of
// the files' contents. No state; the caller resolves and guards the source.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::archive {
class TarWriter;
}  // namespace quillnest::archive

namespace quillnest::fileops {

inline constexpr std::int64_t kArchiveMaxCompressed = 52428800;
inline constexpr std::int64_t kArchiveMaxUncompressed = 524288000;
inline constexpr std::int64_t kArchiveMaxEntries = 10000;

inline constexpr std::string_view kExportEntries = "project.archive_export: archive exceeds {} entry limit";
inline constexpr std::string_view kExportStat = "project.archive_export: stat {}: {}";
inline constexpr std::string_view kExportDirHeader = "project.archive_export: write dir header {}: {}";
inline constexpr std::string_view kExportBytes = "project.archive_export: archive exceeds {} byte uncompressed limit";
inline constexpr std::string_view kExportHeader = "project.archive_export: write header {}: {}";
inline constexpr std::string_view kExportOpen = "project.archive_export: open {}: {}";
inline constexpr std::string_view kExportCopy = "project.archive_export: copy {}: {}";

// The folder `dir` under the name `prefix`: the folder itself, then every
// entry below it (links left out and not counted; other special entries
// counted but not written). `total` is the running sum of the files' sizes.
// The entry count.
zarvo::base::Result<std::int64_t> PackDirToTar(archive::TarWriter& tw, const std::string& dir,
                                               const std::string& prefix, std::int64_t& total);

// One regular file under its base name.
zarvo::base::Status WriteSingleFileEntry(archive::TarWriter& tw, const std::string& path, const struct stat& info,
                                         std::int64_t& total);

}  // namespace quillnest::fileops
