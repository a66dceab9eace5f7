// The files behind the puppet's texture assets: where a generated file is
// looked up in the project folders, its content digest, and how its bytes
// leave the editor (a data URL, never a path).
//
// A generated file is named by a project-relative path under
// "assets/generated/". It is looked up under each project root in order
// and found by its real path, which must stay inside the real path of the
// root it was found under; a link anywhere below "assets/generated/" is
// refused, so a staged name can never reach a file elsewhere on the disk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"

namespace quillnest::puppeteditor::assets {

inline constexpr std::string_view kGeneratedDir = "assets/generated/";

// The lexical rules of a generated file's name; the cleaned name (forward
// slashes) on success.
zarvo::base::Result<std::string> ValidateGeneratedSourceRef(std::string_view source_ref);

// The real path of the regular file the name denotes under the first root
// that holds one.
zarvo::base::Result<std::string> ResolveGeneratedFilePath(const std::vector<std::string>& roots,
                                                          std::string_view source_ref);

// "sha256:" and the 64 lowercase hexadecimal digits of the bytes' SHA-256.
std::string DigestOf(std::string_view bytes);
// The same digest of a file's content, streamed.
zarvo::base::Result<std::string> ComputeSHA256(const std::string& path);
// The whole content of a file.
zarvo::base::Result<std::string> ReadWholeFile(const std::string& path);
// The whole content of a file of at most `limit` bytes; a larger file is
// refused ("the file is larger than the <limit>-byte limit") once the byte
// past the limit arrives.
zarvo::base::Result<std::string> ReadFileAtMost(const std::string& path, std::size_t limit);
// What an asset read hands back as a data URL at most.
inline constexpr std::size_t kMaxAssetReadBytes = 32u << 20;

// The roots of a workspace project list in JSON ({"Items": [{"Path",
// "Mounts": [{"Path"}]}]}): each project's folder, then its mounts, cleaned;
// empty paths are skipped and whatever cannot be decoded gives no roots.
std::vector<std::string> DecodeProjectRoots(std::string_view json);

// The MIME type by the name's extension, in any letter case: png, jpg,
// jpeg, gif and webp; application/octet-stream for anything else.
std::string GuessMimeType(std::string_view source_ref);
// "data:" + type + ";base64," + the padded standard base64 of the bytes.
std::string BuildDataURL(std::string_view mime_type, std::string_view bytes);

}  // namespace quillnest::puppeteditor::assets
