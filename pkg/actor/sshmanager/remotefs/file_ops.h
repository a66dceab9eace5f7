// The remote file operations of the file browser, over one backend each:
// the checks of their requests and the error texts they answer with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/actor/sshmanager/remotefs/remote_fs.h"
#include "pkg/domain/gen/sshmanager_part1.h"
#include "pkg/domain/gen/sshmanager_part2.h"
#include "zarvo/base/error.h"

namespace quillnest::sshmanager::remotefs {

inline constexpr std::int64_t kDownloadLimit = 52428800;  // 50 MiB
// file_read answers the whole file in one message; past this it refuses.
inline constexpr std::int64_t kReadLimit = 52428800;
inline constexpr std::string_view kBinaryPlaceholder = "[binary file]";

// Three octal digits ("755") as permission bits; no special bits.
zarvo::base::Result<std::uint32_t> ParseOctalFileMode(std::string_view mode);
// Standard base64 with padding; carriage returns and line feeds skipped.
zarvo::base::Result<std::string> DecodeBase64Content(std::string_view text);

zarvo::base::Result<domain::SshFileListResp> ListFiles(RemoteFS& fs, const std::string& path);
zarvo::base::Result<domain::SshFileReadResp> ReadFile(RemoteFS& fs, const std::string& path);
zarvo::base::Status WriteFile(RemoteFS& fs, const std::string& path, std::string_view content);
zarvo::base::Status MakeDir(RemoteFS& fs, const std::string& path);
// A folder goes with everything in it.
zarvo::base::Status DeletePath(RemoteFS& fs, const std::string& path);
zarvo::base::Status RenamePath(RemoteFS& fs, const std::string& from, const std::string& to);
zarvo::base::Status ChmodPath(RemoteFS& fs, const std::string& path, std::uint32_t mode);
zarvo::base::Result<domain::SshFileDownloadResp> DownloadFile(RemoteFS& fs, const std::string& path);

}  // namespace quillnest::sshmanager::remotefs
