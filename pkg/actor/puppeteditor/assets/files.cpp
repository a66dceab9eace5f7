/*
 * Checks the name of a generated file, finds the file under a list of project roots, and hashes or
 * reads its bytes. The name is first judged as text alone; only then is the cleaned form tried on
 * disk, root by root, and the real path that comes out can go to the digest and read functions.
 * The root list itself is decoded from JSON, and its order decides which project wins. Failures
 * return as Result values, and no state is kept between calls.
 */
#include "pkg/actor/puppeteditor/assets/files.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>

#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/util/path.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::puppeteditor::assets {

namespace zb = zarvo::base;
namespace fs = std::filesystem;

namespace {

// Prefixes the errors of both the name check and the lookup, so a mesh request that fails in the
// lookup carries this text after its own prefix.
constexpr std::string_view kStage = "puppet agent asset stage";

// Works on the text, not through std::filesystem, because a POSIX build would take "C:\a.png" for
// a relative name. "C:a.png" has no slash after the colon and passes here, but it then fails the
// folder test in ValidateGeneratedSourceRef.
bool IsAbsoluteRef(std::string_view ref) {
  if (ref.starts_with('/') || ref.starts_with('\\')) return true;  // POSIX root, UNC share or drive-relative root
  return ref.size() >= 3 && std::isalpha(static_cast<unsigned char>(ref[0])) && ref[1] == ':' &&
         (ref[2] == '/' || ref[2] == '\\');
}

// The high half of each byte comes first, so 0xba becomes "ba". The prefix is part of the result,
// which lets digests be compared as whole strings.
std::string Hex(const unsigned char* data, unsigned int n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256:";
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 0xf];
  }
  return out;
}

// Lets unique_ptr release the OpenSSL context on every return path, early failures included.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

// The order of the checks decides which message a name with several faults gets: "/a/../b" is
// reported as absolute, not as traversal.
zb::Result<std::string> ValidateGeneratedSourceRef(std::string_view ref) {
  if (ref.empty()) return zb::Fail(fmt::format("{} requires SourceRef", kStage));
  if (IsAbsoluteRef(ref))
    return zb::Fail(fmt::format("{} SourceRef must be a project-relative path, not absolute", kStage));
  // A plain substring test on the raw name, made before cleaning can fold any dots away. It also
  // refuses harmless names such as "a..png".
  if (ref.find("..") != std::string_view::npos) {
    return zb::Fail(fmt::format("{} SourceRef must not contain parent-directory traversal", kStage));
  }
  std::string slashed(ref);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  std::string cleaned = util::CleanSlashPath(slashed);
  // The folder constant ends in a slash, so "assets/generated" and "assets/generatedx/a.png" both
  // fail the prefix test. The size test refuses the bare folder with no file name after it.
  if (!cleaned.starts_with(kGeneratedDir) || cleaned.size() == kGeneratedDir.size()) {
    return zb::Fail(fmt::format("{} SourceRef must be under {}", kStage, kGeneratedDir));
  }
  return cleaned;
}

// A root where the file is absent, cannot be examined or is not a regular file is passed over. A
// link or a path outside the root ends the search with an error, even if a later root holds a good
// file.
zb::Result<std::string> ResolveGeneratedFilePath(const std::vector<std::string>& roots, std::string_view source_ref) {
  auto rel = ValidateGeneratedSourceRef(source_ref);
  if (!rel) return std::unexpected(rel.error());
  const fs::path relative(*rel);
  for (const std::string& root : roots) {
    std::error_code ec;
    const fs::path base = fs::path(root) / std::string(kGeneratedDir.substr(0, kGeneratedDir.size() - 1));
    const fs::path candidate = fs::path(root) / relative;
    // symlink_status does not follow a final link, so a dangling link still counts as existing and
    // gets refused below rather than reported as not found.
    if (!fs::exists(fs::symlink_status(candidate, ec))) continue;
    // Every entry below the generated folder must be what it says: a link
    // there could name any file the program can read.
    fs::path walk = base;
    bool linked = false;
    // For "assets/generated/sub/x.png" this tests "sub" and then "sub/x.png" under the folder. The
    // folder itself is not tested here; if it links out of the project, the real-path comparison
    // below catches it.
    for (const fs::path& part : relative.lexically_relative(std::string(kGeneratedDir))) {
      walk /= part;
      if (fs::is_symlink(fs::symlink_status(walk, ec))) linked = true;
    }
    if (linked) {
      return zb::Fail(fmt::format("{}: generated file {} is a link; links under {} are refused", kStage,
                                  zb::Quote(source_ref), kGeneratedDir));
    }
    const fs::path real = fs::canonical(candidate, ec);
    if (ec) continue;
    // The root is resolved too, since a project folder reached through a link would otherwise
    // never contain its own files' real paths.
    const fs::path real_root = fs::canonical(root, ec);
    if (ec) continue;
    if (!util::IsSubPath(real.string(), real_root.string())) {
      return zb::Fail(
          fmt::format("{}: generated file {} lies outside its project root", kStage, zb::Quote(source_ref)));
    }
    // Only a regular file qualifies: a directory is skipped as not found,
    // and a pipe or device could block the reader.
    if (!fs::is_regular_file(fs::status(real, ec))) continue;
    return real.string();
  }
  return zb::Fail(fmt::format("{}: generated file {} not found under any project root", kStage, zb::Quote(source_ref)));
}

std::string DigestOf(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  return Hex(md, n);
}

// The file's path stays out of these texts: callers see only the name
// they gave.
constexpr std::string_view kErrOpen = "the file cannot be opened";
constexpr std::string_view kErrRead = "the file could not be read to its end";

zb::Result<std::string> ComputeSHA256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return zb::Fail(std::string(kErrOpen));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return zb::Fail("sha256: digest unavailable");
  char buf[64 * 1024];
  while (in) {
    in.read(buf, sizeof(buf));
    // The last read usually comes up short and sets the fail state, yet its bytes still count. A
    // file of 100000 bytes arrives as 65536 and then 34464, and the loop ends after the second
    // part is hashed.
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(in.gcount()));
  }
  // Tests bad() and not fail(), because reaching the end of the file also sets the fail bit.
  if (in.bad()) return zb::Fail(std::string(kErrRead));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &n);
  return Hex(md, n);
}

// Puts no bound on the size; ReadFileAtMost is the variant for callers that need one.
zb::Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return zb::Fail(std::string(kErrOpen));
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return zb::Fail(std::string(kErrRead));
  return out;
}

zb::Result<std::string> ReadFileAtMost(const std::string& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return zb::Fail(std::string(kErrOpen));
  // Read by what arrives, never by what the file claims its size is, and
  // one byte past the limit to tell a file of exactly the limit from a
  // larger one.
  std::string out;
  char buf[64 * 1024];
  while (in && out.size() <= limit) {
    // The loop condition keeps the requested count at one or more. With limit 9 and a 10-byte file
    // it asks for 10, gets 10 and the size test refuses; with limit 10 it asks for 11, gets 10 and
    // stops at the end of the file.
    in.read(buf, static_cast<std::streamsize>(std::min(sizeof buf, limit + 1 - out.size())));
    out.append(buf, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return zb::Fail(std::string(kErrRead));
  if (out.size() > limit) return zb::Fail(fmt::format("the file is larger than the {}-byte limit", limit));
  return out;
}

std::vector<std::string> DecodeProjectRoots(std::string_view json) {
  domain::ProjectRefListResp list;
  std::vector<std::string> out;
  if (!zarvo::transport::UnmarshalJSON(json, list)) return out;
  auto add = [&](const std::string& p) {
    if (!p.empty()) out.push_back(fs::path(p).lexically_normal().string());
  };
  for (const auto& item : list.Items) {
    add(item.Path);
    for (const auto& m : item.Mounts) add(m.Path);
  }
  // lexically_normal keeps a trailing slash, so "/w/a/" needs this step to become "/w/a". The
  // length test leaves the root "/" intact.
  for (std::string& r : out) {
    while (r.size() > 1 && r.back() == '/') r.pop_back();
  }
  return out;
}

std::string GuessMimeType(std::string_view ref) {
  const std::size_t dot = ref.rfind('.');
  // A separator after the last dot means the dot belongs to a folder, as in "dir.png/file", so the
  // name has no extension.
  if (dot == std::string_view::npos || ref.find_first_of("/\\", dot) != std::string_view::npos) {
    return "application/octet-stream";
  }
  std::string ext(ref.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  return "application/octet-stream";
}

std::string BuildDataURL(std::string_view mime_type, std::string_view bytes) {
  return "data:" + std::string(mime_type) + ";base64," + zb::Base64Encode(bytes);
}

}  // namespace quillnest::puppeteditor::assets
