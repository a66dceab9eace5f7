// What the managed tool installer is asked to install: one tool at one
// version (`Manifest`) with its downloads (`Asset`), one per platform or
// platform wildcard. Manifests are built in code, never read from a file.
//
// Validate checks everything before the network or the disk is touched;
// Select picks the asset of a platform. Both work on values and may run on
// any task.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"

namespace quillnest::lspserver::installer {

using zarvo::base::Result;
using zarvo::base::Status;

// How a downloaded file becomes files in the tool folder.
inline constexpr std::string_view kKindRaw = "raw";       // the program itself
inline constexpr std::string_view kKindZip = "zip";       // a ZIP archive
inline constexpr std::string_view kKindGzip = "gzip";     // one gzip-compressed file
inline constexpr std::string_view kKindTarGz = "tar.gz";  // a gzip-compressed tar archive

// The platform this build selects assets for.
inline constexpr std::string_view kGOOS = "linux";
#if defined(__aarch64__)
inline constexpr std::string_view kGOARCH = "arm64";
#else
inline constexpr std::string_view kGOARCH = "amd64";
#endif

struct Asset {
  std::string GOOS{};          // "linux", "windows", "darwin" or "*"
  std::string GOARCH{};        // "amd64", "arm64" or "*"
  std::string URL{};           // http or https
  std::string SHA256{};        // 64 hexadecimal digits, either case
  std::string Kind{};          // one of the kinds above
  bool StripTopLevel = false;  // zip and tar.gz: drop the one shared top folder
  std::string InstallName{};   // gzip (required), raw (optional): "/"-separated

  Status Validate() const;
  bool Empty() const { return GOOS.empty() && GOARCH.empty() && URL.empty() && Kind.empty(); }
  friend bool operator==(const Asset&, const Asset&) = default;
};

struct Manifest {
  std::string Tool{};     // ASCII letters, digits, ".", "_", "-"
  std::string Version{};  // compared byte for byte with the install record
  std::vector<Asset> Assets{};
  std::string InstallDir{};  // relative to the managed root; "/" or "\" separated

  Status Validate() const;
  // The best asset for the platform: exact match, then OS with any
  // architecture, then any OS with the architecture, then any; earlier
  // assets win ties. It does not validate.
  Result<Asset> Select(std::string_view goos, std::string_view goarch) const;
};

// The checks Validate is made of, for a folder, a digest and a file name.
Status ValidateRelativeDir(std::string_view dir);
Status ValidateSHA256(std::string_view digest);
Status ValidateInstallName(std::string_view name);

// The components of a "/" or "\" separated relative folder, empty ones
// dropped.
std::vector<std::string> DirComponents(std::string_view dir);

}  // namespace quillnest::lspserver::installer
